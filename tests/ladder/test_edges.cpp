// Instructions at the limits of their values and at the end of the register
// file, each program run from a cleared register file on the decoded form
// and on the interpreter: both leave the same registers, stacks and result,
// and the flags and values the instructions define.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ladder_fixture.h"

namespace {

class EdgeValues : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    Corvane_SetRuntime(0);
  }
  struct State {
    std::vector<uint16_t> regs;
    std::vector<uint8_t> l;
    std::vector<uint16_t> w;
    long lp = 0, wp = 0;
    int result = 0;
  };
  // `scans` scans of the program from a cleared register file, the first one
  // a first scan, on one path.
  State runOn(const LadderImage& image, bool decoded, int scans) {
    PlcReg_ClearWords(0, PLC_REG_WORDS - 1);
    std::memset(l_stack, 0, sizeof l_stack);
    std::memset(w_stack, 0, sizeof w_stack);
    LadDecode_Enable(decoded);
    LadderInstall(image);
    SysBitSet(SB_FIRST_SCAN, true);
    // Both runs start at the same phase of the timers' 14-bit stamps: their
    // clock is the free-running count, none of it taken off between runs.
    lad_timer_pause = 0;
    lad_timer_ran = false;
    advanceCounts(16384 - FPGA_GetFrt() % 16384);
    State s;
    const uint32_t runs = LadDecode_Info().runs;
    for (int k = 0; k < scans; ++k) {
      advanceCounts(1234);
      s.result = LadderScan();
    }
    EXPECT_EQ(LadDecode_Info().runs - runs, decoded ? static_cast<uint32_t>(scans) : 0u);
    s.regs.assign(plc_reg, plc_reg + PLC_REG_WORDS);
    s.l.assign(l_stack, l_stack + LAD_LSTACK);
    s.w.assign(w_stack, w_stack + LAD_WSTACK);
    s.lp = l_ptr - l_stack;
    s.wp = w_ptr - w_stack;
    return s;
  }
  // Runs the program on both paths, which must agree and reach END; returns
  // the decoded path's state.
  State both(const std::string& source, bool mode16, int scans) {
    SCOPED_TRACE(std::string(mode16 ? "16-bit operands: " : "32-bit operands: ") + source);
    const LadderImage image = Ladder(source, mode16);
    State d = runOn(image, true, scans);
    State i = runOn(image, false, scans);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(i.result, -1);
    // The scan's free-running count (system registers 149-150) moves on.
    for (uint32_t w : {127u + 149u, 127u + 150u}) d.regs[w] = i.regs[w] = 0;
    if (d.regs != i.regs) {
      uint32_t w = 0;
      while (d.regs[w] == i.regs[w]) ++w;
      ADD_FAILURE() << "register word " << w << ": decoded " << d.regs[w] << ", interpreted " << i.regs[w];
    }
    EXPECT_EQ(d.l, i.l);
    EXPECT_EQ(d.w, i.w);
    EXPECT_EQ(d.lp, i.lp);
    EXPECT_EQ(d.wp, i.wp);
    return d;
  }
  static std::string bitOut(int n) { return "OUT R" + std::to_string(2600 + n / 16) + "." + std::to_string(n % 16); }
};

// Every pair of operands at the limits of their type through each 16-bit and
// 32-bit operation and comparison, from registers (the fused records of the
// decoded form) and as a rung's contact; and every conversion of a source at
// its limits.
TEST_F(EdgeValues, OperationsAndConversionsAtTheLimitsAgreeOnBothPaths) {
  std::vector<std::string> programs;
  const char* vals16[] = {"#0", "#1", "#0x7FFF", "#0x8000", "#0xFFFF", "#16", "#15", "#32", "#255", "#256"};
  const char* ops16[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "AND16", "OR16", "XOR16", "SHL", "SHR", "ROL", "ROR",
                         "EQ", "NE", "LT", "GT", "LE", "GE", "GTU16", "GEU16", "MULU8", "DIVU8", "MULU16",
                         "DIVU16", "ADDS8", "SUBS8", "MULS8", "DIVS8", "SHLU8", "SHRU8", "ROLU8", "RORU8",
                         "GTU8", "GEU8", "EQS8", "GTS8", "GES8", "ADDU #32", "SUBU #32", "MODU #32"};
  // Comparisons leave nothing on the word stack to store.
  auto compares = [](const std::string& op) {
    return op.find("EQ") == 0 || op.find("NE") == 0 || op.find("LT") == 0 || op.find("GT") == 0 ||
           op.find("LE") == 0 || op.find("GE") == 0;
  };
  for (const char* op : ops16) {
    const std::string store = compares(op) ? "" : "; STW R";
    std::string s;
    int n = 0;
    for (const char* a : vals16)
      for (const char* b : vals16) {
        const std::string ra = "R" + std::to_string(2000 + 2 * n), rb = "R" + std::to_string(2001 + 2 * n);
        s += std::string("MOVI ") + ra + " " + a + "; MOVI " + rb + " " + b + "\n";
        s += "LD R0.0; NOT; LDW " + ra + "; LDW " + rb + "; " + op +
             (store.empty() ? "" : store + std::to_string(2400 + n)) + "; " + bitOut(n) + "\n";
        s += "LD R0.1; LDW " + ra + "; LDW " + rb + "; " + op +
             (store.empty() ? "" : store + std::to_string(2500 + n)) + "; " + bitOut(n + 112) + "\n";
        ++n;
      }
    programs.push_back(s + "END");
  }
  const char* vals32[] = {"#0", "#1", "#0x7FFFFFFF", "#0x80000000", "#0xFFFFFFFF", "#32", "#31",
                          "#0x7FC00000", "#0x7F800000", "#0xFF800000", "#0x7F7FFFFF", "#0x3F800000", "#0x80000001"};
  const char* ops32[] = {"ADDD", "SUBD", "MULD", "DIVD", "MODD", "AND32", "OR32", "XOR32", "SHL32", "SHR32",
                         "ROL32", "ROR32", "ADDR", "SUBR", "MULR", "DIVR", "FMODR", "POWR", "EQD", "NED", "LTD",
                         "GTD", "LED", "GED", "EQR", "NER", "LTR", "GTR", "LER", "GER", "GTU32", "GEU32",
                         "MULU32", "DIVU32", "ADDU #160", "SUBU #160", "MODU #160"};
  for (const char* op : ops32) {
    const std::string store = compares(op) ? "" : "; STD R";
    std::string s;
    int n = 0;
    for (const char* a : vals32)
      for (const char* b : vals32) {
        const std::string ra = "R" + std::to_string(3000 + 4 * n), rb = "R" + std::to_string(3002 + 4 * n);
        s += std::string("MOVID ") + ra + " " + a + "; MOVID " + rb + " " + b + "\n";
        s += "LD R0.0; NOT; LDD " + ra + "; LDD " + rb + "; " + op +
             (store.empty() ? "" : store + std::to_string(4000 + 2 * n)) + "; " + bitOut(n) + "\n";
        s += "LD R0.1; LDD " + ra + "; LDD " + rb + "; " + op +
             (store.empty() ? "" : store + std::to_string(4400 + 2 * n)) + "; " + bitOut(n + 176) + "\n";
        ++n;
      }
    programs.push_back(s + "END");
  }
  {
    // Sources: bytes, words and double words at their limits, NaN, the
    // infinities, 2^31, -2^31, 2^32, -0.5, 255.9, -129.0, 65535.0 and -0.0.
    const char* sources[] = {"#0", "#0x7F", "#0x80", "#0xFF", "#0x7FFF", "#0x8000", "#0xFFFF", "#0x10000",
                             "#0x7FFFFFFF", "#0x80000000", "#0xFFFFFFFF", "#0x7FC00000", "#0x7F800000",
                             "#0xFF800000", "#0x4F000000", "#0xCF000000", "#0x4F800000", "#0xBF000000",
                             "#0x437FE666", "#0xC3010000", "#0x477FFF00", "#0x80000000"};
    const int oneWord[] = {75, 77, 300, 303, 305, 308, 310, 311, 313, 314, 315, 317, 318, 319, 320, 324, 327, 329, 330, 331};
    std::string s;
    int n = 0;
    for (int op : {75, 76, 77, 78, 79, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314,
                   315, 316, 317, 318, 319, 320, 321, 324, 325, 326, 327, 328, 329, 330, 331})
      for (const char* v : sources) {
        const bool byteSource = (op >= 300 && op <= 304) || (op >= 324 && op <= 328);
        bool one = false;
        for (int w : oneWord) one = one || op == w;
        const uint32_t at = 2000 + 2 * n;
        s += "MOVID R" + std::to_string(at) + " " + v + "\n";
        s += "LD R0.0; NOT; CVT " + std::to_string(op) + (byteSource ? " Y" : " R") +
             std::to_string(byteSource ? 2 * at : at) + (one ? "; STW R" : "; STD R") + std::to_string(4000 + 2 * n) +
             "; " + bitOut(n) + "\n";
        ++n;
      }
    programs.push_back(s + "END");
  }
  for (const std::string& p : programs)
    for (bool mode16 : {true, false}) both(p, mode16, 1);
}

// Timers and counters at presets 0 and at the limits of their type, on the
// third scan. Flags in R2600 (timers) and R2601 (counters).
TEST_F(EdgeValues, TimersAndCountersAtPresetZeroAndTheirLimits) {
  const std::string program =
      "MOVI R2300 #0x8000; MOVI R2301 #0x7FFF; MOVID R2302 #0x80000000; MOVID R2304 #0x7FFFFFFF\n"
      "LD R0.0; NOT; TON 1ms R2100 #0; OUT R2600.0\n"
      "LD R0.0; NOT; TON 1ms R2102 #65535; OUT R2600.1\n"
      "LD R0.0; NOT; TON 10ms R2104 R2300; OUT R2600.2\n"
      "LD R0.0; NOT; TON 10ms R2106 R2301; OUT R2600.3\n"
      "LD R0.0; TOF 1ms R2108 #0; OUT R2600.4\n"
      "LD R0.0; TOF 1s R2110 #65535; OUT R2600.5\n"
      "LD R0.0; NOT; TMR 1ms R0.1 R2112 #0; OUT R2600.6\n"
      "LD R0.0; NOT; TIMER 469 R2114 #0; OUT R2600.7\n"
      "LD R0.0; NOT; TIMER 468 R2117 R2302; OUT R2600.8\n"
      "LD R0.0; NOT; TIMER 468 R2120 R2304; OUT R2600.9\n"
      "LD R0.0; TIMER 471 R2123 #0x7FFFFFFF; OUT R2600.10\n"
      "LD R0.0; NOT; TIMER 467 R0.1 R2126 #0x80000000; OUT R2600.11\n"
      "LD R0.0; NOT; TIMER 467 R0.1 R2129 #0xFFFFFFFF; OUT R2600.12\n"
      "LD R0.0; NOT; CTU R0.1 R2140 #0; OUT R2601.0\n"
      "LD R0.0; NOT; CTU R0.1 R2142 #65535; OUT R2601.1\n"
      "LD R0.0; NOT; CTD R0.0 R2144 #0; OUT R2601.2\n"
      "LD R0.0; NOT; CTD R0.0 R2146 R2300; OUT R2601.3\n"
      "LD R0.0; NOT; CTD R0.0 R2148 #0x8000; OUT R2601.4\n"
      "LD R0.0; NOT; CTR32 0 R0.1 R2150 R2302; OUT R2601.5\n"
      "LD R0.0; NOT; CTR32 3 R0.0 R2153 #0x80000000; OUT R2601.6\n"
      "LD R0.0; NOT; CTR32 2 R0.1 R2156 R2302; OUT R2601.7\n"
      "END";
  for (bool mode16 : {true, false}) {
    const State s = both(program, mode16, 3);
    // Done at once: preset 0, a negative register preset, an off-delay
    // whose input is off; still timing: 65535 ms, 32767 x 10 ms, 2^31 - 1 ms.
    EXPECT_EQ(s.regs[2600], 0x1DC5) << std::hex << s.regs[2600];
    EXPECT_EQ(s.regs[2104], 0x8000) << "held at the (negative) preset";
    EXPECT_EQ(s.regs[2110], 0xFFFF) << "the 16-bit off-delay starts at its preset";
    EXPECT_EQ(s.regs[2117] | s.regs[2118] << 16, 0x80000000u);
    EXPECT_EQ(s.regs[2129] | s.regs[2130] << 16, 0xFFFFFFFFu);
    // One count each (the input stays on): only the up counter whose preset
    // lies past 32767 is not done.
    EXPECT_EQ(s.regs[2601], 0x00FD) << std::hex << s.regs[2601];
    EXPECT_EQ(s.regs[2140], 1);
    EXPECT_EQ(s.regs[2148], 0xFFFF);
    EXPECT_EQ(s.regs[2153] | s.regs[2154] << 16, 0xFFFFFFFFu);
  }
}

// Indexed access, pointers, array and block moves and fills at the last
// words of the register file (32-bit operands reach them), with indexes of
// 0, 1, the largest allowed and 0xFFFF, and pointers that wrap. Flags in
// R2600-R2602 (case n in bit n % 16 of R2600 + n / 16).
TEST_F(EdgeValues, ArraysAndPointersAtTheEndOfTheRegisterFile) {
  const char* cases[] = {
      "LDIX R52200 R2300; STW R2400",                      // 0: index 0xFFFF
      "LDIX R52223 R2302; STW R2401",                      // 1: the last word of the general area
      "LDIXD R52223 R2302; STD R2402",                     // 2: straddles it
      "LDIXD R1984 R2304; STD R2404",                      // 3: element 25120
      "LDI #7; STIX R52223 R2302",                         // 4
      "LDID #7; STIXD R52223 R2302",                       // 5: through PlcReg_Set, into the window
      "LDI #7; STIX SR1 R2302",                            // 6: a system register, checked
      "LDI #7; STIX8 Y104447 R2302",                       // 7: the last byte of the linear range
      "LDI #7; STIX8 Y104448 R2302",                       // 8: maps to nothing
      "LDIX8 Y104447 R2302; STW R2406",                    // 9
      "LDIX8 Y0 R2300; STW R2407",                         // 10: byte 65534
      "PTRX R2410 Y100 R2306",                             // 11: index -1
      "PTRX R2412 Y0 R2306; PLD R2412 #0; STW R2414",      // 12: pointer 0xFFFFFFFF
      "PTRX R2416 Y0 R2308; PLDD R2416 #0xFFFF; STD R2418",  // 13
      "PTR R2420 Y109175 #0; PLD R2420 #0; STW R2422",     // 14: a word on the last byte
      "PTR R2424 Y109175 #0; PLD8 R2424 #0; STW R2426",    // 15
      "AGET R2430 R2303 #1",                               // 16: register number 50240
      "AGET R2430 R2303 #2",                               // 17
      "APUT R2303 R2430 #0",                               // 18
      "ACOPY R2300 R2302 #1",                              // 19: register number 0xFFFF
      "TYPED 97 #4 #4 R2440 R54580 #2 R2302",              // 20: the last four words
      "TYPED 97 #4 #4 R2440 R54500 #2 R2300",              // 21: index 0xFFFF
      "TYPED 98 #1 #8 Y109170 Y4800 #6 R2302",             // 22: a byte past the end
      "TYPED 99 #5 #0 R54580 R54580 #8 R2302 R2300",       // 23
      "TYPED 99 #2 #3 R2440 R2442 #4",                     // 24: register number 0
      "TYPED 97 #1 #1 Y4800 Y4606 #7",                     // 25: bytes past register number 50240
      "TYPED 91 #1 #0 Y109170 Y109171 #6",                 // 26
      "TYPED 91 #4 #0 R54585 R54584 #3",                   // 27: upward overlap to the last word
      "BMOV R54580 R54581 #7",                             // 28
      "BMOV R54581 R54580 #7",                             // 29
      "BMOV R54581 R54580 #8",                             // 30: one word past the end
      "FILLI R54580 #3 #8",                                // 31
      "FILL R54580 R2300 #9",                              // 32
      "FILLI R54587 #3 #0xFFFF",                           // 33
  };
  std::string s =
      "MOVI R2300 #0xFFFF; MOVI R2301 #0; MOVI R2302 #1; MOVI R2303 #50240; MOVI R2304 #25120\n"
      "MOVID R2306 #0xFFFFFFFF; MOVID R2308 #0x80000000\n";
  int n = 0;
  for (const char* c : cases) s += "LD R0.0; NOT; " + std::string(c) + "; " + bitOut(n++) + "\n";
  const State r = both(s + "END", false, 3);
  const uint64_t flags = r.regs[2600] | static_cast<uint64_t>(r.regs[2601]) << 16 | static_cast<uint64_t>(r.regs[2602]) << 32;
  const bool expected[] = {false, true, false, true,  true,  true,  true,  true,  false, true,  true,  true,
                           false, false, false, true, true,  false, true,  false, true,  false, false, false,
                           false, false, false, true, true,  true,  false, true,  false, false};
  for (int k = 0; k < n; ++k) EXPECT_EQ((flags >> k) & 1u, expected[k] ? 1u : 0u) << "case " << k << ": " << cases[k];
  EXPECT_EQ(r.regs[2401], 0x0707);  // R52223 after cases 4, 5 and 7 of the scan before
  EXPECT_EQ(r.regs[2406], 7);
  EXPECT_EQ(r.regs[2410], 99);
  EXPECT_EQ(r.regs[2412] | r.regs[2413] << 16, 0xFFFFFFFFu);
  EXPECT_EQ(r.regs[2414], 0);
  EXPECT_EQ(r.regs[127 + 1], 7);
  for (uint32_t w = 54580; w < PLC_REG_WORDS; ++w) EXPECT_EQ(r.regs[w], 3) << "word " << w;
}

// Byte strings, text lengths and the text conversions at the end of the
// register file and at the limits of their values and widths (32-bit
// operands). The text "213-" stands at byte 4600.
TEST_F(EdgeValues, TextsAndTextConversionsAtTheirLimits) {
  const char* cases[] = {
      "STRCMP #0 Y4600 Y109175",                          // 0: nothing to compare
      "STRCMP #2 Y4600 Y109175",                          // 1: past the end
      "STRMOV #1 Y109175 Y4600",                          // 2: the last byte
      "STRMOV #2 Y109175 Y4600",                          // 3
      "STRMOV #0xFFFF Y9000 Y9600",                       // 4: 65535 bytes
      "STRMOV #3 Y4601 Y4600",                            // 5: overlapping: "2213"
      "STRLEN R2400 Y109175",                             // 6: no NUL before the end
      "STRVAL R2401 Y4600 #0",                            // 7
      "STRVAL R54587 Y4600 #1",                           // 8: a double word past the end
      "STRVAL R2402 Y4600 #2",                            // 9
      "NUMSTR Y7000 R2304 #1 #2 #11 \"%d\"",              // 10: INT_MIN with 2 decimals, 12 characters
      "NUMSTR Y7100 R2304 #1 #2 #12 \"%d\"",              // 11
      "NUMSTR Y7200 R2306 #2 #0 #20 \"%f\"",              // 12: NaN
      "NUMSTR Y7300 R2308 #2 #0 #20 \"%e\"",              // 13: infinity
      "NUMSTR Y7400 R2310 #2 #0 #39 \"%f\"",              // 14: the largest REAL, 46 characters
      "NUMSTR Y7500 R2312 #2 #0 #39 \"%e\"",              // 15: the most negative REAL
      "NUMSTR Y7600 R2304 #0 #65535 #39 \"%d\"",          // 16: 65535 decimals
      "NUMSTR Y7700 R2304 #1 #38 #39 \"%d\"",             // 17: 41 characters
      "NUMSTR Y109170 R2304 #1 #0 #5 \"%x\"",             // 18: cut to the last byte
      "NUMSTR Y7800 R2304 #1 #0 #40 \"%d\"",              // 19: W past the buffer
      "NUMSTR Y7900 R2304 #1 #0 #30 \"%30d%%\"",          // 20: 31 characters
      "NUMSTR Y8000 R2304 #1 #0 #30 \"%s\"",              // 21: not a number's conversion
      "NUMSTR Y54000 R54587 #1 #0 #30 \"%d\"",            // 22: a double word past the end
      "U64STR Y109160 R2304",                             // 23: 20 bytes from 16 before the end
      "U64STR Y7950 R54584",                              // 24: the last four words
  };
  std::string s =
      "MOVI R2300 #0x3132; MOVI R2301 #0x2D33; MOVI R2302 #0; MOVID R2304 #0x80000000; MOVID R2306 #0x7FC00000\n"
      "MOVID R2308 #0x7F800000; MOVID R2310 #0x7F7FFFFF; MOVID R2312 #0xFF7FFFFF\n";
  int n = 0;
  for (const char* c : cases) s += "LD R0.0; NOT; " + std::string(c) + "; " + bitOut(n++) + "\n";
  const State r = both(s + "END", false, 3);
  const uint32_t flags = r.regs[2600] | r.regs[2601] << 16;
  const bool expected[] = {true,  false, true,  false, true,  true,  false, true,  false, true,  false, true,  false,
                           false, false, true,  false, false, false, false, false, false, false, false, true};
  for (int k = 0; k < n; ++k) EXPECT_EQ((flags >> k) & 1u, expected[k] ? 1u : 0u) << "case " << k << ": " << cases[k];
  auto text = [&](uint32_t byte) {
    std::string t;
    for (uint32_t b = byte; b < PLC_REG_BYTES; ++b) {
      const uint8_t c = static_cast<uint8_t>(b % 2 ? r.regs[b / 2] >> 8 : r.regs[b / 2]);
      if (!c) break;
      t += static_cast<char>(c);
    }
    return t;
  };
  EXPECT_EQ(r.regs[2401], 2213);
  EXPECT_EQ(r.regs[2402] | r.regs[2403] << 16, bitsOf(2213.0f));
  EXPECT_EQ(text(7000), "-21474836.4");
  EXPECT_EQ(text(7100), "-21474836.48");
  for (uint32_t b : {7200u, 7300u, 7400u, 7600u, 7700u, 7800u, 109160u}) EXPECT_EQ(text(b), "") << "byte " << b;
  EXPECT_EQ(text(7500), "-3.402823e+38");
  EXPECT_EQ(text(7900), std::string(19, ' ') + "-2147483648");
  EXPECT_EQ(text(109170), "80000");
  EXPECT_EQ(text(7950), "13563782407651328");  // "800" NUL from the end of case 18
}

}  // namespace
