// Fixture of the IEC library tests: a running application with 32 variables
// per area and strings of chosen maximum lengths; standard functions are
// called through the dispatch, blocks through their handlers, on its database.
#pragma once

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/t5_fbl.h"
#include "iec/t5_tic.h"
#include "iec/tic_fixture.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_str.h"
#include "platform/platform.h"

namespace lib {

using Code = std::vector<uint16_t>;

// Maximum lengths of strings 1, 2, ... of the fixture's application.
inline const std::vector<uint8_t> kStrMax = {255, 255, 255, 4, 6, 3, 10, 7, 8};
// Strings by maximum length.
constexpr uint16_t S1 = 1, S2 = 2, S3 = 3, MAX4 = 4, MAX6 = 5, MAX3 = 6, MAX10 = 7, MAX7 = 8, MAX8 = 9;

class LibTest : public tic::TicTest {
 public:
  // The application: 32 variables in each numeric area, the strings above,
  // programs (none: an empty one) and any change of `tweak`.
  t5img::App libApp(std::vector<Code> programs = {{tic::RET}}) {
    t5img::App a = app(programs);
    for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 32;
    a.strMax = kStrMax;
    a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] =
        static_cast<uint32_t>(kStrMax.size() + 1);
    return a;
  }
  void startLib(const std::function<void(t5img::App&)>& tweak = {}) {
    t5img::App a = libApp();
    if (tweak) tweak(a);
    start(a);
  }

  // Standard function `fn` with operand words `ops` (result first).
  uint32_t call(uint16_t fn, std::vector<uint16_t> ops) {
    std::vector<uint16_t> words = {fn, static_cast<uint16_t>(ops.size())};
    words.insert(words.end(), ops.begin(), ops.end());
    return T5VMStf_Execute(pDB, words.data(), static_cast<uint32_t>(words.size()));
  }

  // Variables.
  void set8(uint32_t i, uint8_t v) { v8(i) = v; }
  void set16(uint32_t i, uint16_t v) { UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 2 * i, v); }
  void setD(uint32_t i, int32_t v) { UTIL_PutDword(T5Db_Table(pDB, T5TB_DATA32) + 4 * i, static_cast<uint32_t>(v)); }
  int32_t d(uint32_t i) { return static_cast<int32_t>(v32(i)); }
  void setR(uint32_t i, float v) { setD(i, static_cast<int32_t>(tic::fbits(v))); }
  float r(uint32_t i) { return std::bit_cast<float>(v32(i)); }
  void setL(uint32_t i, uint64_t v) { std::memcpy(T5Db_Table(pDB, T5TB_DATA64) + 8 * i, &v, 8); }
  void setLR(uint32_t i, double v) { setL(i, tic::dbits(v)); }
  double lr(uint32_t i) { return std::bit_cast<double>(v64(i)); }
  void setStr(uint32_t i, const std::string& s) { T5VMStr_AscForce(T5Db_String(pDB, i), s.data(), static_cast<uint32_t>(s.size())); }
  uint8_t* rec(uint32_t i) { return T5Db_String(pDB, i); }
  void lock(uint16_t i, uint8_t bit) { T5VMTic_LockVar(pDB, i, bit); }
  void setNow(uint32_t ms) { UTIL_PutDword(status() + T5ST_CURTIME, ms); }
  void setFlags2(uint32_t f) { UTIL_PutDword(status() + T5ST_FLAGS2, f); }

  // A block instance: handler and zeroed data, initialised as a new one.
  struct Inst {
    T5FbHandler h;
    std::vector<uint8_t> data;
  };
  Inst make(T5FbHandler h) {
    Inst in{h, std::vector<uint8_t>(h(3, pDB, nullptr, nullptr, nullptr) + 8, 0)};
    h(6, pDB, nullptr, in.data.data(), nullptr);
    return in;
  }
  void run(Inst& in, const std::vector<uint16_t>& ops) { in.h(0, pDB, nullptr, in.data.data(), ops.data()); }
};

// The library on the clock of a central-European zone (CET, summer time
// CEST), the process's zone restored afterwards.
class CetLibTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    startLib();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    LibTest::TearDown();
  }
  // The simulated wall clock at a UTC date and time, minus `offset` seconds.
  static void setUtc(int y, int mo, int d, int h, int mi, int s, time_t offset = 0) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    timeval tv{timegm(&t) - offset, 0};
    ASSERT_EQ(PLAT_SetTimeOfDay(&tv), 0);
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

}  // namespace lib
