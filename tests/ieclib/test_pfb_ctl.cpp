// The controller's own custom blocks on a running application's database:
// custom timers on the scan's counter copy, PID blocks over fbk_pid, panel
// blocks on the system registers, text tables and the clock, the modem,
// CANopen and serial blocks' own checks.
#include <gtest/gtest.h>

#include "comm/talk.h"
#include "core/regs/plc_reg.h"
#include "core/services/rtc.h"
#include "core/tables/nvram.h"
#include "hmi/pgm.h"
#include "ieclib/blocks/t5_blocks.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"
#include "ieclib/lib_fixture.h"
#include "ladder/lad_pid.h"
#include "support/tables.h"

namespace {

using lib::LibTest;

class PfbCtl : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib();
  }
  void scanAt(uint32_t ticks) { SysRegSetDword(149, ticks); }
  int16_t i16(uint32_t i) { return static_cast<int16_t>(v16(i)); }
  void setI(uint32_t i, int16_t v) { set16(i, static_cast<uint16_t>(v)); }
  // The handler of a row of the custom block table by name.
  static T5FbHandler row(const char* name) {
    for (uint32_t id = 0; id < T5PFB_ROWS; ++id)
      if (std::strcmp(PFB[id].name, name) == 0) return PFB[id].handler;
    return nullptr;
  }
};

// The workbench asks every block for its instance size and whether it takes
// ANY before an application runs: those calls carry no data and no operands.
TEST(PfbTable, EveryRowDescribesItselfWithoutOperands) {
  for (uint32_t id = 0; id < T5PFB_ROWS; ++id) {
    ASSERT_NE(PFB[id].handler, nullptr) << id;
    const uint32_t any = PFB[id].handler(t5ctl::kAcceptsAny, nullptr, nullptr, nullptr, nullptr);
    EXPECT_LE(any, 1u) << PFB[id].name;
    const uint32_t size = PFB[id].handler(t5ctl::kInstanceSize, nullptr, nullptr, nullptr, nullptr);
    EXPECT_LE(size, 660u) << PFB[id].name;
  }
  T5FbHandler remote = nullptr;
  for (uint32_t id = 0; id < T5PFB_ROWS; ++id)
    if (std::strcmp(PFB[id].name, "NETGETREMOTEI") == 0) remote = PFB[id].handler;
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote(t5ctl::kInstanceSize, nullptr, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(remote(t5ctl::kAcceptsAny, nullptr, nullptr, nullptr, nullptr), 1u);
}

// Timers: IN 1, RESET 2, Q 3 (BOOL); INT PT 1, ET 2; DINT PT 1, ET 2.
TEST_F(PfbCtl, OnDelayCountsWholeUnitsAndCarriesTheRemainders) {
  Inst t = make(row("TON100MS"));
  scanAt(0);
  run(t, {1, 1, 3, 2});  // IN FALSE: the reference
  setI(1, 10);
  set8(1, 1);
  std::vector<int> et;
  std::vector<int> q;
  for (uint32_t k = 1; k <= 36; ++k) {
    scanAt(300 * k);  // every 30 ms
    run(t, {1, 1, 3, 2});
    et.push_back(i16(2));
    q.push_back(v8(3));
  }
  EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}), std::vector<int>(et.begin(), et.begin() + 10));
  // ET reaches 10 at 3000 ms (call 10 x 10 / 3 ...); Q follows one call later.
  size_t reached = 0;
  while (et[reached] < 10) ++reached;
  EXPECT_EQ(0, q[reached]);
  EXPECT_EQ(1, q[reached + 1]);
  EXPECT_EQ(10, et.back());
}

TEST_F(PfbCtl, TimersTakeTheirReferenceAtTheFirstCallAndRetentivePausesDoNotCount) {
  // A fresh instance started late counts nothing from the counter's zero.
  Inst on = make(row("TON10MS32"));
  setD(1, 1000);
  set8(1, 1);
  scanAt(5'000'000);
  run(on, {1, 1, 3, 2});
  EXPECT_EQ(0, d(2));
  scanAt(5'000'250);
  run(on, {1, 1, 3, 2});
  EXPECT_EQ(2, d(2));

  // Retentive: 30 ms counted, a 5 s pause, 20 ms more: 5 units of 10 ms.
  Inst r = make(row("TONR10MS"));
  setI(5, 100);
  set8(4, 0);
  scanAt(100);
  run(r, {1, 4, 5, 6, 7});
  scanAt(400);
  run(r, {1, 4, 5, 6, 7});
  EXPECT_EQ(3, i16(7));
  set8(1, 0);
  scanAt(1000);
  run(r, {1, 4, 5, 6, 7});
  scanAt(50'400);
  run(r, {1, 4, 5, 6, 7});
  EXPECT_EQ(3, i16(7)) << "kept while IN is FALSE";
  set8(1, 1);
  scanAt(50'600);
  run(r, {1, 4, 5, 6, 7});
  EXPECT_EQ(5, i16(7));
  set8(4, 1);  // RESET
  run(r, {1, 4, 5, 6, 7});
  EXPECT_EQ(0, i16(7));
}

TEST_F(PfbCtl, OffDelayAndNegativePresets) {
  Inst off = make(row("TOF1S"));
  setI(1, 2);
  set8(1, 1);
  scanAt(0);
  run(off, {1, 1, 3, 2});
  EXPECT_EQ(1, v8(3));
  set8(1, 0);
  const uint32_t times[] = {10000, 20000, 30000};
  const int q[] = {1, 1, 0};
  for (int k = 0; k < 3; ++k) {
    scanAt(times[k]);
    run(off, {1, 1, 3, 2});
    EXPECT_EQ(q[k], v8(3)) << k;
  }
  EXPECT_EQ(2, i16(2));

  Inst neg = make(row("TON1MS"));
  setI(4, -5);
  set8(1, 1);
  run(neg, {1, 4, 5, 6});
  EXPECT_EQ(1, v8(5));
  EXPECT_EQ(-5, i16(6));
}

// Kept across a hot restart (command 8), a timer counts on from the part of
// a unit it had counted: neither the stop nor a counter that started again
// from 0 with the process counts. Operands as above; RESET is BOOL 2.
TEST_F(PfbCtl, HotRestartResumesTimersWithoutTheStop) {
  struct Case {
    const char* name;
    std::vector<uint16_t> ops;
    bool in;  // IN while the timer counts
    int et;   // ET at the restart (1,500 units of 100 us counted)
    int q;    // Q at the restart
  };
  const Case cases[] = {{"TON100MS", {1, 1, 3, 2}, true, 1, 0},
                        {"TOF100MS", {1, 1, 3, 2}, false, 1, 1},
                        {"TONR100MS", {1, 2, 1, 3, 2}, true, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inst t = make(row(c.name));
    setI(1, 3);
    setI(2, 0);
    set8(2, 0);
    set8(1, !c.in);
    scanAt(4'000'000'000u);
    run(t, c.ops);  // the reference
    set8(1, c.in);
    scanAt(4'000'001'500u);
    run(t, c.ops);
    ASSERT_EQ(c.et, i16(2));
    EXPECT_EQ(t.h(8, pDB, nullptr, t.data.data(), nullptr), 0u);
    for (uint32_t now : {200u, 600u}) {  // the counter started again
      scanAt(now);
      run(t, c.ops);
      EXPECT_EQ(c.et, i16(2)) << now;
      EXPECT_EQ(c.q, v8(3)) << now;
    }
    scanAt(700);  // with the 500 counted before the stop: a whole unit
    run(t, c.ops);
    EXPECT_EQ(c.et + 1, i16(2));
  }
}

// PID block array: INT 10 .. 25.
constexpr uint16_t PB = 10;

TEST_F(PfbCtl, SetPidKeepsInRangeSettingsAndClearsTheOthers) {
  set16(PB + 10, 0xFFFF);
  // SAMPLE 2, DBHIGH 3, DBLOW 4, GAIN 5 = 400, DERIV 6, INTEG 7, BIAS 8,
  // OUTHIGH 9 (INTs 2..9 reuse the fixture's first words), SLEW, flags.
  const int16_t in[] = {100, 50, 40, 400, 12, 33, -100, 32000, -32001, 9};
  for (int k = 0; k < 10; ++k) setI(static_cast<uint32_t>(k + 1), in[k]);
  set8(1, 1), set8(2, 0), set8(3, 1), set8(4, 0);
  T5FbHandler h = row("SETPID");
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{PB, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4}.data());
  const int16_t want[] = {100, 50, 40, 0, 12, 0, -100, 32000, 0, 9};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(want[k], i16(PB + k)) << "word " << k;
  EXPECT_EQ(PID_F_REVERSE | PID_F_NEGATE, v16(PB + 10));

  // The REAL form: x 1000, a product beyond a word stores 0; values / SCALE.
  const float reals[] = {30.5f, 100.0f, 0.5f, 50.0f, 1000.0f, -2000.0f};
  for (int k = 0; k < 6; ++k) setR(static_cast<uint32_t>(k + 1), reals[k]);
  setR(7, 0.1f);
  row("SETPID_R")(0, pDB, nullptr, nullptr,
                  std::vector<uint16_t>{PB, 16, 1, 2, 3, 1, 2, 3, 4, 5, 6, 10, 1, 2, 3, 4, 7}.data());
  EXPECT_EQ(30500, i16(PB + 3));
  EXPECT_EQ(0, i16(PB + 4)) << "100 x 1000 does not fit";
  EXPECT_EQ(500, i16(PB + 5));
  EXPECT_EQ(500, i16(PB + 6));
  EXPECT_EQ(10000, i16(PB + 7));
  EXPECT_EQ(-20000, i16(PB + 8));

  // An array declared shorter than the settings is left alone.
  set16(PB, 7);
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{PB, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4}.data());
  EXPECT_EQ(7, v16(PB));
}

TEST_F(PfbCtl, PidRunBlocksScaleTheirValuesAndStopOnBadLimits) {
  pid_Instance = 0;
  Inst pid = make(row("PID_IND_R"));
  EXPECT_EQ(72u, row("PID_IND_R")(3, pDB, nullptr, nullptr, nullptr));
  setI(PB + 0, 10);   // sample 100 ms
  setI(PB + 3, 100);  // gain
  setI(PB + 7, 1000), setI(PB + 8, -1000);
  setR(1, 20.0f), setR(2, 12.34f), setR(3, 0.1f);
  // SP 1, PV 2, MAN 1, UP 2, DOWN 3, SCALE 3, OUT 4.
  run(pid, {PB, 16, 1, 2, 1, 2, 3, 3, 4});
  EXPECT_EQ(123, i16(PB + 13));
  EXPECT_EQ(200, i16(PB + 12));
  EXPECT_TRUE(v16(PB + 10) & PID_F_EXECUTED);
  EXPECT_FALSE(v16(PB + 10) & PID_F_DEPENDENT);
  EXPECT_FLOAT_EQ(0.1f * i16(PB + 14), r(4));
  EXPECT_EQ(1u, pid_Instance);

  // Dead band upper below lower: stopped at once, OUT never changes again.
  Inst bad = make(row("PID_ISA"));
  setI(PB + 1, 5), setI(PB + 2, 9);
  set16(11, 77);
  run(bad, {PB, 16, 1, 2, 1, 2, 3, 11});
  setI(11, 1234);
  run(bad, {PB, 16, 1, 2, 1, 2, 3, 11});
  EXPECT_EQ(1234, i16(11));

  // Loops past the 64 the controller keeps state for stay idle.
  pid_Instance = 64;
  Inst extra = make(row("PID_ISA"));
  setI(PB + 1, 0), setI(PB + 2, 0);
  setI(PB + 13, -1);
  run(extra, {PB, 16, 1, 2, 1, 2, 3, 11});
  EXPECT_EQ(-1, i16(PB + 13));

  // GETPIDMAN reads the output word, not the manual word.
  setI(PB + 11, 5), setI(PB + 14, 6);
  row("GETPIDMAN")(0, pDB, nullptr, nullptr, std::vector<uint16_t>{PB, 16, 12}.data());
  EXPECT_EQ(6, i16(12));
}

// Instances kept across a hot start in a new process (the loop counter
// starts at 0 again) keep their loops; an instance an on-line change adds
// afterwards gets a loop of its own, not the first kept one's.
TEST_F(PfbCtl, PidLoopsAddedAfterAHotStartDoNotShareAKeptLoop) {
  pid_Instance = 0;
  Inst a = make(row("PID_IND")), b = make(row("PID_ISA_R"));
  ASSERT_EQ(0, a.data[1]);
  ASSERT_EQ(1, b.data[1]);
  pid_Instance = 0;
  for (Inst* kept : {&b, &a}) EXPECT_EQ(0u, kept->h(8, pDB, nullptr, kept->data.data(), nullptr));
  Inst added = make(row("PID_ISA"));
  EXPECT_EQ(2, added.data[1]);
  EXPECT_EQ(0, a.data[1]);
  EXPECT_EQ(1, b.data[1]);
}

TEST_F(PfbCtl, ChangeScreenWaitsWhileAScreenIsForced) {
  T5FbHandler h = row("CHANGESCREEN");
  setD(1, 7);
  SysReg(2) = 3;
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 2}.data());
  EXPECT_EQ(0, d(2));
  EXPECT_NE(7, SysReg(1));
  SysReg(2) = 0;
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 2}.data());
  EXPECT_EQ(7, d(2));
  EXPECT_EQ(7, SysReg(1));
}

TEST_F(PfbCtl, ForcedScreensTheLaterInstanceWinsAndTheSavedScreenReturns) {
  T5FbHandler h = row("FORCESCREEN");
  // The runtime asks the sizes (restarting the numbering), then initialises.
  h(3, pDB, nullptr, nullptr, nullptr);
  Inst a{h, std::vector<uint8_t>(4)}, b{h, std::vector<uint8_t>(4)};
  h(6, pDB, nullptr, a.data.data(), nullptr);
  h(6, pDB, nullptr, b.data.data(), nullptr);
  SysReg(1) = 4;
  SysReg(2) = 0;
  // EN 1 / 2, SCREEN 1 / 2, CUR 3 / 4.
  setD(1, 10), setD(2, 20);
  set8(1, 1), set8(2, 1);
  run(a, {1, 1, 3});
  run(b, {2, 2, 4});
  EXPECT_EQ(20, SysReg(2));
  EXPECT_EQ(20, d(4));
  // Only the later one enabled: it forces, and when it drops SR2 is 0 and
  // the screen saved when it forced returns.
  set8(1, 0), set8(2, 0);
  run(b, {2, 2, 4});
  run(a, {1, 1, 3});
  EXPECT_EQ(0, SysReg(2));
  SysReg(1) = 4;
  set8(2, 1);
  run(b, {2, 2, 4});
  run(a, {1, 1, 3});
  EXPECT_EQ(20, SysReg(2));
  set8(2, 0);
  run(b, {2, 2, 4});
  EXPECT_EQ(0, SysReg(2));
  run(a, {1, 1, 3});
  EXPECT_EQ(4, SysReg(1)) << "the saved screen is back";
}

TEST_F(PfbCtl, AlarmSequencerShowsStepsAndAcknowledges) {
  T5FbHandler h = row("ALARM");
  // ALARMS INT 10..19 (10 declared), NEXT 1, PREV 2, CLOSE 3, ACK 4, BASE 1, COUNT 2.
  setD(1, 100), setD(2, 10);
  set16(12, 0x0100), set16(15, 0x0100);
  const std::vector<uint16_t> ops = {10, 10, 1, 2, 3, 4, 1, 2};
  auto call = [&] { h(0, pDB, nullptr, nullptr, ops.data()); };
  call();  // the conditions make the alarms active
  EXPECT_EQ(0x0301, v16(12));
  call();
  EXPECT_EQ(102, SysReg(1));
  EXPECT_EQ(102, SysReg(2));
  EXPECT_EQ(0x8000 | 0x4000, v16(10) & 0xC000);
  set8(1, 1);
  call();
  EXPECT_EQ(105, SysReg(1));
  set8(1, 0);
  call();
  set8(1, 1);
  call();
  EXPECT_EQ(105, SysReg(1)) << "no active alarm after the last";
  set8(1, 0);
  set8(4, 1);  // ACK
  call();
  EXPECT_TRUE(v16(15) & 0x0400);
  set8(4, 0);
  set16(15, v16(15) & ~0x0100);  // condition gone
  set8(3, 1);                     // CLOSE: the acknowledged alarm goes
  call();
  EXPECT_EQ(102, SysReg(1));
  EXPECT_EQ(0, v16(15) & 0x0600);
  // COUNT beyond the declared array is cut to it.
  setD(2, 1000);
  call();
  // An array declared empty only clears the shown flag.
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{10, 0, 1, 2, 3, 4, 1, 2}.data());
}

TEST_F(PfbCtl, SetClockNeedsADateAndSixWords) {
  T5FbHandler h = row("SETCLK");
  const uint16_t clock[] = {5, 6, 7, 0, 3, 2030};
  for (int k = 0; k < 6; ++k) set16(10 + k, clock[k]);
  set8(1, 1);
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{10, 6, 1}.data());
  EXPECT_EQ(0, v8(1)) << "day 0";
  set16(13, 4);
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{10, 6, 1}.data());
  EXPECT_EQ(1, v8(1));
  RtcRecord now{};
  ASSERT_TRUE(RTCRead(&now));
  EXPECT_EQ(2030, now.year);
  EXPECT_EQ(4, now.day);
  set8(1, 7);
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{10, 5, 1}.data());
  EXPECT_EQ(7, v8(1)) << "a five-word array does nothing";
}

TEST_F(PfbCtl, TextTableFindsTheEntryAndCutsAtTheMaximum) {
  // Strings: one segment holding "Low", "High", "Very very long"; each text
  // has its line count before it.
  const std::string texts[] = {"Low", "High", "Very very long"};
  tables::Body seg = {0, 0, 0, 0, 0, 0, 0, 0};  // S and a spare word
  std::vector<uint32_t> at;
  for (const std::string& t : texts) {
    seg.push_back(1);
    at.push_back(static_cast<uint32_t>(seg.size() - 8));
    seg.insert(seg.end(), t.begin(), t.end());
    seg.push_back(0);
  }
  // Tables 2 (after an empty table 1): values 10, 20, 30.
  tables::Body tt(8, 0);
  auto u16 = [&](uint16_t v) { tt.push_back(static_cast<uint8_t>(v)), tt.push_back(static_cast<uint8_t>(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v >> 16)); };
  u16(0), u16(0);
  u16(1), u16(3);
  for (int k = 0; k < 3; ++k) u32(10u * (k + 1)), u32(at[k]);
  u16(0xFFFF), u16(0);
  tables::App app;
  app.strings = seg;
  app.texts = tt;
  tables::Install(app);
  pPGM_TextTbls = text_table_bl + 16;
  pPGM_Strings = string_table_bl + 16;
  T5FbHandler h = row("TEXTTABLE");
  struct Case {
    int16_t table, value;
    uint16_t out;
    const char* text;
  } cases[] = {{2, 15, lib::S1, "High"}, {2, 10, lib::S1, "Low"}, {2, 99, lib::S1, "Very very long"},
               {2, 25, lib::MAX4, "Very"}, {1, 1, lib::S1, ""}, {3, 1, lib::S1, ""}};
  for (const Case& c : cases) {
    setStr(c.out, "old");
    setI(1, c.table), setI(2, c.value);
    h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 2, c.out}.data());
    EXPECT_EQ(c.text, std::string(reinterpret_cast<char*>(rec(c.out) + 2), rec(c.out)[1])) << c.table << " " << c.value;
  }
  setI(1, 0);
  setStr(lib::S1, "kept");
  h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 2, lib::S1}.data());
  EXPECT_EQ(4, rec(lib::S1)[1]);
}

TEST_F(PfbCtl, CanopenBlocksCheckTheirArraysAndTriggers) {
  T5FbHandler getId = row("CANOPENGETLOCID");
  EXPECT_EQ(2u, getId(3, pDB, nullptr, nullptr, nullptr));
  setI(1, 99);
  set8(1, 0);
  getId(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 1}.data());
  EXPECT_EQ(99, i16(1)) << "TRIG FALSE";
  set8(1, 1);
  getId(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 1}.data());
  EXPECT_EQ(0, v8(1));
  EXPECT_NE(99, i16(1));
  // A one-element ARGS array does nothing: EN and STATUS stay.
  set8(2, 1);
  setI(5, 255);
  row("CANOPENSETNMT")(0, pDB, nullptr, nullptr, std::vector<uint16_t>{2, 10, 1, 5}.data());
  EXPECT_EQ(1, v8(2));
  EXPECT_EQ(255, i16(5));
}

TEST_F(PfbCtl, ModemBlocksFillTheSharedRecord) {
  // Rings: 30 is cut to 22, 0 passes 0; the record is shared by the type.
  T5FbHandler h = row("MODEMAUTOANSWER");
  for (int32_t rings : {30, 0, 5}) {
    setD(2, rings);
    h(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 1, 2, 3}.data());
  }
  // Texts over the record's room start nothing; the status is the service's.
  setStr(lib::S1, std::string(50, 'A'));
  set8(1, 1);
  setD(1, 0);
  setI(3, 123);
  row("MODEMSENDINIT")(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 1, lib::S1, 3}.data());
  EXPECT_NE(-2, i16(3));
}

TEST_F(PfbCtl, RecipeNamesTheServiceCannotReadAreRefused) {
  // EN 1, RECIPE 1, NAME S1, STATUS 2, DONE 2.
  setStr(lib::S1, std::string(33, 'n'));
  set8(1, 1);
  setD(2, -4);
  row("LOADRCPBYSTR")(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 1, lib::S1, 2, 2}.data());
  EXPECT_EQ(86, static_cast<int16_t>(d(2))) << "the status word is STATUS's low half";
  EXPECT_EQ(0, v8(2));
  // EN FALSE gives the status word -4 and leaves the high half: 65,532.
  setD(2, 0);
  set8(1, 0);
  row("LOADRCPBYINDEX")(0, pDB, nullptr, nullptr, std::vector<uint16_t>{1, 1, 3, 2, 2}.data());
  EXPECT_EQ(65532, d(2));
}

TEST_F(PfbCtl, EveryBuiltRowAnswersItsInstanceSize) {
  const struct {
    const char* name;
    uint32_t size;
  } rows[] = {{"COPY_CF", 294}, {"READ_CF", 44}, {"WRITE_CF2", 56}, {"DELETE_CF", 290}, {"RENAME_CF", 8},
              {"PID_IND", 72}, {"PID_ISA_AUTO", 34}, {"FORCESCREEN", 4}, {"MODBUSMAPSLAVE", 40},
              {"MODBUSMAPEXTEND", 42}, {"OLDUSERSMASTER", 22}, {"NETGETWORD", 4}, {"NETGETHB", 1},
              {"TONR1S32", 8}, {"SETCLK", 0}};
  for (const auto& r : rows) {
    T5FbHandler h = row(r.name);
    ASSERT_NE(nullptr, h) << r.name;
    EXPECT_EQ(r.size, h(3, pDB, nullptr, nullptr, nullptr)) << r.name;
    EXPECT_EQ(1u, h(9, pDB, nullptr, nullptr, nullptr)) << r.name << " accepts ANY";
  }
}

}  // namespace
