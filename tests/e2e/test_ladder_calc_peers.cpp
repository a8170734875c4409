// LREAL arithmetic and conversions at the edges of the double format, and
// multi-register shifts and rotates at the ends of the register file, in the
// real `panel` process with both operand modes: a downloaded program runs
// its cases once, each leaving its value and its rung flag in registers, and
// the host reads the register file back over the programming port.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/ladder_text.h"
#include "support/ladder_e2e.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
double doubleOf(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
// f(x) from the C library at run time, as the controller computes it (a
// compile-time value may round differently).
double libm(double (*f)(double), double x) {
  volatile double v = x;
  return f(v);
}
uint32_t realBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}


std::string R(uint32_t word) { return "R" + std::to_string(word); }

// A program whose cases run on a true rung once, on the first scan after
// the host set R2900.0 (R2900.1 keeps them to it); case k leaves its flag in
// R2920 + k / 16, bit k % 16 (160 cases at most). R2930 counts the scans
// after the cases.
// `setup`, when given, runs on a rung of its own before the cases.
std::string oncePerRun(const std::vector<std::string>& cases, const std::string& setup = "") {
  const std::string rungStart = "LD R2900.0; TRUE; ";
  std::string s = "LD R2900.1; JMP done\n";
  if (!setup.empty()) s += rungStart + setup + "\n";
  int n = 0;
  for (const std::string& c : cases) {
    s += rungStart + c + "; OUT R" + std::to_string(2920 + n / 16) + "." + std::to_string(n % 16) + "\n";
    ++n;
  }
  s += "LD R2900.0; TRUE; SETC R2900.1\n";
  s += "done: LDW R2930; LDI #1; ADD; STW R2930\n";
  s += "END";
  return s;
}

class LadderCalcE2E : public LadderPanelE2E {
 protected:
  void write32(uint32_t word, uint32_t v) {
    write(word, static_cast<uint16_t>(v));
    write(word + 1, static_cast<uint16_t>(v >> 16));
  }
  // A NUL-terminated text from byte 2 x word.
  void writeText(uint32_t word, const std::string& text) {
    std::string t = text;
    t.push_back('\0');
    if (t.size() % 2) t.push_back('\0');
    for (size_t k = 0; k < t.size(); k += 2)
      write(word + static_cast<uint32_t>(k / 2),
            static_cast<uint16_t>(static_cast<uint8_t>(t[k]) | static_cast<uint8_t>(t[k + 1]) << 8));
  }
  // Downloads the program, runs it and returns the registers once the cases
  // and a few scans after them have run (or the process is gone).
  std::vector<uint16_t> runOnce(const std::string& source, uint16_t inputs = 1) {
    EXPECT_NO_FATAL_FAILURE(downloadLadder(source));
    write(2900, inputs);
    for (uint32_t w = 2920; w <= 2930; ++w) write(w, 0);
    EXPECT_EQ(host_->setMode(2), ACK);
    std::vector<uint16_t> regs;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      regs = panel_->registers();
      return !panel_->running() || (!regs.empty() && regs[2930] >= 3);
    })) << panel_->output();
    EXPECT_TRUE(panel_->running()) << panel_->output();
    if (regs.size() < PLC_REG_WORDS) regs.assign(PLC_REG_WORDS, 0);
    EXPECT_EQ(regs[127 + 4] & 0x100, 0) << "ladder error at word " << regs[127 + 53];
    EXPECT_EQ(host_->getMode(), 2);
    return regs;
  }
  static bool flag(const std::vector<uint16_t>& r, int k) { return (r[2920 + k / 16] >> (k % 16)) & 1u; }
  static uint64_t lreal(const std::vector<uint16_t>& r, uint32_t w) {
    uint64_t b = 0;
    for (int k = 0; k < 4; ++k) b |= static_cast<uint64_t>(r[w + k]) << (16 * k);
    return b;
  }
  static uint32_t dword(const std::vector<uint16_t>& r, uint32_t w) {
    return r[w] | static_cast<uint32_t>(r[w + 1]) << 16;
  }
  static std::string text(const std::vector<uint16_t>& r, uint32_t word, size_t max = 64) {
    std::string s;
    for (uint32_t b = 2 * word; s.size() < max; ++b) {
      char c = static_cast<char>(b % 2 ? r[b / 2] >> 8 : r[b / 2] & 0xFF);
      if (!c) break;
      s.push_back(c);
    }
    return s;
  }

};

// ---- LREAL ---------------------------------------------------------------------------------

// One case: its code leaves an LREAL at R3000 + 4k (unless `none`), compared
// bit for bit with `want` (any NaN when want is a NaN), and its flag.
struct LrealCase {
  const char* what;
  std::string code;
  double want;
  bool flag;
  bool none = false;
};

TEST_P(LadderCalcE2E, LrealAtTheEdgesOfTheDoubleFormat) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const uint32_t A = 2980, B = 2984, C = 2988;  // operands, four words each
  auto res = [](int k) { return R(3000 + 4 * static_cast<uint32_t>(k)); };
  std::vector<LrealCase> cases;
  auto binary = [&](const char* what, double a, double b, int sub, double want, bool flag) {
    int k = static_cast<int>(cases.size());
    cases.push_back({what,
                     LadderLrealConst(A, a) + "; " + LadderLrealConst(B, b) + "; LDL " + R(A) + "; LDL " + R(B) + "; LREAL " +
                         std::to_string(sub) + "; STL " + res(k),
                     want, flag});
  };
  auto unary = [&](const char* what, double a, int sub, double want, bool flag) {
    int k = static_cast<int>(cases.size());
    cases.push_back({what, LadderLrealConst(A, a) + "; LDL " + R(A) + "; LREAL " + std::to_string(sub) + "; STL " + res(k), want,
                     flag});
  };
  auto test = [&](const char* what, std::string code, bool flag) { cases.push_back({what, code, 0, flag, true}); };

  binary("1 / inf", 1.0, inf, 19, 0.0, false);
  binary("NaN + 1", nan, 1.0, 16, nan, false);
  binary("1e308 x 10", 1e308, 10.0, 18, inf, false);
  binary("smallest denormal / 2", tiny, 2.0, 19, 0.0, true);
  binary("denormal - denormal", 3 * tiny, tiny, 17, 2 * tiny, true);
  binary("fmod by 0", 5.0, 0.0, 20, nan, false);
  binary("fmod by -0.0", 5.0, -0.0, 20, nan, false);
  binary("-8 ^ (1/3)", -8.0, 1.0 / 3.0, 64, nan, false);
  unary("sqrt of a denormal", tiny, 21, libm(std::sqrt, tiny), true);
  unary("sqrt of -0.0", -0.0, 21, 9218868437227405312.0, false);
  unary("abs of -0.0", -0.0, 22, 0.0, true);
  unary("exp 88.5", 88.5, 66, libm(std::exp, 88.5), false);
  unary("exp 88", 88.0, 66, libm(std::exp, 88.0), true);
  unary("exp -1000", -1000.0, 66, 0.0, true);
  unary("log10 of 0", 0.0, 65, -inf, false);
  unary("log10 of a denormal", tiny, 65, libm(std::log10, tiny), true);
  unary("ln of -1", -1.0, 67, nan, false);
  unary("asin just past 1", std::nextafter(1.0, 2.0), 71, nan, false);
  unary("acos of -1", -1.0, 72, libm(std::acos, -1.0), true);
  unary("tan of NaN", nan, 70, nan, false);
  unary("180 degrees", 180.0, 74, 180.0 * 6.283185307177647 / 360.0, true);
  unary("radians of inf", inf, 75, inf, false);
  // Comparisons and the limit test on NaN and infinities (nothing stored).
  auto cmp = [&](const char* what, double a, double b, int sub, bool flag) {
    test(what, LadderLrealConst(A, a) + "; " + LadderLrealConst(B, b) + "; LDL " + R(A) + "; LDL " + R(B) + "; LREAL " + std::to_string(sub),
         flag);
  };
  cmp("NaN <> NaN", nan, nan, 1, true);
  cmp("NaN = NaN", nan, nan, 0, false);
  cmp("inf > 1e308", inf, 1e308, 2, true);
  cmp("-0.0 >= 0.0", -0.0, 0.0, 4, true);
  cmp("NaN <= 1", nan, 1.0, 5, false);
  auto limit = [&](const char* what, double lo, double hi, double x, bool flag) {
    test(what,
         LadderLrealConst(A, lo) + "; " + LadderLrealConst(B, hi) + "; " + LadderLrealConst(C, x) + "; LDL " + R(A) + "; LDL " + R(B) + "; LDL " +
             R(C) + "; LREAL 6",
         flag);
  };
  limit("10..0 holds 12", 10.0, 0.0, 12.0, true);
  limit("10..0 holds -3", 10.0, 0.0, -3.0, true);
  limit("10..0 not 5", 10.0, 0.0, 5.0, false);
  limit("-inf..inf holds 1e308", -inf, inf, 1e308, true);
  limit("NaN limits", nan, 1.0, 0.5, true);  // unordered: value >= NaN is false, value <= 1 true
  // Loads from REAL, DINT and INT registers.
  auto load = [&](const char* what, uint32_t raw, int sub, double want, bool flag) {
    int k = static_cast<int>(cases.size());
    cases.push_back({what,
                     "MOVID " + R(A) + " #" + std::to_string(raw) + "; LREAL " + std::to_string(sub) + " " + R(A) +
                         "; STL " + res(k),
                     want, flag});
  };
  load("largest REAL", realBits(std::numeric_limits<float>::max()), 34,
       static_cast<double>(std::numeric_limits<float>::max()), false);
  load("smallest REAL denormal", 1, 34, static_cast<double>(std::numeric_limits<float>::denorm_min()), true);
  load("REAL -inf", realBits(-std::numeric_limits<float>::infinity()), 34, -inf, false);
  load("DINT most negative", 0x80000000u, 33, -2147483648.0, true);
  load("INT -1", 0xFFFF, 32, -1.0, true);
  // Conversions of LREAL registers to REAL, DINT and INT on the word stack.
  auto conv = [&](const char* what, double x, int sub, uint32_t want, bool flag) {
    int k = static_cast<int>(cases.size());
    std::string store = sub == 35 ? "STW " : "STD ";
    cases.push_back({what, LadderLrealConst(A, x) + "; LREAL " + std::to_string(sub) + " " + R(A) + "; " + store + res(k),
                     static_cast<double>(want), flag});
  };
  conv("1e-320 to REAL", 1e-320, 37, 0, true);
  conv("3.5e38 to REAL", 3.5e38, 37, realBits(std::numeric_limits<float>::infinity()), false);
  conv("-1e-40 to REAL", -1e-40, 37, realBits(static_cast<float>(-1e-40)), true);
  conv("2147483647.9 to DINT", 2147483647.9, 36, 0x7FFFFFFF, true);
  conv("-2147483648.9 to DINT", -2147483648.9, 36, 0x80000000u, true);
  conv("2147483648 to DINT", 2147483648.0, 36, 0x7FFFFFFF, false);
  conv("-inf to DINT", -inf, 36, 0x80000000u, false);
  conv("-0.0 to INT", -0.0, 35, 0, true);
  conv("-32768.9 to INT", -32768.9, 35, 0x8000, true);
  conv("32768 to INT", 32768.0, 35, 0x8000, false);
  conv("denormal to INT", tiny, 35, 0, true);
  // Texts from R3600 + 16t parsed into R3000 + 4k; formatted into R3400 + 16f
  // (filled with 'Z' by the host first).
  const char* texts[] = {"  -1.5e-3xyz", "abc", "1e400", "-inf", "4.9406564584124654e-324"};
  const double parsed[] = {-1.5e-3, 0.0, inf, -inf, tiny};
  for (int t = 0; t < 5; ++t) {
    int k = static_cast<int>(cases.size());
    cases.push_back({texts[t], "LREAL 38 " + res(k) + " Y" + std::to_string(2 * (3600 + 16 * t)), parsed[t], true});
  }
  struct Format {
    double x;
    int max;
    const char* format;
    const char* text;  // nullptr: left as it was
    bool flag;
  };
  const Format formats[] = {
      {0.25, 3, "%.2f", ".25", true},
      {0.25, 2, "%.2f", "0.", false},
      {-0.0, 8, "%.3f", "-0.000", true},
      {1e300, 30, "%f", "10000000000000000525", false},  // 20 characters at most
      {tiny, 12, "%.3e", "4.941e-324", true},
      {nan, 10, "%f", nullptr, false},
      {-inf, 10, "%f", nullptr, false},
  };
  std::vector<int> formatCase;
  for (size_t f = 0; f < std::size(formats); ++f) {
    formatCase.push_back(static_cast<int>(cases.size()));
    test(formats[f].format,
         LadderLrealConst(A, formats[f].x) + "; LREAL 39 Y" + std::to_string(2 * (3400 + 16 * f)) + " " + R(A) + " #0 #" +
             std::to_string(formats[f].max) + " \"" + formats[f].format + "\"",
         formats[f].flag);
  }
  // Copy into the last four words of the register file.
  const uint32_t last = PLC_REG_WORDS - 4;
  if (!GetParam()) test("copy to the last four words", LadderLrealConst(A, -tiny) + "; LREAL 48 " + R(last) + " " + R(A), true);

  std::vector<std::string> code;
  for (const LrealCase& c : cases) code.push_back(c.code);
  ASSERT_LE(cases.size(), 10u * 16u);
  for (int t = 0; t < 5; ++t) writeText(3600 + 16 * t, texts[t]);
  for (size_t f = 0; f < std::size(formats); ++f)
    for (uint32_t w = 0; w < 16; ++w) write(3400 + 16 * static_cast<uint32_t>(f) + w, 0x5A5A);
  std::vector<uint16_t> r = runOnce(oncePerRun(code));

  for (size_t k = 0; k < cases.size(); ++k) {
    const LrealCase& c = cases[k];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flag(r, static_cast<int>(k)), c.flag);
    if (c.none) continue;
    const uint32_t w = 3000 + 4 * static_cast<uint32_t>(k);
    if (c.code.find("STD") != std::string::npos) {
      EXPECT_EQ(dword(r, w), static_cast<uint32_t>(c.want));
    } else if (c.code.find("STW") != std::string::npos) {
      EXPECT_EQ(r[w], static_cast<uint16_t>(static_cast<uint32_t>(c.want)));
    } else if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(doubleOf(lreal(r, w)))) << doubleOf(lreal(r, w));
    } else {
      EXPECT_EQ(lreal(r, w), bitsOf(c.want)) << doubleOf(lreal(r, w)) << " want " << c.want;
    }
  }
  for (size_t f = 0; f < std::size(formats); ++f) {
    SCOPED_TRACE(formats[f].format);
    std::string got = text(r, 3400 + 16 * static_cast<uint32_t>(f), 40);
    if (formats[f].text) {
      EXPECT_EQ(got, formats[f].text);
    } else {
      EXPECT_EQ(got.substr(0, 4), "ZZZZ");
    }
  }
  if (!GetParam()) {
    EXPECT_EQ(lreal(r, last), bitsOf(-tiny));
  }
}

// ---- Shift and rotate ---------------------------------------------------------------------------

// A plain model of a field of bits of the register file.
struct Bits {
  std::vector<uint16_t>& r;
  bool get(uint64_t n) const { return (r[n / 16] >> (n % 16)) & 1u; }
  void put(uint64_t n, bool v) {
    if (v) r[n / 16] = static_cast<uint16_t>(r[n / 16] | 1u << (n % 16));
    else r[n / 16] = static_cast<uint16_t>(r[n / 16] & ~(1u << (n % 16)));
  }
  // Shift (fill) or rotate of `len` bits from bit `first` by c toward higher
  // (up) or lower bits; returns the bit moved out last.
  bool move(uint64_t first, uint32_t len, uint32_t c, bool up, bool rotate, bool fill) {
    std::vector<bool> old(len);
    for (uint32_t k = 0; k < len; ++k) old[k] = get(first + k);
    for (uint32_t k = 0; k < len; ++k) {
      bool v;
      if (rotate) v = old[up ? (k + len - c) % len : (k + c) % len];
      else if (up) v = k < c ? fill : old[k - c];
      else v = k + c < len ? old[k + c] : fill;
      put(first + k, v);
    }
    return c ? old[up ? len - c : c - 1] : false;
  }
};

TEST_P(LadderCalcE2E, ShiftsAndRotatesAtTheEndsOfTheRegisterFile) {
  const uint32_t E = PLC_REG_WORDS, T = E - 16;  // the last 16 words
  // Byte offsets in R2510.. (dwords): the last 3 bytes, the last 2 dwords,
  // the odd byte 2E - 5 (its word holds the last 6 bytes), the last word.
  const uint32_t kBits = 2 * E - 3, kDwords = 2 * E - 8, kBytes = 2 * E - 5, kWord = 2 * E - 2;
  // R2900.5 up, R2900.6 fill 1, R2900.7 down; R2956 holds 0xFFFF (a count
  // of -1), R2957 the count 3; fill byte 0xC3 in byte 5920 (low byte of R2960).
  const std::vector<std::string> cases = {
      "MSHIFTP #0 R2510 #24 #3 R2900.5 R2950.0 R2900.6",    // 0: the last 24 bits up by 3
      "MROTP #0 R2510 #24 R2957 R2900.7",                   // 1: rotated down by R2957
      "MSHIFTP #0 R2510 #25 #1 R2900.5 R2950.1 R2900.6",    // 2: one bit past the end
      "MSHIFTP #3 R2512 #2 #0 R2900.5 R2952 R2954",         // 3: count 0
      "MROTP #3 R2512 #2 R2956 R2900.5",                    // 4: count -1
      "MROTP #3 R2512 #2 #1 R2900.5",                       // 5: the last two dwords swap
      "MSHIFTP #1 R2514 #6 #2 R2900.7 R2958 Y5920",         // 6: the last 6 bytes down by 2
      "MSHIFTP #1 R2514 #7 #2 R2900.7 R2959 Y5920",         // 7: a byte past the end
      "MSHIFTP #2 R2516 #1 #1 R2900.5 R2961 R2962",         // 8: the last word, out and in
      "MSHIFT #2 R3100 #4 #4 R2900.5 R2963 R2962",          // 9: count = length
      "MSHIFT #2 R3100 #4 #5 R2900.5 R2964 R2962",          // 10: count past the length
      "MSHIFT #0 R3110.3 #7 #2 R2900.7 R2950.2 R2900.6",    // 11: inside one word, down
      "MROT #0 A0x2FFF4 #12 #4 R2900.5",                    // 12: the last bits 16-bit operands reach
      "MROT #0 R3120.9 #40 #40 R2900.7",                    // 13: rotate by the length
      "MROTP #0 R2518 #16 #17 R2900.5",                     // 14: rotate past the length
  };
  // The image the host writes: the tail and the direct fields.
  std::vector<uint16_t> img(E, 0);
  for (uint32_t j = 0; j < 16; ++j) img[T + j] = static_cast<uint16_t>(0x9E37u * (j + 1) ^ 0x5A5Au * j);
  for (uint32_t w : {3100u, 3101u, 3102u, 3103u}) img[w] = static_cast<uint16_t>(w);
  img[3110] = 0xA5A5;
  img[3120] = 0x1234, img[3121] = 0x5678, img[3122] = 0x9ABC, img[3123] = 0xDEF0;
  img[12223] = 0xC003;
  img[2956] = 0xFFFF, img[2957] = 3;
  img[2960] = 0x77C3, img[2962] = 0x4321;
  for (uint32_t w : {2950u, 2952u, 2953u, 2958u, 2959u, 2961u, 2963u, 2964u}) img[w] = 0xEEEE;
  img[2954] = 0x1111, img[2955] = 0x2222;
  auto offsets = [&](uint32_t reg, uint32_t byte) {
    img[reg] = static_cast<uint16_t>(byte);
    img[reg + 1] = static_cast<uint16_t>(byte >> 16);
  };
  offsets(2510, kBits), offsets(2512, kDwords), offsets(2514, kBytes), offsets(2516, kWord), offsets(2518, kWord);
  for (uint32_t w = 2510; w < 2520; ++w) write(w, img[w]);
  for (uint32_t w : {2950u, 2952u, 2953u, 2954u, 2955u, 2956u, 2957u, 2958u, 2959u, 2960u, 2961u, 2962u, 2963u, 2964u,
                     3100u, 3101u, 3102u, 3103u, 3110u, 3120u, 3121u, 3122u, 3123u, 12223u})
    write(w, img[w]);
  // The tail (which a download clears) is copied in by the program from R3200.
  for (uint32_t j = 0; j < 16; ++j) write(3200 + j, img[T + j]);
  const std::string setup = "PTR R2520 Y6400 #0; MOVID R2522 #" + std::to_string(2 * T) + "; PMOV R2522 R2520 #16";
  std::vector<uint16_t> r = runOnce(oncePerRun(cases, setup), 0x61);

  // The model, case by case in program order.
  std::vector<uint16_t> m = img;
  Bits b{m};
  const bool expected[] = {true, true, false, true, false, true, true, false,
                           true, true, false, true, true, true, false};
  bool out = b.move(16ull * E - 24, 24, 3, true, false, true);  // 0
  b.put(16ull * 2950, out);
  b.move(16ull * E - 24, 24, 3, false, true, false);  // 1
  std::swap(m[E - 4], m[E - 2]), std::swap(m[E - 3], m[E - 1]);  // 5
  {                                                               // 6: bytes 2E-6 .. 2E-1 down by 2
    uint8_t bytes[6];
    for (int k = 0; k < 6; ++k) bytes[k] = static_cast<uint8_t>(k % 2 ? m[E - 3 + k / 2] >> 8 : m[E - 3 + k / 2]);
    m[2958] = static_cast<uint16_t>((m[2958] & 0xFF00) | bytes[1]);
    uint8_t moved[6] = {bytes[2], bytes[3], bytes[4], bytes[5], 0xC3, 0xC3};
    for (int k = 0; k < 3; ++k) m[E - 3 + k] = static_cast<uint16_t>(moved[2 * k] | moved[2 * k + 1] << 8);
  }
  m[2961] = m[E - 1], m[E - 1] = 0x4321;  // 8
  m[2963] = 3100;                          // 9
  for (uint32_t w = 3100; w < 3104; ++w) m[w] = 0x4321;
  out = b.move(16ull * 3110 + 3, 7, 2, false, false, true);  // 11
  b.put(16ull * 2950 + 2, out);
  b.move(16ull * 12223 + 4, 12, 4, true, true, false);  // 12
  b.move(16ull * 3120 + 9, 40, 40, false, true, false);  // 13

  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(flag(r, static_cast<int>(k)), expected[k]) << cases[k];
  for (uint32_t w : {2950u, 2952u, 2953u, 2958u, 2959u, 2961u, 2963u, 2964u, 3100u, 3101u, 3102u, 3103u, 3110u,
                     3120u, 3121u, 3122u, 3123u, 12223u})
    EXPECT_EQ(r[w], m[w]) << "word " << w;
  for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(r[T + j], m[T + j]) << "word " << T + j;
}

INSTANTIATE_TEST_SUITE_P(OperandModes, LadderCalcE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tokens16" : "Tokens32"; });

}  // namespace
