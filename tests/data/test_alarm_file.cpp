// Alarm file: each logged event becomes one CSV line in a file on the card,
// written through the alarm-file mailbox area one request per scan.
#include <algorithm>
#include <cstring>
#include <functional>

#include "alarm_fixture.h"
#include "core/files/cf_api.h"
#include "data/media_writer.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kStatusWord = 1500;
constexpr const char* kFile = "/mnt/USB0/ALARMS/A251231.CSV";
constexpr const char* kHeader = "Date,Time,Event,Group,Alarm Name\r";

class AlarmFile : public AlarmTest {
 protected:
  void SetUp() override {
    AlarmTest::SetUp();
    AlarmLogToCF_Start();
  }
  screens::AlarmSection section(uint8_t date = 3, uint8_t time = 2) {
    screens::AlarmSection s;
    s.alarms = {{3, "Pump overload"}, {1, "Door open"}};
    s.optionWord = 0x0001;
    s.dateCode = date;
    s.timeCode = time;
    s.fileStatus = 1024 + 16 * kStatusWord;
    s.basePath = "\\ALARMS\\A$Y$M$D.CSV";
    return s;
  }
  uint16_t status() const { return plc_reg[kStatusWord]; }
  // Cycles until every queued event is written (idle again after a line was
  // closed); the status values seen, repeats folded.
  std::vector<uint16_t> drain(int most = 400) {
    std::vector<uint16_t> seen;
    bool closed = false;
    for (int k = 0; k < most; ++k) {
      cycle();
      if (seen.empty() || seen.back() != status()) seen.push_back(status());
      closed = closed || status() == MW_ST_DONE;
      if (closed && ALRM_FileQueueCount() == 0 && status() == 0) break;
    }
    return seen;
  }
  // The media side refreshes its state (system registers 175-179) alone.
  void refreshMedia() {
    sysDTic += 200;
    for (int k = 0; k < 8; ++k) {
      CFM_TheLoop();
      CFM_Update();
    }
  }
  // The card pulled, and put back, as the media side sees it.
  void cardPulled() {
    pullCard();
    refreshMedia();
    ASSERT_EQ(SysReg(175), CF_NOT_PRESENT);
  }
  void cardBack() {
    insertCard();
    BackTskSample();
    refreshMedia();
    ASSERT_EQ(SysReg(175), 0);
  }
};

TEST_F(AlarmFile, LinesFollowTheDateAndTimeCodesUnderAFiveColumnHeader) {
  struct Case {
    uint8_t date, time;
    const char* line;
  } cases[] = {
      {3, 2, "12/31/2025,23:59:58,ALM,03,Pump overload\r"},
      {0, 0, "ALM,03,Pump overload\r"},
      {0, 3, "11:59 PM,ALM,03,Pump overload\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ::unlink(root_.host(kFile).c_str());
    ALRM_ResetState();
    AlarmLogToCF_ResetState();
    trig(1, false);
    load(section(c.date, c.time));
    trig(1, true);
    screen();
    drain();
    EXPECT_EQ(root_.readText(kFile), std::string(kHeader) + c.line);
  }
  EXPECT_EQ(std::string(kHeader).size(), 33u);
  // Read as CSV: five columns, the texts unquoted.
  const std::string rows = python(
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline=''),lineterminator='\\r'))\n"
      "print(len(rows[0]),rows[0][4])",
      {root_.host(kFile)});
  EXPECT_EQ(rows, "5 Alarm Name\n");
}

TEST_F(AlarmFile, ANewDayCreatesItsFileAndLaterEventsAppend) {
  load(section());
  trig(1, true);
  screen();
  ALRM_AckActAcb(activeOf(1));  // the same day: appended
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) +
                                        "12/31/2025,23:59:58,ALM,03,Pump overload\r"
                                        "12/31/2025,23:59:58,ACK,03,Pump overload\r");
  setClock(2026, 1, 1, 0, 0, 1);
  trig(2, true);
  screen();
  drain();
  EXPECT_EQ(root_.readText("/mnt/USB0/ALARMS/A260101.CSV"),
            std::string(kHeader) + "01/01/2026,00:00:01,ALM,01,Door open\r");
  const std::string first = root_.readText(kFile);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\r'), 3) << "the old day's file is left alone";
}

TEST_F(AlarmFile, StatusReadsZeroWhenIdleTwelveWhileWritingAndNineteenAtTheEnd) {
  load(section());
  cycle(3);
  EXPECT_EQ(status(), 0);
  trig(2, true);
  screen();
  const std::vector<uint16_t> seen = drain();
  // Idle while the file opens, 12 for the header and the line, 19 once closed,
  // then idle again.
  const std::vector<uint16_t> expected = {0, 12, 19, 0};
  EXPECT_EQ(std::vector<uint16_t>(seen.begin(), seen.end()), expected);
}

TEST_F(AlarmFile, SixteenBitTextsWriteLittleEndianUnitsAfterAByteOrderMark) {
  screens::AlarmSection s = section();
  s.alarms[0].text = "Pump \xE9t\xE9";  // Latin-1 é as a 16-bit character
  load(s, true);
  trig(1, true);
  screen();
  drain();
  const std::vector<uint8_t> bytes = root_.readFile(kFile);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  EXPECT_EQ(bytes[bytes.size() - 2], 0x0D);
  EXPECT_EQ(bytes[bytes.size() - 1], 0x00);
  EXPECT_EQ(bytes.size(), 2 + 2 * (33 + 36u));
  std::string out;
  ASSERT_EQ(RunCommand({"file", "-b", root_.host(kFile)}, &out), 0);
  EXPECT_EQ(out, "Unicode text, UTF-16, little-endian text, with CR line terminators\n");
  std::string utf8;
  ASSERT_EQ(RunCommand({"iconv", "-f", "UTF-16", "-t", "UTF-8", root_.host(kFile)}, &utf8), 0);
  EXPECT_EQ(utf8, std::string(kHeader) + "12/31/2025,23:59:58,ALM,03,Pump \xC3\xA9t\xC3\xA9\r");
}

// Before a line is appended, part of a line that a cut write left at the
// file's end goes (8-bit and 16-bit files, part of a 16-bit character too);
// a file that does not start with the writer's header, or whose end a PC
// wrote (CR LF lines), keeps every byte, and a line follows an end that is
// not a line end with a CR of its own. A file that holds no more than the
// start of the header gets the rest of it before the line.
TEST_F(AlarmFile, AnAppendCutsOnlyWhatACutWriteOfItsOwnLeft) {
  auto wide = [](const std::string& t, bool mark) {
    std::string o = mark ? "\xFF\xFE" : "";
    for (char c : t) o += std::string{c, '\0'};
    return o;
  };
  const std::string line = "12/31/2025,23:59:58,ALM,03,Pump overload\r";
  struct Case {
    const char* what;
    bool unicode;
    std::string before, kept;
  } cases[] = {
      {"part of a line", false, std::string(kHeader) + line + "12/31/20", std::string(kHeader) + line},
      {"a whole last line", false, std::string(kHeader) + line, std::string(kHeader) + line},
      {"another writer's file", false, "A,B\r1,2", "A,B\r1,2\r"},
      {"a PC's note after CR LF lines", false, std::string(kHeader) + "\n" + line + "\nChecked by Joe",
       std::string(kHeader) + "\n" + line + "\nChecked by Joe\r"},
      {"a PC's last line end", false, std::string(kHeader) + "\n" + line + "\n",
       std::string(kHeader) + "\n" + line + "\n"},
      {"a PC's note in a 16-bit file", true, wide(std::string(kHeader) + "\n" + line + "\nNote", true),
       wide(std::string(kHeader) + "\n" + line + "\nNote\r", true)},
      {"a line longer than any of the writer's", false, std::string(kHeader) + std::string(600, 'x'),
       std::string(kHeader) + std::string(600, 'x') + "\r"},
      {"part of a 16-bit line", true, wide(std::string(kHeader) + line, true) + wide("12/3", false) + "1",
       wide(std::string(kHeader) + line, true)},
      {"a cluster of zeros longer than a line", false, std::string(kHeader) + line + "12/3" + std::string(3000, '\0'),
       std::string(kHeader) + line},
      {"zeros after the header alone", false, std::string(kHeader) + std::string(700, '\0'), std::string(kHeader)},
      {"zeros in a 16-bit file", true, wide(std::string(kHeader) + line, true) + std::string(1500, '\0'),
       wide(std::string(kHeader) + line, true)},
      {"zeros after an LF another writer left", false, std::string(kHeader) + line + "\nx" + std::string(900, '\0'),
       std::string(kHeader) + line + "\nx" + std::string(900, '\0') + "\r"},
      {"an empty file (the power went after its create)", false, "", kHeader},
      {"part of the header", false, "Date,Ti", kHeader},
      {"an empty 16-bit file", true, "", wide(kHeader, true)},
      {"the mark alone of a 16-bit file", true, "\xFF\xFE", wide(kHeader, true)},
      {"part of a 16-bit header", true, wide("Date,T", true), wide(kHeader, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ALRM_ResetState();
    AlarmLogToCF_ResetState();
    AlarmLogToCF_Start();
    trig(1, false);
    load(section(), c.unicode);
    mkdirs("/mnt/USB0/ALARMS");
    root_.writeText(kFile, c.before);
    trig(1, true);
    screen();
    drain();
    EXPECT_EQ(root_.readText(kFile), c.kept + (c.unicode ? wide(line, false) : line));
  }
}

TEST_F(AlarmFile, WideCharactersGoThroughTheFontCharacterMapWhileTheyLieInIt) {
  // Font table: words at 48 and 52 differ, the map at 64 holds characters 256 and 257.
  screens::Body fonts(68, 0);
  UTIL_PutDword(fonts.data(), 1);
  UTIL_PutDword(fonts.data() + 48, 64);
  UTIL_PutWord(fonts.data() + 64, 0x00C9);
  UTIL_PutWord(fonts.data() + 66, 0x00E8);
  screens::AlarmSection s = section();
  s.alarms[0].text = "P#$%";
  auto wideChars = [](screens::Body& strings) {
    for (size_t k = 8; k + 1 < strings.size(); k += 2) {
      const uint16_t c = UTIL_GetWord(strings.data() + k);
      if (c == '#') UTIL_PutWord(strings.data() + k, 0x0100);
      if (c == '$') UTIL_PutWord(strings.data() + k, 0x0101);
      if (c == '%') UTIL_PutWord(strings.data() + k, 0xFFFF);  // far beyond the map
    }
  };
  load(s, true, {}, wideChars, fonts);
  EXPECT_EQ(AlmDwnldFlag, 1);
  trig(1, true);
  screen();
  drain();
  const std::vector<uint8_t> bytes = root_.readFile(kFile);
  const std::vector<uint8_t> tail = {'P', 0, 0xC9, 0, 0xE8, 0, 0xFF, 0xFF, 0x0D, 0};
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - static_cast<long>(tail.size()), bytes.end()), tail);
}

TEST_F(AlarmFile, AQueuedEventIsWrittenAsItWasLogged) {
  load(section());
  trig(1, true);
  screen();
  ALRM_AckActAcb(activeOf(1));
  ALRM_ClrLogAll(0xFFFF);  // the entries go and are taken again below
  trig(2, true);
  screen();
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) +
                                        "12/31/2025,23:59:58,ALM,03,Pump overload\r"
                                        "12/31/2025,23:59:58,ACK,03,Pump overload\r"
                                        "12/31/2025,23:59:58,ALM,01,Door open\r");
}

// An event still queued when another program is loaded (the controller was
// stopped for a download) is written with its own text and date form, not
// with whatever the new program holds at its text's place.
TEST_F(AlarmFile, AnEventQueuedBeforeANewProgramKeepsItsOwnLine) {
  load(section());
  trig(1, true);
  screen();
  ASSERT_EQ(ALRM_FileQueueCount(), 1);
  trig(1, false);
  screens::AlarmSection next = section(9, 1);
  next.alarms = {{2, "Conveyor stopped"}, {1, "Door open"}};
  load(next);
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) + "12/31/2025,23:59:58,ALM,03,Pump overload\r");
}

TEST_F(AlarmFile, ACardPulledDuringALineShowsTheMediaCodeThenTheNextEventIsWritten) {
  load(section());
  trig(1, true);
  screen();
  drain();
  ASSERT_TRUE(root_.exists(kFile));
  trig(2, true);
  screen();
  // Scans until the event line's write is posted (the file exists: no header).
  for (int k = 0; k < 40; ++k) {
    AlarmLogToCF_Scanner();
    if (status() == 12 && !Dpram_Idle(dpram.alarm.toggle)) break;
    screen();
  }
  ASSERT_EQ(status(), 12);
  ASSERT_NO_FATAL_FAILURE(cardPulled());
  cycle(5);
  EXPECT_EQ(status(), CF_NOT_PRESENT);
  ASSERT_NO_FATAL_FAILURE(cardBack());
  trig(2, false);
  screen();
  drain();
  const std::string text = root_.readText(kFile);
  const std::string alm2 = "12/31/2025,23:59:58,ALM,01,Door open\r";
  const std::string rtn2 = "12/31/2025,23:59:58,RTN,01,Door open\r";
  EXPECT_NE(text.find(rtn2), std::string::npos) << text;
  EXPECT_LE(std::count(text.begin(), text.end(), '\r'), 4) << "the cut line is not posted again: " << text;
  EXPECT_EQ(text.find(alm2), text.rfind(alm2));
}

// The card goes after a line's write and before its close is served: the
// pending close shows the media code, and the close that fails (its file
// went with the card) ends the line, so the next event is written once the
// card is back. (The writer waited for a close result of 0 for good.)
TEST_F(AlarmFile, ACloseCutByThePulledCardEndsItsLineAndTheNextIsWritten) {
  load(section());
  trig(1, true);
  screen();
  drain();
  trig(2, true);
  screen();
  for (int k = 0; k < 60; ++k) {  // scans until the line's close is posted
    AlarmLogToCF_Scanner();
    if (dpram.alarm.subOp == DPRAM_SUB_CLOSE && !Dpram_Idle(dpram.alarm.toggle)) break;
    screen();
  }
  ASSERT_EQ(dpram.alarm.subOp, DPRAM_SUB_CLOSE);
  ASSERT_FALSE(Dpram_Idle(dpram.alarm.toggle));
  ASSERT_NO_FATAL_FAILURE(cardPulled());
  AlarmLogToCF_Scanner();
  EXPECT_EQ(status(), CF_NOT_PRESENT) << "the pending close shows the medium's code";
  ASSERT_NO_FATAL_FAILURE(cardBack());
  trig(2, false);
  screen();
  drain();
  const std::string text = root_.readText(kFile);
  EXPECT_EQ(text, std::string(kHeader) +
                      "12/31/2025,23:59:58,ALM,03,Pump overload\r"
                      "12/31/2025,23:59:58,ALM,01,Door open\r"
                      "12/31/2025,23:59:58,RTN,01,Door open\r");
}

// The controller goes idle while a line's file is being opened, then runs
// again: the line is written, once, and the writer goes on with the next.
TEST_F(AlarmFile, ALineTakenBeforeTheControllerWentIdleIsWrittenAfterIt) {
  load(section());
  trig(1, true);
  screen();
  for (int k = 0; k < 2; ++k) {  // the line is taken, its directory made
    AlarmLogToCF_Scanner();
    screen();
  }
  ASSERT_EQ(ALRM_FileQueueCount(), 0);
  ASSERT_FALSE(root_.exists(kFile));
  AlarmLogToCF_Stop();
  AlarmLogToCF_Start();
  drain();
  trig(1, false);
  screen();
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) +
                                        "12/31/2025,23:59:58,ALM,03,Pump overload\r"
                                        "12/31/2025,23:59:58,RTN,03,Pump overload\r");
}

// A line whose write fails is held and written once the file takes it, before
// the next event's line (it used to be dropped, and 19 shown for it).
TEST_F(AlarmFile, AFailedWriteKeepsThatLineUntilItIsWrittenOnce) {
  load(section());
  trig(1, true);
  screen();
  drain();
  PLAT_FaultSet(PLAT_FAULT_WRITE, 1);  // the next write of the card fails
  trig(2, true);
  screen();
  drain();
  PLAT_FaultClear();
  trig(2, false);
  screen();
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) +
                                        "12/31/2025,23:59:58,ALM,03,Pump overload\r"
                                        "12/31/2025,23:59:58,ALM,01,Door open\r"
                                        "12/31/2025,23:59:58,RTN,01,Door open\r");
}

// A power-down keeps the battery-backed log but nothing else: the events
// whose lines had not reached the file are queued again by the first program
// load after it, those already written are not, and a log stored without the
// file's mark (before the header carried it) counts as written.
TEST_F(AlarmFile, EventsWithoutTheirLineAtAPowerDownAreWrittenAfterItOnce) {
  auto powerUp = [&](const std::function<void()>& before = {}) {
    trig(1, false);
    trig(2, false);
    ALRM_ResetState();
    AlarmLogToCF_ResetState();
    if (before) before();
    load(section());
    AlarmLogToCF_Start();
  };
  const std::string alm1 = "12/31/2025,23:59:58,ALM,03,Pump overload\r";
  const std::string alm2 = "12/31/2025,23:59:58,ALM,01,Door open\r";
  const std::string rtn2 = "12/31/2025,23:59:58,RTN,01,Door open\r";
  load(section());
  trig(1, true);
  screen();
  drain();
  trig(2, true);
  screen();
  ASSERT_EQ(ALRM_FileQueueCount(), 1);
  powerUp();
  EXPECT_EQ(ALRM_FileQueueCount(), 1);
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) + alm1 + alm2);
  powerUp();
  EXPECT_EQ(ALRM_FileQueueCount(), 0) << "every line is in the file";

  trig(2, true);
  screen();
  trig(2, false);
  screen();
  ASSERT_EQ(ALRM_FileQueueCount(), 2);
  powerUp([] { std::memset(bbram + 128 + 16, 0, 8); });  // the log header's mark and number
  EXPECT_EQ(ALRM_FileQueueCount(), 0);
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) + alm1 + alm2);
  trig(2, true);
  screen();
  trig(2, false);
  screen();
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) + alm1 + alm2 + alm2 + rtn2);

  // The power goes just after a line's write reached the file, before the
  // writer saw it done: after the next start the line is not written again.
  trig(1, true);
  screen();
  auto lines = [&] {
    const std::string t = root_.readText(kFile);
    return std::count(t.begin(), t.end(), '\r');
  };
  for (int k = 0; k < 40 && lines() < 6; ++k) {
    AlarmLogToCF_Scanner();
    screen();
  }
  ASSERT_EQ(root_.readText(kFile), std::string(kHeader) + alm1 + alm2 + alm2 + rtn2 + alm1);
  powerUp();
  EXPECT_EQ(ALRM_FileQueueCount(), 1);
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) + alm1 + alm2 + alm2 + rtn2 + alm1);

  // The newest entries, written, are deleted from the log: an event after the
  // next start still counts as unwritten at the power-down after it.
  for (int k = 0; k < 3; ++k) ALRM_ClrLogAcb(ALRM_GetLogPtr());
  powerUp();
  trig(1, true);
  screen();
  ASSERT_EQ(ALRM_FileQueueCount(), 1);
  powerUp();
  EXPECT_EQ(ALRM_FileQueueCount(), 1);
  drain();
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) + alm1 + alm2 + alm2 + rtn2 + alm1 + alm1);
}

TEST_F(AlarmFile, AFullMediumShowsEighteenWhileTheWritingGoesOn) {
  load(section());
  cycle(10);               // the media state's refresh is complete
  SysRegSetDword(176, 0);  // nothing free
  trig(1, true);
  screen();
  const std::vector<uint16_t> seen = drain();
  EXPECT_NE(std::find(seen.begin(), seen.end(), 18), seen.end());
  EXPECT_EQ(root_.readText(kFile), std::string(kHeader) + "12/31/2025,23:59:58,ALM,03,Pump overload\r");
  // With the card out (no size known) the medium is not called full, and
  // the share is not divided by zero.
  SysRegSetDword(178, 0);
  EXPECT_FALSE(MW_MediaFull(0));
  EXPECT_EQ(MW_UsedPercent(0, 0), 0u);
  EXPECT_EQ(MW_UsedPercent(49, 0), 0u);
  EXPECT_EQ(MW_UsedPercent(1000, 100), 90u);
}

TEST_F(AlarmFile, ABasePathThatRunsIntoTheRemoteRegistersIsCut) {
  screens::AlarmSection s = section();
  s.basePath = std::string(132, 'X');  // no terminator before offset 168
  s.remoteAck = 0x44434241;
  load(s);
  EXPECT_EQ(std::string(CFAlarmFile.basePath), std::string(131, 'X'));
}

}  // namespace
