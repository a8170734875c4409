// The alarm list object (status area and list) and the alarm viewer it opens,
// driven through the screen loop and checked by their pixels.
#include "data/alarm_fixture.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_font.h"

namespace {

// Loads small programs with one alarm list object, triggers alarms, and checks the screen pixels,
// the depth of opened windows and the alarm records. Each test fills an alarm section, passes it
// to load with definitions from Alm, and then alternates inputs with screen passes. Inputs take
// effect only through those passes, and some results need a second one because the alarm manager
// runs after the objects. Time-dependent behaviour is driven by moving sysTic by hand, at 10 ms a
// tick.
constexpr uint16_t kRed = 0xF800, kYellow = 0xFFE0, kGreen = 0x07E0, kGrey = 0x8410, kFace = 0xC638,
                   kCursor = 0xFFEC, kWhite = 0xFFDF;
constexpr uint32_t kOpenWord = 1100, kControlWord = 1101;
// A touch opens the viewer only with both A_ENABLED and A_SELECT set; the tests that open it
// through a register leave A_SELECT out.
constexpr uint32_t A_VISIBLE = 0x0001, A_ENABLED = 0x0008, A_SELECT = 0x0100;

// An alarm list definition (type 17, 48 bytes).
screens::Def Alm(screens::Rect r, uint32_t attributes, bool indicator, uint16_t source, uint16_t groups,
                 uint8_t font = 0) {
  screens::Def d(17, attributes, r);
  // Bit 0 of byte 35 chooses the indicator over the list. The source is 1 for the active alarms
  // and 0 for the log, and the last word is a mask with one bit per group.
  d.u16(18, kWhite).u16(20, 0x0000).u8(35, indicator ? 0x81 : 0x80).u16(36, source).u8(44, font).u16(46, groups);
  return d;
}

class AlarmObjects : public AlarmTest {
 protected:
  // Pixels lie row by row with the screen width as stride. There is no range check, so coordinates
  // must be on the screen.
  uint16_t px(int x, int y) const { return pDC->pixels[y * VDR_ScreenWidth() + x]; }
  // A screen pass with 200 ms gone.
  void later(int n = 1) {
    for (int k = 0; k < n; ++k) {
      // 20 ticks make 200 ms. The cast lets the counter wrap at 65536 like the 16-bit variable it
      // is, and time moves before the pass so that the pass sees it.
      sysTic = static_cast<uint16_t>(sysTic + 20);
      screen();
    }
  }
  // Press and release are both queued before the screen runs, so this cannot test a held key; such
  // tests queue the press alone.
  void tap(int x, int y) {
    KEY_Press(512, x, y);
    KEY_Press(256, x, y);
    screen();
  }
  // Selects the font on the display context to learn its height and does not select the previous
  // one again.
  static int fontHeight(int font) {
    int h = 0;
    GDI_SelectFont(pDC, font, nullptr, &h);
    return h;
  }
  // Viewer geometry on 800 x 480: the window 80..720 x 0..480.
  static constexpr int kListTop = 59, kListLeft = 105, kProbeX = 660;
  // Samples one pixel three rows into the line. With 16-pixel rows, row 2 is probed at y = 59 + 3
  // + 32 = 94.
  bool cursorOn(int row, int rowHeight) const { return px(kProbeX, kListTop + 3 + row * rowHeight) == kCursor; }
};

TEST_F(AlarmObjects, AnIndicatorShowsTheColourOfItsGroupsState) {
  screens::AlarmSection s;
  s.alarms = named(2);
  load(s, false, {Alm({100, 100, 199, 159}, A_VISIBLE, true, 1, 0x0001)});
  later();
  EXPECT_EQ(px(150, 130), kGreen) << "no alarm: offset 16";
  // The alarm manager runs after the objects: each change shows a pass later.
  trig(1, true);
  later(2);
  EXPECT_EQ(px(150, 130), kRed) << "unacknowledged: offset 12";
  ALRM_AckActAcb(activeOf(1));
  later(2);
  EXPECT_EQ(px(150, 130), kYellow) << "acknowledged: offset 14";
  trig(1, false);
  later(2);
  EXPECT_EQ(px(150, 130), kGreen) << "returned: offset 16";
}

TEST_F(AlarmObjects, ALogIndicatorShowsAFullLogWhateverItsGroups) {
  screens::AlarmSection s;
  s.alarms = {{1, "a"}, {2, "b"}};
  s.options = ALRM_OPT_RETURN_LEAVES;
  // Mask 0x8000 matches neither alarm's group, so the grey seen at the end can come only from the
  // log being full.
  load(s, false, {Alm({100, 100, 199, 159}, A_VISIBLE, true, 0, 0x8000)});
  later();
  EXPECT_EQ(px(150, 130), 0xC618) << "no entries of its group: offset 22";
  // Each round logs an alarm and a return, so 128 rounds give 256 entries. The pass after each
  // change lets the alarm manager see both levels; without it the trigger would be back at its old
  // level unnoticed.
  for (int k = 0; k < 128; ++k) {
    trig(1, true);
    screen();
    trig(1, false);
    screen();
  }
  later();
  EXPECT_EQ(px(150, 130), kGrey) << "256 entries: offset 18";
}

TEST_F(AlarmObjects, TheOpenRegisterMustReadZeroBeforeAOneOpensTheViewer) {
  // Set before the load, so the first value the object sees is already 1. That must not open the
  // viewer; only after a 0 has been read does the next 1 count.
  plc_reg[kOpenWord] = 1;
  screens::AlarmSection s;
  s.alarms = named(1);
  screens::Def d = Alm({100, 100, 199, 159}, A_VISIBLE | A_ENABLED, true, 1, 0x0001);
  // The definition holds a bit address, not a register number: 1024 + 16 x 1100 = 18624.
  d.u16(32, static_cast<uint16_t>(1024 + 16 * kOpenWord)).u8(34, 8);
  load(s, false, {d});
  later(2);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  plc_reg[kOpenWord] = 0;
  later();
  plc_reg[kOpenWord] = 1;
  later();
  EXPECT_EQ(OBJM_MorphDepth(), 1);
}

TEST_F(AlarmObjects, ATouchOnADisabledObjectBeepsAndDeclines) {
  screens::AlarmSection s;
  s.alarms = named(1);
  load(s, false, {Alm({100, 100, 199, 159}, A_VISIBLE | A_SELECT, true, 1, 0x0001)});
  later();
  TCH_BeepEnable(1);  // the program load set the beeper from its settings
  // Cleared after the load and just before the touch, so the 50 checked below comes from the
  // declined touch.
  beep_count = 0;
  tap(150, 130);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(beep_count, 50);
}

TEST_F(AlarmObjects, AListBodyOf88PixelsWithA16PixelFontShowsFiveLines) {
  // Looks up a font by height because the row count below works only for 16-pixel lines.
  int font = -1;
  for (int f = 0; f <= 7 && font < 0; ++f)
    if (fontHeight(f) == 16) font = f;
  ASSERT_GE(font, 0) << "a built-in font 16 pixels high";
  screens::AlarmSection s;
  s.alarms = named(7);
  // Body 100 - 2 x 6 = 88 pixels high.
  load(s, false, {Alm({100, 100, 399, 199}, A_VISIBLE, false, 1, 0x0001, font)});
  // Seven alarms are more than the body can hold, so its height and not the number of alarms
  // limits the lines.
  for (int n = 1; n <= 7; ++n) trig(n, true);
  later(2);
  auto redIn = [&](int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 108; x < 390; ++x) n += px(x, y) == kRed;
    return n;
  };
  // The object starts at row 100, its body 6 pixels lower and the text 2 below that. Five lines
  // take rows 108 to 187; the body ends at 193, leaving 6 rows, too few for a sixth.
  const int top = 106 + 2;
  for (int line = 0; line < 5; ++line) EXPECT_GT(redIn(top + 16 * line, top + 16 * line + 16), 0) << line;
  EXPECT_EQ(redIn(top + 80, 200), 0) << "no sixth line";
}

TEST_F(AlarmObjects, TheViewerOpensCentredWithItsKeysAtRow395) {
  screens::AlarmSection s;
  s.alarms = named(3);
  load(s, false, {Alm({100, 100, 199, 159}, A_VISIBLE | A_ENABLED | A_SELECT, true, 1, 0x0001)});
  later();
  tap(150, 130);
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  later();
  EXPECT_EQ(px(80, 240), 0x0000) << "window outline";
  // Column 79 is just outside the window, so this pair of probes fixes its left edge at 80.
  EXPECT_EQ(px(79, 240), 0xFFDF) << "the page beside it";
  // The first key at (105, 395): its 2-pixel frame, then the raised edge.
  EXPECT_EQ(px(143, 393), kFace);
  EXPECT_EQ(px(143, 395), 0x0000);
  EXPECT_EQ(px(143, 396), 0xFFDF);
  EXPECT_EQ(px(106, 420), 0xFFDF);
  EXPECT_EQ(px(143, 454), kFace);
  EXPECT_EQ(px(143, 457), 0x7BEF) << "the shadow of its bottom edge: 64 pixels high";
  EXPECT_EQ(px(100, 10), 0x003F) << "title bar";
  // Escape through its key.
  tap(80 + 523 + 38, 395 + 32);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
}

TEST_F(AlarmObjects, AHeldDownKeyMovesOnPressAfterOneSecondThenEvery100ms) {
  screens::AlarmSection s;
  s.alarms = named(60);
  load(s, false, {Alm({100, 100, 199, 159}, A_VISIBLE | A_ENABLED | A_SELECT, true, 1, 0x0001)});
  for (int n = 1; n <= 60; ++n) trig(n, true);
  later();
  tap(150, 130);
  later();
  const int h = fontHeight(0);
  ASSERT_TRUE(cursorOn(0, h));
  // Only the press is queued. The key's middle is the window's left edge 80, plus the key's offset
  // 274, plus 38.
  KEY_Press(512, 80 + 274 + 38, 395 + 32);  // down, held
  screen();
  screen();
  EXPECT_TRUE(cursorOn(1, h)) << "at the press";
  // 99 ticks are 990 ms, one short of the first repeat; the single tick further down completes the
  // second.
  sysTic = static_cast<uint16_t>(sysTic + 99);
  screen();
  EXPECT_TRUE(cursorOn(1, h));
  sysTic = static_cast<uint16_t>(sysTic + 1);
  screen();
  screen();
  EXPECT_TRUE(cursorOn(2, h)) << "after 1 s";
  // Later repeats come every 10 ticks, so 9 must not move the cursor and the tenth must.
  sysTic = static_cast<uint16_t>(sysTic + 9);
  screen();
  EXPECT_TRUE(cursorOn(2, h));
  sysTic = static_cast<uint16_t>(sysTic + 1);
  screen();
  screen();
  EXPECT_TRUE(cursorOn(3, h)) << "100 ms later";
  KEY_Press(256, 80 + 274 + 38, 395 + 32);
  // Half a second would be enough for five more repeats, so an unmoved cursor shows that the
  // release stopped them.
  sysTic = static_cast<uint16_t>(sysTic + 50);
  later(2);
  EXPECT_TRUE(cursorOn(3, h)) << "released";
}

TEST_F(AlarmObjects, TheCursorKeepsItsEntryWhenANewerAlarmArrives) {
  screens::AlarmSection s;
  s.alarms = named(5);
  load(s, false, {Alm({100, 100, 199, 159}, A_VISIBLE | A_ENABLED | A_SELECT, true, 1, 0x0001)});
  // A pass after each trigger fixes the order of arrival. The viewer lists the newest first, so
  // the rows hold alarms 3, 2 and 1.
  for (int n = 1; n <= 3; ++n) {
    trig(n, true);
    screen();
  }
  tap(150, 130);
  later();
  const int h = fontHeight(0);
  tap(kListLeft + 10, kListTop + 2 + 2 * h + h / 2);  // the third row: alarm 1
  later();
  ASSERT_TRUE(cursorOn(2, h));
  // The new alarm takes row 0 and pushes alarm 1 from row 2 to row 3. The cursor has to move with
  // it, or the acknowledge below would hit alarm 2.
  trig(4, true);
  later(2);
  EXPECT_TRUE(cursorOn(3, h));
  EXPECT_FALSE(cursorOn(2, h));
  // Acknowledge acts on the entry under the cursor.
  tap(80 + 25 + 38, 395 + 32);
  later(2);
  EXPECT_EQ(activeOf(1)->state, ALRM_ACKED);
  EXPECT_EQ(activeOf(4)->state, ALRM_ACTIVE);
}

// A text longer than a row stops where the rows end: the scroll bar beside
// them keeps its face (the text ran on over it to the list box's edge).
TEST_F(AlarmObjects, ALongTextStopsAtTheScrollBar) {
  screens::AlarmSection s;
  s.alarms = named(40);
  // The last alarm is the newest once all have been triggered, which puts the long text in row 0.
  s.alarms.back().text = std::string(200, 'W');
  load(s, false, {Alm({100, 100, 199, 159}, A_VISIBLE | A_ENABLED | A_SELECT, true, 1, 0x0001)});
  for (int n = 1; n <= 40; ++n) trig(n, true);
  screen();
  tap(150, 130);
  later(2);
  const int h = fontHeight(0);
  // Row 0 holds the newest alarm, the long one, drawn red up to the rows' end.
  int red = 0, redOnBar = 0;
  for (int y = kListTop + 2; y < kListTop + 2 + h; ++y) {
    red += px(600, y) == kRed || px(601, y) == kRed;
    // The scroll bar covers the 18 columns from 677 to 694, left of the list box's edge at 695.
    for (int x = 695 - 18; x < 695; ++x) redOnBar += px(x, y) == kRed;
  }
  // Without this check the test would also pass if the long text were missing or ended early.
  ASSERT_GT(red, 0) << "the text reaches the rows' end";
  EXPECT_EQ(redOnBar, 0);
}

TEST_F(AlarmObjects, ClearAllOnTheLogViewDeletesTheGroupsOfItsMask) {
  screens::AlarmSection s;
  s.alarms = {{1, "one"}, {2, "two"}, {3, "three"}};
  // Mask 0x0003 covers groups 1 and 2, so of the three log entries only the one of alarm 3, in
  // group 3, may remain.
  load(s, false, {Alm({100, 100, 199, 159}, A_VISIBLE | A_ENABLED | A_SELECT, true, 0, 0x0003)});
  for (int n = 1; n <= 3; ++n) {
    trig(n, true);
    screen();
  }
  tap(150, 130);
  later();
  tap(80 + 440 + 38, 395 + 32);  // Clr All
  later(2);
  EXPECT_EQ(logEvents(), (std::vector<std::pair<int, int>>{{3, ALRM_EV_ALARM}}));
}

TEST_F(AlarmObjects, ASixteenBitProgramShowsTheViewerWithoutATitleBar) {
  screens::AlarmSection s;
  s.alarms = named(1);
  load(s, true, {Alm({100, 100, 199, 159}, A_VISIBLE | A_ENABLED | A_SELECT, true, 1, 0x0001)});
  later();
  tap(150, 130);
  later();
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  // The same point shows the title bar's 0x003F in the test of the centred viewer; here the plain
  // window face reaches up to it.
  EXPECT_EQ(px(100, 10), kFace);
}

TEST_F(AlarmObjects, EscapeGivesTheOpenerItsStateBackSoAHiddenOneStaysHidden) {
  screens::AlarmSection s;
  s.alarms = named(1);
  screens::Def d = Alm({100, 100, 199, 159}, A_VISIBLE | A_ENABLED, true, 1, 0x0001);
  d.u16(32, static_cast<uint16_t>(1024 + 16 * kOpenWord)).u8(34, 8);
  // Ties visibility to bit 0 of the control register, which stays 0 for the whole test.
  d.mask(0x0001).control(static_cast<uint16_t>(1024 + 16 * kControlWord));
  plc_reg[kControlWord] = 0;  // hidden
  load(s, false, {d});
  later();
  EXPECT_EQ(px(150, 130), 0xFFDF);
  // The open register has to be seen at 0 first, then at 1. The object reacts to it even while
  // hidden.
  plc_reg[kOpenWord] = 0;
  later();
  plc_reg[kOpenWord] = 1;
  later();
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  PressKeyON = 1;  // a simulated escape key
  KEY_Press(16, 27, 0);
  later(2);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  // The page colour must still be here: an opener redrawn without regard to its earlier state
  // would show its indicator colour.
  EXPECT_EQ(px(150, 130), 0xFFDF) << "still hidden";
}

}  // namespace
