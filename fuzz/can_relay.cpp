// The CAN side of the programming link: the controller is node 1 of the
// controller network; a host on its programming port talks to node 2
// through it (the packets are relayed over CAN and node 2's answers come
// back from the bus), and the talk-through commands open the bus to the
// host. The input is a sequence of records, the first byte's low two bits
// choosing: 0 a CAN frame from the bus (identifier 2 bytes, length 1,
// data 8), 1 host bytes (length 1, then the bytes), 2 a talk-through command
// (sub-command 1, parameters 14) followed by a receive poll, 3 time.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/canopen.h"
#include "comm/ocb.h"
#include "comm/talkthru.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "devices/can.h"
#include "can_bus.h"
#include "fuzz_common.h"
#include "graphics/gdi_dc.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"

namespace {

int g_fd = -1;
FakePort* g_port;

void passes(int count, uint64_t stepMs) {
  for (int i = 0; i < count; ++i) {
    Can_Isr();
    CANOpenRxMsg();
    Cmd_Check();
    Datagram_Check();
    CANOpenTxMsg();
    _Can_FlushTx(0);
    g_port->tx.clear();
    FuzzCanDrain(g_fd);
    PLAT_ClockAdvanceNs(stepMs * 1000000u);
  }
}

void setUp() {
  static DevRoot root;
  static FakePort port(0);
  g_port = &port;
  PLAT_ClockUseManual(1000000000ull);
  FuzzKeepRunning();
  Timer_Init(&fpga_port, 100);
  FPGA_GetFrt();
  GDI_Init();
  pDC = GDI_GetDisplayDC();
  g_fd = FuzzCanJoin();
  ProgrammingPort = 0;
  SysReg(29) = 1;  // network ID 1
  Plc_NetInit();
  Cmd_Init();
  passes(3, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size > 8192) return 0;
  size_t i = 0;
  while (i < size) {
    const uint8_t kind = data[i++] & 3u;
    switch (kind) {
      case 0:
        if (size - i < 11) return 0;
        FuzzCanSend(g_fd, data + i);
        i += 11;
        passes(2, 1);
        break;
      case 1: {
        if (size - i < 1) return 0;
        size_t n = data[i++] & 0x7Fu;
        if (n > size - i) n = size - i;
        g_port->rx.insert(g_port->rx.end(), data + i, data + i + n);
        i += n;
        passes(3, 1);
        break;
      }
      case 2: {
        if (size - i < 15) return 0;
        uint8_t params[14];
        std::memcpy(params, data + i + 1, sizeof params);
        // The upper bits give how many parameter bytes came (0 to 14).
        CAN_TalkthruCMD(data[i] & 7u, params, (data[i] >> 3) % 15u);
        i += 15;
        uint8_t out[1 + 16 * 32];
        passes(1, 1);
        CAN_TalkthruRX(0, out);
        break;
      }
      default:
        passes(4, 100);
        break;
    }
  }
  // Every command, the talk-through and the link end before the next input.
  g_port->rx.clear();
  CAN_TalkthruCMD(2, reinterpret_cast<const uint8_t*>("\0\0\0\0\0\0\0\0\0\0\0\0\0\0"), 14);
  passes(70, 100);
  while (Net_CheckRx()) Net_GetRx();
  _Can_FlushRx(0);
  return 0;
}
