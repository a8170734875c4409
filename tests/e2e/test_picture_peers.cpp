// Pictures on the real `panel` process: bitmap objects whose JPEG frames
// ImageMagick wrote, or whose frames lie at the bitmap store's end, drawn on
// a downloaded page; screen captures raised through their trigger register,
// read back by ImageMagick and set against the frame buffer. The clock is
// the manual one; the screen is read back from the frame buffer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/run_cmd.h"
#include "support/screen_panel.h"
#include "support/screen_pgm.h"

namespace {

using screens::Body;
using screens::Def;

constexpr uint16_t kWhite = 0xFFDF, kRed = 0xF800;
constexpr uint16_t kBlue = 0x001F, kGreen = 0x07E0, kYellow = 0xFFE0, kBlack = 0x0000;
constexpr uint32_t kFrameWord = 3600, kTrigger = 3610;

uint32_t Word(uint32_t w) { return 1024u + 16u * w; }

std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Channels of a shown pixel, each within 40 of the wanted one (JPEG rounds).
bool Near(long px, long want) {
  if (px < 0) return false;
  for (int s : {16, 8, 0}) {
    const int a = static_cast<int>(px >> s & 0xFF), b = static_cast<int>(want >> s & 0xFF);
    if (a - b >= 40 || b - a >= 40) return false;
  }
  return true;
}

class PicturePeersE2E : public ScreenPanelE2E {
 protected:
  // The card is in before the controller starts.
  void SetUp() override {
    root_.insertCard();
    ScreenPanelE2E::SetUp();
  }
  // A file ImageMagick's convert writes from `args` (the output last).
  Body magick(std::vector<std::string> args) {
    const std::string out = root_.path() + "/picture.jpg";
    args.insert(args.begin(), "convert");
    args.push_back(out);
    std::string text;
    EXPECT_EQ(RunCommand(args, &text), 0) << text;
    std::ifstream in(out, std::ios::binary);
    return Body(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Bitmap slot 0 holding `stored` one after another, then one page (white)
  // with `objects`; the store offset of each stored bitmap in *offsets.
  void download(const std::vector<Body>& stored, std::vector<uint32_t>* offsets,
                const std::function<std::vector<Def>(const std::vector<uint32_t>&)>& objects) {
    Body slot(8, 0);
    offsets->clear();
    for (const Body& b : stored) {
      offsets->push_back(static_cast<uint32_t>(slot.size() - 8 + 6));
      slot.insert(slot.end(), b.begin(), b.end());
    }
    ASSERT_EQ(host_->download(9, slot, le32(0)), pclient::ACK) << host_->lastError();
    screens::Program program;
    screens::Page p;
    p.colour = kWhite;
    p.objects = objects(*offsets);
    program.pages = {p};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    ASSERT_NO_FATAL_FAILURE(settle());
  }
};

// JPEG frames with a transparency plane whose black is the key: the black
// half lets the page through, the red half is drawn, whether the frames
// were unpacked when the object was made (two frames) or are unpacked one at
// a time on selection (three JPEG frames; a bitmap kept across pages). These
// were unpacked as plain pixels but drawn as keyed rows: garbage.
TEST_F(PicturePeersE2E, KeyedJpegFramesUnpackedOnSelectionShowTheirPicture) {
  // 32 x 16: black on the left, red on the right, in whole 8 x 8 blocks
  // (the object's rectangle is as wide and high: right and bottom past it).
  const Body jpeg = magick({"-size", "16x16", "xc:#000000", "-size", "16x16", "xc:#FF0000", "+append",
                            "-sampling-factor", "1x1", "-quality", "95"});
  ASSERT_GT(jpeg.size(), 100u);
  const Body stored = screens::StoredBitmap(4, jpeg);
  struct Case {
    const char* what;
    int frames;
    uint32_t attributes;
  } cases[] = {{"two frames, unpacked when made", 2, 0x0001},
               {"three frames", 3, 0x0001},
               {"kept across pages", 1, 0x2001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> offsets;
    auto objects = [&](const std::vector<uint32_t>& at) {
      const std::vector<uint16_t> keyed(at.size(), 1);
      Def d = screens::Bitmap({100, 100, 132, 116}, at, static_cast<uint16_t>(Word(kFrameWord)), 16, c.attributes, 16,
                              keyed);
      for (size_t i = 0; i < at.size(); ++i) d.u16(42 + 8 * i + 4, kBlack);  // the key colour
      return std::vector<Def>{d};
    };
    ASSERT_NO_FATAL_FAILURE(download(std::vector<Body>(static_cast<size_t>(c.frames), stored), &offsets, objects));
    ASSERT_NO_FATAL_FAILURE(setWord(kFrameWord, 1));
    ASSERT_NO_FATAL_FAILURE(settle());
    for (int y : {101, 108, 114}) {
      for (int x : {101, 106, 111}) EXPECT_EQ(FB_ShownAt(x, y), FB_Rgb(kWhite)) << x << "," << y << ": the key";
      for (int x : {119, 124, 130}) EXPECT_TRUE(Near(FB_ShownAt(x, y), FB_Rgb(kRed))) << x << "," << y;
    }
  }
}

// More JPEG bitmaps unpacked on selection than the bitmap memory holds: the
// ones that find no room draw nothing, never their JPEG bytes taken for
// pixels; the ones drawn before them stay as they were.
TEST_F(PicturePeersE2E, JpegFramesWithoutRoomToUnpackDrawNothing) {
  const Body red = screens::StoredBitmap(4, magick({"-size", "400x400", "xc:#FF0000"}));
  std::vector<uint32_t> offsets;
  // Three frames each: unpacked one at a time on selection, 320,000 bytes an
  // object; 30 objects want more than the 6 MB there are.
  ASSERT_NO_FATAL_FAILURE(download({red}, &offsets, [&](const std::vector<uint32_t>& at) {
    std::vector<Def> objects;
    for (int i = 0; i < 30; ++i) objects.push_back(screens::Bitmap({200, 40, 600, 440}, {at[0], at[0], at[0]}));
    return objects;
  }));
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  for (int y : {41, 240, 439})
    for (int x : {201, 400, 599}) EXPECT_TRUE(Near(FB_ShownAt(x, y), FB_Rgb(kRed))) << x << "," << y;
}

// Bitmaps whose stored frame starts in the last bytes of the bitmap store,
// as a program made for a smaller store would place it: raw pixels are drawn
// where they lie, so the rows past the store's end were read from whatever
// memory follows it. Only what the store holds is drawn; the controller and
// its page live on.
TEST_F(PicturePeersE2E, RawFramesAtTheStoresEndReadNothingPastIt) {
  constexpr uint32_t kStore = 64u * 262144u;  // 64 slots
  // The frame's 6-byte header and 10 bytes of pixels end the store; the
  // header reads as raw pixels (all zeros).
  const uint32_t last = kStore - 8 - 10;
  for (uint8_t depth : {16, 8, 4}) {
    SCOPED_TRACE(std::to_string(depth) + " bits");
    std::vector<uint32_t> offsets;
    ASSERT_NO_FATAL_FAILURE(download({}, &offsets, [&](const std::vector<uint32_t>&) {
      return std::vector<Def>{screens::Bitmap({100, 100, 299, 299}, {last}, 0, 32, 1, depth),
                              screens::Shape(screens::RECTANGLE, {400, 100, 499, 199}, kRed, kBlack)};
    }));
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    EXPECT_EQ(FB_ShownAt(450, 150), FB_Rgb(kRed)) << "the page after the bitmap";
    EXPECT_EQ(FB_ShownAt(200, 250), FB_Rgb(kWhite)) << "no row past the store";
  }
}

// A page of coloured shapes (over a gradient from blue to yellow where the
// page's key colour lets it through) whose screen a rising trigger captures
// into the card file named by a string (format 0 BMP, else JPEG).
std::vector<uint8_t> CapturePage(bool gradient, uint8_t format, uint32_t nameOffset,
                                 uint32_t trigger = Word(kTrigger)) {
  screens::Program program;
  screens::Page p;
  p.colour = gradient ? 0x0001 : kWhite;
  p.gradient = gradient;
  p.gradStart = kBlue;
  p.gradEnd = kYellow;
  p.objects = {screens::Shape(screens::RECTANGLE, {40, 30, 239, 149}, kRed, kBlack),
               screens::Shape(screens::ELLIPSE, {300, 200, 499, 399}, kGreen, kBlue, 1, 3),
               screens::Shape(screens::RECTANGLE, {600, 20, 779, 459}, kBlue, kYellow, 1, 5)};
  program.pages = {p};
  std::vector<uint8_t> b = screens::Build(program);
  // The capture section after the pages: trigger, format, name, no counters.
  const uint32_t at = static_cast<uint32_t>(b.size());
  for (uint32_t v : {trigger, static_cast<uint32_t>(format) << 8, nameOffset}) {
    const std::vector<uint8_t> w = le32(v);
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(at + 60, 0);
  const std::vector<uint8_t> size = le32(static_cast<uint32_t>(b.size())), where = le32(at);
  std::copy(size.begin(), size.end(), b.begin());
  std::copy(where.begin(), where.end(), b.begin() + 36);
  return b;
}

// The capture file, set against the screen shown by ImageMagick's compare:
// a bitmap differs only by the green bit a 5-5-5 pixel drops, a JPEG by
// its rounding. Both ways: a plain page, and a gradient page whose screen the
// pixel pipeline composes.
TEST_F(PicturePeersE2E, ACaptureHoldsTheScreenShown) {
  const screens::StringTable strings = screens::Strings({{"SHOT"}});
  ASSERT_EQ(host_->download(8, strings.body), pclient::ACK) << host_->lastError();
  struct Case {
    const char* what;
    bool gradient;
    uint8_t format;
    const char* file;
  } cases[] = {{"bitmap", false, 0, "/mnt/USB0/SHOT.BMP"},
               {"JPEG", false, 1, "/mnt/USB0/SHOT.JPG"},
               {"bitmap of a gradient page", true, 0, "/mnt/USB0/SHOT.BMP"},
               {"JPEG of a gradient page", true, 3, "/mnt/USB0/SHOT.JPG"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(root_.host(c.file).c_str());
    ASSERT_EQ(host_->download(7, CapturePage(c.gradient, c.format, strings.offsets[0])), pclient::ACK)
        << host_->lastError();
    ASSERT_NO_FATAL_FAILURE(settle(30));
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(FB_Snapshot(&rgb, &w, &h));
    const std::string shown = root_.path() + "/shown.png";
    ASSERT_TRUE(PNG_WriteRGB(shown, w, h, rgb.data()));
    ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
    for (int k = 0; k < 200 && !(root_.exists(c.file) && word(kTrigger) == 0); ++k) ASSERT_NO_FATAL_FAILURE(step());
    ASSERT_TRUE(root_.exists(c.file));
    ASSERT_EQ(word(kTrigger), 0) << "the trigger is cleared once the file is written";
    std::string out;
    ASSERT_EQ(RunCommand({"identify", "-format", "%w %h", root_.host(c.file)}, &out), 0) << out;
    EXPECT_EQ(out, std::to_string(w) + " " + std::to_string(h));
    // compare answers 1 when the pictures differ: its figure is on standard error.
    RunCommand({"compare", "-metric", c.format ? "RMSE" : "AE", "-fuzz", "3%", shown, root_.host(c.file),
                "null:"},
               &out);
    const double figure = c.format ? std::atof(out.substr(out.find('(') + 1).c_str()) : std::atof(out.c_str());
    EXPECT_LT(figure, c.format ? 0.03 : 1.0) << out;
  }
}

// Captures whose name or medium the controller cannot use end as any other:
// the trigger is cleared and the controller goes on, with no file written
// outside the card and none half-written on it; the next capture with a
// good name on the card is written whole.
TEST_F(PicturePeersE2E, CapturesThatCannotBeWrittenClearTheirTrigger) {
  const std::string longName(600, 'L');
  const screens::StringTable strings = screens::Strings(
      {{"", "A:\\..\\..\\..\\ESC", "B:\\STICK", "A:\\DIR\\", longName, "Z:\\..\\FLASH", "GOOD", "CARD"}});
  ASSERT_EQ(host_->download(8, strings.body), pclient::ACK) << host_->lastError();
  auto capture = [&](uint32_t nameOffset) {
    ASSERT_EQ(host_->download(7, CapturePage(false, 0, nameOffset)), pclient::ACK) << host_->lastError();
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
    for (int k = 0; k < 200 && word(kTrigger) != 0; ++k) ASSERT_NO_FATAL_FAILURE(step());
    ASSERT_EQ(word(kTrigger), 0) << panel_->output();
  };
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(capture(strings.offsets[i]));
  }
  // The card pulled: nothing to write on.
  root_.pullCard();
  ASSERT_NO_FATAL_FAILURE(settle(50));
  ASSERT_NO_FATAL_FAILURE(capture(strings.offsets[7]));
  root_.insertCard();
  ASSERT_NO_FATAL_FAILURE(settle(300));
  ASSERT_NO_FATAL_FAILURE(capture(strings.offsets[6]));
  std::string out;
  EXPECT_EQ(RunCommand({"sh", "-c", "cd \"$0\" && find . -name '*.BMP*' -o -name '*.bmp*' | sort", root_.path()}, &out),
            0);
  EXPECT_EQ(out, "./mnt/USB0/GOOD.BMP\n");
  ASSERT_EQ(RunCommand({"identify", "-format", "%w %h", root_.host("/mnt/USB0/GOOD.BMP")}, &out), 0) << out;
  EXPECT_EQ(out, "800 480");
}

// A trigger that is one bit of a word (bit 3) among bits the application
// uses for other things: only that bit starts a capture, and only that bit
// is cleared when the capture is written. The trigger was read and cleared
// as 16 bits from its own: bits above it started a capture by themselves,
// and its completion cleared them, into the next word.
TEST_F(PicturePeersE2E, ACaptureTriggerBitLeavesTheBitsBesideIt) {
  const screens::StringTable strings = screens::Strings({{"BIT"}});
  ASSERT_EQ(host_->download(8, strings.body), pclient::ACK) << host_->lastError();
  ASSERT_EQ(host_->download(7, CapturePage(false, 0, strings.offsets[0], Word(kTrigger) + 3)), pclient::ACK)
      << host_->lastError();
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 0x0020));
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger + 1, 0x0007));
  ASSERT_NO_FATAL_FAILURE(settle(50));
  EXPECT_FALSE(root_.exists("/mnt/USB0/BIT.BMP")) << "no capture without the trigger bit";
  EXPECT_EQ(word(kTrigger), 0x0020);
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 0x0028));
  for (int k = 0; k < 200 && !(root_.exists("/mnt/USB0/BIT.BMP") && (word(kTrigger) & 8) == 0); ++k)
    ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_TRUE(root_.exists("/mnt/USB0/BIT.BMP"));
  EXPECT_EQ(word(kTrigger), 0x0020) << "the trigger bit cleared, the bit beside it kept";
  EXPECT_EQ(word(kTrigger + 1), 0x0007) << "the next word kept";
}

}  // namespace
