// JPEG encoder and decoder, checked against the JPEG library's own tools
// (cjpeg, djpeg) on real files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/jpeg_dec.h"
#include "graphics/jpeg_enc.h"
#include "graphics/gdi_grad.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/run_cmd.h"

namespace {

using Pixels = std::vector<uint16_t>;

// RGB of an RGB565 pixel as the encoder sees it (low bits not replicated).
void expand565(uint16_t p, uint8_t* rgb) {
  // 0x1234 becomes 0x10, 0x44, 0xA0; full white becomes 0xF8, 0xFC, 0xF8 and not 255 in each
  // channel.
  rgb[0] = static_cast<uint8_t>(p >> 8 & 0xF8);
  rgb[1] = static_cast<uint8_t>(p >> 3 & 0xFC);
  rgb[2] = static_cast<uint8_t>(p << 3 & 0xF8);
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return f.good();
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that can't be opened yields an empty vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Binary PPM of an RGB565 picture.
std::vector<uint8_t> toPpm(const Pixels& px, int w, int h) {
  std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  for (uint16_t p : px) {
    uint8_t rgb[3];
    expand565(p, rgb);
    out.insert(out.end(), rgb, rgb + 3);
  }
  return out;
}

// Pixels of a binary PPM as written by djpeg.
bool fromPpm(const std::vector<uint8_t>& f, int* w, int* h, std::vector<uint8_t>* rgb) {
  int maxv = 0, n = 0;
  // %n stores how many characters were read and is not counted in the result, so a complete header
  // returns 3.
  if (std::sscanf(reinterpret_cast<const char*>(f.data()), "P6 %d %d %d%n", w, h, &maxv, &n) != 3) return false;
  // One whitespace byte separates the header from the pixels. For "P6", "800 480" and "255" on
  // three lines n is 14 and the pixels start at byte 15.
  size_t start = static_cast<size_t>(n) + 1, len = static_cast<size_t>(*w) * *h * 3;
  // Too few pixel bytes count as failure, but w and h have already been set by then.
  if (f.size() < start + len) return false;
  rgb->assign(f.begin() + static_cast<long>(start), f.begin() + static_cast<long>(start + len));
  return true;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  double mse = se / a.size();
  return 10 * std::log10(255.0 * 255.0 / mse);
}

// A screen-like picture: smooth ramps, hard-edged panels, text-like strokes and
// some noise.
Pixels screenPicture(int w, int h) {
  Pixels px(static_cast<size_t>(w) * h);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Advances once per pixel from a fixed seed and wraps at 32 bits, so a given size produces
      // the same picture on every run.
      seed = seed * 1103515245 + 12345;
      int r = x * 31 / w, g = y * 63 / h, b = (x + y) % 32;
      // The panel needs columns above 100 and rows above 80, and the strokes need rows above 300.
      // The small pictures used in some tests therefore contain just the ramps and the noise.
      if (x > 100 && x < 300 && y > 80 && y < 200) r = 31, g = 50, b = 4;
      if ((x / 3 + y / 7) % 11 == 0 && y > 300) r = g = b = 0;
      // The top four bits are zero for about one pixel in sixteen; the remainder keeps green
      // within its six bits.
      if (seed >> 28 == 0) g = (g + 9) % 64;
      px[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(r << 11 | g << 5 | b);
    }
  return px;
}

std::vector<uint8_t> compress(const Pixels& px, int w, int h, int format) {
  // Four bytes per pixel plus 1024 for the headers leaves ample room. A refusal returns 0 and so
  // gives an empty vector.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4 + 1024);
  uint32_t n = JpegCompress(out.data(), static_cast<uint32_t>(out.size()), px.data(), w, h, format);
  out.resize(n);
  return out;
}

// Runs the command-line tools on files in the test's own root directory. The file names are fixed,
// so a later call replaces the files of an earlier one.
class JpegTest : public PanelTest {
 protected:
  std::string file(const std::string& name) const { return root_.path() + "/" + name; }
  // djpeg's picture of a JPEG file; false when djpeg refuses it.
  bool djpeg(const std::vector<uint8_t>& jpg, std::vector<uint8_t>* rgb, int* w, int* h) {
    if (!writeFile(file("in.jpg"), jpg)) return false;
    std::string out;
    // A non-zero exit status is taken as a refusal.
    if (RunCommand({"djpeg", "-outfile", file("out.ppm"), file("in.jpg")}, &out) != 0) return false;
    return fromPpm(readFile(file("out.ppm")), w, h, rgb);
  }
  std::vector<uint8_t> cjpeg(const Pixels& px, int w, int h, const std::vector<std::string>& options) {
    writeFile(file("src.ppm"), toPpm(px, w, h));
    std::vector<std::string> argv = {"cjpeg"};
    // The options go in front of the file names, where cjpeg expects its switches.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-outfile", file("c.jpg"), file("src.ppm")});
    std::string out;
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(RunCommand(argv, &out), 0) << out;
    return readFile(file("c.jpg"));
  }
};

TEST(JpegCompress, BlackBlockIsTheSmallestFile) {
  Pixels black(64, 0);
  std::vector<uint8_t> f = compress(black, 8, 8, JPEG_FMT_X555);
  ASSERT_EQ(f.size(), 613u);
  // Pairs of offset and expected bytes at the segment starts. The segments take 2 + 18 + 134 + 19
  // + 420 + 14 bytes, so coded data begins at 607; four data bytes and the two of EOI make 613.
  // Offset 89 is the number of the second quantiser table, after 64 entries of the first.
  const std::vector<std::pair<size_t, std::vector<uint8_t>>> marks = {
      {0, {0xFF, 0xD8}},
      {2, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}},
      {20, {0xFF, 0xDB, 0x00, 0x84, 0x00, 8}},
      {89, {0x01}},
      {154, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x08, 0x03, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}},
      {173, {0xFF, 0xC4, 0x01, 0xA2, 0x00}},
      {593, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 1, 0x00, 2, 0x11, 3, 0x11, 0x00, 0x3F, 0x00}},
      {607, {0xF9, 0xFE, 0x80, 0x3F, 0xFF, 0xD9}},
  };
  for (const auto& [at, bytes] : marks)
    for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(f[at + i], bytes[i]) << "offset " << at + i;
  // Quantisers: 16 -> 8, 11 -> 6 (600 / 100), 99 -> 50, in zigzag order.
  EXPECT_EQ(f[25], 8);
  EXPECT_EQ(f[26], 6);
  // Entry 63 is the last of the first table, right before the table number at offset 89.
  EXPECT_EQ(f[25 + 63], 50);
}

TEST(JpegCompress, PaddingOnAByteBoundaryIsAStuffedFullByte) {
  // Two black blocks code 26 + 14 = 40 bits: the data ends on a byte boundary.
  Pixels black(128, 0);
  std::vector<uint8_t> f = compress(black, 16, 8, JPEG_FMT_X555);
  // 607 header bytes, 5 data bytes, the pair 0xFF 0x00 and the two EOI bytes. A single block has
  // 26 bits and is filled up with six 1 bits instead, which is why its last data byte is 0x3F.
  ASSERT_EQ(f.size(), 616u);
  EXPECT_EQ(f[612], 0xFF);
  EXPECT_EQ(f[613], 0x00);
  EXPECT_EQ(f[614], 0xFF);
  EXPECT_EQ(f[615], 0xD9);
}

TEST(JpegCompress, RefusesWhatItCannotWrite) {
  Pixels black(16 * 16, 0);
  // The filler 0xEE reveals a write beyond the stated room, which is smaller than the real buffer.
  std::vector<uint8_t> out(700, 0xEE);
  EXPECT_EQ(JpegCompress(out.data(), 612, black.data(), 8, 8, 0), 0u);  // one byte short
  EXPECT_EQ(out[612], 0xEE);  // nothing written past the room
  EXPECT_EQ(JpegCompress(out.data(), 613, black.data(), 8, 8, 0), 613u);
  // Both sides have to be multiples of 8, as this call and the next one show; a negative width and
  // a missing output buffer are refused as well.
  EXPECT_EQ(JpegCompress(out.data(), 700, black.data(), 12, 8, 0), 0u);
  EXPECT_EQ(JpegCompress(out.data(), 700, black.data(), 8, 4, 0), 0u);
  EXPECT_EQ(JpegCompress(out.data(), 700, black.data(), -8, 8, 0), 0u);
  EXPECT_EQ(JpegCompress(nullptr, 700, black.data(), 8, 8, 0), 0u);
  // Height 0: headers, one padding byte pair and EOI.
  EXPECT_EQ(JpegCompress(out.data(), 700, black.data(), 8, 0, 0), 611u);
}

TEST(JpegCompress, FormatsDifferOnlyInTheGreenLowBit) {
  // RGB565 with green's low bit clear and its 5-5-5 form are the same picture.
  for (uint16_t p565 : {0x07C0, 0xF81F, 0x8410, 0x07E0}) {
    // Shifting right by 6 drops green's low bit, and shifting left by 5 puts red and the other
    // green bits above blue: 0x8410 becomes 0x4210.
    uint16_t p555 = static_cast<uint16_t>((p565 & 0x1F) | (p565 >> 6) << 5);
    Pixels a(64, p565), b(64, p555);
    bool same = compress(a, 8, 8, JPEG_FMT_RGB565) == compress(b, 8, 8, JPEG_FMT_X555);
    // Bit 0x20 is green's low bit. Of the four values 0x07E0 alone has it set, so there the two
    // files must differ.
    EXPECT_EQ(same, (p565 & 0x20) == 0) << std::hex << p565;
  }
}

TEST_F(JpegTest, EveryFileDecodesAndCoded0xFFIsStuffed) {
  const int w = 64, h = 32;
  std::vector<Pixels> pictures = {Pixels(w * h, 0xFFFF), Pixels(w * h, 0x0000), screenPicture(w, h)};
  // Noise drives the coefficients to their extremes.
  Pixels noise(w * h);
  uint32_t seed = 7;
  // Uses the upper half of the generator's state, as the low bits of such a generator repeat after
  // short periods.
  for (uint16_t& p : noise) p = static_cast<uint16_t>((seed = seed * 1664525 + 1013904223) >> 16);
  pictures.push_back(noise);
  for (size_t k = 0; k < pictures.size(); ++k) {
    // The same words are read in both layouts, so each picture gives two different sets of
    // colours.
    for (int format : {JPEG_FMT_X555, JPEG_FMT_RGB565}) {
      std::vector<uint8_t> f = compress(pictures[k], w, h, format);
      // 611 bytes is the length of a file without any picture rows, so a longer file must hold
      // coded data.
      ASSERT_GT(f.size(), 611u);
      // Starts at the first coded byte and stops before the closing 0xFF 0xD9, the one marker
      // allowed from here on. A 0xFF as the last data byte must still have its zero.
      for (size_t i = 607; i + 2 < f.size(); ++i)
        if (f[i] == 0xFF) {
          ASSERT_EQ(f[i + 1], 0x00) << "picture " << k << " offset " << i;
        }
      std::vector<uint8_t> rgb;
      int dw = 0, dh = 0;
      ASSERT_TRUE(djpeg(f, &rgb, &dw, &dh)) << "picture " << k;
      EXPECT_EQ(dw, w);
      EXPECT_EQ(dh, h);
    }
  }
}

TEST_F(JpegTest, FullScreenQualityMatchesTheLibraryWithTheSameTables) {
  int w = 800, h = 480;
  Pixels px = screenPicture(w, h);
  std::vector<uint8_t> source;
  // Goes through the PPM form so that the reference holds the very bytes cjpeg is given, with the
  // low bits cleared.
  ASSERT_TRUE(fromPpm(toPpm(px, w, h), &w, &h, &source));
  // Quality 75 scales the Annex K tables by one half, as the encoder does.
  std::vector<uint8_t> theirs = cjpeg(px, w, h, {"-quality", "75", "-sample", "1x1", "-baseline"});
  std::vector<uint8_t> ours = compress(px, w, h, JPEG_FMT_RGB565);
  std::vector<uint8_t> a, b;
  int aw, ah, bw, bh;
  // Both files are decoded by djpeg, so a difference in quality comes from the encoders.
  ASSERT_TRUE(djpeg(ours, &a, &aw, &ah));
  ASSERT_TRUE(djpeg(theirs, &b, &bw, &bh));
  ASSERT_EQ(a.size(), source.size());
  ASSERT_EQ(b.size(), source.size());
  double pOurs = psnr(source, a), pTheirs = psnr(source, b);
  EXPECT_GT(pOurs, pTheirs - 1.5) << "ours " << pOurs << " dB, library " << pTheirs << " dB";
}

TEST_F(JpegTest, DecodesLibraryFilesWithinJpegError) {
  const int w = 96, h = 40;
  Pixels px = screenPicture(w, h);
  // No sampling option is given, so the decoder meets cjpeg's default colour sampling here.
  std::vector<uint8_t> f = cjpeg(px, w, h, {"-quality", "95"});
  Pixels out(static_cast<size_t>(w) * h, 0xAAAA);
  int32_t aw = w, ah = h;
  ASSERT_EQ(JpegDecompress(out.data(), f.data(), static_cast<uint32_t>(f.size()), &aw, &ah), 0);
  // The library's own decoder gives the same picture, and both lie within the
  // coding error of the source.
  std::vector<uint8_t> ref;
  int rw, rh;
  ASSERT_TRUE(djpeg(f, &ref, &rw, &rh));
  double err = 0;
  size_t differ = 0;
  for (size_t i = 0; i < px.size(); ++i) {
    uint8_t s[3], d[3];
    expand565(px[i], s);
    expand565(out[i], d);
    for (int c = 0; c < 3; ++c) err += std::abs(s[c] - d[c]);
    // Cuts the library's 8-bit channels down to 5, 6 and 5 bits without rounding; the decoder has
    // to do the same for the pictures to agree exactly.
    uint16_t r = static_cast<uint16_t>((ref[3 * i] >> 3) << 11 | (ref[3 * i + 1] >> 2) << 5 | ref[3 * i + 2] >> 3);
    // The decoder replaces 0x0001 by 0x0002, so the reference gets the same substitution before
    // comparing.
    differ += out[i] != (r == 1 ? 2 : r);
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_LT(err / (3.0 * px.size()), 10.0);
}

TEST_F(JpegTest, DecodedKeyValueBecomesTwo) {
  // Three solid blocks whose RGB565 values decode to 0x0000, 0x0001 and 0x0003.
  const int w = 24, h = 8;
  std::vector<uint8_t> ppm = {'P', '6', '\n', '2', '4', ' ', '8', '\n', '2', '5', '5', '\n'};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ppm.insert(ppm.end(), {0, 0, static_cast<uint8_t>(x < 8 ? 0 : x < 16 ? 12 : 28)});
  writeFile(file("key.ppm"), ppm);
  std::string log;
  // Each colour fills one 8 by 8 block, and 1x1 sampling keeps the blocks from mixing.
  ASSERT_EQ(RunCommand({"cjpeg", "-quality", "100", "-sample", "1x1", "-outfile", file("key.jpg"), file("key.ppm")}, &log), 0);
  std::vector<uint8_t> f = readFile(file("key.jpg"));
  Pixels out(w * h, 0xAAAA);
  int32_t aw = w, ah = h;
  ASSERT_EQ(JpegDecompress(out.data(), f.data(), static_cast<uint32_t>(f.size()), &aw, &ah), 0);
  // Row 3 with columns 3, 11 and 19 picks a pixel inside each of the three blocks.
  EXPECT_EQ(out[3 * w + 3], 0x0000);
  EXPECT_EQ(out[3 * w + 11], 0x0002);
  EXPECT_EQ(out[3 * w + 19], 0x0003);
}

TEST_F(JpegTest, RefusesBeforeWritingAndOffersExactlyTheBytesGiven) {
  Pixels px(16 * 16, 0x1234);
  std::vector<uint8_t> f = compress(px, 16, 16, JPEG_FMT_RGB565);
  Pixels out(16 * 16, 0xAAAA);
  int32_t small = 8, full = 16, zero = 0;
  // Width comes before height: an area 8 wide can't take a picture 16 wide, while a height of 0 is
  // an argument error.
  EXPECT_EQ(JpegDecompress(out.data(), f.data(), static_cast<uint32_t>(f.size()), &small, &full), JPEGD_ERR_SIZE);
  EXPECT_EQ(JpegDecompress(out.data(), f.data(), static_cast<uint32_t>(f.size()), &full, &zero), JPEGD_ERR_ARGS);
  // Has to run before the calls below, which make no promise about the output.
  for (uint16_t p : out) ASSERT_EQ(p, 0xAAAA);
  std::vector<uint8_t> junk(1000, 0x55);
  EXPECT_EQ(JpegDecompress(out.data(), junk.data(), 1000, &full, &full), JPEGD_ERR_DATA);
  // The header alone: the library must not read past the bytes given (the
  // sanitizer watches the heap copy).
  std::vector<uint8_t> head(f.begin(), f.begin() + 20);
  EXPECT_NE(JpegDecompress(out.data(), head.data(), 20, &full, &full), 0);
  // The image in a larger area keeps the area's row pitch.
  Pixels wide(32 * 16, 0xAAAA);
  int32_t ww = 32;
  ASSERT_EQ(JpegDecompress(wide.data(), f.data(), static_cast<uint32_t>(f.size()), &ww, &full), 0);
  // Column 3 of row 5 lies in the picture; column 20 lies right of its 16 columns and must keep
  // the filler.
  EXPECT_NE(wide[32 * 5 + 3], 0xAAAA);
  EXPECT_EQ(wide[32 * 5 + 20], 0xAAAA);
}

TEST_F(JpegTest, JpegBitmapUnpacksToRgb565) {
  const int w = 16, h = 8;
  Pixels px(w * h);
  // The colour changes at column 8, on a block boundary, so each block is uniform and loses little
  // in coding.
  for (int i = 0; i < w * h; ++i) px[i] = (i % w) < 8 ? 0xF800 : 0x001F;
  std::vector<uint8_t> f = compress(px, w, h, JPEG_FMT_RGB565);
  GdiDIB dib{};
  dib.width = w;
  dib.height = h;
  dib.bytesPerRow = 2 * w;
  dib.packing = DIB_JPEG;
  dib.bitsPerPixel = 16;
  dib.packedLength = static_cast<int32_t>(f.size());
  dib.data = f.data();
  // Room for three bytes per pixel, although the unpacked picture uses two. The result is read
  // through the returned pointer, not from the start of this buffer.
  std::vector<uint8_t> buffer(3 * w * h);
  uint8_t* img = VDR_BmpUnpack(&dib, buffer.data());
  ASSERT_NE(img, nullptr);
  // Pixels are stored low byte first.
  auto at = [&](int x, int y) { return static_cast<uint16_t>(img[2 * (y * w + x)] | img[2 * (y * w + x) + 1] << 8); };
  // Full intensity is 31; the margin of 3 allows for coding loss.
  EXPECT_GE(at(3, 4) >> 11, 28);  // red
  EXPECT_LE(at(3, 4) & 0x1F, 3);
  EXPECT_GE(at(12, 4) & 0x1F, 28);  // blue
  EXPECT_LE(at(12, 4) >> 11, 3);
}

// The displayed picture of a pipeline display (gradient layer included) as a
// JPEG file from fbshot: djpeg reads it and it shows the same picture.
class JpegShotTest : public GfxTest {
 protected:
  // Selects the simulated kernel whose display goes through the pixel pipeline.
  int kernelBuild() const override { return 49; }
};

TEST_F(JpegShotTest, FbshotWritesWhatTheDisplayShows) {
  clearPage(0x001F);
  GDI_SetPen(dc_, 1, 2, 0);
  GDI_SetFillColor(dc_, 0xF800);
  GDI_SetEndColor(dc_, 0xFFE0);
  GDI_SetGradient(dc_, GRAD_LINEAR);
  GDI_GradientRect(dc_, 0, 0, 100, 100, 500, 400);
  // Presents the page; the snapshot and fbshot read the display, not the page being drawn.
  ASSERT_EQ(VDR_CopyPage(), 1);
  std::vector<uint8_t> shown;
  int w, h;
  ASSERT_TRUE(FB_Snapshot(&shown, &w, &h));
  std::string jpg = root_.path() + "/screen.jpg", out;
  // A separate program, pointed at the same root by -r. Nothing is drawn after the snapshot above,
  // so both see the same picture.
  ASSERT_EQ(RunCommand({std::string(PANEL_BINARY_DIR) + "/fbshot", "-r", root_.path(), jpg}, &out), 0) << out;
  std::vector<uint8_t> f = readFile(jpg);
  ASSERT_GT(f.size(), 611u);
  EXPECT_EQ(f[0], 0xFF);
  EXPECT_EQ(f[1], 0xD8);
  std::string ppm = root_.path() + "/screen.ppm";
  ASSERT_EQ(RunCommand({"djpeg", "-outfile", ppm, jpg}, &out), 0) << out;
  std::vector<uint8_t> rgb;
  int dw, dh;
  ASSERT_TRUE(fromPpm(readFile(ppm), &dw, &dh, &rgb));
  ASSERT_EQ(dw, 800);
  ASSERT_EQ(dh, 480);
  // 30 dB means a mean squared error below about 65, or some 8 levels per channel.
  EXPECT_GT(psnr(shown, rgb), 30.0);
}

}  // namespace
