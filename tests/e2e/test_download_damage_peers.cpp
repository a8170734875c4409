// Tables that a bad programming tool or a cut cable damages, downloaded into
// the real `panel` over its serial programming port and its TCP link: tables
// longer than the start-up check keeps, bitmap slot maps whose entries lie
// about their slots, a network configuration shorter than its fields, a link
// that drops half-way with another tool connecting at once. After each: the
// answer, what runs, what upload gives back, and what the next start finds
// in the tables and in the image files on internal flash.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
using pclient::REFUSED;
using Body = std::vector<uint8_t>;

constexpr int kSr = 127;  // system register n is word 127 + n
constexpr uint16_t kUserProgram = 0x0004;
constexpr uint16_t kUserGraphics = 0x4000;
constexpr uint32_t kSlot = 262144;

Body U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Body Cat(Body a, const Body& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A ladder table that stamps `mark` into register word 100.
Body MarkLadder(int mark) {
  const LadderImage img = Ladder("MOVI R100 #" + std::to_string(mark) + "\nEND\n", true);
  return tables::LadderBody(img.tokens, img.features());
}

class DownloadDamageE2E : public ::testing::Test {
 protected:
  // Starts the controller (real clock) and connects a tool to the serial
  // programming port; its comm lock asks for a packet time-out a loaded
  // machine's tool keeps.
  void start() {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->commLock(0), ACK);
  }
  // The supply fails: the power-down runs and the process ends; then the
  // next start.
  void powerCycle() {
    host_.reset();
    link_.reset();
    ASSERT_EQ(::kill(panel_->pid(), 44), 0);
    ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
    panel_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  uint16_t reg(int word) {
    const std::vector<uint16_t> r = panel_->registers();
    return r.size() > size_t(word) ? r[word] : 0xDEAD;
  }
  // A large table in 1,024-byte packets (the serial host may ask for them).
  int bigDownload(uint8_t type, const Body& body) {
    if (host_->negotiate(1024) != ACK) return -1;
    return host_->download(type, body);
  }
  int bigVerify(uint8_t type, const Body& body) {
    if (host_->negotiate(1024) != ACK) return -1;
    return host_->verify(type, body);
  }
  void noSanitizerReport() {
    const std::string out = panel_->output();
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A ladder program or an I/O configuration longer than the start-up check
// keeps (2 MB, 520,192 bytes; their areas hold more): the tool is told at
// the end of the table, as for a table past its area. One that the check
// keeps runs and is what the next start finds, in the table and in the file
// on internal flash. (The longer ones were taken with 160, and the next
// start reset the whole application.)
TEST_F(DownloadDamageE2E, TablesLongerThanTheStartUpCheckKeepsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  const tables::App app;
  // END, filler the scan never reaches, and a tail without features.
  const auto ladder = [](size_t n) {
    Body b(n, 0x09);
    b[1] = 0;
    b.back() = 0xFF;
    return b;
  };
  // Three empty slots, then filler behind the list's end.
  const auto io = [&](size_t n) {
    Body b(n, 0xFF);
    std::copy(app.io.begin(), app.io.end(), b.begin());
    return b;
  };
  struct Case {
    uint8_t type;
    Body body;
    uint8_t answer;
  } cases[] = {
      {5, io(520193), REFUSED},
      {0, ladder(2097153), REFUSED},
      {5, io(520192), ACK},
      {0, ladder(2097152), ACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ": " + std::to_string(c.body.size()) + " bytes");
    // A whole application first (a refusal before reset them all).
    ASSERT_NO_FATAL_FAILURE(DownloadTables(
        *host_, {{0, MarkLadder(1)}, {5, app.io}, {6, app.net}, {2, app.force}, {4, app.security}}));
    ASSERT_EQ(bigDownload(c.type, c.body), c.answer) << host_->lastError();
    if (c.answer != ACK) {
      // Abandoned as a table past its area is: the application is reported
      // damaged now, not at the next start.
      EXPECT_NE(reg(kSr + 4) & kUserProgram, 0);
      continue;
    }
    ASSERT_EQ(host_->setMode(2), ACK);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(kSr + 5) == 2; }));
    ASSERT_NO_FATAL_FAILURE(powerCycle());
    EXPECT_EQ(reg(kSr + 4) & kUserProgram, 0) << "the application was reset at the start";
    EXPECT_EQ(reg(kSr + 5), 2);
    EXPECT_EQ(bigVerify(c.type, c.body), ACK);
    const Body file = root_.readFile(c.type == 0 ? "/mnt/cfg/ladder.pgm" : "/mnt/cfg/config.pgm");
    const Body block = tables::Block(c.body);
    ASSERT_GE(file.size(), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), file.begin())) << "the image on flash";
    ASSERT_EQ(host_->setMode(0), ACK);
  }
  noSanitizerReport();
}

// A bitmap set whose slot entries, sent by the tool, lie about their slots:
// a length past the slot or past the store, a CRC that is not the slot's.
// The set is refused at its end (the screens are then reported damaged at
// once). A set whose entries are the slots' own is kept and is what the next
// start finds. (The lying sets were taken with 160: the next start reset
// every screen table, and a total past the store failed the save of the
// whole application, so it came back without the tables of this download.)
TEST_F(DownloadDamageE2E, BitmapSetsWhoseSlotEntriesLieAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  screens::Page page;
  page.objects = {screens::Shape(screens::RECTANGLE, {10, 10, 60, 40}, 0x001F, 0)};
  screens::Program program;
  program.pages = {page};
  const Body screen = screens::Build(program);
  const Body slot0 = tables::Pattern(50, 3), slot1 = tables::Pattern(100, 1);
  // The entries of slots 0 and 1 as given, every other slot an empty bitmap.
  const auto entries = [&](uint32_t crc1, uint32_t length1) {
    Body map;
    for (int s = 0; s < 64; ++s) {
      const Body empty(8, 0);
      const uint32_t crc = s == 0 ? tables::RefCrc16(slot0) : s == 1 ? crc1 : tables::RefCrc16(empty);
      const uint32_t length = s == 0 ? 50 : s == 1 ? length1 : 8;
      map = Cat(Cat(map, U32(crc)), U32(length));
    }
    return map;
  };
  Body mask(8, 0);
  mask[0] = 0x03;  // slots 0 and 1
  const Body wholeSet = Cat(U32(0xFFFFFFFF), mask);
  const uint16_t crc1 = tables::RefCrc16(slot1);
  struct Case {
    const char* what;
    Body map;
    uint8_t answer;
  } cases[] = {
      {"length past the slot", entries(crc1, kSlot + 1), REFUSED},
      {"length past the store", entries(crc1, 0xFFFFFFF0u), REFUSED},
      {"crc of other bytes", entries(crc1 ^ 0x5555, 100), REFUSED},
      {"length of more than was loaded", entries(crc1, 101), REFUSED},
      {"the slots' own", entries(crc1, 100), ACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole screen set (a refusal before reset it all).
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->download(7, screen), ACK);
    ASSERT_EQ(host_->download(8, tables::App::Empty()), ACK);
    ASSERT_EQ(host_->download(10, tables::App::Empty()), ACK);
    ASSERT_EQ(host_->download(9, slot0, U32(0)), ACK);
    ASSERT_EQ(host_->download(9, slot1, U32(kSlot)), ACK);
    const int answer = host_->download(9, c.map, wholeSet);
    ASSERT_EQ(host_->commLock(0), ACK);
    ASSERT_EQ(answer, c.answer);
    if (c.answer != ACK) {
      EXPECT_NE(reg(kSr + 4) & kUserGraphics, 0) << "screens reported damaged";
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(powerCycle());
    EXPECT_EQ(reg(kSr + 4) & kUserGraphics, 0) << "the screens were reset at the start";
    EXPECT_EQ(host_->verify(7, screen), ACK);
    auto back = host_->upload(9, Cat(U32(kSlot), U32(100)));
    ASSERT_TRUE(back.has_value()) << host_->lastError();
    EXPECT_EQ(*back, slot1);
    auto map = host_->upload(9, U32(0xFFFFFFFF));
    ASSERT_TRUE(map.has_value()) << host_->lastError();
    EXPECT_EQ(*map, c.map);
  }
  noSanitizerReport();
}

// A network configuration shorter than its fields: the ID count (its second
// byte) of a one-byte table is not there and counts as 0 (one ID), not as the
// byte an earlier, longer table left behind it.
TEST_F(DownloadDamageE2E, ANetworkConfigurationShorterThanItsFieldsReadsNothingPastIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kIdCount = 61;
  Body net = tables::App().net;
  net[1] = 5;
  ASSERT_EQ(host_->download(6, net), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kSr + kIdCount) == 5; }));
  ASSERT_EQ(host_->download(6, {0x00}), ACK);
  // An answer of a later pass: the table has been applied.
  EXPECT_EQ(host_->getMode(), 0);
  EXPECT_EQ(reg(kSr + kIdCount), 1);
  auto back = host_->upload(6);
  ASSERT_TRUE(back.has_value()) << host_->lastError();
  EXPECT_EQ(*back, Body{0x00});
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  EXPECT_EQ(reg(kSr + kIdCount), 1);
  EXPECT_EQ(host_->verify(6, {0x00}), ACK);
  noSanitizerReport();
}

// The supply is cut while the end of a locked series is written to internal
// flash: the moment the first new image file, or the commit mark, shows in
// the device root. The next start finds one whole application, the old or
// the new one, never the new ladder with the old I/O configuration or the
// reverse, and never a table that fails its check.
TEST_F(DownloadDamageE2E, APowerCutWhileTheSeriesIsWrittenFindsOneWholeApplication) {
  ASSERT_NO_FATAL_FAILURE(start());
  const tables::App app;
  const Body oldLadder = MarkLadder(1);
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, oldLadder}, {5, app.io}}));
  // A large new ladder, so the save takes a while.
  Body newLadder = MarkLadder(2);
  newLadder.insert(newLadder.end() - 1, 600000, 0x09);
  Body newIo(4000, 0xFF);
  std::copy(app.io.begin(), app.io.end(), newIo.begin());
  for (const char* step : {"/mnt/cfg/ladder.pgm.new", "/mnt/cfg/config.pgm.new", "/mnt/cfg/pgm.commit"}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(bigDownload(0, newLadder), ACK);
    ASSERT_EQ(host_->download(5, newIo), ACK);
    // The release, whose answer comes after the save; cut when the step shows.
    const std::string file = root_.host(step);
    ASSERT_TRUE(host_->sendCommand(25, {0}));
    // (When the step went by unseen, the answer tells the save is over.)
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(file.c_str(), F_OK) == 0 || link_->receive(0) >= 0; }));
    panel_->stop();
    host_.reset();
    link_.reset();
    panel_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(reg(kSr + 4) & kUserProgram, 0) << "a table failed its check";
    const bool isNew = bigVerify(0, newLadder) == ACK;
    if (!isNew) {
      EXPECT_EQ(host_->verify(0, oldLadder), ACK) << "neither ladder";
    }
    EXPECT_EQ(host_->verify(5, isNew ? newIo : app.io), ACK) << (isNew ? "new ladder, old I/O" : "old ladder, new I/O");
    // Back to the old application for the next step.
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, oldLadder}, {5, app.io}}));
  }
  noSanitizerReport();
}

// An application saved in run mode whose check fails at the next start (its
// security block was reset with the rest by a refused download, and the tool
// brought only the ladder and the I/O configuration again) keeps running, as
// the unit keeps a damaged application saved in run mode: the program as it
// was downloaded, its 16-bit operands read as such. (Its features were not
// read when the check stopped before them: the scan misread the program and
// stopped with a ladder error.)
TEST_F(DownloadDamageE2E, AnApplicationKeptInRunModeRunsAsDownloaded) {
  ASSERT_NO_FATAL_FAILURE(start());
  const tables::App app;
  const Body ladder = MarkLadder(1);
  Body tooLong(520193, 0xFF);
  ASSERT_EQ(bigDownload(5, tooLong), REFUSED);
  ASSERT_NE(reg(kSr + 4) & kUserProgram, 0);
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, ladder}, {5, app.io}}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(100) == 1; }));
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_EQ(host_->writeRegister(1024 + 16 * 100, 16, {0, 0}), ACK);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(100) == 1; })) << "the program runs";
  EXPECT_EQ(reg(kSr + 5), 2);
  EXPECT_EQ(reg(kSr + 4) & 0x0100, 0) << "ladder error";
  EXPECT_EQ(host_->verify(0, ladder), ACK);
  noSanitizerReport();
}

// Tables whose contents a bad tool damaged, each kind in a locked series into
// a running unit: offsets and counts past the table, a table of one byte or of
// none, a feature word that asks for tables of garbage. The unit goes on
// (scans, screens, the link), reads nothing outside its tables (the
// sanitizers watch the process), and gives back every table exactly as
// downloaded, before and after a power cycle, unless the start-up check
// refuses it: a screen program of 0 bytes resets the screen tables (the
// check wants 1 byte or more); an I/O configuration of 0 bytes fails the
// check too, but an application saved in run mode is kept.
TEST_F(DownloadDamageE2E, DamagedTablesOfEveryKindAreKeptAsSentAndReadNoFurther) {
  ASSERT_NO_FATAL_FAILURE(start());
  using screens::Def;
  const auto u16at = [](Body b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
    return b;
  };
  const auto program = [](std::vector<Def> objects, int count = -1) {
    screens::Page page;
    page.objects = std::move(objects);
    page.count = count;
    screens::Program p;
    p.pages = {page};
    return screens::Build(p);
  };
  const Def text = screens::Text({10, 10, 200, 30}, 0x00FFFFF0u, 0xFFDF, 0);
  const Body shown = program({text});
  // A ladder whose feature word asks for the SMS, data-log, report and
  // recipe tables (each sent as garbage below).
  const LadderImage img = Ladder("MOVI R100 #1\nEND\n", true);
  const Body featured = tables::LadderBody(img.tokens, img.features() | 0x36);
  struct Round {
    const char* what;
    std::vector<std::pair<uint8_t, Body>> tables;
    uint16_t resetAtStart;  // status bits the next start sets
  } rounds[] = {
      {"offsets past the tables",
       {{7, u16at(shown, 8, uint16_t(shown.size() + 100))},  // the first page past the program
        {8, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0}},                   // a string block longer than itself
        {10, {0xFF, 0xFF, 0x7F}},
        {5, {0x34, 0x12, 0xFF, 0xFF}},                         // an I/O entry longer than the table
        {6, {0x80}},                                           // network fields announced, absent
        {0, featured},
        {21, tables::Pattern(300, 1)},
        {22, tables::Pattern(301, 2)},
        {24, tables::Pattern(302, 3)},
        {25, tables::Pattern(303, 4)}},
       0},
      {"counts past the tables",
       {{7, program({text}, 1000)},                            // 1,000 objects, one there
        {8, tables::Pattern(5, 9)},                            // a text offset past the strings
        {10, {0x01}},
        {5, {0xFF, 0xFF}},
        {6, {0x80, 0x05, 0x00}},
        {0, {0x09}}},                                          // half a token
       0},
      {"tables of no bytes", {{7, {}}, {5, {}}, {0, tables::LadderBody({tables::END}, 0)}}, kUserGraphics},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, r.tables));
    ASSERT_EQ(host_->setMode(2), ACK);
    // Passes go by with the screens and the scan on the tables.
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(panel_->registers().empty());
    for (const auto& [type, body] : r.tables) {
      auto back = host_->upload(type);
      ASSERT_TRUE(back.has_value()) << int{type} << ": " << host_->lastError();
      EXPECT_EQ(*back, body) << int{type};
    }
    ASSERT_NO_FATAL_FAILURE(powerCycle());
    EXPECT_EQ(reg(kSr + 4) & (kUserProgram | kUserGraphics), r.resetAtStart);
    if (r.resetAtStart == 0) {
      for (const auto& [type, body] : r.tables) EXPECT_EQ(host_->verify(type, body), ACK) << int{type};
    }
    ASSERT_EQ(host_->setMode(0), ACK);
    noSanitizerReport();
  }
}

// An identity record shorter than the MAC address it should carry (a tool
// cut off after two bytes): what follows them in the record's area is the
// previous record's, not this one's, so it carries no address and is neither
// stored nor taken into use. (The previous record's bytes completed the
// address: the two bytes were stored as a new identity.)
TEST_F(DownloadDamageE2E, AnIdentityRecordShorterThanItsAddressIsNotTakenForOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  Body record(116, 0);
  const uint8_t mac[6] = {0x02, 0x50, 0x4E, 0x11, 0x22, 0x33};
  std::copy(mac, mac + 6, record.begin());
  ASSERT_EQ(host_->download(19, record), ACK);
  const Body stored = root_.readFile("/mnt/cfg/TINYIMGE.BIN");
  ASSERT_EQ(stored.size(), 124u);
  const uint16_t serialLow = reg(kSr + 35), serialHigh = reg(kSr + 36);
  ASSERT_NE(serialLow | serialHigh, 0);
  EXPECT_EQ(host_->download(19, {0x02, 0x50}), ACK);
  EXPECT_EQ(root_.readFile("/mnt/cfg/TINYIMGE.BIN"), stored) << "a two-byte record stored as an identity";
  EXPECT_EQ(reg(kSr + 35), serialLow);
  EXPECT_EQ(reg(kSr + 36), serialHigh);
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  EXPECT_EQ(root_.readFile("/mnt/cfg/TINYIMGE.BIN"), stored);
  EXPECT_EQ(reg(kSr + 35), serialLow);
  EXPECT_EQ(reg(kSr + 36), serialHigh);
  noSanitizerReport();
}

}  // namespace
