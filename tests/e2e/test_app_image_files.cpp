// Application images and register data files on the card that are damaged
// or foreign, loaded by the real `panel` through the clone request bits of
// system register 164: a refused load leaves the running application and
// its copy on internal flash whole, and a good image still loads afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/flash_app.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "support/tables.h"

namespace {

constexpr uint16_t kImageColour = 0x07E0;    // the application in the image
constexpr uint16_t kRunningColour = 0x001F;  // the one the unit runs
constexpr uint32_t kSr164 = 1024 + 16 * (127 + 164);
constexpr uint16_t kMakeClone = 0x0100, kLoadClone = 0x0200, kMakeFailed = 0x0400, kLoadFailed = 0x0800;
constexpr size_t kHeader = 84, kRecord = 12;
const char* const kFlashFiles[] = {"/mnt/cfg/ladder.pgm", "/mnt/cfg/config.pgm", "/mnt/cfg/netconfig.pgm"};

uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return get16(b, at) | uint32_t{get16(b, at + 2)} << 16; }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// Where each section record of an image starts.
struct Record {
  size_t at;
  uint16_t type;
  uint32_t offset, size;
  size_t body() const { return at + kRecord; }
};
std::vector<Record> Records(const std::vector<uint8_t>& img) {
  std::vector<Record> out;
  size_t at = kHeader;
  for (int i = 0; i < get16(img, 4) && at + kRecord <= img.size(); ++i) {
    Record r{at, get16(img, at), get32(img, at + 4), get32(img, at + 8)};
    out.push_back(r);
    at += kRecord + (r.type == 9 && r.offset == 0xFFFFFFFFu ? 0 : r.size) + 2;
  }
  return out;
}

class AppImageFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override { root_.insertCard(); }
  void TearDown() override {
    if (panel_) panel_->stop();
  }
  // An application with one page of the colour and no bitmaps of its own,
  // and a register image with a good battery, on internal flash.
  void installApp(uint16_t colour) {
    screens::Program program;
    screens::Page page;
    page.colour = colour;
    program.pages = {page};
    tables::App app;
    app.screen = screens::Build(program);
    app.io = {0xFF, 0x00, 0, 0, 0xFF, 0x00, 0, 0, 0x00, 0xFA, 0, 0};
    SeedFlashApplication(root_, app);
  }
  void start() {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }, 30));
  }
  void pclient(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(RunCommand(argv, &out), 0) << out;
  }
  void writeSr164(uint16_t v) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X", v & 0xFF, v >> 8);
    pclient({"write", std::to_string(kSr164), "16", hex});
  }
  // Asks for the request and waits until the clone screen took it and ended.
  uint16_t request(uint16_t bit) {
    writeSr164(bit);
    uint16_t v = bit;
    // The screen clears the bit, then leaves the system screen: done.
    EXPECT_TRUE(PanelProcess::waitFor(
        [&] { return ((v = panel_->sysReg(164)) & bit) == 0 && panel_->sysReg(3) == 0; }, 90));
    v = panel_->sysReg(164);
    return v;
  }
  void expectColour(uint16_t colour, const char* when) {
    SCOPED_TRACE(when);
    std::vector<uint16_t> regs = panel_->registers();
    ASSERT_FALSE(regs.empty());
    EXPECT_EQ(regs[127 + 4] & 0x4000, 0) << "no user-graphics fault";
    EXPECT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(790, 470) == FB_Rgb(colour); }, 30))
        << "the application's page";
  }
  std::vector<std::vector<uint8_t>> flash() const {
    std::vector<std::vector<uint8_t>> out;
    for (const char* f : kFlashFiles) out.push_back(root_.readFile(f));
    return out;
  }
  // The image of the green application, made by the unit itself; then the
  // unit is given the blue application and started again.
  std::vector<uint8_t> makeImageThenRunAnother() {
    installApp(kImageColour);
    start();
    if (HasFatalFailure()) return {};
    EXPECT_EQ(request(kMakeClone) & kMakeFailed, 0) << "made";
    std::vector<uint8_t> img = root_.readFile("/mnt/USB0/AUTOLOAD.PGM");
    EXPECT_GT(img.size(), kHeader);
    panel_->stop();
    panel_.reset();
    installApp(kRunningColour);
    start();
    return img;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

// Every damaged or foreign image is refused: the unit keeps running its own
// application, its flash copy is untouched, and the intact image loads after.
TEST_F(AppImageFilesE2E, DamagedOrForeignImagesAreRefusedAndTheRunningApplicationStays) {
  const std::vector<uint8_t> good = makeImageThenRunAnother();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(good.size(), kHeader);
  const std::vector<Record> records = Records(good);
  ASSERT_EQ(records.size(), get16(good, 4));
  // The last section with a body, and the first one.
  const Record* last = nullptr;
  for (const Record& r : records)
    if (!(r.type == 9 && r.offset == 0xFFFFFFFFu) && r.size) last = &r;
  ASSERT_NE(last, nullptr);
  const Record first = records.front();
  ASSERT_NO_FATAL_FAILURE(expectColour(kRunningColour, "before"));
  const auto stored = flash();

  using Edit = std::function<void(std::vector<uint8_t>&)>;
  auto cut = [](size_t n) { return Edit([n](std::vector<uint8_t>& b) { b.resize(n); }); };
  struct Case {
    const char* name;
    Edit edit;
  } cases[] = {
      {"zero bytes", cut(0)},
      {"cut in the header", cut(kHeader / 2)},
      {"header alone", cut(kHeader)},
      {"cut in a record", cut(kHeader + 6)},
      {"cut in the last body", cut(last->body() + last->size / 2)},
      {"last CRC byte missing", cut(good.size() - 1)},
      {"wrong magic", [](std::vector<uint8_t>& b) { b[6] ^= 1; }},
      {"81 sections", [](std::vector<uint8_t>& b) { put16(b, 4, 81); }},
      {"one record more than the file holds", [](std::vector<uint8_t>& b) { put16(b, 4, get16(b, 4) + 1); }},
      {"a size past the file's end",
       [&](std::vector<uint8_t>& b) { put32(b, first.at + 8, first.size + 4096); }},
      {"a size beyond every limit", [&](std::vector<uint8_t>& b) { put32(b, first.at + 8, 0xFFFFFFF0u); }},
      {"a body that does not match its CRC", [&](std::vector<uint8_t>& b) { b[last->body()] ^= 0x55; }},
      {"a slot map with a CRC word", [&](std::vector<uint8_t>& b) {
         for (const Record& r : records)
           if (r.type == 9 && r.offset == 0xFFFFFFFFu) put16(b, r.body(), 0x1234);
       }},
      {"another model", [](std::vector<uint8_t>& b) { put16(b, 0, static_cast<uint16_t>(get16(b, 0) + 1)); }},
      {"newer firmware", [](std::vector<uint8_t>& b) { b[3] = 0xFF; }},
      // A whole, valid section of a table the controller does not take,
      // after every real table was sent: the screens, stopped for the
      // tables, come back with the application reloaded from flash.
      {"a table the controller refuses", [](std::vector<uint8_t>& b) {
         const uint8_t body[2] = {1, 2};
         std::vector<uint8_t> rec(kRecord + 2 + 2, 0);
         put16(rec, 0, 3);
         put32(rec, 8, 2);
         rec[12] = body[0];
         rec[13] = body[1];
         put16(rec, 14, tables::RefCrc16(body, 2));
         b.insert(b.end(), rec.begin(), rec.end());
         put16(b, 4, get16(b, 4) + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> img = good;
    c.edit(img);
    root_.writeFile("/mnt/USB0/AUTOLOAD.PGM", img);
    EXPECT_NE(request(kLoadClone) & kLoadFailed, 0) << "the load is reported failed";
    ASSERT_TRUE(panel_->running()) << "no restart\n" << panel_->output();
    EXPECT_EQ(flash(), stored) << "the flash copy stays";
    ASSERT_NO_FATAL_FAILURE(expectColour(kRunningColour, c.name));
  }

  // A folder in the image's place.
  ASSERT_EQ(::unlink(root_.host("/mnt/USB0/AUTOLOAD.PGM").c_str()), 0);
  root_.mkdirs("/mnt/USB0/AUTOLOAD.PGM");
  EXPECT_NE(request(kLoadClone) & kLoadFailed, 0);
  ASSERT_TRUE(panel_->running());
  EXPECT_EQ(flash(), stored);
  ASSERT_EQ(::rmdir(root_.host("/mnt/USB0/AUTOLOAD.PGM").c_str()), 0);

  // The intact image still loads: saved, restarted, the image's application.
  root_.writeFile("/mnt/USB0/AUTOLOAD.PGM", good);
  writeSr164(kLoadClone);
  ASSERT_EQ(panel_->waitExit(120), 0) << panel_->output();
  panel_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expectColour(kImageColour, "after the good load"));
}

}  // namespace

namespace {

constexpr uint32_t kR1 = 32768;  // %R1
constexpr size_t kRegDataSize = 109176 + 2;

// A register data file that is damaged or not of this unit's layout is not
// loaded: the application from the image is, and the unit restarts with the
// registers it had, the failure in its bit. The intact file loads after.
TEST_F(AppImageFilesE2E, DamagedRegisterDataLeavesTheRegistersAsTheyWere) {
  installApp(kImageColour);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(pclient({"write", std::to_string(kR1), "16", "1111"}));
  ASSERT_EQ(request(kMakeClone) & kMakeFailed, 0);
  const std::vector<uint8_t> good = root_.readFile("/mnt/USB0/CLONE.DAT");
  ASSERT_EQ(good.size(), kRegDataSize);
  auto r1 = [&] { return panel_->registers()[1984]; };

  struct Case {
    const char* name;
    std::function<void()> place;
  } cases[] = {
      {"one byte changed", [&] {
         std::vector<uint8_t> b = good;
         b[1984 * 2] ^= 0x40;
         root_.writeFile("/mnt/USB0/CLONE.DAT", b);
       }},
      {"last byte missing", [&] {
         std::vector<uint8_t> b = good;
         b.pop_back();
         root_.writeFile("/mnt/USB0/CLONE.DAT", b);
       }},
      {"zero bytes", [&] { root_.writeFile("/mnt/USB0/CLONE.DAT", {}); }},
      // Its first 109,178 bytes are this unit's file, CRC and all: a longer
      // register file, or a tail a PC added, is still not this layout.
      {"longer than the register file", [&] {
         std::vector<uint8_t> b = good;
         b.insert(b.end(), {0x0D, 0x0A});
         root_.writeFile("/mnt/USB0/CLONE.DAT", b);
       }},
      {"a folder", [&] {
         ::unlink(root_.host("/mnt/USB0/CLONE.DAT").c_str());
         root_.mkdirs("/mnt/USB0/CLONE.DAT");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(pclient({"write", std::to_string(kR1), "16", "2222"}));
    c.place();
    writeSr164(kLoadClone);
    ASSERT_EQ(panel_->waitExit(120), 0) << panel_->output();
    panel_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(r1(), 0x2222) << "the registers the unit had";
    EXPECT_NE(panel_->sysReg(164) & kLoadFailed, 0) << "the register data's failure is shown";
    ASSERT_NO_FATAL_FAILURE(expectColour(kImageColour, c.name));
    if (root_.exists("/mnt/USB0/CLONE.DAT")) ::rmdir(root_.host("/mnt/USB0/CLONE.DAT").c_str());
  }

  root_.writeFile("/mnt/USB0/CLONE.DAT", good);
  writeSr164(kLoadClone);
  ASSERT_EQ(panel_->waitExit(120), 0) << panel_->output();
  panel_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(r1(), 0x1111) << "the clone's registers";
  EXPECT_EQ(panel_->sysReg(164) & kLoadFailed, 0);
}

}  // namespace
