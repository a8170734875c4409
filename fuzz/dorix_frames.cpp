// Bytes from a peer of the link on TCP 18501: the input arrives on one
// connection in pieces of a length the input gives, with supervisor and
// command-server passes between them; answers are read and dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/protocol/cmd.h"
#include "core/run/main_loop.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "graphics/gdi_dc.h"
#include "net/dorix.h"
#include "net/enet.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

void passes(int n, int peer) {
  uint8_t b[4096];
  for (int i = 0; i < n; ++i) {
    EnetMain(0);
    Cmd_Check();
    PLAT_ClockAdvanceNs(1000000);
    while (peer >= 0 && ::recv(peer, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
  }
}

void setUp() {
  static DevRoot root;
  PLAT_NetInit();
  PLAT_ClockUseManual(1000000000ull);
  PLAT_SetRebootHandler([](int) {});
  Timer_Init(&fpga_port, 100);
  GDI_Init();
  pDC = GDI_GetDisplayDC();
  SysReg(29) = 1;
  Cmd_Init();
  passes(3, -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setUp();
    ready = true;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(DORIX_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  passes(2, fd);
  size_t i = 0;
  while (i < size) {
    size_t n = data[i++] * 8u + 1;
    if (n > size - i) n = size - i;
    ::send(fd, data + i, n, MSG_NOSIGNAL);
    i += n;
    passes(3, fd);
  }
  ::close(fd);
  // The link notices the close and every command ends before the next input.
  passes(5, -1);
  PLAT_ClockAdvanceNs(40000000000ull);
  passes(3, -1);
  return 0;
}
