// The programming tool's single-packet commands and file transfer against the
// real `panel` process, with a tool that misbehaves: datagrams defined past
// the table, used by another tool, left to age on the controller's clock, and
// a file store cut by a power cut.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
constexpr int kRefused = 9;

std::vector<uint8_t> le16(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

class ToolCommandE2E : public ::testing::Test {
 protected:
  void start(bool manualClock) {
    PanelProcess::Options o;
    o.manualClock = manualClock;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    // A manual clock moves only while the start-up waits; then it holds.
    std::unique_ptr<PanelClockDriver> driver;
    if (manualClock) driver = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }

  // Datagram commands: the request after the target byte.
  int create(uint8_t maxAge, uint16_t owner, std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> p{maxAge};
    for (uint8_t b : le16({owner})) p.push_back(b);
    for (uint8_t b : le16(words)) p.push_back(b);
    pclient::Answer a = host_->request(32, p);
    if (a.kind != pclient::Answer::Packet || a.data.size() != 1) return -1;
    return a.data[0];
  }
  pclient::Answer read(uint8_t index, uint16_t owner) {
    std::vector<uint8_t> p{index};
    for (uint8_t b : le16({owner})) p.push_back(b);
    return host_->request(34, p);
  }
  int write(uint8_t index, uint16_t owner, std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> p{index};
    for (uint8_t b : le16({owner})) p.push_back(b);
    for (uint8_t b : le16(values)) p.push_back(b);
    return host_->request(33, p).byte;
  }
  int remove(uint8_t index, uint16_t owner) {
    std::vector<uint8_t> p{index};
    for (uint8_t b : le16({owner})) p.push_back(b);
    return host_->request(31, p).byte;
  }
  bool readable(uint8_t index, uint16_t owner) { return read(index, owner).kind == pclient::Answer::Packet; }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// The table holds 64 definitions; malformed definitions, other owners, indexes
// past the table and deleted entries are refused without touching registers.
TEST_F(ToolCommandE2E, DatagramTableRefusesWhatItCannotHold) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // Register 2000 and, through the escape word, 0x0100'0800 (a window of
  // the register file at bit address 0x1000'8000).
  int first = create(0, 7, {2000, 0, 0x0100, 0x0800});
  ASSERT_EQ(first, 0);
  ASSERT_EQ(write(0, 7, {0x1234, 0xBEEF}), ACK);
  pclient::Answer a = read(0, 7);
  ASSERT_EQ(a.kind, pclient::Answer::Packet);
  EXPECT_EQ(a.data, le16({0x1234, 0xBEEF}));
  auto r = host_->readRegister(2000 * 16, 16);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, le16({0x1234}));
  r = host_->readRegister(0x10008000u, 16);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, le16({0xBEEF}));

  struct Bad {
    const char* what;
    std::initializer_list<uint16_t> words;
  };
  const Bad bad[] = {
      {"no register", {}},
      {"31 registers", {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2012, 2013, 2014,
                        2015, 2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025, 2026, 2027, 2028, 2029,
                        2030}},
      {"an escape word without its upper half", {2000, 0}},
      {"an escape and no register", {0, 1}},
  };
  for (const Bad& b : bad) EXPECT_EQ(create(0, 7, b.words), 255) << b.what;

  // Another tool's owner number, an index past the table, a count that does not match.
  EXPECT_EQ(read(0, 8).byte, kRefused);
  EXPECT_EQ(write(0, 8, {1, 2}), kRefused);
  EXPECT_EQ(remove(0, 8), kRefused);
  EXPECT_EQ(read(64, 7).byte, kRefused);
  EXPECT_EQ(remove(64, 7), kRefused);
  EXPECT_EQ(write(0, 7, {1}), kRefused);
  r = host_->readRegister(2000 * 16, 16);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, le16({0x1234})) << "a refused write changed a register";

  // 63 more fill the table; the 65th is refused; a deleted slot is reused.
  for (int i = 1; i < 64; ++i) ASSERT_EQ(create(0, 9, {static_cast<uint16_t>(2000 + i)}), i);
  EXPECT_EQ(create(0, 9, {2100}), 255);
  ASSERT_EQ(remove(10, 9), ACK);
  EXPECT_EQ(read(10, 9).byte, kRefused);
  EXPECT_EQ(create(0, 9, {2100}), 10);
  // Index 255 deletes every definition.
  ASSERT_EQ(remove(255, 0), ACK);
  EXPECT_EQ(read(0, 7).byte, kRefused);
  EXPECT_EQ(read(63, 9).byte, kRefused);
  EXPECT_EQ(create(0, 9, {2100}), 0);
}

// Ages count 100-ms steps of the controller's clock: passes without time add
// nothing, a use starts the age again, and one long step ages at once.
TEST_F(ToolCommandE2E, DatagramsAgeOnTheControllersClock) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const int kept = create(3, 1, {2000});
  const int idle = create(3, 1, {2001});
  const int longLived = create(200, 1, {2002});
  const int forever = create(0, 1, {2003});
  ASSERT_EQ(kept, 0);
  ASSERT_EQ(idle, 1);
  ASSERT_EQ(longLived, 2);
  ASSERT_EQ(forever, 3);
  // Many passes, no time: nothing ages.
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(panel_->registers().empty());
  // 150 ms at a time (one or two 100-ms steps, whatever the phase); `kept`
  // is used in between, `idle` is not.
  for (int round = 0; round < 3; ++round) {
    panel_->advanceClock(150ull * 1000000);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(panel_->registers().empty());
    ASSERT_TRUE(readable(static_cast<uint8_t>(kept), 1)) << "round " << round;
  }
  EXPECT_FALSE(readable(static_cast<uint8_t>(idle), 1)) << "three steps without a use";
  EXPECT_TRUE(readable(static_cast<uint8_t>(longLived), 1));
  // One step of the clock worth a minute: every entry with an age limit goes.
  panel_->advanceClock(60ull * 1000000000);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(panel_->registers().empty());
  EXPECT_FALSE(readable(static_cast<uint8_t>(kept), 1));
  EXPECT_FALSE(readable(static_cast<uint8_t>(longLived), 1));
  EXPECT_TRUE(readable(static_cast<uint8_t>(forever), 1));
}

// A store cut by a power cut leaves its unfinished data beside the file; after
// the next start a store of that name replaces it and leaves nothing of the
// cut one behind.
TEST_F(ToolCommandE2E, StoreCutByAPowerCutDoesNotBlockTheNextStore) {
  const std::string old(5000, 'o');
  root_.writeText("/mnt/cfg/OLD.BIN", old);
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_EQ(host_->fxpCommand("stor Z:\\OLD.BIN").code, 150);
  const uint8_t target = static_cast<uint8_t>(panel_->sysReg(29));
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> p(61, 'n');
    p[0] = target;
    ASSERT_EQ(host_->request(29, p).byte, ACK) << "packet " << i;
  }
  panel_->stop();
  host_.reset();
  link_.reset();
  ASSERT_EQ(root_.readText("/mnt/cfg/OLD.BIN"), old);
  ASSERT_TRUE(root_.exists("/mnt/cfg/OLD.BIN~")) << "the cut left nothing to trip over";

  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::vector<uint8_t> body(3000, 'N');
  EXPECT_EQ(host_->fxpStor("Z:\\OLD.BIN", body), ACK) << host_->lastError();
  EXPECT_EQ(root_.readFile("/mnt/cfg/OLD.BIN"), body);
  int code = 0;
  auto listing = host_->fxpList("Z:\\", &code);
  ASSERT_TRUE(listing.has_value()) << code;
  EXPECT_NE(listing->find("F OLD.BIN 3000 "), std::string::npos) << *listing;
  EXPECT_EQ(listing->find("OLD.BIN~"), std::string::npos) << *listing;
}

}  // namespace

namespace {

// A folder of thousands of files is listed whole: the announced size is the
// bytes that come, and each file has one line.
TEST_F(ToolCommandE2E, ListingOfAFolderOfThousandsOfFiles) {
  constexpr int kFiles = 3000;
  root_.mkdirs("/mnt/cfg/MANY");
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/mnt/cfg/MANY/F%05d.TXT", i);
    root_.writeText(name, std::string(static_cast<size_t>(i % 7), 'x'));
  }
  ASSERT_NO_FATAL_FAILURE(start(false));
  pclient::Client::FxpAnswer a = host_->fxpCommand("list Z:\\MANY");
  ASSERT_EQ(a.code, 619);
  const uint8_t target = static_cast<uint8_t>(panel_->sysReg(29));
  std::string all;
  for (;;) {
    pclient::Answer d = host_->request(30, {target});
    ASSERT_EQ(d.kind, pclient::Answer::Packet) << "after " << all.size() << " bytes";
    if (d.data.empty()) break;
    all.append(d.data.begin(), d.data.end());
    ASSERT_LE(all.size(), a.size) << "more than announced";
  }
  EXPECT_EQ(all.size(), a.size);
  int lines = 0;
  std::vector<int> seen(kFiles, 0);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(at, end - at);
    at = end + 2;
    ++lines;
    int n = -1;
    if (std::sscanf(line.c_str(), "F F%05d.TXT", &n) == 1 && n >= 0 && n < kFiles) ++seen[n];
  }
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(seen[i], 1) << "file " << i;
}

}  // namespace

namespace {

// File names that climb out of the drive, name a drive that is not there, or
// do not fit in a command word are refused, and nothing is written.
TEST_F(ToolCommandE2E, FileNamesThatCannotBeTakenAsTheyAreAreRefused) {
  root_.writeText("/mnt/cfg/KEEP.TXT", "keep");
  // A folder whose name nearly fills a command word; "DATA.BIN" in it would
  // end past the word, and "DA" is a file of its own.
  const std::string folder(250, 'L');
  root_.mkdirs("/mnt/cfg/" + folder);
  root_.writeText("/mnt/cfg/" + folder + "/DA", "precious");
  ASSERT_NO_FATAL_FAILURE(start(false));
  struct Case {
    std::string line;
    int code;
  };
  const Case cases[] = {
      {"stor Z:\\..\\..\\ESCAPE.TXT", 501},
      {"stor Z:\\A\\..\\..\\ESCAPE.TXT", 501},
      {"retr Z:\\..\\KEEP.TXT", 501},
      {"cwd Z:\\..\\..", 550},
      {"retr C:\\KEEP.TXT", 611},  // no such drive: the card's selection, not there
      {"stor A:\\NEW.TXT", 611},
      {"list B:\\", 611},
      {"stor \"Z:\\" + folder + "\\DATA.BIN\"", 501},
      {"stor Z:\\" + std::string(300, 'M'), 501},
      {"rnfr Z:\\KEEP.TXT " + std::string(300, 'N'), 501},
  };
  for (const Case& c : cases) {
    pclient::Client::FxpAnswer a = host_->fxpCommand(c.line);
    EXPECT_EQ(a.code, c.code) << c.line.substr(0, 60);
    // Whatever was begun is ended by the next command; data is refused.
    pclient::Answer d = host_->request(29, {static_cast<uint8_t>(panel_->sysReg(29)), 'x'});
    EXPECT_EQ(d.byte, kRefused) << c.line.substr(0, 60);
  }
  // A whole store to the name that does not fit: the file the cut name
  // would have meant stays as it was.
  EXPECT_NE(host_->fxpStor("\"Z:\\" + folder + "\\DATA.BIN\"", std::vector<uint8_t>(100, 'z')), pclient::ACK);
  EXPECT_EQ(host_->fxpCommand("list Z:\\").code, 619);
  EXPECT_EQ(root_.readText("/mnt/cfg/" + folder + "/DA"), "precious");
  EXPECT_EQ(root_.readText("/mnt/cfg/KEEP.TXT"), "keep");
  std::string out;
  RunCommand({"/usr/bin/find", root_.path(), "-name", "*ESCAPE*", "-o", "-name", "MMMM*", "-o", "-name", "NNNN*"},
             &out);
  EXPECT_EQ(out, "");
}

}  // namespace

namespace {

// Mode, network ID and port rate requests that cannot be carried out leave
// the controller as it was, and the tool can still talk to it.
TEST_F(ToolCommandE2E, ModeIdAndRateRequestsOutOfRangeChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const int mode = host_->getMode();
  ASSERT_GE(mode, 0);
  // A mode that does not exist: answered, ignored.
  EXPECT_EQ(host_->setMode(200), ACK);
  EXPECT_EQ(host_->getMode(), mode);
  // On-line programming reads as mode 3, in the mode register too.
  ASSERT_EQ(host_->setMode(3), ACK);
  EXPECT_EQ(host_->getMode(), 3);
  auto sr5 = host_->readRegister(3136, 16);
  ASSERT_TRUE(sr5.has_value());
  EXPECT_EQ(*sr5, (std::vector<uint8_t>{3, 0}));
  ASSERT_EQ(host_->setMode(static_cast<uint8_t>(mode)), ACK);
  EXPECT_EQ(host_->getMode(), mode);

  // Network IDs outside 1 to 127, and the own one: answered, ignored.
  const uint8_t id = static_cast<uint8_t>(panel_->sysReg(29));
  for (uint8_t bad : {uint8_t{0}, uint8_t{128}, uint8_t{200}, id}) {
    EXPECT_TRUE(host_->request(10, {bad}, true).is(ACK)) << int{bad};
    pclient::Answer now = host_->request(9, {}, true);
    ASSERT_EQ(now.kind, pclient::Answer::Packet);
    EXPECT_EQ(now.data, std::vector<uint8_t>{id}) << int{bad};
  }

  // A rate code no port knows is refused before the port is touched.
  pclient::Answer rate = host_->request(26, {});
  ASSERT_EQ(rate.kind, pclient::Answer::Packet);
  ASSERT_EQ(rate.data.size(), 1u);
  for (uint8_t bad : {uint8_t{10}, uint8_t{255}}) {
    EXPECT_TRUE(host_->request(27, {bad}).is(kRefused)) << int{bad};
    pclient::Answer after = host_->request(26, {});
    ASSERT_EQ(after.kind, pclient::Answer::Packet) << int{bad};
    EXPECT_EQ(after.data, rate.data);
  }
}

}  // namespace
