// Data-entry fields, the numeric keypad and the on-screen keyboard on a real page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "data/fld.h"
#include "data/recipe.h"
#include "devices/touch.h"
#include "graphics/gdi_font.h"
#include "hmi/objects/kpad.h"
#include "iec/corvane.h"
#include "screen_fixture.h"
#include "support/tables.h"
#include "sysscreens/users.h"
#include "sysscreens/usrmgr.h"

using namespace screens;

namespace {

// Register word the fields and switches under test are linked to. The longest text used here is
// 100 bytes and fills words 3000 to 3049, so it stays clear of the control word at 3100 and the
// product word at 3200.
constexpr uint16_t kWord = 3000;
constexpr uint16_t kCtrl = 3100;

// Turns a word number into the bit address that links carry: 1024 plus 16 bits per word, so word
// 3000 becomes 49024. The result has to fit 16 bits, which makes 4031 the highest word this helper
// can address.
uint16_t addr(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }

// A data-entry definition: field type, digits, decimals, value link.
Def Edit(Rect r, uint8_t fieldType, uint8_t length, uint8_t decimals, uint16_t link, uint8_t width,
         uint32_t min = 0, uint32_t max = 0xFFFFFFFF, uint32_t attributes = 0x0105) {
  // The offsets below are byte positions in the object's definition. Tests set further fields on
  // the returned Def before opening it. The default attributes 0x0105 make a field that answers
  // touches; without the 0x0100 bit (0x0005) it is only a display.
  Def d(2, attributes, r);
  d.u16(18, 0xFFDF).u16(20, 0x0000).u16(32, 0x0000).u16(34, link).u8(36, width);
  d.u32(40, min).u32(44, max).u16(56, fieldType).u8(59, length).u8(60, decimals).u8(61, 0);
  return d;
}

class EntryTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    FLD_Init();
    TCH_BeepEnable(1);
  }
  // Forgets the running program so that the next open loads afresh.
  void restart() {
    // A test that opens several screens must call this before each further open(). The state is
    // set to PGM_INIT last, after the object manager and program have been reset, and the pass()
    // inside open() then starts the new program.
    SYS_ResetRCBs(2);
    OBJM_Init();
    PGM_Create(1);
    PGM_state = PGM_INIT;
  }
  // Installs one page and runs one pass, which must already bring the program to RUNNING. A failed
  // ASSERT leaves only this helper and not the calling test, so the test's later lines still run
  // and may report further errors.
  void open(std::vector<Def> objects, const Body& strings = {}) {
    Program p;
    Page page;
    page.objects = std::move(objects);
    p.pages = {page};
    install(p, strings);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
  }
  // Taps key i of the numeric keypad.
  void key(uint8_t code) {
    // Key rectangles are relative to the keypad, so the middle of the key is shifted by the
    // keypad's own corner before it is tapped. The argument is a key code and not an index; the
    // first key with that code is used, and an absent code fails the test.
    GdiRect pad = KPAD_Rect();
    for (int i = 0; i < KPAD_KeyCount(); ++i) {
      if (KPAD_KeyCode(i) != code) continue;
      GdiRect k = KPAD_KeyRect(i);
      tap(pad.left + (k.left + k.right) / 2, pad.top + (k.top + k.bottom) / 2);
      pass(2);
      return;
    }
    FAIL() << "no key " << int(code);
  }
  // Same search for the on-screen keyboard. The code names the key and not the character it
  // produces: 'M' types a small m when neither shift nor caps is on, and '1' after shift types an
  // exclamation mark.
  void ascii(uint16_t code) {
    GdiRect pad = ASCKPD_Rect();
    for (int i = 0; i < ASCKPD_KeyCount(); ++i) {
      if (ASCKPD_KeyCode(i) != code) continue;
      GdiRect k = ASCKPD_KeyRect(i);
      tap(pad.left + (k.left + k.right) / 2, pad.top + (k.top + k.bottom) / 2);
      pass(2);
      return;
    }
    FAIL() << "no key " << code;
  }
  static uint8_t dg(int n) { return static_cast<uint8_t>(FLDK_DIGIT0 + n); }
  uint32_t dword(uint16_t w) { return plc_reg[w] | static_cast<uint32_t>(plc_reg[w + 1]) << 16; }
};

// Both windows sit centred on the 800 x 480 screen: the keypad leaves 126 at the left and 800 -
// 674 = 126 at the right, 11 above and 480 - 469 = 11 below. The keyboard leaves 80 on either side
// and uses the full height.
TEST_F(EntryTest, KeypadGeometryAt800x480) {
  GdiRect k = KPAD_Rect();
  EXPECT_EQ(k.left, 126);
  EXPECT_EQ(k.top, 11);
  EXPECT_EQ(k.right, 674);
  EXPECT_EQ(k.bottom, 469);
  GdiRect a = ASCKPD_Rect();
  EXPECT_EQ(a.left, 80);
  EXPECT_EQ(a.top, 0);
  EXPECT_EQ(a.right, 720);
  EXPECT_EQ(a.bottom, 480);
}

TEST_F(EntryTest, EnableMasksAndTitles) {
  // Key 0 is the top bit of the mask, so key i is read from bit 31 - i; key 10, for example, is
  // bit 21.
  auto on = [](int type, int index) { return (KPAD_EnableMask(type) >> (31 - index)) & 1; };
  // Binary: only 1 and 0 among the digits, arrows, Esc and Enter.
  for (int i = 0; i < 18; ++i) {
    // Index 0 is the key "1" and index 10 the key "0". Indices 1 to 9 and 11 must be off, and
    // everything from 12 up stays on.
    bool want = i == 0 || i == 10 || i >= 12;
    EXPECT_EQ(on(FLD_BINARY, i), want ? 1u : 0u) << i;
  }
  EXPECT_EQ(on(FLD_SIGNED, 9), 1u);
  EXPECT_EQ(on(FLD_SIGNED, 11), 0u);
  EXPECT_EQ(on(FLD_REAL, 12), 0u);
  EXPECT_EQ(on(FLD_ENUM, 12), 1u);
  EXPECT_EQ(on(FLD_ENUM, 13), 0u);
  EXPECT_EQ(on(FLD_PASSWORD, 13), 0u);
  EXPECT_EQ(on(FLD_IP, 11), 1u);
  EXPECT_EQ(on(FLD_IP, 9), 0u);
  EXPECT_STREQ(KPAD_DefaultTitle(FLD_LREAL), "Numeric Data");
  EXPECT_STREQ(KPAD_DefaultTitle(FLD_SECTIMER), "Timer Data");
  EXPECT_STREQ(KPAD_DefaultTitle(FLD_IP), "IP Address");
  // A user field has no default title. The result is a null pointer and not an empty string, so it
  // is compared as a pointer.
  EXPECT_EQ(KPAD_DefaultTitle(FLD_USER), nullptr);
}

TEST_F(EntryTest, TouchOpensKeypadAndEnterWritesTheRegister) {
  plc_reg[kWord] = 42;
  open({Edit({100, 100, 299, 149}, FLD_UNSIGNED, 5, 0, addr(kWord), 0x50, 0, 60000)});
  tap(150, 120);
  pass(2);
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  // The old 42 followed by 123 would give 42123, which fits both the five digits and the limit of
  // 60000. Reading back exactly 123 therefore shows that the first digit replaces the old value
  // instead of being appended to it.
  for (uint8_t k : {dg(1), dg(2), dg(3)}) key(k);
  EXPECT_EQ(plc_reg[kWord], 42) << "nothing written before Enter";
  key(FLDK_ENTER);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(plc_reg[kWord], 123);
}

TEST_F(EntryTest, OutOfRangeEnterWritesNothing) {
  plc_reg[kWord] = 42;
  open({Edit({100, 100, 299, 149}, FLD_UNSIGNED, 5, 0, addr(kWord), 0x50, 0, 100)});
  tap(150, 120);
  pass(2);
  // 500 is above the field's maximum of 100. The register is changed to 77 before Enter so that
  // the test can tell "nothing written" from "the old 42 written back", which would look the same
  // without that change.
  for (uint8_t k : {dg(5), dg(0), dg(0)}) key(k);
  plc_reg[kWord] = 77;  // written meanwhile by the ladder
  key(FLDK_ENTER);
  EXPECT_EQ(OBJM_MorphDepth(), 0) << "the keypad closes";
  EXPECT_EQ(plc_reg[kWord], 77) << "what the ladder wrote stays";
}

// A protected field's keypad stays open while the login it was opened under
// ends (the idle time-out): its Enter then writes nothing, as a touch on the
// field would now be refused.
TEST_F(EntryTest, EnterAfterTheLoginEndedWritesNothing) {
  // Set up by hand because open() installs only a screen, while this test also needs a login table
  // beside it. The field asks for access 3.
  Program p;
  Page page;
  page.objects = {Edit({100, 100, 299, 149}, FLD_UNSIGNED, 5, 0, addr(kWord), 0x50, 0, 60000).access(3)};
  p.pages = {page};
  tables::App app;
  app.screen = Build(p);
  app.logins = users::Body(users::Table{0x02, 2, 0, 0, -1, {{2, 0, 3, "ann", "a"}}});
  tables::Install(app);
  pass();
  ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
  plc_reg[kWord] = 42;
  // The first round keeps the login and must write 123, which proves that the key sequence works;
  // only then does the 42 in the second round mean that the write was refused.
  for (bool timedOut : {false, true}) {
    SCOPED_TRACE(timedOut ? "login ended" : "logged in");
    USRMGR_logout();
    ASSERT_EQ(ValidateUser("ann", "a"), 1);
    tap(150, 120);
    pass(2);
    ASSERT_EQ(OBJM_MorphDepth(), 1);
    for (uint8_t k : {dg(1), dg(2), dg(3)}) key(k);
    if (timedOut) {
      // 10000 counts make one second, so this is just over 3 s and past the time-out. The pass
      // that follows lets the program notice it, and the check on UserLoggedIn makes sure the
      // login really ended before Enter is pressed.
      advanceCounts(30001);  // the time-out is 2 s
      pass();
      ASSERT_EQ(UserLoggedIn, 0);
    }
    key(FLDK_ENTER);
    EXPECT_EQ(OBJM_MorphDepth(), 0) << "the keypad closes";
    EXPECT_EQ(plc_reg[kWord], timedOut ? 42 : 123);
    plc_reg[kWord] = 42;
    pass(20);
  }
}

TEST_F(EntryTest, RefreshEveryFifteenTicksAndNotEditable) {
  plc_reg[kWord] = 1;
  open({Edit({100, 100, 299, 149}, FLD_UNSIGNED, 5, 0, addr(kWord), 0x50, 0, 60000, 0x0005)});
  ObjData* rec = doTbl[0].record;
  // The record of a data-entry object is read as a KeypadClient throughout these tests. Fetch the
  // pointer after the page is open, since it belongs to the running object.
  auto* kc = reinterpret_cast<KeypadClient*>(rec);
  EXPECT_STREQ(kc->fld.text, "1");
  plc_reg[kWord] = 2;
  uint16_t t0 = sysTic;
  EXPECT_EQ(doTbl[0].Signal(doTbl[0].definition, rec, OBJ_SIG_UPDATE, 0) & OBJ_RES_CHANGED, 0)
      << "within 15 ticks of the last read";
  // sysTic is set by hand, so exactly 15 ticks lie between the two reads. The cast keeps the sum
  // in 16 bits, letting the count wrap past 65535 as the counter itself does.
  sysTic = static_cast<uint16_t>(t0 + 15);
  EXPECT_NE(doTbl[0].Signal(doTbl[0].definition, rec, OBJ_SIG_UPDATE, 0) & OBJ_RES_CHANGED, 0);
  EXPECT_STREQ(kc->fld.text, "2");
  plc_reg[kWord] = 3;
  // No tick has passed since the last read, so only the argument 1 can have caused this refresh.
  // Tests that need the field to follow a register at once use the same argument.
  EXPECT_NE(doTbl[0].Signal(doTbl[0].definition, rec, OBJ_SIG_UPDATE, 1) & OBJ_RES_CHANGED, 0) << "forced";
  // Not selectable: Activate beeps 50 and answers 0x0002.
  TCH_BeepEnable(1);
  EXPECT_EQ(doTbl[0].Signal(doTbl[0].definition, rec, OBJ_SIG_ACTIVATE, 0), 0x0002);
}

TEST_F(EntryTest, ExternalRegisterWithoutDataShowsStars) {
  // A program-wide external reference: address with bit 31 set, slot 5.
  Program p;
  p.extRefs = {0x80000005u};
  Page page;
  page.objects = {Edit({100, 100, 299, 149}, FLD_UNSIGNED, 4, 0, 2, 0x50)};
  p.pages = {page};
  Body first = Build(p);  // the page resolves its links through the program's table
  // The program is built twice. The first build only shows where the reference table landed, as a
  // little-endian offset in bytes 44 to 47; the page is pointed at it and install() builds again.
  // This relies on the table keeping its place between the two builds. The cast keeps the top byte
  // from being shifted into a sign bit.
  p.pages[0].extRef = first[44] | first[45] << 8 | first[46] << 16 | static_cast<uint32_t>(first[47]) << 24;
  // Row 5 is the slot in the low bits of the reference 0x80000005. A non-zero status here marks
  // its data as missing.
  Ext_Obj_Comm_Status[5][2] = 1;
  install(p);
  pass();
  ASSERT_EQ(PGM_state, PGM_RUNNING);
  auto* kc0 = reinterpret_cast<KeypadClient*>(doTbl[0].record);
  doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_UPDATE, 1);
  EXPECT_STREQ(kc0->fld.text, "0") << "the header does not ask for stars";
  PGM_bShowAsterixForNodata = 1;
  auto* kc = reinterpret_cast<KeypadClient*>(doTbl[0].record);
  doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_UPDATE, 1);
  EXPECT_EQ(kc->fld.noData, FLDN_EXTERNAL | FLDN_NO_DATA);
  // One star for each of the field's four digits.
  EXPECT_STREQ(kc->fld.text, "****");
  // These are global variables and not fixture members, so the test sets them back itself and
  // later tests do not start with stars or a failed slot.
  Ext_Obj_Comm_Status[5][2] = 0;
  PGM_bShowAsterixForNodata = 0;
}

TEST_F(EntryTest, EnumerationTableOutsideTheTextTablesHasNoEntries) {
  // An offset 16 bytes below the end of the 32-bit range: adding 16 to it gives 0, so a bounds
  // test that adds before it compares would let it through. The field must end up with no table
  // and an empty text.
  open({Edit({100, 100, 299, 149}, FLD_ENUM, 8, 0, addr(kWord), 0x50).u32(48, 0xFFFFFFF0u)});
  auto* kc = reinterpret_cast<KeypadClient*>(doTbl[0].record);
  EXPECT_EQ(kc->fld.table, nullptr);
  EXPECT_STREQ(kc->fld.text, "");
  EXPECT_EQ(FLD_EnumTable(0xFFFFFFF0u), nullptr);
}

TEST_F(EntryTest, HeldKeyRepeatsAfterOneSecondThenEveryTenTicks) {
  plc_reg[kWord] = 0;
  open({Edit({100, 100, 299, 149}, FLD_UNSIGNED, 9, 0, addr(kWord), 0x50)});
  tap(150, 120);
  pass(2);
  auto* kc = reinterpret_cast<KeypadClient*>(doTbl[0].record);
  GdiRect pad = KPAD_Rect();
  GdiRect k1 = KPAD_KeyRect(0);  // "1"
  // The key is pressed and never lifted, so each later digit comes from the repeat alone. The
  // field has nine digits, leaving room for 1, 11 and 111.
  KEY_Press(512, pad.left + k1.left + 10, pad.top + k1.top + 10);
  pass();
  EXPECT_EQ(kc->fld.editValue, 1u);
  uint16_t t0 = sysTic;
  sysTic = static_cast<uint16_t>(t0 + 99);
  pass();
  EXPECT_EQ(kc->fld.editValue, 1u);
  sysTic = static_cast<uint16_t>(t0 + 100);
  pass();
  EXPECT_EQ(kc->fld.editValue, 11u) << "first repeat after 100 ticks";
  sysTic = static_cast<uint16_t>(t0 + 109);
  pass();
  EXPECT_EQ(kc->fld.editValue, 11u);
  sysTic = static_cast<uint16_t>(t0 + 110);
  pass();
  EXPECT_EQ(kc->fld.editValue, 111u) << "then every 10";
}

TEST_F(EntryTest, CountdownCancelsAfterThirtySeconds) {
  plc_reg[kWord] = 5;
  Def d = Edit({100, 100, 299, 149}, FLD_UNSIGNED, 4, 0, addr(kWord), 0x50);
  d.u8(58, FLDF_COUNTDOWN);
  open({d});
  tap(150, 120);
  pass(2);
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  key(dg(7));
  for (int s = 0; s < 30; ++s) {
    // One count more than a second, so that each pass sees a full second gone. The keypad must
    // survive 30 such steps and close on the 31st, and the typed 7 is dropped with it.
    advanceCounts(10001);
    pass();
    ASSERT_EQ(OBJM_MorphDepth(), 1) << "second " << s;
  }
  advanceCounts(10001);
  pass(2);
  EXPECT_EQ(OBJM_MorphDepth(), 0) << "Escape sent at :00";
  EXPECT_EQ(plc_reg[kWord], 5);
}

TEST_F(EntryTest, TextFieldThroughTheKeyboard) {
  // Text of 8 characters at word kWord + 1, the cursor word before it.
  std::memcpy(&plc_reg[kWord + 1], "ab\0\0\0\0\0\0", 8);
  // The 0x12 in the low byte is a marker: storing the cursor position must change only the high
  // byte of this word.
  plc_reg[kWord] = 0x0012;
  open({Edit({100, 100, 299, 149}, FLD_TEXT, 8, 0, addr(kWord + 1), 0, 0, 0, 0x20105)});
  tap(150, 120);
  pass(2);
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  ascii('Q');            // replaces the selected text
  // Caps stays on to the end, while shift serves one key: Q gives q, then Q with caps, then q with
  // caps and shift. The digit key ignores caps, so the last two keys give ! and then 1.
  ascii(FLDK_CAPS);
  ascii('Q');
  ascii(FLDK_SHIFT);
  ascii('Q');            // shift with caps: small
  ascii(FLDK_SHIFT);
  ascii('1');            // shift: '!'
  ascii('1');            // the shift was one-shot
  ascii(FLDK_ENTER);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  // One byte more than the field's eight, kept at zero, so the copy is terminated even if all
  // eight characters are used.
  char text[9] = {};
  std::memcpy(text, &plc_reg[kWord + 1], 8);
  EXPECT_STREQ(text, "qQq!1");
  EXPECT_EQ(plc_reg[kWord] & 0xFF, 0x12) << "low byte kept";
  EXPECT_EQ(plc_reg[kWord] >> 8, 5) << "cursor position in the high byte";
}

// Recipe table with one recipe: constant name "Mix", the product number in
// word kProduct.
constexpr uint16_t kProduct = 3200;
tables::Body RecipeTable() {
  // Layout of the 96 bytes: a header, the offset table at 8, the recipe at 16, its name at 64 and
  // its path at 72. Offsets count from the start of the table and are stored low byte first. Both
  // strings are copied with their terminating zero, 4 and 11 bytes.
  tables::Body d(96, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  d[2] = 1;          // one recipe
  put32(4, 8);       // offset table at 8
  put32(8, 16);      // recipe 0 at 16
  d[16 + 4] = 1;     // columns
  put32(16 + 16, addr(kProduct));
  put32(16 + 24, 64);
  put32(16 + 32, 72);
  std::memcpy(&d[64], "Mix", 4);
  std::memcpy(&d[72], "A:\\mix.csv", 11);
  return d;
}

class RecipeFieldTest : public EntryTest {
 protected:
  // A recipe field on word kWord with the given options; not selectable.
  void openRecipe(uint16_t options) {
    // Set the trigger register before calling this: loading the page already reads the field, and
    // the tests start from a trigger of 0 so that the next non-zero value counts as a rise.
    tables::App app;
    Program p;
    Page page;
    Def d = Edit({100, 100, 299, 149}, FLD_RECIPE, 16, 0, addr(kWord), 0x50, 0, 0, 0x0005);
    d.u16(38, options).u32(52, 0);
    page.objects = {d};
    p.pages = {page};
    app.screen = Build(p);
    app.recipes = RecipeTable();
    tables::Install(app);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
  }
  // Forced with argument 1, so a test can change a register and look at the result at once without
  // moving the clock by 15 ticks.
  uint16_t update() { return doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_UPDATE, 1); }
  const char* text() { return reinterpret_cast<KeypadClient*>(doTbl[0].record)->fld.text; }
};

TEST_F(RecipeFieldTest, TriggerOpensThePopUpOnlyFromZero) {
  plc_reg[kWord] = 0;
  openRecipe(0x0001);
  EXPECT_EQ(update() & OBJ_RES_MORPH, 0);
  plc_reg[kWord] = 1;
  EXPECT_EQ(update(), OBJ_RES_MORPH | OBJ_RES_CHANGED);
  plc_reg[kWord] = 2;
  EXPECT_EQ(update() & OBJ_RES_MORPH, 0) << "still non-zero";
  plc_reg[kWord] = 0x0100;  // only the high byte: the trigger byte is 0
  EXPECT_EQ(update() & OBJ_RES_MORPH, 0);
  plc_reg[kWord] = 3;
  EXPECT_EQ(update() & OBJ_RES_MORPH, OBJ_RES_MORPH) << "again after returning to 0";
  EXPECT_STREQ(text(), "") << "the name is not asked for";
}

TEST_F(RecipeFieldTest, WithoutPopUpModeShowsTheConstantName) {
  plc_reg[kWord] = 0;
  openRecipe(0x0008);  // no pop-up mode: name only, constant
  plc_reg[kWord] = 1;
  EXPECT_EQ(update() & OBJ_RES_MORPH, 0);
  EXPECT_STREQ(text(), "Mix");
}

TEST_F(RecipeFieldTest, NameFromTheProductRegisterInPopUpModes) {
  plc_reg[kWord] = 0;
  plc_reg[kProduct] = 7;
  // Both option bits together, pop-up and name. The name then comes from the product register, 7
  // as "7" and 0 as "None", while GetRecipeNamePath called directly below still gives the constant
  // "Mix".
  openRecipe(0x0009);
  update();
  EXPECT_STREQ(text(), "7");
  plc_reg[kProduct] = 0;
  update();
  EXPECT_STREQ(text(), "None");
  char name[8];
  const char* path = nullptr;
  EXPECT_EQ(GetRecipeNamePath(0, name, sizeof name, &path, 1), 1);
  EXPECT_STREQ(name, "Mix");
  EXPECT_STREQ(path, "A:\\mix.csv");
  // There is only recipe 0, so the answer is 0, yet the buffer is still filled with a substitute
  // name. Eight bytes hold seven characters and the terminator, hence "Config " with its blank. A
  // null path pointer is accepted.
  EXPECT_EQ(GetRecipeNamePath(1, name, sizeof name, nullptr, 1), 0);
  EXPECT_STREQ(name, "Config ") << "cut to the caller's buffer";
}

TEST_F(EntryTest, KeyboardWindowFollowsTouchesAndLeft) {
  // 100 characters: far wider than the keyboard's display.
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
  std::memcpy(&plc_reg[kWord], text.data(), 100);
  open({Edit({100, 100, 299, 149}, FLD_TEXT, 100, 0, addr(kWord), 0, 0, 0, 0x0105)});
  tap(150, 120);
  pass(2);
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  auto* kc = reinterpret_cast<KeypadClient*>(doTbl[0].record);
  ASSERT_EQ(kc->fld.state, FLDS_SELECTED);
  GdiRect pad = ASCKPD_Rect();
  int fontW = 0;
  // Repeats the keyboard's choice of font by text length: font 2 for these 100 characters. If the
  // two differ, the measured widths no longer match the display and the taps below land on other
  // characters.
  GDI_SelectFont(dc_, kc->fld.textLen < 13 ? 4 : kc->fld.textLen < 21 ? 3 : 2, &fontW, nullptr);
  auto charAt = [&](int i) {  // x of the middle of the i-th shown character
    int w0 = 0, w1 = 0;
    if (i) GDI_GetTextnWidth(dc_, text.c_str(), &w0, i);
    GDI_GetTextnWidth(dc_, text.c_str(), &w1, i + 1);
    return pad.left + 25 + 2 + (w0 + w1) / 2;
  };
  int y = pad.top + 80;
  // The selected text shows its end: the first shown character is far in.
  tap(charAt(2), y);
  pass(2);
  ASSERT_EQ(kc->fld.state, FLDS_CURSOR);
  // A touch puts the cursor behind the touched character. If the window starts after s characters,
  // the third one gives s + 3 and the first s + 1, which is two less. Left then gives s and moves
  // the window to s - 1, so the first shown character gives s again and the second s + 1.
  int third = kc->fld.cursor;
  EXPECT_GT(third, 3) << "the window dropped the first characters";
  tap(charAt(0), y);
  pass(2);
  EXPECT_EQ(kc->fld.cursor, third - 2);
  // Left on the window's first character shows one character more at the start.
  ascii(FLDK_LEFT);
  EXPECT_EQ(kc->fld.cursor, third - 3);
  tap(charAt(0), y);
  pass(2);
  EXPECT_EQ(kc->fld.cursor, third - 3) << "the window starts one character earlier";
  tap(charAt(1), y);
  pass(2);
  EXPECT_EQ(kc->fld.cursor, third - 2);
  ascii(FLDK_ESCAPE);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
}

TEST_F(EntryTest, KeyboardWindowEndsAtTheTypedCharacter) {
  std::memset(&plc_reg[kWord], 0, 100);
  open({Edit({100, 100, 299, 149}, FLD_TEXT, 100, 0, addr(kWord), 0, 0, 0, 0x0105)});
  tap(150, 120);
  pass(2);
  auto* kc = reinterpret_cast<KeypadClient*>(doTbl[0].record);
  GdiRect pad = ASCKPD_Rect();
  int typed = 0;
  // Type until the text is wider than the display, then touch the first
  // shown character: the window has moved on with the typing.
  for (; typed < 80; ++typed) ascii('M');
  tap(pad.left + 25 + 4, pad.top + 80);
  pass(2);
  EXPECT_GT(kc->fld.cursor, 1);
  int first = kc->fld.cursor;
  // Walking left to the start brings the window back to the first character.
  for (int i = 0; i < first; ++i) ascii(FLDK_LEFT);
  tap(pad.left + 25 + 4, pad.top + 80);
  pass(2);
  EXPECT_EQ(kc->fld.cursor, 1);
  ascii(FLDK_ENTER);
  char back[81] = {};
  std::memcpy(back, &plc_reg[kWord], 80);
  EXPECT_EQ(std::string(back), std::string(80, 'm'));
}

// Pixels of the keypad's title bar once a field with the given caption (none
// for an empty list) opened it.
class TitleTest : public EntryTest {
 protected:
  // Opens the keypad afresh and returns its title bar as pixels, so captions are compared as
  // pictures without reading any text. The keypad is closed again with Escape, and restart()
  // allows several calls in one test. Attribute bit 0x0800 turns the caption on; without it the
  // string table still needs one entry, because its offset is stored either way.
  std::vector<uint16_t> titleBar(const std::vector<std::string>& caption) {
    restart();
    Def d = Edit({100, 100, 299, 149}, FLD_UNSIGNED, 4, 0, addr(kWord), 0x50, 0, 9999,
                 caption.empty() ? 0x0105 : 0x0905);
    StringTable st = Strings({caption.empty() ? std::vector<std::string>{"x"} : caption});
    d.u32(22, st.offsets[0]).u8(26, 0x21).u8(27, 1);
    open({d}, st.body);
    tap(150, 120);
    pass(2);
    EXPECT_EQ(OBJM_MorphDepth(), 1);
    GdiRect pad = KPAD_Rect();
    std::vector<uint16_t> v;
    for (int y = pad.top + 4; y <= pad.top + 39; ++y)
      for (int x = pad.left + 4; x <= pad.right - 4; ++x) v.push_back(px(x, y));
    key(FLDK_ESCAPE);
    return v;
  }
};

TEST_F(TitleTest, CaptionLimitedToOneLine) {
  std::vector<uint16_t> fallback = titleBar({});
  EXPECT_EQ(titleBar({"Numeric Data"}), fallback) << "a one-line caption as it is";
  EXPECT_EQ(titleBar({"Numeric\nData"}), fallback) << "lines joined with a blank";
  EXPECT_NE(titleBar({"Numeric"}), fallback);
  // Too long: cut at the last blank at or before M - 4, then " ...".
  GdiRect pad = KPAD_Rect();
  int cw = 0;
  GDI_SelectFont(dc_, 32, &cw, nullptr);
  ASSERT_GT(cw, 0);
  // Number of characters that fit, less two. With a character 16 wide, for example, the bar of 541
  // pixels gives 33 - 2 = 31. The text then grows to 45 characters, the last blank at or before 27
  // is at 24, and 24 characters plus " ..." are expected.
  int m = (pad.right - 4 - (pad.left + 4) + 1) / cw - 2;
  std::string longText;
  while (static_cast<int>(longText.size()) <= m + 10) longText += "Data ";
  size_t keep = longText.rfind(' ', static_cast<size_t>(m - 4));
  EXPECT_EQ(titleBar({longText}), titleBar({longText.substr(0, keep) + " ..."}));
}

TEST_F(EntryTest, IecVariableHasDataUnlessUnresolved) {
  // Both top bits: an IEC variable; it uses the external status only while the
  // runtime has not bound its variables.
  struct Case {
    uint32_t address;
    uint8_t bound;
    uint8_t noData;
  } cases[] = {
      {0xC0000005u, 0, FLDN_EXTERNAL | FLDN_NO_DATA},
      {0xC0000005u, 1, 0},
      {0xFFFFFFFFu, 1, FLDN_NO_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    restart();
    Program p;
    p.extRefs = {c.address};
    Page page;
    page.objects = {Edit({100, 100, 299, 149}, FLD_UNSIGNED, 4, 0, 2, 0x50)};
    p.pages = {page};
    Body first = Build(p);
    p.pages[0].extRef = first[44] | first[45] << 8 | first[46] << 16 | static_cast<uint32_t>(first[47]) << 24;
    install(p);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING);
    // Set in every case, so the second case proves something: once the runtime has bound its
    // variables, a bad external status no longer matters. The address of all ones has no data even
    // then.
    Ext_Obj_Comm_Status[5][2] = 1;
    PGM_bShowAsterixForNodata = 1;
    Corvane_SetRuntime(c.bound);
    corvane_variables_enumerateded = c.bound;
    doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_UPDATE, 1);
    auto* kc = reinterpret_cast<KeypadClient*>(doTbl[0].record);
    EXPECT_EQ(kc->fld.noData, c.noData);
    EXPECT_EQ(std::string(kc->fld.text) == "****", (c.noData & FLDN_NO_DATA) != 0) << kc->fld.text;
    Corvane_SetRuntime(0);
    corvane_variables_enumerateded = 0;
    PGM_bShowAsterixForNodata = 0;
    Ext_Obj_Comm_Status[5][2] = 0;
  }
}

// A gradient record at `at`: mode, lead lines 0, end and start colours.
Def& GradientAt(Def& d, size_t at, uint16_t mode, uint16_t start, uint16_t end) {
  // The record is six 16-bit words, 12 bytes, with the end colour stored before the start colour
  // although the parameters come the other way round. A definition carrying one at 66 is therefore
  // 78 bytes long.
  return d.u16(at, mode).u16(at + 2, 0).u16(at + 4, 0).u16(at + 6, 0).u16(at + 8, end).u16(at + 10, start);
}

// The colour's red is its top five bits and blue its bottom five, each 0 to 31, so the two ends of
// a gradient can be compared without knowing the exact shades.
int red(uint16_t c) { return c >> 11; }
int blue(uint16_t c) { return c & 0x1F; }

TEST_F(EntryTest, GradientFacesByEditableAndSunken) {
  constexpr uint16_t kRed = 0xF800, kBlue = 0x001F, kLinear = 2;
  struct Case {
    uint32_t attributes;
    int topRedder;  // 1 start at the top, -1 reversed, 0 plain end colour
  } cases[] = {{0x0105, 1}, {0x0085, -1}, {0x0005, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    Def d = Edit({100, 100, 299, 149}, FLD_UNSIGNED, 4, 0, addr(kWord), 0x50, 0, 9999, c.attributes);
    // With the gradient flag set, the word at 18 is no longer a colour but the offset of the
    // gradient record, here 66, right behind the field's own data.
    d.gradientFlag().ownLength(78).u16(18, 66);
    GradientAt(d, 66, kLinear, kRed, kBlue);
    restart();
    open({d});
    uint16_t top = px(150, 102), bottom = px(150, 147);
    if (c.topRedder > 0) {
      EXPECT_GT(red(top), red(bottom));
      EXPECT_LT(blue(top), blue(bottom));
    } else if (c.topRedder < 0) {
      EXPECT_LT(red(top), red(bottom));
    } else {
      EXPECT_EQ(top, kBlue);
      EXPECT_EQ(bottom, kBlue);
    }
  }
}

TEST_F(EntryTest, RoundedEditableFieldHasARim) {
  constexpr uint16_t kGreen = 0x07E0;
  for (uint32_t selectable : {0x0100u, 0u}) {
    SCOPED_TRACE(selectable);
    Def d = Edit({100, 100, 299, 149}, FLD_UNSIGNED, 4, 0, addr(kWord), 0x50, 0, 9999, 0x10001 | selectable);
    d.u16(18, kGreen);
    restart();
    open({d});
    EXPECT_EQ(px(150, 106), kGreen) << "inner face";
    // Row 101 lies in the rim and row 106 inside it. The second round, with the 0x0100 bit off,
    // shows that the rim comes from the field being editable and not from its rounded shape.
    if (selectable) EXPECT_NE(px(150, 101), kGreen) << "rim";
    else EXPECT_EQ(px(150, 101), kGreen) << "no rim";
  }
}

}  // namespace

namespace {

// A selector switch: N positions side by side at 100..399 x 100..179.
Def Selector(uint8_t n, uint16_t value, uint16_t trigger = 0, uint8_t states = 0) {
  // The word at 32 is the look of the selected button and 34 that of the others. A trigger of 0
  // means no trigger register, and the state count matters when there is a single button.
  Def d(11, 0x0009, {100, 100, 399, 179});
  d.u16(18, 0xC638).u16(20, 0).u8(28, n).u16(32, 0xF800).u16(34, 0x001F).u16(36, trigger).u8(38, 0x48);
  d.u8(39, states).u16(40, 1).u16(42, value).u8(44, 0x50);
  return d;
}

class SelectorTest : public EntryTest {
 protected:
  uint16_t update(uint32_t arg = 0) { return doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_UPDATE, arg); }
  // Sends the touch straight to the object, past the touch queue, to see its answer. Both
  // coordinates share one argument, x in the upper 16 bits and y in the lower: (370, 140) is
  // 0x0172008C.
  uint16_t press(int x, int y) {
    return doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_PRESS,
                           static_cast<uint32_t>(x) << 16 | static_cast<uint32_t>(y));
  }
  uint16_t release(int x, int y) {
    return doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_RELEASE,
                           static_cast<uint32_t>(x) << 16 | static_cast<uint32_t>(y));
  }
};

TEST_F(SelectorTest, PositionsFollowTheRegisterAndTouches) {
  plc_reg[kWord] = 7;
  open({Selector(3, addr(kWord))});
  EXPECT_EQ(plc_reg[kWord], 7) << "reading never writes";
  EXPECT_EQ(press(370, 140), 0) << "register 7 beyond the last position selects the last (2)";
  EXPECT_EQ(press(140, 140), OBJ_RES_CHANGED);
  EXPECT_EQ(plc_reg[kWord], 0);
  plc_reg[kWord] = 1;
  update();
  // Changed without an update, so the switch still holds position 1 from its last read. The touch
  // is compared with that position and not with the register, and the 55 stays.
  plc_reg[kWord] = 55;
  EXPECT_EQ(press(250, 140), 0) << "touching the selected button neither beeps nor writes";
  EXPECT_EQ(plc_reg[kWord], 55);
  EXPECT_EQ(press(250, 95), 0) << "outside every button";
}

TEST_F(SelectorTest, SingleButtonStepsThroughItsStates) {
  plc_reg[kWord] = 0;
  open({Selector(1, addr(kWord), 0, 4)});
  for (int i = 1; i <= 4; ++i) {
    press(200, 140);
    // Four states run 1, 2, 3 and back to 0. The update at the end of each round lets the switch
    // read its own value before the next step.
    EXPECT_EQ(plc_reg[kWord], i % 4);
    EXPECT_EQ(release(200, 140), OBJ_RES_CHANGED);
    EXPECT_EQ(release(200, 140), 0) << "pressed look only while touched";
    update();
  }
}

TEST_F(SelectorTest, ZeroPositionsAndStatesCountAsOne) {
  // Starts at 3 so that a write can be seen. With the zero counts taken as one, the only value
  // left to step to is 0.
  plc_reg[kWord] = 3;
  open({Selector(0, addr(kWord), 0, 0)});
  update(1);
  press(200, 140);
  EXPECT_EQ(plc_reg[kWord], 0);
}

TEST_F(SelectorTest, TriggerSelectsTheLowestRisingBit) {
  plc_reg[kWord] = 0;
  plc_reg[kCtrl] = 0;
  open({Selector(4, addr(kWord), addr(kCtrl))});
  update();
  plc_reg[kCtrl] = 0b0110;
  update();
  EXPECT_EQ(plc_reg[kWord], 1) << "lowest rising bit";
  plc_reg[kWord] = 3;
  update();
  update();
  EXPECT_EQ(plc_reg[kWord], 3) << "bits that stay high select nothing";
  // Only bits that were low at the previous update count as rising. Going from 0b0010 to 0b0110
  // leaves bit 2 alone, so position 2 is chosen although the lower bit 1 is also high. The update
  // between the two writes is needed, or the fall would go unseen.
  plc_reg[kCtrl] = 0b0010;
  update();
  plc_reg[kCtrl] = 0b0110;
  update();
  EXPECT_EQ(plc_reg[kWord], 2) << "bit 2 fell and rose";
}

}  // namespace

namespace {

TEST_F(SelectorTest, GradientButtons) {
  plc_reg[kWord] = 0;
  Def d = Selector(2, addr(kWord));
  // The words at 32 and 34 become offsets to two gradient records of 12 bytes each, at 52 and 64,
  // which brings the length to 76. Register value 0 selects the left button, so x 120 shows the
  // first record and x 380 the second.
  d.gradientFlag().ownLength(76).u16(32, 52).u16(34, 64);
  GradientAt(d, 52, 2, 0xF800, 0x001F);  // selected: red to blue
  GradientAt(d, 64, 0, 0x07E0, 0x07E0);  // others: plain green
  open({d});
  uint16_t top = px(120, 111), bottom = px(120, 168);
  EXPECT_GT(red(top), red(bottom));
  EXPECT_LT(blue(top), blue(bottom));
  EXPECT_EQ(px(380, 112), 0x07E0);
}

}  // namespace
