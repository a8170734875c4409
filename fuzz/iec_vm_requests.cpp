// VM requests against a built database: the input is one request (tag,
// code, big-endian length, data) served into an answer buffer of the room
// the communication server gives; nothing may be read or written past the
// request, the database or the answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iec/comm/t5_vmsrv.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  t5img::App app;
  app.strMax = {8, 8, 8};
  app.initStr = {{1, "abc"}};
  app.map = {{.symbol = "A", .type = 11, .index = 1}, {.symbol = "B", .type = 2, .index = 2}, {.symbol = "C", .type = 5, .index = 1}};
  app.steps = 3;
  app.transitions = 2;
  app.programs = {{{68}}};
  t5img::StartApp(t5img::Image(app));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  if (size > 1024) return 0;
  // The request sits at the end of its own buffer so that a read past it is seen.
  std::vector<uint8_t> request(data, data + size);
  std::vector<uint8_t> answer(1026);
  T5VM_Serve(pCode, pDB, request.data(), static_cast<uint16_t>(request.size()), answer.data());
  // The execution buffer would grow without end: empty it between inputs.
  if (pDB) std::memset(T5Db_Table(pDB, T5TB_STATUS) + T5ST_EXECLEN, 0, 2);
  return 0;
}
