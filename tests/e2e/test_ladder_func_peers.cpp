// The ladder's PID loop, calendar conditions, flow computations, sun position
// and overflow-flag arithmetic in the real `panel` process on the manual
// clock, checked against reference computations written here from the
// formulas (not the controller's code): a program downloaded over the
// programming port runs while the test moves the clock, sets the date and
// writes inputs, and reads the register file back after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "reg_words.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint64_t kMs = 1000000;
constexpr uint32_t kClock = 127 + 44;  // register word of system register 44
constexpr uint32_t kWords = 65536;

uint32_t wordAddr(uint32_t word) {
  return word >= 54272 ? 0x10030000u + 16 * (word - 54272) : 1024 + 16 * word;
}

std::string R(uint32_t word) { return "R" + std::to_string(word); }

using regwords::dword;
using regwords::realOf;

uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

class LadderFuncE2E : public ::testing::Test {
 protected:
  // A controller whose clock moves only when the test moves it, and the
  // programming tool on its first serial port.
  void start() {
    ASSERT_NO_FATAL_FAILURE(StartOnManualClockWithTool(root_, &panel_, &driver_, &link_, &host_));
    driver_->halt();
  }
  void load(const std::string& source, bool mode16 = true) {
    LadderImage img = Ladder(source, mode16);
    ASSERT_EQ(host_->setMode(0), ACK);
    tables::App app;
    ASSERT_NO_FATAL_FAILURE(
        DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  }
  // Words from `word` on, up to 15 a request.
  void writeWords(uint32_t word, const std::vector<uint16_t>& v) {
    for (size_t k = 0; k < v.size(); k += 15) {
      std::vector<uint8_t> b;
      for (size_t j = k; j < v.size() && j < k + 15; ++j)
        b.insert(b.end(), {static_cast<uint8_t>(v[j]), static_cast<uint8_t>(v[j] >> 8)});
      ASSERT_EQ(host_->writeRegister(wordAddr(word + static_cast<uint32_t>(k)), static_cast<uint8_t>(b.size() * 8), b),
                ACK)
          << host_->lastError();
    }
  }
  void write(uint32_t word, uint16_t v) { ASSERT_NO_FATAL_FAILURE(writeWords(word, {v})); }
  void write32(uint32_t word, uint32_t v) {
    ASSERT_NO_FATAL_FAILURE(writeWords(word, {static_cast<uint16_t>(v), static_cast<uint16_t>(v >> 16)}));
  }
  // second, minute, hour, day, month, year
  void setClock(const std::vector<uint16_t>& s) {
    ASSERT_EQ(host_->writeRegister(wordAddr(kClock), 96, [&] {
      std::vector<uint8_t> b;
      for (uint16_t w : s) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
      return b;
    }()),
              ACK);
  }
  // A snapshot taken at the end of a pass that started after the one before
  // it: every scan the test asked for by then has run.
  std::vector<uint16_t> settled() {
    std::vector<uint16_t> regs = panel_->registers();
    if (!regs.empty()) regs = panel_->registers();
    EXPECT_FALSE(regs.empty()) << panel_->output();
    if (regs.size() < kWords) regs.resize(kWords, 0);  // the checks fail rather than read past the end
    return regs;
  }
  // Runs the loaded program with R0.0 on; the registers once it has
  // scanned, with no ladder error.
  std::vector<uint16_t> run() {
    EXPECT_NO_FATAL_FAILURE(write(0, 1));
    EXPECT_EQ(host_->setMode(2), ACK);
    std::vector<uint16_t> r = settled();
    r = settled();
    EXPECT_EQ(r[127 + 4] & 0x100, 0) << "ladder error at word " << r[127 + 53];
    return r;
  }
  std::vector<uint16_t> until(const std::function<bool(const std::vector<uint16_t>&)>& pred) {
    std::vector<uint16_t> regs;
    bool ok = PanelProcess::waitFor([&] {
      regs = panel_->registers();
      return !regs.empty() && pred(regs);
    });
    EXPECT_TRUE(ok) << panel_->output();
    if (regs.size() < kWords) regs.resize(kWords, 0);
    return regs;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> driver_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// ---- PID -----------------------------------------------------------------------------------

int32_t sat32(int64_t v) {
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}
int16_t sat16(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// One loop as the formulas describe it (no time-proportioning, no tuning):
// the block as the test wrote it, the state the step keeps.
struct PidModel {
  int16_t w[16] = {};
  int32_t acc = 0;
  int32_t rem = 0;
  int16_t lastX = 0, lastOut = 0;
  uint32_t slewRem = 0;
  uint32_t last = 0;  // counts of the last step

  // p / 100 within 32 bits; a product beyond them through its halves.
  static int32_t div100(int64_t p) {
    if (p >= INT32_MIN && p <= INT32_MAX) return static_cast<int32_t>(p) / 100;
    int64_t hi = p >> 32;
    int64_t lo = static_cast<int64_t>(static_cast<uint32_t>(p));
    if (hi > 49) return INT32_MAX;
    if (hi < -51) return INT32_MIN;
    return sat32(hi * 42949672 + hi * 95 / 100 + lo / 100);
  }
  void backCalc(int32_t out, int32_t e, int32_t d) {
    uint16_t n = static_cast<uint16_t>(w[5]);
    rem = 0;
    if (n == 0) {
      acc = 0;
      return;
    }
    int64_t x = (w[10] & 0x80) ? static_cast<int64_t>(out - w[6]) * 100 - static_cast<int64_t>(e + d) * w[3]
                               : static_cast<int64_t>(out) - w[6] - d - static_cast<int64_t>(w[3]) * e / 100;
    acc = sat32(static_cast<int64_t>(sat32(x)) * (n == 1 ? 1000 : 500));
  }
  // The scan at `now`: steps when its time has come.
  void scan(uint32_t now) {
    uint32_t elapsed = now - last;
    if (elapsed < static_cast<uint32_t>(static_cast<uint16_t>(w[0])) * 100 || elapsed < 100) return;
    last = now;
    const uint16_t f = static_cast<uint16_t>(w[10]);
    const bool dep = f & 0x80, manual = f & 0x02;
    int32_t e = (f & 0x100) ? w[13] - w[12] : w[12] - w[13];
    if (e > w[2] && e < w[1]) e = 0;
    else if (f & 0x800) e = e >= w[1] ? e - w[1] : e <= w[2] ? e - w[2] : e;
    e = sat16(e);
    int32_t d = 0;
    if (w[4] != 0) {
      int16_t x = (f & 0x400) ? w[13] : static_cast<int16_t>(e);
      int32_t dx = x - lastX;
      lastX = x;
      int64_t num = (f & 0x2000) ? static_cast<int64_t>(w[4]) * dx : sat32(static_cast<int64_t>(dx) * w[4] * 100);
      d = static_cast<int32_t>(num / static_cast<int64_t>(elapsed));
    }
    const int32_t accBefore = acc, remBefore = rem;
    int32_t out;
    if (!manual) {
      uint16_t n = static_cast<uint16_t>(w[5]);
      int32_t i = 0;
      if (n == 0) {
        acc = rem = 0;
      } else {
        int64_t p = static_cast<int64_t>(n >= 2 ? e * (n / 2) : e) * elapsed;
        if (dep) p *= w[3];
        int32_t q2 = sat32(static_cast<int64_t>(div100(p)) + rem);
        rem = q2 % 100;
        acc = sat32(static_cast<int64_t>(acc) + q2 / 100);
        i = n == 1 ? acc / 1000 : acc / 500;
      }
      if (dep) out = sat32(static_cast<int64_t>(sat32(static_cast<int64_t>(sat32(int64_t{d} + e)) * w[3] + i)) / 100 + w[6]);
      else out = sat32(int64_t{d} + sat32(int64_t{e} * w[3]) / 100 + i + w[6]);
    } else {
      if ((f & 0x08) && w[11] < 32767) ++w[11];
      if ((f & 0x10) && w[11] > -32768) --w[11];
      out = w[11];
    }
    if (w[9] != 0) {
      uint64_t moved = std::min<uint64_t>(uint64_t{elapsed} * 320, INT32_MAX) + slewRem;
      uint64_t unit = uint64_t{static_cast<uint16_t>(w[9])} * 100;
      int64_t allow = static_cast<int64_t>(moved / unit);
      slewRem = static_cast<uint32_t>(moved % unit);
      int64_t delta = int64_t{out} - lastOut;
      if (delta > allow || delta < -allow) {
        out = sat32(lastOut + (delta > 0 ? allow : -allow));
        if (!manual) {
          out = sat16(out);
          backCalc(out, e, d);
        }
      }
    }
    bool clamped = true;
    if (out >= w[7]) out = w[7];
    else if (out <= w[8]) out = w[8];
    else clamped = false;
    if (!manual) {
      if (clamped) {
        if (f & 0x1000) {
          acc = accBefore;
          rem = remBefore;
        } else {
          backCalc(out, e, d);
        }
      }
      w[11] = static_cast<int16_t>(out);
    } else {
      backCalc(out, e, d);
    }
    lastOut = static_cast<int16_t>(out);
    w[14] = (f & 0x200) ? (out == -32768 ? 32767 : static_cast<int16_t>(-out)) : static_cast<int16_t>(out);
  }
};

// Two loops stepped side by side for many clock steps of uneven length, with
// the reference model beside each: A independent (deadband with offset,
// derivative on the error, integral setting 3, bias), B dependent (derivative
// on the PV in fine units, integral hold, slew limit, negated output). The
// run passes through random set points, a long windup against both limits,
// manual mode with ramps and the return from it, sample times changed while
// running, limits narrowed, the calendar clock set back, and the free-running counter's
// wrap (reached with the rungs off, which count no time).
TEST_F(LadderFuncE2E, PidLoopsFollowTheReferenceOverManyClockSteps) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint32_t A = 3000, B = 3020;  // blocks
  // SP, PV, mode bits, output of A at 3100-3103, of B at 3110-3113; rungs R3104.0-.1.
  ASSERT_NO_FATAL_FAILURE(load(
      "LD R0.0; OP 240; TOK 40; REF R3000; REF R3100; REF R3101; REF R3102.0; REF R3102.1; REF R3102.2; REF R3103; "
      "OUT R3104.0\n"
      "LD R0.0; OP 241; TOK 41; REF R3020; REF R3110; REF R3111; REF R3112.0; REF R3112.1; REF R3112.2; REF R3113; "
      "OUT R3104.1\n"
      "END"));
  PidModel a, b;
  const int16_t wa[16] = {0, 20, -20, 150, 50, 3, 100, 8000, -8000, 0, 0x0800, 0, 0, 0, 0, 0};
  const int16_t wb[16] = {50, 0, 0, 80, 2000, 1, -50, 5000, -3000, 20, 0x1000 | 0x0200 | 0x0400 | 0x2000, 0, 0, 0, 0, 0};
  std::memcpy(a.w, wa, sizeof wa);
  std::memcpy(b.w, wb, sizeof wb);
  b.w[10] |= 0x80;
  auto putBlock = [&](uint32_t at, const int16_t* w) {
    std::vector<uint16_t> v(w, w + 16);
    ASSERT_NO_FATAL_FAILURE(writeWords(at, v));
  };
  ASSERT_NO_FATAL_FAILURE(putBlock(A, wa));
  ASSERT_NO_FATAL_FAILURE(putBlock(B, wb));
  ASSERT_NO_FATAL_FAILURE(writeWords(3100, std::vector<uint16_t>(16, 0)));
  ASSERT_NO_FATAL_FAILURE(write(0, 1));
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = settled();
  uint32_t now = dword(r, 127 + 149);  // the scans' counter, standing still
  a.last = b.last = now;

  uint32_t seed = 12345;
  auto rnd = [&](int lo, int hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
  };
  const uint32_t dts[] = {1000, 50, 7, 2500, 300, 10000, 3, 120, 600};
  int steps = 0;
  // Sets the inputs of both loops, moves the clock and compares.
  auto step = [&](int16_t spA, int16_t pvA, uint16_t modeA, int16_t spB, int16_t pvB, uint16_t modeB, uint32_t ms) {
    SCOPED_TRACE(testing::Message() << "step " << steps << ", " << ms << " ms");
    ++steps;
    ASSERT_NO_FATAL_FAILURE(writeWords(3100, {static_cast<uint16_t>(spA), static_cast<uint16_t>(pvA), modeA}));
    ASSERT_NO_FATAL_FAILURE(writeWords(3110, {static_cast<uint16_t>(spB), static_cast<uint16_t>(pvB), modeB}));
    for (PidModel* m : {&a, &b}) {
      uint16_t mode = m == &a ? modeA : modeB;
      m->w[12] = m == &a ? spA : spB;
      m->w[13] = m == &a ? pvA : pvB;
      m->w[10] = static_cast<int16_t>((m->w[10] & ~0x1A) | (mode & 1 ? 0x02 : 0) | (mode & 2 ? 0x08 : 0) |
                                      (mode & 4 ? 0x10 : 0));
    }
    panel_->advanceClock(ms * kMs);
    now += ms * 10;
    a.scan(now);
    b.scan(now);
    r = settled();
    ASSERT_EQ(dword(r, 127 + 149), now);
    EXPECT_EQ(static_cast<int16_t>(r[3103]), a.w[14]);
    EXPECT_EQ(static_cast<int16_t>(r[A + 11]), a.w[11]);
    EXPECT_EQ(static_cast<int16_t>(r[3113]), b.w[14]);
    EXPECT_EQ(static_cast<int16_t>(r[B + 11]), b.w[11]);
    EXPECT_EQ(r[3104] & 3, 3);
  };
  // Random set points and process values.
  for (int k = 0; k < 20; ++k)
    ASSERT_NO_FATAL_FAILURE(step(sat16(rnd(-3000, 3000)), sat16(rnd(-3000, 3000)), 0, sat16(rnd(-2000, 2000)),
                                 sat16(rnd(-2000, 2000)), 0, dts[k % 9]));
  // Windup: a large error held for minutes, then turned round.
  for (int k = 0; k < 8; ++k) ASSERT_NO_FATAL_FAILURE(step(3000, -3000, 0, 2000, -2000, 0, 10000 + 5000u * k));
  for (int k = 0; k < 6; ++k) ASSERT_NO_FATAL_FAILURE(step(-3000, 3000, 0, -2000, 2000, 0, dts[k]));
  // Manual mode with the output set by the operator, ramps, and back.
  a.w[11] = 4000;
  b.w[11] = -1000;
  ASSERT_NO_FATAL_FAILURE(write(A + 11, 4000));
  ASSERT_NO_FATAL_FAILURE(write(B + 11, static_cast<uint16_t>(-1000)));
  for (int k = 0; k < 8; ++k) ASSERT_NO_FATAL_FAILURE(step(500, 200, 3, 500, 200, k < 4 ? 7 : 1, dts[(k + 3) % 9]));
  for (int k = 0; k < 6; ++k) ASSERT_NO_FATAL_FAILURE(step(500, 200, 0, 500, 200, 0, dts[(k + 5) % 9]));
  // Sample times changed while running; the calendar clock set back.
  a.w[0] = 200;
  b.w[0] = 0;
  ASSERT_NO_FATAL_FAILURE(write(A, 200));
  ASSERT_NO_FATAL_FAILURE(write(B, 0));
  // The scans at the standing clock see the new sample time: B's step is due.
  r = settled();
  a.scan(now);
  b.scan(now);
  for (int k = 0; k < 10; ++k) {
    if (k == 4) {
      ASSERT_NO_FATAL_FAILURE(setClock({0, 0, 12, 1, 3, 2027}));
    }
    if (k == 6) {  // A's limits narrowed round an output outside them
      a.w[7] = 2000, a.w[8] = -500;
      ASSERT_NO_FATAL_FAILURE(writeWords(A + 7, {2000, static_cast<uint16_t>(-500)}));
    }
    ASSERT_NO_FATAL_FAILURE(step(sat16(rnd(-3000, 3000)), sat16(rnd(-3000, 3000)), 0, sat16(rnd(-2000, 2000)),
                                 sat16(rnd(-2000, 2000)), 0, dts[(k + 2) % 9]));
  }
  // The counter's wrap: the rungs off (no time counted) while the clock
  // runs to a minute before it, then steps across it.
  ASSERT_NO_FATAL_FAILURE(write(0, 0));
  r = settled();
  const uint32_t toWrap = (0u - now) - 600000u;  // counts to a minute before the wrap
  panel_->advanceClock(uint64_t{toWrap} * 100000);
  now += toWrap;
  r = settled();
  ASSERT_EQ(dword(r, 127 + 149), now);
  ASSERT_NO_FATAL_FAILURE(write(0, 1));
  r = settled();
  a.last = b.last = now;
  for (int k = 0; k < 16; ++k)
    ASSERT_NO_FATAL_FAILURE(step(sat16(rnd(-3000, 3000)), sat16(rnd(-3000, 3000)), 0, sat16(rnd(-2000, 2000)),
                                 sat16(rnd(-2000, 2000)), 0, 10000));
  EXPECT_EQ(now, 1000000u) << "the counter wrapped";
  EXPECT_EQ(r[127 + 4] & 0x100, 0);
}


// ---- Calendar conditions ---------------------------------------------------------------------

struct Civil {
  int year, month, day, hour, minute, second;
};

bool leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
int daysIn(int m, int y) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}
// Days since 1 January 2000 (a Saturday).
int64_t dayNumber(int y, int m, int d) {
  int64_t n = 0;
  for (int k = 2000; k < y; ++k) n += leap(k) ? 366 : 365;
  for (int k = 1; k < m; ++k) n += daysIn(k, y);
  return n + d - 1;
}
int weekday(const Civil& c) { return static_cast<int>((dayNumber(c.year, c.month, c.day) + 6) % 7) + 1; }  // 1 = Sunday
Civil plusSeconds(Civil c, int64_t s) {
  int64_t t = ((c.hour * 60 + c.minute) * 60 + c.second) + s;
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  t -= days * 86400;
  c.hour = static_cast<int>(t / 3600), c.minute = static_cast<int>(t / 60 % 60), c.second = static_cast<int>(t % 60);
  for (; days > 0; --days)
    if (++c.day > daysIn(c.month, c.year)) {
      c.day = 1;
      if (++c.month > 12) c.month = 1, ++c.year;
    }
  return c;
}

// One condition: its instruction and what the rules give for a clock.
struct Condition {
  std::string code;
  std::function<bool(const Civil&)> holds;
};

std::vector<Condition> calendarConditions() {
  std::vector<Condition> c;
  const int windows[][4] = {{22, 0, 6, 0}, {0, 0, 23, 59}, {23, 59, 0, 0}, {8, 0, 8, 0},   {0, 0, 0, 1},
                            {23, 0, 23, 59}, {12, 30, 12, 31}, {0, 0, 24, 0}, {23, 59, 23, 60}, {0, 1, 0, 0}};
  for (const auto& w : windows) {
    std::string code = "OP 370";
    for (int v : w) code += "; REF A" + std::to_string(v);
    c.push_back({code, [w](const Civil& t) {
                   if (w[0] >= 24 || w[2] >= 24 || w[1] >= 60 || w[3] >= 60) return false;
                   int now = t.hour * 60 + t.minute, on = w[0] * 60 + w[1], off = w[2] * 60 + w[3];
                   return off < on ? (now >= on || now < off) : (now >= on && now < off);
                 }});
  }
  for (uint32_t m : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 0x7Fu, 0x80u, 0xFFu, 0u})
    c.push_back({"OP 372; TOK " + std::to_string(m), [m](const Civil& t) {
                   return m < 128 && ((m >> (weekday(t) - 1)) & 1);
                 }});
  for (uint32_t m : {1u, 1u << 27, 1u << 28, 1u << 29, 1u << 30, 0x7FFFFFFFu, 0xC0000000u, 0x80000001u})
    c.push_back({"OP 374; DW " + std::to_string(m), [m](const Civil& t) {
                   return !(m & 0x80000000u) && ((m >> (t.day - 1)) & 1);
                 }});
  for (uint32_t m : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 512u, 1024u, 2048u, 0xFFFu, 0x1000u, 0x1001u})
    c.push_back({"OP 376; TOK " + std::to_string(m), [m](const Civil& t) {
                   return m < 4096 && ((m >> (t.month - 1)) & 1);
                 }});
  const int years[][2] = {{2000, 2100}, {1999, 2100}, {2000, 2101}, {2024, 2024}, {2025, 2099},
                          {2100, 2100}, {2026, 2025}, {2023, 2023}};
  for (const auto& y : years)
    c.push_back({"OP 378; TOK " + std::to_string(y[0]) + "; TOK " + std::to_string(y[1]), [y](const Civil& t) {
                   return y[0] >= 2000 && y[1] <= 2100 && t.year >= y[0] && t.year <= y[1];
                 }});
  return c;
}

// Every calendar condition at instants on both sides of midnight at the ends
// of months and years, through leap days, a set backwards and a set forwards
// by years, in both token modes: the clock registers roll over as the
// calendar does and each condition holds exactly when its rules say.
TEST_F(LadderFuncE2E, CalendarConditionsAcrossDayMonthAndYearEnds) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<Condition> conds = calendarConditions();
  std::string program;
  for (size_t k = 0; k < conds.size(); ++k)
    program += "LD R0.0; " + conds[k].code + "; OUT " + R(3200 + static_cast<uint32_t>(k / 16)) + "." +
               std::to_string(k % 16) + "\n";
  program += "LD R0.0; OUT R3199.0\nEND";
  ASSERT_NO_FATAL_FAILURE(write(54289, 0));  // UTC, no daylight saving
  ASSERT_NO_FATAL_FAILURE(write(54290, 0));

  auto check = [&](const Civil& t) {
    SCOPED_TRACE(testing::Message() << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute
                                    << ":" << t.second);
    std::vector<uint16_t> r = until([&](const std::vector<uint16_t>& x) {
      return x[kClock] == t.second && x[kClock + 1] == t.minute && x[kClock + 2] == t.hour &&
             x[kClock + 3] == t.day && x[kClock + 4] == t.month && x[kClock + 5] == t.year;
    });
    r = settled();
    ASSERT_EQ(r[kClock + 5], t.year);
    EXPECT_EQ(r[kClock + 6], weekday(t));
    EXPECT_EQ(r[3199] & 1, 1) << "the program ran to its end";
    for (size_t k = 0; k < conds.size(); ++k)
      EXPECT_EQ((r[3200 + k / 16] >> (k % 16)) & 1, conds[k].holds(t) ? 1 : 0) << conds[k].code;
  };
  const Civil starts[] = {
      {2024, 2, 28, 23, 59, 58}, {2024, 2, 29, 23, 59, 58}, {2023, 2, 28, 23, 59, 58}, {2025, 4, 30, 23, 59, 58},
      {2025, 12, 31, 23, 59, 58}, {2027, 1, 31, 23, 59, 58}, {2099, 12, 31, 0, 0, 58},
      {2026, 6, 15, 12, 30, 58}, {2025, 1, 1, 0, 0, 58},  // set backwards from the one before
      {2028, 2, 29, 22, 0, 58},                            // and forwards by three years
  };
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    ASSERT_NO_FATAL_FAILURE(load(program, mode16));
    ASSERT_NO_FATAL_FAILURE(write(0, 1));
    ASSERT_EQ(host_->setMode(2), ACK);
    for (const Civil& s : starts) {
      ASSERT_NO_FATAL_FAILURE(setClock({static_cast<uint16_t>(s.second), static_cast<uint16_t>(s.minute),
                                        static_cast<uint16_t>(s.hour), static_cast<uint16_t>(s.day),
                                        static_cast<uint16_t>(s.month), static_cast<uint16_t>(s.year)}));
      ASSERT_NO_FATAL_FAILURE(check(s));
      panel_->advanceClock(2000 * kMs);
      ASSERT_NO_FATAL_FAILURE(check(plusSeconds(s, 2)));
    }
  }
}

// ---- Flow computations -------------------------------------------------------------------------

// The volume-correction formulas, written from the standard's constants.
namespace flowref {
double ex(double x) { return std::pow(2.718281828459, x); }
double t68C(double t) {
  const double a[] = {-0.148759, -0.267408, 1.080760, 1.269056, -4.089591, -1.871251, 7.438081, -3.536296};
  double tau = t / 630, dt = 0;
  for (int k = 7; k >= 0; --k) dt = (dt + a[k]) * tau;
  return t - dt;
}
double t68F(double f) { return t68C((f - 32) / 1.8) * 1.8 + 32; }
struct Factors {
  double ctl, fp, cpl, ctpl, alpha;
};
// Base density rho60, T in degrees Fahrenheit (ITS-90), P in psig; alpha60
// computed when `alpha` is NaN.
Factors chain(double rho60, double tF, double p, double k0, double k1, double k2, double alpha) {
  const double t = t68F(tF);
  const double a = 0.006874897735 * (k0 / (rho60 * rho60) + k1 / rho60 + k2);
  const double b = (2 * k0 + k1 * rho60) / (k0 + k1 * rho60 + k2 * rho60 * rho60);
  const double rs = rho60 * (1 + (ex(a * (1 + 0.8 * a)) - 1) / (1 + a * (1 + 1.6 * a) * b));
  Factors f;
  f.alpha = std::isnan(alpha) ? k0 / (rs * rs) + k1 / rs + k2 : alpha;
  const double dt = t - 60.0068749;
  f.ctl = ex(-f.alpha * dt * (1 + 0.8 * f.alpha * (dt + 0.01374979547)));
  f.fp = ex(-1.9947 + 0.00013427 * t + (793920 + 2326 * t) / (rs * rs));
  f.cpl = 1 / (1 - 1e-5 * f.fp * p);
  f.ctpl = f.ctl * f.cpl;
  return f;
}
}  // namespace flowref

// The flow group's operand form (16-bit whatever the token mode).
std::string fref(uint32_t word) { return "TOK " + std::to_string(1024 + 16 * word); }

// Correction factors at the ends of the temperature, pressure and density
// ranges for crude, product and lubricant constants, with alpha computed and
// given, REAL and LREAL blocks; the IPTS-68 temperatures; the base density
// searched from observed densities (from the start of its range too) and
// corrected to other conditions; division and multiplication at zero, signed
// zero, infinity and NaN; rounding at its halves and of negative values. A
// value out of range returns 0 and writes nothing.
TEST_F(LadderFuncE2E, FlowComputationsMatchTheStandardsFormulas) {
  ASSERT_NO_FATAL_FAILURE(start());
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::string program;
  std::vector<uint16_t> image;  // the test's inputs, from word kIn
  constexpr uint32_t kIn = 2000, kOut = 3000, kFill = 0x7777;  // kept by a change to run
  uint32_t inAt = kIn, outAt = kOut;
  int rungs = 0;
  auto flagOf = [&]() { return " OUT " + R(3990 + static_cast<uint32_t>(rungs / 16)) + "." + std::to_string(rungs % 16); };
  auto put = [&](double v, bool real) {
    if (real) {
      uint32_t b = bitsOf(static_cast<float>(v));
      image.insert(image.end(), {static_cast<uint16_t>(b), static_cast<uint16_t>(b >> 16)});
    } else {
      uint64_t b;
      std::memcpy(&b, &v, 8);  // high half first, each half low word first
      image.insert(image.end(), {static_cast<uint16_t>(b >> 32), static_cast<uint16_t>(b >> 48),
                                 static_cast<uint16_t>(b), static_cast<uint16_t>(b >> 16)});
    }
    inAt += real ? 2 : 4;
  };
  struct Want {
    int rung;
    uint32_t out;
    std::vector<double> values;  // empty: nothing written
    bool real;
    bool result;
    const char* what;
  };
  std::vector<Want> wants;
  auto rung = [&](const std::string& ops, uint32_t out, std::vector<double> values, bool real, bool result,
                  const char* what, size_t outWords) {
    program += "LD R0.0; OP 381; " + ops + ";" + flagOf() + "\n";
    wants.push_back({rungs++, out, std::move(values), real, result, what});
    outAt += static_cast<uint32_t>(outWords);
  };

  // Sub-function 1: T, P, rho60, V, [alpha60], K0, K1, K2.
  struct Corr {
    const char* what;
    double t, p, rho, v, alpha, k0, k1, k2;
    bool realIn, realOut, ok;
  };
  const Corr corrs[] = {
      {"crude at -58 F, 0 psig, 470.5", -58, 0, 470.5, 1000, nan, 341.0957, 0, 0, false, false, true},
      {"crude at 302 F, 1500 psig, 1201.8", 302, 1500, 1201.8, 1000, nan, 341.0957, 0, 0, false, false, true},
      {"product at 60 F", 60, 0, 750, 250, nan, 192.4571, 0.2438, 0, false, false, true},
      {"lubricant at 150 F, 500 psig", 150, 500, 900, 10, nan, 0, 0.34878, 0, false, false, true},
      {"alpha given, REAL in and out", 100, 100, 800, 500, 0.0005, 341.0957, 0, 0, true, true, true},
      {"302.1 F", 302.1, 0, 850, 1, nan, 341.0957, 0, 0, false, false, false},
      {"-58.1 F", -58.1, 0, 850, 1, nan, 341.0957, 0, 0, false, false, false},
      {"1500.001 psig", 60, 1500.001, 850, 1, nan, 341.0957, 0, 0, false, false, false},
      {"NaN pressure", 60, nan, 850, 1, nan, 341.0957, 0, 0, false, false, false},
  };
  for (const Corr& c : corrs) {
    const uint32_t in = inAt;
    const bool given = !std::isnan(c.alpha);
    for (double v : {c.t, c.p, c.rho, c.v}) put(v, c.realIn);
    if (given) put(c.alpha, c.realIn);
    for (double v : {c.k0, c.k1, c.k2}) put(v, c.realIn);
    std::vector<double> want;
    if (c.ok) {
      // REAL inputs arrive rounded to single precision.
      auto in1 = [&](double v) { return c.realIn ? static_cast<double>(static_cast<float>(v)) : v; };
      flowref::Factors f = flowref::chain(in1(c.rho), in1(c.t), in1(c.p), in1(c.k0), in1(c.k1), in1(c.k2),
                                          given ? in1(c.alpha) : nan);
      want = {f.ctl, f.fp, f.cpl, f.ctpl, in1(c.rho) * f.ctpl,
              in1(c.v) * static_cast<double>(static_cast<float>(f.ctpl)), f.alpha};
    }
    rung("TOK 1; TOK " + std::string(c.realIn ? "1" : "0") + "; " + fref(in) + "; TOK " + (given ? "0" : "1") +
             "; TOK " + (c.realOut ? "1" : "0") + "; " + fref(outAt),
         outAt, want, c.realOut, c.ok, c.what, c.realOut ? 14 : 28);
  }
  // Sub-function 0: a temperature to IPTS-68, Celsius then Fahrenheit.
  struct Temp {
    double t;
    bool fahrenheit, real;
  };
  for (const Temp& t : {Temp{0, false, false}, Temp{100, false, false}, Temp{-50, false, true},
                        Temp{212, true, false}, Temp{-58, true, false}, Temp{nan, false, false}}) {
    const uint32_t in = inAt;
    put(t.t, false);
    double c = flowref::t68C(t.fahrenheit ? (t.t - 32) / 1.8 : t.t);
    rung("TOK 0; " + fref(in) + "; TOK " + (t.fahrenheit ? "1" : "0") + "; TOK " + (t.real ? "1" : "0") + "; " +
             fref(outAt),
         outAt, {c, c * 1.8 + 32}, t.real, true, "IPTS-68", t.real ? 4 : 8);
  }
  // Sub-function 6: rho_obs, observed C, alternate C, alternate kPa, Q,
  // observed psig, (unused), K0, K1, K2, [alpha60], [rho60, CTL observed].
  struct Base {
    const char* what;
    double obs, tObs, tAlt, pAlt, q, pObs, k0, k1, k2, alpha;
    bool iterate;
    double rho60, ctlObs;
    bool ok;
  };
  const Base bases[] = {
      {"crude observed at 30 C, 50 psig", 850, 30, 15, 0, 1000, 50, 341.0957, 0, 0, nan, true, 0, 0, true},
      {"observed 610.6 at -10 C", 610.6, -10, 20, 101.325, 5, 0, 192.4571, 0.2438, 0, nan, true, 0, 0, true},
      {"lubricant, alpha given", 950, 80, 15, 500, 2, 200, 0, 0.34878, 0, 0.0006, true, 0, 0, true},
      {"base density given", 0, 0, 40, 1000, 100, 0, 341.0957, 0, 0, nan, false, 860, 0.99, true},
      {"observed temperature 150.1 C", 850, 150.1, 15, 0, 1, 0, 341.0957, 0, 0, nan, true, 0, 0, false},
      {"observed density 470.4", 470.4, 20, 15, 0, 1, 0, 341.0957, 0, 0, nan, true, 0, 0, false},
      {"alternate pressure 10343 kPa", 850, 20, 15, 10343, 1, 0, 341.0957, 0, 0, nan, true, 0, 0, false},
  };
  for (const Base& c : bases) {
    const uint32_t in = inAt;
    const bool given = !std::isnan(c.alpha);
    for (double v : {c.obs, c.tObs, c.tAlt, c.pAlt, c.q, c.pObs, 0.0, c.k0, c.k1, c.k2}) put(v, false);
    if (given) put(c.alpha, false);
    if (!c.iterate) put(c.rho60, false), put(c.ctlObs, false);
    std::vector<double> want;
    if (c.ok) {
      double rho60 = c.rho60, ctl = c.ctlObs;
      if (c.iterate) {
        const double tf = c.tObs * 1.8 + 32;
        double rho = std::min(std::max(c.obs, 610.6), 1163.5), best = 4294967295.0;
        for (int i = 0; i < 15; ++i) {
          flowref::Factors f = flowref::chain(rho, tf, c.pObs, c.k0, c.k1, c.k2, c.alpha);
          const double e = c.obs - f.ctpl * rho, a = f.alpha * (tf - 60);
          double d = (c.obs / f.ctpl - rho) /
                     (1 + 2 * a * (1 + 1.6 * a) + 2 * f.cpl * c.pObs * f.fp * (7.9392 + 0.02326 * tf) / (rho * rho));
          d = std::min(std::max(rho + d, 470.5), 1201.8) - rho;
          if (std::fabs(e) < best) {
            best = std::fabs(e);
            if (best < 1e-6) rho60 = rho, ctl = f.ctl;
          }
          rho += d;
        }
      }
      flowref::Factors alt = flowref::chain(rho60, c.tAlt * 1.8 + 32, c.pAlt / 6.894757, c.k0, c.k1, c.k2, c.alpha);
      const double ratio = alt.ctl / ctl, f = ratio * alt.cpl;
      want = {ratio, alt.cpl, alt.fp / 6.894757, f, c.obs * static_cast<double>(static_cast<float>(f)), c.q * f,
              rho60, ctl};
    }
    rung("TOK 6; " + fref(in) + "; TOK " + (given ? "0" : "1") + "; TOK " + (c.iterate ? "1" : "0") + "; " +
             fref(outAt),
         outAt, want, false, c.ok, c.what, 32);
  }
  // Sub-functions 4 and 5 (LREAL in, LREAL out) and 7.
  const double pairs[][2] = {{1, 0}, {-1, -0.0}, {0, 0}, {inf, 0}, {nan, 2}, {1e308, 10}, {-3, 1.5}};
  for (const auto& ab : pairs) {
    for (int sub : {4, 5}) {
      const uint32_t in = inAt;
      put(ab[0], false), put(ab[1], false);
      rung("TOK " + std::to_string(sub) + "; " + fref(in) + "; TOK 0; TOK 0; " + fref(outAt), outAt,
           {sub == 4 ? ab[0] / ab[1] : ab[0] * ab[1]}, false, true, sub == 4 ? "a / b" : "a x b", 4);
    }
  }
  struct Round {
    double x;
    int n;
    float want;
  };
  for (const Round& c : {Round{2.3456, 2, 2.35f}, Round{2.345, 2, 2.34f}, Round{-2.3456, 2, -2.35f},
                         Round{-2.344, 2, -2.34f}, Round{0.5005, 0, 0.0f}, Round{0.501, 0, 1.0f},
                         Round{123456.789, 9, 123456.789f}, Round{-0.0004, 3, 0.0f}}) {
    const uint32_t in = inAt;
    put(c.x, false);
    rung("TOK 7; " + fref(in) + "; TOK " + std::to_string(c.n) + "; " + fref(outAt), outAt, {c.want}, true, true,
         "round", 2);
  }
  {
    const uint32_t in = inAt;
    put(1.5, false);
    rung("TOK 7; " + fref(in) + "; TOK 10; " + fref(outAt), outAt, {}, true, false, "10 decimals", 2);
  }
  program += "END";
  ASSERT_LE(inAt, kOut);
  ASSERT_LT(outAt, 3990u);
  ASSERT_NO_FATAL_FAILURE(load(program));
  ASSERT_NO_FATAL_FAILURE(writeWords(kIn, image));
  ASSERT_NO_FATAL_FAILURE(writeWords(kOut, std::vector<uint16_t>(outAt - kOut, kFill)));
  std::vector<uint16_t> r = run();

  auto lrealAt = [&](uint32_t w) {
    uint64_t b = static_cast<uint64_t>(dword(r, w)) << 32 | dword(r, w + 2);
    double d;
    std::memcpy(&d, &b, 8);
    return d;
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ((r[3990 + w.rung / 16] >> (w.rung % 16)) & 1, w.result ? 1 : 0);
    if (w.values.empty()) {
      EXPECT_EQ(r[w.out], kFill) << "written though refused";
      continue;
    }
    for (size_t k = 0; k < w.values.size(); ++k) {
      const double want = w.values[k];
      const double got = w.real ? realOf(r, w.out + 2 * static_cast<uint32_t>(k)) : lrealAt(w.out + 4 * static_cast<uint32_t>(k));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << "output " << k << ": " << got;
      } else if (w.real && std::string(w.what) == "round") {
        EXPECT_EQ(bitsOf(static_cast<float>(got)), bitsOf(static_cast<float>(want))) << got << " want " << want;
      } else if (w.real) {  // one rounding to single precision apart at most
        EXPECT_NEAR(got, want, std::fabs(want) * 1.2e-7) << "output " << k;
      } else if (std::isinf(want) || want == 0) {
        EXPECT_EQ(got, want) << "output " << k;
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << "output " << k;
      } else {
        EXPECT_NEAR(got, want, std::fabs(want) * 1e-12) << "output " << k;
      }
    }
  }
}

// ---- Sun position ------------------------------------------------------------------------------

// The published algorithm, written from its steps: zenith and azimuth in degrees.
std::pair<double, double> sunRef(int y, int mo, int d, int h, int mi, int s, double lon, double lat) {
  const double rad = 0.017453292519943295, pi = 3.14159265358979323846;
  const double hours = h + (mi + s / 60.0) / 60.0;
  const long a = (mo - 14) / 12;
  const long j = (1461 * (y + 4800 + a)) / 4 + (367 * (mo - 2 - 12 * a)) / 12 - (3 * ((y + 4900 + a) / 100)) / 4 + d -
                 32075;
  const double n = j - 0.5 + hours / 24.0 - 2451545.0;
  const double om = 2.1429 - 0.0010394594 * n, l = 4.8950630 + 0.017202791698 * n, g = 6.2400600 + 0.0172019699 * n;
  const double lam = l + 0.03341607 * std::sin(g) + 0.00034894 * std::sin(2 * g) - 0.0001134 - 0.0000203 * std::sin(om);
  const double ep = 0.4090928 - 6.2140e-9 * n + 0.0000396 * std::cos(om);
  double ra = std::atan2(std::cos(ep) * std::sin(lam), std::cos(lam));
  if (ra < 0) ra += 2 * pi;
  const double dec = std::asin(std::sin(ep) * std::sin(lam));
  const double w = (15 * (6.6974243242 + 0.0657098283 * n + hours) + lon) * rad - ra;
  const double la = lat * rad;
  const double z = std::acos(std::min(1.0, std::cos(la) * std::cos(w) * std::cos(dec) + std::sin(dec) * std::sin(la)));
  double az = std::atan2(-std::sin(w), std::tan(dec) * std::cos(la) - std::sin(la) * std::cos(w));
  if (az < 0) az += 2 * pi;
  return {(z + 4.2587565907513806e-5 * std::sin(z)) / rad, az / rad};
}

// The sun position of opcode 244 against the reference: high latitudes
// through a polar day (the sun above the horizon at every hour) and a polar
// night (below it at every hour), both poles, the date line from both sides,
// leap days of 2000 and 2024 and the day 2100 has instead, in both token
// modes.
TEST_F(LadderFuncE2E, SunPositionMatchesTheReferenceAtHighLatitudesAndTheDateLine) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Place {
    const char* what;
    uint16_t y, mo, d, h, mi, s;
    float lon, lat;
    int sky;  // 1: above the horizon, -1: below, 0: either
  };
  std::vector<Place> places;
  for (uint16_t h = 0; h < 24; h += 3) {
    places.push_back({"78 N at midsummer", 2025, 6, 21, h, 0, 0, 15.65f, 78.22f, 1});
    places.push_back({"78 N at midwinter", 2025, 12, 21, h, 30, 0, 15.65f, 78.22f, -1});
    places.push_back({"70 S in January", 2024, 1, 5, h, 15, 30, -2.5f, -70.0f, 1});
  }
  const Place more[] = {
      {"north pole", 2024, 3, 21, 12, 0, 0, 0.0f, 90.0f, 0},
      {"south pole", 2024, 12, 21, 0, 0, 0, 123.0f, -90.0f, 1},
      {"180 E, leap day", 2024, 2, 29, 23, 59, 59, 180.0f, 10.0f, 0},
      {"180 W, leap day", 2024, 2, 29, 23, 59, 59, -180.0f, 10.0f, 0},
      {"179.99 E, 1 March", 2024, 3, 1, 0, 0, 0, 179.99f, -45.0f, 0},
      {"leap day 2000", 2000, 2, 29, 6, 0, 0, 0.0f, 51.5f, 0},
      {"1 March 2100", 2100, 3, 1, 6, 0, 0, 0.0f, 51.5f, 0},
      {"28 February 2100", 2100, 2, 28, 6, 0, 0, 0.0f, 51.5f, 0},
      {"last second of 2099", 2099, 12, 31, 23, 59, 59, -74.0f, 40.7f, 0},
  };
  places.insert(places.end(), std::begin(more), std::end(more));
  // Place k: time at 1000 + 8k, longitude 1006 + 8k, latitude 1300 + 2k
  // (a short index), zenith and azimuth at 2000 + 4k.
  std::string program;
  std::vector<uint16_t> in(8 * places.size());
  std::vector<uint16_t> lat(2 * places.size());
  for (size_t k = 0; k < places.size(); ++k) {
    const uint32_t K = static_cast<uint32_t>(k);
    program += "LD R0.0; OP 244; REF " + R(1000 + 8 * K) + "; REF " + R(1006 + 8 * K) + "; REF " + R(1300 + 2 * K) +
               "; REF " + R(2000 + 4 * K) + "; REF " + R(2002 + 4 * K) + "; POP\n";
    const Place& p = places[k];
    const uint16_t t[6] = {p.s, p.mi, p.h, p.d, p.mo, p.y};
    for (int j = 0; j < 6; ++j) in[8 * k + j] = t[j];
    in[8 * k + 6] = static_cast<uint16_t>(bitsOf(p.lon)), in[8 * k + 7] = static_cast<uint16_t>(bitsOf(p.lon) >> 16);
    lat[2 * k] = static_cast<uint16_t>(bitsOf(p.lat)), lat[2 * k + 1] = static_cast<uint16_t>(bitsOf(p.lat) >> 16);
  }
  program += "END";
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    ASSERT_NO_FATAL_FAILURE(load(program, mode16));
    ASSERT_NO_FATAL_FAILURE(writeWords(1000, in));
    ASSERT_NO_FATAL_FAILURE(writeWords(1300, lat));
    ASSERT_NO_FATAL_FAILURE(writeWords(2000, std::vector<uint16_t>(4 * places.size(), 0xFFFF)));
    std::vector<uint16_t> r = run();
    for (size_t k = 0; k < places.size(); ++k) {
      const Place& p = places[k];
      SCOPED_TRACE(testing::Message() << p.what << " at " << p.h << ":" << p.mi);
      const auto [z, az] = sunRef(p.y, p.mo, p.d, p.h, p.mi, p.s, p.lon, p.lat);
      const float gz = realOf(r, 2000 + 4 * static_cast<uint32_t>(k)), ga = realOf(r, 2002 + 4 * static_cast<uint32_t>(k));
      EXPECT_NEAR(gz, z, 1e-4);
      if (std::fabs(p.lat) < 90) {
        EXPECT_NEAR(ga, az, 1e-4);
      }
      EXPECT_GE(ga, 0.0f);
      EXPECT_LT(ga, 360.0f);
      if (p.sky) {
        EXPECT_EQ(gz < 90.0f, p.sky > 0) << gz;
      }
    }
    // One instant seen from both sides of the date line: one sun.
    const size_t e = 3 * 8 + 2;
    EXPECT_EQ(realOf(r, 2000 + 4 * e), realOf(r, 2000 + 4 * (e + 1)));
  }
}

// ---- Overflow-flag arithmetic ------------------------------------------------------------------

// Every pair of edge values through the 32-bit signed and unsigned add,
// subtract and multiply, and the 16-bit ones: the stored result is the exact
// result cut to the width, and the rung's flag is cleared exactly when the
// exact result does not fit (immediates loaded on the word stack, so the
// scan's fused load-operate-store forms run too).
TEST_F(LadderFuncE2E, OverflowFlagsAtEveryArithmeticEdge) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int64_t e32[] = {0, 1, -1, 2, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 46341, -46341, 65536, 65535,
                         UINT32_MAX, 0x80000001LL};
  const int64_t e16[] = {0, 1, -1, 2, 32767, -32768, 32766, -32767, 181, -182, 256, 255, 65535};
  struct Op {
    const char* code;
    bool wide;
    // The exact result, from the operands read with their signedness.
    std::function<__int128(__int128, __int128)> f;
    bool isSigned;
  };
  auto add = [](__int128 a, __int128 b) { return a + b; };
  auto sub = [](__int128 a, __int128 b) { return a - b; };
  auto mul = [](__int128 a, __int128 b) { return a * b; };
  const Op ops[] = {
      {"ADDD", true, add, true},        {"SUBD", true, sub, true},        {"MULD", true, mul, true},
      {"MULU32", true, mul, false},     {"ADDU #160", true, add, false},  {"SUBU #160", true, sub, false},
      {"ADD", false, add, true},        {"SUB", false, sub, true},        {"MUL", false, mul, true},
      {"MULU16", false, mul, false},    {"ADDU #32", false, add, false},  {"SUBU #32", false, sub, false},
  };
  struct Case {
    const Op* op;
    uint32_t a, b;
    uint32_t result;
    bool flag;
  };
  std::vector<Case> cases;
  std::string program;
  for (const Op& op : ops) {
    const int bits = op.wide ? 32 : 16;
    const uint64_t mask = op.wide ? 0xFFFFFFFFull : 0xFFFFull;
    auto value = [&](uint64_t raw) {  // the operand as the instruction reads it
      raw &= mask;
      if (!op.isSigned) return static_cast<int64_t>(raw);
      return static_cast<int64_t>(raw) - ((raw >> (bits - 1)) & 1 ? static_cast<int64_t>(mask) + 1 : 0);
    };
    for (int64_t ea : op.wide ? std::vector<int64_t>(std::begin(e32), std::end(e32)) : std::vector<int64_t>(std::begin(e16), std::end(e16)))
      for (int64_t eb : op.wide ? std::vector<int64_t>(std::begin(e32), std::end(e32)) : std::vector<int64_t>(std::begin(e16), std::end(e16))) {
        const uint64_t ra = static_cast<uint64_t>(ea) & mask, rb = static_cast<uint64_t>(eb) & mask;
        const __int128 exact = op.f(value(ra), value(rb));
        const int64_t lo = op.isSigned ? -(static_cast<int64_t>(mask) + 1) / 2 : 0;
        const int64_t hi = op.isSigned ? static_cast<int64_t>(mask) / 2 : static_cast<int64_t>(mask);
        const uint32_t k = static_cast<uint32_t>(cases.size());
        cases.push_back({&op, static_cast<uint32_t>(ra), static_cast<uint32_t>(rb),
                         static_cast<uint32_t>(static_cast<uint64_t>(exact) & mask), exact >= lo && exact <= hi});
        const std::string load = op.wide ? "LDID #" : "LDI #";
        program += "LD R0.0; " + load + std::to_string(ra) + "; " + load + std::to_string(rb) + "; " + op.code + "; " +
                   (op.wide ? "STD " : "STW ") + R(4000 + 2 * k) + "; OUT " + R(3800 + k / 16) + "." +
                   std::to_string(k % 16) + "\n";
      }
  }
  program += "END";
  ASSERT_LT(3800 + cases.size() / 16, 4000u);
  ASSERT_NO_FATAL_FAILURE(load(program));
  std::vector<uint16_t> r = run();
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const uint32_t w = 4000 + 2 * static_cast<uint32_t>(k);
    const uint32_t got = c.op->wide ? dword(r, w) : r[w];
    SCOPED_TRACE(testing::Message() << c.op->code << " " << c.a << ", " << c.b);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ((r[3800 + k / 16] >> (k % 16)) & 1, c.flag ? 1 : 0);
  }
}

// Time-proportioned outputs as the rung after the instruction: the cycle
// state machine from the formulas beside each loop, for a 2 s cycle at 30 %,
// at the lower limit (off for whole cycles), at the upper limit (on), a duty
// changed mid-cycle, a negated output, and on/off switching that holds each
// state half a second, stepped in 100 ms and uneven steps.
TEST_F(LadderFuncE2E, TimeProportionedRungsFollowTheCycleModel) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Loop {
    uint32_t block;
    int16_t cycle;
    uint16_t flags;
    int16_t manual;  // word 11 in manual mode; -1: automatic, P only
    // State of the reference.
    int state = 0;
    bool off = true;
    uint32_t start = 0, last = 0;
  };
  std::vector<Loop> loops = {
      {3000, 2, 0x4000, 300}, {3020, 2, 0x4000, 0}, {3040, 2, 0x4000, 1000},
      {3060, 3, 0x4000 | 0x0200, 500}, {3080, 0, 0x4000, -1}, {3100, -1, 0x4000 | 0x0200, -1},
  };
  // Loop k: SP R3200 + 4k, PV + 1, modes + 2, output + 3; rung R3190.k.
  std::string program;
  for (size_t k = 0; k < loops.size(); ++k) {
    const uint32_t io = 3200 + 4 * static_cast<uint32_t>(k);
    program += "LD R0.0; OP 240; TOK " + std::to_string(50 + k) + "; REF " + R(loops[k].block) + "; REF " + R(io) +
               "; REF " + R(io + 1) + "; REF " + R(io + 2) + ".0; REF " + R(io + 2) + ".1; REF " + R(io + 2) +
               ".2; REF " + R(io + 3) + "; OUT R3190." + std::to_string(k) + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(load(program + "END"));
  for (size_t k = 0; k < loops.size(); ++k) {
    const Loop& l = loops[k];
    const int16_t w[16] = {0, 0, 0, 100, 0, 0, 0, 1000, 0, 0, static_cast<int16_t>(l.flags), l.manual, 0, 0, 0, l.cycle};
    ASSERT_NO_FATAL_FAILURE(writeWords(l.block, std::vector<uint16_t>(w, w + 16)));
    ASSERT_NO_FATAL_FAILURE(writeWords(3200 + 4 * static_cast<uint32_t>(k), {0, 0, static_cast<uint16_t>(l.manual >= 0)}));
  }
  ASSERT_NO_FATAL_FAILURE(write(0, 1));
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = settled();
  uint32_t now = dword(r, 127 + 149);
  for (Loop& l : loops) l.start = l.last = now;

  // The output each loop's step gives (P only in automatic: the error).
  auto outOf = [](const Loop& l, int16_t pv) { return l.manual >= 0 ? l.manual : std::clamp(-pv, 0, 1000); };
  std::vector<uint32_t> steps;
  for (int k = 0; k < 70; ++k) steps.push_back(k % 7 == 6 ? 350 : 100);
  uint32_t seed = 7;
  for (size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "step " << n);
    if (n == 40) {  // the 30 % loop goes to 80 % in mid-cycle
      loops[0].manual = 800;
      ASSERT_NO_FATAL_FAILURE(write(3011, 800));
    }
    seed = seed * 1103515245u + 12345u;
    const int16_t pv = static_cast<int16_t>(-static_cast<int>((seed >> 9) % 1001));  // error 0 .. 1000
    for (size_t k = 4; k < loops.size(); ++k) ASSERT_NO_FATAL_FAILURE(write(3201 + 4 * static_cast<uint32_t>(k), static_cast<uint16_t>(pv)));
    panel_->advanceClock(uint64_t{steps[n]} * kMs);
    now += steps[n] * 10;
    uint16_t want = 0;
    for (size_t k = 0; k < loops.size(); ++k) {
      Loop& l = loops[k];
      const int32_t out = outOf(l, pv);
      if (now - l.last >= 100) {
        l.last = now;
        if (l.cycle <= 0) {
          if (now - l.start >= 5000) {
            const bool off = out < 500;
            if (off != l.off) l.off = off, l.start = now;
          }
        } else {
          const uint32_t cycle = 10000u * static_cast<uint32_t>(l.cycle);
          if (l.state == 0) l.start = now, l.state = 1;
          if (l.state == 1) {
            l.off = out == 0;
            l.state = l.off ? 0 : 2;
          } else if (l.state == 2) {
            const uint32_t t = now - l.start;
            if (t >= cycle) l.state = 0, l.off = false;
            else if (out == 1000) l.off = false;
            else if (static_cast<int64_t>(t / static_cast<uint32_t>(l.cycle)) > int64_t{out} * 10000 / 1000)
              l.off = true, l.state = 3;
            else l.off = false;
          } else {
            if (now - l.start >= cycle) l.state = 0, l.off = false;
            else l.off = true;
          }
        }
      }
      const bool rung = (l.flags & 0x0200) ? l.off : !l.off;
      want |= static_cast<uint16_t>(rung) << k;
    }
    r = settled();
    ASSERT_EQ(dword(r, 127 + 149), now);
    EXPECT_EQ(r[3190] & 0x3F, want);
  }
}

// The relay auto-tuner on a simulated process: the test plays a lagging
// plant that follows the loop's output, and a reference of the tuner's
// stages (from the formulas) predicts the relay output of every step, the
// crossing times, the measured amplitude and period, the gain, integral and
// derivative settings of the rule row asked for, and the finished bit; a
// request withdrawn returns the tuner to its start.
TEST_F(LadderFuncE2E, AutoTuneOnASimulatedPlantSetsTheRuleRowsValues) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint32_t C = 3000;
  // SP R3100, PV R3101, modes R3102.0-.2, request R3102.3, finished R3102.4,
  // output R3103, rung R3104.0. Options: PID rule row, variant 1, band 25 << 1.
  const uint16_t options = static_cast<uint16_t>((0 << 1 | 1 << 3 | 1 << 5) << 8);
  ASSERT_NO_FATAL_FAILURE(load(
      "LD R0.0; OP 242; TOK 44; REF R3000; REF R3100; REF R3101; REF R3102.0; REF R3102.1; REF R3102.2; "
      "REF R3102.3; TOK " + std::to_string(options) + "; REF R3103; REF R3102.4; OUT R3104.0\nEND"));
  int16_t w[16] = {100, 0, 0, 100, 0, 7, 0, 1000, 0, 0, 0x2000, 0, 600, 0, 0, 0};
  ASSERT_NO_FATAL_FAILURE(writeWords(C, std::vector<uint16_t>(w, w + 16)));
  int pv = 500;
  ASSERT_NO_FATAL_FAILURE(writeWords(3100, {600, static_cast<uint16_t>(pv), 0x08, 0}));
  ASSERT_NO_FATAL_FAILURE(write(0, 1));
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = settled();
  uint32_t now = dword(r, 127 + 149);

  // The reference tuner.
  int stage = 0, repeat = 0, h = 0, ref = 0, savedOut = 0, maxPos = 0, maxNeg = 0;
  uint32_t first = 0, second = 0;
  bool tuned = false;
  std::vector<int> outs = {0, 0};
  for (int n = 0; n < 120 && !tuned; ++n) {
    SCOPED_TRACE(testing::Message() << "step " << n << ", stage " << stage);
    ASSERT_NO_FATAL_FAILURE(write(3101, static_cast<uint16_t>(pv)));
    panel_->advanceClock(1000 * kMs);
    now += 10000;
    const int dev = ref - pv;
    switch (stage) {
      case 0:
        repeat = 1, h = 25 << 1, ref = 600, savedOut = w[11], w[11] = w[8], stage = 1;
        break;
      case 1:
        if (dev > h) w[11] = w[7], stage = 2;
        break;
      case 2:
        if (dev < -h) {
          w[11] = w[8];
          stage = repeat ? 1 : 3;
          repeat = 0;
        }
        break;
      case 3:
        maxPos = 0;
        if (dev > h) w[11] = w[7], first = now, stage = 4;
        break;
      case 4:
        maxNeg = 0;
        maxPos = std::max(maxPos, dev);
        if (dev < -h) w[11] = w[8], stage = 5;
        break;
      case 5:
        maxNeg = std::min(maxNeg, dev);
        if (dev > h) w[11] = static_cast<int16_t>(savedOut), second = now, stage = 6;
        break;
      default: {
        const int64_t a = 2 * (int64_t{maxPos} - maxNeg), t = 2 * int64_t{static_cast<int32_t>(second - first)};
        ASSERT_GT(a, 0);
        ASSERT_GT(t, 0);
        const int64_t k = (int64_t{w[7]} - w[8]) * 9040 / 71 / a;
        const int64_t gain = std::min<int64_t>(k * 1 / 3, 32767);
        const int64_t integ = std::clamp<int64_t>(20000000 / (t * 1) * gain / 100, 0, 65535);
        const int64_t deriv = std::min<int64_t>(t * 1 / 800 * gain / 100 * 100, 32767);
        r = settled();
        EXPECT_EQ(static_cast<int16_t>(r[C + 3]), gain);
        EXPECT_EQ(r[C + 5], integ);
        EXPECT_EQ(static_cast<int16_t>(r[C + 4]), deriv);
        EXPECT_EQ(r[3102] & 0x10, 0x10) << "finished";
        tuned = true;
        continue;
      }
    }
    r = settled();
    ASSERT_EQ(dword(r, 127 + 149), now);
    // Stages 0 to 5 run the relay in manual mode: the output is word 11.
    EXPECT_EQ(static_cast<int16_t>(r[3103]), std::clamp<int16_t>(w[11], w[8], w[7]));
    EXPECT_EQ(static_cast<int16_t>(r[C + 11]), w[11]);
    EXPECT_EQ(r[C + 5], 7) << "the integral setting is kept through the tune";
    EXPECT_EQ(r[3102] & 0x10, 0);
    // The plant: a dead time of two seconds, then a lag of an eighth of the
    // difference per second.
    outs.push_back(static_cast<int16_t>(r[3103]));
    pv += (outs[outs.size() - 3] - pv) / 8;
  }
  ASSERT_TRUE(tuned) << "the tune never finished";
  // The request withdrawn: the finished bit falls, word 11 stays.
  const uint16_t w11 = r[C + 11];
  ASSERT_NO_FATAL_FAILURE(write(3102, 0));
  r = settled();
  EXPECT_EQ(r[3102] & 0x10, 0);
  EXPECT_EQ(r[C + 11], w11);
  EXPECT_EQ(r[127 + 4] & 0x100, 0);
}

}  // namespace
