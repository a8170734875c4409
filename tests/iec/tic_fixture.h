// Fixture of the interpreter tests: applications of programs given as 16-bit
// words, run by the VM cycle under a manual millisecond clock.
#pragma once

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/t5_log.h"
#include "iec/t5_vm.h"
#include "iec_fixture.h"

namespace tic {

using Code = std::vector<uint16_t>;

constexpr uint16_t RET = 68, SETB = 261;

// Comparing bit patterns makes a test exact: 0.0 and -0.0 differ, and a NaN equals itself.
inline uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t dbits(double d) { return std::bit_cast<uint64_t>(d); }

class TicTest : public IecTest {
 public:
  static t5img::App app(std::vector<Code> programs) {
    t5img::App a;
    // Index 0 counts among the 8, so tests use variables 1 to 7 of an area unless they raise these
    // numbers.
    for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
    a.tasks = {};
    a.programs.clear();
    for (auto& c : programs) a.programs.push_back({c});
    return a;
  }
  // The clock moves only when a test passes another time; repeated calls with the default see no
  // time go by.
  int cycle(uint32_t now = 1000) { return T5VM_Cycle(pCode, pDB, now); }
  // Returns a reference, so tests also write through it; the wider accessors return copies and
  // need a UTIL_Put call to store.
  uint8_t& v8(uint32_t i) { return T5Db_Table(pDB, T5TB_DATA8)[i]; }
  uint16_t v16(uint32_t i) { return UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 2 * i); }
  uint32_t v32(uint32_t i) { return UTIL_GetDword(T5Db_Table(pDB, T5TB_DATA32) + 4 * i); }
  uint64_t v64(uint32_t i) {
    uint8_t* p = T5Db_Table(pDB, T5TB_DATA64) + 8 * i;
    // The low half is stored first: dwords 0x55555555 and 5 read as 0x0000000555555555.
    return UTIL_GetDword(p) | uint64_t{UTIL_GetDword(p + 4)} << 32;
  }
  uint32_t vt(uint32_t i) { return UTIL_GetDword(T5Db_Table(pDB, T5TB_TIME) + 4 * i); }
  void setT(uint32_t i, uint32_t v) { UTIL_PutDword(T5Db_Table(pDB, T5TB_TIME) + 4 * i, v); }
  uint8_t* status() { return T5Db_Table(pDB, T5TB_STATUS); }
  bool stopped() { return T5Db_Flags(pDB) & T5FLAG_ERROR; }
  uint16_t prgStatus(uint32_t p) { return UTIL_GetWord(T5Db_Table(pDB, T5TB_PROG) + T5PRG_SIZE * p + T5PRG_STATUS); }
  struct Log {
    uint16_t code = 0, arg = 0;
    uint32_t arg32 = 0;
  };
  Log pop() {
    Log l;
    // A failed pop clears whatever it left in the fields, so an empty log reads as all zeros.
    if (!T5VMLog_Pop(pDB, &l.code, &l.arg, &l.arg32)) l = {};
    return l;
  }
  std::string str(uint32_t i) {
    // A record is the maximum, the length, then the characters, so the text is taken by s[1] and
    // not up to a NUL.
    uint8_t* s = T5Db_String(pDB, i);
    return s ? std::string(reinterpret_cast<char*>(s + 2), s[1]) : std::string("<none>");
  }
};

}  // namespace tic
