// Indicators and controls on the real `panel` process: a page with a lamp, a
// bar, a toggle switch and a slider is downloaded with pclient; the lamp and
// the bar follow registers written with pclient (pixels read back from the
// frame buffer), and taps and a drag written into the touch FIFO by the tap
// tool set the switch's and the slider's registers, read back with pclient.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

using screens::Def;
using screens::Rect;

constexpr uint16_t LITE = 7, BAR = 4, SWTCH = 6, SLIDE = 14;
constexpr uint16_t kRed = 0xF800, kBlue = 0x001F, kGreen = 0x07E0, kWhite = 0xFFDF, kBlack = 0x0000,
                   kGrey = 0x8410;
constexpr uint16_t kLamp = 3000, kValue = 3001, kState = 3002, kSlide = 3003;

uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }

std::string tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

class IndicatorsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A calibration whose raw ranges equal the screen.
    std::vector<uint8_t> cal;
    for (uint32_t v : {800u, 480u, 0u, 0u, 800u, 480u})
      for (int b = 0; b < 4; ++b) cal.push_back(static_cast<uint8_t>(v >> (8 * b)));
    root_.writeFile("/mnt/cfg/cal.dta", cal);

    screens::Program program;
    screens::Page page;
    page.colour = kWhite;
    page.objects = {
        // Square LED lamp on kLamp.0: green ON, red OFF.
        Def(LITE, 1, {100, 100, 159, 159}).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen).u16(34, kRed)
            .u16(36, regBit(kLamp)).u8(38, 0x41).u16(40, 5),
        // Horizontal bar 0..100 over kValue.
        Def(BAR, 1, {300, 100, 499, 129}).u16(18, kWhite).u16(20, kBlack).u16(32, kBlue).u16(34, regBit(kValue))
            .u8(36, 16).u32(40, 0).u32(44, 100),
        // Toggle switch (action 3) on kState.0.
        Def(SWTCH, 0x4019, {100, 300, 179, 379}).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen).u16(34, kRed)
            .u16(40, 0x0013).u16(42, regBit(kState)).u8(44, 0x41),
        // Horizontal slider 0..233 over kSlide: inner 290 px, thumb 57.
        Def(SLIDE, 0x4029, {300, 300, 599, 339}).u16(18, kWhite).u16(20, kBlack).u16(32, kBlue)
            .u16(34, regBit(kSlide)).u8(36, 16).u32(40, 0).u32(44, 233),
    };
    program.pages = {page};
    std::string file = root_.path() + "/screen.bin";
    const screens::Body body = screens::Build(program);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                static_cast<std::streamsize>(body.size()));

    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
    std::string out;
    ASSERT_EQ(E2E_Download(peer_, "7", file, &out), 0) << out;
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(700, 450) == FB_Rgb(kWhite); }))
        << std::hex << FB_ShownAt(700, 450);
  }

  void write(uint16_t word, uint16_t v) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X%02X", v & 0xFF, v >> 8);
    std::string o;
    ASSERT_EQ(RunCommand({tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write", std::to_string(regBit(word)), "16", hex}, &o), 0) << o;
  }
  long read(uint16_t word) {
    std::string o;
    if (RunCommand({tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "read", std::to_string(regBit(word)), "16"}, &o) != 0) return -1;
    return std::stol(o.substr(2, 2), nullptr, 16) << 8 | std::stol(o.substr(0, 2), nullptr, 16);
  }
  void tap(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {tool("tap"), "-r", root_.path()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string o;
    ASSERT_EQ(RunCommand(cmd, &o), 0) << o;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

TEST_F(IndicatorsE2E, DisplayObjectsFollowRegistersWrittenByAClient) {
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(130, 130) == FB_Rgb(kRed); })) << "lamp OFF";
  EXPECT_NE(FB_ShownAt(302, 115), FB_Rgb(kBlue)) << "bar empty at 0";

  write(kLamp, 1);
  write(kValue, 50);
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(130, 130) == FB_Rgb(kGreen); })) << "lamp ON";
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(302, 115) == FB_Rgb(kBlue); })) << "bar filled";
  EXPECT_NE(FB_ShownAt(495, 115), FB_Rgb(kBlue)) << "half the value fills half the bar";

  write(kValue, 100);
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(495, 115) == FB_Rgb(kBlue); })) << "bar full";
  write(kLamp, 0);
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(130, 130) == FB_Rgb(kRed); }));
}

TEST_F(IndicatorsE2E, TapsAndADragWriteTheControlsRegisters) {
  // The toggle switch turns its state bit on and off, one tap each.
  tap({"tap", "140", "340"});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kState) == 1; })) << read(kState);
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(140, 340) == FB_Rgb(kGreen); }));
  tap({"tap", "140", "340"});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kState) == 0; })) << read(kState);

  // Thumb taken at its place (value 0: x 305-361) and dragged 100 px right,
  // each step once the controller has run two passes over the last one.
  auto passes = [&] {
    for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  };
  tap({"press", "330", "320"});
  passes();
  for (int x = 335; x <= 430; x += 5) {
    tap({"move", std::to_string(x), "320"});
    passes();
  }
  tap({"release"});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kSlide) >= 90 && read(kSlide) <= 110; }))
      << read(kSlide);
}

}  // namespace
