// The recipe pop-up at 800 x 480 on a real page: opened by a recipe field's
// trigger, driven by taps and keys, its commands served on the simulated card.
#include <string>

#include "core/regs/plc_reg.h"
#include "data/recipe.h"
#include "graph_fixture.h"
#include "hmi/objects/rspop.h"
#include "support/recipes.h"
#include "support/run_cmd.h"

using namespace graphtest;

namespace {

// Works a recipe pop-up by simulated touch and judges it by screen pixels, PLC registers and the
// CSV file on the card. openField builds the page, installs a one-recipe table, writes the card
// files and raises the trigger register. The tests then tap keys and let passes run before they
// look, because commands finish over several passes. Expected positions are computed here from
// fixed coordinates and the font height, so a layout change has to be repeated in these helpers.
// The last test needs no page and checks the status texts alone.
constexpr uint16_t kProd = 3000, kFlour = 3010, kNote = 3020, kFixed = 3013, kField = 2500;
// Background of the window and of unselected rows. A selected row swaps it with black, so there it
// is the text colour.
constexpr int kFace = 0xC638;
// Window (80,0)-(720,480); the key column at x 647, key i at y 80 + 66 i.
constexpr int kKeyX = 647 + 32;
// Middle of key i: key 4 (Exit) gives 80 + 264 + 31 = 375.
int keyY(int i) { return 80 + 66 * i + 31; }
// The order is the keys' order down the column, since keyY multiplies the value by the key pitch.
enum { KEY_PGUP, KEY_PGDN, KEY_UP, KEY_DOWN, KEY_EXIT, KEY_ENTER };

// Product i has Flour 10 * i and Note "n" + i, so a loaded value tells which row it came from. The
// header is 22 bytes long, which SaveAsksFirst relies on.
std::string bakery(int products) {
  std::string f = "Name,Flour,Note,Fixed\n";
  for (int i = 1; i <= products; ++i)
    f += "P" + std::to_string(i) + "," + std::to_string(i * 10) + ",n" + std::to_string(i) + ",7\n";
  return f;
}

class RecipePopUpTest : public GraphTest {
 protected:
  // A recipe field whose trigger opens the pop-up with the given options.
  void openField(uint16_t options, int products = 100) {
    screens::Def d(2, 0x0005, {100, 100, 299, 149});
    d.u16(18, 0xFFDF).u16(20, 0).u16(34, regBit(kField)).u8(36, 0x50).u16(56, 14).u8(59, 16);
    d.u16(38, options).u32(52, 0);
    open({{d}});
    using namespace recipes;
    // Fixed lacks SAVED: a save leaves the 7 in its column although its register is never set.
    Install(Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(kProd), false,
                          {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""},
                           {"Note", SAVED | TEXT, 0, 8, 0, 8, 0, 0, Addr(kNote), ""},
                           {"Fixed", NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFixed), ""}}}}));
    root_.writeText("/mnt/USB0/MIX.CSV", bakery(products));
    // Reference copy that the recipe does not name; unchanged() compares MIX.CSV with it.
    root_.writeText("/mnt/USB0/KEEP.CSV", bakery(products));
    // Raised last, because the table and the files must be in place when the field opens the
    // pop-up.
    plc_reg[kField] = 1;
    ticks(20);  // the field looks at its register every 150 ms
    settle();
    ASSERT_EQ(OBJM_MorphDepth(), 1);
  }
  // Passes until the pop-up has no command pending.
  void settle(int n = 40) { pass(n); }
  int fontH() const {
    int h = 0;
    GDI_SelectFont(dc_, 32, nullptr, &h);
    return h;
  }
  // Rows are h + 2 apart from y 42. With h = 24, row 2 runs from 94 to 119. The right edge is 624
  // beside a scroll bar and 642 without one, so callers pass false for lists that have none.
  GdiRect row(int r, bool scrollBar = true) const {
    const int h = fontH();
    const int top = 42 + r * (h + 2);
    return GdiRect{86, static_cast<int16_t>(top), static_cast<int16_t>(720 - 78 - (scrollBar ? 18 : 0)),
                   static_cast<int16_t>(top + h + 1)};
  }
  // Samples the background one pixel inside the corner, so the row's text need not be known.
  bool selected(int r, bool scrollBar = true) const {
    GdiRect g = row(r, scrollBar);
    return px(g.left + 1, g.top + 1) == kBlack;
  }
  bool rowShows(int r, const std::string& text, bool sel, bool scrollBar = true) const {
    return shows(row(r, scrollBar), 32, 0x21, text, sel ? kFace : kBlack, sel ? kBlack : kFace);
  }
  void tapKey(int i) { click(kKeyX, keyY(i)); }
  // Taps the open keypad's or keyboard's key with that code.
  void keypad(int code) {
    const GdiRect f = KPAD_Rect();
    for (int i = 0; i < KPAD_KeyCount(); ++i)
      if (KPAD_KeyCode(i) == code) {
        // Key rectangles are relative to the keypad's window, hence the added corner.
        const GdiRect k = KPAD_KeyRect(i);
        click(f.left + (k.left + k.right) / 2, f.top + (k.top + k.bottom) / 2);
      }
  }
  // down and up can be given separately to keep a key held while something else happens.
  void keyboard(int code, bool down = true, bool up = true) {
    const GdiRect f = ASCKPD_Rect();
    for (int i = 0; i < ASCKPD_KeyCount(); ++i)
      if (ASCKPD_KeyCode(i) == code) {
        const GdiRect k = ASCKPD_KeyRect(i);
        const int x = f.left + (k.left + k.right) / 2, y = f.top + (k.top + k.bottom) / 2;
        if (down) press(x, y);
        if (up) lift(x, y);
        return;
      }
  }
  // cmp exits with 0 only for identical bytes; a missing file counts as changed too.
  bool unchanged() const {
    std::string out;
    return RunCommand({"cmp", root_.host("/mnt/USB0/MIX.CSV"), root_.host("/mnt/USB0/KEEP.CSV")}, &out) == 0;
  }
};

TEST_F(RecipePopUpTest, WindowAndKeyColumnAt800) {
  openField(0x0001);
  EXPECT_EQ(px(80, 0), kWhite) << "the window's bevel starts at (80, 0)";
  EXPECT_EQ(px(83, 240), kFace) << "inside the bevel";
  EXPECT_EQ(px(719, 479), 0x7BEF);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(px(647, 80 + 66 * i), kWhite) << "raised key " << i;
  EXPECT_EQ(px(647 + 64, 80 + 61), kBlack);
}

TEST_F(RecipePopUpTest, OpensOnTheCurrentProduct) {
  plc_reg[kProd] = 40;
  openField(0x0001);
  EXPECT_TRUE(rowShows(0, "P40", true)) << "product 40 at the top, selected";
  EXPECT_TRUE(rowShows(1, "P41", false));
  tapKey(KEY_EXIT);
  ASSERT_EQ(OBJM_MorphDepth(), 0);
  plc_reg[kField] = 0;
  // 200 ms at 0 let the field see the register fall before it is raised again.
  ticks(20);
  plc_reg[kProd] = 95;
  plc_reg[kField] = 1;
  ticks(20);
  settle();
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  // 16 rows fit, so the top stops at 100 - 16 + 1 = 85 and P95 lands on row 95 - 85 = 10.
  EXPECT_TRUE(rowShows(0, "P85", false)) << "the last page";
  EXPECT_TRUE(rowShows(10, "P95", true));
  EXPECT_TRUE(rowShows(15, "P100", false));
}

TEST_F(RecipePopUpTest, FewerProductsThanRows) {
  plc_reg[kProd] = 0;
  openField(0x0001, 3);
  EXPECT_TRUE(rowShows(2, "P3", false, false)) << "no scroll bar";
  tapKey(KEY_DOWN);
  tapKey(KEY_DOWN);
  tapKey(KEY_DOWN);
  settle(4);
  EXPECT_TRUE(selected(2, false)) << "the down key stops at the last product";
  EXPECT_EQ(px(200, row(3, false).top + 2), kFace) << "the remaining rows stay empty";
  tapKey(KEY_PGDN);
  settle(4);
  EXPECT_TRUE(rowShows(0, "P1", false, false)) << "paging with fewer entries than rows stays at the top";
}

TEST_F(RecipePopUpTest, EnterLoadsAndCloses) {
  plc_reg[kProd] = 40;
  openField(0x0001);
  // Moves to product 41, whose line P41,410,n41,7 supplies the values expected below.
  tapKey(KEY_DOWN);
  settle(4);
  tapKey(KEY_ENTER);
  settle();
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(plc_reg[kFlour], 410);
  EXPECT_STREQ(reinterpret_cast<const char*>(&plc_reg[kNote]), "n41");
  EXPECT_EQ(plc_reg[kProd], 41);
}

TEST_F(RecipePopUpTest, SaveAsksFirst) {
  plc_reg[kProd] = 1;
  openField(0x0002);
  plc_reg[kFlour] = 999;
  tapKey(KEY_ENTER);
  settle(4);
  const GdiRect b{80, 0, 720, 480};
  // The box is 335 by 165 around the window's centre: x 233 to 568, y 158 to 323. Cancel is tapped
  // at (478, 288), Ok at (323, 288).
  const int cw = 640 / 2 + 15, ch = 480 / 3 + 5, cx = 400, cy = 240;
  const GdiRect box{static_cast<int16_t>(cx - cw / 2), static_cast<int16_t>(cy - ch / 2),
                    static_cast<int16_t>(cx - cw / 2 + cw), static_cast<int16_t>(cy - ch / 2 + ch)};
  (void)b;
  EXPECT_EQ(px(box.left + 10, box.top + 10), 0x003F) << "the blue strip of the question";
  click(box.right - 30 - 60, box.bottom - 15 - 20);  // Cancel
  settle(4);
  EXPECT_TRUE(unchanged());
  EXPECT_TRUE(rowShows(0, "P1", true)) << "back to the list";
  tapKey(KEY_ENTER);
  settle(4);
  click(box.left + 30 + 60, box.bottom - 15 - 20);  // Ok
  settle();
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  // Skips the header; the 12 characters reach into the next line, showing that P2 still follows
  // the rewritten row.
  EXPECT_EQ(root_.readText("/mnt/USB0/MIX.CSV").substr(22, 12), "P1,999,,7\nP2") << "the empty note register too";
}

TEST_F(RecipePopUpTest, RenameWithACommaAndUnchangedValues) {
  plc_reg[kProd] = 2;
  openField(0x0013);  // browse, rename allowed
  tapKey(KEY_ENTER);  // the product's ingredients, its name first
  settle();
  EXPECT_TRUE(shows(row(0, false), 32, 0x24, "P2", kFace, kBlack)) << "the name row, centred";
  // A value edited back to the same text writes nothing.
  tapKey(KEY_DOWN);
  settle(4);
  tapKey(KEY_ENTER);
  settle(4);
  // The pop-up counts as one level and the keypad on it as the second; Enter brings the depth back
  // to 1.
  ASSERT_EQ(OBJM_MorphDepth(), 2) << "the keypad";
  for (int k : {FLDK_DIGIT0 + 2, FLDK_DIGIT0 + 0, static_cast<int>(FLDK_ENTER)}) keypad(k);
  settle();
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  EXPECT_TRUE(unchanged());
  // The name: "a,b" (the comma needs the latched shift) becomes "a b".
  tapKey(KEY_UP);
  settle(4);
  tapKey(KEY_ENTER);
  settle(4);
  ASSERT_EQ(OBJM_MorphDepth(), 2) << "the keyboard";
  // Characters as the keyboard sends them to its opener.
  ObjControlBlock* root = OBJM_GetRootOCB();
  // Signals the root object directly and returns its answer, where 0 means the character was
  // refused.
  auto send = [&](uint8_t k) { return root->Signal(root->definition, root->record, OBJ_SIG_KEY, k); };
  send('A');
  EXPECT_EQ(send(','), 0) << "refused without the shift";
  // Shift shows the shifted keys; a second Shift, still held, latches it
  // and leaves the keys unshifted: the comma is taken.
  keyboard(FLDK_SHIFT);
  pass();
  keyboard(FLDK_SHIFT, true, false);
  ASSERT_EQ(ASCKPD_SftDetect(), 2) << "latched";
  send(',');
  keyboard(FLDK_SHIFT, false, true);
  send('B');
  keyboard(FLDK_ENTER);
  settle();
  std::string f = root_.readText("/mnt/USB0/MIX.CSV");
  // A comma separates columns, so a stored "a,b" would shift the values after it. The leading
  // newline ties the match to the start of a line.
  EXPECT_NE(f.find("\na b,20,n2,7\n"), std::string::npos) << f.substr(0, 60);
  EXPECT_TRUE(shows(row(0, false), 32, 0x24, "a b", kFace, kBlack)) << "both lists reloaded";
}

TEST_F(RecipePopUpTest, HeldDownKeyRepeats) {
  plc_reg[kProd] = 1;
  openField(0x0001);
  press(kKeyX, keyY(KEY_DOWN));
  pass(2);
  EXPECT_TRUE(selected(1)) << "once at the press";
  // The screen passes many times in 10 ms; a pass per tick is enough here.
  auto wait = [&](int n) {
    // Single ticks give the pop-up a pass every 10 ms, so a 30 ms repeat shows after three.
    for (int i = 0; i < n; ++i) ticks(1);
  };
  wait(98);
  EXPECT_TRUE(selected(1));
  wait(2);
  EXPECT_TRUE(selected(2)) << "again after one second";
  wait(3);
  EXPECT_TRUE(selected(3)) << "then every 30 ms";
  wait(3);
  EXPECT_TRUE(selected(4));
  lift(kKeyX, keyY(KEY_DOWN));
  // 100 ms would bring three more repeats if the release had not ended them.
  wait(10);
  EXPECT_TRUE(selected(4));
}

TEST_F(RecipePopUpTest, PulledCardShowsItsStatus) {
  plc_reg[kProd] = 1;
  openField(0x0001);
  ::unlink(root_.host("/dev/mmcblk0p1").c_str());
  tapKey(KEY_ENTER);
  settle();
  // A failed load keeps the pop-up open with the status in the first row, though the CSV file
  // itself still exists.
  EXPECT_EQ(OBJM_MorphDepth(), 1);
  EXPECT_TRUE(shows(row(0), 32, 0x21, "Media Card Not Present", kBlack, kFace));
  tapKey(KEY_EXIT);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
}

TEST(RecipeStatusTexts, KnownAndUnknown) {
  const struct {
    int status;
    const char* text;
  } cases[] = {{2, "Media Card Not Present"}, {9, "Recipe Not found"}, {-1, "Attempt to read past file."},
               {3000, "Failure during FLASH write"}, {5, "Media Error - Unknown: 5"}};
  for (const auto& c : cases) {
    // The text goes into a buffer read through RsStatusBuffer, so it is compared before the next
    // call. Status 5 has no text of its own and gets its number appended.
    RsStatusText(c.status);
    EXPECT_STREQ(RsStatusBuffer(), c.text);
  }
}

}  // namespace
