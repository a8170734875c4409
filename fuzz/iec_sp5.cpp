// Bytes on an SP5 serial link into the runtime's slave stack (frames, data
// link, transport and "F5" file transfer), in pieces led by their length;
// and, from the same input, one "F5" message served directly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "iec/comm/t5_sp5.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

T5Sp5Tl g_tl;
T5Sp5Ft g_ft;

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  std::vector<uint8_t> msg(data, data + size);
  uint8_t answer[T5SP5_MAXDATA];
  if (size <= T5SP5_MAXDATA) T5SP5Ftls_Serve(&g_ft, msg.data(), static_cast<uint16_t>(size), answer);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  T5SP5Ftls_Open(&g_tl, &g_ft, "", 0, 5, "x");
  g_tl.dl.frm.port = sv[0];
  uint8_t buf[T5SP5_MAXDATA], service;
  for (size_t at = 0; at < size;) {
    size_t n = data[at++] + 1u;
    if (n > size - at) n = size - at;
    ssize_t w = ::send(sv[1], data + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)w;
    at += n;
    for (int i = 0; i < 3; ++i)
      if (T5SP5Ftls_Listen(&g_tl, &g_ft, sizeof buf, buf, &service)) T5SP5Ftls_Send(&g_tl, &g_ft, 3, buf);
    uint8_t drain[4096];
    while (::recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  T5SP5Ftls_Close(&g_tl, &g_ft);
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
