// Ladder instructions served by routines, in the real `panel` process: key
// presses that reach the key handler, the clock set through a pointer and
// read back from the clock registers, serial transfers through a byte offset
// with the far end of the line as the peer, and what the shifts and the
// LREAL group do to a false rung. A downloaded program runs its cases and
// the host reads the register file back over the programming port.
#include <gtest/gtest.h>

#include <ctime>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../comm/libmodbus_slave.h"
#include "core/regs/plc_reg.h"
#include "serial_panel.h"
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
constexpr uint32_t kSys = 127;  // register word of system register 0


uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}


class LadderRoutineE2E : public LadderPanelE2E {
 protected:
  // The registers once R2930 (counted by the program every scan) has reached
  // `scans` after the host cleared it, or the process gone.
  std::vector<uint16_t> after(uint16_t scans) {
    std::vector<uint16_t> regs;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      regs = panel_->registers();
      return !panel_->running() || (!regs.empty() && regs[2930] >= scans);
    })) << panel_->output();
    EXPECT_TRUE(panel_->running()) << panel_->output();
    if (regs.size() < PLC_REG_WORDS) regs.assign(PLC_REG_WORDS, 0);
    EXPECT_EQ(regs[kSys + 4] & 0x100, 0) << "ladder error at word " << regs[kSys + 53];
    return regs;
  }
  // Waits for the registers to satisfy `pred`; the last snapshot.
  template <typename P>
  std::vector<uint16_t> until(P pred) {
    std::vector<uint16_t> regs;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      regs = panel_->registers();
      return !regs.empty() && pred(regs);
    })) << panel_->output();
    if (regs.size() < PLC_REG_WORDS) regs.assign(PLC_REG_WORDS, 0);
    return regs;
  }
};

// ---- Key presses ------------------------------------------------------------------------

// Simulated keys from the ladder reach the key handler: a function key sets
// its register bit (R48) and becomes the last key (system register 56) while
// its input bit is on, and its release puts key 255 and clears the bit; in
// toggle mode (system register 33 = 1) a held key toggles its bit once. The
// optional tail block is stepped over; a key that cannot be simulated, an
// input address below the register file and a false rung press nothing.
TEST_P(LadderRoutineE2E, KeyPressesReachTheFunctionKeysAndTheirRelease) {
  write(kSys + 33, 0);
  ASSERT_NO_FATAL_FAILURE(downloadLadder(
      "LD R2900.0; OP 391; TOK 3; BIT R2901.0; OUT R2920.0\n"
      "LD R2900.1; OP 391; TOK 4; BIT R2901.1; TOK 1023 2 7 7; OUT R2920.1\n"
      "LD R2900.2; OP 391; TOK 9; BIT R2901.2; OUT R2920.2\n"
      "LD R2900.3; OP 391; TOK 5; BIT A1024; OUT R2920.3\n"
      "LD R2900.4; OP 391; TOK 6; BIT R2901.4; OUT R2920.4\n"
      "LDW R2930; LDI #1; ADD; STW R2930\n"
      "END"));
  write(2900, 0x000F);  // rungs 0-3 on, rung 4 off
  write(2901, 0x0010);  // key 6's input on, its rung off
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = after(3);
  EXPECT_EQ(r[2920] & 0x1F, 0) << "nothing held, nothing released";
  EXPECT_EQ(r[48] & 0x3F, 0);

  // Key 3 pressed: its bit and the last key; the rung shows the press.
  write(2901, 0x0001);
  r = until([](const std::vector<uint16_t>& v) { return v[kSys + 56] == 3; });
  EXPECT_EQ(r[48] & 0x3F, 1u << 2);
  EXPECT_EQ(r[2920] & 1, 1);
  // Released: key 255, the bit cleared.
  write(2901, 0x0000);
  r = until([](const std::vector<uint16_t>& v) { return v[kSys + 56] == 255; });
  EXPECT_EQ(r[48] & 0x3F, 0);
  // Key 4 behind its tail block; keys 9 and 5 (input address 1024) never.
  write(2901, 0x0006);
  r = until([](const std::vector<uint16_t>& v) { return v[kSys + 56] == 4; });
  EXPECT_EQ(r[48] & 0x3F, 1u << 3);
  write(2930, 0);
  r = after(3);
  EXPECT_EQ(r[2920] & 0x0E, 0x02) << std::hex << r[2920];
  EXPECT_EQ(r[kSys + 56], 4);
  write(2901, 0x0000);
  r = until([](const std::vector<uint16_t>& v) { return v[kSys + 56] == 255; });

  // Toggle mode: held for many scans, the bit toggles once; a second press
  // toggles it back.
  write(kSys + 33, 1);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "first press" : "second press");
    write(2901, 0x0001);
    r = until([](const std::vector<uint16_t>& v) { return v[kSys + 56] == 3; });
    write(2930, 0);
    r = after(5);
    EXPECT_EQ((r[48] >> 2) & 1, on ? 1 : 0);
    write(2901, 0x0000);
    r = until([](const std::vector<uint16_t>& v) { return v[kSys + 56] == 255; });
    EXPECT_EQ((r[48] >> 2) & 1, on ? 1 : 0);
  }
  write(kSys + 33, 0);
}

// ---- Shifts and LREAL on a false rung -------------------------------------------------------

// A shift or rotate runs whatever its rung and its result becomes the rung
// (1 done, 0 for a count past the length); an LREAL operation is carried out
// on a false rung and passes the rung through, except the limit test, whose
// result replaces it.
TEST_P(LadderRoutineE2E, ShiftsAndLrealOnAFalseRung) {
  ASSERT_NO_FATAL_FAILURE(downloadLadder(
      "LD R2902.1; JMP done\n"
      "LD R2900.0; MSHIFT #2 R3100 #4 #1 R2900.5 R2910 R2911; OUT R2920.0\n"
      "LD R2900.0; MROT #2 R3104 #4 #5 R2900.5; OUT R2920.1\n"
      "LD R2900.0; MROT #2 R3104 #4 #1 R2900.5; OUT R2920.2\n"
      "LD R2900.0; " + LadderLrealConst(3200, 1.5) + "; " + LadderLrealConst(3204, 2.25) + "; LDL R3200; LDL R3204; LREAL 16; STL R3208; OUT R2920.3\n"
      "LD R2900.0; " + LadderLrealConst(3212, 10.0) + "; " + LadderLrealConst(3216, 0.0) + "; " + LadderLrealConst(3220, 12.0) +
      "; LDL R3212; LDL R3216; LDL R3220; LREAL 6; OUT R2920.4\n"
      "LD R2900.0; LDL R3200; LDL R3204; LREAL 3; OUT R2920.5\n"
      "LD R2902.1; NOT; SETC R2902.1\n"
      "done: LDW R2930; LDI #1; ADD; STW R2930\n"
      "END"));
  for (uint32_t w = 3100; w < 3108; ++w) write(w, static_cast<uint16_t>(w));
  write(2910, 0xEEEE);
  write(2911, 0x5555);
  write(2900, 0x0020);  // R2900.0 off: every rung is false; R2900.5 up
  write(2902, 0);
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = after(3);
  EXPECT_EQ(r[2920] & 0x3F, 0x01 | 0x04 | 0x10) << std::hex << r[2920];
  // Shifted once toward higher words, 0x5555 in, 3103 out.
  const uint16_t shifted[] = {0x5555, 3100, 3101, 3102};
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(r[3100 + k], shifted[k]) << "word " << 3100 + k;
  EXPECT_EQ(r[2910], 3103);
  // Rotated once (the rotate past the length moved nothing).
  const uint16_t rotated[] = {3107, 3104, 3105, 3106};
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(r[3104 + k], rotated[k]) << "word " << 3104 + k;
  uint64_t sum = 0;
  for (int k = 0; k < 4; ++k) sum |= static_cast<uint64_t>(r[3208 + k]) << (16 * k);
  EXPECT_EQ(sum, bitsOf(3.75));
}

INSTANTIATE_TEST_SUITE_P(OperandModes, LadderRoutineE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tokens16" : "Tokens32"; });

// ---- Clock set through a pointer ----------------------------------------------------------

// second, minute, hour, day, month, year
using Stamp = std::array<uint16_t, 6>;

std::string show(const Stamp& s) {
  std::ostringstream o;
  o << s[5] << "-" << s[4] << "-" << s[3] << " " << s[2] << ":" << s[1] << ":" << s[0];
  return o.str();
}

// Weekday (1 Sunday .. 7 Saturday) from the C library's calendar.
uint16_t weekday(const Stamp& s) {
  struct tm t = {};
  t.tm_mday = s[3];
  t.tm_mon = s[4] - 1;
  t.tm_year = s[5] - 1900;
  t.tm_hour = 12;
  time_t at = timegm(&t);
  struct tm back = {};
  gmtime_r(&at, &back);
  return static_cast<uint16_t>(back.tm_wday + 1);
}

class LadderClockE2E : public ::testing::Test {
 protected:
  static constexpr uint32_t kClock = kSys + 44;  // second .. year, then the weekday
  static constexpr uint32_t kUtc = 54291;

  // Started on the manual clock, which then stands still: the clock moves
  // only when the test moves it, while the scans go on.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartOnManualClockWithTool(root_, &panel_, &driver_, &link_, &host_));
    driver_->halt();
  }
  static uint32_t wordAddr(uint32_t word) {
    return word >= 54272 ? 0x10030000u + 16 * (word - 54272) : 1024 + 16 * word;
  }
  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK)
        << host_->lastError();
  }
  // The seven words of a clock record from register-file byte `at` (odd or
  // even), written as the words that hold them.
  void writeRecord(uint32_t at, const Stamp& s, uint16_t weekdayWord) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : {s[0], s[1], s[2], s[3], s[4], s[5], weekdayWord})
      bytes.insert(bytes.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
    std::vector<uint16_t> regs = panel_->registers();
    ASSERT_FALSE(regs.empty());
    for (uint32_t word = at / 2; word <= (at + 13) / 2; ++word) {
      uint16_t v = regs[word];
      for (uint32_t half = 0; half < 2; ++half) {
        uint32_t b = 2 * word + half;
        if (b >= at && b < at + 14) {
          uint8_t x = bytes[b - at];
          v = static_cast<uint16_t>(half ? (v & 0x00FF) | x << 8 : (v & 0xFF00) | x);
        }
      }
      write(word, v);
    }
  }
  static Stamp local(const std::vector<uint16_t>& r) {
    return {r[kClock], r[kClock + 1], r[kClock + 2], r[kClock + 3], r[kClock + 4], r[kClock + 5]};
  }
  static Stamp utc(const std::vector<uint16_t>& r) {
    return {r[kUtc], r[kUtc + 1], r[kUtc + 2], r[kUtc + 3], r[kUtc + 4], r[kUtc + 5]};
  }
  // Waits for a pass whose clock registers hold `want` (weekday included)
  // and UTC the same (zone 0); says what was seen.
  ::testing::AssertionResult reads(const Stamp& want) {
    Stamp l{}, u{};
    uint16_t day = 0;
    bool ok = PanelProcess::waitFor([&] {
      std::vector<uint16_t> r = panel_->registers();
      if (r.size() <= kUtc + 6) return false;
      l = local(r);
      u = utc(r);
      day = r[kClock + 6];
      return l == want && u == want && day == weekday(want);
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "local " << show(l) << " weekday " << day << ", utc " << show(u)
                                         << " (want " << show(want) << " weekday " << weekday(want) << ")";
  }
  // Runs the clock set once on the record at byte `at`; its result.
  bool setThrough(uint32_t at) {
    write(3000, static_cast<uint16_t>(at));
    write(3001, static_cast<uint16_t>(at >> 16));
    write(2920, 0);
    write(2900, 1);
    std::vector<uint16_t> r;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      r = panel_->registers();
      return !r.empty() && (r[2920] & 2);
    })) << panel_->output();
    return !r.empty() && (r[2920] & 1);
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> driver_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// The record through the pointer sets the clock when it is a real date: the
// clock registers then read it with the weekday computed (not the one in the
// record), UTC follows, and the clock runs on from it across the end of
// February. A date that does not exist is refused and leaves the clock as it
// was.
TEST_F(LadderClockE2E, ClockSetThroughAPointerReadsBackAndRunsOn) {
  write(54289, 0);
  write(54290, 0);
  const tables::App app;
  const LadderImage img = Ladder(
      "LD R2900.0; CLKSETP R3000; SETC R2920.0\n"
      "LD R2900.0; SETC R2920.1\n"
      "LD R2900.0; RSTC R2900.0\n"
      "END");
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(
      DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  ASSERT_EQ(host_->setMode(2), ACK);

  struct Case {
    const char* what;
    Stamp s;
    bool taken;
    Stamp second;  // a second later (taken only)
  };
  const Case cases[] = {
      {"28 February 2028", {59, 59, 23, 28, 2, 2028}, true, {0, 0, 0, 29, 2, 2028}},
      {"29 February 2028", {59, 59, 23, 29, 2, 2028}, true, {0, 0, 0, 1, 3, 2028}},
      {"29 February 2027", {0, 0, 12, 29, 2, 2027}, false, {}},
      {"28 February 2027", {59, 59, 23, 28, 2, 2027}, true, {0, 0, 0, 1, 3, 2027}},
      {"29 February 2100", {0, 0, 12, 29, 2, 2100}, false, {}},
      {"31 December 2099", {59, 59, 23, 31, 12, 2099}, true, {}},
      {"31 June 2030", {0, 0, 12, 31, 6, 2030}, false, {}},
      {"year 0", {0, 0, 12, 1, 1, 0}, false, {}},
  };
  uint32_t at = 7001;
  Stamp now = local(panel_->registers());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at byte " + std::to_string(at));
    ASSERT_NO_FATAL_FAILURE(writeRecord(at, c.s, 7));
    EXPECT_EQ(setThrough(at), c.taken);
    if (c.taken) now = c.s;
    EXPECT_TRUE(reads(now));
    if (c.taken && c.second[3]) {
      panel_->advanceClock(1000000000ull);
      now = c.second;
      EXPECT_TRUE(reads(now));
    }
    at += 15;  // odd and even offsets in turn
  }
}

// ---- Serial transfers through a byte offset -------------------------------------------------

class LadderSerialE2E : public SerialPanelE2E {
 protected:
  std::vector<uint8_t> lineBytes(size_t n) {
    std::vector<uint8_t> got;
    for (int b; got.size() < n && (b = line_->receive(kHungMs)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
  }
};

// The transfer with a mode word: mode 1 sends from the byte offset its data
// register pair holds (odd here), mode 3 receives to one; an offset whose
// bytes pass the register file's end moves nothing; an unknown mode takes
// only its mode word, and the next instruction runs on.
TEST_F(LadderSerialE2E, TransfersThroughAByteOffsetMoveTheBytesThere) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  // "HELLO" from byte 7001; the receive goes to byte 7101.
  write(3500, 'H' << 8);
  write(3501, 'E' | 'L' << 8);
  write(3502, 'L' | 'O' << 8);
  write(3550, 0x7777);
  write(3551, 0x7777);
  write(3552, 0x7777);
  write(3002, 7001), write(3003, 0);
  write(3004, 7101), write(3005, 0);
  write(3006, static_cast<uint16_t>(PLC_REG_BYTES - 1)), write(3007, static_cast<uint16_t>((PLC_REG_BYTES - 1) >> 16));
  write(3040, 'Z');
  ASSERT_NO_FATAL_FAILURE(downloadLadder(
      "LD R0.0; OP 132; TOK 1 5 3 0x0200; OUT R11.0\n"
      "LD R0.1; OP 394; TOK 1; TOK 1; TOK 5; REF R3002; REF R3010; OUT R11.1\n"
      "LD R0.2; OP 394; TOK 3; TOK 1; TOK 4; REF R3004; REF R3011; OUT R11.2\n"
      "LD R0.3; OP 394; TOK 1; TOK 1; TOK 2; REF R3006; REF R3012; OUT R11.3\n"
      "LD R0.4; OP 394; TOK 7; OP 394; TOK 0; TOK 1; TOK 1; REF R3040; REF R3013; OUT R11.4\n"
      "END"));
  write(0, 0x0001);
  ASSERT_EQ(host_->setMode(2), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 1) == 1; }, 30)) << read(11);

  write(0, 0x0003);
  EXPECT_EQ(lineBytes(5), (std::vector<uint8_t>{'H', 'E', 'L', 'L', 'O'}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 2) != 0; }, 30)) << read(11);
  EXPECT_EQ(read(3010), 5);

  write(0, 0x0005);
  ASSERT_TRUE(line_->send({'1', '2', '3', '4'}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 4) != 0; }, 30)) << read(3011);
  EXPECT_EQ(read(3550), 0x0077 | '1' << 8);
  EXPECT_EQ(read(3551), '2' | '3' << 8);
  EXPECT_EQ(read(3552), '4' | 0x7700);

  // Past the end: nothing goes out; the unknown mode lets the direct send
  // after it run.
  write(0, 0x0019);
  EXPECT_EQ(lineBytes(1), std::vector<uint8_t>{'Z'});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 0x10) != 0; }, 30)) << read(11);
  EXPECT_EQ(read(11) & 0x08, 0);
  write(0, 0x0001);
  EXPECT_EQ(line_->receive(0), -1) << "a byte of the refused send";
}

// Two opens that take their mode from registers, on two ports, enabled in
// the same scan: each opens the port its own block names, so a send on the
// second one's port goes out; dropping the first one's enable leaves the
// second port open.
TEST_F(LadderSerialE2E, TwoOpensFromRegistersEachOpenTheirOwnPort) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  // Port, baud index, parity, data bits, stop bits, handshake, protocol and
  // its high nibble: port 3, then port 1, both raw.
  const uint16_t blocks[2][8] = {{3, 5, 0, 3, 0, 0, 2, 0}, {1, 5, 0, 3, 0, 0, 2, 0}};
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t k = 0; k < 8; ++k) write(3100 + 10 * b + k, blocks[b][k]);
  write(3040, 'Z');
  auto open = [](int k, uint32_t word) {
    return "LD R0." + std::to_string(k) + "; OP 132; TOK 0x4000; DW " + std::to_string(1024 + 16 * word) +
           "; TOK 0; OUT R11." + std::to_string(k) + "\n";
  };
  ASSERT_NO_FATAL_FAILURE(downloadLadder(open(0, 3100) + open(1, 3110) +
                                         "LD R0.2; OP 133; TOK 1; TOK 1; REF R3040; REF R3013; OUT R11.2\nEND"));
  write(0, 0x0003);
  ASSERT_EQ(host_->setMode(2), pclient::ACK);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 2) != 0; }, 30)) << read(11);
  write(0, 0x0007);
  EXPECT_EQ(lineBytes(1), std::vector<uint8_t>{'Z'});
  write(0, 0x0002);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(read(11) & 2, 2);
}

// An on-line change that moves an open holding its port: the moved
// instruction still answers for the port, and releases and opens it again
// when its enable drops and rises.
TEST_F(LadderSerialE2E, AnOpenMovedByAnOnlineChangeKeepsItsPort) {
  constexpr uint32_t kOnlineControl = 0x10030000;  // the on-line control word, in the third window
  auto control = [&] {
    auto v = host_->readRegister(kOnlineControl, 16);
    return v && v->size() == 2 ? (*v)[0] | (*v)[1] << 8 : -1;
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  write(3040, 'Z');
  const std::string rungs =
      "LD R0.0; OP 132; TOK 1 5 3 0x0200; OUT R11.0\n"
      "LD R0.2; OP 133; TOK 1; TOK 1; REF R3040; REF R3013; OUT R11.2\nEND";
  ASSERT_NO_FATAL_FAILURE(downloadLadder(rungs));
  write(0, 0x0001);
  ASSERT_EQ(host_->setMode(2), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 1) == 1; }, 30)) << read(11);

  // The same program behind a rung of its own: the open's operands move.
  LadderImage moved = Ladder("LD R0.3; OUT R11.3\n" + rungs);
  ASSERT_EQ(host_->setMode(3), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{26, tables::LadderBody(moved.tokens, moved.features())}}));
  ASSERT_EQ(host_->writeRegister(kOnlineControl, 16, {0x03, 0}), pclient::ACK);  // replace
  ASSERT_TRUE(PanelProcess::waitFor([&] { return control() == 0x05; }, 30)) << std::hex << control();
  write(0, 0x0009);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 8) != 0; }, 30)) << "the changed program runs";
  EXPECT_EQ(read(11) & 1, 1) << "the moved open answers for its port";

  write(0, 0x0000);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 1) == 0; }, 30));
  write(0, 0x0001);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 1) == 1; }, 30)) << "opened again: " << read(11);
  write(0, 0x0005);
  EXPECT_EQ(lineBytes(1), std::vector<uint8_t>{'Z'});
}

// The Modbus master of opcode 531 against a libmodbus slave: its data
// operand is a register holding the command block's bit address, read when
// the rung starts the master, so a block moved between two starts is the
// one sent; an address that names no register starts nothing.
TEST_F(LadderSerialE2E, ModbusMasterWithItsBlockThroughARegisterWorksALibmodbusSlave) {
  constexpr uint32_t kGen = 1984, kControl = 2200, kStatus = 2210, kBlockAt = 2400;
  ASSERT_NO_FATAL_FAILURE(start());
  LibmodbusSlave slave(root_.host("/sim/ttySP3"), 5);
  ASSERT_NO_FATAL_FAILURE(downloadLadder("LD R0.0; OP 132; TOK 1 5 3 0x3300; OUT R11.0\n"
                                         "LD R0.1; OP 531; TOK 1 0 20; REF R2200 R2400 R2210; OUT R11.1; END"));
  write(kControl, 0);
  write(kStatus, 0);
  write(0, 1);
  ASSERT_EQ(host_->setMode(2), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 1) == 1; }, 30)) << read(11);

  struct Start {
    uint32_t block;                // register word of the command block
    std::vector<uint16_t> words;   // station, function, address, count, type, offset
    uint16_t status;               // 0: refused, nothing sent
    std::vector<uint16_t> read;    // values then in R1984 + offset
  };
  const std::vector<Start> starts = {
      {2300, {5, 3, 10, 2, 8, 0}, 0x0001, {0x100A, 0x100B}},
      {2320, {5, 3, 20, 1, 8, 5}, 0x0001, {0x1014}},
      {0, {}, 0, {}},  // bit address 1024 + 16 x 0 - 16: below the register file
  };
  for (const Start& s : starts) {
    SCOPED_TRACE("block at R" + std::to_string(s.block));
    for (size_t k = 0; k < s.words.size(); ++k) write(s.block + static_cast<uint32_t>(k), s.words[k]);
    write(kBlockAt, static_cast<uint16_t>(s.block ? 1024 + 16 * s.block : 1008));
    const int before = slave.requests.load();
    write(0, 3);
    write(kControl, 1);
    if (s.status) {
      uint16_t st = 0;
      ASSERT_TRUE(PanelProcess::waitFor([&] { return (st = read(kStatus)) != 0; })) << "the cycle never ended";
      EXPECT_EQ(st, s.status);
      const uint32_t offset = s.words[5];
      for (size_t k = 0; k < s.read.size(); ++k) EXPECT_EQ(read(kGen + offset + static_cast<uint32_t>(k)), s.read[k]);
      EXPECT_EQ(slave.requests.load(), before + 1);
    } else {
      // Scans pass (the open rung stays true), the rung of 531 stays false.
      for (int k = 0; k < 5; ++k) EXPECT_EQ(read(11) & 3, 1);
      EXPECT_EQ(read(kStatus), 0);
      EXPECT_EQ(slave.requests.load(), before);
    }
    write(kControl, 0);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 0; })) << read(kStatus);
    write(0, 1);
  }
}

// ---- File instructions ----------------------------------------------------------------------


class LadderFileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The card is in before the controller starts.
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev", "/mnt", "/mnt/USB0"})
      root_.mkdirs(d);
    root_.writeText("/dev/mmcblk0p1", "");
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  static uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }
  int16_t readStatus(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<int16_t>((*v)[0] | (*v)[1] << 8) : -99;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A delete removes the file it names and nothing else. A name is cut at
// trailing blanks only: one with a blank inside, or one that names the card
// itself (nothing after the drive, or only blanks before the name), is an
// invalid argument (86) and the card keeps every file; a name that is one
// character too long for a path is 86 too, one at the limit is looked for.
TEST_F(LadderFileE2E, DeleteRemovesOnlyTheFileItNames) {
  // Five folders of 99 characters, then the file: after "/mnt/USB0/", 511
  // and 512 characters.
  std::string folders;
  for (int k = 0; k < 5; ++k) folders += std::string(99, 'N') + "/";
  const std::string atLimit = folders + "F", pastLimit = folders + "FF";
  struct Case {
    const char* what;
    std::string name;
    int16_t status;
    const char* gone;  // the file the delete removes
  };
  const std::vector<Case> cases = {
      {"trailing blanks", "A:\\KEEP.CSV   ", 0, "/mnt/USB0/KEEP.CSV"},
      {"a blank inside", "A:\\LOG OLD.CSV", 86, nullptr},
      {"a blank first", " OLD.CSV", 86, nullptr},
      {"the card itself", "A:\\", 86, nullptr},
      {"the card and a blank", "A: LOG", 86, nullptr},
      {"a path at the limit", atLimit, 66, nullptr},
      {"a path past the limit", pastLimit, 86, nullptr},
  };
  const std::vector<std::string> files = {"/mnt/USB0/LOG/DAY1.CSV", "/mnt/USB0/LOG OLD.CSV", "/mnt/USB0/OLD.CSV",
                                          "/mnt/USB0/A.CSV"};
  root_.mkdirs("/mnt/USB0/LOG");
  for (const std::string& f : files) root_.writeText(f, f);
  root_.writeText("/mnt/USB0/KEEP.CSV", "x");

  std::string program;
  for (size_t k = 0; k < cases.size(); ++k)
    program += "LD R0." + std::to_string(k) + "; OP 253; TOK 0; DW " + std::to_string(wordAddr(2200 + 2 * static_cast<uint32_t>(k))) +
               "; " + LadderInlineName(cases[k].name) + "; OUT R11." + std::to_string(k) + "\n";
  program += "END";
  const LadderImage img = Ladder(program, true);
  const tables::App app;
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(
      DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  write(0, 0);
  ASSERT_EQ(host_->setMode(2), ACK);
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const uint32_t st = 2200 + 2 * static_cast<uint32_t>(k);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return readStatus(st) == -4; }, 30)) << readStatus(st);
    write(0, static_cast<uint16_t>(1u << k));
    int16_t got = -4;
    EXPECT_TRUE(PanelProcess::waitFor([&] { return (got = readStatus(st)) != -4 && got != -2; }, 30));
    EXPECT_EQ(got, c.status);
    write(0, 0);
    if (c.gone) {
      EXPECT_FALSE(root_.exists(c.gone));
    }
    for (const std::string& f : files) EXPECT_EQ(root_.readText(f), f) << f;
  }
}

}  // namespace
