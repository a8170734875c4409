// The decoded form against the interpreter: random programs scanned both ways
// from the same state agree in every register; a form is used only for the
// program and operand mode it was built for; a form that would not fit its
// arena leaves the program to the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "ladder_fixture.h"

namespace {

class DecodedForm : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    Corvane_SetRuntime(0);
  }
};

// Everything a scan can change that the comparison looks at, or that the
// next scan starts from.
struct ScanState {
  std::vector<uint16_t> regs, old;
  uint8_t lstack[LAD_LSTACK];
  uint16_t wstack[LAD_WSTACK];
  LadderPos calls[LAD_CALLS];
  long lp, wp;
  int8_t depth;
  uint16_t alarmStatus, oldScreen;
  int16_t tmpI;
  int32_t scanTime, scanRest;
  uint32_t frt, timerPause;
  bool timerRan;
  int result;

  void save() {
    regs.assign(plc_reg, plc_reg + PLC_REG_WORDS);
    old.assign(old_reg, old_reg + PLC_REG_WORDS);
    std::memcpy(lstack, l_stack, sizeof lstack);
    std::memcpy(wstack, w_stack, sizeof wstack);
    std::memcpy(calls, call_stack, sizeof calls);
    lp = l_ptr - l_stack;
    wp = w_ptr - w_stack;
    depth = call_stack_index;
    alarmStatus = alarm_status;
    oldScreen = old_change_screen;
    tmpI = tmp_i;
    scanTime = local_scan_time;
    scanRest = local_scan_time_rm;
    frt = local_frt_100us;
    timerPause = lad_timer_pause;
    timerRan = lad_timer_ran;
  }
  void restore() const {
    std::memcpy(plc_reg, regs.data(), sizeof plc_reg);
    std::memcpy(old_reg, old.data(), sizeof old_reg);
    std::memcpy(l_stack, lstack, sizeof lstack);
    std::memcpy(w_stack, wstack, sizeof wstack);
    std::memcpy(call_stack, calls, sizeof calls);
    l_ptr = l_stack + lp;
    w_ptr = w_stack + wp;
    call_stack_index = depth;
    alarm_status = alarmStatus;
    old_change_screen = oldScreen;
    tmp_i = tmpI;
    local_scan_time = scanTime;
    local_scan_time_rm = scanRest;
    local_frt_100us = frt;
    lad_timer_pause = timerPause;
    lad_timer_ran = timerRan;
  }
};

// One scan on the decoded form and, from the same state, one on the
// interpreter (`scan` runs it); the decoded form must have run.
void ScanBoth(const std::function<int()>& scan, ScanState& decoded, ScanState& interpreted) {
  ScanState before;
  before.save();
  const uint32_t runs = LadDecode_Info().runs;
  LadDecode_Enable(true);
  decoded.result = scan();
  decoded.save();
  ASSERT_EQ(runs + 1, LadDecode_Info().runs);
  before.restore();
  LadDecode_Enable(false);
  interpreted.result = scan();
  interpreted.save();
}

// Both paths left the same result, registers, stacks and calls.
void ExpectSameScan(const ScanState& decoded, const ScanState& interpreted) {
  ASSERT_EQ(decoded.result, interpreted.result);
  for (uint32_t w = 0; w < PLC_REG_WORDS; ++w)
    ASSERT_EQ(decoded.regs[w], interpreted.regs[w]) << "register word " << w;
  ASSERT_EQ(decoded.old, interpreted.old);
  ASSERT_EQ(decoded.lp, interpreted.lp);
  ASSERT_EQ(decoded.wp, interpreted.wp);
  ASSERT_EQ(0, std::memcmp(decoded.lstack, interpreted.lstack, sizeof decoded.lstack));
  ASSERT_EQ(0, std::memcmp(decoded.wstack, interpreted.wstack, sizeof decoded.wstack));
  ASSERT_EQ(decoded.depth, interpreted.depth);
  ASSERT_EQ(0, std::memcmp(decoded.calls, interpreted.calls, sizeof(LadderPos) * decoded.depth));
  ASSERT_EQ(decoded.alarmStatus, interpreted.alarmStatus);
}

// Random programs made of the pieces the decoder fuses or resolves, with
// their operands in the program's mode, mixed with raw tokens. Jumps and
// calls only go forward, so every scan ends. Opcodes whose routines keep
// state outside the register file and the ladder's statics (serial, files,
// recipes, CANopen, keys, clock and network ID, PID, the text counters) are
// left out: running them twice would compare more than the two paths.
class Generator {
 public:
  explicit Generator(uint32_t seed) : seed_(seed) {}

  std::vector<uint16_t> program(bool mode16) {
    m16_ = mode16;
    t_.clear();
    size_t pieces = 1 + next() % 40;
    for (size_t k = 0; k < pieces; ++k) piece();
    if (next() % 8) t_.push_back(9);
    return t_;
  }

 private:
  uint32_t seed_;
  bool m16_ = true;
  std::vector<uint16_t> t_;

  uint32_t next() {
    seed_ = seed_ * 1103515245u + 12345u;
    return seed_ >> 8;
  }
  bool chance(uint32_t n) { return next() % n == 0; }

  // Register words 0..95 (bits of 0..63 are the contacts' inputs), now and
  // then an escape, a window word or an address outside the register file.
  void word(uint32_t span = 1) {
    uint32_t w = next() % 96;
    if (m16_) {
      if (chance(12)) {
        t_.push_back(next() & 1 ? 1776 : 1777);
        t_.push_back(static_cast<uint16_t>(next() % 0x10000 / 16 * 16));
      } else {
        t_.push_back(static_cast<uint16_t>(1024 + 16 * w));
      }
      return;
    }
    uint32_t a = 1024 + 16 * w;
    if (chance(12)) a = 0x10008000u + 16 * (next() % 1024);
    if (chance(30)) a = 0x10030000u + 16 * (next() % 256) + 16 * (span - 1);
    if (chance(40)) a = 0x20000000u;
    t_.push_back(static_cast<uint16_t>(a));
    t_.push_back(static_cast<uint16_t>(a >> 16));
  }
  void bit() {
    uint32_t a = 1024 + next() % 1536;
    if (m16_) {
      t_.push_back(static_cast<uint16_t>(a));
    } else {
      t_.push_back(static_cast<uint16_t>(a));
      t_.push_back(0);
    }
  }
  void contact() { t_.push_back(static_cast<uint16_t>(1024 + next() % 1024)); }

  void piece() {
    static const uint16_t logic[] = {32, 33, 34, 35, 36, 55, 56, 60, 61, 62, 63, 64, 65};
    static const uint16_t ops16[] = {100, 101, 102, 120, 121, 122, 123, 160, 161, 162, 163, 164, 165, 282, 283, 141};
    static const uint16_t ops32[] = {104, 105, 106, 124, 125, 126, 128, 129, 130, 131, 166, 167, 168, 169,
                                     170, 171, 172, 173, 174, 175, 176, 177, 284, 285};
    static const uint16_t coils[] = {38, 50, 51, 52, 53, 54};
    static const uint16_t timers[] = {204, 205, 206, 207, 212, 213, 450, 451, 468, 469, 485};
    switch (next() % 14) {
      case 0:
      case 1: {  // a contact run with its joins
        uint32_t n = 1 + next() % 6;
        for (uint32_t k = 0; k < n; ++k) contact();
        uint32_t m = next() % (n + 1);
        for (uint32_t k = 0; k < m; ++k) t_.push_back(next() & 1 ? 35 : 36);
        break;
      }
      case 2: t_.push_back(logic[next() % (sizeof logic / sizeof logic[0])]); break;
      case 3: t_.push_back(coils[next() % 6]); bit(); break;
      case 4: t_.push_back(31); bit(); break;
      case 5:
      case 6: {  // load, load, operation, store
        bool wide = next() & 1;
        for (int k = 0; k < 2; ++k) {
          if (next() % 3 == 0) {
            t_.push_back(wide ? 84 : 81);
            t_.push_back(static_cast<uint16_t>(next()));
            if (wide) t_.push_back(static_cast<uint16_t>(next()));
          } else {
            t_.push_back(wide ? 83 : 80);
            word(wide ? 2 : 1);
          }
        }
        t_.push_back(wide ? ops32[next() % (sizeof ops32 / 2)] : ops16[next() % (sizeof ops16 / 2)]);
        if (next() % 3) {
          t_.push_back(wide ? 85 : 82);
          word(wide ? 2 : 1);
        }
        break;
      }
      case 7: {  // single loads, stores and moves
        static const uint16_t singles[] = {80, 82, 83, 85, 87, 195, 196, 90, 95};
        uint16_t op = singles[next() % 9];
        t_.push_back(op);
        word(op == 83 || op == 85 || op == 95 ? 2 : 1);
        if (op == 90 || op == 95) word(op == 95 ? 2 : 1);
        break;
      }
      case 8: {
        uint16_t op = next() & 1 ? 81 : 92;
        t_.push_back(op);
        if (op == 92) word();
        t_.push_back(static_cast<uint16_t>(next()));
        break;
      }
      case 9: {  // a forward jump, call, skip or a return
        static const uint16_t jumps[] = {68, 69, 70, 71, 73, 74};
        uint16_t op = jumps[next() % 6];
        t_.push_back(op);
        uint16_t off = static_cast<uint16_t>(next() % 24);
        if (op == 68 || op == 69) {
          t_.push_back(off);
          t_.push_back(0);
        } else if (op != 74) {
          t_.push_back(off);
        }
        break;
      }
      case 10: {  // a timer or counter
        if (next() & 1) {
          uint16_t op = timers[next() % (sizeof timers / 2)];
          bool wide = op >= 450;
          bool retentive = op == 212 || op == 213 || op == 450 || op == 451;
          t_.push_back(op);
          if (retentive) word();
          word(wide ? 3 : 2);
          if (op & 1) {
            t_.push_back(static_cast<uint16_t>(next() % 200));
            if (wide) t_.push_back(0);
          } else {
            word(wide ? 2 : 1);
          }
        } else {
          uint16_t op = static_cast<uint16_t>(199 + next() % 5);
          t_.push_back(op);
          uint16_t sub = static_cast<uint16_t>(next() % 4);
          if (op == 199) t_.push_back(sub);
          word();
          word(op == 199 ? 3 : 2);
          bool imm = op == 199 ? (sub & 1) : (op & 1);
          if (imm) {
            t_.push_back(static_cast<uint16_t>(next() % 10));
            if (op == 199) t_.push_back(0);
          } else {
            word(op == 199 ? 2 : 1);
          }
        }
        break;
      }
      case 11: {  // any opcode without outside state, operands from what follows
        static const uint16_t others[] = {75, 76, 77, 78, 79, 86, 91, 93, 94, 96, 103, 107, 110, 116, 140, 142,
                                          178, 182, 184, 188, 192, 193, 194, 260, 261, 266, 270, 272, 286, 289,
                                          300, 312, 331, 340, 342, 344, 350, 351, 354, 355, 358, 359, 360,
                                          362, 363, 364, 365, 370, 372, 373, 381, 384, 505, 509, 528, 540,
                                          541, 542, 543, 39, 40, 48, 41, 118, 119, 66, 159};
        t_.push_back(others[next() % (sizeof others / 2)]);
        break;
      }
      case 12: t_.push_back(static_cast<uint16_t>(next() % 97)); break;  // a raw operand-like token
      default: t_.push_back(9); break;
    }
  }
};

TEST_F(DecodedForm, RandomProgramsAgreeRegisterForRegister) {
  Generator gen(20240611);
  for (int n = 0; n < 1200; ++n) {
    bool mode16 = n % 3 != 0;
    std::vector<uint16_t> prog = gen.program(mode16);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(prog.data());
    uint32_t size = static_cast<uint32_t>(2 * prog.size());
    RegTokLen_16b = mode16 ? 1 : 0;
    // Inputs: the first 64 words hold a pattern of this program.
    for (uint32_t w = 0; w < 96; ++w) plc_reg[w] = static_cast<uint16_t>((n + 1) * 2654435761u >> (w % 16));
    SysBitSet(1, false);
    ASSERT_TRUE(LadDecode_Build(bytes, size / 2, mode16));
    for (int scan = 0; scan < 3; ++scan) {
      SCOPED_TRACE("program " + std::to_string(n) + " scan " + std::to_string(scan));
      advanceCounts(37 + scan * 211);
      SysBitSet(1, false);  // no first scan: the operand mode stays
      ScanState decoded, interpreted;
      ASSERT_NO_FATAL_FAILURE(ScanBoth([&] { return LogicUpdate(bytes, size); }, decoded, interpreted));
      ASSERT_NO_FATAL_FAILURE(ExpectSameScan(decoded, interpreted));
    }
  }
}

// Runs of contacts and joins whose bits lie close together (chains read as
// one window of bits, and chains just too wide for one), joined onto a top
// or pushed, with or without a coil, then a pop or a repush of the slot
// above the top: both paths agree in every register and stack word.
TEST_F(DecodedForm, ContactRunsOfNearbyBitsAgree) {
  uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int n = 0; n < 400; ++n) {
    const bool mode16 = n % 4 != 0;
    std::vector<uint16_t> prog;
    for (uint32_t piece = 1 + next() % 6; piece-- > 0;) {
      const uint32_t base = next() % 120, spread = 4 + next() % 6;
      const uint32_t contacts = 1 + next() % 9;
      for (uint32_t k = 0; k < contacts; ++k) {
        prog.push_back(static_cast<uint16_t>(1024 + base + next() % spread));
        if (k > 0 || next() % 4 == 0) prog.push_back(next() & 1 ? 35 : 36);
      }
      switch (next() % 4) {
        case 0: prog.push_back(56); break;  // repush the slot above the top
        case 1: prog.push_back(55); break;
        default: {  // a coil in the outputs' words
          const uint32_t bit = 1024 + 16 * (20 + next() % 4) + next() % 16;
          prog.push_back(38);
          prog.push_back(static_cast<uint16_t>(bit));
          if (!mode16) prog.push_back(0);
          break;
        }
      }
    }
    prog.push_back(9);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(prog.data());
    const uint32_t size = static_cast<uint32_t>(2 * prog.size());
    RegTokLen_16b = mode16 ? 1 : 0;
    ASSERT_TRUE(LadDecode_Build(bytes, size / 2, mode16));
    for (int scan = 0; scan < 4; ++scan) {
      SCOPED_TRACE("program " + std::to_string(n) + " scan " + std::to_string(scan));
      for (uint32_t w = 0; w < 16; ++w) plc_reg[w] = static_cast<uint16_t>(next());
      SysBitSet(1, false);
      ScanState decoded, interpreted;
      ASSERT_NO_FATAL_FAILURE(ScanBoth([&] { return LogicUpdate(bytes, size); }, decoded, interpreted));
      ASSERT_NO_FATAL_FAILURE(ExpectSameScan(decoded, interpreted));
    }
  }
}

// Whole rungs in a row of the kinds the decoder runs two at a time (a 16-bit
// operation with its store, a comparison from a contact into a coil, an
// on-delay timer from a contact into a coil, contacts into a coil, read as
// one window of bits, which may start a byte and then needs no shift) or leaves
// the stack words of when the next rungs write them again (those, and a
// contact or contacts far apart into a coil), on operands that overlap (a
// comparison of the word just stored, coils in the bytes the contacts read,
// timer words under the operations), with jumps into the second rung of a
// pair, rungs that read the logic slot above the top (a repush into a coil)
// and the logic or word stack filled close to its limit first, so that a
// pair or a rung lacks room: both paths agree in every register, stack word
// and stack top.
TEST_F(DecodedForm, PairsOfRungsAgreeWithTheInterpreter) {
  uint32_t seed = 4111;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  static const char* const kOps[] = {"ADD", "SUB", "MUL", "AND16", "OR16", "XOR16"};
  static const char* const kCompares[] = {"EQ", "NE", "LT", "GT", "LE", "GE", "GTU16", "GEU16"};
  static const char* const kTimers[] = {"204", "205", "476"};
  uint32_t pairs = 0, quiet = 0, inRun = 0;
  for (int n = 0; n < 600; ++n) {
    const bool mode16 = n % 3 != 0;
    std::string src;
    auto word = [&] { return "R" + std::to_string(next() % 16); };
    auto bit = [&] { return word() + "." + std::to_string(next() % 16); };
    auto second = [&] {
      return next() % 3 ? "LDW " + word() : "LDI #" + std::to_string(static_cast<int>(next() % 300) - 150);
    };
    // Fill one of the stacks, most often to a few entries below its limit.
    const uint32_t fill = next() % 4;
    const uint32_t depth = fill == 1 ? LAD_LSTACK - 1 - next() % 4 : fill == 2 ? LAD_WSTACK - next() % 5 : 0;
    for (uint32_t k = 0; k < depth; ++k) src += fill == 1 ? "LD " + bit() + "\n" : "LDW " + word() + "\n";
    int labels = 0, jumps = 0;
    for (uint32_t rungs = 4 + next() % 14; rungs-- > 0;) {
      if (labels < jumps && next() % 3 == 0) src += "L" + std::to_string(labels++) + ":\n";
      if (next() % 8 == 0) src += "TOK 66\n";  // an opcode that does nothing, where a jump may land
      switch (next() % 14) {
        case 0: case 1:
          src += "LDW " + word() + "; " + second() + "; " + kOps[next() % 6] + "; STW " + word() + "\n";
          break;
        case 2: case 3:
          src += "LD " + bit() + "; LDW " + word() + "; " + second() + "; " + kCompares[next() % 8] + "; OUT " + bit() + "\n";
          break;
        case 4: case 5: {
          const char* op = kTimers[next() % 3];
          const bool immediate = op[2] == '5';  // the odd opcode takes an immediate preset
          src += std::string("LD ") + bit() + "; TIMER " + op + " R" + std::to_string(next() % 20) + " " +
                 (immediate ? "#" + std::to_string(next() % 80) : word()) + "; OUT " + bit() + "\n";
          break;
        }
        case 6: case 7: {
          const uint32_t w = next() % 16, low = next() % 11;
          auto near = [&] { return "R" + std::to_string(w) + "." + std::to_string(low + next() % 6); };
          src += "LD " + near() + "; LD " + near() + "; AND; LD " + near() + "; OR; OUT " + bit() + "\n";
          break;
        }
        case 8: src += "LD " + bit() + "; JMP L" + std::to_string(jumps++) + "\n"; break;
        case 9: src += "LD " + bit() + "; OUT " + bit() + "\n"; break;
        case 10: {  // contacts too far apart for one window of bits
          const uint32_t w = next() % 8;
          src += "LD R" + std::to_string(w) + ".0; LD R" + std::to_string(w + 1) + ".9; " + (next() & 1 ? "AND" : "OR");
          if (next() & 1) src += "; LD R" + std::to_string(w + 3) + "." + std::to_string(next() % 16) + "; OR";
          src += "; OUT " + bit() + "\n";
          break;
        }
        case 11: case 12: src += "REPUSH; OUT " + bit() + "\n"; break;
        default: src += "LDW " + word() + "; " + second() + "; " + kOps[next() % 6] + "; STW " + word() + "\n"; break;
      }
    }
    // The labels that no rung took lie at the end.
    while (labels < jumps) src += "L" + std::to_string(labels++) + ":\n";
    src += "END";
    LadderImage img = Ladder(src, mode16);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(img.tokens.data());
    const uint32_t size = static_cast<uint32_t>(2 * img.tokens.size());
    RegTokLen_16b = mode16 ? 1 : 0;
    ASSERT_TRUE(LadDecode_Build(bytes, size / 2, mode16));
    pairs += LadDecode_Info().pairs;
    quiet += LadDecode_Info().quiet;
    inRun += LadDecode_Info().inRun;
    for (uint32_t w = 0; w < 24; ++w) plc_reg[w] = static_cast<uint16_t>(next());
    for (int scan = 0; scan < 3; ++scan) {
      SCOPED_TRACE("program " + std::to_string(n) + " scan " + std::to_string(scan) + ":\n" + src);
      for (uint32_t w = 0; w < 16; w += 1 + next() % 4) plc_reg[w] = static_cast<uint16_t>(next());
      advanceCounts(next() % 3000);
      SysBitSet(1, false);
      ScanState decoded, interpreted;
      ASSERT_NO_FATAL_FAILURE(ScanBoth([&] { return LogicUpdate(bytes, size); }, decoded, interpreted));
      ASSERT_NO_FATAL_FAILURE(ExpectSameScan(decoded, interpreted));
    }
  }
  EXPECT_GT(pairs, 300u);  // the programs do run rungs in pairs
  EXPECT_GT(quiet, 300u);  // and leave out stack words
  EXPECT_GT(inRun, 300u);  // many on the room the rung before checked
}

// A jump into the immediate operand of a rung's load (the word reads as
// TRUE) makes the decoder walk from there: the load's operation and store
// follow, and a Goto leads into the next rung, which runs without a room
// check when reached straight from the rung before. Along the jump the
// logic stack is two entries short of the room that rung's check wants:
// both paths agree (the rung's check is not skipped on the way in).
TEST_F(DecodedForm, JumpIntoAnOperandEntersARunOfRungsWithItsRoomChecked) {
  std::string src;
  for (int k = 0; k < LAD_LSTACK - 2; ++k) src += "LD R0.5\n";
  src += "LDW R7; LDW R8\n";
  src += "LD R0.0; TOK 71 3\n";                  // jump 3 words on: onto the #33 below when R0.0 is set
  src += "LDW R5; LDI #33; ADD; STW R6\n";        // 33: TRUE
  src += "LD R0.1; LD R0.2; AND; OUT R1.0\n";     // run without a check after the rung above
  src += "LD R0.3; LD R0.4; OR; OUT R1.1\n";
  src += "LDW R5; LDW R8; ADD; STW R9\nEND";
  LadderImage img = Ladder(src);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(img.tokens.data());
  const uint32_t size = static_cast<uint32_t>(2 * img.tokens.size());
  RegTokLen_16b = 1;  // the program's operands are 16-bit, whatever a test before left
  ASSERT_TRUE(LadDecode_Build(bytes, size / 2, true));
  ASSERT_GT(LadDecode_Info().inRun, 0u);
  for (uint16_t inputs : {0x0000, 0x0001, 0x001F, 0x0007}) {
    SCOPED_TRACE(testing::Message() << "inputs " << inputs);
    plc_reg[0] = inputs;
    plc_reg[5] = 1000;
    plc_reg[7] = 3;
    plc_reg[8] = 4;
    SysBitSet(1, false);
    ScanState decoded, interpreted;
    ASSERT_NO_FATAL_FAILURE(ScanBoth([&] { return LogicUpdate(bytes, size); }, decoded, interpreted));
    ASSERT_NO_FATAL_FAILURE(ExpectSameScan(decoded, interpreted));
  }
}

// The 16-bit on-delay timer record against the interpreter from random
// states: accumulator, status word, register preset (negative ones too),
// elapsed counts across the 14-bit wrap, first scan and rung, every base.
TEST_F(DecodedForm, OnDelayRecordAgreesWithTheInterpreterFromAnyState) {
  static const char* const kTimers[] = {"LD R0.0; TIMER 476 R100 R102; OUT R10.0; END",
                                        "LD R0.0; TIMER 204 R100 R102; OUT R10.0; END",
                                        "LD R0.0; TIMER 208 R100 R102; OUT R10.0; END",
                                        "LD R0.0; TIMER 460 R100 R102; OUT R10.0; END",
                                        "LD R0.0; TIMER 205 R100 #70; OUT R10.0; END"};
  uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (const char* source : kTimers) {
    LadderInstall(Ladder(source));
    ASSERT_TRUE(LadDecode_Info().built) << source;
    for (int n = 0; n < 1000; ++n) {
      SCOPED_TRACE(testing::Message() << source << ", case " << n);
      const uint32_t r = next();
      plc_reg[0] = static_cast<uint16_t>(r & 1);
      // Accumulators near small presets and anywhere in the word.
      plc_reg[100] = static_cast<uint16_t>(r & 2 ? next() % 80 : next());
      plc_reg[101] = static_cast<uint16_t>(next());
      plc_reg[102] = static_cast<uint16_t>(r & 4 ? next() % 80 : next());
      advanceCounts(next() % 20000);
      SysBitSet(1, (r & 24) == 0);
      ScanState decoded, interpreted;
      ASSERT_NO_FATAL_FAILURE(ScanBoth([&] { return LadderScan(); }, decoded, interpreted));
      ASSERT_NO_FATAL_FAILURE(ExpectSameScan(decoded, interpreted));
    }
  }
}

// A form belongs to one program body and one operand mode: a body rewritten
// without a new decode, or a scan in the other mode, runs on the interpreter.
TEST_F(DecodedForm, FormOnlyForItsProgramAndMode) {
  LadderInstall(Ladder("LD R0.0; OUT R10.0; END"));
  plc_reg[0] = 1;
  uint32_t runs = LadDecode_Info().runs;
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(LadDecode_Info().runs, runs + 1);
  EXPECT_TRUE((plc_reg[10] & 1) != 0);

  // The same length, another body and CRC, no decode: the new tokens run.
  LadderImage other = Ladder("LD R0.0; OUT R10.1; END");
  std::vector<uint8_t> t = other.table();
  std::memcpy(ladder_bl, t.data(), t.size());
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(LadDecode_Info().runs, runs + 1);
  EXPECT_TRUE((plc_reg[10] & 2) != 0);

  // Decoded for 16-bit operands, scanned in 32-bit mode.
  LadderInstall(Ladder("LDW R5; STW R6; END"));
  plc_reg[5] = 7;
  RegTokLen_16b = 0;
  runs = LadDecode_Info().runs;
  EXPECT_NE(LadderScan(), -1);  // the 16-bit operands read as 32-bit ones fail
  EXPECT_EQ(LadDecode_Info().runs, runs);
  RegTokLen_16b = 1;
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(LadDecode_Info().runs, runs + 1);
  EXPECT_EQ(plc_reg[6], 7);
}

// Jumps that land inside each other's operands make the decoder walk the
// program again from every target; such a form outgrows its arena, and the
// program runs on the interpreter.
TEST_F(DecodedForm, FormThatOutgrowsItsArenaLeavesTheInterpreter) {
  // 70 33: skip 33 words when the top is false; the target is the 33 (TRUE)
  // of a later pair. The top is true, so no skip is taken.
  std::string src = "LD R0.0; TRUE\n";
  for (int k = 0; k < 200; ++k) src += "TOK 70 33\n";
  LadderInstall(Ladder(src + "OUT R10.0; END"));
  EXPECT_FALSE(LadDecode_Info().built);
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_TRUE((plc_reg[10] & 1) != 0);
  EXPECT_EQ(LadDecode_Info().runs, 0u);
  // Half as many pairs fit.
  src = "LD R0.0; TRUE\n";
  for (int k = 0; k < 20; ++k) src += "TOK 70 33\n";
  LadderInstall(Ladder(src + "OUT R10.1; END"));
  EXPECT_TRUE(LadDecode_Info().built);
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_TRUE((plc_reg[10] & 2) != 0);
  EXPECT_EQ(LadDecode_Info().runs, 1u);
}

// A program installed while a scan runs on the form (a main-loop pass that a
// waiting instruction runs): the scan finishes on its own form, which is
// freed when the scan ends; a second install in the same scan frees the
// form of the first one at once. The next scan runs the new program.
std::vector<uint16_t> g_replacement[2];
int g_replaced = 0;
bool g_heldInScan = false;

TEST_F(DecodedForm, FormReplacedUnderARunningScanRetiresWhenTheScanEnds) {
  LadderInstall(Ladder("LD R0.0; OUT R10.0; LDW R1; STW R11; END"));
  plc_reg[0] = 1;
  plc_reg[1] = 1234;
  g_replacement[0] = Ladder("LD R0.0; OUT R20.0; END").tokens;
  g_replacement[1] = Ladder("LD R0.0; OUT R21.0; LD R0.0; OUT R21.1; END").tokens;
  g_replaced = 0;
  g_heldInScan = false;
  LadDecode_ScanHook = [] {
    for (const std::vector<uint16_t>& t : g_replacement) {
      ASSERT_TRUE(LadDecode_Build(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()), true));
      ++g_replaced;
      g_heldInScan = LadDecode_Info().retired;
    }
  };
  const uint32_t runs = LadDecode_Info().runs;
  ASSERT_EQ(LadderScan(), -1);
  LadDecode_ScanHook = nullptr;
  EXPECT_EQ(g_replaced, 2);
  EXPECT_TRUE(g_heldInScan);                // the running form was kept
  EXPECT_EQ(LadDecode_Info().runs, runs + 1);
  EXPECT_FALSE(LadDecode_Info().retired);   // and freed when the scan ended
  // The scan ran its own program to the end.
  EXPECT_TRUE((plc_reg[10] & 1) != 0);
  EXPECT_EQ(plc_reg[11], 1234);
  EXPECT_EQ(plc_reg[20], 0);
  EXPECT_EQ(plc_reg[21], 0);
  // The form now is the last one built.
  EXPECT_TRUE(LadDecode_Info().built);
  EXPECT_EQ(LadDecode_Info().words, g_replacement[1].size());

  // The stored program is not the one of that form: the interpreter runs it
  // until it is installed again, then its form.
  plc_reg[1] = 99;
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(LadDecode_Info().runs, runs + 1);
  EXPECT_EQ(plc_reg[11], 99);
  LadDecode_Install();
  plc_reg[1] = 7;
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(LadDecode_Info().runs, runs + 2);
  EXPECT_EQ(plc_reg[11], 7);
  for (std::vector<uint16_t>& t : g_replacement) std::vector<uint16_t>().swap(t);
}

}  // namespace
