// The byte stream of a serial line read by an MBSLAVERTU block: the input
// arrives in pieces of its own first byte's length, one piece per call;
// frames are cut by their lengths and CRCs and answered from the server map.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/regs/plc_reg.h"
#include "devices/sci.h"
#include "iec/corvane.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/stdfb/t5_stfb.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"

namespace {

int g_line[2] = {-1, -1};
std::vector<uint8_t> g_inst;

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 1, .flags = 0x100, .text = "map"}};
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 0, .count = 10, .dataLen = 20},
            {.id = 2, .cnx = 1, .fc = 1, .addr = 0, .count = 40, .dataLen = 5}};
  t5img::App a;
  a.strMax = {20};
  a.initStr = {{1, "9600,N,8,1"}};
  a.init8 = {{1, 1}};
  a.init32 = {{1, 1}};
  a.programs = {{{68}}};
  a.mbConfig = t5mbcfg::Entry(c);
  t5img::StartApp(t5img::Image(a));
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, g_line);
  static int fd = g_line[0];
  FileDesForMJ1 = &fd;
  SysReg(163) = 0;
  g_inst.assign(T5stfb_MBSLAVERTU(3, pDB, nullptr, nullptr, nullptr) + 8, 0);
  T5stfb_MBSLAVERTU(6, pDB, nullptr, g_inst.data(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  if (size == 0 || size > 4096) return 0;
  // RUN, SETTINGS, SLAVE, OPEN.
  const uint16_t ops[] = {4, 1, 1, 1, 2};
  size_t piece = data[0] % 32 + 1;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    (void)!::write(g_line[1], data + at, n);
    T5stfb_MBSLAVERTU(0, pDB, nullptr, g_inst.data(), ops + 1);
    uint8_t out[512];
    while (::read(g_line[1], out, sizeof out) > 0) {
    }
  }
  for (int i = 0; i < 8; ++i) T5stfb_MBSLAVERTU(0, pDB, nullptr, g_inst.data(), ops + 1);
  uint8_t junk[512];
  while (::read(g_line[0], junk, sizeof junk) > 0) {
  }
  while (::read(g_line[1], junk, sizeof junk) > 0) {
  }
  return 0;
}
