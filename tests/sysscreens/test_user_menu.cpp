// User menus from the screen program's menu section on a real page: the side
// legend, links to menus and screens, fields edited through the keypad,
// access levels, the visibility and select registers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devices/touch.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "data/fld.h"
#include "hmi/objects/kpad.h"
#include "hmi/screen_fixture.h"
#include "sysscreens/usrmgr.h"
#include "users.h"

using namespace screens;

namespace {

constexpr uint16_t kInk = 0x0000, kPaper = 0xFFDF;
constexpr uint16_t kValue = 3000, kVisible = 3100, kSelect = 3200;
constexpr uint16_t reg(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }

// The menu at (100, 60)-(499, 359): title 25 high, rows of 25 from y 101 at
// x 101, side keys at x 444-496 with tops 140 (Up), 195 (Down), 250 (Esc) and
// 305 (Enter).
constexpr uint32_t kAttr = 0x4D1D;  // visible, frame, Enter, chevrons, selectable, bar shown, title, touch
constexpr int kRowX = 101, kRowY = 101, kRowH = 25, kRows = 10;
enum Side { UP = 140, DOWN = 195, ESC = 250, ENTER = 305 };

Def UserMenu(uint32_t attributes = kAttr, uint16_t base = 0) {
  return Def(3, attributes, {100, 60, 499, 359}).u16(18, kPaper).u16(20, kInk).u8(26, 0x21).u8(27, 32).u8(29, 32).u16(
      36, base);
}

class UserMenuTest : public ScreenTest {
 protected:
  // Installs the menu page (screen 1) and a plain screen 2.
  void open(Program p, const Def& menu, const std::vector<std::string>& texts, const users::Table* table = nullptr) {
    Page one, two;
    one.objects = {menu};
    two.index = 1;
    two.colour = 0x07FF;
    p.pages = {one, two};
    strings_ = Strings({texts});
    tables::App app;
    app.screen = Build(p);
    app.strings = strings_.body;
    if (table) app.logins = users::Body(*table);
    tables::Install(app);
    PGM_Create(0);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
    pass();
  }
  void side(Side key) {
    tap(470, key + 26);
    pass(2);
  }
  void touch(int x, int y) {
    tap(x, y);
    pass(2);
  }
  int rowTop(int r) const { return kRowY + kRowH * r; }
  bool rowInverted(int r) const {
    int ink = 0;
    for (int x = kRowX + 2; x < kRowX + 30; ++x) ink += px(x, rowTop(r) + 1) == kInk;
    return ink > 20;
  }
  int selectedRow() const {
    for (int r = 0; r < kRows; ++r)
      if (rowInverted(r)) return r;
    return -1;
  }
  bool rowEmpty(int r) const {
    for (int y = rowTop(r); y < rowTop(r) + kRowH; ++y)
      for (int x = kRowX; x < 430; ++x)
        if (px(x, y) != kPaper) return false;
    return true;
  }
  // Whether row r's label is `label`, drawn again and compared.
  bool labelIs(int r, const char* label) {
    auto band = [&] { return art(kRowX, rowTop(r), kRowX + 200, rowTop(r) + kRowH - 1, kInk); };
    std::vector<std::string> before = band();
    bool inverted = rowInverted(r);
    GDI_SetPen(dc_, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc_, kPaper);
    GDI_Rectangle(dc_, kRowX, rowTop(r), kRowX + 201, rowTop(r) + kRowH);
    GDI_SelectFont(dc_, 32, nullptr, nullptr);
    GDI_SetTextColor(dc_, inverted ? kPaper : kInk);
    GDI_SetFillColor(dc_, inverted ? kInk : kPaper);
    GDI_SetTextAlign(dc_, GDI_TA_LEFT);
    GDI_ByteTextOut(dc_, kRowX + 2, rowTop(r), label);
    std::vector<std::string> want = band();
    if (before != want)
      for (size_t i = 0; i < before.size(); ++i) std::printf("%s | %s\n", before[i].c_str(), want[i].c_str());
    return before == want;
  }
  void keypad(const std::string& keys) {
    GdiRect pad = KPAD_Rect();
    for (char c : keys) {
      uint8_t code = c == '\r' ? 13 : static_cast<uint8_t>(16 + (c - '0'));
      int found = -1;
      for (int i = 0; i < KPAD_KeyCount() && found < 0; ++i)
        if (KPAD_KeyCode(i) == code) found = i;
      ASSERT_GE(found, 0) << c;
      GdiRect k = KPAD_KeyRect(found);
      touch(pad.left + (k.left + k.right) / 2, pad.top + (k.top + k.bottom) / 2);
    }
  }
  void ascii(uint16_t code) {
    GdiRect pad = ASCKPD_Rect();
    for (int i = 0; i < ASCKPD_KeyCount(); ++i) {
      if (ASCKPD_KeyCode(i) != code) continue;
      GdiRect k = ASCKPD_KeyRect(i);
      touch(pad.left + (k.left + k.right) / 2, pad.top + (k.top + k.bottom) / 2);
      return;
    }
    FAIL() << "no key " << code;
  }
  StringTable strings_;
};

TEST_F(UserMenuTest, SideKeysWalkLinksEditFieldsAndSwitchScreens) {
  const std::vector<std::string> texts = {"Title", "Speed", "More", "Screen 2", "Inside", "Home"};
  auto t = Strings({texts}).offsets;
  Program p;
  p.menuFields = {MenuField(1, 4, 0, 0, 9999, 16, reg(kValue))};
  p.menus = {MenuPage{0, -1, {{1, 0, t[1], 0}, {2, 1, t[2]}, {0x8004, 2, t[3]}}},
             MenuPage{0, -1, {{0, 0, t[4]}, {4, 1, t[5]}}}};
  open(p, UserMenu(), texts);
  EXPECT_EQ(selectedRow(), 0) << "the bar is shown from the start";
  EXPECT_TRUE(labelIs(1, "More"));

  side(ENTER);  // Speed: the numeric keypad
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  keypad("42\r");
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(plc_reg[kValue], 42);
  EXPECT_EQ(selectedRow(), 0) << "back on the same page and row";

  side(DOWN);
  side(ENTER);  // More
  EXPECT_TRUE(labelIs(0, "Inside"));
  EXPECT_EQ(selectedRow(), 1) << "the first selectable item";
  side(ESC);
  EXPECT_TRUE(labelIs(0, "Speed"));
  EXPECT_EQ(selectedRow(), 1) << "More again";

  side(DOWN);
  side(ENTER);  // Screen 2, pushed on the history
  pass();
  EXPECT_EQ(SysReg(1), 2);
  EXPECT_EQ(px(600, 450), 0x07FF);
}

// A text field of the longest length, 255 characters, takes what is typed
// through the keyboard: its editor's length byte used to wrap to 0, which
// left room for one character only.
TEST_F(UserMenuTest, TheLongestTextFieldTakesWhatIsTyped) {
  const std::vector<std::string> texts = {"Title", "Name"};
  auto t = Strings({texts}).offsets;
  Program p;
  p.menuFields = {MenuField(FLD_TEXT, 255, 0, 0, 0, 16, reg(kValue))};
  p.menus = {MenuPage{0, -1, {{1, 0, t[1], 0}}}};
  open(p, UserMenu(), texts);
  side(ENTER);
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  for (uint16_t c : {'Q', 'W', 'E'}) ascii(c);
  ascii(FLDK_ENTER);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  char text[256] = {};
  std::memcpy(text, &plc_reg[kValue], 255);
  EXPECT_STREQ(text, "qwe");
}

// A number its 16-bit register cannot hold is not stored (the register would
// keep its low bits, another number); one within the register's range is.
TEST_F(UserMenuTest, ANumberPastItsRegistersRangeIsNotStored) {
  const std::vector<std::string> texts = {"Title", "Speed"};
  auto t = Strings({texts}).offsets;
  Program p;
  p.menuFields = {MenuField(1, 5, 0, 0, 99999, 0x50, reg(kValue))};
  p.menus = {MenuPage{0, -1, {{1, 0, t[1], 0}}}};
  open(p, UserMenu(), texts);
  plc_reg[kValue] = 7;
  for (const char* typed : {"99999\r", "65536\r"}) {
    SCOPED_TRACE(typed);
    side(ENTER);
    ASSERT_EQ(OBJM_MorphDepth(), 1);
    keypad(typed);
    EXPECT_EQ(OBJM_MorphDepth(), 0);
    EXPECT_EQ(plc_reg[kValue], 7);
  }
  side(ENTER);
  keypad("65535\r");
  EXPECT_EQ(plc_reg[kValue], 65535);
}

TEST_F(UserMenuTest, AFirstSelectableItemBeyondTheWindowGivesNoSelection) {
  const std::vector<std::string> texts = {"Title", "Line", "Go"};
  auto t = Strings({texts}).offsets;
  Program p;
  MenuPage m;
  for (int i = 0; i < 12; ++i) m.items.push_back({0, 0, t[1]});
  m.items.push_back({4, 2, t[2]});
  p.menus = {m};
  open(p, UserMenu(), texts);
  EXPECT_EQ(selectedRow(), -1);
  side(DOWN);
  side(DOWN);
  side(DOWN);
  EXPECT_TRUE(labelIs(9, "Go"));
  EXPECT_EQ(selectedRow(), 9);
}

TEST_F(UserMenuTest, AccessLevelRefusesTouchesUntilALogin) {
  const std::vector<std::string> texts = {"Title", "Go"};
  Program p;
  p.menus = {MenuPage{0, -1, {{4, 2, Strings({texts}).offsets[1]}}}};
  users::Table table{0x02, 60, 0, 0, -1, {{2, 0, 3, "ann", "pw3"}}};
  open(p, UserMenu().access(3), texts, &table);
  beep_count = 0;
  side(ENTER);
  EXPECT_EQ(beep_count, 125);
  EXPECT_TRUE(OBJM_DeniedShown());
  EXPECT_EQ(SysReg(1), 1);
  touch(400, 296);  // OK of the box
  ASSERT_FALSE(OBJM_DeniedShown());
  ASSERT_EQ(ValidateUser("ann", "pw3"), 1);
  side(ENTER);  // activates the menu
  side(ENTER);
  pass();
  EXPECT_FALSE(OBJM_DeniedShown());
  EXPECT_EQ(SysReg(1), 2);
}

// An edit opened under a login that ends meanwhile (the idle time-out)
// writes nothing on Enter: the menu is protected.
TEST_F(UserMenuTest, AnEditWhoseLoginEndedWritesNothing) {
  const std::vector<std::string> texts = {"Title", "Speed"};
  auto t = Strings({texts}).offsets;
  Program p;
  p.menuFields = {MenuField(1, 4, 0, 0, 9999, 16, reg(kValue))};
  p.menus = {MenuPage{0, -1, {{1, 0, t[1], 0}}}};
  users::Table table{0x02, 2, 0, 0, -1, {{2, 0, 3, "ann", "pw3"}}};
  open(p, UserMenu().access(3), texts, &table);
  plc_reg[kValue] = 7;
  ASSERT_EQ(ValidateUser("ann", "pw3"), 1);
  side(ENTER);  // activates the menu
  side(ENTER);  // Speed: the numeric keypad
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  keypad("42");
  advanceCounts(30001);  // the time-out is 2 s
  pass();
  ASSERT_EQ(UserLoggedIn, 0);
  beep_count = 0;
  keypad("\r");
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(plc_reg[kValue], 7);
  EXPECT_EQ(beep_count, 125);
}

TEST_F(UserMenuTest, TheVisibilityRegisterShowsItemsByTheirBits) {
  const std::vector<std::string> texts = {"Title", "Alpha", "Beta", "Gamma"};
  auto t = Strings({texts}).offsets;
  Program p;
  p.menus = {MenuPage{2, -1, {{4, 2, t[1]}, {4, 2, t[2]}, {4, 2, t[3]}}, reg(kVisible)}};
  plc_reg[kVisible] = 0;
  open(p, UserMenu(), texts);
  EXPECT_TRUE(rowEmpty(0));
  EXPECT_EQ(selectedRow(), -1);
  plc_reg[kVisible] = 0x4;
  pass();
  EXPECT_TRUE(labelIs(0, "Gamma"));
  EXPECT_TRUE(rowEmpty(1));
  plc_reg[kVisible] = 0x5;
  pass();
  EXPECT_TRUE(labelIs(0, "Alpha"));
  EXPECT_TRUE(labelIs(1, "Gamma"));
}

TEST_F(UserMenuTest, TheSelectRegisterChoosesAmongTheMenus) {
  const std::vector<std::string> texts = {"Title", "To one", "In one", "In two"};
  auto t = Strings({texts}).offsets;
  Program p;
  p.menus = {MenuPage{0, -1, {{2, 1, t[1]}}}, MenuPage{0, -1, {{4, 2, t[2]}}}, MenuPage{0, -1, {{4, 2, t[3]}}}};
  Def menu = UserMenu().u8(28, 3).u16(32, reg(kSelect)).u8(34, 0x50);
  open(p, menu, texts);
  EXPECT_TRUE(labelIs(0, "To one"));
  plc_reg[kSelect] = 2;
  pass();
  EXPECT_TRUE(labelIs(0, "In two"));
  EXPECT_EQ(selectedRow(), -1) << "a chosen menu starts without selection";
  plc_reg[kSelect] = 3;  // not below the menu count
  pass();
  EXPECT_TRUE(labelIs(0, "In two"));
  plc_reg[kSelect] = 0;
  pass();
  side(DOWN);
  side(ENTER);
  EXPECT_TRUE(labelIs(0, "In one"));
  EXPECT_EQ(plc_reg[kSelect], 1) << "a link writes the menu it opened";
}

TEST_F(UserMenuTest, AKeypadEditWithAFullStackIsRefused) {
  const std::vector<std::string> texts = {"Title", "Again", "Speed"};
  auto t = Strings({texts}).offsets;
  Program p;
  p.menuFields = {MenuField(1, 4, 0, 0, 9999, 16, reg(kValue))};
  p.menus = {MenuPage{0, -1, {{2, 0, t[1]}, {1, 0, t[2], 0}}}};  // Again (itself), Speed
  open(p, UserMenu(), texts);
  for (int i = 0; i < 9; ++i) side(ENTER);  // the ninth link has no room and is ignored
  side(DOWN);
  beep_count = 0;
  side(ENTER);
  EXPECT_EQ(beep_count, 50);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  for (int i = 0; i < 8; ++i) side(ESC);
  side(DOWN);
  side(ENTER);
  EXPECT_EQ(OBJM_MorphDepth(), 1) << "at level 0 the keypad opens";
}

TEST_F(UserMenuTest, BarsAreAdjustedInPlaceAndWrittenAtEachStep) {
  const std::vector<std::string> texts = {"Title", "Level"};
  Program p;
  p.menuFields = {MenuField(13, 5, 0, 0, 100, 16, reg(kValue))};
  p.menus = {MenuPage{0, -1, {{1, 0, Strings({texts}).offsets[1], 0}}}};
  plc_reg[kValue] = 40;
  open(p, UserMenu(), texts);
  side(ENTER);
  EXPECT_EQ(OBJM_MorphDepth(), 0) << "in place";
  side(UP);
  EXPECT_EQ(plc_reg[kValue], 44) << "11 of 25 steps";
  side(UP);
  EXPECT_EQ(plc_reg[kValue], 48);
  side(ESC);
  EXPECT_EQ(plc_reg[kValue], 40) << "Escape writes the value back";
  // The end of an edit gives up the focus: a touch takes it again.
  side(ENTER);
  side(ENTER);
  side(DOWN);
  side(ENTER);
  EXPECT_EQ(plc_reg[kValue], 36);
}

// Counts and offsets the program does not hold give empty items, never reads
// past it.
TEST_F(UserMenuTest, ItemsOutsideTheProgramAreEmpty) {
  const std::vector<std::string> texts = {"Title", "Alpha"};
  Program p;
  p.menuFields = {MenuField(1, 4, 0, 0, 9999, 16, reg(kValue))};
  // A count of 40 with two items in the program, the second with a field
  // offset past its end.
  p.menus = {MenuPage{0, 40, {{1, 0, Strings({texts}).offsets[1], 0}, {4, 2, 0}}}};
  Page one, two;
  one.objects = {UserMenu()};
  two.index = 1;
  p.pages = {one, two};
  Body body = Build(p);
  size_t field = body.size() - 4 - 12 + 8;  // before the section's one offset
  for (int b = 0; b < 4; ++b) body[field + b] = 0xFF;
  tables::App app;
  app.screen = body;
  app.strings = Strings({texts}).body;
  tables::Install(app);
  PGM_Create(0);
  pass(2);
  ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
  EXPECT_TRUE(labelIs(0, "Alpha"));
  EXPECT_TRUE(rowEmpty(2));
  // Down twice stays on the screen link (no items after the two present).
  side(DOWN);
  side(DOWN);
  side(ENTER);
  pass();
  EXPECT_EQ(SysReg(1), 2);
}

TEST_F(UserMenuTest, AValueWithUnitsPast255CharactersEndsThePass) {
  for (size_t units : {200u, 254u}) {
    SCOPED_TRACE(units);
    std::vector<std::string> texts = {"Title", "Speed", std::string(units, 'u'), "After"};
    auto t = Strings({texts}).offsets;
    Program p;
    p.menuFields = {MenuField(1, 2, 0, 0, 99, 16, reg(kValue), 0, 0, t[2])};
    p.menus = {MenuPage{0, -1, {{0x4000, 0, t[1], 0}, {4, 2, t[3]}}}};
    open(p, UserMenu(), texts);
    plc_reg[kValue] = 12;
    pass();
    EXPECT_EQ(rowEmpty(1), units + 2 > 255) << "the row after the long value";
  }
}

}  // namespace
