// PLC scan and run modes: mode rules, statistics, time-base bits, forces, the
// I/O configuration check, the network start, ladder errors and on-line changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/ocb.h"
#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_download.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/services/rtc.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "data/cfm.h"
#include "devices/io_api.h"
#include "iec/corvane.h"
#include "ladder/lad_decode.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"

namespace {

void setTable(uint8_t* block, const std::vector<uint8_t>& body) {
  std::memcpy(block + NV_HDR, body.data(), body.size());
  NvHdr_Set(block, crc16(body.data(), static_cast<uint32_t>(body.size())),
            static_cast<uint32_t>(body.size()));
}

void setLadder(const std::vector<uint16_t>& tokens) {
  Bytes b;
  for (uint16_t t : tokens) b.u16(t);
  setTable(ladder_bl, b.vec());
}

class PlcScanTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    Corvane_SetRuntime(0);
    setLadder({9});
    SysReg(167) = 10;
  }
  void TearDown() override {
    Corvane_SetRuntime(0);
    PanelTest::TearDown();
  }
};

TEST_F(PlcScanTest, ModeRequestsFollowTheFaultMaskAndTheRange) {
  struct Case {
    uint16_t status;
    uint16_t from;
    uint8_t request;
    uint16_t expected;
  } cases[] = {
      {0x0004, 0, 2, 0},  // user program fault: run refused
      {0x0004, 0, 3, 3},  // mode 3 is accepted under faults
      {0x0800, 0, 1, 0},  // 0x800 is part of the mask
      {0x0100, 2, 4, 0},  // ladder error
      {0x0020, 0, 2, 2},  // network ID out of range does not block
      {0x0000, 0, 5, 0},  // above 4: ignored
      {0x0000, 2, 9, 2},
      {0x0000, 1, 4, 4},
  };
  for (const Case& c : cases) {
    SysReg(4) = c.status;
    SysReg(5) = c.from;
    SetPlcMode(c.request);
    EXPECT_EQ(SysReg(5), c.expected) << "status " << c.status << " from " << c.from << " request "
                                     << int(c.request);
  }
}

TEST_F(PlcScanTest, RunFromIdleStartsIoAndFromFourKeepsItRunning) {
  SetPlcMode(2);
  EXPECT_TRUE(SysBit(1)) << "IoStart marks the first scan";
  EXPECT_EQ(SysReg(7), 0xFFFF);

  SetPlcMode(4);
  SysBitSet(1, false);
  SysReg(6) = 55;
  SysReg(8) = 77;
  SetPlcMode(2);
  EXPECT_FALSE(SysBit(1)) << "no IoStart from mode 4";
  EXPECT_TRUE(SysBit(10));
  EXPECT_EQ(SysReg(7), 0xFFFF);
  EXPECT_EQ(SysReg(6), 0);
  EXPECT_EQ(SysReg(8), 0);

  // The scan after the resume is not counted; END clears the resume bit.
  advanceCounts(30);
  PlcScan();
  EXPECT_EQ(SysReg(6), 0);
  EXPECT_EQ(SysReg(7), 0xFFFF);
  EXPECT_FALSE(SysBit(10));
  advanceCounts(12);
  PlcScan();
  EXPECT_EQ(SysReg(6), 12);
}

TEST_F(PlcScanTest, ScanStatisticsInTenthsOfMilliseconds) {
  SetPlcMode(2);
  PlcScan();  // first scan: not counted
  EXPECT_EQ(SysReg(6), 0);
  EXPECT_EQ(SysReg(7), 0xFFFF);
  struct Step {
    uint64_t counts;
    uint16_t avg, min, max;
  } steps[] = {{10, 10, 10, 10}, {20, 10, 10, 20}, {20, 11, 10, 20}};
  for (const Step& s : steps) {
    advanceCounts(s.counts);
    PlcScan();
    EXPECT_EQ(SysReg(6), s.avg);
    EXPECT_EQ(SysReg(7), s.min);
    EXPECT_EQ(SysReg(8), s.max);
  }
  EXPECT_EQ(scan_total, 180u);
}

TEST_F(PlcScanTest, StatisticsOnlyInTheRunModes) {
  SetPlcMode(1);
  for (int i = 0; i < 3; ++i) {
    advanceCounts(25);
    PlcScan();
  }
  EXPECT_EQ(SysReg(6), 0);
  EXPECT_EQ(SysReg(8), 0);
}

TEST_F(PlcScanTest, TimeBaseBitsToggleAtTheirPeriods) {
  PlcScan();
  EXPECT_TRUE(SysBit(3));
  EXPECT_TRUE(SysBit(4));
  EXPECT_TRUE(SysBit(5));
  struct Step {
    uint64_t counts;
    bool b3, b4, b5;
  } steps[] = {
      {49, true, true, true},      // not yet 5 ms
      {1, false, true, true},     // 5 ms
      {100, true, true, true},    // one toggle for a long scan; the start moves to now
      {350, false, false, true},  // 50 ms
      {4500, true, true, false},  // 500 ms
      {4999, false, false, false},
      {1, false, false, true},    // the 500 ms start moved by exactly 5000
  };
  int i = 0;
  for (const Step& s : steps) {
    advanceCounts(s.counts);
    PlcScan();
    EXPECT_EQ(SysBit(3), s.b3) << "step " << i;
    EXPECT_EQ(SysBit(4), s.b4) << "step " << i;
    EXPECT_EQ(SysBit(5), s.b5) << "step " << i;
    ++i;
  }
}

TEST_F(PlcScanTest, ClockFollowsTheTimeZoneAndAUserSetTimeReachesTheSystemClockBetweenCommands) {
  const uint16_t utc[6] = {0, 0, 12, 1, 1, 2024};  // 2024-01-01 12:00:00 UTC
  std::memcpy(&plc_reg[REGW_UTC], utc, sizeof utc);
  plc_reg[REGW_DST] = 0;
  plc_reg[REGW_TIMEZONE] = 60;
  PlcScan();  // a new time zone: the clock is recomputed from UTC, in this scan
  EXPECT_EQ(SysReg(46), 13);
  EXPECT_EQ(SysReg(45), 0);
  // A UTC set reaches the local time in the same scan too.
  const uint16_t later[6] = {0, 30, 12, 1, 1, 2024};
  std::memcpy(&plc_reg[REGW_UTC], later, sizeof later);
  UtcUpdated = 1;
  PlcScan();
  EXPECT_EQ(SysReg(46), 13);
  EXPECT_EQ(SysReg(45), 30);

  const RtcRecord userTime = {0, 0, 15, 1, 1, 2024, 0};  // local, UTC 14:00
  // 14:00:0x UTC (the clock may have counted a second meanwhile).
  auto setTimes = [](const std::vector<std::string>& log) {
    return std::count_if(log.begin(), log.end(),
                         [](const std::string& l) { return l.rfind("settimeofday 170411760", 0) == 0; });
  };
  CmdRun = 7;
  ASSERT_EQ(RtcSet(&userTime), 1);
  PlcScan();
  EXPECT_EQ(plc_reg[REGW_UTC + 2], 14) << "UTC follows the clock";
  std::vector<std::string> host = root_.hostLog();
  EXPECT_EQ(setTimes(host), 0) << "not while a programming command runs";
  EXPECT_EQ(NTP_UserModifiedTime, 1);
  CmdRun = CMD_IDLE;
  ASSERT_EQ(RtcSet(&userTime), 1);
  PlcScan();
  host = root_.hostLog();
  EXPECT_EQ(setTimes(host), 1);
  EXPECT_EQ(NTP_UserModifiedTime, 0);

  // The default clock of a failed check, 1900-01-01, has no seconds since
  // 1970: the system clock is left alone rather than set to 2036.
  plc_reg[REGW_TIMEZONE] = 0;
  PlcScan();
  const RtcRecord dflt = {0, 0, 0, 1, 1, 1900, 0};
  ASSERT_EQ(RtcSet(&dflt), 1);
  PlcScan();
  PlcScan();
  host = root_.hostLog();
  EXPECT_EQ(std::count_if(host.begin(), host.end(), [](const std::string& l) { return l.rfind("settimeofday", 0) == 0; }),
            1)
      << host.back();
}

// A register save (a download, a mode change) writes the clock again from the
// clock registers. Their own time is no set: the system time is not stepped
// back to the clock's last whole second, and a simulated time of day holds.
// Registers holding another time (a restored image) set the clock, and the
// system time follows.
TEST_F(PlcScanTest, RegisterSaveRewritesTheClockWithoutSteppingTheSystemTime) {
  auto lines = [&](const std::string& start) {
    std::vector<std::string> got;
    for (const std::string& l : root_.hostLog())
      if (l.rfind(start, 0) == 0) got.push_back(l);
    return got;
  };
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  CmdRun = CMD_IDLE;
  PlcScan();
  const size_t rtcSets = lines("rtc set").size();
  ASSERT_EQ(AutoSaveRegisters(), 1);
  PlcScan();
  PlcScan();
  EXPECT_EQ(lines("rtc set").size(), rtcSets + 1) << "the clock is written again";
  EXPECT_EQ(lines("settimeofday"), std::vector<std::string>{}) << "the system time was stepped";
  EXPECT_EQ(RtcUpdated, 0);

  const uint16_t restored[6] = {0, 0, 15, 1, 1, 2024};  // 15:00 UTC (zone 0)
  std::memcpy(&SysReg(44), restored, sizeof restored);
  ASSERT_EQ(AutoSaveRegisters(), 1);
  PlcScan();
  EXPECT_EQ(lines("settimeofday"), std::vector<std::string>{"settimeofday 1704121200"});
  EXPECT_EQ(SysReg(46), 15);
}

// The clock registers are the scan's clock record: a clock that cannot be read
// leaves them as they are.
// Daylight saving in force when the controller starts again: the hour it
// added before the restart is in the clock already and is not added again;
// clearing the flag afterwards takes it back once.
TEST_F(PlcScanTest, DaylightSavingInForceAtRestartIsNotAddedAgain) {
  const RtcRecord summer = {0, 0, 10, 1, 6, 2026, 0};
  ASSERT_EQ(RtcSet(&summer), 1);
  plc_reg[REGW_DST] = 1;
  RTC_ResetState();  // a new start: the clock module as at power-up
  PlcRegInit(0);
  EXPECT_EQ(SysReg(46), 10);
  PlcScan();
  PlcScan();
  EXPECT_EQ(SysReg(46), 10) << "not moved at the restart";
  plc_reg[REGW_DST] = 0;
  PlcScan();
  EXPECT_EQ(SysReg(46), 9);
  PlcScan();
  EXPECT_EQ(SysReg(46), 9);
}

TEST_F(PlcScanTest, ClockThatCannotBeReadLeavesTheClockRegistersAlone) {
  root_.writeText("/sim/rtc-missing", "");
  plc_reg[REGW_TIMEZONE] = static_cast<uint16_t>(timezoneValue);
  const uint16_t regs[7] = {7, 8, 9, 10, 11, 2030, 5};
  std::memcpy(&SysReg(44), regs, sizeof regs);
  PlcScan();
  EXPECT_EQ(std::vector<uint16_t>(&SysReg(44), &SysReg(44) + 7), std::vector<uint16_t>(regs, regs + 7));
}

// The sign flags of the time zone share one encoding: 1 for an offset of 0 or
// more, 0 for a negative one.
TEST_F(PlcScanTest, TimeZoneSignFlags) {
  struct Case {
    int16_t offset;
    uint8_t flag;
  } cases[] = {{-90, 0}, {0, 1}, {60, 1}};
  for (const Case& c : cases) {
    Rtc_SetTimezone(c.offset);
    EXPECT_EQ(timezoneAdvance, c.flag) << c.offset;
    EXPECT_EQ(timezoneModField, c.flag) << c.offset;
  }
}

TEST_F(PlcScanTest, LadderErrorStoresThePositionAndDropsToIdle) {
  setLadder({1024, 1025, 10, 9});
  SetPlcMode(2);
  PlcScan();
  EXPECT_EQ(SysRegDword(53), 3u);
  EXPECT_TRUE(SysReg(4) & 0x0100);
  EXPECT_EQ(SysReg(5), 0);
  // The fault now keeps the controller out of run.
  SetPlcMode(2);
  EXPECT_EQ(SysReg(5), 0);
}

TEST_F(PlcScanTest, LadderErrorDuringOnlineProgrammingKeepsTheMode) {
  setLadder({600, 9});
  SetPlcMode(2);
  OLPMode = 1;
  plc_reg[REGW_OLP_CONTROL] = 0x0004;
  SysRegSetDword(53, 0xFFFFFFFF);
  PlcScan();
  EXPECT_EQ(SysReg(5), 2);
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x0100);
  EXPECT_EQ(SysRegDword(53), 0xFFFFFFFFu);
  EXPECT_FALSE(SysReg(4) & 0x0100);
  EXPECT_EQ(SysRegDword(11), NvHdr_Length(ladder_bl));
  EXPECT_EQ(SysReg(23), NvHdr_Crc(ladder_bl));
}

TEST_F(PlcScanTest, ForcesApplyToInputsAndOutputs) {
  Bytes f;
  f.u16(1).u16(1).u16(600).u16(0xFFFE).u16(0x0001).u16(601).u16(0x00FF).u16(0x1200);
  std::memcpy(io_force, f.data(), f.size());
  SetPlcMode(1);
  plc_reg[600] = 0xFFF0;
  plc_reg[601] = 0xABCD;
  PlcScan();
  EXPECT_EQ(plc_reg[600], 0xFFF0) << "forcing not enabled";
  SysBitSet(12, true);
  PlcScan();
  EXPECT_EQ(plc_reg[600], 0xFFF1);
  EXPECT_EQ(plc_reg[601], 0x12CD);
}

TEST_F(PlcScanTest, ForceCountsBeyondTheTableAreBounded) {
  Bytes f;
  f.u16(0xFFFF).u16(0xFFFF);
  for (int i = 0; i < 42; ++i) f.u16(700).u16(0).u16(0x5A5A);
  std::memcpy(io_force, f.data(), f.size());
  SysBitSet(12, true);
  SetPlcMode(1);
  PlcScan();
  EXPECT_EQ(plc_reg[700], 0x5A5A);
}

// I/O configuration list: {identity, length, data padded to 4}, 0xFFFF ends it.
std::vector<uint8_t> ioList(const std::vector<uint16_t>& ids) {
  Bytes b;
  for (uint16_t id : ids) b.u16(id).u16(0);
  return b.vec();
}

TEST_F(PlcScanTest, IoConfigMatchesSlotsAgainstTheList) {
  IoConfig();  // identifies the (empty) slots once
  struct Case {
    std::vector<uint16_t> list;
    uint16_t present0;
    const char* status;  // status characters of slots 0, 1, 2
    int mismatch;
  } cases[] = {
      {{0x00FF, 0x00FF, 0xFA00}, 0x00FF, "   ", 0},
      {{0x00FF, 0xFFFF}, 0x00FF, "  +", 1},          // list ends after slot 0: the rest expected empty
      {{0xA00F, 0x00FF, 0xFA00}, 0x00FF, "-  ", 1},  // configured module missing
      {{0xFC00, 0x00FF, 0xFA00}, 0xF800, "f  ", 1},  // family pair allowed; the module does not answer
      {{0xF800, 0x00FF, 0xFA00}, 0xFC00, "?  ", 1},  // family pair not allowed
      {{0x00FF, 0x00FF, 0xF800}, 0x00FF, "  ?", 1},  // the Ethernet module is variant 1 only
  };
  for (const Case& c : cases) {
    setTable(io_config_bl, ioList(c.list));
    IoIdList[0] = c.present0;
    SysBitSet(6, true);
    int mismatch = IoConfig();
    EXPECT_EQ(mismatch, c.mismatch) << c.status;
    std::string got;
    for (int s = 0; s < 3; ++s) got += static_cast<char>(io_cfg[s].status);
    EXPECT_EQ(got, c.status);
    EXPECT_EQ((SysReg(4) & 0x40) != 0, c.mismatch == 1);
    if (c.mismatch) {
      EXPECT_FALSE(SysBit(6));
    }
  }
}

// A slot record shorter than the fields the fieldbus module reads: the fields
// past its end read as 0, never as the bytes of the next entry.
TEST_F(PlcScanTest, FieldbusRecordIsReadWithinItsLength) {
  IoConfig();  // identifies the (empty) slots once
  Bytes b;
  b.u16(0x9F0F).u16(4).u32(0);  // station 0: the status register would be at offset 36
  b.u16(0x00FF).u16(32).fill(28, 0).u32(2048);  // lies where offset 36 would be
  b.u16(0xFA00).u16(0);
  setTable(io_config_bl, b.vec());
  IoIdList[0] = 0x9F0F;
  IoConfig();
  EXPECT_EQ(io_cfg[0].cfgLen, 4);
  EXPECT_EQ(plc_reg[64], 0) << "no status written through a field past the record";
  SysReg(5) = PLC_MODE_RUN;
  SysBitSet(6, true);
  plc_reg[64] = 0x1234;
  PlcScan();
  EXPECT_EQ(plc_reg[64], 0x1234);
}

TEST_F(PlcScanTest, IoConfigSlotSummaryReachesTheSystemRegisters) {
  setTable(io_config_bl, ioList({0x00FF, 0xA00F, 0xFA00}));
  IoConfig();
  EXPECT_EQ(std::string(io_cfg[0].name, 11), "I/O: Empty ");
  EXPECT_EQ(std::string(io_cfg[1].name, 11), "I/O Missing");
  EXPECT_EQ(std::string(io_cfg[2].name, 11), "I/O: KQM520");
  const uint8_t* regs = reinterpret_cast<const uint8_t*>(&SysReg(64));
  EXPECT_EQ(std::memcmp(regs, Cmd_SS_Info, CMD_SS_INFO_SIZE), 0);
  // Slot 1 at 2 + 24: identity word, status character, name.
  EXPECT_EQ(UTIL_GetWord(regs + 26), 0x00FF);
  EXPECT_EQ(regs[28], '-');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(regs + 29), 11), "I/O Missing");
  EXPECT_EQ(UTIL_GetWord(regs + 50), 64000);
  EXPECT_EQ(regs[52], ' ');
  EXPECT_EQ(regs[72], 1) << "slot 2 configured flag";
}

TEST_F(PlcScanTest, NetworkSettingsFromTheConfiguration) {
  struct Case {
    std::vector<uint8_t> body;  // empty: no configuration
    uint16_t sr31, sr61;
    bool started;
    uint8_t cfgByte;
  } cases[] = {
      {{}, 0, 1, true, 3},
      {{0x02, 0x00, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 2, 1, true, 3},  // without bit 7: defaults
      {{0x85, 0x04, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0}, 5, 4, true, 7},
      {{0x81, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 2, false, 0},  // 0 at offset 4: no start
  };
  for (const Case& c : cases) {
    if (c.body.empty()) {
      SysRegSetDword(19, 0);
    } else {
      setTable(net_config_bl, c.body);
      SysRegSetDword(19, static_cast<uint32_t>(c.body.size()));
    }
    SysReg(29) = 12;
    SysReg(30) = 2;
    Plc_NetRec = NetInitRec{};
    Net_ClearStatsReq = 0;
    NetConfig();
    EXPECT_EQ(SysReg(31), c.sr31);
    EXPECT_EQ(SysReg(61), c.sr61);
    EXPECT_EQ(Net_ClearStatsReq == 1, c.started);
    if (c.started) {
      EXPECT_EQ(Plc_NetRec.nodeId, 12);
      EXPECT_EQ(Plc_NetRec.rate, 2);
      EXPECT_EQ(Plc_NetRec.idCount, c.sr61);
      EXPECT_EQ(Plc_NetRec.cfgByte, c.cfgByte);
      EXPECT_EQ(Plc_NetRec.countsPerMs, 100);
    }
  }
}

// ---- on-line programming ----

class OnlineTest : public PlcScanTest {
 protected:
  // An on-line table body of n bytes with a recognisable pattern.
  void setOnline(uint32_t n) {
    std::vector<uint8_t> body(n);
    for (uint32_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 7 + 3);
    std::memcpy(ladder_olp + NV_HDR, body.data(), n);
    NvHdr_Set(ladder_olp, crc16(body.data(), n), n);
  }
  void setIecLadder() {
    Bytes b;
    b.u16(0x4A).u16(0).str("XTI").u8(0).u32(4).u32(0).str("code");
    setTable(ladder_bl, b.vec());
    Corvane_SetRuntime(1);
  }
  void startReplace() {
    SysReg(5) = 2;
    OLPMode = 1;
    plc_reg[REGW_OLP_CONTROL] = 0x0B;  // enabled, replace, acknowledged
  }
};

TEST_F(OnlineTest, ReplaceHandshakeInstallsTheOnlineLadder) {
  setLadder({9});
  Bytes b;
  b.u16(1024).u16(9);
  setTable(ladder_olp, b.vec());
  SysReg(5) = 2;
  OLPMode = 1;
  plc_reg[REGW_OLP_CONTROL] = 0x03;
  PlcScan();
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x0B) << "first step acknowledges";
  PlcScan();
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x17);
  EXPECT_EQ(std::memcmp(ladder_bl, ladder_olp, NV_HDR + 4), 0);
  EXPECT_EQ(SysRegDword(11), 4u);
  EXPECT_EQ(SysReg(23), NvHdr_Crc(ladder_olp));
  PlcScan();
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x05);
}

// The replaced program is decoded when it is installed: the scan that
// installs it already runs the new tokens from their decoded form.
TEST_F(OnlineTest, ReplacedProgramRunsDecodedInTheScanThatInstallsIt) {
  LadderInstall(Ladder("LD R0.0; TRUE; OUT R10.0; END"));
  LadderImage next = Ladder("LD R0.0; TRUE; OUT R10.1; LD R0.0; TRUE; OUT R10.2; END");
  std::vector<uint8_t> t = next.table();
  std::memcpy(ladder_olp, t.data(), t.size());
  SysReg(5) = 2;
  OLPMode = 1;
  plc_reg[REGW_OLP_CONTROL] = 0x03;
  PlcScan();  // acknowledges, runs the old program
  EXPECT_EQ(plc_reg[10], 1);
  uint32_t runs = LadDecode_Info().runs;
  EXPECT_GE(runs, 1u);
  PlcScan();  // installs, runs the new one
  ASSERT_EQ(plc_reg[REGW_OLP_CONTROL], 0x17);
  EXPECT_EQ(plc_reg[10], 1 | 2 | 4);
  EXPECT_EQ(LadDecode_Info().runs, runs + 1);
  EXPECT_EQ(LadDecode_Info().words, NvHdr_Length(ladder_bl) / 2);
}

TEST_F(OnlineTest, IecChangeSplicesTheUpdateAndTheOnlineBody) {
  // 40 bytes of update code; none when the update file is missing.
  for (uint32_t l : {40u, 0u}) {
    setIecLadder();
    const uint32_t olpLen = OLP_IEC_SPLIT + 4 + 100;
    setOnline(olpLen);
    std::vector<uint8_t> olpBefore(ladder_olp + NV_HDR, ladder_olp + NV_HDR + olpLen);
    std::vector<uint8_t> upd(l);
    for (size_t i = 0; i < upd.size(); ++i) upd[i] = static_cast<uint8_t>(0xC0 + i);
    root_.writeFile("/mnt/cfg/t5.cod", {0x0D, 0x0D});  // code of the running application
    if (l) root_.writeFile("/mnt/cfg/t5.upd", upd);
    else PLAT_Unlink("/mnt/cfg/t5.upd");
    startReplace();
    PlcScan();

    EXPECT_EQ(UTIL_GetDword(ladder + 8), l);
    if (l) {
      EXPECT_EQ(std::memcmp(ladder + 16, upd.data(), l), 0);
    }
    EXPECT_EQ(std::memcmp(ladder + 16 + l, olpBefore.data(), OLP_IEC_SPLIT), 0);
    EXPECT_EQ(std::memcmp(ladder + 16 + l + OLP_IEC_SPLIT, olpBefore.data() + OLP_IEC_SPLIT + 4, 100), 0);
    uint32_t newLen = olpLen + 12 + l;
    EXPECT_EQ(NvHdr_Length(ladder_bl), newLen);
    EXPECT_EQ(NvHdr_Crc(ladder_bl), crc16(ladder, newLen));
    EXPECT_EQ(SysRegDword(11), newLen);
    EXPECT_EQ(SysReg(23), NvHdr_Crc(ladder_bl));
    EXPECT_EQ(CorvaneI0_VarLoc, ladder + 16 + l);
    EXPECT_EQ(LadDecode_Info().words, newLen / 2);  // decoded again at once
    EXPECT_EQ(UTIL_GetWord(ladder_olp + NV_HDR + OLP_IEC_SPLIT), 1);
    EXPECT_EQ(NvHdr_Crc(ladder_olp), crc16(ladder_olp + NV_HDR, olpLen));
    // The code file follows the code block: emptied when there is no update.
    EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), upd);
    EXPECT_EQ(OLPMode, 0);
    EXPECT_EQ(plc_reg[REGW_OLP_CONTROL] & 0xFF, 0);
  }
}

// A change whose code file or program file cannot be written is refused: the
// tables, the code file and the saved program stay those of the running
// application.
TEST_F(OnlineTest, IecChangeWhoseFilesCannotBeWrittenIsRefused) {
  for (int kind : {PLAT_FAULT_WRITE, PLAT_FAULT_DISK_FULL, PLAT_FAULT_RENAME}) {
    for (int nth : {1, 2}) {
      if (kind == PLAT_FAULT_DISK_FULL && nth == 2) continue;
      SCOPED_TRACE(testing::Message() << "fault " << kind << " at call " << nth);
      PLAT_FaultClear();
      setIecLadder();
      ASSERT_EQ(SaveLadder(), 1);
      std::vector<uint8_t> savedPgm = root_.readFile("/mnt/cfg/ladder.pgm");
      const uint32_t olpLen = OLP_IEC_SPLIT + 4 + 100;
      setOnline(olpLen);
      std::vector<uint8_t> ladderBefore(ladder_bl, ladder_bl + NV_HDR + NvHdr_Length(ladder_bl));
      std::vector<uint8_t> olpBefore(ladder_olp, ladder_olp + NV_HDR + olpLen);
      root_.writeFile("/mnt/cfg/t5.upd", std::vector<uint8_t>(40, 0xC5));
      std::vector<uint8_t> codeBefore = root_.readFile("/mnt/cfg/t5.cod");
      startReplace();
      PLAT_FaultSet(kind, nth);
      PlcScan();
      PLAT_FaultClear();
      EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x0100) << "the change is reported as not done";
      EXPECT_EQ(std::vector<uint8_t>(ladder_bl, ladder_bl + ladderBefore.size()), ladderBefore);
      EXPECT_EQ(std::vector<uint8_t>(ladder_olp, ladder_olp + olpBefore.size()), olpBefore);
      EXPECT_EQ(root_.readFile("/mnt/cfg/ladder.pgm"), savedPgm);
      EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), codeBefore);
    }
  }
}

TEST_F(OnlineTest, IecChangeThatDoesNotFitIsRefused) {
  struct Case {
    const char* what;
    uint32_t olpLen;
    size_t updBytes;
  } cases[] = {
      {"on-line body shorter than its fixed block", OLP_IEC_SPLIT + 2, 10},
      {"spliced program larger than the ladder table", NV_OLP_SIZE - NV_HDR, 100},
      {"update code larger than the room the on-line body leaves", NV_OLP_SIZE - NV_HDR - 100, 100},
      {"spliced program longer than the start-up check keeps", NV_LADDER_BOUND - 50, 100},
  };
  for (const Case& c : cases) {
    setIecLadder();
    setOnline(c.olpLen);
    root_.writeFile("/mnt/cfg/t5.upd", std::vector<uint8_t>(c.updBytes, 0xEE));
    PLAT_Unlink("/mnt/cfg/t5.cod");
    std::vector<uint8_t> before(ladder_bl, ladder_bl + 64);
    uint16_t olpCrc = NvHdr_Crc(ladder_olp);
    startReplace();
    PlcScan();
    EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x0100) << c.what;
    EXPECT_EQ(std::memcmp(ladder_bl, before.data(), before.size()), 0) << c.what;
    EXPECT_EQ(NvHdr_Crc(ladder_olp), olpCrc) << c.what;
    EXPECT_FALSE(root_.exists("/mnt/cfg/t5.cod")) << c.what;
    EXPECT_EQ(SysReg(5), 2) << c.what;
  }
}

// An on-line ladder longer than the start-up check keeps is not installed:
// it would run until the next start, which would reset the application.
TEST_F(OnlineTest, OnlineLadderLongerThanTheStartUpCheckKeepsIsRefused) {
  setLadder({9});
  std::vector<uint8_t> before(ladder_bl, ladder_bl + 64);
  setOnline(NV_LADDER_BOUND + 2);
  SysReg(5) = 2;
  OLPMode = 1;
  plc_reg[REGW_OLP_CONTROL] = 0x03;
  PlcScan();
  PlcScan();
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x0100);
  EXPECT_EQ(std::memcmp(ladder_bl, before.data(), before.size()), 0);
}

TEST_F(OnlineTest, RestoreHandshakeReloadsTheLadder) {
  SysReg(5) = 2;
  OLPMode = 1;
  plc_reg[REGW_OLP_CONTROL] = 0x25;  // enabled, restore, program changed
  PlcScan();
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x2D);
  PlcScan();
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0x31);
  EXPECT_EQ(SysRegDword(11), NvHdr_Length(ladder_bl));
  PlcScan();
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0);
}

// ---- idle cancels the media workers ----

pid_t sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

TEST_F(PlcScanTest, IdleSignalsOnlyTheMediaWorkersOwnChildren) {
  pid_t own = sleeper();
  pid_t other = sleeper();
  ASSERT_GT(own, 0);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(PLAT_TrackChild(PLAT_CHILD_MEDIA_COPY, own));
  RmCopyOpsThreadId = pthread_self();
  std::memset(RmBlockDataCopy, 0x55, sizeof RmBlockDataCopy);
  CopyRet = 0;
  SysReg(5) = 2;
  SetPlcMode(0);

  int status = 0;
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "an unrelated process keeps running";
  EXPECT_EQ(CopyRet, -4);
  EXPECT_EQ(RmCopyOpsThreadId, pthread_t{});
  EXPECT_EQ(RmBlockDataCopy[0], 0);
  EXPECT_EQ(RmBlockDataCopy[RM_BLOCK_SIZE - 1], 0);
  for (const std::string& line : root_.shellLog()) EXPECT_EQ(line.find("killall"), std::string::npos);

  PLAT_UntrackChild(own);
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
}

TEST_F(PlcScanTest, LeavingRunClearsTheProgramPortOverride) {
  SysReg(5) = 2;
  Cmd_Override = 1;
  SysReg(6) = 40;
  SetPlcMode(1);
  EXPECT_EQ(Cmd_Override, 0);
  EXPECT_EQ(SysReg(6), 0);
  EXPECT_EQ(scan_total, 0u);
}

}  // namespace
