// Modbus requests to the runtime's server map: byte 0 chooses the form
// (even: TCP with its header, odd: serial from the unit byte), byte 1 the
// slave number given, the rest is the request; then the exchange runs. No
// answer may pass its buffer, no read may pass the request.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "iec/corvane.h"
#include "ieclib/mb/t5_mb.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"

namespace {

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 1, .flags = 0x100, .text = "map"}};
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 0, .count = 10, .dataLen = 20},
            {.id = 2, .cnx = 1, .fc = 1, .addr = 0, .count = 40, .dataLen = 5},
            {.id = 3, .cnx = 1, .fc = 4, .addr = 65530, .count = 6, .dataLen = 12},
            {.id = 4, .cnx = 1, .fc = 2, .addr = 8, .count = 8, .dataLen = 1}};
  c.binds = {{.req = 1, .offset = 9, .type = 11, .index = 1}, {.req = 1, .offset = 0, .width = 19, .type = 5, .index = 1, .role = 19},
             {.req = 2, .offset = 39, .type = 1, .index = 1}, {.req = 3, .offset = 4, .width = 2, .type = 3, .index = 2, .role = 1}};
  t5img::App a;
  a.strMax = {40};
  a.programs = {{{68}}};
  a.mbConfig = t5mbcfg::Entry(c);
  t5img::StartApp(t5img::Image(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  if (size < 2 || size > 600) return 0;
  std::vector<uint8_t> request(data + 2, data + size);
  std::vector<uint8_t> answer(T5MB_ANSWER);
  T5MB_ServeExID(pDB, request.data(), static_cast<uint16_t>(request.size()), answer.data(), (data[0] & 1) == 0,
                 data[1], (data[0] & 2) ? "map" : nullptr);
  T5MB_Exchange(pDB);
  return 0;
}
