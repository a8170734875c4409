// Object manager: paint cycle, input routing, morphs, pop-ups, the ACCESS
// DENIED box, background objects and the user-screen history, driven through
// probe objects that record their calls.
#include <gtest/gtest.h>

#include "core/regs/sys_reg.h"
#include "devices/touch.h"
#include "screen_fixture.h"
#include "support/probe_obj.h"

using namespace screens;

namespace {

Def Probe(uint16_t tag, uint32_t attributes, Rect r) { return Def(23, attributes, r).u16(18, tag); }

class ObjmTest : public ScreenTest {
 protected:
  // Opens a one-page program of the given objects on a white page.
  void open(std::vector<Def> objects, uint16_t colour = 0xFFDF) {
    Program p;
    Page page;
    page.colour = colour;
    page.objects = std::move(objects);
    p.pages = {page};
    install(p);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    probe_.clear();
  }
  ProbeType probe_;
};

constexpr uint32_t kTouch = 0x4001;  // visible, raw input
constexpr uint32_t kSelectable = 0x0101;

TEST_F(ObjmTest, PageOpenForcesAnUpdateAndPaintsVisibleObjects) {
  probe_.createState(2, 0);  // invisible
  probe_.createSize(2, 0);   // keeps nothing but the head: object 3 must not share it
  probe_.answer(1, OBJ_SIG_UPDATE, OBJ_RES_CHANGED);
  Program p;
  Page page;
  page.objects = {Probe(1, 1, {0, 0, 9, 9}), Probe(2, 0, {0, 0, 9, 9}), Probe(3, 1, {20, 20, 29, 29})};
  p.pages = {page};
  install(p);
  pass();
  // Open: create all, then per object Signal(64, 1), Paint(1), Paint(2) when it answered 0x20.
  std::vector<std::string> all = probe_.trace();
  ASSERT_GE(all.size(), 9u);
  std::vector<std::string> open(all.begin(), all.begin() + 9);
  EXPECT_EQ(open, (std::vector<std::string>{"1:C:0", "2:C:0", "3:C:0", "1:S:64", "1:P:1", "1:P:2", "2:S:64",
                                            "3:S:64", "3:P:1"}));
  EXPECT_EQ(probe_.calls()[3].arg, 1u);
  GdiRect valueClip = probe_.calls()[5].clip;
  EXPECT_EQ(valueClip.right, 9);
  // A page with no objects paints only its background.
  Program empty;
  Page blank;
  blank.colour = 0x07E0;
  empty.pages = {blank};
  install(empty);
  PGM_Create(0);
  pass();
  EXPECT_EQ(num_dobjs, 0);
  EXPECT_EQ(px(400, 240), 0x07E0);
}

TEST_F(ObjmTest, ShowingAndHidingRepaintOverlapsAndThePageColour) {
  // 1 overlap object under 2; 3 elsewhere.
  open({Probe(1, 0x8001, {0, 0, 49, 49}), Probe(2, 1, {20, 20, 69, 69}), Probe(3, 1, {100, 100, 120, 120})},
       0x001F);
  probe_.answer(1, OBJ_SIG_UPDATE, OBJ_RES_SHOW | OBJ_RES_CHANGED);
  pass();
  // 1 paints part 1, then 2 (overlapping) part 1, then both their part 2 in the same pass.
  // (2 is pending: its part 1 is repainted under 1's damage before its part 2.)
  EXPECT_EQ(probe_.trace('P'), (std::vector<std::string>{"1:P:1", "2:P:1", "1:P:2", "2:P:1", "2:P:2"}));

  // Hiding 2 (no overlap bit) fills its rectangle with the page colour and
  // repaints nothing before it but overlap objects.
  probe_.clear();
  probe_.record(2)->state = 0;
  probe_.answer(2, OBJ_SIG_UPDATE, OBJ_RES_HIDE | OBJ_RES_CHANGED);
  pass();
  EXPECT_EQ(px(60, 60), 0x001F);
  EXPECT_EQ(probe_.trace('P'), (std::vector<std::string>{"1:P:1", "1:P:2"}));
  probe_.clear();
  probe_.answer(3, OBJ_SIG_UPDATE, OBJ_RES_HIDE | OBJ_RES_CHANGED);
  pass();
  EXPECT_TRUE(probe_.trace('P').empty()) << "nothing overlaps 3";
}

TEST_F(ObjmTest, TouchSearchRunsFromTheTopmostObject) {
  // 1 button at the bottom, 2 a visible untouchable box over its left half,
  // 3 an invisible untouchable box over its right half, 4 a selectable that declines.
  probe_.createState(3, 0);
  open({Probe(1, kTouch, {0, 0, 99, 99}), Probe(2, 1, {0, 0, 49, 99}), Probe(3, 0, {50, 0, 99, 99}),
        Probe(4, kSelectable, {80, 0, 99, 20})});
  probe_.standing(4, OBJ_SIG_ACTIVATE, OBJ_RES_RELEASE);
  struct Case {
    int x, y;
    std::vector<std::string> signals;
  } cases[] = {
      {10, 50, {}},                            // shielded by 2
      {60, 50, {"1:S:256"}},                   // 3 is invisible: goes through
      {90, 10, {"4:S:1", "1:S:256"}},          // 4 declines the activation
  };
  for (const Case& c : cases) {
    probe_.clear();
    OBJM_Keypress(512, c.x, c.y);
    EXPECT_EQ(probe_.trace('S'), c.signals) << c.x;
  }
  // A release on a selectable object is swallowed.
  probe_.clear();
  OBJM_Keypress(256, 90, 10);
  EXPECT_TRUE(probe_.trace('S').empty());
  // A key without focus goes to the topmost entry that is not transparent.
  probe_.record(4)->state |= OS_TRANSPARENT;
  probe_.clear();
  PressKeyON = 0;
  OBJM_Keypress(16, 27, 0);
  EXPECT_TRUE(probe_.trace('S').empty()) << "3 is invisible and untouchable, 2 visible and untouchable";
}

TEST_F(ObjmTest, FocusFromAnUpdateUnlessTheActivationDeclines) {
  open({Probe(1, kSelectable, {0, 0, 9, 9}), Probe(2, kSelectable, {20, 0, 29, 9})});
  probe_.answer(1, OBJ_SIG_UPDATE, OBJ_RES_FOCUS);
  probe_.answer(2, OBJ_SIG_UPDATE, OBJ_RES_FOCUS);
  probe_.answer(2, OBJ_SIG_ACTIVATE, OBJ_RES_RELEASE);
  pass();
  EXPECT_EQ(selectObject, 0);
  EXPECT_TRUE(OBJM_FocusSet());
  // The focused object now gets every event, wherever it lands.
  probe_.clear();
  OBJM_Keypress(512, 25, 5);
  EXPECT_EQ(probe_.trace('S'), std::vector<std::string>{"1:S:256"});
}

TEST_F(ObjmTest, MorphsNestSixteenDeepAndShareTheOpenersRecord) {
  open({Probe(1, kTouch, {0, 0, 99, 99}), Probe(2, 1, {200, 0, 299, 99})});
  EXPECT_EQ(OBJM_GetRootOCB(), nullptr);
  static ObjData* seen;
  seen = nullptr;
  // The probe opens itself as a morph without a record on every press.
  probe_.onSignal(1, OBJ_SIG_PRESS, [](ObjData*) { OBJM_MorfObj(ProbeType::current->typeId(), nullptr); });
  probe_.standing(1, OBJ_SIG_PRESS, OBJ_RES_MORPH);
  EXPECT_EQ(OBJM_Keypress(512, 5, 5), 1);
  EXPECT_EQ(OBJM_MorphDepth(), 1);
  ASSERT_NE(OBJM_GetRootOCB(), nullptr);
  EXPECT_EQ(OBJM_GetRootOCB()->record, probe_.record(1)) << "no record given: the opener's is shared";
  seen = probe_.record(1);
  for (int i = 2; i <= 17; ++i) OBJM_Keypress(512, 5, 5);
  EXPECT_EQ(OBJM_MorphDepth(), 16) << "a 17th nested morph is refused";

  // While a morph is open the other objects are signalled but not painted.
  probe_.clear();
  probe_.answer(2, OBJ_SIG_UPDATE, OBJ_RES_CHANGED);
  pass();
  std::vector<std::string> signals = probe_.trace('S');
  EXPECT_NE(std::find(signals.begin(), signals.end(), "2:S:64"), signals.end());
  for (const std::string& t : probe_.trace('P')) EXPECT_NE(t.substr(0, 2), "2:");

  // Closing: each 0x0002 pops one level and signals the restored opener; the
  // last close repaints the whole page.
  probe_.standing(1, OBJ_SIG_PRESS, OBJ_RES_RELEASE);
  for (int i = 0; i < 16; ++i) OBJM_Keypress(512, 5, 5);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(OBJM_GetRootOCB(), nullptr);
  EXPECT_EQ(doTbl[0].record, seen);
  std::vector<std::string> s = probe_.trace('S');
  EXPECT_EQ(std::count(s.begin(), s.end(), "1:S:2"), 16);
  std::vector<std::string> p = probe_.trace('P');
  EXPECT_EQ(p.back(), "2:P:1") << "the whole page was repainted";
}

TEST_F(ObjmTest, AccessDeniedBoxSwallowsInputUntilOk) {
  open({Probe(1, kTouch, {0, 0, 799, 479})});
  TCH_BeepEnable(1);
  probe_.standing(1, OBJ_SIG_PRESS, OBJ_RES_DENIED | OBJ_RES_RELEASE);
  OBJM_Keypress(512, 10, 10);
  EXPECT_TRUE(OBJM_DeniedShown());
  probe_.clear();
  OBJM_Keypress(512, 10, 10);
  OBJM_Keypress(256, 10, 10);
  EXPECT_TRUE(probe_.trace('S').empty());
  EXPECT_TRUE(OBJM_DeniedShown());
  // The OK key of an 800 x 480 display: box 267..533 x 160..318, q = 39.
  OBJM_Keypress(512, 400, 290);
  OBJM_Keypress(256, 400, 290);
  EXPECT_FALSE(OBJM_DeniedShown());
  EXPECT_EQ(beep_count, 50);
}

TEST_F(ObjmTest, PopupsAreRefusedWhileOneIsShown) {
  open({Probe(1, kTouch, {0, 0, 99, 99})});
  static int answer;
  answer = -1;
  auto callback = [](int a) { answer = a; };
  // A status dialog stays until it is answered or removed.
  EXPECT_EQ(OBJM_CreatePopup(pDC, dialogObj, callback, 2), 1);
  EXPECT_TRUE(OBJM_PopupShown());
  EXPECT_EQ(OBJM_CreatePopup(pDC, dialogObj, callback, 2), 0);
  OBJM_DestroyPopup(pDC);
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(num_dobjs, 1);
  // A probe pop-up stays; a second one is refused, and so is an unknown type.
  uint8_t def[32] = {23, 0, 1, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 50, 0, 9, 0};
  uint8_t bad[32] = {36, 0};
  EXPECT_EQ(OBJM_CreatePopup(pDC, bad, callback, 0), 0);
  EXPECT_EQ(OBJM_CreatePopup(pDC, def, callback, 0), 1);
  EXPECT_EQ(OBJM_CreatePopup(pDC, def, callback, 0), 0);
  EXPECT_EQ(num_dobjs, 2);
  EXPECT_EQ(selectObject, 1);
  OBJM_DestroyPopup(pDC);
  EXPECT_EQ(num_dobjs, 1);
  EXPECT_EQ(selectObject, -1);
}

TEST_F(ObjmTest, BackgroundObjectsLiveAcrossPagesAndDestroyRunsForHoldingTypes) {
  ProbeType bitmapProbe(8);  // type 8 is destroyed when its page closes
  Program p;
  Page one, two;
  one.index = 0;
  one.objects = {Probe(1, 0x2001, {0, 0, 9, 9}), Def(8, 0x2001, {20, 0, 29, 9}, 32).u16(18, 8),
                 Def(5, 0x2001, {40, 0, 49, 9}).u16(18, 5)};
  two.index = 1;
  p.pages = {one, two};
  install(p);
  pass();
  ASSERT_EQ(PGM_state, PGM_RUNNING);
  EXPECT_EQ(num_sobjs, 2) << "the page button is never a background object";
  ObjData* rec = probe_.record(1);
  EXPECT_EQ(doTbl[0].record, rec);
  rec->state |= 0x100;  // state the object keeps
  probe_.clear();
  SYS_WriteSys(1, 2);
  pass();
  // Leaving page 1 destroys the bitmap (type 8), background or not.
  EXPECT_EQ(bitmapProbe.trace('D'), std::vector<std::string>{"8:D:0"});
  EXPECT_TRUE(probe_.trace('C').empty());
  std::vector<std::string> signals = probe_.trace('S');
  EXPECT_NE(std::find(signals.begin(), signals.end(), "1:S:64"), signals.end()) << "updated away from its page";
  SYS_WriteSys(1, 1);
  pass();
  EXPECT_EQ(doTbl[0].record, rec);
  EXPECT_EQ(rec->state & 0x100, 0x100);
}

TEST_F(ObjmTest, HistoryKeepsSixteenScreens) {
  Program p;
  for (uint16_t i = 0; i < 20; ++i) {
    Page page;
    page.index = i;
    p.pages.push_back(page);
  }
  install(p);
  pass();
  for (int s = 2; s <= 18; ++s) {
    OBJM_SwitchUserScreen(s, 1);
    pass();
  }
  EXPECT_EQ(PAGE_current, 18);
  for (int expected = 17; expected >= 2; --expected) {
    OBJM_PopUserScreen();
    pass();
    EXPECT_EQ(SysReg(1), expected);
  }
  OBJM_PopUserScreen();
  pass();
  EXPECT_EQ(SysReg(1), 2) << "the 17th pop finds the history empty";
  // From a built-in page an empty history returns to the first screen.
  SysReg(1) = 900;
  pass();
  EXPECT_EQ(pCurPgHdr, badPage);
  OBJM_PopUserScreen();
  EXPECT_EQ(SysReg(1), 1);
}

}  // namespace
