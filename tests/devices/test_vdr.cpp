// Frame-buffer driver: mappings per kernel build, refused displays, raster
// operations, spans, pages, packed and palette bitmaps, the bitmap pool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "core/run/reset.h"
#include "data/cfm.h"
#include "devices/pxp.h"
#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "sim/fb_snapshot.h"
#include "support/gfx.h"

namespace {

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

uint16_t fileWord(const std::vector<uint8_t>& f, size_t byte) {
  return static_cast<uint16_t>(f[byte] | f[byte + 1] << 8);
}

class VdrTest : public GfxTest {};

// The reset leaves the display as a fresh process finds it: nothing mapped
// or open, no size, no composing engine, no page behind the contexts, and
// the static pages cleared for the next Init.
TEST_F(VdrTest, ResetReleasesTheDisplay) {
  Panel_ResetState();
  const int fds = openDescriptors();
  for (int build : {20, 32}) {
    SCOPED_TRACE(build);
    SetKernelBuild(root_, build);
    ::unlink(root_.host("/dev/fb").c_str());
    ASSERT_EQ(GDI_Init(), 1);
    GdiDC* dc = GDI_GetDisplayDC();
    GDI_SetPixel(dc, 3, 2, 0xF800);
    Panel_ResetState();
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(VDR_ScreenWidth(), 0);
    EXPECT_EQ(VDR_ScreenHeight(), 0);
    EXPECT_EQ(fPxpEnable, 0);
    EXPECT_EQ(dc->pixels, nullptr);
    EXPECT_EQ(VDR_GetDrawPage(), nullptr);
    SetKernelBuild(root_, build);
    ASSERT_EQ(GDI_Init(), 1);
    if (build == 20) {
      EXPECT_EQ(GDI_GetPixel(dc, 3, 2), 0) << "the static main page is cleared";
    }
  }
}

// The frame-buffer layout of each build class: which memory the main page
// is, what the display file shows after a page copy.
TEST_F(VdrTest, MappingPerBuildClass) {
  struct Case {
    int build;
    uint64_t mapped;  // bytes of /dev/fb
    bool pipeline;
  } cases[] = {{20, 800 * 480, false}, {31, 2 * 800 * 480, false}, {32, 32ull * 800 * 480, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    SetKernelBuild(root_, c.build);
    ::unlink(root_.host("/dev/fb").c_str());
    ASSERT_EQ(GDI_Init(), 1);
    EXPECT_EQ(VDR_KernelBuild(), c.build);
    EXPECT_EQ(fPxpEnable, c.pipeline ? 1 : 0);
    EXPECT_EQ(root_.readFile("/dev/fb").size(), c.mapped);
    GdiDC* dc = GDI_GetDisplayDC();
    EXPECT_EQ(dc->bounds.right, 799);
    EXPECT_EQ(dc->bounds.bottom, 479);
    GDI_SetPixel(dc, 3, 2, 0xF800);
    size_t at = 2 * 800 + 3;
    std::vector<uint8_t> before = root_.readFile("/dev/fb");
    EXPECT_EQ(VDR_CopyPage(), 1);
    std::vector<uint8_t> after = root_.readFile("/dev/fb");
    switch (c.build) {
      case 20:  // static main page; the display shows 3-3-2 colour after the copy
        EXPECT_EQ(before[at], 0);
        EXPECT_EQ(after[at], 0xE0);
        break;
      case 31:  // the mapped screen is the main page itself
        EXPECT_EQ(fileWord(before, 2 * at), 0xF800);
        break;
      case 32:  // slot 1 is the main page, the pipeline composes slot 0
        EXPECT_EQ(fileWord(before, 4 * 800 * 480 + 2 * at), 0xF800);
        EXPECT_EQ(after[4 * at + 2], 0xFF);
        EXPECT_EQ(after[4 * at + 3], 0xFF);
        EXPECT_EQ(after[4 * at + 1], 0x00);
        break;
    }
  }
}

// Solid blocks of every small width at every alignment cover exactly their
// columns and rows, under the clip, whole rows included.
TEST_F(VdrTest, SolidBlocksCoverExactlyTheirPixels) {
  GDI_SetPen(dc_, 0, 1, 0);
  GDI_SetFillColor(dc_, 0x1234);
  for (int x = 0; x < 17; ++x) {
    for (int w = 1; w <= 40; ++w) {
      clearPage(0xFFDF);
      GDI_Rectangle(dc_, x, 3, x + w, 5);  // rows 3 and 4
      for (int y = 2; y <= 5; ++y)
        for (int c = 0; c < 64; ++c) {
          bool inside = y >= 3 && y <= 4 && c >= x && c < x + w;
          ASSERT_EQ(px(c, y), inside ? 0x1234 : 0xFFDF) << "x " << x << " w " << w << " at " << c << "," << y;
        }
    }
  }
  clearPage(0xFFDF);
  GDI_Rectangle(dc_, -10, 470, 900, 600);  // whole rows to the bottom edge
  EXPECT_EQ(px(0, 469), 0xFFDF);
  EXPECT_EQ(px(0, 470), 0x1234);
  EXPECT_EQ(px(799, 479), 0x1234);
  GdiRect clip = {100, 100, 200, 150};  // right and bottom edges outside
  GDI_SetClipRect(dc_, &clip, nullptr);
  clearPage(0xFFDF);
  GDI_Rectangle(dc_, 0, 0, 800, 480);
  EXPECT_EQ(runs(100, 0x1234), "100-199");
  EXPECT_EQ(px(150, 99), 0xFFDF);
  EXPECT_EQ(px(150, 150), 0xFFDF);
  EXPECT_EQ(px(150, 149), 0x1234);
}

// A display the pages cannot hold, or one the driver cannot address, is
// refused and its descriptor closed.
TEST_F(VdrTest, RefusesUnusableDisplays) {
  struct Case {
    int build;
    const char* conf;
  } cases[] = {
      {25, "visual=3\n"},                       // not true colour
      {25, "bpp=32\n"},                         // depth of another kernel build
      {32, "bpp=16\n"},
      {20, "bpp=16\n"},
      {25, "xres=1024\nyres=768\n"},            // larger than the page buffers
      {25, "xres=801\nyres=480\n"},             // odd width
      {25, "smem=767999\n"},                    // memory shorter than one screen
      {32, "smem=12287999\n"},                  // shorter than eight 32-bit screens
      {25, "xres=0\n"},
  };
  root_.writeText("/sim/fb.conf", "visual=3\n");
  EXPECT_EQ(GDI_Init(), 0);  // keeps the display in use whole
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    SetKernelBuild(root_, c.build);
    root_.writeText("/sim/fb.conf", c.conf);
    int fds = openDescriptors();
    EXPECT_EQ(GDI_Init(), 0);
    EXPECT_EQ(openDescriptors(), fds);
    // The display mapped before is still the one drawn on.
    GDI_SetPixel(dc_, 5, 5, 0x1234);
    EXPECT_EQ(GDI_GetPixel(dc_, 5, 5), 0x1234);
  }
  root_.writeText("/sim/fb.conf", "xres=640\nyres=480\n");
  SetKernelBuild(root_, 25);
  EXPECT_EQ(GDI_Init(), 1);
  EXPECT_EQ(VDR_ScreenWidth(), 640);
  // No device node at all.
  ::unlink(root_.host("/dev/fb").c_str());
  ::mkdir(root_.host("/dev/fb").c_str(), 0755);
  EXPECT_EQ(GDI_Init(), 0);
}

// A snapshot reads the display memory as the screen information describes
// it and never resizes it under the controller that has it mapped.
TEST_F(VdrTest, SnapshotLeavesTheDisplayMemoryAlone) {
  const size_t mapped = root_.readFile("/dev/fb").size();
  GDI_SetPixel(dc_, 1, 0, 0xF800);
  root_.writeText("/sim/fb.conf", "xres=640\n");  // the screen information changed since Init
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(FB_Snapshot(&rgb, &w, &h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(rgb[3], 0xFF);
  EXPECT_EQ(root_.readFile("/dev/fb").size(), mapped);
  GDI_SetPixel(dc_, 799, 479, 0x001F);  // the whole mapping is still there
  EXPECT_EQ(px(799, 479), 0x001F);
  // Memory shorter than the screen it claims gives no picture.
  root_.writeText("/sim/fb.conf", "xres=800\nyres=600\n");
  EXPECT_FALSE(FB_Snapshot(&rgb, &w, &h));
  EXPECT_EQ(root_.readFile("/dev/fb").size(), mapped);
}

TEST_F(VdrTest, RasterOperations) {
  const uint16_t d = 0x5A3C, s = 0x0FF0;
  struct Case {
    int rop;
    uint16_t expect;
  } cases[] = {
      {1, static_cast<uint16_t>(~d)},          {2, static_cast<uint16_t>(d ^ s)},
      {3, static_cast<uint16_t>(d & s)},       {4, s},
      {5, static_cast<uint16_t>(~s)},          {6, static_cast<uint16_t>(d | s)},
      {7, static_cast<uint16_t>(d | static_cast<uint16_t>(~s))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rop);
    for (int x = 10; x <= 11; ++x) {  // both halves of a page word
      dc_->pixels[x] = d;
      dc_->pixels[x ^ 1] = 0x1111;
      GDI_SetROP(dc_, c.rop);
      VDR_SetPixel(dc_, x, 0, s);
      GDI_SetROP(dc_, 4);
      EXPECT_EQ(px(x, 0), c.expect);
      EXPECT_EQ(px(x ^ 1, 0), 0x1111);  // the other half of the word stays
    }
  }
  // XOR twice restores, NOT ignores the colour.
  GDI_SetROP(dc_, 2);
  VDR_ScanLine(dc_, 1, 5, 7, 0xFFFF);
  VDR_ScanLine(dc_, 5, 5, 7, 0xFFFF);
  EXPECT_EQ(px(5, 5), 0xFFDF);
  GDI_SetROP(dc_, 1);
  VDR_SetPixel(dc_, 0, 6, 0x1234);
  EXPECT_EQ(px(0, 6), static_cast<uint16_t>(~0xFFDF));
}

TEST_F(VdrTest, ScanLineFromOddColumn) {
  GDI_SetROP(dc_, 2);
  VDR_ScanLine(dc_, 3, 9, 4, 0x00FF);
  GDI_SetROP(dc_, 4);
  EXPECT_EQ(runs(9, 0xFFDF ^ 0x00FF), "3-6");
  EXPECT_EQ(px(2, 9), 0xFFDF);
  EXPECT_EQ(px(7, 9), 0xFFDF);
}

TEST_F(VdrTest, PenStyleFourPaintsOnlyOverFill) {
  GDI_SetPen(dc_, 4, 1, 0x001F);
  GDI_SetFillColor(dc_, 0xFFDF);
  dc_->pixels[1] = 0x07E0;
  VDR_SetPixel(dc_, 0, 0, 0x001F);
  VDR_SetPixel(dc_, 1, 0, 0x001F);
  EXPECT_EQ(px(0, 0), 0x001F);
  EXPECT_EQ(px(1, 0), 0x07E0);
}

TEST_F(VdrTest, IoctlRequests) {
  uint16_t* main = dc_->pixels;
  EXPECT_EQ(VDR_Ioctl(dc_, 4, 3), -1);
  EXPECT_EQ(dc_->pixels, main);
  EXPECT_EQ(VDR_Ioctl(dc_, 1, 8), -1);
  EXPECT_EQ(dc_->rop, 4);
  EXPECT_EQ(VDR_Ioctl(dc_, 1, 2), 4);
  EXPECT_EQ(VDR_Ioctl(dc_, 1, 4), 2);
  EXPECT_EQ(VDR_Ioctl(dc_, 9, 0), -1);
  GdiDC copy = *dc_;
  EXPECT_EQ(VDR_Ioctl(&copy, 5, 77), 0);
  uint16_t* page1 = copy.pixels;
  EXPECT_NE(page1, main);
  EXPECT_EQ(VDR_Ioctl(&copy, 4, 1), 0);
  EXPECT_EQ(copy.pixels, page1);
  EXPECT_EQ(VDR_Ioctl(&copy, 4, 5), 0);
  EXPECT_EQ(copy.pixels, nullptr);
  // A context without a page draws nothing and reads -1.
  VDR_SetPixel(&copy, 1, 1, 0);
  VDR_ScanLine(&copy, 0, 0, 10, 0);
  EXPECT_EQ(VDR_GetPixel(&copy, 1, 1), -1);
}

// Presenting: the active page is copied to the display page (no pipeline).
TEST_F(VdrTest, ActiveFrameAndPageCopy) {
  GdiDC* off = GDI_CreateDC(0, 1);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(VDR_CheckActiveFrame(dc_), 1);
  EXPECT_EQ(VDR_CheckActiveFrame(off), 0);
  GDI_SetPixel(off, 7, 7, 0x07E0);
  // Builds 21 to 31 always show the main page.
  EXPECT_EQ(VDR_SetActiveFrame(off), 1);
  EXPECT_EQ(px(7, 7), 0xFFDF);
  SetKernelBuild(root_, 20);
  ASSERT_EQ(GDI_Init(), 1);
  dc_ = GDI_GetDisplayDC();
  off = GDI_CreateDC(0, 1);
  GDI_SetPixel(off, 7, 7, 0x07E0);
  EXPECT_EQ(VDR_SetActiveFrame(off), 1);
  EXPECT_EQ(VDR_CheckActiveFrame(off), 1);
  EXPECT_EQ(px(7, 7), 0x07E0);
  EXPECT_EQ(VDR_IsPageCopied(), 1);
  EXPECT_EQ(VDR_GetActiveFrame(), 0);
}

GdiDIB bitmap(int w, int h, int bpp, int packing, const std::vector<uint8_t>& data) {
  GdiDIB d{};
  d.width = static_cast<int16_t>(w);
  d.height = static_cast<int16_t>(h);
  d.bitsPerPixel = static_cast<uint8_t>(bpp);
  d.bytesPerRow = static_cast<int16_t>((w * bpp + 7) / 8);
  d.packing = static_cast<uint8_t>(packing);
  d.packedLength = static_cast<int32_t>(data.size());
  d.data = data.data();
  return d;
}

std::vector<uint16_t> unpack(GdiDIB d) {
  std::vector<uint8_t> out(static_cast<size_t>(d.width) * d.height * 2);
  uint8_t* r = VDR_BmpUnpack(&d, out.data(), static_cast<uint32_t>(out.size()));
  std::vector<uint16_t> px;
  if (r == nullptr) return px;
  for (size_t i = 0; i < out.size(); i += 2) px.push_back(static_cast<uint16_t>(out[i] | out[i + 1] << 8));
  return px;
}

TEST_F(VdrTest, PackedDataAndPalettes) {
  const uint16_t p12 = VDR_Palette256(0x12);
  struct Case {
    const char* what;
    int w, bpp, packing;
    std::vector<uint8_t> data;
    std::vector<uint16_t> expect;
  } cases[] = {
      {"byte run of three", 4, 8, 2, {0x80, 0x12, 0xFF}, {p12, p12, p12, 0}},
      {"byte literal", 3, 8, 2, {0x01, 0x12, 0xFF, 0xFF}, {p12, 0xFFFF, 0}},
      {"end marker first", 2, 8, 2, {0xFF, 0x80, 0x12}, {0, 0}},
      {"zero escapes", 6, 8, 1, {0x00, 0x83, 0x00, 0x03}, {0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0}},
      {"zero escape plain bytes", 2, 8, 1, {0x12, 0xDB}, {p12, 0xC618}},
      {"word runs", 5, 16, 3, {0x81, 0x34, 0x12, 0x00, 0xCD, 0xAB}, {0x1234, 0x1234, 0x1234, 0x1234, 0xABCD}},
      {"sixteen colours", 4, 4, 0, {0x89, 0x0F}, {0xC618, 0x001F, 0x0000, 0xFFFF}},
      {"two colours", 4, 1, 0, {0xA0}, {0x1111, 0x2222, 0x1111, 0x2222}},
      // Data that ends early, or claims more than the bitmap holds, is cut
      // at the budget and at the output.
      {"literal past the budget", 4, 8, 2, {0x7E, 0x12}, {p12, 0, 0, 0}},
      {"run past the output", 2, 8, 2, {0xFE, 0x12}, {p12, p12}},
      {"escape without count", 2, 8, 1, {0x12, 0x00}, {p12, 0}},
      {"word run without value", 2, 16, 3, {0x81, 0x34}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GdiDIB d = bitmap(c.w, 1, c.bpp, c.packing, c.data);
    d.foreground = 0x1111;
    d.background = 0x2222;
    EXPECT_EQ(unpack(d), c.expect);
  }
  EXPECT_EQ(VDR_Palette256(219), 0xC618);
  EXPECT_EQ(VDR_Palette256(0xE0), 0xF800);
  EXPECT_EQ(VDR_Palette256(0x1C), 0x07E0);
  EXPECT_EQ(VDR_Palette256(0x03), 0x001F);
}

// Packed lengths of byte and 16-bit runs count what each record yields (a run
// its one value, a literal its c + 1 values), not the control bytes: a
// bitmap whose length is counted so keeps its tail, and the budget still ends
// the data where it runs out.
TEST_F(VdrTest, PackedLengthCountsValuesNotControlBytes) {
  const uint16_t p12 = VDR_Palette256(0x12), p34 = VDR_Palette256(0x34), p56 = VDR_Palette256(0x56);
  struct Case {
    const char* what;
    int w, bpp, packing;
    int32_t budget;
    std::vector<uint8_t> data;
    std::vector<uint16_t> expect;
  } cases[] = {
      {"byte run and literal", 5, 8, 2, 1 + 2, {0x80, 0x12, 0x01, 0x34, 0x56}, {p12, p12, p12, p34, p56}},
      {"word run and literal", 4, 16, 3, 2 + 2, {0x80, 0x34, 0x12, 0x00, 0xCD, 0xAB},
       {0x1234, 0x1234, 0x1234, 0xABCD}},
      {"budget used by the first run", 6, 8, 2, 1, {0x80, 0x12, 0x80, 0x34}, {p12, p12, p12, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GdiDIB d = bitmap(c.w, 1, c.bpp, c.packing, c.data);
    d.packedLength = c.budget;
    d.dataRoom = static_cast<int32_t>(c.data.size());
    EXPECT_EQ(unpack(d), c.expect);
    if (c.expect.back() == 0) continue;  // a short row is not drawn
    clearPage(0x8410);
    VDR_WriteDIB(dc_, 0, 5, c.w, 1, 0, 0, &d);
    for (int x = 0; x < c.w; ++x) EXPECT_EQ(px(x, 5), c.expect[static_cast<size_t>(x)]) << x;
  }
}

// A key on a two-colour bitmap only clips it: a pixel whose colour equals
// the key is drawn like any other, and nothing outside the clip changes.
TEST_F(VdrTest, TwoColourKeyOnlyClips) {
  std::vector<uint8_t> bits = {0xA0};  // set, clear, set, clear
  GdiDIB d = bitmap(4, 1, 1, 0, bits);
  d.foreground = 0x07E0;
  d.background = 0x001F;
  d.flags = DIB_FLAG_KEY;
  d.keyColor = 0x07E0;
  clearPage(0x8410);
  GdiRect clip{0, 0, 0x7FFF, 0x7FFF};
  GDI_SetClipRect(dc_, &clip, nullptr);
  GDI_WriteDIB(dc_, 10, 10, 4, 1, &d, 0, 0);
  EXPECT_EQ(art(10, 10, 13, 10, 0x07E0, 0x001F), std::vector<std::string>{"#.#."});
  clearPage(0x8410);
  clip = GdiRect{0, 0, 12, 0x7FFF};  // right edge exclusive: columns up to 11
  GDI_SetClipRect(dc_, &clip, nullptr);
  GDI_WriteDIB(dc_, 10, 10, 4, 1, &d, 0, 0);
  EXPECT_EQ(art(10, 10, 13, 10, 0x07E0, 0x001F), std::vector<std::string>{"#.??"});
  EXPECT_EQ(px(12, 10), 0x8410) << "outside the clip";
}

TEST_F(VdrTest, WriteDibFormats) {
  std::vector<uint8_t> eight = {219, 0, 0xE0, 3};
  GdiDIB d8 = bitmap(4, 1, 8, 0, eight);
  VDR_WriteDIB(dc_, 10, 0, 4, 1, 0, 0, &d8);
  EXPECT_EQ(px(10, 0), 0xC618);
  EXPECT_EQ(px(11, 0), 0x0000);
  EXPECT_EQ(px(12, 0), 0xF800);
  EXPECT_EQ(px(13, 0), 0x001F);
  // Two colours on a transparent background leave clear bits untouched.
  std::vector<uint8_t> two = {0x90};
  GdiDIB d1 = bitmap(4, 1, 1, 0, two);
  d1.foreground = 0x07E0;
  d1.background = 0xFFFF;
  dc_->pixels[800 + 21] = 0x1234;
  VDR_WriteDIB(dc_, 20, 1, 4, 1, 0, 0, &d1);
  EXPECT_EQ(art(20, 1, 23, 1, 0x07E0), std::vector<std::string>{"#?.#"});
  // Packed data drawn in place through the image buffer.
  std::vector<uint8_t> packed = {0x81, 0x12, 0xFF};
  GdiDIB dp = bitmap(4, 1, 8, 2, packed);
  VDR_WriteDIB(dc_, 0, 2, 4, 1, 0, 0, &dp);
  EXPECT_EQ(runs(2, VDR_Palette256(0x12)), "0-3");
  // Bits per pixel the driver does not know draw nothing.
  GdiDIB bad = bitmap(4, 1, 2, 0, eight);
  VDR_WriteDIB(dc_, 0, 3, 4, 1, 0, 0, &bad);
  EXPECT_EQ(runs(3, 0xFFDF), "0-799");
}

// A keyed bitmap: 0xFFDF in the key field stands for 0xFFFF pixels; only
// pixels inside the clip change, whether the data is 16-bit runs or the
// keyed-run rows that BmpUnpack builds.
TEST_F(VdrTest, KeyedBitmaps) {
  std::vector<uint8_t> raw;
  const uint16_t row[8] = {0xFFFF, 0x001F, 0x001F, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x07E0};
  for (int r = 0; r < 2; ++r)
    for (uint16_t p : row) raw.insert(raw.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8)});
  GdiDIB src = bitmap(8, 2, 16, 0, raw);
  src.flags = DIB_FLAG_KEY;
  src.keyColor = 0xFFDF;
  std::vector<uint8_t> keyed(3 * 8 * 2);
  ASSERT_EQ(VDR_BmpUnpack(&src, keyed.data(), static_cast<uint32_t>(keyed.size())), keyed.data());
  GdiDIB runsDib = src;
  runsDib.data = keyed.data();
  runsDib.bytesPerRow = 16;

  std::vector<uint8_t> packed3 = {0x07};
  for (uint16_t p : row) packed3.insert(packed3.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8)});
  packed3.insert(packed3.end(), packed3.begin(), packed3.end());
  GdiDIB words = bitmap(8, 2, 16, 3, packed3);
  words.flags = DIB_FLAG_KEY;
  words.keyColor = 0xFFDF;

  for (GdiDIB* d : {&runsDib, &words}) {
    clearPage(0x8410);
    GdiRect clip{0, 0, 0x7FFF, 0x7FFF};
    GDI_SetClipRect(dc_, &clip, nullptr);
    GDI_WriteDIB(dc_, 100, 10, 8, 2, d, 0, 0);
    EXPECT_EQ(art(100, 10, 107, 11, 0x001F, 0x8410), (std::vector<std::string>{".##....?", ".##....?"}));
    EXPECT_EQ(px(107, 10), 0x07E0);
    // Partly outside the clip: handed on unclipped, clipped pixel by pixel.
    clearPage(0x8410);
    clip = GdiRect{0, 0, 102, 11};
    GDI_SetClipRect(dc_, &clip, nullptr);
    GDI_WriteDIB(dc_, 100, 10, 8, 2, d, 0, 0);
    EXPECT_EQ(art(98, 9, 107, 11, 0x001F, 0x8410), (std::vector<std::string>{"..........", "...#......", ".........."}));
    // Drawing from a source column.
    clip = GdiRect{0, 0, 0x7FFF, 0x7FFF};
    GDI_SetClipRect(dc_, &clip, nullptr);
    clearPage(0x8410);
    GDI_WriteDIB(dc_, 100, 10, 6, 1, d, 2, 0);
    EXPECT_EQ(art(100, 10, 106, 10, 0x001F, 0x8410), (std::vector<std::string>{"#....?."}));
  }
}

// Keyed-run rows fit the room callers give (3 x w x h bytes) even when every
// other pixel is transparent; a result that cannot fit is refused.
TEST_F(VdrTest, KeyedUnpackStaysInItsRoom) {
  const int w = 40, h = 3;
  std::vector<uint8_t> raw;
  for (int i = 0; i < w * h; ++i) {
    uint16_t p = (i % 2) ? 0xF800 : 0x0001;
    raw.insert(raw.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8)});
  }
  GdiDIB d = bitmap(w, h, 16, 0, raw);
  d.flags = DIB_FLAG_KEY;
  d.keyColor = 0x0001;
  std::vector<uint8_t> room(3 * w * h);  // exactly the room: ASan sees any overrun
  ASSERT_NE(VDR_BmpUnpack(&d, room.data(), static_cast<uint32_t>(room.size())), nullptr);
  GdiDIB drawn = d;
  drawn.data = room.data();
  clearPage(0x07E0);
  GDI_WriteDIB(dc_, 0, 0, w, h, &drawn, 0, 0);
  for (int y = 0; y < h; ++y) {
    std::string expect;
    for (int x = 0; x < w; ++x) expect += (x % 2) ? '#' : '.';
    EXPECT_EQ(art(0, y, w - 1, y, 0xF800, 0x07E0)[0], expect);
  }
  std::vector<uint8_t> two(raw.begin(), raw.begin() + 8);
  GdiDIB narrow = bitmap(2, 2, 16, 0, two);
  narrow.flags = DIB_FLAG_KEY;
  narrow.keyColor = 0x0001;
  std::vector<uint8_t> small(3 * 2 * 2);
  EXPECT_EQ(VDR_BmpUnpack(&narrow, small.data(), static_cast<uint32_t>(small.size())), nullptr);
}

TEST_F(VdrTest, CreateDibCopiesTheBlock) {
  for (int x = 0; x < 4; ++x) dc_->pixels[800 * 3 + 5 + x] = static_cast<uint16_t>(0x100 + x);
  GdiDIB d;
  VDR_CreateDIB(dc_, 5, 3, 4, 2, &d);
  EXPECT_EQ(d.width, 4);
  EXPECT_EQ(d.height, 2);
  EXPECT_EQ(d.bytesPerRow, 8);
  EXPECT_EQ(d.bitsPerPixel, 16);
  EXPECT_EQ(d.flags, 0);
  VDR_WriteDIB(dc_, 50, 40, 4, 2, 0, 0, &d);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(px(50 + x, 40), 0x100 + x);
  EXPECT_EQ(px(50, 41), 0xFFDF);
  // A block reaching past the page is cut to it.
  VDR_CreateDIB(dc_, 790, 470, 100, 100, &d);
  EXPECT_EQ(d.width, 10);
  EXPECT_EQ(d.height, 10);
}

TEST_F(VdrTest, BitmapPool) {
  VDR_BmpClrMem();
  uint8_t* a = VDR_BmpGetMem(5);
  uint8_t* b = VDR_BmpGetMem(5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4, 0u);
  uint32_t left = static_cast<uint32_t>(dnld_image + VDR_POOL_BYTES - VDR_BmpGetMem(0));
  EXPECT_EQ(VDR_BmpGetMem(left + 1), nullptr);  // never partly handed out
  EXPECT_NE(VDR_BmpGetMem(left), nullptr);
  EXPECT_EQ(VDR_BmpGetMem(1), nullptr);
  VDR_BmpClrMem();
  EXPECT_EQ(VDR_BmpGetMem(1), a);
}

}  // namespace
