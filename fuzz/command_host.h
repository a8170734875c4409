// The command server in process, and a programming-protocol host on the
// serial programming port whose waits run command-server passes on the
// manual clock: the targets of the downloaded tables load their input as a
// host does, through the real command server.
#pragma once

#include <functional>

#include "comm/ocb.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/services/timer.h"
#include "fuzz_common.h"
#include "graphics/gdi_dc.h"
#include "platform/platform.h"
#include "support/fake_port.h"
#include "support/proto_client.h"

// The controller's side as the command server needs it: the manual clock,
// the display for the download notices, port 0 the programming port.
inline void FuzzCommandServerUp() {
  PLAT_ClockUseManual(1000000000ull);
  FuzzKeepRunning();
  Timer_Init(&fpga_port, 100);
  FPGA_GetFrt();
  GDI_Init();
  pDC = GDI_GetDisplayDC();
  ProgrammingPort = 0;
  SysReg(29) = 1;
  Cmd_Init();
}

// The host; `pass` runs after each command-server pass (the other services
// the target needs). Each pass moves the clock 10 ms: the host answers at
// once, and an upload's 250 ms pause takes 25 passes.
class FuzzTableHost {
 public:
  explicit FuzzTableHost(std::function<void()> pass = nullptr)
      : port_(0),
        more_(std::move(pass)),
        link_(port_,
              [this] {
                Cmd_Check();
                Datagram_Check();
                if (more_) more_();
              },
              10),
        client_(link_, 0, 1) {}
  pclient::Client& client() { return client_; }
  // Passes for `ms` without a request: whatever the host left ends.
  void idle(int ms) { link_.run(ms); }

 private:
  FakePort port_;
  std::function<void()> more_;
  LoopTransport link_;
  pclient::Client client_;
};
