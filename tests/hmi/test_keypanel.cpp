// The slide-in key panel from a keys.bmp made by ImageMagick, and the recovery
// screen.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/run/main_loop.h"
#include "core/services/sys_services.h"
#include "devices/touch.h"
#include "hmi/objects/key.h"
#include "platform/platform.h"
#include "screen_fixture.h"
#include "support/run_cmd.h"

using namespace screens;

namespace {

constexpr uint16_t kRed = 0xF800, kBlue = 0x001F;

// Puts an ImageMagick-made key image on disk, opens the sliding panel over an empty page and steps
// the clock by hand, so each test decides how much time a screen pass sees. A test must call
// make() before openPanel().
class KeyPanelTest : public ScreenTest {
 protected:
  std::string path() { return PLAT_Path("/mnt/cfg/keys.bmp"); }
  // A 65 x 470 image: top row blue, the rest red, in the given BMP form.
  void make(const std::vector<std::string>& form) {
    std::vector<std::string> argv = {"convert", "-size", "65x470", "xc:red", "-fill", "blue", "-draw",
                                     "rectangle 0,0 64,0"};
    // The last entry of form has to be a format prefix such as "BMP3:", because the path is glued
    // to it to name the output file. An empty form would glue the path to the draw command.
    argv.insert(argv.end(), form.begin(), form.end());
    argv.back() = argv.back() + path();
    std::string out;
    RunCommand({"mkdir", "-p", PLAT_Path("/mnt/cfg")}, &out);
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_EQ(RunCommand(argv, &out), 0) << out;
  }
  std::vector<uint8_t> bytes() {
    std::ifstream f(path(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  void write(const std::vector<uint8_t>& b) {
    std::ofstream f(path(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  void openPanel() {
    // KEY_SlideInit comes after the file is written, since the next line expects the image to be
    // present already.
    KEY_SlideInit();
    ASSERT_TRUE(KEY_ImagePresent());
    OBJM_Init();
    Program p;
    p.pages = {Page{}};
    install(p);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING);
    OBJM_SlideKey();
    ASSERT_EQ(OBJM_KeyPanelOpen(), 1);
    TimerISR();  // the tick counts from here
  }
  // Screen passes, each after `ticksEach` 10-ms ticks of the clock.
  void later(int passes, int ticksEach = 1) {
    for (int i = 0; i < passes; ++i) {
      // One tick is 100 counts. TimerISR is called once per pass even when several ticks went by,
      // so ticksEach 5 gives 500 counts and a single call.
      advanceCounts(100u * static_cast<uint64_t>(ticksEach));
      TimerISR();
      pass();
    }
  }
};

TEST_F(KeyPanelTest, ImagesOfEveryDepthBecomeTopDownRgb565) {
  const std::vector<std::vector<std::string>> forms = {
      {"-define", "bmp:subtype=RGB565", "BMP:"},
      {"-type", "TrueColor", "BMP3:"},
      {"-alpha", "set", "-define", "bmp3:alpha=true", "BMP3:"},
  };
  for (const auto& form : forms) {
    make(form);
    ASSERT_EQ(KEY_LoadImage("/mnt/cfg/keys.bmp"), 1) << form.back();
    // BMP files with a positive height store the bottom row first. Blue at row 0 and red at row
    // 469 show that the loader turned the rows over.
    EXPECT_EQ(KEY_ImagePixel(0, 0), kBlue) << form.back();
    EXPECT_EQ(KEY_ImagePixel(64, 0), kBlue);
    EXPECT_EQ(KEY_ImagePixel(64, 1), kRed);
    EXPECT_EQ(KEY_ImagePixel(0, 469), kRed);
    EXPECT_EQ(KEY_Keys(), 7) << "800-pixel display";
  }
}

TEST_F(KeyPanelTest, ImagesThatDoNotFitTheirBytesAreMissing) {
  make({"-type", "TrueColor", "BMP3:"});
  const std::vector<uint8_t> good = bytes();
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Each case spoils one header field of a good file. Height 471 claims one row more than the
  // image has, and 0xFFFFFFBF is -65 in two's complement.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"magic", 0, 0x00004D41},       {"width", 18, 5000},      {"height", 22, 471},
      {"depth", 28, 0x00010008},     {"pixel offset", 10, 200}, {"file size", 2, 1048576},
      {"negative width", 18, 0xFFFFFFBFu},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    // Magic and depth are patched by the byte, because a 32-bit write at 0 would also change the
    // file size at 2, and one at 28 the compression field at 30.
    if (c.at == 0) {
      b[0] = 'B';
      b[1] = 'A';
    } else if (c.at == 28) {
      b[28] = 8;
    } else {
      put32(b, c.at, c.value);
    }
    write(b);
    EXPECT_EQ(KEY_LoadImage("/mnt/cfg/keys.bmp"), 0) << c.what;
    EXPECT_FALSE(KEY_ImagePresent());
  }
  // The header stays intact, so only the missing 10 bytes of pixel data can cause the refusal.
  std::vector<uint8_t> cut(good.begin(), good.end() - 10);
  write(cut);
  EXPECT_EQ(KEY_LoadImage("/mnt/cfg/keys.bmp"), 0) << "last row cut short";
  EXPECT_EQ(KEY_LoadImage("/mnt/cfg/none.bmp"), 0);
}

// The panel moves by the time that passed, 17 pixels in and 68 out for every
// 10-ms tick, whether the passes come every tick or seldom.
TEST_F(KeyPanelTest, SlidesInSeventeenAndOutSixtyEightPixelsATick) {
  make({"-type", "TrueColor", "BMP3:"});
  // With 1 tick a pass, three passes move 51 of 65 pixels and the fourth reaches 68, which is
  // fully open. With 5 ticks, 3 / 5 gives no pass at all, and the single one after it covers 85.
  // Open, the panel's left column is at 800 - 65 = 735.
  for (int ticksAPass : {1, 5}) {
    SCOPED_TRACE(ticksAPass);
    openPanel();
    pass();  // state 2: sliding in
    EXPECT_EQ(Key_sld, 1);
    pass(10);
    EXPECT_NE(px(799, 1), kRed) << "passes without time move nothing";
    // 65 pixels at 17 a tick: open after 4 ticks.
    later(3 / ticksAPass, ticksAPass);
    EXPECT_NE(px(735, 0), kBlue);
    later(1, ticksAPass);
    EXPECT_EQ(px(799, 1), kRed) << "panel drawn at the right edge";
    EXPECT_EQ(px(735, 0), kBlue);
    // Key 6 closes the 7-key panel.
    GdiRect k = KEY_KeyRect(6);
    tap((k.left + k.right) / 2, (k.top + k.bottom) / 2);
    pass(2);
    later(2, ticksAPass);
    EXPECT_EQ(OBJM_KeyPanelOpen(), 0);
    EXPECT_EQ(Key_sld, 0);
    EXPECT_NE(px(799, 1), kRed) << "page background back";
  }
}

TEST_F(KeyPanelTest, HoldingTheSystemKeyFiveSecondsEntersRecovery) {
  make({"-type", "TrueColor", "BMP3:"});
  openPanel();
  pass();
  // Five ticks allow 85 pixels of travel, so the panel is fully open before its key is pressed.
  later(5);
  GdiRect k = KEY_KeyRect(0);
  KEY_Press(512, (k.left + k.right) / 2, (k.top + k.bottom) / 2);
  pass();
  // 40000 counts are 4 seconds, too short. The later 10001 bring the hold to 50001, one count past
  // 5 seconds; no release is sent in between.
  advanceCounts(40000);
  pass();
  EXPECT_EQ(RecoverMode, 0);
  advanceCounts(10001);
  pass();
  EXPECT_EQ(RecoverMode, 1);
  EXPECT_EQ(ForceRecoveryDetectFlag, 1);
}

TEST_F(KeyPanelTest, RecoveryLabelsKeepTheirActions) {
  const char* want[] = {"TOUCH CALIBRATION", "SYSTEM UPGRADE", "RESET", "AUTO LOAD", "CLEAR APPLICATION", "EXIT"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(RECOVER_Label(i), want[i]);
  EXPECT_EQ(RECOVER_Label(6), nullptr);
}

}  // namespace
