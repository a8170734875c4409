// File transfer over the programming protocol, in-process: a host on a fake
// programming port, the command server and the transfer pass on the manual clock.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <random>

#include "core/base/bytes.h"
#include "core/cmd_fixture.h"
#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/fxp.h"
#include "data/cfm.h"
#include "platform/platform.h"

namespace {

class Fxp : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    link_ = std::make_unique<LoopTransport>(*port_, [] {
      Cmd_Check();
      FxpMain(1);
    });
    client_ = std::make_unique<pclient::Client>(*link_, 0, 1);
  }
  void mkdirs(const std::string& devicePath) const {
    std::string cur;
    for (size_t i = 0; i <= devicePath.size(); ++i) {
      if (i == devicePath.size() || (devicePath[i] == '/' && i > 0)) ::mkdir(root_.host(cur).c_str(), 0755);
      if (i < devicePath.size()) cur += devicePath[i];
    }
  }
  int code(const std::string& line) { return client_->fxpCommand(line).code; }
  static std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(gen());
    return v;
  }
};

TEST_F(Fxp, StoreAndFetchAFileLargerThanTheRing) {
  const std::vector<uint8_t> body = pattern(3 * FXP_RING_SIZE + 123, 7);
  ASSERT_EQ(client_->fxpStor("Z:\\BIG.BIN", body), pclient::ACK);
  // The empty packet is answered once the file is closed: nothing more runs.
  EXPECT_EQ(Fxp_State(), FXP_IDLE);
  EXPECT_EQ(root_.readFile("/mnt/cfg/BIG.BIN"), body);
  pclient::Client::FxpAnswer a = client_->fxpCommand("retr Z:\\BIG.BIN");
  EXPECT_EQ(a.code, FXP_READY);
  EXPECT_EQ(a.size, body.size());
  int c = 0;
  auto back = client_->fxpRetr("Z:\\BIG.BIN", &c);
  ASSERT_TRUE(back.has_value()) << c;
  EXPECT_EQ(*back, body);
  // After the end a further 30 has no transfer to read from.
  pclient::Answer after = client_->request(30, {});
  EXPECT_TRUE(after.is(pclient::REFUSED)) << after.kind << " " << after.data.size();
}

TEST_F(Fxp, StoreTruncatesAnExistingFile) {
  root_.writeFile("/mnt/cfg/OLD.TXT", pattern(5000, 1));
  ASSERT_EQ(client_->fxpStor("Z:\\OLD.TXT", {'n', 'e', 'w'}), pclient::ACK);
  EXPECT_EQ(root_.readText("/mnt/cfg/OLD.TXT"), "new");
  // A new command abandons a file being received: the partial file goes.
  ASSERT_EQ(code("stor Z:\\PART.TXT"), FXP_OPENED);
  ASSERT_EQ(client_->request(29, {1, 'x', 'y'}).byte, pclient::ACK);
  EXPECT_EQ(code("cwd Z:\\"), FXP_DONE_250);
  EXPECT_FALSE(root_.exists("/mnt/cfg/PART.TXT"));
  // Data or an end without a transfer is refused.
  EXPECT_TRUE(client_->request(29, {1, 'x'}).is(pclient::REFUSED));
  EXPECT_TRUE(client_->request(29, {1}).is(pclient::REFUSED));
}

TEST_F(Fxp, ListingLines) {
  root_.writeText("/mnt/cfg/A.TXT", "12345");
  root_.writeText("/mnt/cfg/OTHER.TXT", "other");
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 28;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  struct timeval tv[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
  ASSERT_EQ(::utimes(root_.host("/mnt/cfg/A.TXT").c_str(), tv), 0);
  ::chmod(root_.host("/mnt/cfg/A.TXT").c_str(), 0444);
  const std::string line = "F A.TXT 5 09:05:07 28/02/24 Rsh\r\n";
  pclient::Client::FxpAnswer a = client_->fxpCommand("list Z:\\A.TXT");
  EXPECT_EQ(a.code, FXP_READY);
  EXPECT_EQ(a.size, line.size());
  // Passes go by before the host asks: the walk is not started again.
  runMs(50);
  pclient::Answer d = client_->request(30, {});
  ASSERT_EQ(d.kind, pclient::Answer::Packet);
  EXPECT_EQ(std::string(d.data.begin(), d.data.end()), line);
  d = client_->request(30, {});
  ASSERT_EQ(d.kind, pclient::Answer::Packet);
  EXPECT_TRUE(d.data.empty());

  // A folder lists whole; a file made 0600 on the flash lists as system.
  mkdirs("/mnt/cfg/DIR");
  root_.writeText("/mnt/cfg/DIR/S.BIN", "s");
  ::chmod(root_.host("/mnt/cfg/DIR/S.BIN").c_str(), 0600);
  int c = 0;
  auto text = client_->fxpList("Z:\\DIR", &c);
  ASSERT_TRUE(text.has_value()) << c;
  EXPECT_NE(text->find("F S.BIN 1 "), std::string::npos) << *text;
  EXPECT_NE(text->find(" rSh\r\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("D . "), std::string::npos);
  EXPECT_NE(text->find("D .. "), std::string::npos);
  EXPECT_EQ(code("list Z:\\NONE.TXT"), FXP_NOT_FOUND);
}

TEST_F(Fxp, VerbsAndTheirResults) {
  root_.writeText("/mnt/cfg/F.TXT", "f");
  struct Case {
    const char* line;
    int result;
  } cases[] = {
      {"mkd Z:\\A\\B\\C", FXP_CREATED},
      {"mkd Z:\\A\\B\\C", FXP_EXISTS},
      {"mkd Z:\\", FXP_NOT_FOUND},
      {"cwd", FXP_FAILED},
      {"cwd Z:\\A", FXP_DONE_250},
      {"cwd B", FXP_DONE_250},
      {"cdup", FXP_DONE_200},
      {"cdup", FXP_DONE_200},
      {"cdup", FXP_AT_ROOT},
      {"cwd Z:\\NOWHERE", FXP_DONE_250},  // the directory is not tested
      {"cwd Z:\\", FXP_DONE_250},
      {"retr Z:\\NONE.TXT", FXP_NOT_FOUND},
      {"retr Z:\\A", FXP_UNAVAILABLE},
      {"stor Z:\\NODIR\\X.TXT", FXP_BAD_ARGUMENT},
      {"stor Z:\\.HIDDEN", FXP_BAD_ARGUMENT},
      {"rnfr Z:\\F.TXT", FXP_BAD_ARGUMENT},
      {"rnfr Z:\\F.TXT G.TXT", FXP_DONE_200},
      {"rnfr Z:\\F.TXT H.TXT", FXP_BAD_ARGUMENT},
      {"dele Z:\\G.TXT", FXP_DONE_250},
      {"dele Z:\\G.TXT", FXP_NOT_FOUND},
      {"rmd Z:\\A", FXP_NOT_EMPTY},
      {"rmd Z:\\A\\B\\C", FXP_DONE_250},
      {"rmd Z:\\A\\B\\C", FXP_NOT_FOUND},
      {"RETR \"Z:\\NO FILE.TXT\"", FXP_NOT_FOUND},
      {"bogus Z:\\X", FXP_BAD_VERB},
      {"   ", FXP_BAD_VERB},
  };
  for (const Case& c : cases) EXPECT_EQ(code(c.line), c.result) << c.line;
  EXPECT_TRUE(root_.exists("/mnt/cfg/A/B"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/A/B/C"));
  // A directory change past 511 characters is refused and keeps the text.
  EXPECT_EQ(code("cwd Z:\\A"), FXP_DONE_250);
  std::string part(256, 'D');
  EXPECT_EQ(code("cwd " + part), FXP_DONE_250);
  EXPECT_EQ(code("cwd " + part), FXP_NOT_FOUND);
  EXPECT_EQ(std::string(Cf_Media3.cwd), "Z:\\A/" + part + "/");
  // A path above the drive's root is refused: nothing outside the drives.
  EXPECT_EQ(code("retr Z:\\..\\..\\sim\\host.log"), FXP_BAD_ARGUMENT);
  EXPECT_EQ(code("list Z:\\..\\.."), FXP_NOT_FOUND);
}

TEST_F(Fxp, LongCommandTextIsCutAndTerminated) {
  std::string line = "cwd Z:\\" + std::string(900, 'Q');
  pclient::Answer a = client_->request(28, std::vector<uint8_t>(line.begin(), line.end()));
  ASSERT_EQ(a.kind, pclient::Answer::Packet);
  ASSERT_EQ(a.data.size(), 2u);
  // 511 characters are taken; a word of more than 256 is refused, not cut
  // short into another name, and the directory stays.
  const std::string before = Cf_Media3.cwd;
  EXPECT_EQ(a.data[0] | a.data[1] << 8, FXP_BAD_ARGUMENT);
  EXPECT_EQ(std::string(Cf_Media3.cwd), before);
  // 256 characters fit in a word.
  line = "cwd Z:\\" + std::string(253, 'Q');
  a = client_->request(28, std::vector<uint8_t>(line.begin(), line.end()));
  ASSERT_EQ(a.data.size(), 2u);
  EXPECT_EQ(a.data[0] | a.data[1] << 8, FXP_DONE_250);
  EXPECT_EQ(std::string(Cf_Media3.cwd), "Z:\\" + std::string(253, 'Q') + "/");
}

TEST_F(Fxp, CardIsOpenToTransferOnceFound) {
  mkdirs("/sys/block/mmcblk0");
  root_.writeText("/dev/mmcblk0p1", "");
  root_.writeText("/mnt/USB0/ON.TXT", "card");
  EXPECT_EQ(code("retr A:\\ON.TXT"), FXP_FAILED);
  // A free-space query finds the medium.
  BackTskSample();
  uint32_t total = 0, free = 0;
  ASSERT_EQ(CF_GetFreeSpace(0, &total, &free), CF_OK);
  auto v = client_->fxpRetr("A:\\ON.TXT");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::string(v->begin(), v->end()), "card");
  // The media manager's status opens a drive without statistics.
  Fx_Reset();
  EXPECT_EQ(code("list B:\\"), FXP_FAILED);
  SysReg(175) = FXP_MEDIA_READY;
  EXPECT_EQ(code("list A:\\"), FXP_READY);
  EXPECT_EQ(code("cdup"), FXP_AT_ROOT);
  // A pulled card: the next call finds no drive.
  ::unlink(root_.host("/dev/mmcblk0p1").c_str());
  EXPECT_EQ(code("retr A:\\ON.TXT"), FXP_FAILED);
}

TEST_F(Fxp, WriteFailureLeavesNoPartialFile) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign = {}, prev = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &prev);
  ASSERT_EQ(code("stor Z:\\FULL.BIN"), FXP_OPENED);
  struct rlimit small = old;
  small.rlim_cur = 3000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int refused = 0;
  for (int i = 0; i < 200 && !refused; ++i) {
    std::vector<uint8_t> p(64, 0x5A);  // the data marker, then 63 bytes
    p[0] = 1;
    pclient::Answer a = client_->request(29, p);
    if (a.is(pclient::REFUSED)) refused = i;
    else ASSERT_TRUE(a.is(pclient::ACK));
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &prev, nullptr);
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(root_.exists("/mnt/cfg/FULL.BIN"));
  // The closing empty packet is answered, as a failure; the link goes on.
  EXPECT_TRUE(client_->request(29, {1}).is(pclient::REFUSED));
  EXPECT_EQ(code("cwd Z:\\"), FXP_DONE_250);
}

// A transfer over an existing file that fails at a write, at the file's sync
// or at the rename, or on a full disk, is answered as failed and leaves the
// old file whole and no temporary file beside it; one that runs through
// replaces it.
TEST_F(Fxp, StoreOverAFileThatFailsKeepsTheOldFile) {
  const std::vector<uint8_t> old = pattern(5000, 3), body = pattern(3 * FXP_RING_SIZE + 5, 4);
  const struct {
    int kind, nth;
  } faults[] = {{PLAT_FAULT_WRITE, 1}, {PLAT_FAULT_WRITE, 2}, {PLAT_FAULT_SYNC, 1}, {PLAT_FAULT_RENAME, 1},
                {PLAT_FAULT_DISK_FULL, 1}};
  for (const auto& f : faults) {
    SCOPED_TRACE(testing::Message() << "fault " << f.kind << " at call " << f.nth);
    root_.writeFile("/mnt/cfg/KEEP.BIN", old);
    PLAT_FaultSet(f.kind, f.nth);
    int r = client_->fxpStor("Z:\\KEEP.BIN", body);
    PLAT_FaultClear();
    EXPECT_NE(r, pclient::ACK) << "the failure is reported";
    EXPECT_EQ(root_.readFile("/mnt/cfg/KEEP.BIN"), old);
    EXPECT_EQ(Fxp_State(), FXP_IDLE);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.host("/mnt/cfg")))
      if (e.path().filename().string().rfind("KEEP", 0) == 0) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"KEEP.BIN"});
    EXPECT_EQ(code("cwd Z:\\"), FXP_DONE_250) << "the link goes on";
  }
  ASSERT_EQ(client_->fxpStor("Z:\\KEEP.BIN", body), pclient::ACK);
  EXPECT_EQ(root_.readFile("/mnt/cfg/KEEP.BIN"), body);
}

TEST_F(Fxp, PostingOverAnUncollectedCommand) {
  EXPECT_EQ(Fxp_DoParseCommand(nullptr, nullptr), FXP_NOTHING_POSTED);
  EXPECT_EQ(Fxp_DoParseCommand("mkd Z:\\ONE", nullptr), FXP_WAIT);
  FxpMain(1);
  EXPECT_EQ(Fxp_DoParseCommand("mkd Z:\\TWO", nullptr), FXP_WAIT);
  EXPECT_EQ(Fxp_DoParseCommand(nullptr, nullptr), FXP_WAIT);
  FxpMain(1);
  EXPECT_EQ(Fxp_DoParseCommand(nullptr, nullptr), FXP_OVERWRITTEN);
  EXPECT_TRUE(root_.exists("/mnt/cfg/TWO"));
  FxpMain(1);
  EXPECT_EQ(Fxp_DoParseCommand("mkd Z:\\TWO", nullptr), FXP_WAIT);
  FxpMain(1);
  EXPECT_EQ(Fxp_DoParseCommand(nullptr, nullptr), FXP_EXISTS);
  // Words: runs of spaces, quoted words with spaces, at most three.
  char w[FXP_WORDS][FXP_WORD_SIZE];
  EXPECT_EQ(Fxp_SplitCommand("  rnfr  \"A B\"   C  D", w), 3);
  EXPECT_STREQ(w[0], "rnfr");
  EXPECT_STREQ(w[1], "A B");
  EXPECT_STREQ(w[2], "C");
}

}  // namespace
