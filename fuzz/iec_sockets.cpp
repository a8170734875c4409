// The IEC runtime's communication server on its real sockets, in a network
// namespace of the target's own: the first byte chooses the road (even: a
// workbench client on TCP 1100, odd: datagrams to the discovery port
// 11173), the rest arrives in pieces led by their length, with server
// passes between them; every question is answered with a return code
// and released.
// Nothing may be read past what arrived or kept past the client's buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "iec/comm/t5_cs.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

T5CommServer g_cs;
int g_udp = -1;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void passes(int n, int peer) {
  uint8_t b[4096];
  for (int i = 0; i < n; ++i) {
    T5CS_Activate(&g_cs);
    uint16_t slot = 0;
    for (int q = 0; q < T5CS_SLOTS && T5CS_GetQuestion(&g_cs, &slot); ++q) {
      T5CS_GetRequestLength(&g_cs, slot);
      T5CS_SendRC(&g_cs, slot, 0);
      T5CS_ReleaseQuestion(&g_cs, slot);
    }
    PLAT_ClockAdvanceNs(1000000ull);
    while (peer >= 0 && ::recv(peer, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    while (::recv(g_udp, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
  }
}

void setUp() {
  static DevRoot root;
  FuzzOwnNetwork();
  FuzzKeepRunning();
  PLAT_ClockUseManual(1000000000ull);
  T5CS_Open(&g_cs, T5CsSettings{T5CS_WORKBENCH_PORT, 0, nullptr});
  g_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1 || size > 16384) return 0;
  const bool udp = data[0] & 1;
  int fd = -1;
  if (!udp) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(T5CS_WORKBENCH_PORT);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return 0;
    }
    passes(2, fd);
  }
  for (size_t at = 1; at < size;) {
    size_t n = data[at++] + 1u;
    if (n > size - at) n = size - at;
    if (udp) {
      sockaddr_in a = loopback(T5CS_DISCOVERY_PORT);
      ::sendto(g_udp, data + at, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::send(fd, data + at, n, MSG_NOSIGNAL);
    }
    at += n;
    passes(2, fd);
  }
  if (fd >= 0) ::close(fd);
  // The server notices the close before the next input.
  passes(3, -1);
  return 0;
}
