// The recipe pop-up of the real `panel` process driven by touch while its
// commands wait in the mailbox: a recipe file on the simulated stick, a safe
// removal that holds every media request while the stick stays open (the
// command stays in progress), the page changed by its register meanwhile and
// the pop-up opened again; the file read back from the stick and the pop-up
// read from the frame buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/fld.h"
#include "graphics/gdi_font.h"
#include "sim/fb_snapshot.h"
#include "support/keypad_taps.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/recipes.h"
#include "support/screen_panel.h"
#include "support/screen_pgm.h"
#include "support/tool_host.h"
#include "support/touch_bytes.h"

namespace {

using touch::KeypadTap;
using touch::Tap;

constexpr uint16_t kProd = 3000, kFlour = 3010, kNote = 3020;
constexpr uint16_t kBlack = 0x0000, kFace = 0xC638, kTitle = 0x003F;

// The recipe fields of page 1, each opening the pop-up with its Enter action.
struct Opener {
  uint16_t options;  // 1 load, 2 save, 3 browse
  int y;             // centre of the field, x 200
  uint16_t word;     // its register
};
constexpr Opener kLoad{0x0001, 60, 2500}, kSave{0x0002, 200, 2501}, kBrowse{0x0003, 340, 2502};

// Pop-up at 800 x 480: window (80,0)-(720,480), key i at (647, 80 + 66 i).
enum Key { KEY_PGUP, KEY_PGDN, KEY_UP, KEY_DOWN, KEY_EXIT, KEY_ENTER };
touch::Bytes KeyTap(Key k) { return Tap(647 + 32, 80 + 66 * k + 31); }
// The "Ok" button of the save question.
constexpr int kOkX = 233 + 30 + 60, kOkY = 158 + 165 - 15 - 20;

int FontHeight() {
  GdiFont font;
  if (GDI_LoadFont(&font, sysfontFont, sysfontFontSize) != 1) return 0;
  return font.ascent + font.descent;
}
int RowTop(int r) { return 42 + r * (FontHeight() + 2); }

long Shown(int x, int y) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!FB_Snapshot(&rgb, &w, &h) || x >= w || y >= h) return -1;
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
  return p[0] << 16 | p[1] << 8 | p[2];
}
bool Shows(int x, int y, uint16_t c) { return Shown(x, y) == FB_Rgb(c); }

std::string Bakery() {
  std::string f = "Name,Flour,Note\r\n";
  for (int i = 1; i <= 5; ++i) f += "P" + std::to_string(i) + "," + std::to_string(i * 100) + ",n" + std::to_string(i) + "\r\n";
  return f;
}

class RecipePopUpPeersE2E : public ScreenPanelE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScreenPanelE2E::SetUp());
    root_.insertCard();
    root_.insertStick();
    root_.put("/mnt/USB1/MIX.CSV", Bakery());
    using namespace recipes;
    const Body table = Table({Recipe{"Mix", "B:\\MIX.CSV", Addr(kProd), false,
                                     {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""},
                                      {"Note", SAVED | TEXT, 0, 8, 0, 8, 0, 0, Addr(kNote), ""}}}});
    screens::Program program;
    screens::Page page;
    page.colour = 0xFFDF;
    for (const Opener& o : {kLoad, kSave, kBrowse}) {
      screens::Def field(2, 0x0105, {100, static_cast<int16_t>(o.y - 25), 299, static_cast<int16_t>(o.y + 24)});
      field.u16(18, 0xFFDF).u16(20, 0).u16(34, static_cast<uint16_t>(1024 + 16 * o.word)).u8(36, 0x50).u16(56, 14);
      field.u8(59, 16).u16(38, o.options).u32(52, 0);
      page.objects.push_back(field);
    }
    screens::Page second;
    second.index = 1;
    second.colour = 0x07FF;
    program.pages = {page, second};
    ASSERT_NO_FATAL_FAILURE(DownloadTables(
        *host_, {{25, table}, {8, screens::Strings({{"x"}}).body}, {7, screens::Build(program)}}));
    ASSERT_TRUE(until([&] { return panel_->sysReg(175) == 0; })) << panel_->sysReg(175);
  }
  bool popUpShown() { return Shows(90, 10, kTitle); }
  bool rowSelected(int r) { return Shows(88, RowTop(r) + 2, kBlack); }
  bool rowPlain(int r) { return Shows(88, RowTop(r) + 2, kFace); }
  // Steps the clock until pred holds (the controller's answers come by passes).
  bool until(const std::function<bool()>& pred) {
    return PanelProcess::waitFor([&] {
      panel_->advanceClock(20 * kStepNs);
      return !panel_->registers().empty() && pred();
    });
  }
  void open(const Opener& o) {
    ASSERT_NO_FATAL_FAILURE(taps({Tap(200, o.y)}));
    ASSERT_TRUE(until([&] { return popUpShown(); }));
  }
  void tapRow(int r) { ASSERT_NO_FATAL_FAILURE(taps({Tap(300, RowTop(r) + FontHeight() / 2)})); }
  // A safe removal asked for (every media request held; the stick stays
  // open, so a recipe command stays in progress) or ended.
  void removal(bool on) {
    ASSERT_EQ(host_->writeRegister(3072 + 16 * 173, 16, {static_cast<uint8_t>(on ? 1 : 0), 0}), pclient::ACK);
    ASSERT_TRUE(until([&] { return panel_->sysReg(175) == (on ? 6 : 0); })) << panel_->sysReg(175);
  }
  // The page left for page 2 and taken again.
  void awayAndBack() {
    ASSERT_NO_FATAL_FAILURE(screen(2));
    ASSERT_TRUE(until([&] { return panel_->sysReg(1) == 2 && !popUpShown(); }));
    ASSERT_NO_FATAL_FAILURE(screen(1));
    ASSERT_TRUE(until([&] { return panel_->sysReg(1) == 1 && Shows(90, 10, 0xFFDF); }));
  }
  std::string stick() { return root_.readText("/mnt/USB1/MIX.CSV"); }
};

// A load left in progress by a pop-up that a page change closed ran once
// the media were free, and the pop-up opened next took its result for its
// own first command: its list came up empty. It now lists the products, on
// the product the load made current.
TEST_F(RecipePopUpPeersE2E, ALoadLeftByAClosedPopUpGivesTheNextPopUpNothing) {
  ASSERT_NO_FATAL_FAILURE(open(kLoad));
  ASSERT_TRUE(until([&] { return rowSelected(0); }));
  ASSERT_NO_FATAL_FAILURE(tapRow(3));
  ASSERT_TRUE(until([&] { return rowSelected(3); }));
  ASSERT_NO_FATAL_FAILURE(removal(true));
  ASSERT_NO_FATAL_FAILURE(taps({KeyTap(KEY_ENTER)}));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(word(kFlour), 0) << "held";
  ASSERT_NO_FATAL_FAILURE(awayAndBack());
  ASSERT_NO_FATAL_FAILURE(removal(false));
  ASSERT_TRUE(until([&] { return word(kFlour) == 400; })) << word(kFlour);
  EXPECT_EQ(word(kProd), 4);
  ASSERT_NO_FATAL_FAILURE(settle());

  ASSERT_NO_FATAL_FAILURE(open(kLoad));
  EXPECT_TRUE(until([&] { return rowSelected(3); })) << "the list, on the current product";
  EXPECT_TRUE(rowPlain(0));
  EXPECT_TRUE(rowPlain(4));
  // It works on: the first product loads.
  ASSERT_NO_FATAL_FAILURE(tapRow(0));
  ASSERT_TRUE(until([&] { return rowSelected(0); }));
  ASSERT_NO_FATAL_FAILURE(taps({KeyTap(KEY_ENTER)}));
  EXPECT_TRUE(until([&] { return word(kFlour) == 100 && !popUpShown(); })) << word(kFlour);
  EXPECT_EQ(stick(), Bakery());
}

// A confirmed save and an edited value left in progress by a page change,
// with a pop-up opened again before the media are free: the new pop-up's
// first command took the place of the one in progress (the save or the
// value was never written). Now each is written as it was given, the new
// pop-up waits for it and then lists the products.
TEST_F(RecipePopUpPeersE2E, CommandsLeftInProgressAreWrittenAsGiven) {
  std::string want = Bakery();
  // The page changed away and back with the command held, a pop-up opened
  // again: the file stays as it was until the media are free, then the
  // command's text `from` becomes `to`, and the new pop-up lists the products.
  auto heldThenWritten = [&](const std::string& from, const std::string& to) {
    ASSERT_NO_FATAL_FAILURE(awayAndBack());
    ASSERT_NO_FATAL_FAILURE(open(kLoad));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(stick(), want) << "held";
    ASSERT_NO_FATAL_FAILURE(removal(false));
    want.replace(want.find(from), from.size(), to);
    EXPECT_TRUE(until([&] { return stick() == want; })) << stick();
    EXPECT_TRUE(until([&] { return rowSelected(0); })) << "the new pop-up's list";
  };
  // The registers saved into the second product.
  ASSERT_NO_FATAL_FAILURE(setWord(kFlour, 777));
  ASSERT_NO_FATAL_FAILURE(open(kSave));
  ASSERT_TRUE(until([&] { return rowSelected(0); }));
  ASSERT_NO_FATAL_FAILURE(tapRow(1));
  ASSERT_TRUE(until([&] { return rowSelected(1); }));
  ASSERT_NO_FATAL_FAILURE(removal(true));
  ASSERT_NO_FATAL_FAILURE(taps({KeyTap(KEY_ENTER)}));
  ASSERT_TRUE(until([&] { return Shows(240, 165, kTitle); })) << "the question";
  ASSERT_NO_FATAL_FAILURE(taps({Tap(kOkX, kOkY)}));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(heldThenWritten("P2,200,n2", "P2,777,"));
  ASSERT_NO_FATAL_FAILURE(taps({KeyTap(KEY_EXIT)}));
  ASSERT_TRUE(until([&] { return !popUpShown(); }));

  // The third product's flour edited to 55.
  ASSERT_NO_FATAL_FAILURE(open(kBrowse));
  ASSERT_TRUE(until([&] { return rowSelected(0); }));
  ASSERT_NO_FATAL_FAILURE(tapRow(2));
  ASSERT_TRUE(until([&] { return rowSelected(2); }));
  ASSERT_NO_FATAL_FAILURE(taps({KeyTap(KEY_ENTER)}));
  ASSERT_TRUE(until([&] { return rowSelected(0) && rowPlain(2); })) << "the ingredients";
  ASSERT_NO_FATAL_FAILURE(removal(true));
  ASSERT_NO_FATAL_FAILURE(taps({KeyTap(KEY_ENTER)}));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(taps({KeypadTap(FLDK_DIGIT0 + 5), KeypadTap(FLDK_DIGIT0 + 5), KeypadTap(FLDK_ENTER)}));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(heldThenWritten("P3,300,", "P3,55,"));
}

}  // namespace
