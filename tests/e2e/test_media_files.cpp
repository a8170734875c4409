// Media files from the real `panel` process: ladder CSV instructions moving
// registers to and from the simulated card, copy and delete on a stick that
// was pulled, a screen capture named by a program that ends inside its
// capture section, and a firmware update asked through system register 154.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/ladder_text.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// A CSV instruction (250 read, 251 write) on channel 0 with an inline name.
std::string csv(int op, int options, uint32_t data, uint32_t perLine, uint32_t count, uint32_t status,
                const std::string& file) {
  std::vector<uint8_t> b(file.begin(), file.end());
  b.push_back(0);
  if (b.size() & 1) b.push_back(0);
  std::string s = "OP " + std::to_string(op) + "; TOK 0 " + std::to_string(1 | options << 8) + "; DW " +
                  std::to_string(wordAddr(data)) + "; TOK 5; DW " + std::to_string(perLine) + "; DW " +
                  std::to_string(count) + "; DW " + std::to_string(wordAddr(status)) + "; DW " +
                  std::to_string(b.size() / 2) + "; TOK";
  for (size_t i = 0; i < b.size(); i += 2) s += " " + std::to_string(b[i] | b[i + 1] << 8);
  return s;
}

// Copy (249) and delete (253) on channel 0 with their status pair at `status`.
std::string copyInsn(uint32_t status, const std::string& from, const std::string& to) {
  return "OP 249; TOK 0; DW " + std::to_string(wordAddr(status)) + "; DW 0; " + LadderInlineName(from) + "; " +
         LadderInlineName(to);
}
std::string deleteInsn(uint32_t status, const std::string& what) {
  return "OP 253; TOK 0; DW " + std::to_string(wordAddr(status)) + "; " + LadderInlineName(what);
}

class MediaE2E : public ::testing::Test {
 protected:
  void start() {
    // The card is in before the controller starts.
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev", "/mnt", "/mnt/USB0"})
      ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/dev/mmcblk0p1", "");
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::string peer = root_.host("/sim/ttySP0");
    ASSERT_EQ(ConnectPort(peer, &link_, &host_), "");
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16(v)), ACK); }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(MediaE2E, LadderCsvInstructionsMoveRegistersThroughTheCard) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Rung 1 writes R2000-R2002 (append or create) with its pair at R2100;
  // rung 2 reads them back into R2010-R2012 with its pair at R2110.
  const std::string program = "LD R0.0; " + csv(251, 2, 2000, 3, 3, 2100, "DATA.CSV") + "; OUT R11.0\n" +
                              "LD R0.1; " + csv(250, 0, 2010, 0, 3, 2110, "DATA.CSV") + "; OUT R11.1; END";
  LadderImage img = Ladder(program, true);
  tables::App app;
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(
      DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  write(2000, 11);
  write(2001, 22);
  write(2002, 33);
  write(0, 1);
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2100) == 0 && read(2101) == 3; }, 30))
      << "status " << static_cast<int16_t>(read(2100));
  EXPECT_EQ(root_.readText("/mnt/USB0/DATA.CSV").substr(0, 8), "11,22,33");
  EXPECT_TRUE(read(11) & 1);

  write(0, 2);  // the writer off, the reader on
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2110) == 0 && read(2111) == 3; }, 30))
      << "status " << static_cast<int16_t>(read(2110));
  EXPECT_EQ(static_cast<int16_t>(read(2100)), -4);
  EXPECT_EQ(read(2010), 11);
  EXPECT_EQ(read(2012), 33);
}

// The data log's group writes hourly files of one row a second; the file it
// writes carries the system mark, which the file transfer's listing shows
// ("S"), and the mark moves to the next hour's file.
TEST_F(MediaE2E, TheDataLogMarksTheFileItWritesOnTheCard) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint32_t kEnable = 900, kValue = 2000;
  const std::string strings = "TANK\\LOGSLevel";
  Bytes b;
  b.u32(0).u32(0x444C4F47).u32(0).u32(wordAddr(kEnable)).u32(0).u16(0).u16(1);
  b.u32(0).u32(4).u32(0).u32(0).u32(1).u32(0).u32(4).u32(5).u32(2).u32(1).u32(1);
  b.u32(wordAddr(kValue)).u32(4).u32(9).u32(5);
  b.str(strings);
  std::vector<uint8_t> table = b.vec();
  table.resize(std::max<size_t>(table.size(), 84), 0);
  UTIL_PutDword(table.data(), static_cast<uint32_t>(table.size()));
  tables::App app;
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(
      DownloadTables(*host_, {{0, tables::LadderBody({tables::END}, 0)}, {5, app.io}, {6, app.net}, {22, table}}));
  // The clock (system registers 44-49, one record): 31 Dec 2025, hour:00:00.
  auto setClock = [&](uint16_t hour) {
    std::vector<uint8_t> rec;
    for (uint16_t w : {uint16_t{0}, uint16_t{0}, hour, uint16_t{31}, uint16_t{12}, uint16_t{2025}})
      rec.insert(rec.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
    ASSERT_EQ(host_->writeRegister(wordAddr(127 + 44), 96, rec), ACK);
  };
  ASSERT_NO_FATAL_FAILURE(setClock(10));
  write(kValue, 7);
  write(kEnable, 1);
  ASSERT_EQ(host_->setMode(2), ACK);

  // One listing line "F NAME SIZE time date RSH"; the attribute letters.
  auto marks = [&](const std::string& name) -> std::string {
    int code = 0;
    auto text = host_->fxpList("A:\\LOGS\\TANK\\" + name, &code);
    if (!text || text->size() < 5) return "code " + std::to_string(code);
    return text->substr(text->size() - 5, 3);
  };
  std::string seen;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (seen = marks("123110.CSV")) == "rSh"; }, 30)) << seen;
  ASSERT_NO_FATAL_FAILURE(setClock(11));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (seen = marks("123111.CSV")) == "rSh"; }, 30)) << seen;
  EXPECT_EQ(marks("123110.CSV"), "rsh");
  EXPECT_NE(root_.readText("/mnt/USB0/LOGS/TANK/123110.CSV").find(",7\r\n"), std::string::npos);
}

TEST_F(MediaE2E, CopyAndDeleteOnAPulledStickAnswerNotPresentAndTouchNothing) {
  root_.insertStick();
  root_.writeText("/mnt/USB0/SRC.TXT", "from the card");
  ASSERT_NO_FATAL_FAILURE(start());
  // Rung 1 copies the card's file to the stick (pair at R2200); rung 2
  // deletes a file of the stick (pair at R2210). Channel 0 serves one at a time.
  const std::string program = "LD R0.0; " + copyInsn(2200, "A:\\SRC.TXT", "B:\\DST.TXT") + "; OUT R11.0\n" +
                              "LD R0.1; " + deleteInsn(2210, "B:\\OLD.TXT") + "; OUT R11.1; END";
  LadderImage img = Ladder(program, true);
  tables::App app;
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(
      DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  auto logged = [&](const std::string& line, size_t from) {
    std::vector<std::string> log = root_.hostLog();
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].rfind(line, 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return logged("mount /dev/sda1 /mnt/USB1", 0); }, 30)) << "the stick mounted";
  ASSERT_EQ(host_->setMode(2), ACK);

  // With the stick in, the copy lands on it.
  write(0, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2200) == 0; }, 30)) << "status " << static_cast<int16_t>(read(2200));
  EXPECT_EQ(root_.readText("/mnt/USB1/DST.TXT"), "from the card");
  write(0, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return static_cast<int16_t>(read(2200)) == -4; }, 30));

  // Pulled: the controller unmounts it; what is left in the mount point's
  // folder is the internal flash's, never the stick's.
  const size_t before = root_.hostLog().size();
  root_.pullStick();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return logged("umount2 /mnt/USB1", before); }, 30)) << "the stick unmounted";
  ::unlink(root_.host("/mnt/USB1/DST.TXT").c_str());
  root_.writeText("/mnt/USB1/OLD.TXT", "not the stick's");
  write(0, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return static_cast<int16_t>(read(2200)) != -4; }, 30));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2200) == 2; }, 30))
      << "copy status " << static_cast<int16_t>(read(2200));
  write(0, 2);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2210) == 2; }, 30))
      << "delete status " << static_cast<int16_t>(read(2210));
  EXPECT_FALSE(read(11) & 3) << "no power out";
  EXPECT_FALSE(root_.exists("/mnt/USB1/DST.TXT"));
  EXPECT_EQ(root_.readText("/mnt/USB1/OLD.TXT"), "not the stick's");
}

// A program whose capture section is its last 12 bytes: the four counter
// records after them lie past the program and count as absent, whatever an
// earlier, longer program left in the table's memory there.
TEST_F(MediaE2E, CaptureSectionAtTheProgramsEndLinksNoCounterFromBeyondIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint32_t kTrigger = 3000, kCounter = 3010;
  const screens::StringTable strings = screens::Strings({{"IMG$1u4"}});
  screens::Program program;
  program.pages = {screens::Page{}};
  std::vector<uint8_t> longer = screens::Build(program);
  // The section well past the first kilobyte, which a download erases.
  const uint32_t at = 1600;
  longer.resize(at, 0);
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) longer.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(wordAddr(kTrigger));  // trigger
  put32(0);                   // format 0: BMP
  put32(strings.offsets[0]);  // file name
  put32(wordAddr(kCounter));  // counter 1: link, limit, advance on use
  put32(99999);
  put32(1);
  longer.resize(at + 60, 0);
  for (int i = 0; i < 4; ++i) longer[36 + i] = static_cast<uint8_t>(at >> (8 * i));
  std::vector<uint8_t> shorter(longer.begin(), longer.begin() + at + 12);
  for (auto* b : {&longer, &shorter})
    for (int i = 0; i < 4; ++i) (*b)[i] = static_cast<uint8_t>(b->size() >> (8 * i));
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{8, strings.body}, {7, longer}}));
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{7, shorter}}));
  write(kCounter, 4321);
  write(kCounter + 1, 0);

  auto captures = [&] {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(root_.host("/mnt/USB0").c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("IMG", 0) == 0) names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  };
  write(kTrigger, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !captures().empty() && read(kTrigger) == 0; }, 30))
      << "the capture is written and its trigger cleared";
  EXPECT_EQ(captures(), std::vector<std::string>{"IMG0000.BMP"});
  EXPECT_EQ(read(kCounter), 4321) << "no counter was linked";
}

TEST_F(MediaE2E, FirmwareOnTheCardIsInstalledAndTheControllerRestarts) {
  ASSERT_NO_FATAL_FAILURE(start());
  root_.writeText("/mnt/USB0/vmt9ewc", "firmware image");
  write(127 + 154, 0x100);
  ASSERT_EQ(panel_->waitExit(60), 0) << panel_->output();
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "firmware image");
  bool rebooted = false;
  for (const std::string& l : root_.hostLog()) rebooted |= l.rfind("reboot", 0) == 0;
  EXPECT_TRUE(rebooted);
  struct stat st{};
  EXPECT_EQ(::stat(root_.host("/mnt/cfg/ladder.pgm").c_str(), &st), 0);  // the application saved
}

}  // namespace
