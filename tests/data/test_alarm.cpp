// Alarm manager: the state table driven by trigger registers through the
// sampling mailbox, the active list and the battery-backed history log, group
// counters and the alarm status register, remote bits, walkers and texts.
#include <cstring>
#include <functional>

#include "alarm_fixture.h"
#include "core/base/bytes.h"
#include "core/services/sys_services.h"

namespace {

// Typed as int so that {1, ALM} and std::make_pair(1, ALM) match the pair<int, int> that
// logEvents() returns. These name log events; active() reports list states such as ALRM_ACTIVE
// instead.
constexpr int ALM = ALRM_EV_ALARM, ACK = ALRM_EV_ACK, RTN = ALRM_EV_RETURN, CLR = ALRM_EV_CLEAR;
using Events = std::vector<std::pair<int, int>>;

TEST_F(AlarmTest, ARaisedAlarmReturnsIntoTheListOrLeavesItWithOption1) {
  for (uint8_t option : {uint8_t{0}, ALRM_OPT_RETURN_LEAVES}) {
    SCOPED_TRACE(option);
    ALRM_ResetState();
    // The history log lives in bbram and is read back when a program loads, so the events of the
    // first option would otherwise show up in the log expected for the second.
    std::memset(bbram, 0, sizeof bbram);
    screens::AlarmSection s;
    s.alarms = named(2);
    s.options = option;
    load(s);
    trig(1, true);
    screen();
    EXPECT_EQ(active(), (Events{{1, ALRM_ACTIVE}}));
    // The low half of the double word has a bit for a group with an unacknowledged alarm, the high
    // half one for a group with an alarm still active. Group 1 uses bits 0 and 16, giving
    // 0x00010001 here; the return below clears bit 16 and leaves 0x00000001.
    EXPECT_EQ(SysRegDword(181), 0x00010001u);
    trig(1, false);
    screen();
    EXPECT_EQ(logEvents(), (Events{{1, RTN}, {1, ALM}}));
    if (option) {
      EXPECT_TRUE(active().empty());
      EXPECT_EQ(SysRegDword(181), 0u);
    } else {
      EXPECT_EQ(active(), (Events{{1, ALRM_RETURNED}}));
      EXPECT_EQ(SysRegDword(181), 0x00000001u);  // unacknowledged, no longer active
    }
  }
}

TEST_F(AlarmTest, AcknowledgingAReturnedAlarmAndClearingAnAcknowledgedOneLogNothing) {
  screens::AlarmSection s;
  s.alarms = named(2);
  load(s);
  trig(1, true);
  screen();
  trig(1, false);
  screen();
  ALRM_AckActAcb(activeOf(1));
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(logEvents(), (Events{{1, RTN}, {1, ALM}}));

  trig(2, true);
  screen();
  ALRM_AckActAcb(activeOf(2));
  EXPECT_EQ(active(), (Events{{2, ALRM_ACKED}}));
  // The trigger of alarm 2 is still on, so the pass that follows also checks that a cleared alarm
  // is not raised again by a level that never dropped.
  ALRM_ClrActAcb(activeOf(2));
  screen();
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(logEvents(), (Events{{2, ACK}, {2, ALM}, {1, RTN}, {1, ALM}}));
  EXPECT_EQ(SysRegDword(181), 0u);
}

TEST_F(AlarmTest, AClearedAlarmHeldTrueStaysOutUntilItsTriggerDropsAndRises) {
  screens::AlarmSection s;
  s.alarms = named(1);
  load(s);
  trig(1, true);
  screen();
  ALRM_ClrActAcb(activeOf(1));
  // Three passes with the trigger held on: raising needs a fresh rise, not a level, so neither the
  // list nor the log may change.
  screen(3);
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(logEvents(), (Events{{1, CLR}, {1, ALM}}));
  trig(1, false);
  screen();
  trig(1, true);
  screen();
  EXPECT_EQ(active(), (Events{{1, ALRM_ACTIVE}}));
  EXPECT_EQ(logEvents().front(), std::make_pair(1, ALM));
}

TEST_F(AlarmTest, OptionsLeaveAcknowledgeClearAndReturnEventsOutOfTheLog) {
  struct Case {
    uint8_t option;
    std::function<void()> act;
  } cases[] = {
      {ALRM_OPT_NO_ACK_LOG, [] { ALRM_AckActAcb(activeOf(1)); }},
      {ALRM_OPT_NO_CLR_LOG, [] { ALRM_ClrActAcb(activeOf(1)); }},
      {ALRM_OPT_NO_RTN_LOG, [] { trig(1, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ALRM_ResetState();
    std::memset(bbram, 0, sizeof bbram);
    // The acknowledge and clear cases end with the trigger still on. It drops before the next load
    // so that trig(1, true) below is a real rise.
    trig(1, false);
    screens::AlarmSection s;
    s.alarms = named(1);
    s.options = c.option;
    load(s);
    trig(1, true);
    screen();
    c.act();
    screen();
    EXPECT_EQ(logEvents(), (Events{{1, ALM}}));
  }
}

TEST_F(AlarmTest, APulseOfOneScanBetweenScreenPassesRaisesTheAlarm) {
  screens::AlarmSection s;
  s.alarms = named(3);
  load(s);
  trig(2, true);
  // Samples the trigger without a screen pass. The register is back at 0 when screen() samples
  // again, so the alarm can come only from the mailbox having kept the pulse. The return is then
  // delivered one pass later, which is why the log is checked after a second screen().
  Dpram_Service();  // the scan that saw it
  trig(2, false);
  screen();
  EXPECT_EQ(active(), (Events{{2, ALRM_ACTIVE}}));
  screen();
  EXPECT_EQ(logEvents(), (Events{{2, RTN}, {2, ALM}}));
}

TEST_F(AlarmTest, GroupByteSetsTheMaskTheCountersAndTheStatusRegister) {
  screens::AlarmSection s;
  s.alarms = {{3, "Pump overload"}, {17, "No group"}};
  load(s);
  trig(1, true);
  screen();
  EXPECT_EQ(activeOf(1)->grpMask, 4);
  // Group 3 gives bit 3 - 1 = 2, so the mask is 4 and the status bits are 2 and 2 + 16 = 18. The
  // acknowledge below clears bit 2, while bit 18 stays until the trigger drops.
  EXPECT_EQ(SysRegDword(181), (1u << 2) | (1u << 18));
  ALRM_AckActAcb(activeOf(1));
  screen();
  EXPECT_EQ(SysRegDword(181), 1u << 18);
  // A group byte beyond 16 has no mask; it counts under the first group.
  trig(2, true);
  screen();
  EXPECT_EQ(activeOf(2)->grpMask, 0);
  EXPECT_EQ(SysRegDword(181), (1u << 18) | 1u | (1u << 16));
  trig(1, false);
  trig(2, false);
  ALRM_AckActAcb(activeOf(2));
  screen();
  EXPECT_EQ(SysRegDword(181), 0u);
}

TEST_F(AlarmTest, The257thEventReplacesTheOldest) {
  screens::AlarmSection s;
  s.alarms = named(2);
  s.options = ALRM_OPT_RETURN_LEAVES;
  load(s);
  // Each turn logs a raise and a return, so 128 turns give 256 events and fill the log exactly.
  // Turn 0 uses alarm 1, making the two oldest entries (1, ALM) and (1, RTN); the next event
  // pushes out the first, and (1, RTN) becomes the oldest.
  for (int k = 0; k < 128; ++k) {
    trig(1 + k % 2, true);
    screen();
    trig(1 + k % 2, false);
    screen();
  }
  int capacity = 0;
  EXPECT_EQ(ALRM_GetLogLen(&capacity), 256);
  EXPECT_EQ(capacity, 256);
  EXPECT_EQ(logEvents().back(), std::make_pair(1, ALM));
  trig(1, true);
  screen();
  Events log = logEvents();
  EXPECT_EQ(ALRM_GetLogLen(&capacity), 256);
  ASSERT_EQ(log.size(), 256u);
  EXPECT_EQ(log.front(), std::make_pair(1, ALM));
  EXPECT_EQ(log.back(), std::make_pair(1, RTN));  // the first event is gone
}

TEST_F(AlarmTest, ARemoteAcknowledgeBitHeldActsOnceUntilItReadsZero) {
  constexpr uint32_t kAckWord = 1200;
  screens::AlarmSection s;
  s.alarms = named(2);
  s.optionWord = 0x0002;
  // Register addresses count bits from 1024, as kTrigger does: word 1200 is 1024 + 16 * 1200 =
  // 20224. Request bits are laid out like trigger bits, so alarm 2 is bit 1, the value 0x0002.
  s.remoteAck = 1024 + 16 * kAckWord;
  load(s);
  trig(2, true);
  screen();
  plc_reg[kAckWord] = 0x0002;  // alarm 2
  screen();
  EXPECT_EQ(active(), (Events{{2, ALRM_ACKED}}));
  // The acknowledged alarm leaves the list when its trigger drops, and the rise makes a new,
  // unacknowledged one. The request bit has stayed on throughout, so it must not acknowledge this
  // second alarm.
  trig(2, false);
  screen();
  trig(2, true);
  screen(3);
  EXPECT_EQ(active(), (Events{{2, ALRM_ACTIVE}})) << "the bit has not read 0 since";
  plc_reg[kAckWord] = 0;
  screen();
  plc_reg[kAckWord] = 0x0002;
  screen();
  EXPECT_EQ(active(), (Events{{2, ALRM_ACKED}}));
  EXPECT_EQ(plc_reg[kAckWord], 0x0002) << "request bits are never written";
}

TEST_F(AlarmTest, ARemoteClearBitClearsAndABadRegisterIsNoRequest) {
  constexpr uint32_t kClrWord = 1300;
  screens::AlarmSection s;
  s.alarms = named(1);
  s.optionWord = 0x0002;
  s.remoteAck = 5;  // not a register: not in use
  s.remoteClr = 1024 + 16 * kClrWord;
  load(s);
  // One usable request register is enough to enable the remote function, even with the other one
  // rejected.
  EXPECT_EQ(Alarm_Remote_AckClr_enable(), 1);
  trig(1, true);
  screen();
  plc_reg[kClrWord] = 1;
  screen();
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(logEvents(), (Events{{1, CLR}, {1, ALM}}));
}

TEST_F(AlarmTest, ACountOf3000ManagesTheFirst2048) {
  screens::AlarmSection s;
  s.alarms = named(2048);
  s.wideCount = 3000;
  load(s);
  EXPECT_EQ(dpram.sampleBits, 2048u);
  // Alarm 2048 is bit 2047 of the trigger block: word 1000 + 127, bit 15, the last bit that is
  // sampled.
  trig(2048, true);
  screen();
  EXPECT_EQ(active(), (Events{{2048, ALRM_ACTIVE}}));
}

// A new program starts every alarm normal: one that only the old program had
// (the web HMI looks up any number) is not left active behind it.
TEST_F(AlarmTest, ANewProgramLeavesNoAlarmOfTheOldOneStanding) {
  for (int count : {1, 0}) {
    SCOPED_TRACE(count);
    screens::AlarmSection s;
    s.alarms = named(3);
    load(s);
    trig(3, true);
    screen();
    ALRM_WebView v{};
    ASSERT_TRUE(ALRM_WebLook(3, &v));
    ASSERT_EQ(v.state, ALRM_ACTIVE);
    ASSERT_EQ(SysRegDword(181), 0x00010001u);
    // The trigger drops with no pass in between, so the old program never handles the return.
    // Alarm 3 is still active when the new program loads, and the load itself has to set it back
    // to normal.
    trig(3, false);
    screens::AlarmSection fewer;
    fewer.alarms = named(count);
    load(fewer);
    screen();
    ASSERT_TRUE(ALRM_WebLook(3, &v));
    EXPECT_EQ(v.state, ALRM_NORMAL);
    EXPECT_FALSE(v.own);
    EXPECT_EQ(SysRegDword(181), 0u) << "the alarm status register";
  }
}

TEST_F(AlarmTest, AlarmsOutsideRunModeKeepTheirState) {
  screens::AlarmSection s;
  s.alarms = named(1);
  load(s);
  // Register 5 holds 2 in run mode. The trigger rises while it is 1 and stays on, so the alarm is
  // raised on the first pass after the return to 2 rather than being lost.
  SysReg(5) = 1;
  trig(1, true);
  screen();
  EXPECT_TRUE(active().empty());
  SysReg(5) = 2;
  screen();
  EXPECT_EQ(active(), (Events{{1, ALRM_ACTIVE}}));
}

TEST_F(AlarmTest, WalkersFilterByGroupAndState) {
  screens::AlarmSection s;
  s.alarms = {{1, "a"}, {2, "b"}, {1, "c"}, {2, "d"}};
  load(s);
  // A pass per alarm fixes the order of the list, newest first: 4, 3, 2, 1. Group 1 then holds 3
  // and 1, group 2 holds 4 and 2, and the offsets below follow from that.
  for (int n = 1; n <= 4; ++n) {
    trig(n, true);
    screen();
  }
  ALRM_AckActAcb(activeOf(3));
  AlarmAcb* top = ALRM_GetActPtr();
  ASSERT_EQ(top, activeOf(4));
  EXPECT_EQ(ALRM_GetGrpLen(top, 0x0001), 2);
  EXPECT_EQ(ALRM_GetGrpLen(top, 0x0003), 4);
  EXPECT_EQ(ALRM_GetAcbOff(activeOf(1), 0x0001), 1);
  // The offset counts the matching entries ahead of the given one, which need not match itself:
  // alarm 1 is in group 1, yet 4 and 2 of group 2 stand before it.
  EXPECT_EQ(ALRM_GetAcbOff(activeOf(1), 0x0002), 2);
  // Steps count matching entries only, and top (alarm 4) is not in group 1: one step reaches 3,
  // two reach 1, and a third runs off the end and gives null. Negative steps walk towards newer
  // entries.
  EXPECT_EQ(ALRM_GetAcbPtr(top, 1, 0x0001), activeOf(3));
  EXPECT_EQ(ALRM_GetAcbPtr(top, 2, 0x0001), activeOf(1));
  EXPECT_EQ(ALRM_GetAcbPtr(top, 3, 0x0001), nullptr);
  EXPECT_EQ(ALRM_GetAcbPtr(activeOf(1), -2, 0x0003), activeOf(3));
  // The last argument is a mask of states: 1 accepts active alarms, 2 acknowledged ones, and 7
  // takes in both.
  EXPECT_EQ(ALRM_GetNextAcb(top, 0x0001, 1), activeOf(1)) << "3 is acknowledged";
  EXPECT_EQ(ALRM_GetNextAcb(top, 0x0001, 2), activeOf(3));
  EXPECT_EQ(ALRM_GetPrevAcb(activeOf(1), 0x0002, 7), activeOf(2));
  ALRM_AckActAll(0x0002);
  EXPECT_EQ(active(), (Events{{4, ALRM_ACKED}, {3, ALRM_ACKED}, {2, ALRM_ACKED}, {1, ALRM_ACTIVE}}));
  ALRM_ClrActAll(0x0001);
  EXPECT_EQ(active(), (Events{{4, ALRM_ACKED}, {2, ALRM_ACKED}}));
}

TEST_F(AlarmTest, ClearAllOnTheLogDeletesOnlyTheGroupsGiven) {
  screens::AlarmSection s;
  s.alarms = {{1, "a"}, {2, "b"}, {3, "c"}};
  load(s);
  for (int n = 1; n <= 3; ++n) {
    trig(n, true);
    screen();
  }
  ALRM_ClrLogAll(0x0003);
  EXPECT_EQ(logEvents(), (Events{{3, ALM}}));
  ALRM_ClrLogAcb(ALRM_GetLogPtr());
  EXPECT_TRUE(logEvents().empty());
  int cap;
  EXPECT_EQ(ALRM_GetLogLen(&cap), 0);
}

// Every log change cut after each of its battery-backed writes: the next
// load finds the log as it was, as it became, or empty; never half.
TEST_F(AlarmTest, ALogChangeCutAtAnyWriteLeavesTheLogWholeOrEmpty) {
  screens::AlarmSection s;
  s.alarms = {{1, "A1"}, {2, "A2"}, {1, "A3"}};
  s.options = ALRM_OPT_RETURN_LEAVES;
  auto reload = [] {
    Dpram_Service();  // a fresh sample of the triggers
    PGM_state = PGM_INIT;
    PGM_TheLoop();
  };
  // Logs two events per turn, so events should be even, and leaves the triggers it used off. A
  // later trig(n, true) is therefore a rise.
  auto fill = [&](int events) {
    for (int k = 0; k < events / 2; ++k) {
      trig(1 + k % 3, true);
      screen();
      trig(1 + k % 3, false);
      screen();
    }
  };
  struct Change {
    const char* name;
    int events;  // in the log before
    std::function<void()> act;
  } changes[] = {
      {"new event", 6, [] { trig(2, true); }},
      {"middle entry deleted", 6, [] { ALRM_ClrLogAcb(ALRM_Older(ALRM_Older(ALRM_GetLogPtr()))); }},
      {"newest deleted", 6, [] { ALRM_ClrLogAcb(ALRM_GetLogPtr()); }},
      {"full log takes a new event", 256, [] { trig(3, true); }},
      {"group deleted", 6, [] { ALRM_ClrLogAll(0x0001); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    ALRM_ResetState();
    std::memset(bbram, 0, sizeof bbram);
    for (int n = 1; n <= 3; ++n) trig(n, false);
    load(s);
    fill(c.events);
    std::vector<uint8_t> baseline(bbram, bbram + BBRAM_SIZE);
    const Events before = logEvents();
    c.act();
    screen();
    const Events after = logEvents();
    // If the change left the log as it was, the loop below would stop at cut 0 and prove nothing.
    ASSERT_NE(before, after);
    bool sawEmpty = false;
    // Replays the change from the same baseline with one more write let through each time. The
    // loop ends at the first count that yields the finished log; the bound of 20 stops a change
    // that never completes.
    for (int cut = 0;; ++cut) {
      std::memcpy(bbram, baseline.data(), BBRAM_SIZE);
      for (int n = 1; n <= 3; ++n) trig(n, false);
      // The manager must take up the restored bytes before the change is made, since it still
      // holds its state from the previous turn.
      reload();
      ASSERT_EQ(logEvents(), before);
      ALRM_CutBbrWrites(cut);
      c.act();
      screen();
      ALRM_CutBbrWrites(-1);
      // With its trigger still on, an alarm could be raised afresh by the reload and add an event
      // to the log being compared.
      for (int n = 1; n <= 3; ++n) trig(n, false);
      reload();
      const Events found = logEvents();
      if (found == after) break;  // every write went through
      if (found.empty()) sawEmpty = true;
      else EXPECT_EQ(found, before) << "cut after write " << cut;
      ASSERT_LT(cut, 20);
    }
    EXPECT_TRUE(sawEmpty) << "a cut inside the change is detected";
  }
}

TEST_F(AlarmTest, AStoredLogWithABrokenChainStartsEmpty) {
  screens::AlarmSection s;
  s.alarms = named(1);
  load(s);
  trig(1, true);
  screen();
  trig(1, false);
  screen();
  ASSERT_EQ(logEvents().size(), 2u);
  // Offsets used below: the header starts with the update flag, then the magic at 4 and the newest
  // link at 8. Entries of 32 bytes start at header + 32, with the older link at 4 and the event at
  // 12. The second entry, the newest here, starts at 128 + 64 = 192, so its older link is at 196.
  const uint32_t header = 128;  // the alarm log is the first battery-backed allocation
  struct Damage {
    const char* name;
    uint32_t offset;
    uint8_t value;
  } damages[] = {
      {"magic", header + 4, 0x00},
      {"update flag", header, 1},
      {"newest link misaligned", header + 8, 0x21},
      {"entry event", header + 32 + 12, 9},
      {"older link of the newest", header + 32 + 32 + 4, 0x40},
  };
  const std::vector<uint8_t> good(bbram, bbram + BBRAM_SIZE);
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Starts from the good image each time, so that a single damaged byte accounts for the empty
    // log.
    std::memcpy(bbram, good.data(), BBRAM_SIZE);
    bbram[d.offset] = d.value;
    PGM_state = PGM_INIT;
    PGM_TheLoop();
    EXPECT_TRUE(logEvents().empty());
    EXPECT_EQ(UTIL_GetDword(bbram + header + 4), ALRM_LOG_MAGIC) << "header written back";
  }
  // The undamaged image still loads with its two events, which shows that the damage emptied the
  // log and not the reload.
  std::memcpy(bbram, good.data(), BBRAM_SIZE);
  PGM_state = PGM_INIT;
  PGM_TheLoop();
  EXPECT_EQ(logEvents().size(), 2u);
}

TEST(AlarmFormat, DateAndTimeTextsByCode) {
  // Stamps run second, minute, hour, day, month, two-digit year, so the date part starts at stamp
  // + 3. Year 99 reads as 1999 and 25 as 2025; hour 0 prints as 12 AM.
  const uint8_t stamp[6] = {58, 59, 23, 31, 12, 25};
  const uint8_t morning[6] = {5, 0, 0, 1, 2, 99};
  struct Case {
    bool date;
    const uint8_t* stamp;
    int code;
    const char* text;
  } cases[] = {
      {true, stamp, 1, "12/31"},       {true, stamp, 3, "12/31/2025"},   {true, morning, 3, "02/01/1999"},
      {true, stamp, 5, "31-Dec-25"},   {true, stamp, 6, "31-Dec-2025"},  {true, stamp, 11, "25-12-31"},
      {true, stamp, 12, "2025-12-31"}, {true, stamp, 13, ""},            {false, stamp, 2, "23:59:58"},
      {false, stamp, 3, "11:59 PM"},   {false, morning, 4, "12:00:05 AM"}, {false, stamp, 0, ""},
  };
  for (const Case& c : cases) {
    char out[32];
    int n = c.date ? ALRM_FormatDate(out, c.stamp + 3, c.code) : ALRM_FormatTime(out, c.stamp, c.code);
    // The text is built from the returned length, so an unknown code must return 0 to match the
    // empty string.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.text) << c.code;
  }
}

}  // namespace
