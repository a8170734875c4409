// The alarm file and the history log of the real `panel` process across
// power-downs: events waiting for the card when the unit is switched off
// reach the file once the card is back after the next start, lines written
// before the power-down are not written again, and a file the power cut in
// its header is completed; remote acknowledge and clear bits, and a clock
// set back between alarms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm_peers.h"

namespace {

using namespace alarm_peers;

class AlarmLogPeersE2E : public AlarmPeersE2E {};

// The event line after its date and time, or the whole line when it is
// shorter than a stamp.
std::string eventOf(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

// An alarm's line is written with the card in; the card is pulled, the alarm
// returns, and the unit is switched off before the card is back. After the
// next start with the card in, the file holds the return's line once and
// the alarm's line still once. (The pending line was kept only in memory:
// it was lost at the power-down, though the history log on the screen still
// showed the return.)
TEST_F(AlarmLogPeersE2E, AnEventWaitingForTheCardAtAPowerDownReachesTheFileAfterTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  raise(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Alarm 1\r") != std::string::npos; }, 30))
      << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(127 + 175) == 2; }, 30)) << read(127 + 175);
  ASSERT_EQ(host_->writeRegister(wordAddr(kTriggerWord), 8, {0}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00000001u; }, 30)) << std::hex << sr181();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kFileStatusWord) == 2; }, 30)) << read(kFileStatusWord);
  ASSERT_NO_FATAL_FAILURE(powerDown());

  root_.insertCard();
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",RTN,01,Alarm 1\r") != std::string::npos; }, 30))
      << alarmFile() << " status " << read(kFileStatusWord);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::vector<std::string> lines = linesOf(alarmFile());
  ASSERT_EQ(lines.size(), 3u) << alarmFile();
  EXPECT_EQ(lines[0], "Date,Time,Event,Group,Alarm Name");
  EXPECT_EQ(eventOf(lines[1]), "ALM,01,Alarm 1");
  EXPECT_EQ(eventOf(lines[2]), "RTN,01,Alarm 1");
  for (int k : {1, 2}) EXPECT_TRUE(std::regex_match(lines[k].substr(0, 20), kStamp)) << lines[k];
}

// The card holds an alarm file cut in its header (the power went while the
// file was being made): the first event completes the header and its line
// follows on a line of its own. (The line ran on from the cut header, and
// the file never got a whole one.)
TEST_F(AlarmLogPeersE2E, AFileCutInItsHeaderGetsTheRestOfItBeforeTheFirstLine) {
  root_.mkdirs("/mnt/USB0/ALARMS");
  root_.writeText(kAlarmFile, "Date,Time,Ev");
  ASSERT_NO_FATAL_FAILURE(start(1));
  raise(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Alarm 1\r") != std::string::npos; }, 30))
      << alarmFile() << " status " << read(kFileStatusWord);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::vector<std::string> lines = linesOf(alarmFile());
  ASSERT_EQ(lines.size(), 2u) << alarmFile();
  EXPECT_EQ(lines[0], "Date,Time,Event,Group,Alarm Name");
  EXPECT_TRUE(std::regex_match(lines[1].substr(0, 20), kStamp)) << lines[1];
  EXPECT_EQ(eventOf(lines[1]), "ALM,01,Alarm 1");
}

// Acknowledge and clear requests from register bits: a bit set acts once on
// its alarm, and held on it does not acknowledge the alarm raised anew until
// it has read 0; each acts as the viewer's keys would, so the file gets the
// acknowledge and clear lines and the status register follows.
TEST_F(AlarmLogPeersE2E, RemoteAcknowledgeAndClearBitsActOnceEachAndReachTheFile) {
  constexpr uint32_t kAckWord = 1100, kClrWord = 1102;
  remoteAck_ = wordAddr(kAckWord);
  remoteClr_ = wordAddr(kClrWord);
  // Alarm 1 in group 2, so the status register shows when it drops.
  ASSERT_NO_FATAL_FAILURE(start({{2, "Alarm 1"}, {1, "Alarm 2"}, {1, "Alarm 3"}}));
  auto set = [&](uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  };
  auto logged = [&](const std::string& line) {
    return PanelProcess::waitFor([&] { return alarmFile().find(line) != std::string::npos; }, 30);
  };
  raise(3);
  ASSERT_TRUE(logged(",ALM,01,Alarm 3\r")) << alarmFile();
  ASSERT_NO_FATAL_FAILURE(set(kAckWord, 0x0001));
  ASSERT_TRUE(logged(",ACK,02,Alarm 1\r")) << alarmFile();
  ASSERT_NO_FATAL_FAILURE(set(kClrWord, 0x0002));
  ASSERT_TRUE(logged(",CLR,01,Alarm 2\r")) << alarmFile();
  // Alarm 1 drops and comes back while its acknowledge bit is still set.
  ASSERT_EQ(host_->writeRegister(wordAddr(kTriggerWord), 8, {0x06}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010001u; }, 30)) << std::hex << sr181();
  raise(3);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00030003u; }, 30)) << std::hex << sr181();
  ASSERT_NO_FATAL_FAILURE(set(kAckWord, 0x0004));  // alarm 3; alarm 1's bit reads 0
  ASSERT_TRUE(logged(",ACK,01,Alarm 3\r")) << alarmFile();
  ASSERT_NO_FATAL_FAILURE(set(kAckWord, 0x0005));  // alarm 1's bit again
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00030000u; }, 30)) << std::hex << sr181();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return fileSettled(); }, 30));
  const std::vector<std::string> lines = linesOf(alarmFile());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Date,Time,Event,Group,Alarm Name");
  std::vector<std::string> events;
  for (size_t k = 1; k < lines.size(); ++k) events.push_back(eventOf(lines[k]));
  const std::vector<std::string> expected = {
      "ALM,02,Alarm 1", "ALM,01,Alarm 2", "ALM,01,Alarm 3",
      "ACK,02,Alarm 1", "CLR,01,Alarm 2", "ALM,02,Alarm 1", "ACK,01,Alarm 3", "ACK,02,Alarm 1"};
  EXPECT_EQ(events, expected);
}

// The clock set back between two alarms, with a base path of date fields:
// each alarm's line carries the time it was raised at and goes to the file of
// its own day, which starts with its header.
TEST_F(AlarmLogPeersE2E, AClockSetBackStampsTheNextAlarmAndMovesItToItsDaysFile) {
  basePath_ = "\\ALARMS\\A$Y$M$D.CSV";
  ASSERT_NO_FATAL_FAILURE(start(2));
  auto setClock = [&](uint16_t second, uint16_t minute, uint16_t hour, uint16_t day, uint16_t month, uint16_t year) {
    std::vector<uint8_t> b;
    for (uint16_t v : {second, minute, hour, day, month, year}) b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    ASSERT_EQ(host_->writeRegister(wordAddr(127 + 44), 96, b), ACK);
  };
  struct Day {
    const char* file;
    const char* stamp;  // date and hour:minute of the line
    int alarm;
  } days[] = {{"/mnt/USB0/ALARMS/A250615.CSV", "06/15/2025,10:00:", 1},
              {"/mnt/USB0/ALARMS/A240301.CSV", "03/01/2024,08:30:", 2}};
  ASSERT_NO_FATAL_FAILURE(setClock(0, 0, 10, 15, 6, 2025));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(127 + 48) == 6; }, 30)) << read(127 + 48);
  raise(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText(days[0].file).find("Alarm 1\r") != std::string::npos; }, 30))
      << " status " << read(kFileStatusWord);
  ASSERT_NO_FATAL_FAILURE(setClock(0, 30, 8, 1, 3, 2024));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(127 + 48) == 3; }, 30)) << read(127 + 48);
  raise(2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText(days[1].file).find("Alarm 2\r") != std::string::npos; }, 30))
      << " status " << read(kFileStatusWord);
  for (const Day& d : days) {
    SCOPED_TRACE(d.file);
    const std::vector<std::string> lines = linesOf(root_.readText(d.file));
    ASSERT_EQ(lines.size(), 2u) << root_.readText(d.file);
    EXPECT_EQ(lines[0], "Date,Time,Event,Group,Alarm Name");
    EXPECT_EQ(lines[1].substr(0, 17), d.stamp);
    EXPECT_EQ(eventOf(lines[1]), "ALM,01,Alarm " + std::to_string(d.alarm));
  }
}

}  // namespace
