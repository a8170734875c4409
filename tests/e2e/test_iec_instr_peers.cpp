// The IEC instruction set, the standard-function dispatch, the bit, byte,
// word and block functions and the small standard blocks at their edges, in
// the real `panel` (Debug + sanitizers: an overflow or a read past a table
// ends the process). Each application computes its cases every cycle and
// counts its cycles; the results are read back by IEC address, and the
// counter tells a running application from a stopped one.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t LF(double f) { return std::bit_cast<uint64_t>(f); }
constexpr uint32_t kNaN = 0x7FC00000u, kInf = 0x7F800000u, kMinusInf = 0xFF800000u;
constexpr uint64_t kLNaN = 0x7FF8000000000000ull;
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min(), kMax64 = std::numeric_limits<int64_t>::max();

// One expected value: area (0 8-bit, 1 16-bit, 2 32-bit, 3 64-bit, 5 TIME),
// index, and the value as `read` gives it.
struct Want {
  uint32_t area;
  uint16_t index;
  int64_t value;
  const char* what;
};

class IecInstrE2E : public IecPanelE2E {
 protected:
  // Every area 32 wide (64-bit 24, TIME 8); DINT 31 counts the cycles (DINT 30 holds 1).
  static t5img::App wide() {
    t5img::App app;
    for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 48;
    app.alloc[t5img::A64] = app.init[t5img::A64] = app.decl[t5img::A64] = 24;
    app.alloc[t5img::ATIME] = app.init[t5img::ATIME] = app.decl[t5img::ATIME] = 8;
    app.init32 = {{30, 1}};
    return app;
  }
  static std::vector<uint16_t> counted(std::vector<uint16_t> code) {
    for (uint16_t w : {8, 31, 31, 30, 68}) code.push_back(w);
    return code;
  }
  // Starts a code image built (and then altered) by the test.
  void startWithImage(const t5img::Body& image) {
    OwnNetworkNamespace();
    panel_ = std::make_unique<PanelProcess>(root_, PanelProcess::Options{});
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(image, t5img::Bindings({}))));
  }
  static uint32_t le32(const t5img::Body& image, size_t at) {
    return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
           uint32_t{image[at + 3]} << 24;
  }
  int64_t cycles() { return read(2, 31, 32); }
  int64_t readWant(const Want& w) {
    uint8_t bits = w.area == 0 ? 8 : w.area == 1 ? 16 : w.area == 3 ? 64 : 32;
    return read(w.area, w.index, bits);
  }
  // Runs until a few cycles passed, then checks every case and that the
  // application still cycles.
  void expectRunning(const std::vector<Want>& wants) {
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 3; }, 30)) << panel_->output();
    for (const Want& w : wants) EXPECT_EQ(readWant(w), w.value) << w.what;
    int64_t c = cycles();
    EXPECT_TRUE(PanelProcess::waitFor([&] { return cycles() > c; }, 30)) << "the application stopped";
    EXPECT_TRUE(panel_->running()) << panel_->output();
  }
};

// Integer divisions by 0 store the fixed value of their width and the
// program runs on; MIN / -1 wraps to MIN; MOD answers -1 for a divisor of 0
// or below.
TEST_F(IecInstrE2E, DivisionsByZeroAndMinByMinusOneRunOn) {
  t5img::App app = wide();
  app.init32.insert(app.init32.end(), {{2, 7}, {3, 0}, {5, 0x80000000u}, {6, 0xFFFFFFFFu}, {9, 0xFFFFFFFFu},
                                       {11, F(1.0f)}, {12, F(0.0f)}, {14, F(-0.0f)}, {16, kNaN}});
  app.init16 = {{2, 5}, {3, 0}, {5, 0x8000}, {6, 0xFFFF}};
  app.init8 = {{2, 9}, {3, 0}, {5, 200}, {6, 2}};
  app.init64 = {{2, 5}, {3, 0}, {5, 0x8000000000000000ull}, {6, ~0ull}, {9, LF(1.0)}, {10, LF(-0.0)}};
  app.programs = {{counted({6, 1, 2, 3,        // DINT 7 / 0
                            6, 4, 5, 6,        // DINT MIN / -1
                            501, 7, 2, 3,      // UDINT 7 / 0
                            501, 8, 9, 6,      // UDINT max / max
                            7, 10, 11, 12,     // REAL 1 / 0
                            7, 13, 11, 14,     // REAL 1 / -0
                            7, 15, 16, 12,     // REAL NaN / 0
                            1, 17, 5,          // NEG DINT MIN
                            353, 1, 2, 3,      // INT 5 / 0
                            353, 4, 5, 6,      // INT MIN / -1
                            493, 7, 2, 3,      // UINT 5 / 0
                            493, 8, 5, 6,      // UINT 0x8000 / 0xFFFF
                            349, 9, 5,         // NEG INT MIN
                            381, 1, 2, 3,      // SINT 9 / 0
                            381, 4, 5, 6,      // SINT 200 / 2 (unsigned byte)
                            485, 7, 2, 3,      // USINT 9 / 0
                            293, 1, 2, 3,      // LINT 5 / 0
                            293, 4, 5, 6,      // LINT MIN / -1
                            559, 7, 2, 3,      // ULINT 5 / 0
                            559, 8, 6, 6,      // ULINT max / max
                            325, 11, 9, 3,     // LREAL 1 / 0 (LINT 0's bits)
                            325, 12, 9, 10,    // LREAL 1 / -0
                            285, 24, 3, 18, 2, 3,    // MOD(7, 0)
                            285, 24, 3, 19, 5, 6})}};  // MOD(MIN, -1)
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  expectRunning({{2, 1, 0x7FFFFFFF, "DINT / 0"},
                 {2, 4, INT32_MIN, "DINT MIN / -1"},
                 {2, 7, 0x7FFFFFFF, "UDINT / 0"},
                 {2, 8, 1, "UDINT max / max"},
                 {2, 10, 0x7CF0BDC2, "REAL / 0"},
                 {2, 13, 0x7CF0BDC2, "REAL / -0"},
                 {2, 15, 0x7CF0BDC2, "REAL NaN / 0"},
                 {2, 17, INT32_MIN, "NEG DINT MIN"},
                 {1, 1, 0x7FFF, "INT / 0"},
                 {1, 4, -32768, "INT MIN / -1"},
                 {1, 7, 0x7FFF, "UINT / 0"},
                 {1, 8, 0, "UINT 0x8000 / 0xFFFF"},
                 {1, 9, -32768, "NEG INT MIN"},
                 {0, 1, 0x7F, "SINT / 0"},
                 {0, 4, 100, "SINT 200 / 2"},
                 {0, 7, 0x7F, "USINT / 0"},
                 {3, 1, kMax64, "LINT / 0"},
                 {3, 4, kMin64, "LINT MIN / -1"},
                 {3, 7, -1, "ULINT / 0"},
                 {3, 8, 1, "ULINT max / max"},
                 {3, 11, 0x7FAC7B1F3CAC7433, "LREAL / 0"},
                 {3, 12, 0x7FAC7B1F3CAC7433, "LREAL / -0"},
                 {2, 18, -1, "MOD(7, 0)"},
                 {2, 19, -1, "MOD(MIN, -1)"}});
}

// Conversions from REAL and LREAL past every destination's range, NaN and
// the infinities: held at the intermediate's ends (NaN 0), then the low bits.
TEST_F(IecInstrE2E, ConversionsOfNaNInfinitiesAndOutOfRangeValues) {
  t5img::App app = wide();
  app.init32.insert(app.init32.end(), {{10, kNaN}, {11, kInf}, {12, kMinusInf}, {13, F(1e10f)},
                                       {14, F(300.7f)}, {15, F(-1.7f)}});
  app.init64 = {{10, kLNaN}, {11, LF(1e300)}, {12, LF(-1e300)}, {5, ~0ull}, {6, 0x100000005ull}};
  app.programs = {{counted({205, 1, 10, 2, 3,     // DINT(NaN)
                            205, 2, 11, 2, 3,     // DINT(+inf)
                            205, 3, 12, 2, 3,     // DINT(-inf)
                            205, 1, 13, 11, 3,    // INT(1e10)
                            205, 2, 12, 15, 3,    // UINT(-inf)
                            205, 1, 14, 10, 3,    // SINT(300.7)
                            205, 2, 10, 14, 3,    // USINT(NaN)
                            205, 1, 10, 4, 3,     // TIME(NaN)
                            205, 2, 12, 4, 3,     // TIME(-inf)
                            205, 3, 11, 4, 3,     // TIME(+inf)
                            205, 1, 10, 12, 13,   // LINT(LREAL NaN)
                            205, 2, 11, 12, 13,   // LINT(1e300)
                            205, 3, 12, 17, 13,   // ULINT(-1e300)
                            205, 4, 11, 17, 13,   // ULINT(1e300)
                            205, 4, 11, 2, 13,    // DINT(LREAL 1e300)
                            205, 5, 11, 3, 13,    // REAL(LREAL 1e300)
                            205, 6, 5, 3, 17,     // REAL(ULINT max)
                            205, 7, 6, 2, 12,     // DINT(LINT 2^32 + 5)
                            205, 3, 5, 1, 17,     // BOOL(ULINT max)
                            205, 4, 10, 1, 3,     // BOOL(REAL NaN)
                            205, 8, 13, 16, 3,    // UDINT(1e10)
                            205, 9, 15, 2, 3})}};  // DINT(-1.7)
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  expectRunning({{2, 1, 0, "DINT(NaN)"},
                 {2, 2, INT32_MAX, "DINT(+inf)"},
                 {2, 3, INT32_MIN, "DINT(-inf)"},
                 {1, 1, -1, "INT(1e10)"},
                 {1, 2, 0, "UINT(-inf)"},
                 {0, 1, 44, "SINT(300.7)"},
                 {0, 2, 0, "USINT(NaN)"},
                 {5, 1, 0, "TIME(NaN)"},
                 {5, 2, 0, "TIME(-inf)"},
                 {5, 3, -1, "TIME(+inf)"},
                 {3, 1, 0, "LINT(NaN)"},
                 {3, 2, kMax64, "LINT(1e300)"},
                 {3, 3, 0, "ULINT(-1e300)"},
                 {3, 4, -1, "ULINT(1e300)"},
                 {2, 4, INT32_MAX, "DINT(LREAL 1e300)"},
                 {2, 5, static_cast<int32_t>(kInf), "REAL(LREAL 1e300)"},
                 {2, 6, 0x5F800000, "REAL(ULINT max)"},
                 {2, 7, 5, "DINT(LINT 2^32 + 5)"},
                 {0, 3, 1, "BOOL(ULINT max)"},
                 {0, 4, 1, "BOOL(NaN)"},
                 {2, 8, INT32_MAX, "UDINT(1e10)"},
                 {2, 9, -1, "DINT(-1.7)"}});
}

// Shifts and rotates of every width by 0, the width, past it and negative
// counts: the count is masked to the width.
TEST_F(IecInstrE2E, ShiftsAndRotatesMaskTheirCount) {
  t5img::App app = wide();
  app.init32.insert(app.init32.end(), {{2, 1}, {3, 0}, {10, 32}, {11, 33}, {12, 0xFFFFFFFFu},
                                       {13, 0xFFFFFFF8u}, {14, 0x80000001u}});
  app.init8 = {{2, 1}, {3, 8}, {5, 0x80}, {6, 1}, {8, 9}, {10, 1}, {11, 255}};
  app.init16 = {{2, 1}, {3, 16}, {5, 0x8000}, {6, 15}, {8, 0x8000}, {9, 17}, {11, 0xFFFF}};
  app.init64 = {{2, 1}, {3, 64}, {5, 0x8000000000000000ull}, {6, 63}, {8, 0xFFFFFFFF00000041ull}, {10, ~0ull}};
  app.programs = {{counted({285, 33, 3, 1, 2, 3,       // SHL(1, 0)
                            285, 33, 3, 4, 2, 10,      // SHL(1, 32)
                            285, 33, 3, 5, 2, 11,      // SHL(1, 33)
                            285, 33, 3, 6, 2, 12,      // SHL(1, -1)
                            285, 34, 3, 7, 13, 2,      // SHR(-8, 1)
                            285, 30, 3, 8, 14, 10,     // ROL(0x80000001, 32)
                            285, 31, 3, 9, 2, 12,      // ROR(1, -1)
                            285, 87, 3, 1, 2, 3,       // SHLB(1, 8)
                            285, 88, 3, 4, 5, 6,       // SHRB(0x80, 1)
                            285, 85, 3, 7, 5, 8,       // ROLB(0x80, 9)
                            285, 86, 3, 9, 10, 11,     // RORB(1, 255)
                            285, 83, 3, 1, 2, 3,       // SHLW(1, 16)
                            285, 84, 3, 4, 5, 6,       // SHRW(0x8000, 15)
                            285, 81, 3, 7, 8, 9,       // ROLW(0x8000, 17)
                            285, 82, 3, 10, 2, 11,     // RORW(1, -1)
                            285, 208, 3, 1, 2, 3,      // SHL64(1, 64)
                            285, 209, 3, 4, 5, 6,      // SHR64(MIN, 63)
                            285, 206, 3, 7, 2, 8,      // ROL64(1, low word 0x41)
                            285, 207, 3, 9, 2, 10})}};  // ROR64(1, -1)
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  expectRunning({{2, 1, 1, "SHL by 0"},
                 {2, 4, 1, "SHL by 32"},
                 {2, 5, 2, "SHL by 33"},
                 {2, 6, INT32_MIN, "SHL by -1"},
                 {2, 7, -4, "SHR -8 by 1"},
                 {2, 8, static_cast<int32_t>(0x80000001u), "ROL by 32"},
                 {2, 9, 2, "ROR by -1"},
                 {0, 1, 1, "SHLB by 8"},
                 {0, 4, 0xC0, "SHRB 0x80 by 1"},
                 {0, 7, 1, "ROLB 0x80 by 9"},
                 {0, 9, 2, "RORB 1 by 255"},
                 {1, 1, 1, "SHLW by 16"},
                 {1, 4, -1, "SHRW 0x8000 by 15"},
                 {1, 7, 1, "ROLW 0x8000 by 17"},
                 {1, 10, 2, "RORW 1 by -1"},
                 {3, 1, 1, "SHL64 by 64"},
                 {3, 4, -1, "SHR64 MIN by 63"},
                 {3, 7, 2, "ROL64 by the count's low word"},
                 {3, 9, 2, "ROR64 by -1"}});
}

// Single bits past the width or of types without bits, bytes and words at
// the edges, BCD with digits lost or invalid groups, byte swaps.
TEST_F(IecInstrE2E, BitByteAndWordFunctionsAtTheirEdges) {
  t5img::App app = wide();
  app.init32.insert(app.init32.end(), {{1, 0x80000000u}, {2, 31}, {3, 32}, {4, 0xFFFFFFFFu}, {5, 0}, {6, 7},
                                       {7, 16}, {8, 15}, {14, F(1.5f)}, {17, 987654321}, {19, 0x1A},
                                       {21, 0x09999999}, {23, 0x01020304}, {24, 0x99999999u}});
  app.init8 = {{20, 0x80}, {21, 1}, {24, 0xFF}, {25, 0xFE}, {26, 2}, {28, 1}};
  app.init16 = {{1, 0x8000}, {3, 0xFFFF}, {4, 0xABCD}};
  app.init64 = {{1, ~0ull}};
  app.programs = {{counted({285, 170, 4, 1, 2, 1, 2,       // TESTBIT(DINT MIN, 31)
                            285, 170, 4, 2, 2, 1, 3,       // TESTBIT(DINT, 32)
                            285, 170, 4, 3, 2, 1, 4,       // TESTBIT(DINT, -1)
                            285, 170, 4, 4, 12, 1, 5,      // TESTBIT(LINT -1, 0)
                            285, 170, 4, 5, 10, 20, 6,     // TESTBIT(SINT 0x80, 7)
                            285, 170, 4, 6, 11, 1, 7,      // TESTBIT(INT, 16)
                            285, 170, 4, 7, 200, 1, 5,     // TESTBIT of type 200
                            285, 169, 5, 10, 2, 11, 2, 21,   // SETBIT(DINT 0, 31, TRUE)
                            285, 169, 5, 12, 2, 11, 3, 21,   // SETBIT(DINT 0, 32, TRUE)
                            285, 169, 5, 13, 3, 14, 5, 21,   // SETBIT(REAL 1.5, 0, TRUE)
                            285, 169, 5, 2, 11, 3, 8, 22,    // SETBIT(INT -1, 15, FALSE)
                            285, 169, 5, 8, 14, 23, 4, 21,   // SETBIT(USINT 0, -1, TRUE)
                            285, 162, 2, 9, 4,             // LOBYTE(0xABCD)
                            285, 163, 2, 10, 4,            // HIBYTE(0xABCD)
                            285, 164, 2, 5, 1,             // LOWORD(DINT MIN)
                            285, 165, 2, 6, 1,             // HIWORD(DINT MIN)
                            285, 166, 3, 7, 24, 25,        // MAKEWORD(0xFF, 0xFE)
                            285, 167, 3, 15, 3, 4,         // MAKEDWORD(0xFFFF, 0xABCD)
                            285, 78, 2, 16, 17,            // BIN_TO_BCD(987654321)
                            285, 79, 2, 18, 19,            // BCD_TO_BIN(0x1A)
                            285, 79, 2, 20, 21,            // BCD_TO_BIN(0x09999999)
                            285, 79, 2, 25, 24,            // BCD_TO_BIN(negative)
                            285, 219, 3, 22, 2, 23,        // SWAB(DINT 0x01020304)
                            285, 219, 3, 2, 12, 1,         // SWAB(LINT)
                            285, 168, 9, 11, 21, 22, 26, 0, 0, 0, 0, 28})}};  // PACK8
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  expectRunning({{0, 1, 1, "TESTBIT 31"},
                 {0, 2, 0, "TESTBIT 32"},
                 {0, 3, 0, "TESTBIT -1"},
                 {0, 4, 0, "TESTBIT of a LINT"},
                 {0, 5, 1, "TESTBIT SINT 7"},
                 {0, 6, 0, "TESTBIT INT 16"},
                 {0, 7, 0, "TESTBIT of type 200"},
                 {2, 10, INT32_MIN, "SETBIT 31"},
                 {2, 12, 0, "SETBIT 32"},
                 {2, 13, F(1.5f), "SETBIT of a REAL"},
                 {1, 2, 0x7FFF, "SETBIT INT 15 FALSE"},
                 {0, 8, 0, "SETBIT -1"},
                 {0, 9, 0xCD, "LOBYTE"},
                 {0, 10, 0xAB, "HIBYTE"},
                 {1, 5, 0, "LOWORD"},
                 {1, 6, -32768, "HIWORD"},
                 {1, 7, -2, "MAKEWORD"},
                 {2, 15, static_cast<int32_t>(0xFFFFABCDu), "MAKEDWORD"},
                 {2, 16, static_cast<int32_t>(0x87654321u), "BIN_TO_BCD nine digits"},
                 {2, 18, 0, "BCD_TO_BIN 0x1A"},
                 {2, 20, 9999999, "BCD_TO_BIN 0x09999999"},
                 {2, 25, 0, "BCD_TO_BIN negative"},
                 {2, 22, 0x04030201, "SWAB DINT"},
                 {3, 2, -1, "SWAB LINT"},
                 {0, 11, 0x85, "PACK8"}});
}

}  // namespace

namespace {

// Edge, bistable, semaphore, comparison, alarm and counter blocks at their
// edges: both inputs of a bistable, an instance called three times in one
// cycle, a negative preset, a counter loaded with the type's minimum, a
// forced output kept (CMP) or overwritten (UNPACK8, which ignores locks).
TEST_F(IecInstrE2E, SmallBlocksAtTheirEdges) {
  t5img::App app = wide();
  app.init8 = {{1, 1}, {20, 0xA5}};
  app.init16 = {{1, static_cast<uint16_t>(-5)}, {3, 0x8000}};
  app.init32.insert(app.init32.end(), {{3, 0x80000000u}, {4, 0x7FFFFFFFu}});
  app.classes = {{1, "R_TRIG"}, {2, "F_TRIG"}, {3, "RS"},      {4, "SR"},       {5, "SEMA"},      {6, "CMP"},
                 {7, "ALARM_A"}, {8, "ALARM_M"}, {9, "FLIPFLOP"}, {10, "UNPACK8"}, {11, "CTU"}, {12, "CTD"}};
  for (uint16_t k = 1; k <= 12; ++k) app.instances.push_back({k});
  app.lastInstance = 12;
  // BOOL 1 TRUE, 7 FALSE; DINT 1 counts R_TRIG's pulses, DINT 2 F_TRIG's.
  app.programs = {{counted({265, 11, 265, 21,             // force CMP's LT and UNPACK8's Q0
                            287, 1, 2, 1, 2,              // R_TRIG(TRUE from the first cycle)
                            66, 2, 8, 8, 1, 1, 30,        // count its pulses
                            287, 2, 2, 7, 4,              // F_TRIG(FALSE)
                            66, 4, 8, 8, 2, 2, 30,        // count its pulses
                            287, 3, 3, 1, 1, 5,           // RS(S, R1 both TRUE)
                            287, 4, 3, 1, 1, 6,           // SR(S1, R both TRUE)
                            287, 5, 3, 1, 7, 8,           // SEMA claimed
                            287, 5, 3, 1, 7, 9,           // claimed again
                            287, 5, 3, 7, 1, 10,          // released
                            287, 6, 5, 3, 4, 11, 12, 13,  // CMP(MIN, MAX)
                            287, 7, 4, 1, 1, 14, 15,      // ALARM_A(IN, ACK)
                            287, 8, 5, 1, 1, 1, 16, 17,   // ALARM_M(IN, ACK, RST)
                            287, 9, 3, 1, 7, 18,          // FLIPFLOP(IN held TRUE)
                            287, 10, 9, 20, 21, 22, 23, 24, 25, 26, 27, 28,  // UNPACK8(0xA5)
                            287, 11, 5, 1, 7, 1, 29, 2,   // CTU(CU, PV -5)
                            287, 12, 5, 1, 1, 3, 30, 4})}};  // CTD(LD, PV -32768)
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  expectRunning({{2, 1, 1, "R_TRIG pulses once"},
                 {2, 2, 0, "F_TRIG never pulses"},
                 {0, 5, 0, "RS both"},
                 {0, 6, 1, "SR both"},
                 {0, 8, 0, "SEMA first claim"},
                 {0, 9, 1, "SEMA second claim"},
                 {0, 10, 0, "SEMA release"},
                 {0, 11, 0, "forced CMP LT"},
                 {0, 12, 0, "CMP EQ"},
                 {0, 13, 0, "CMP GT"},
                 {0, 14, 0, "ALARM_A active"},
                 {0, 15, 1, "ALARM_A acknowledged"},
                 {0, 16, 0, "ALARM_M active"},
                 {0, 17, 1, "ALARM_M acknowledged"},
                 {0, 18, 1, "FLIPFLOP toggled once"},
                 {0, 21, 1, "forced Q0 (written without the lock)"}, {0, 22, 0, "Q1"}, {0, 23, 1, "Q2"}, {0, 24, 0, "Q3"},
                 {0, 25, 0, "Q4"}, {0, 26, 1, "Q5"}, {0, 27, 0, "Q6"}, {0, 28, 1, "Q7"},
                 {0, 29, 1, "CTU Q with PV -5"},
                 {1, 2, 0, "CTU CV with PV -5"},
                 {0, 30, 1, "CTD Q loaded with MIN"},
                 {1, 4, -32768, "CTD CV loaded with MIN"}});
}

// Block moves that overlap (either way, in one array), refused counts and
// positions (0, negative, past either array) that copy nothing, byte
// strings shifted by bits, and the element count.
TEST_F(IecInstrE2E, BlockMovesAndByteShiftsAtTheirEdges) {
  t5img::App app = wide();
  // DINT 1..6 and 11..16 hold 1..6; DINT 7 and 17 stand just past them.
  for (uint16_t k = 1; k <= 6; ++k) app.init32.insert(app.init32.end(), {{k, k}, {uint16_t(10 + k), k}});
  app.init32.insert(app.init32.end(), {{7, 77}, {17, 77}, {20, 0}, {21, 1}, {22, 4}, {23, 0xFFFFFFFFu},
                                       {24, 3}, {25, 2}, {26, 256}, {27, 6}});
  app.init8 = {{2, 1}, {30, 0x80}, {31, 0x01}, {32, 0x80}, {33, 0x01}, {34, 0x80}, {35, 0x01}};
  // BOOL 1: done, BOOL 2 TRUE, BOOL 7 FALSE; the moves and shifts run in the
  // first cycle only.
  app.programs = {{counted({65, 1, 278,
                            285, 95, 9, 2, 2, 1, 6, 1, 6, 20, 21, 22,     // 0..3 -> 1..4, same array
                            285, 95, 9, 3, 2, 11, 6, 11, 6, 21, 20, 22,   // 1..4 -> 0..3, same array
                            285, 95, 9, 4, 2, 1, 6, 11, 6, 20, 20, 20,    // count 0
                            285, 95, 9, 5, 2, 1, 6, 11, 6, 20, 20, 23,    // count -1
                            285, 95, 9, 6, 2, 1, 6, 11, 6, 24, 20, 22,    // source 3 + 4 past 6
                            285, 95, 9, 7, 2, 1, 6, 11, 6, 20, 23, 21,    // destination -1
                            285, 134, 10, 8, 14, 30, 2, 20, 25, 21, 7, 7, 7,   // 0x80 0x01 left, bit-in 0
                            285, 134, 10, 9, 14, 32, 2, 20, 25, 21, 7, 2, 7,   // the same, rotating
                            285, 134, 10, 10, 14, 34, 2, 21, 25, 21, 7, 7, 7,  // past the array
                            285, 134, 10, 11, 14, 34, 2, 20, 25, 26, 7, 7, 7,  // 256 shifts
                            285, 134, 10, 12, 14, 34, 2, 20, 20, 21, 7, 7, 7,  // 0 bytes
                            261, 1,
                            285, 161, 4, 28, 2, 1, 6})}};                     // COUNTOF
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  std::vector<Want> wants = {{0, 2, 1, "move up"}, {0, 3, 1, "move down"}, {0, 4, 0, "count 0"},
                             {0, 5, 0, "count -1"}, {0, 6, 0, "source past"}, {0, 7, 0, "destination -1"},
                             {0, 8, 1, "MBSHIFT"}, {0, 9, 1, "MBSHIFT rotating"}, {0, 10, 0, "MBSHIFT past"},
                             {0, 11, 0, "MBSHIFT 256"}, {0, 12, 0, "MBSHIFT 0 bytes"},
                             {0, 30, 0x00, "shifted 0"}, {0, 31, 0x02, "shifted 1"},
                             {0, 32, 0x00, "rotated 0"}, {0, 33, 0x03, "rotated 1"},
                             {0, 34, 0x80, "untouched 0"}, {0, 35, 0x01, "untouched 1"},
                             {2, 28, 6, "COUNTOF"}, {2, 7, 77, "past the first array"},
                             {2, 17, 77, "past the second array"}};
  const int64_t up[] = {1, 1, 2, 3, 4, 6}, down[] = {2, 3, 4, 5, 5, 6};
  for (uint16_t k = 0; k < 6; ++k) {
    wants.push_back({2, uint16_t(1 + k), up[k], "moved up"});
    wants.push_back({2, uint16_t(11 + k), down[k], "moved down"});
  }
  expectRunning(wants);
}

// A damaged program: every one stops the application at its bad word (the
// cycle counter stays at 1) while the controller answers on; nothing runs
// past it and no sanitizer fires.
struct Damage {
  const char* name;
  std::vector<uint16_t> code;  // after the counter's increment
};

class IecDamagedCodeE2E : public IecInstrE2E, public ::testing::WithParamInterface<Damage> {};

TEST_P(IecDamagedCodeE2E, StopsTheApplicationOnly) {
  t5img::App app = wide();
  std::vector<uint16_t> code = {8, 31, 31, 30};
  for (uint16_t w : GetParam().code) code.push_back(w);
  code.insert(code.end(), {8, 29, 29, 30, 68});  // DINT 29: what ran past the bad word
  app.programs = {{code}};
  app.classes = {{1, "R_TRIG"}};
  app.instances = {{1}};
  app.lastInstance = 1;
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() == 1; }, 30)) << cycles();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(cycles(), 1);
  EXPECT_EQ(read(2, 29, 32), 0) << "code past the bad word ran";
  EXPECT_EQ(client_->getMode(), 2);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IecDamagedCodeE2E,
    ::testing::Values(Damage{"FunctionPastTheTable", {285, 222, 1, 5}},
                      Damage{"EmptyFunctionRow", {285, 0, 1, 5}},
                      Damage{"TooFewOperands", {285, 20, 1, 5}},
                      Damage{"OperandCountPastTheImage", {285, 20, 0xFFFF, 1, 2, 3}},
                      Damage{"UnknownOpcode", {15, 1, 1}},
                      Damage{"OpcodePastTheSet", {600, 1, 1}},
                      Damage{"OpcodeZero", {0, 1, 1}},
                      Damage{"OddJumpTarget", {67, 1}},
                      Damage{"JumpPastTheImage", {528, 0xFFFE}},
                      Damage{"JumpTablePastTheImage", {543, 20, 0xFFFF}},
                      Damage{"MissingBlockInstance", {287, 9, 2, 1, 2}},
                      Damage{"MissingCustomFunction", {286, 9, 1, 1, 2}},
                      Damage{"MissingProgram", {423, 9}},
                      Damage{"IndexPastItsTable", {8, 1, 1, 900}},
                      Damage{"BoundCheckFails", {422, 30, 0, 0}},
                      Damage{"ExternalPastItsTable", {426, 99, 1}}),
    [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// Hysteresis comparator and limit alarm with a steady input and a band of
// 0, a negative band and NaN: the outputs settle and never change again
// (a negative band is as wide as its size). Each output's changes are
// counted from cycle to cycle.
TEST_F(IecInstrE2E, HysteresisBlocksSettleWhateverTheirBand) {
  t5img::App app = wide();
  // REAL 1 = 10, 2 = 10, 3 = 0, 4 = -1, 5 = NaN, 6 = 10.5, 7 = 12.
  app.init32.insert(app.init32.end(), {{1, F(10)}, {2, F(10)}, {3, F(0)}, {4, F(-1)}, {5, kNaN},
                                       {6, F(10.5f)}, {7, F(12)}});
  app.classes = {{1, "HYSTER"}, {2, "LIM_ALRM"}};
  app.instances = {{1}, {1}, {1}, {1}, {2}, {2}, {2}};
  app.lastInstance = 7;
  // Outputs in BOOL 1..; their values of the cycle before in BOOL 21..;
  // changes counted in DINT 11.. (BOOL 41 the scratch flag).
  std::vector<uint16_t> code = {287, 1, 4, 1, 2, 3, 1,          // HYSTER(10, 10, EPS 0)
                                287, 2, 4, 6, 2, 4, 2,          // HYSTER(10.5, 10, EPS -1)
                                287, 3, 4, 1, 2, 4, 3,          // HYSTER(10, 10, EPS -1)
                                287, 4, 4, 7, 2, 5, 4,          // HYSTER(12, 10, EPS NaN)
                                287, 5, 7, 1, 1, 2, 3, 5, 6, 7,    // LIM_ALRM(H 10, X 10, L 10, EPS 0)
                                287, 6, 7, 2, 6, 1, 4, 8, 9, 10,   // LIM_ALRM(H 10, X 10.5, L 10, EPS -1)
                                287, 7, 7, 1, 5, 2, 5, 11, 12, 13};  // LIM_ALRM(X NaN, EPS NaN)
  for (uint16_t k = 1; k <= 13; ++k) {
    for (uint16_t w : {uint16_t(43), uint16_t(41), k, uint16_t(20 + k),  // changed := out XOR before
                       uint16_t(66), uint16_t(41), uint16_t(8),          // unchanged: skip the count
                       uint16_t(8), uint16_t(10 + k), uint16_t(10 + k), uint16_t(30),
                       uint16_t(44), uint16_t(20 + k), k})                // before := out
      code.push_back(w);
  }
  app.programs = {{counted(code)}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 10; }, 30)) << panel_->output();
  const Want wants[] = {{0, 1, 0, "HYSTER EPS 0 at the threshold"},   {0, 2, 0, "HYSTER 10.5 inside a band of 1"},
                        {0, 3, 0, "HYSTER at the threshold, EPS -1"}, {0, 4, 0, "HYSTER EPS NaN"},
                        {0, 5, 0, "LIM_ALRM QH at H"},                {0, 7, 0, "LIM_ALRM QL at L"},
                        {0, 8, 1, "LIM_ALRM QH above H"},             {0, 10, 0, "LIM_ALRM QL above L"},
                        {0, 11, 0, "LIM_ALRM QH of NaN"},             {0, 13, 0, "LIM_ALRM QL of NaN"}};
  for (const Want& w : wants) EXPECT_EQ(readWant(w), w.value) << w.what;
  for (uint16_t k = 1; k <= 13; ++k) EXPECT_LE(read(2, 10 + k, 32), 1) << "output " << k << " keeps changing";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace

namespace {

// Comparisons by signedness and NaN, TIME subtraction, BOOL NOT of a stored
// 2, jump tables past their entries, the period skip, locks of one class at
// a shared index, lock-checked array writes, edges and bit masks.
TEST_F(IecInstrE2E, InstructionRulesAtTheirEdges) {
  t5img::App app = wide();
  app.init8 = {{32, 200}, {33, 100}, {4, 2}, {16, 1}, {20, 0xFF}, {21, 0x0F}};
  app.initTime = {{2, 5}, {3, 7}};
  app.init32.insert(app.init32.end(), {{2, 5}, {3, 7}, {4, 2}, {5, 70000}, {6, 1}, {9, 0x80000000u},
                                       {10, 0x80000000u}, {12, kNaN}, {13, F(1)}, {16, 99}, {24, 3},
                                       {25, F(5)}, {26, 1}});
  app.init64 = {{1, ~0ull}, {3, kLNaN}};
  std::vector<uint16_t> code = {389, 1, 32, 33,      // BOOL 1 := SINT 200 > SINT 100
                                14, 1, 2, 3,         // TIME 5 - 7
                                12, 1, 2, 3,         // DINT 5 - 7
                                301, 2, 1, 2,        // LINT -1 > 0
                                556, 3, 1, 2,        // ULINT max > 0
                                3, 34, 4,            // NOT of a BOOL holding 2
                                20, 5, 12, 13,       // NaN > 1
                                28, 6, 12, 13,       // NaN >= 1
                                32, 7, 12, 12,       // NaN = NaN
                                37, 8, 12, 12,       // NaN <> NaN
                                341, 9, 3, 3,        // LREAL NaN <> NaN
                                273, 15,             // lock DINT 15
                                151, 15, 16,         // BOOL 15 := TRUE, lock-checked: not locked
                                152, 15, 16,         // DINT 15 := 99, lock-checked: locked
                                273, 20, 273, 23,    // lock REAL elements 0 and 3 of DINT 20..
                                168, 20, 24, 25,     // element 3 := 5.0: skipped
                                168, 20, 26, 25,     // element 1 := 5.0
                                197, 17, 16, 18,     // rising edge of a TRUE BOOL
                                66, 17, 8, 8, 8, 8, 30,
                                511, 19, 9, 10,      // (0x80000000 AND 0x80000000) <> 0
                                515, 11, 10, 16,     // DINT 11 OR mask
                                513, 20, 21, 22,     // USINT 0xFF AND NOT 0x0F
                                271, 0, 0x1234, 0x5678};  // immediate to the CT item none selected
  // Jump tables: entry 2 of 2 and 70,000 (= 4,464) of 3 go on; entry 1
  // jumps over the trap flag.
  const size_t table1 = code.size();
  code.insert(code.end(), {543, 4, 2, 0, 0, 543, 5, 3, 0, 0, 0, 543, 6, 2, 0, 0, 261, 12});
  const uint16_t ok = static_cast<uint16_t>(2 * code.size());
  code.insert(code.end(), {261, 11, 8, 31, 31, 30,  // the cycle counter
                           421, 3, 0,               // one cycle in three from here
                           8, 7, 7, 30, 68});
  const uint16_t trap = static_cast<uint16_t>(2 * code.size());
  code.insert(code.end(), {261, 10, 68});
  for (size_t k : {table1 + 3, table1 + 4, table1 + 8, table1 + 9, table1 + 10, table1 + 14}) code[k] = trap;
  code[table1 + 15] = ok;
  app.programs = {{code}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 12; }, 30)) << panel_->output();
  const Want wants[] = {{0, 1, 1, "SINT 200 > 100"}, {5, 1, 0, "TIME 5 - 7"}, {2, 1, -2, "DINT 5 - 7"},
                        {0, 2, 0, "LINT -1 > 0"}, {0, 3, 1, "ULINT max > 0"}, {0, 34, 0, "NOT 2"},
                        {0, 5, 0, "NaN > 1"}, {0, 6, 0, "NaN >= 1"}, {0, 7, 0, "NaN = NaN"},
                        {0, 8, 1, "NaN <> NaN"}, {0, 9, 1, "LREAL NaN <> NaN"},
                        {0, 15, 1, "8-bit write at a 32-bit lock"}, {2, 15, 0, "locked DINT"},
                        {2, 23, 0, "locked element"}, {2, 21, F(5), "free element"},
                        {2, 8, 1, "one rising edge"}, {0, 19, 1, "test mask"},
                        {2, 11, INT32_MIN, "set mask"}, {0, 20, 0xF0, "clear mask"},
                        {0, 10, 0, "a jump table jumped past its entries"}, {0, 11, 1, "jump table entry 1"},
                        {0, 12, 0, "jump table entry 1 fell through"}};
  for (const Want& w : wants) EXPECT_EQ(readWant(w), w.value) << w.what;
  // The cycles run on between the reads: the count taken once in three lies
  // between a third of the cycles before and a third of those after it.
  const int64_t before = cycles();
  const int64_t third = read(2, 7, 32);
  const int64_t after = cycles();
  EXPECT_GE(static_cast<double>(third), before / 3.0 - 2.0) << before << " " << after;
  EXPECT_LE(static_cast<double>(third), after / 3.0 + 2.0) << before << " " << after;
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Addresses in the complex-type segment (553) of offsets at the DINT range's
// ends: the sum wraps at 32 bits like the device's pointer sum, and the
// application runs on (it was a signed overflow, which ends the sanitized
// process).
TEST_F(IecInstrE2E, SegmentAddressesOfOffsetsAtTheEndsWrap) {
  t5img::App app = wide();
  app.ctSegSize = 16;
  app.init32.insert(app.init32.end(), {{1, 0x7FFFFFFFu}, {4, 0xFFFFFFFFu}, {7, 0x80000000u}});
  app.programs = {{counted({553, 2, 1,     // DINT 2 := segment + MAX
                            553, 3, 5,     // DINT 3 := segment + 0
                            553, 6, 4,     // DINT 6 := segment - 1
                            553, 8, 7})}};  // DINT 8 := segment + MIN
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 3; }, 30)) << panel_->output();
  const uint32_t segment = static_cast<uint32_t>(read(2, 3, 32));
  EXPECT_GT(segment, 0u);
  EXPECT_EQ(static_cast<uint32_t>(read(2, 2, 32)), segment + 0x7FFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(read(2, 6, 32)), segment - 1u);
  EXPECT_EQ(static_cast<uint32_t>(read(2, 8, 32)), segment + 0x80000000u);
  const int64_t c = cycles();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return cycles() > c; }, 30)) << "the application stopped";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace

namespace {

// A block or custom function called with fewer operands than it reads, as
// the last instruction of a damaged code image (its program's code moved to
// the image's end): the operands it reads past the image read as 0 (the
// never-used variable 0), nothing is read outside the image, and the
// application runs on.
struct ShortCall {
  const char* name;
  std::vector<uint16_t> call;
};

class IecShortCallE2E : public IecInstrE2E, public ::testing::WithParamInterface<ShortCall> {};

TEST_P(IecShortCallE2E, OperandsPastTheImageReadAsZero) {
  t5img::App app = wide();
  app.classes = {{1, "CMP"}};
  app.instances = {{1}};
  app.lastInstance = 1;
  app.customFunctions = {"LIM"};
  t5img::Body image = t5img::Image(app);
  // Program 1's row (its code offset first) is named by word 14 of the header.
  const uint32_t row = le32(image, 4 * 14), codeAt = static_cast<uint32_t>(image.size());
  std::vector<uint16_t> code = {8, 31, 31, 30};
  code.insert(code.end(), GetParam().call.begin(), GetParam().call.end());
  for (uint16_t w : code) image.insert(image.end(), {uint8_t(w), uint8_t(w >> 8)});
  for (int k = 0; k < 4; ++k) image[row + k] = static_cast<uint8_t>(codeAt >> (8 * k));
  ASSERT_NO_FATAL_FAILURE(startWithImage(image));
  // The code ends without a return: the run stops at the image's end, so
  // the counter counts one cycle and the controller answers on.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() == 1; }, 30)) << panel_->output();
  EXPECT_EQ(client_->getMode(), 2);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

INSTANTIATE_TEST_SUITE_P(Cases, IecShortCallE2E,
                         ::testing::Values(ShortCall{"BlockWithoutOperands", {287, 1, 0}},
                                           ShortCall{"CustomFunctionWithOneOperand", {286, 1, 0, 5}}),
                         [](const ::testing::TestParamInfo<ShortCall>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The application's options: logical right shifts for every width, and
// R_TRIG instances that start with CLK seen TRUE (no pulse for a CLK
// already TRUE in the first cycle).
TEST_F(IecInstrE2E, OptionsOfTheImageSetShiftsAndFirstEdges) {
  t5img::App app = wide();
  app.init8 = {{1, 1}, {5, 0x80}, {6, 1}};
  app.init16 = {{5, 0x8000}, {6, 15}};
  app.init32.insert(app.init32.end(), {{2, 1}, {13, 0xFFFFFFF8u}});
  app.init64 = {{5, 0x8000000000000000ull}, {6, 63}};
  app.classes = {{1, "R_TRIG"}};
  app.instances = {{1}};
  app.lastInstance = 1;
  app.programs = {{counted({287, 1, 2, 1, 2,            // R_TRIG(TRUE from the first cycle)
                            66, 2, 8, 8, 1, 1, 30,      // count its pulses
                            285, 34, 3, 7, 13, 2,       // SHR(-8, 1)
                            285, 88, 3, 4, 5, 6,        // SHRB(0x80, 1)
                            285, 84, 3, 4, 5, 6,        // SHRW(0x8000, 15)
                            285, 209, 3, 4, 5, 6})}};   // SHR64(MIN, 63)
  t5img::Body image = t5img::Image(app);
  // The initial-values section (word 9 of the header) keeps the option bits at +40.
  image[le32(image, 4 * 9) + 40] |= 2 | 4;
  ASSERT_NO_FATAL_FAILURE(startWithImage(image));
  expectRunning({{2, 1, 0, "R_TRIG pulses"},
                 {2, 7, 2147483644, "SHR -8 by 1"},
                 {0, 4, 0x40, "SHRB 0x80 by 1"},
                 {1, 4, 1, "SHRW 0x8000 by 15"},
                 {3, 4, 1, "SHR64 MIN by 63"}});
}

}  // namespace
