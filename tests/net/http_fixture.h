// Fixture of the HTTP register-page tests: interface 0 configured with HTTP
// (192.168.1.10, its sockets on 127.0.0.1), the SD card in, a raw client
// for byte-exact exchanges on port 80.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files/fx_layer.h"
#include "core/regs/plc_reg.h"
#include "ladder/ladder.h"
#include "net/http.h"
#include "net_fixture.h"
#include "net_install.h"
#include "peer_cmd.h"
#include "support/netconfig.h"
#include "webhmi/dravo.h"

// A blocking TCP connection to 127.0.0.1:port (the listener's queue takes
// it at once); -1 when refused.
// A receive buffer given is set before the connection, so that the window
// offered follows it.
inline int ConnectLoopback(uint16_t port, uint32_t address = 0x7F000001u, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// What has arrived on fd without waiting; *closed when the peer has closed.
inline std::string ReadAvailable(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (closed) *closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    return out;
  }
}

// The SD card in: drive A: mounts on first use.
inline void InsertCard(const DevRoot& root) {
  for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev"}) ::mkdir(root.host(d).c_str(), 0755);
  root.writeText("/dev/mmcblk0p1", "");
}

class HttpTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    savedHttp_ = DravoHttp;
    savedWidth_ = RegTokLen_16b;
    DravoHttp = 0;
    InsertCard(root_);
    configure();
  }
  void TearDown() override {
    RegTokLen_16b = savedWidth_;
    NetTest::TearDown();
    DravoHttp = savedHttp_;
  }
  // Interface 0 with HTTP (and the HTTP user when one is given), run mode.
  void configure(const std::string& user = "", const std::string& password = "") {
    netconfig::Records r;
    netconfig::Options(r, 0);
    if (!user.empty()) r.users({{user, password, ""}}, 0x04000000u);
    InstallNetBlocks(r, 0xC0A8010Au);
    SysReg(5) = 2;
    pass(4);
  }
  // Sends a request and runs passes until the server has closed.
  std::string exchange(const std::string& request) {
    int fd = ConnectLoopback(80);
    if (fd < 0) return "(refused)";
    SendAll(fd, request);
    std::string out;
    bool closed = false;
    StepUntil([this] { pass(); },
              [&] {
                out += ReadAvailable(fd, &closed);
                return closed;
              });
    ::close(fd);
    return closed ? out : out + "(open)";
  }
  // A request packet of the shared pool holding text (released by the caller).
  NxPacket* packetOf(const std::string& text) {
    NxPacket* p = nullptr;
    _nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0);
    _nx_packet_data_append(p, text.data(), static_cast<uint32_t>(text.size()), &EnetPacketPoolCtrl, 0);
    return p;
  }
  // An outside program run while the passes go on; its exit status.
  int runPeer(BackgroundCommand& c) { return c.runWith([this] { pass(); }); }
  uint8_t savedHttp_ = 0, savedWidth_ = 1;
};
