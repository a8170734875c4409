// Standard-function dispatch: one bounds test, one table load per call.
#include "ieclib/stdlib/t5_stf.h"

#include <array>

#include "iec/t5_log.h"

namespace {

struct Tables {
  std::array<T5StdFunc, T5STF_COUNT> fn{};
  std::array<uint8_t, T5STF_COUNT> operands{};
};

// Rows are placed by their number, so numbers without a row, such as 0, 37 or 221, keep a null
// function, which T5VMStf_Execute refuses.
constexpr Tables makeTables() {
  Tables t{};
#define T5STF_ROW(number, name, count) \
  t.fn[number] = &_STFS_##name;        \
  t.operands[number] = count;
  T5STF_TABLE(T5STF_ROW)
#undef T5STF_ROW
  return t;
}
constexpr Tables kTables = makeTables();

#define T5STF_COUNT_ROW(number, name, count) +1
// Each row expands to +1, so adding or dropping a row stops the build until this total follows.
static_assert(0 T5STF_TABLE(T5STF_COUNT_ROW) == 201, "201 functions");
#undef T5STF_COUNT_ROW

}  // namespace

const std::array<T5StdFunc, T5STF_COUNT> _STFS = kTables.fn;
const std::array<uint8_t, T5STF_COUNT> _STFS_OPERANDS = kTables.operands;

uint32_t T5VMStf_Refuse(uint8_t* db, uint16_t number) {
  T5VMLog_Push(db, T5LOG_STDFUNC, number, 0);
  return 0;
}
