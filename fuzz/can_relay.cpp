// The CAN side of the programming link: the controller is node 1 of the
// controller network; a host on its programming port talks to node 2
// through it (the packets are relayed over CAN and node 2's answers come
// back from the bus), and the talk-through commands open the bus to the
// host. The input is a sequence of records, the first byte's low two bits
// choosing: 0 a CAN frame from the bus (identifier 2 bytes, length 1,
// data 8), 1 host bytes (length 1, then the bytes), 2 a talk-through command
// (sub-command 1, parameters 14) followed by a receive poll, 3 time.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "comm/canopen.h"
#include "comm/ocb.h"
#include "comm/talkthru.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "devices/can.h"
#include "fuzz_common.h"
#include "graphics/gdi_dc.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"

namespace {

int g_fd = -1;
FakePort* g_port;

void sendFrame(const uint8_t* rec) {
  uint8_t w[16] = {};
  uint32_t id = static_cast<uint32_t>(rec[0] | rec[1] << 8) & 0x47FFu;  // remote bit kept
  id = (id & 0x7FF) | ((id & 0x4000u) ? 0x40000000u : 0);
  std::memcpy(w, &id, 4);
  w[4] = rec[2] % 9;
  std::memcpy(w + 8, rec + 3, 8);
  std::string dir = PLAT_SimPath("can0");
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::strncmp(e->d_name, "fuzz", 4) == 0) continue;
      std::string to = dir + "/" + e->d_name;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      if (to.size() >= sizeof a.sun_path) continue;
      std::memcpy(a.sun_path, to.c_str(), to.size() + 1);
      sendto(g_fd, w, 16, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    closedir(d);
  }
}

void passes(int count, uint64_t stepMs) {
  uint8_t drain[16];
  for (int i = 0; i < count; ++i) {
    Can_Isr();
    CANOpenRxMsg();
    Cmd_Check();
    Datagram_Check();
    CANOpenTxMsg();
    _Can_FlushTx(0);
    g_port->tx.clear();
    while (recv(g_fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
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
  std::string dir = PLAT_SimPath("can0");
  ::mkdir(dir.c_str(), 0777);
  g_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string self = dir + "/fuzz";
  std::memcpy(a.sun_path, self.c_str(), self.size() + 1);
  unlink(a.sun_path);
  bind(g_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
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
        sendFrame(data + i);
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
