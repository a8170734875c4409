// The FPGA update of the boot installer on the real `panel` (started with
// the one argument "install"), driven by taps with image files on the card
// that are whole, cut short, damaged or empty. The simulated FPGA on SSP1
// checks every frame it is sent and tells its state in sim/fpga.out; the
// result box and the controller's output tell how the update ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/var_number.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/screen_e2e.h"

namespace {

constexpr uint16_t kBlue = 0x003F, kRed = 0xF820, kFace = 0xC638, kInk = 0x0000;
// 800 x 480: the three action buttons x 200-599, "Update FPGA" at y 320-399;
// the state box's title bar from (190, 114); Yes at (335, 260); OK at y 310-350.
constexpr int kButtonX = 400, kFpgaY = 360, kBarX = 190, kBarY = 120;
constexpr int kYesX = 335, kYesY = 260, kOkX = 400, kOkY = 330, kOkLeft = 345;
constexpr int kFrames = 1938, kFrameBytes = 80;

// The configuration data: flag byte 1, then each frame behind its
// compression byte; every fourth frame holds a run of 0xFF stored compressed.
std::vector<uint8_t> Bitstream(std::vector<size_t>* starts = nullptr) {
  std::vector<uint8_t> b = {1};
  std::mt19937 rng(5);
  for (int f = 0; f < kFrames; ++f) {
    if (starts) starts->push_back(b.size());
    std::vector<uint8_t> d(kFrameBytes);
    for (uint8_t& x : d) x = static_cast<uint8_t>(rng() % 0xFF);  // never 0xFF
    if (f % 4 == 0) {
      b.push_back(1);
      b.insert(b.end(), d.begin(), d.begin() + 20);
      b.push_back(0xFF);
      AppendVarNumber(b, 40);
      b.insert(b.end(), d.begin() + 60, d.end());
    } else {
      b.push_back(0);
      b.insert(b.end(), d.begin(), d.end());
    }
  }
  return b;
}

// The image file: seven text lines (the third ends in the version), then the data.
std::vector<uint8_t> ImageFile(const std::vector<uint8_t>& data) {
  const std::string head = "FPGA image\r\nboard\r\nversion 012\r\nx\r\nx\r\nx\r\nx\r\n";
  std::vector<uint8_t> f(head.begin(), head.end());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

class FpgaUpdateE2E : public ::testing::Test {
 protected:
  void start() {
    E2E_Calibrate(root_);
    root_.insertCard();
    PanelProcess::Options o;
    o.args = {"install"};
    panel_ = std::make_unique<PanelProcess>(root_, o);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  static bool shows(int x, int y, uint16_t c) { return FB_ShownAt(x, y) == FB_Rgb(c); }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }
  // Runs the FPGA update from the menu; the result box's title colour.
  long update() {
    EXPECT_TRUE(PanelProcess::waitFor([] { return shows(kBarX + 20, kBarY, kFace); }, 30)) << "the menu";
    tap(kButtonX, kFpgaY);
    EXPECT_TRUE(PanelProcess::waitFor([] { return shows(kBarX, kBarY, kBlue); }, 30)) << "the confirmation";
    tap(kYesX, kYesY);
    EXPECT_TRUE(PanelProcess::waitFor([] { return shows(kOkLeft, kOkY, kInk); }, 120)) << "the result";
    return FB_ShownAt(kBarX, kBarY);
  }
  std::string body() { return E2E_Read(root_, 190, 152, 420, 150); }
  void image(const std::vector<uint8_t>& data) { root_.writeFile("/mnt/USB0/qr7ef.hex", ImageFile(data)); }
  // The simulated device's configuration state.
  std::string device() { return root_.exists("/sim/fpga.out") ? root_.readText("/sim/fpga.out") : "(none)"; }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

// A whole image programs every frame (blue, "Operation Completed"); images
// cut short, with a frame of an unknown compression, of another flag byte,
// or of the text lines alone, are refused in red before the device is
// erased, so it keeps the configuration it had; the whole image programs
// again after them, and a missing file is named.
TEST_F(FpgaUpdateE2E, WholeImagesProgramAndDamagedOnesAreRefusedInRed) {
  std::vector<size_t> starts;
  const std::vector<uint8_t> good = Bitstream(&starts);
  std::vector<uint8_t> badKind = good;
  badKind[starts[1000]] = 3;
  std::vector<uint8_t> otherFlag = good;
  otherFlag[0] = 0;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  const std::vector<Case> bad = {
      {"cut in frame 1500", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(starts[1500]) + 30)},
      {"cut before its last byte", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"unknown compression", badKind},
      {"another flag byte", otherFlag},
      {"text lines only", {}},
  };
  image(good);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(update(), FB_Rgb(kBlue));
  EXPECT_TRUE(E2E_Holds(body(), "Operation Completed")) << body();
  const std::string programmed = "configured = 1\nframes = 1938\nerases = 1\n";
  EXPECT_EQ(device(), programmed);
  EXPECT_NE(panel_->output().find("FPGA Programming..... " + std::to_string(good.size()) + " bytes"),
            std::string::npos)
      << panel_->output();
  tap(kOkX, kOkY);

  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    image(c.data);
    EXPECT_EQ(update(), FB_Rgb(kRed));
    EXPECT_TRUE(E2E_Holds(body(), "FPGA Update Failed")) << body();
    EXPECT_EQ(device(), programmed) << "the device was touched";
    tap(kOkX, kOkY);
  }

  image(good);
  EXPECT_EQ(update(), FB_Rgb(kBlue));
  EXPECT_TRUE(E2E_Holds(body(), "Operation Completed")) << body();
  EXPECT_EQ(device(), "configured = 1\nframes = 1938\nerases = 2\n");
  tap(kOkX, kOkY);

  ::unlink(root_.host("/mnt/USB0/qr7ef.hex").c_str());
  EXPECT_EQ(update(), FB_Rgb(kRed));
  EXPECT_TRUE(E2E_Holds(body(), "Missing File:qr7ef.hex")) << body();
  EXPECT_EQ(device(), "configured = 1\nframes = 1938\nerases = 2\n");
  tap(kOkX, kOkY);
  EXPECT_TRUE(panel_->running());
}

}  // namespace
