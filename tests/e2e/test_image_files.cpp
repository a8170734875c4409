// Pictures on the card that lie, are damaged or come from elsewhere, shown
// by the real `panel` through the media browser's picture view (system
// register 3 = 13, Enter on the one picture listed, "View Bitmap"). JPEG
// files come from ImageMagick (progressive, CMYK, cut, a header that claims
// 65535 x 65535); 16-bit BMP files are written here byte by byte. The screen
// is read back from the frame buffer, the error box's text through
// Tesseract.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

constexpr uint16_t kTitleBar = 0x003F, kRed = 0xF820, kPaper = 0xFFDF;
// 800 x 480: the browser's keys at y 415-475 (Enter is the first); the
// message box (205, 160)-(595, 320) with its buttons at y 253-294.
constexpr int kWinX = 75, kKeyY = 445, kBoxButtonY = 273, kLeftX = 310, kMiddleX = 400;
constexpr uint32_t kSr3 = (3 + 191) * 16;

std::string hex16(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X%02X", v & 0xFF, v >> 8);
  return b;
}

// Channels of a shown pixel, each within 40 of the wanted one (JPEG rounds).
bool near(long px, int r, int g, int b) {
  if (px < 0) return false;
  auto close = [](int a, int w) { return a - w < 40 && w - a < 40; };
  return close(static_cast<int>(px >> 16 & 0xFF), r) && close(static_cast<int>(px >> 8 & 0xFF), g) &&
         close(static_cast<int>(px & 0xFF), b);
}

// A 16-bit BMP (5-5-5, bottom row first) of one colour.
std::vector<uint8_t> bmp555(int width, int height, uint16_t colour) {
  const uint32_t rowBytes = static_cast<uint32_t>(width + (width & 1)) * 2, pixels = rowBytes * height;
  std::vector<uint8_t> f(54 + pixels, 0);
  auto dword = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  dword(2, 54 + pixels);
  dword(10, 54);
  dword(14, 40);
  dword(18, static_cast<uint32_t>(width));
  dword(22, static_cast<uint32_t>(height));
  f[26] = 1;
  f[28] = 16;
  dword(34, pixels);
  for (uint32_t i = 54; i + 1 < f.size(); i += 2) {
    f[i] = static_cast<uint8_t>(colour);
    f[i + 1] = static_cast<uint8_t>(colour >> 8);
  }
  return f;
}

// A progressive JPEG with its last scan repeated until the file holds about
// `size` bytes: tens of thousands of scans, each a pass over every block.
std::vector<uint8_t> manyScans(const std::vector<uint8_t>& f, size_t size) {
  size_t last = 0, lastEnd = 0;
  for (size_t i = 2; i + 3 < f.size();) {
    if (f[i] != 0xFF) return {};
    const uint8_t m = f[i + 1];
    if (m == 0xD9) break;
    size_t next = i + 2 + (f[i + 2] << 8 | f[i + 3]);
    if (m == 0xDA) {  // entropy-coded data up to the next marker
      while (next + 1 < f.size() && !(f[next] == 0xFF && f[next + 1] != 0 && (f[next + 1] & 0xF8) != 0xD0)) ++next;
      last = i;
      lastEnd = next;
    }
    i = next;
  }
  if (lastEnd == 0) return {};
  std::vector<uint8_t> out(f.begin(), f.begin() + static_cast<long>(lastEnd));
  while (out.size() + (lastEnd - last) + (f.size() - lastEnd) <= size)
    out.insert(out.end(), f.begin() + static_cast<long>(last), f.begin() + static_cast<long>(lastEnd));
  out.insert(out.end(), f.begin() + static_cast<long>(lastEnd), f.end());
  return out;
}

class ImageFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_Calibrate(root_);
    root_.insertCard();
  }
  void TearDown() override {
    clock_.reset();
    panel_.reset();
  }
  // The browser open on the card, the clock at the real pace.
  void startBrowser() {
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
    screens::Program program;
    program.pages = {screens::Page{}};
    download(7, screens::Build(program));
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPaper); }));
    pclient({"write", std::to_string(kSr3), "16", hex16(13)});
    ASSERT_TRUE(PanelProcess::waitFor([&] { return listing(); })) << "the browser";
  }
  void pclient(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    ASSERT_EQ(RunCommand(argv, &text), 0) << text;
  }
  void download(int type, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + std::to_string(type) + ".bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                 static_cast<std::streamsize>(body.size()));
    std::string out;
    ASSERT_EQ(E2E_Download(peer_, std::to_string(type), file, &out), 0) << out;
  }
  void magick(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"convert"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(RunCommand(argv, &out), 0) << out;
  }
  bool listing() { return FB_ShownAt(kWinX + 10, 12) == FB_Rgb(kTitleBar); }
  bool boxShown(uint16_t bar) { return FB_ShownAt(215, 170) == FB_Rgb(bar); }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }
  // Enter on the picture listed, then "View Bitmap"'s left button: true
  // once `done` holds. A key is taken only in the listing state, so a tap
  // that meets the listing's periodic refresh is tried again.
  bool view(const std::function<bool()>& done) {
    bool asked = false;
    for (int i = 0; i < 5 && !asked; ++i) {
      tap(kWinX + 15 + 37, kKeyY);
      asked = PanelProcess::waitFor([&] { return boxShown(kTitleBar); }, 10);
    }
    if (!asked) return false;
    tap(kLeftX, kBoxButtonY);
    return PanelProcess::waitFor(done, 60);
  }
  // A tap ends the picture view.
  void closePicture() {
    tap(400, 240);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return listing(); }, 30)) << "the listing again";
  }
  // The error box's text, closed with its Ok button.
  std::string errorText() {
    std::string text = E2E_Read(root_, 210, 200, 380, 50);
    tap(kMiddleX, kBoxButtonY);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return !boxShown(kRed); }, 30));
    return text;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;  // ends before the process
  std::string peer_;
};

// Every point black, within the bound of a hung controller; the ones that
// are not, when the bound ends.
::testing::AssertionResult allBlack(const std::vector<std::pair<int, int>>& points) {
  auto black = [&] {
    for (auto [x, y] : points)
      if (!near(FB_ShownAt(x, y), 0, 0, 0)) return false;
    return true;
  };
  if (PanelProcess::waitFor(black, 30)) return ::testing::AssertionSuccess();
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  for (auto [x, y] : points) r << x << "," << y << ": " << std::hex << FB_ShownAt(x, y) << std::dec << " ";
  return r;
}

// A picture smaller than the screen leaves the rest of the view black: a
// JPEG of 100 x 50 after a red one of the whole screen, and a BMP of
// 640 x 480 after a red one of 800 x 480, show none of the red picture
// before them.
TEST_F(ImageFilesE2E, ASmallerPictureShowsNothingOfTheOneBefore) {
  const std::string jpg = root_.host("/mnt/USB0/PIC.JPG");
  ASSERT_NO_FATAL_FAILURE(magick({"-size", "800x480", "xc:#FF0000", jpg}));
  ASSERT_NO_FATAL_FAILURE(startBrowser());
  ASSERT_TRUE(view([] { return near(FB_ShownAt(400, 300), 255, 0, 0); })) << "the red picture";
  ASSERT_NO_FATAL_FAILURE(closePicture());
  ASSERT_NO_FATAL_FAILURE(magick({"-size", "100x50", "xc:#0000FF", jpg}));
  ASSERT_TRUE(view([] { return near(FB_ShownAt(50, 25), 0, 0, 255); })) << "the blue picture";
  // The view is shown over a few passes: black once it is all there.
  EXPECT_TRUE(allBlack({{400, 300}, {150, 25}, {50, 100}, {790, 470}}));
  ASSERT_NO_FATAL_FAILURE(closePicture());

  // The same with bitmaps, under a name the listing shows first once its
  // refresh found it.
  root_.writeFile("/mnt/USB0/A.BMP", bmp555(800, 480, 0x7C00));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return E2E_Read(root_, 90, 50, 560, 30).find("BMP") != std::string::npos; }, 60))
      << E2E_Read(root_, 90, 50, 560, 30);
  ASSERT_TRUE(view([] { return near(FB_ShownAt(400, 300), 255, 0, 0); })) << "the red bitmap";
  ASSERT_NO_FATAL_FAILURE(closePicture());
  root_.writeFile("/mnt/USB0/A.BMP", bmp555(640, 480, 0x03E0));
  ASSERT_TRUE(view([] { return near(FB_ShownAt(300, 240), 0, 255, 0); })) << "the green bitmap";
  EXPECT_TRUE(allBlack({{700, 240}, {790, 100}, {650, 470}}));
}

// Damaged or foreign picture files are refused with the media manager's
// own messages ("Bad file.", "Incompatible File"), never with a media
// state's ("Media Card Not Present" for a damaged JPEG), and the browser
// takes its keys again after each. A progressive JPEG of tens of thousands
// of scans is refused at its 1,001st scan (decoding them all held the
// control thread for many seconds). Kinds the decoder takes (progressive) and
// a JPEG cut in the middle of its scan are shown.
TEST_F(ImageFilesE2E, DamagedOrForeignPicturesAreRefusedAsBadOrIncompatibleFiles) {
  const std::string jpg = root_.host("/mnt/USB0/PIC.JPG"), work = root_.path() + "/work.jpg";
  ASSERT_NO_FATAL_FAILURE(magick({"-size", "64x48", "gradient:#FF0000-#0000FF", work}));
  const std::vector<uint8_t> small = root_.readFile("/work.jpg");
  ASSERT_GT(small.size(), 200u);
  std::vector<uint8_t> huge = small;  // the frame header claims 65535 x 65535
  for (size_t i = 2; i + 9 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      for (size_t k = 5; k < 9; ++k) huge[i + k] = 0xFF;
      break;
    }
  std::vector<uint8_t> garbage(small.begin(), small.begin() + 20);  // SOI and APP0, then noise
  garbage.resize(4000, 0x55);
  ASSERT_NO_FATAL_FAILURE(magick({"-size", "64x48", "xc:#00FF00", "-colorspace", "CMYK", work}));
  const std::vector<uint8_t> cmyk = root_.readFile("/work.jpg");
  ASSERT_NO_FATAL_FAILURE(magick({"-size", "800x480", "xc:#808080", "-interlace", "Plane", work}));
  const std::vector<uint8_t> scans = manyScans(root_.readFile("/work.jpg"), 760000);
  ASSERT_GT(scans.size(), 700000u);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no bytes", {}, "Bad file."},
      {"noise after the header", garbage, "Bad file."},
      {"65535 x 65535", huge, "Incompatible File"},
      {"CMYK", cmyk, "Incompatible File"},
      {"tens of thousands of scans", scans, "Incompatible File"},
  };
  root_.writeFile("/mnt/USB0/PIC.JPG", small);
  ASSERT_NO_FATAL_FAILURE(startBrowser());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.writeFile("/mnt/USB0/PIC.JPG", c.bytes);
    ASSERT_TRUE(view([&] { return boxShown(kRed); })) << "the error box";
    std::string text = errorText();
    EXPECT_TRUE(E2E_Holds(text, c.message)) << text;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return listing() && !boxShown(kRed); }, 30));
  }

  // Shown: a progressive JPEG, and one cut in the middle of its scan (its
  // top as it was).
  ASSERT_NO_FATAL_FAILURE(magick({"-size", "800x480", "gradient:#FF0000-#0000FF", "-interlace", "Plane", jpg}));
  ASSERT_TRUE(view([] { return near(FB_ShownAt(400, 10), 255, 0, 0) && near(FB_ShownAt(400, 470), 0, 0, 255); }))
      << "the progressive picture";
  ASSERT_NO_FATAL_FAILURE(closePicture());
  ASSERT_NO_FATAL_FAILURE(magick({"-size", "800x480", "gradient:#FF0000-#0000FF", work}));
  std::vector<uint8_t> cut = root_.readFile("/work.jpg");
  cut.resize(cut.size() / 2);
  root_.writeFile("/mnt/USB0/PIC.JPG", cut);
  ASSERT_TRUE(view([] { return near(FB_ShownAt(400, 10), 255, 0, 0); })) << "the cut picture";
  EXPECT_FALSE(boxShown(kRed));
  ASSERT_NO_FATAL_FAILURE(closePicture());
  ::unlink(work.c_str());
}

}  // namespace
