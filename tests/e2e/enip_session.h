// An EtherNet/IP encapsulation session of the end-to-end tests, opened
// from an originator address of the test's choice on loopback.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "../net/eip_client.h"
#include "support/panel_process.h"
#include "support/proto_client.h"

namespace eip {

// An encapsulation session from the originator's address to the
// controller's interface at `target` (127.0.0.1 eth0, 127.0.0.2 eth1).
class Session {
 public:
  explicit Session(uint32_t originator, uint32_t target = INADDR_LOOPBACK) : originator_(originator), target_(target) {}
  ~Session() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Connects and registers; false when the controller does not answer yet.
  bool open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ConnectFrom(originator_, 44818, target_);
    return exchange(Encap(0x65, {1, 0, 0, 0})).size() == 28;
  }
  // Sends a message and reads its whole reply (header and announced data).
  Bytes8 exchange(const Bytes8& m) {
    timeval tv = {static_cast<time_t>(kHungMs / 1000), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL);
    Bytes8 out;
    uint8_t b[2048];
    while (out.size() < 24 || out.size() < 24u + (out[2] | out[3] << 8)) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      out.insert(out.end(), b, b + n);
    }
    return out;
  }
  // General status of the CIP reply that a SendRRData reply carries.
  static int cipStatus(const Bytes8& reply) { return reply.size() > 42 ? reply[42] : -1; }

 private:
  uint32_t originator_, target_;
  int fd_ = -1;
};

// Waits until the running controller's adapter moves its areas (the marker
// the tool writes into the status register, at register bit address
// `statusBit`, is overwritten) and then until `session` registers.
inline void AwaitAdapter(PanelProcess& panel, pclient::Client& tool, uint32_t statusBit, Session& session) {
  ASSERT_EQ(tool.writeRegister(statusBit, 16, {0xFF, 0xFF}), pclient::ACK);
  const uint32_t word = (statusBit - 1024) / 16;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel.registers().at(word) == 0; })) << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return session.open(); })) << panel.output();
}

}  // namespace eip
