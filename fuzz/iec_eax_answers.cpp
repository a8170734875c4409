// Answers of remote event servers to the external-variable exchange: the
// input is one answer frame (at most the 1,024-byte receive buffer) applied
// to a built database with value, status, code, time and date records over
// a redundant pair; nothing may be read past the frame or written outside
// the bound variables.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "iec/corvane.h"
#include "ieclib/eax/t5_eax.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  t5img::App app;
  app.strMax = {8, 8};
  app.programs = {{{68}}};
  std::vector<t5img::EaxVar> vars = {{11, 2, 1},    {15, 6 | (3 << 4), 2}, {2, 1, 1, 1},  {3, 1, 2, 1},
                                     {12, 1, 1, 2}, {5, 1, 1, 3},          {2, 3, 3, 4},  {4, 4, 1, 5},
                                     {16, 5, 4, 5}, {1, 1, 1, 6},          {2, 1, 0, 7, 0}};
  // Port 1 is never reached: the exchange only processes the input.
  t5img::EaxTables(app, {{1, 0x10, "127.0.0.1", vars}, {1, 0x20, "127.0.0.1", vars}});
  t5img::StartApp(t5img::Image(app));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  if (size > 1024 || !pDB) return 0;
  std::vector<uint8_t> frame(data, data + size);
  T5EAX_ProcessAnswer(pCode, pDB, static_cast<uint32_t>(size & 1), frame.data(), static_cast<uint32_t>(frame.size()));
  return 0;
}
