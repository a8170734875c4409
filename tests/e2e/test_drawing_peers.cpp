// The drawing primitives at their limits on the real `panel` process: pages
// of shapes with coordinates far off the screen, huge pens and odd sizes are
// downloaded with pclient, registers are written with pclient, and the frame
// buffer is read back to check what is drawn, and that nothing else is.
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

using screens::Def;
using screens::Rect;

constexpr uint16_t kRed = 0xF800, kBlue = 0x001F, kGreen = 0x07E0, kWhite = 0xFFDF, kNone = 0xFFFF, kGrey = 0x8410,
                   kBlack = 0x0000;
constexpr uint16_t kControl = 3001;

uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }
std::string tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

class DrawingE2E : public ::testing::Test {
 protected:
  void download(const std::string& table, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + table + ".bin", out;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                static_cast<std::streamsize>(body.size()));
    ASSERT_EQ(E2E_Download(peer_, table, file, &out), 0) << out;
  }

  // Starts the panel on one white page of the given objects; `ready` tells
  // when the page is drawn.
  void start(const std::vector<Def>& objects, const std::function<bool()>& ready,
             const screens::StringTable* strings = nullptr, const std::vector<uint8_t>* fonts = nullptr,
             uint32_t fontCount = 0, uint16_t programFlags = 0) {
    screens::Program program;
    screens::Page page;
    page.colour = kWhite;
    page.objects = objects;
    program.pages = {page};
    program.fontCount = fontCount;
    program.flags = programFlags;
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
    if (strings) download("8", strings->body);
    if (fonts) download("11", *fonts);
    download("7", screens::Build(program));
    ASSERT_TRUE(PanelProcess::waitFor(ready)) << panel_->output();
  }

  void write(uint16_t word, uint16_t v) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X%02X", v & 0xFF, v >> 8);
    std::string o;
    ASSERT_EQ(RunCommand({tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write",
                          std::to_string(regBit(word)), "16", hex}, &o), 0)
        << o;
  }

  // Whether every pixel of the inclusive box shows the colour.
  static bool all(uint16_t colour, int x0, int y0, int x1, int y1) { return allRgb(FB_Rgb(colour), x0, y0, x1, y1); }
  static bool allRgb(long colour, int x0, int y0, int x1, int y1) {
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    if (!FB_Snapshot(&rgb, &w, &h)) return false;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * w + x)];
        if ((p[0] << 16 | p[1] << 8 | p[2]) != colour) return false;
      }
    return true;
  }

  // The number of pixels of the colour in the inclusive box.
  static int count(uint16_t colour, int x0, int y0, int x1, int y1) {
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    if (!FB_Snapshot(&rgb, &w, &h)) return -1;
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * w + x)];
        n += (p[0] << 16 | p[1] << 8 | p[2]) == FB_Rgb(colour);
      }
    return n;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

TEST_F(DrawingE2E, ShapesFarOffTheScreenDrawTheirVisiblePartOnly) {
  // A band from the left to the right limit of the coordinates, a line as
  // long, a square and an ellipse wholly off the screen with the widest pen,
  // a rectangle given with its corners swapped, and one-pixel shapes.
  using screens::Shape;
  const Rect band{-32768, 20, 32767, 39}, line{-32768, 60, 32767, 60}, off{-32768, -32768, -32000, -32000},
      offRound{32000, 32000, 32767, 32767}, swapped{300, 300, 200, 200}, dot{400, 200, 400, 200},
      tinyRound{500, 200, 500, 200};
  start({Shape(screens::RECTANGLE, band, kRed, kNone), Shape(screens::LINE_DOWN, line, kNone, kBlue, 0x21),
         Shape(screens::RECTANGLE, off, kRed, kBlue, 1, 255), Shape(screens::ELLIPSE, offRound, kRed, kBlue, 1, 255),
         Shape(screens::RECTANGLE, swapped, kRed, kBlue), Shape(screens::RECTANGLE, dot, kGreen, kNone),
         Shape(screens::ELLIPSE, tinyRound, kGreen, kNone)},
        [&] { return all(kRed, 0, 20, 799, 39) && all(kBlue, 0, 60, 799, 60) && FB_ShownAt(400, 200) == FB_Rgb(kGreen); });
  EXPECT_EQ(E2E_StrayPixel({Rect{0, 20, 799, 39}, Rect{0, 60, 799, 60}, dot, tinyRound}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(DrawingE2E, AShapeReachingTheLastCoordinateIsShownAndHiddenByItsRegister) {
  // Shown and hidden by bit 0 of its control register: its visible part
  // (columns 700 to 799) appears and goes again like the one beside it.
  const Rect edge{700, 300, 32767, 339}, near{500, 300, 599, 339};
  auto shape = [](Rect r) {
    return screens::Shape(screens::RECTANGLE, r, kRed, kNone, 0).mask(1).control(regBit(kControl));
  };
  start({shape(edge), shape(near)}, [] { return FB_ShownAt(790, 470) == FB_Rgb(kWhite); });
  EXPECT_EQ(count(kRed, 0, 0, 799, 479), 0);
  write(kControl, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return all(kRed, 500, 300, 599, 339); })) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return all(kRed, 700, 300, 799, 339); }))
      << "the shape's visible part is not drawn";
  write(kControl, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return all(kWhite, 500, 300, 599, 339); }));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return count(kRed, 0, 0, 799, 479) == 0; }))
      << "the hidden shape is left on the screen";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(DrawingE2E, ObjectsReachingTheLastCoordinatesDrawTheirVisiblePart) {
  // Each kind of object three times: a twin on the screen, one running to
  // the last coordinate on the right and one running to it at the bottom.
  // The visible parts show the face the twin shows at the same place from
  // the top left corner, an entry field's value as the twin's, and nothing
  // outside themselves.
  struct Kind {
    const char* name;
    std::function<Def(Rect)> def;
  };
  const uint16_t link = regBit(kControl), empty = regBit(kControl + 1);
  const Kind kinds[] = {
      {"lamp", [&](Rect r) { return Def(7, 0x0001, r).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue).u16(34, kRed)
                                 .u16(36, link).u8(38, 0x41).u16(40, 1); }},
      {"entry field", [&](Rect r) { return Def(2, 0x0001, r).u16(18, kGrey).u16(20, kBlack).u16(32, kBlack)
                                        .u16(34, link).u8(36, 16).u32(40, 0).u32(44, 60000).u16(56, 1).u8(58, 2)
                                        .u8(59, 5).u8(60, 0).u8(61, 0); }},
      {"alarm list", [&](Rect r) { return Def(17, 0x0001, r).u16(18, kGrey).u16(20, kBlack).u8(35, 0); }},
      {"switch", [&](Rect r) { return Def(6, 0x4019, r).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue).u16(34, kRed)
                                   .u16(40, 0x0010).u16(42, link).u8(44, 0x41); }},
      {"bar", [&](Rect r) { return Def(4, 0x0001, r).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue).u16(34, empty)
                                .u8(36, 16).u32(40, 0).u32(44, 10000); }},
      {"slider", [&](Rect r) { return Def(14, 0x4039, r).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue)
                                   .u16(34, link).u8(36, 16).u32(40, 0).u32(44, 10000); }},
  };
  std::vector<Def> objects;
  std::vector<Rect> twins, rights, bottoms;
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const int16_t y = static_cast<int16_t>(20 + 60 * i), x = static_cast<int16_t>(20 + 110 * i);
    twins.push_back({500, y, 599, static_cast<int16_t>(y + 39)});
    rights.push_back({700, y, 32767, static_cast<int16_t>(y + 39)});
    bottoms.push_back({x, 440, static_cast<int16_t>(x + 99), 32767});
    for (const Rect& r : {twins.back(), rights.back(), bottoms.back()}) objects.push_back(kinds[i].def(r));
  }
  start(objects, [&] { return FB_ShownAt(790, 470) == FB_Rgb(kWhite) && all(kGrey, 503, 23, 503, 23); });
  write(kControl, 1234);
  for (size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(kinds[i].name);
    const Rect t = twins[i], r = rights[i], b = bottoms[i];
    for (int d : {3, 5}) {
      ASSERT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(t.left + d, t.top + d) == FB_Rgb(kGrey); }))
          << panel_->output();
      EXPECT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(r.left + d, r.top + d) == FB_Rgb(kGrey); }))
          << "nothing of the object reaching the right edge at " << r.left + d << "," << r.top + d;
      EXPECT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(b.left + d, b.top + d) == FB_Rgb(kGrey); }))
          << "nothing of the object reaching the bottom edge at " << b.left + d << "," << b.top + d;
    }
  }
  // The entry field's value, left-aligned, as its twin shows it.
  const Rect t = twins[1], r = rights[1];
  int shown = 0, edge = 0;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    shown = count(kBlack, t.left, t.top, t.right, t.bottom);
    edge = count(kBlack, r.left, r.top, 799, r.bottom);
    return shown > 0 && edge == shown;
  })) << edge << " value pixels where the twin shows " << shown;
  std::vector<Rect> all = twins;
  all.insert(all.end(), rights.begin(), rights.end());
  all.insert(all.end(), bottoms.begin(), bottoms.end());
  EXPECT_EQ(E2E_StrayPixel(all, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A proportional font record: one byte per row, glyphs first..last, each a
// solid block of its width and ascent + descent rows.
std::vector<uint8_t> Font(int ascent, int descent, int first, int last, int defaultChar,
                          const std::vector<uint8_t>& widths) {
  std::vector<uint8_t> f(64, 0);
  f[0] = 'T';
  const int header[12] = {ascent, descent, 0, 0, 8, 5, 0, 0, first, last, defaultChar, 1};
  for (int i = 0; i < 12; ++i) put32(f, 64 + 4 * i, static_cast<uint32_t>(header[i]));
  for (uint8_t w : widths) {
    f.push_back(w);
    for (int r = 0; r < ascent + descent; ++r) f.push_back(static_cast<uint8_t>(0xFF00 >> w));
  }
  return f;
}

// The font table: the count, then from byte 16 one offset per font.
std::vector<uint8_t> FontTable(const std::vector<std::vector<uint8_t>>& fonts, const std::vector<uint32_t>& skew = {}) {
  std::vector<uint8_t> t;
  put32(t, 0, static_cast<uint32_t>(fonts.size()));
  size_t at = 16 + 4 * fonts.size();
  t.resize(at, 0);
  for (size_t i = 0; i < fonts.size(); ++i) {
    put32(t, 16 + 4 * i, static_cast<uint32_t>(t.size()) + (i < skew.size() ? skew[i] : 0));
    t.insert(t.end(), fonts[i].begin(), fonts[i].end());
  }
  return t;
}

TEST_F(DrawingE2E, UserFontsDrawTheirLastGlyphAndTheDefaultForMissingOnesAndDamagedOnesNothingOutside) {
  // Font 8: 'A' 8 wide, 'B' 3 wide (the default), 'C' 5 wide (the last), 12
  // rows. "ACZB~" draws A, C, B for Z, B, B for ~: 8 + 5 + 3 + 3 + 3 columns.
  // Font 9 claims more glyphs than it holds; font 10 lies past the table;
  // font 11 has a default outside its range. Their texts draw in some
  // other font or not at all, inside their boxes.
  const std::vector<uint8_t> good = Font(10, 2, 'A', 'C', 'B', {8, 3, 5});
  std::vector<uint8_t> damaged = Font(10, 2, 'A', 'C', 'B', {8, 3, 5});
  put32(damaged, 100, 'Z');
  const std::vector<uint8_t> fonts = FontTable({good, damaged, good, Font(10, 2, 'A', 'C', 'Z', {8, 3, 5})},
                                               {0, 0, 100000, 0});
  const screens::StringTable strings = screens::Strings({{"ACZB~", "ABC"}});
  const Rect box{100, 100, 199, 139}, b9{300, 100, 399, 139}, b10{500, 100, 599, 139}, b11{100, 200, 199, 239};
  start({screens::Text(box, strings.offsets[0], kWhite, kBlue, 0x801, 0x11, 8),
         screens::Text(b9, strings.offsets[1], kWhite, kBlue, 0x801, 0x11, 9),
         screens::Text(b10, strings.offsets[1], kWhite, kBlue, 0x801, 0x11, 10),
         screens::Text(b11, strings.offsets[1], kWhite, kBlue, 0x801, 0x11, 11),
         screens::Shape(screens::RECTANGLE, {700, 400, 709, 409}, kRed, kNone)},
        [] { return FB_ShownAt(705, 405) == FB_Rgb(kRed); }, &strings, &fonts, 4);
  EXPECT_TRUE(all(kBlue, 104, 104, 104 + 22 - 1, 104 + 12 - 1));
  EXPECT_EQ(count(kBlue, box.left, box.top, box.right, box.bottom), 22 * 12);
  EXPECT_EQ(E2E_StrayPixel({box, b9, b10, b11, Rect{700, 400, 709, 409}}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A fixed-pitch font record: one glyph per code, each `rows` rows of one
// byte (a solid block 8 pixels wide), advancing by `pitch` pixels.
std::vector<uint8_t> FixedFont(int rows, int first, int last, int pitch) {
  std::vector<uint8_t> f(64, 0);
  f[0] = 'F';
  const int header[12] = {rows, 0, 0, 0, pitch, pitch, 0, 0, first, last, first, 1};
  for (int i = 0; i < 12; ++i) put32(f, 64 + 4 * i, static_cast<uint32_t>(header[i]));
  for (int c = first; c <= last; ++c) f.insert(f.end(), static_cast<size_t>(rows), 0xFF);
  return f;
}

TEST_F(DrawingE2E, ATextMilesLongerThanTheScreenDrawsItsFirstGlyphsOnly) {
  // A line of 70,000 glyphs in a font that steps 32,767 pixels per glyph:
  // the text runs far past any coordinate the screen has, left-aligned, and
  // right-aligned back past the left. Left-aligned, the first glyph shows at
  // the box's text origin (4 in from the corner); right-aligned, every glyph
  // starts a whole step left of the one after it, so none reaches the box.
  const std::vector<uint8_t> fonts = FontTable({FixedFont(12, 'A', 'A', 32767)});
  const screens::StringTable strings = screens::Strings({{std::string(70000, 'A')}});
  const Rect left{100, 100, 299, 139}, right{400, 100, 599, 139};
  start({screens::Text(left, strings.offsets[0], kWhite, kBlue, 0x801, 0x11, 8),
         screens::Text(right, strings.offsets[0], kWhite, kBlue, 0x801, 0x12, 8),
         screens::Shape(screens::RECTANGLE, {700, 400, 709, 409}, kRed, kNone)},
        [] { return FB_ShownAt(705, 405) == FB_Rgb(kRed); }, &strings, &fonts, 1);
  ASSERT_TRUE(panel_->running()) << panel_->output();
  EXPECT_TRUE(all(kBlue, 104, 104, 111, 115));
  EXPECT_EQ(count(kBlue, left.left, left.top, left.right, left.bottom), 8 * 12);
  EXPECT_EQ(count(kBlue, 0, 0, 799, 479), 8 * 12);
  EXPECT_EQ(E2E_StrayPixel({left, right, Rect{700, 400, 709, 409}}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(DrawingE2E, SixteenBitTextsAtAnOddOffsetAreLeftOutAndTheRestDraws) {
  // A program of 16-bit texts whose string table holds one text at an even
  // offset and one at an odd one (a broken table: 16-bit characters are
  // whole words). The even one draws; the odd one draws no text at all, and
  // its box and everything after it still draw.
  std::vector<uint8_t> body(8, 0);
  auto word = [&](uint16_t v) {
    body.push_back(static_cast<uint8_t>(v));
    body.push_back(static_cast<uint8_t>(v >> 8));
  };
  word(1);  // segment offset 0: line count, text "AB" from offset 2
  for (char c : {'A', 'B', '\0'}) word(static_cast<uint8_t>(c));
  body.push_back(0);  // one byte: the next text starts at an odd offset
  word(1);            // line count at 9, text from 11
  for (char c : {'A', 'B', '\0'}) word(static_cast<uint8_t>(c));
  body.resize(body.size() + 1, 0);
  put32(body, 0, static_cast<uint32_t>(body.size() - 4));
  screens::StringTable strings;
  strings.body = body;
  const Rect even{100, 100, 299, 139}, odd{400, 100, 599, 139};
  start({screens::Text(even, 2, kWhite, kBlue, 0x805, 0x11, 1), screens::Text(odd, 11, kWhite, kBlue, 0x805, 0x11, 1),
         screens::Shape(screens::RECTANGLE, {700, 400, 709, 409}, kRed, kNone)},
        [] { return FB_ShownAt(705, 405) == FB_Rgb(kRed); }, &strings, nullptr, 0, 0x100);
  ASSERT_TRUE(panel_->running()) << panel_->output();
  // Both frames (1 pixel in the text colour all round); text only in the first.
  const int frame = 2 * (200 + 40) - 4;
  EXPECT_GT(count(kBlue, even.left + 1, even.top + 1, even.right - 1, even.bottom - 1), 20);
  EXPECT_EQ(count(kBlue, odd.left, odd.top, odd.right, odd.bottom), frame);
  EXPECT_EQ(E2E_StrayPixel({even, odd, Rect{700, 400, 709, 409}}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(DrawingE2E, ShapesAndTextsAtTheCoordinateLimitsStayOffTheScreen) {
  // Objects wholly beyond the last coordinates whose pen, insets or text
  // margins reach past them: a rectangle and an ellipse with the widest pen
  // at the right and at the left limit, a line whose inset start lies past
  // the right limit, a centred text whose box lies at the left limit, and a
  // flashing text box with a 3D edge at the right limit. None of them has a
  // pixel on the screen; a flashing twin on the screen shows when the
  // flashing ones have painted their blink.
  using screens::Shape;
  const screens::StringTable strings = screens::Strings({{"AB"}});
  const Rect twin{100, 400, 299, 439};
  start({Shape(screens::RECTANGLE, {32700, 0, 32767, 479}, kRed, kBlue, 1, 255),
         Shape(screens::RECTANGLE, {-32768, 0, -32700, 479}, kRed, kBlue, 1, 255),
         Shape(screens::ELLIPSE, {32700, 100, 32767, 460}, kRed, kBlue, 1, 255),
         Shape(screens::ROUNDED, {-32768, 100, -32700, 460}, kRed, kBlue, 1, 255),
         Shape(screens::LINE_DOWN, {32700, 50, 32767, 50}, kNone, kRed, 0x21).u8(22, 200),
         screens::Text({-32768, 300, -32768, 340}, strings.offsets[0], kNone, kRed, 0x801, 0x24, 1),
         screens::Text({32765, 350, 32767, 390}, strings.offsets[0], kRed, kRed, 0x843, 0x24, 1),
         screens::Text(twin, strings.offsets[0], kWhite, kBlue, 0x803, 0x24, 1),
         Shape(screens::RECTANGLE, {700, 400, 709, 409}, kGreen, kNone)},
        [] { return FB_ShownAt(705, 405) == FB_Rgb(kGreen); }, &strings);
  EXPECT_EQ(count(kRed, 0, 0, 799, 479), 0);
  // The twin's text blinks off and on: the flashing box at the limit has
  // painted both phases by then.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return count(kBlue, twin.left, twin.top, twin.right, twin.bottom) == 0; }))
      << panel_->output();
  EXPECT_EQ(count(kRed, 0, 0, 799, 479), 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return count(kBlue, twin.left, twin.top, twin.right, twin.bottom) > 0; }))
      << panel_->output();
  EXPECT_EQ(count(kRed, 0, 0, 799, 479), 0);
  EXPECT_EQ(E2E_StrayPixel({twin, Rect{700, 400, 709, 409}}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(DrawingE2E, NarrowEllipsesWithAWidePenKeepTheirFillInsideTheirOutline) {
  // Tall narrow ellipses and a rounded rectangle, pen 3 wide in blue, red
  // inside. Each is drawn in a box symmetric about its centre column, so
  // every row must read the same from both sides; no red pixel may lie
  // beside the outline on the outside.
  struct Box {
    Rect r;
    screens::ShapeKind kind;
  } boxes[] = {{{99, 99, 108, 210}, screens::ELLIPSE},
               {{199, 99, 206, 158}, screens::ELLIPSE},
               {{299, 99, 310, 400}, screens::ELLIPSE},
               {{399, 99, 405, 300}, screens::ROUNDED}};
  std::vector<Def> objects;
  std::vector<Rect> rects;
  for (const Box& b : boxes) {
    objects.push_back(screens::Shape(b.kind, b.r, kRed, kBlue, 1, 3));
    rects.push_back(b.r);
  }
  objects.push_back(screens::Shape(screens::RECTANGLE, {700, 400, 709, 409}, kGreen, kNone));
  rects.push_back(Rect{700, 400, 709, 409});
  start(objects, [] { return FB_ShownAt(705, 405) == FB_Rgb(kGreen); });
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(FB_Snapshot(&rgb, &w, &h));
  auto shown = [&](int x, int y) {
    const uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * w + x)];
    return static_cast<long>(p[0] << 16 | p[1] << 8 | p[2]);
  };
  for (const Box& b : boxes) {
    int axis2 = b.r.left + b.r.right;  // twice the centre column
    for (int y = b.r.top; y <= b.r.bottom; ++y) {
      std::string row;
      for (int x = b.r.left; x <= b.r.right; ++x) {
        long c = shown(x, y);
        row += c == FB_Rgb(kBlue) ? '#' : c == FB_Rgb(kRed) ? 'o' : c == FB_Rgb(kWhite) ? '.' : '?';
      }
      std::string mirrored(row.rbegin(), row.rend());
      EXPECT_EQ(row, mirrored) << "row " << y << " of the box at x " << b.r.left << " (centre " << axis2 / 2.0 << ")";
      size_t firstPen = row.find('#'), lastPen = row.rfind('#');
      size_t firstFill = row.find('o'), lastFill = row.rfind('o');
      if (firstFill != std::string::npos) {
        EXPECT_TRUE(firstPen != std::string::npos && firstPen < firstFill && lastFill < lastPen)
            << "fill outside the outline on row " << y << ": " << row;
      }
    }
  }
  EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A shape with a gradient face: mode, lead rows, start and end colours.
Def GradientShape(screens::ShapeKind kind, Rect r, uint16_t mode, uint16_t start, uint16_t end) {
  return screens::Shape(kind, r, 0, kNone).gradientFlag().ownLength(48).u16(18, 32).u16(32, mode).u16(40, end)
      .u16(42, start);
}

// Step j of d from start to end as the gradient layer shows it (the running
// panel composes gradients from a 32-bit layer): channels widened to 8 bits,
// the larger of each pair (both when equal) with its low bits set, each step
// truncated toward zero.
long layerStep(uint16_t s, uint16_t e, int j, int d) {
  auto ch = [&](int shift, int mask, int widen) {
    int a = (s >> shift & mask) << widen, b = (e >> shift & mask) << widen, low = (1 << widen) - 1;
    int wa = a >= b ? a | low : a, wb = b >= a ? b | low : b;
    return wa + (wb - wa) * j / d;
  };
  return ch(11, 0x1F, 3) << 16 | ch(5, 0x3F, 2) << 8 | ch(0, 0x1F, 3);
}

TEST_F(DrawingE2E, GradientFacesCutByTheScreenEdgeKeepTheirRampAndOddSizesStayPlain) {
  // A linear ramp over 100 rows of which the top 50 lie above the screen,
  // one column wide ramp, equal start and end colours, a mode past the last
  // (no fill), a one-row gradient rectangle (no rows to ramp: nothing without
  // a pen) and a mirrored ellipse cut by the right edge.
  const Rect edge{100, -50, 199, 49}, column{300, 100, 300, 149}, flat{400, 100, 449, 149}, none{500, 100, 549, 149},
      row{600, 100, 649, 100}, oval{760, 200, 859, 299};
  start({GradientShape(screens::RECTANGLE, edge, 2, kRed, kBlue),
         GradientShape(screens::RECTANGLE, column, 2, kGreen, kBlue),
         GradientShape(screens::RECTANGLE, flat, 1, kGreen, kGreen),
         GradientShape(screens::RECTANGLE, none, 7, kRed, kBlue), GradientShape(screens::RECTANGLE, row, 2, kRed, kBlue),
         GradientShape(screens::ELLIPSE, oval, 1, kRed, kBlue)},
        [] { return FB_ShownAt(445, 145) == layerStep(kGreen, kGreen, 0, 1) && FB_ShownAt(799, 250) != FB_Rgb(kWhite); });
  for (int y = 0; y <= 49; ++y) {
    SCOPED_TRACE(y);
    EXPECT_TRUE(allRgb(layerStep(kRed, kBlue, y + 50, 99), 100, y, 199, y));
  }
  for (int y = 100; y <= 149; ++y) EXPECT_EQ(FB_ShownAt(300, y), layerStep(kGreen, kBlue, y - 100, 49)) << y;
  // Equal colours: one colour all over, the solid fill's.
  EXPECT_TRUE(allRgb(layerStep(kGreen, kGreen, 0, 1), 400, 100, 449, 149));
  EXPECT_EQ(count(kGreen, 0, 0, 799, 479), 0) << "the layer's colours are not the 16-bit ones";
  // The ellipse: start colour at its top and bottom, end colour towards its
  // middle row, and the same colour on rows mirrored about the middle.
  for (int d = 1; d < 45; ++d) EXPECT_EQ(FB_ShownAt(790, 249 - d), FB_ShownAt(790, 250 + d)) << "row " << 249 - d;
  EXPECT_EQ(E2E_StrayPixel({edge, column, flat, oval}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
