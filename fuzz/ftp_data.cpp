// An FTP client on a logged-in control connection, in a network namespace of
// the target's own, with the data connections the server opens: the input
// is a sequence of records, the first byte's low two bits choosing:
//   0 a command line (length byte, then its text; CR LF added): PORT and
//     PASV with any argument, LIST, RETR, STOR, APPE, NLST among them
//   1 PASV, then a connection to the port the answer names
//   2 PORT naming the target's own listener, which takes the connection
//   3 bytes on the open data connection (length byte, then the bytes), or
//     its close when none is open
// with passes of the server between them. Answers and data are read and
// dropped. Nothing may be read past what arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files/fx_layer.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/services/tx_api.h"
#include "fuzz_common.h"
#include "net/enet.h"
#include "net/ftp.h"
#include "net/http_fixture.h"
#include "net/net_install.h"
#include "platform/net_sim.h"
#include "support/devroot.h"
#include "support/netconfig.h"

namespace {

constexpr uint16_t kOwnDataPort = 20020;
int g_listener = -1;
int g_data = -1;  // the open data connection, -1 none

void run(int n, int control) {
  for (int i = 0; i < n; ++i) {
    EnetMain(0);
    Cmd_Check();
    Ftp_Scan(0);
    tx_timer_check();
    PLAT_ClockAdvanceNs(2000000ull);
    if (control >= 0) ReadAvailable(control);
    if (g_data >= 0) {
      bool closed = false;
      ReadAvailable(g_data, &closed);
      if (closed) {
        ::close(g_data);
        g_data = -1;
      }
    }
    if (g_data < 0) {
      int took = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (took >= 0) g_data = took;
    }
  }
}

std::string replies(int control, int passes) {
  std::string out;
  for (int i = 0; i < passes && out.find("\r\n") == std::string::npos; ++i) {
    run(1, -1);
    out += ReadAvailable(control);
  }
  return out;
}

// The data port of a 227 answer "(h1,h2,h3,h4,p1,p2)", 0 when none.
uint16_t passivePort(const std::string& answer) {
  size_t open = answer.find('(');
  if (open == std::string::npos) return 0;
  unsigned h[4], p[2];
  if (std::sscanf(answer.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
    return 0;
  return static_cast<uint16_t>((p[0] & 0xFF) << 8 | (p[1] & 0xFF));
}

void setUp() {
  static DevRoot root;
  FuzzOwnNetwork();
  FuzzKeepRunning();
  InsertCard(root);
  root.mkdirs("/mnt/USB0/LOGS");
  root.writeText("/mnt/USB0/LOGS/A.CSV", "1,2,3\r\n");
  PLAT_NetInit();
  PLAT_ClockUseManual(1000000000ull);
  Timer_Init(&fpga_port, 100);
  Cmd_Init();
  netconfig::Records r;
  netconfig::Options(r, 0x100);
  r.users({{"op", "pw", ""}}, 0x08000000u, {3});
  InstallNetBlocks(r, 0xC0A8010Au);
  SysReg(5) = 2;
  run(4, -1);
  Ftp_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl);
  run(2, -1);
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(kOwnDataPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(g_listener, 4) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size > 8192) return 0;
  int control = ConnectLoopback(21);
  if (control < 0) return 0;
  replies(control, 100);
  SendAll(control, "USER op\r\n");
  replies(control, 100);
  SendAll(control, "PASS pw\r\n");
  replies(control, 100);
  size_t i = 0;
  while (i < size) {
    const uint8_t kind = data[i++] & 3u;
    switch (kind) {
      case 0:
      case 3: {
        if (i >= size) break;
        size_t n = data[i++];
        if (n > size - i) n = size - i;
        std::string bytes(reinterpret_cast<const char*>(data + i), n);
        i += n;
        if (kind == 0) {
          SendAll(control, bytes + "\r\n");
        } else if (g_data >= 0) {
          if (n) SendAll(g_data, bytes);
          else {
            ::close(g_data);
            g_data = -1;
          }
        }
        break;
      }
      case 1: {
        SendAll(control, "PASV\r\n");
        const uint16_t port = passivePort(replies(control, 100));
        if (port && g_data < 0) g_data = ConnectLoopback(port);
        break;
      }
      default: {
        SendAll(control, "PORT 127,0,0,1," + std::to_string(kOwnDataPort >> 8) + "," +
                             std::to_string(kOwnDataPort & 0xFF) + "\r\n");
        replies(control, 50);
        break;
      }
    }
    run(3, control);
  }
  if (g_data >= 0) ::close(g_data);
  g_data = -1;
  SendAll(control, "QUIT\r\n");
  run(5, control);
  ::close(control);
  // The server notices the close and drops every connection before the next input.
  run(20, -1);
  PLAT_ClockAdvanceNs(60000000000ull);
  run(5, -1);
  if (g_data >= 0) ::close(g_data);
  g_data = -1;
  return 0;
}
