// Alarms of the real `panel` process driven from outside: a whole register
// of triggers raised in one write and acknowledged at once from the viewer
// (the log, the status register and the alarm file keep count), an alarm
// file that a PC saved on the card before the next line is appended, events
// waiting for the card while another program is downloaded, a program
// without alarms after one with an alarm standing, and texts at the line's
// length limit or with odd characters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "alarm_peers.h"
#include "alarm_screen.h"
#include "core/base/bytes.h"
#include "sim/fb_snapshot.h"
#include "support/alarm_pgm.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using namespace alarm_peers;

// 248 alarms raised by one register write, then acknowledged together from
// the viewer while their lines are still being written: the status register
// counts them, the log keeps the newest 256 of the 496 events, and the file
// gets every acknowledgement (newest alarm first, as Ack All walks the list)
// with no line twice, cut or out of order; the alarm lines that gave way in
// the full queue are the oldest pending ones.
TEST_F(AlarmPeersE2E, AWholeRegisterOfAlarmsAcknowledgedAtOnceKeepsCountInTheLogAndTheFile) {
  constexpr int kCount = 248;
  ASSERT_NO_FATAL_FAILURE(start(kCount));
  raise(kCount);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010001u; }, 30)) << std::hex << sr181();
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(350, 130) == rgbOf(kLogEntries); }, 30));
  tap(150, 130);
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(100, 10) == rgbOf(0x003F); }, 30)) << "the viewer";
  tap(kAckAllX, kKeyY);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010000u; }, 30)) << std::hex << sr181();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ACK,01,Alarm 1\r") != std::string::npos; }, 60))
      << alarmFile().size();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));

  const std::string text = alarmFile();
  ASSERT_EQ(text.rfind(kHeader, 0), 0u);
  const std::vector<std::string> lines = linesOf(text.substr(std::string(kHeader).size()));
  std::vector<int> alarms, acks;
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, kStamp) && m.position(0) == 0) << l;
    const std::string rest = m.suffix();
    ASSERT_TRUE(rest.rfind("ALM,01,Alarm ", 0) == 0 || rest.rfind("ACK,01,Alarm ", 0) == 0) << l;
    const int n = std::stoi(rest.substr(13));
    ASSERT_EQ(rest.substr(13), std::to_string(n)) << l;
    (rest[1] == 'L' ? alarms : acks).push_back(n);
  }
  std::vector<int> expectAcks;
  for (int n = kCount; n >= 1; --n) expectAcks.push_back(n);
  EXPECT_EQ(acks, expectAcks);
  // The alarm lines: a run from alarm 1, then (after the queue gave way) a
  // run up to the last alarm, every alarm at most once, all before any ACK.
  ASSERT_FALSE(alarms.empty());
  EXPECT_EQ(alarms.front(), 1);
  EXPECT_TRUE(std::is_sorted(alarms.begin(), alarms.end()));
  EXPECT_EQ(std::adjacent_find(alarms.begin(), alarms.end()), alarms.end());
  EXPECT_EQ(lines.size(), alarms.size() + acks.size());
  EXPECT_GE(alarms.size() + acks.size(), 256u) << "the queue keeps 256 pending lines";
  EXPECT_EQ(linesOf(text).back().find(",ACK,01,Alarm 1"), 19u);
  // 496 events: the log is full.
  tap(kEscX, kKeyY);
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(350, 130) == rgbOf(kLogFull); }, 30));
}

// A file that a PC saved on the card (its lines end in CR LF, a note was
// typed at its end without a line end) keeps every byte when the next alarm
// is logged, and the alarm's line stands on a line of its own.
TEST_F(AlarmPeersE2E, AnAlarmFileAPcSavedKeepsItsNoteAndTheNextLineStandsOnItsOwn) {
  root_.mkdirs("/mnt/USB0/ALARMS");
  const std::string pc = std::string(kHeader) + "\n12/30/2025,08:00:00,ALM,01,Alarm 1\r\nChecked by Joe";
  root_.writeText(kAlarmFile, pc);
  ASSERT_NO_FATAL_FAILURE(start(2));
  raise(2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Alarm 2\r") != std::string::npos; }, 30))
      << alarmFile() << " status " << read(kFileStatusWord) << " sr181 " << sr181();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::string text = alarmFile();
  ASSERT_EQ(text.substr(0, pc.size()), pc) << text;
  const std::string added = text.substr(pc.size());
  EXPECT_TRUE(std::regex_match(added, std::regex("\r(" "[0-9]{2}/[0-9]{2}/[0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2},"
                                                 "ALM,01,Alarm [12]\r){2}")))
      << added;
}

// An alarm and its return logged while the card is out, then another
// program downloaded (other texts, other date and time forms) before the
// card comes back: the lines reach the file as the events were logged.
TEST_F(AlarmPeersE2E, EventsWaitingForTheCardKeepTheirLinesThroughADownload) {
  ASSERT_NO_FATAL_FAILURE(start({{1, "Pump overload"}}));
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(127 + 175) == 2; }, 30)) << read(127 + 175);
  raise(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010001u; }, 30)) << std::hex << sr181();
  ASSERT_EQ(host_->writeRegister(wordAddr(kTriggerWord), 8, {0}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00000001u; }, 30)) << std::hex << sr181();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kFileStatusWord) == 2; }, 30)) << read(kFileStatusWord);
  ASSERT_NO_FATAL_FAILURE(download({{1, "Conveyor stopped"}, {1, "Door open"}}, {}, 9, 1));
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",RTN,") != std::string::npos; }, 30))
      << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::vector<std::string> lines = linesOf(alarmFile());
  ASSERT_EQ(lines.size(), 3u) << alarmFile();
  for (int k : {1, 2}) {
    ASSERT_GT(lines[k].size(), 20u) << lines[k];
    EXPECT_TRUE(std::regex_match(lines[k].substr(0, 20), kStamp)) << lines[k];
    EXPECT_EQ(lines[k].substr(20), std::string(k == 1 ? "ALM" : "RTN") + ",01,Pump overload");
  }
}

// The card's alarm file stops taking bytes (a full card: its writes fail
// with no space) while an alarm is logged: the status register shows the
// failed write for as long as it lasts, and once room comes back the line
// is written, once, before the next event's line. (It used to be dropped
// after the first failed write, with 19, "closed after its line", shown.)
TEST_F(AlarmPeersE2E, ALineWhoseWriteFailsOnAFullCardIsWrittenOnceRoomComesBack) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  raise(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Alarm 1\r") != std::string::npos; }, 30))
      << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::string before = alarmFile();
  const std::string kept = std::string(kAlarmFile) + ".KEEP";
  ASSERT_EQ(::rename(root_.host(kAlarmFile).c_str(), root_.host(kept).c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", root_.host(kAlarmFile).c_str()), 0);
  // A code other than idle (0), line sent (12) and line done (19).
  auto failing = [&] {
    const uint16_t s = read(kFileStatusWord);
    return s != 0 && s != 12 && s != 19;
  };
  raise(2);
  ASSERT_TRUE(PanelProcess::waitFor(failing, 30)) << read(kFileStatusWord);
  // Passes later the line is still in progress (neither done nor idle): it
  // is not given up.
  for (int k = 0; k < 20; ++k) {
    ASSERT_FALSE(panel_->registers().empty());
    const uint16_t s = read(kFileStatusWord);
    ASSERT_TRUE(s != 0 && s != 19) << s;
  }
  // The file takes the link's place in one step: between an unlink and the
  // rename the writer could find no file, create one, and replace the file
  // put back with it.
  ASSERT_EQ(::rename(root_.host(kept).c_str(), root_.host(kAlarmFile).c_str()), 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Alarm 2\r") != std::string::npos; }, 30))
      << alarmFile() << " status " << read(kFileStatusWord);
  raise(3);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Alarm 3\r") != std::string::npos; }, 30))
      << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::string text = alarmFile();
  ASSERT_EQ(text.substr(0, before.size()), before);
  const std::vector<std::string> added = linesOf(text.substr(before.size()));
  ASSERT_EQ(added.size(), 2u) << text;
  for (int k : {0, 1}) {
    ASSERT_GT(added[k].size(), 20u) << added[k];
    EXPECT_TRUE(std::regex_match(added[k].substr(0, 20), kStamp)) << added[k];
    EXPECT_EQ(added[k].substr(20), "ALM,01,Alarm " + std::to_string(k + 2));
  }
}

// A card pulled in a line's write can leave, after the last whole line, the
// start of the line and a cluster of zeros longer than any line: that junk
// is cut before the next line goes in, which follows the last whole line.
// (It stayed in the file, a "line" of 4,096 zeros before the next one.)
TEST_F(AlarmPeersE2E, ALongJunkTailAPullLeftIsCutBeforeTheNextLine) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  raise(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Alarm 1\r") != std::string::npos; }, 30))
      << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::string whole = alarmFile();
  root_.writeText(kAlarmFile, whole + "12/31/2025,23:5" + std::string(4096, '\0'));
  raise(2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Alarm 2\r") != std::string::npos; }, 30))
      << alarmFile().size();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::string text = alarmFile();
  ASSERT_EQ(text.substr(0, whole.size()), whole);
  const std::string added = text.substr(whole.size());
  EXPECT_TRUE(std::regex_match(added, std::regex("[0-9]{2}/[0-9]{2}/[0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2},"
                                                 "ALM,01,Alarm 2\r")))
      << added.size();
}

// An alarm file on the stick (B:) while the card is out: the lines reach the
// stick, and while the stick is pulled the status register shows its code
// and the lines wait for it. (The writer waited for the card: with the card
// out no line reached the stick.)
TEST_F(AlarmPeersE2E, AnAlarmFileOnTheStickFollowsTheStickNotTheCard) {
  basePath_ = "B:\\ALARMS\\ALM.CSV";
  root_.insertStick();
  ASSERT_NO_FATAL_FAILURE(start(3));
  const std::string f = "/mnt/USB1/ALARMS/ALM.CSV";
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(127 + 175) == 2; }, 30)) << read(127 + 175);
  raise(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText(f).find(",ALM,01,Alarm 1\r") != std::string::npos; }, 30))
      << root_.readText(f) << " status " << read(kFileStatusWord);
  root_.pullStick();
  raise(2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kFileStatusWord) == 2; }, 30)) << read(kFileStatusWord);
  root_.insertStick();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText(f).find(",ALM,01,Alarm 2\r") != std::string::npos; }, 30))
      << root_.readText(f) << " status " << read(kFileStatusWord);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    const std::string t = root_.readText(f);
    return read(kFileStatusWord) == 0 && root_.readText(f) == t;
  }, 30));
  const std::vector<std::string> lines = linesOf(root_.readText(f));
  ASSERT_EQ(lines.size(), 3u) << root_.readText(f);
  EXPECT_EQ(lines[0], "Date,Time,Event,Group,Alarm Name");
  for (int k : {1, 2}) {
    ASSERT_GT(lines[k].size(), 20u) << lines[k];
    EXPECT_EQ(lines[k].substr(20), "ALM,01,Alarm " + std::to_string(k));
  }
}

// A program without alarms downloaded over one with an alarm standing: the
// alarm status register no longer reports the old program's alarm.
TEST_F(AlarmPeersE2E, AProgramWithoutAlarmsClearsTheAlarmStatus) {
  ASSERT_NO_FATAL_FAILURE(start({{1, "Pump overload"}}));
  raise(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010001u; }, 30)) << std::hex << sr181();
  ASSERT_NO_FATAL_FAILURE(download({}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0u; }, 30)) << std::hex << sr181();
}

// Texts at the line's limit and with characters a CSV reader treats apart:
// the line takes at most 512 bytes (the text is cut, the CR kept) and texts
// go as they stand; the list object and the viewer draw them.
TEST_F(AlarmPeersE2E, ALongTextIsCutToTheLineAndOddCharactersGoAsTheyStand) {
  const std::string odd = "Tank 3, \"hot\" \xE9t\xE9;|\t";
  screens::Def list(17, 0x0109, {100, 200, 699, 399});  // list mode, date, time and state
  list.u16(18, 0xFFDF).u8(35, 0x80).u16(36, 1).u16(38, 3).u16(40, 2).u16(42, 1).u16(46, 0x0001);
  ASSERT_NO_FATAL_FAILURE(start({{1, std::string(600, 'W')}, {1, odd}}, {list}));
  raise(2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(odd + "\r") != std::string::npos; }, 30))
      << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::vector<std::string> lines = linesOf(alarmFile());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Date,Time,Event,Group,Alarm Name");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9/]{10},[0-9:]{8},ALM,01,W{484}"))) << lines[1].size();
  EXPECT_EQ(alarmFile().find(lines[1] + "\r"), 33u) << "a line of 512 bytes, its CR included";
  ASSERT_GT(lines[2].size(), 20u);
  EXPECT_TRUE(std::regex_match(lines[2].substr(0, 20), kStamp)) << lines[2];
  EXPECT_EQ(lines[2].substr(20), "ALM,01," + odd);
  tap(150, 130);
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(100, 10) == rgbOf(0x003F); }, 30)) << "the viewer";
  EXPECT_TRUE(answering()) << panel_->output();
}

// The viewer scrolled down so that its cursor stands on the last row shown,
// where an alarm is cleared with the "Clr" key: the cursor stays on that row,
// on the alarm that follows, instead of moving to a row below those shown
// (where no cursor is seen and the next "Clr" would clear an alarm the
// operator cannot see).
TEST_F(AlarmPeersE2E, TheViewerKeepsItsCursorInSightWhenTheAlarmUnderItIsCleared) {
  // A list on the active alarms whose viewer offers the clear keys; with a
  // date, each row takes two lines, so fewer rows than the viewer's 39 show.
  screens::Def list(17, 0x0109, {450, 200, 699, 399});
  list.u16(18, 0xFFDF).u8(35, 0x80).u16(36, 1).u16(38, 3).u16(46, 0x0001);
  std::vector<screens::AlarmDef> alarms;
  for (int n = 1; n <= 40; ++n) alarms.push_back({1, "Alarm " + std::to_string(n)});
  ASSERT_NO_FATAL_FAILURE(start(alarms, {list}));
  raise(40);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010001u; }, 30)) << std::hex << sr181();
  tap(500, 300);
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(100, 10) == rgbOf(0x003F); }, 30)) << "the viewer";
  // The list box on 800 x 480: x 105 to 694, y 59 to 375; the scroll bar
  // takes its right 18 pixels.
  auto listPixels = [] {
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    if (!FB_Snapshot(&rgb, &w, &h) || w < 800 || h < 480) return std::vector<uint8_t>{};
    std::vector<uint8_t> px;
    for (int y = 59; y < 376; ++y)
      px.insert(px.end(), rgb.begin() + (y * w + 105) * 3, rgb.begin() + (y * w + 695) * 3);
    return px;
  };
  // The row of the cursor's colour, seen at x 660, or -1.
  auto cursorY = [&] {
    const std::vector<uint8_t> px = listPixels();
    const long cursor = rgbOf(0xFFEC);
    for (int y = 0; y < 376 - 59 && !px.empty(); ++y) {
      const uint8_t* p = &px[(static_cast<size_t>(y) * 590 + 555) * 3];
      if ((p[0] << 16 | p[1] << 8 | p[2]) == cursor) return 59 + y;
    }
    return -1;
  };
  // The list changed from `before` and then shows the same twice running.
  auto changedFrom = [&](const std::vector<uint8_t>& before) {
    std::vector<uint8_t> last = before;
    return PanelProcess::waitFor([&] { return listPixels() != before; }, 30) &&
           PanelProcess::waitFor([&] {
             std::vector<uint8_t> now = listPixels();
             const bool same = now == last;
             last = std::move(now);
             return same;
           }, 30);
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return cursorY() >= 0; }, 30)) << "the cursor on the first row";
  constexpr int kDownX = 80 + 274 + 38, kClrX = 80 + 108 + 38;
  // Down until the view scrolls under a cursor that stays on the last row.
  int bottom = -1;
  for (int k = 0; k < 39 && bottom < 0; ++k) {
    const int y = cursorY();
    const std::vector<uint8_t> before = listPixels();
    tap(kDownX, kKeyY);
    ASSERT_TRUE(changedFrom(before)) << "down " << k;
    if (cursorY() == y) bottom = y;
  }
  ASSERT_GT(bottom, 0) << "the view scrolled";
  const std::vector<uint8_t> before = listPixels();
  tap(kClrX, kKeyY);
  ASSERT_TRUE(changedFrom(before)) << "the clear";
  EXPECT_EQ(cursorY(), bottom);
  EXPECT_TRUE(answering()) << panel_->output();
}

}  // namespace
