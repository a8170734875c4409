// Value-drawing objects at their limits on the real `panel` process: a page
// is downloaded with pclient, registers are written with pclient, and the
// frame buffer is read back to check where (and only where) the objects draw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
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

constexpr uint16_t BAR = 4, SWTCH = 6, LITE = 7, METER = 9, SLIDE = 14, ROT = 24;
constexpr uint16_t kRed = 0xF800, kBlue = 0x001F, kGreen = 0x07E0, kWhite = 0xFFDF, kBlack = 0x0000, kGrey = 0x8410;
constexpr uint16_t kValue = 3001;

uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }
std::string tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

class GaugeLimitsE2E : public ::testing::Test {
 protected:
  void download(const std::string& table, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + table + ".bin", out;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                static_cast<std::streamsize>(body.size()));
    ASSERT_EQ(E2E_Download(peer_, table, file, &out), 0) << out;
  }

  void start(const std::vector<Def>& objects, const screens::StringTable* strings = nullptr) {
    screens::Program program;
    screens::Page page;
    page.colour = kWhite;
    page.objects = objects;
    program.pages = {page};
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
    if (strings) download("8", strings->body);
    download("7", screens::Build(program));
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kWhite); }));
  }

  void write(uint16_t word, uint16_t v) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X%02X", v & 0xFF, v >> 8);
    std::string o;
    ASSERT_EQ(RunCommand({tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write",
                          std::to_string(regBit(word)), "16", hex}, &o), 0)
        << o;
  }

  // Whether a pixel of that colour lies within d pixels of (x, y).
  static bool near(uint16_t colour, int x, int y, int d = 1) {
    for (int dy = -d; dy <= d; ++dy)
      for (int dx = -d; dx <= d; ++dx)
        if (FB_ShownAt(x + dx, y + dy) == FB_Rgb(colour)) return true;
    return false;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

// A line needle over kValue between 0 and 100, from start to end angle.
Def Rotary(Rect r, uint16_t colour, uint32_t startBits, uint32_t endBits) {
  return Def(ROT, 1, r).u16(20, colour).u8(26, 1).u8(27, 1).u16(34, regBit(kValue)).u8(36, 16)
      .u32(40, 0).u32(44, 100).u32(56, startBits).u32(60, endBits);
}

TEST_F(GaugeLimitsE2E, RotaryGaugeWithANonFiniteAngleStaysInsideItsRectangle) {
  // Centres (150, 150) and (350, 150), radius 50. A start angle that is not a
  // number reads as 12 o'clock (a quarter turn to 3 o'clock); an infinite end
  // angle reads as 12 o'clock too, which makes a full turn. Finite angles
  // whose difference overflows a float make a full turn from the start.
  const Rect a{100, 100, 199, 199}, b{300, 100, 399, 199}, c{500, 100, 599, 199};
  start({Rotary(a, kRed, floatBits(std::numeric_limits<float>::quiet_NaN()), floatBits(1.5707964f)),
         Rotary(b, kBlue, floatBits(0.0f), floatBits(std::numeric_limits<float>::infinity())),
         Rotary(c, kGreen, floatBits(-3e38f), floatBits(3e38f))});
  struct Step {
    uint16_t value;
    int ax, ay, bx, by;  // needle pixels 30 px from each centre
  } steps[] = {{0, 150, 120, 350, 120}, {100, 180, 150, 350, 120}, {50, 171, 129, 350, 180}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    write(kValue, s.value);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return near(kRed, s.ax, s.ay) && near(kBlue, s.bx, s.by); }))
        << panel_->output();
    EXPECT_EQ(E2E_StrayPixel({a, b, c}, FB_Rgb(kWhite)), "");
    EXPECT_TRUE(near(kGreen, 550, 150, 3)) << "the third needle is drawn from its centre";
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A drawn-dial meter over kValue between 0 and 100 with five ticks and numbers.
Def Meter(Rect r, uint32_t attributes, uint32_t label) {
  return Def(METER, attributes, r).u16(18, kGrey).u16(20, kBlack).u32(22, label).u8(29, 5).u16(32, kRed)
      .u16(34, regBit(kValue)).u8(36, 16).u32(40, 0).u32(44, 100);
}

TEST_F(GaugeLimitsE2E, MeterDialsThatDoNotFitDrawOnlyInsideTheirRectangles) {
  // A label of more lines than the meter is high, a meter of 3 x 3 pixels and
  // one of a single pixel: each draws what fits of its dial and needle, and
  // nothing beside it.
  const screens::StringTable strings = screens::Strings({{"ONE\nTWO\nTHREE\nFOUR\nFIVE\nSIX\nSEVEN\nEIGHT"}});
  const Rect tall{100, 300, 299, 339}, tiny{400, 300, 402, 302}, dot{500, 300, 500, 300}, fits{600, 250, 719, 369};
  start({Meter(tall, 0x811, strings.offsets[0]), Meter(tiny, 0x11, 0), Meter(dot, 1, 0), Meter(fits, 0x11, 0)},
        &strings);
  struct Step {
    uint16_t value;
    int x, y;  // a pixel of the needle of the meter that fits, halfway out
  } steps[] = {{100, 685, 349}, {0, 635, 349}, {50, 660, 320}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    write(kValue, s.value);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return near(kRed, s.x, s.y); })) << panel_->output();
    EXPECT_EQ(E2E_StrayPixel({tall, tiny, dot, fits}, FB_Rgb(kWhite)), "");
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A bar over kValue between two limits, blue on grey.
Def Bar(Rect r, int32_t min, int32_t max, uint32_t attributes = 1, uint8_t width = 16) {
  return Def(BAR, attributes, r).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue).u16(34, regBit(kValue)).u8(36, width)
      .u32(40, static_cast<uint32_t>(min)).u32(44, static_cast<uint32_t>(max));
}

TEST_F(GaugeLimitsE2E, BarsAtTheirLimitsFillFromTheRightEndAndKeepToTheirRectangles) {
  // Inner bars run from x 101 to 298 (length 199).
  const Rect negative{100, 100, 299, 129}, inverted{100, 150, 299, 179}, flat{100, 200, 299, 229},
      wide{100, 250, 299, 279}, small{400, 100, 409, 104};
  start({Bar(negative, -100, -10), Bar(inverted, 100, 0), Bar(flat, 50, 50), Bar(wide, 0, 100, 1, 32),
         Bar(small, -32768, 32767, 0x11)});
  struct Probe {
    int x, y;
    bool filled;
  };
  struct Step {
    int16_t value;
    std::vector<Probe> probes;
  } steps[] = {
      // Above the negative range's maximum: full; the inverted bar is empty.
      {-5, {{102, 115, true}, {297, 115, true}, {102, 165, false}, {297, 165, false}}},
      // Below its minimum: empty.
      {-200, {{102, 115, false}, {297, 115, false}}},
      // Halfway: the left half.
      {-55, {{150, 115, true}, {250, 115, false}}},
      // The inverted bar half full, from its right end; equal limits and a
      // 32-bit register keep their bars empty.
      {50, {{250, 165, true}, {150, 165, false}, {102, 215, false}, {297, 215, false}, {102, 265, false}}},
      {100, {{102, 165, true}, {297, 165, true}, {297, 215, false}, {297, 265, false}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    write(kValue, static_cast<uint16_t>(s.value));
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      for (const Probe& p : s.probes)
        if ((FB_ShownAt(p.x, p.y) == FB_Rgb(kBlue)) != p.filled) return false;
      return true;
    }));
    EXPECT_EQ(E2E_StrayPixel({negative, inverted, flat, wide, small}, FB_Rgb(kWhite)), "");
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(GaugeLimitsE2E, SlidersWithWideNumbersKeepToTheirRectangles) {
  // Thumb sliders over the whole signed range, too short for their numbers.
  const Rect across{100, 100, 179, 139}, upright{300, 100, 339, 179};
  auto slider = [](Rect r) {
    return Def(SLIDE, 0x4039, r).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue).u16(34, regBit(kValue)).u8(36, 16)
        .u32(40, static_cast<uint32_t>(-32768)).u32(44, 32767);
  };
  start({slider(across), slider(upright)});
  // The horizontal thumb (13 px over a 70 px groove) at both ends and between.
  struct Step {
    int16_t value;
    int x;  // a pixel of the thumb's face
  } steps[] = {{32767, 167}, {-32768, 109}, {0, 137}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    write(kValue, static_cast<uint16_t>(s.value));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return near(kBlue, s.x, 128, 0); }));
    EXPECT_EQ(E2E_StrayPixel({across, upright}, FB_Rgb(kWhite)), "");
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(GaugeLimitsE2E, LampsWithLabelsTooBigKeepToTheirRectangles) {
  const screens::StringTable strings =
      screens::Strings({{"A LABEL FAR WIDER THAN ITS LAMP", "ONE\nTWO\nTHREE\nFOUR\nFIVE\nSIX\nSEVEN"}});
  auto lamp = [&](Rect r, uint8_t align, int text) {
    return Def(LITE, 0x805, r).u16(18, kGrey).u16(20, kBlack).u32(22, strings.offsets[text]).u8(26, align)
        .u16(32, kBlue).u16(34, kRed).u16(36, regBit(kValue)).u8(38, 0x41).u16(40, 1);
  };
  std::vector<Rect> rects = {{100, 100, 139, 129}, {200, 100, 239, 129}, {300, 100, 339, 129}, {400, 100, 439, 129},
                             {500, 100, 539, 129}};
  start({lamp(rects[0], 0x41, 0), lamp(rects[1], 0x11, 1), lamp(rects[2], 0x24, 0), lamp(rects[3], 0x21, 1),
         lamp(rects[4], 0x22, 0)},
        &strings);
  write(kValue, 1);
  ASSERT_TRUE(PanelProcess::waitFor([] { return near(kBlue, 120, 115, 3); }));
  EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "");
}

TEST_F(GaugeLimitsE2E, SwitchesWithLabelsTooBigKeepToTheirRectangles) {
  const screens::StringTable strings =
      screens::Strings({{"A LABEL FAR WIDER THAN ITS BUTTON", "ONE\nTWO\nTHREE\nFOUR\nFIVE\nSIX\nSEVEN"}});
  auto button = [&](Rect r, uint16_t style, uint8_t align, int text) {
    return Def(SWTCH, 0x4819, r).u16(18, kGrey).u16(20, kBlack).u32(22, strings.offsets[text]).u8(26, align)
        .u16(32, kBlue).u16(34, kRed).u16(40, style).u16(42, regBit(kValue)).u8(44, 0x41);
  };
  std::vector<Rect> rects;
  std::vector<Def> objects;
  int k = 0;
  for (uint16_t style : {0x0010, 0x0011, 0x0012, 0x0013, 0x0014})
    for (uint8_t align : {0x41, 0x11, 0x21, 0x24}) {
      Rect r{static_cast<int16_t>(60 + 80 * (k % 9)), static_cast<int16_t>(60 + 80 * (k / 9)),
             static_cast<int16_t>(99 + 80 * (k % 9)), static_cast<int16_t>(89 + 80 * (k / 9))};
      rects.push_back(r);
      objects.push_back(button(r, style, align, k % 2));
      ++k;
    }
  start(objects, &strings);
  EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "");
}

}  // namespace
