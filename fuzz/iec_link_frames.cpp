// Bytes from a workbench client of the IEC runtime's communication server:
// the first input byte picks the road (0 a TCP client, 1 the serial line),
// the rest arrives in pieces led by their length, with request-service
// passes between them over a running application (kinds 1 to 21, file
// transfers in the device root). Answers are drained and discarded.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "devices/sci.h"
#include "iec/comm/t5_cs.h"
#include "iec/corvane.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

t5img::Body g_code;
int g_serialFd = -1;

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  t5img::App app;
  app.strMax = {8, 8};
  app.map = {{.symbol = "A", .type = 11, .index = 1}, {.symbol = "B", .type = 2, .index = 2}};
  app.programs = {{{68}}};
  g_code = t5img::Image(app);
}

void drain(int fd) {
  uint8_t buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  if (size < 1) return 0;
  if (!pDB) t5img::StartApp(g_code);
  bool serial = data[0] & 1;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  T5CsSlot& s = csData.slots[serial ? 0 : 1];
  std::memset(&s, 0, sizeof s);
  s.number = serial ? 1 : 2;
  s.sock = serial ? T5_INVSOCKET : sv[0];
  s.port = serial ? sv[0] : -1;
  s.flags = serial ? (T5CSF_SERIAL | T5CSF_OPEN) : (T5CSF_TCP | T5CSF_OPEN);
  T5CS_SetLinkWatch(&csData, 1);
  IsCommMode_Dorix = 0;
  for (size_t at = 1; at < size;) {
    size_t n = data[at++] + 1u;
    if (n > size - at) n = size - at;
    ssize_t w = ::send(sv[1], data + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)w;
    at += n;
    for (int i = 0; i < 3; ++i) Corvane_Comm_service();
    drain(sv[1]);
  }
  for (int i = 0; i < 4; ++i) Corvane_Comm_service();
  drain(sv[1]);
  // The slot goes; its descriptors with it.
  if (serial) T5CSSer_Close(&csData);
  std::memset(&s, 0, sizeof s);
  s.sock = T5_INVSOCKET;
  s.port = -1;
  ::close(sv[0]);
  ::close(sv[1]);
  (void)g_serialFd;
  return 0;
}
