// Sliders, selectors, note pads and trend graphs on the real `panel`
// process, pushed to their edges: a page downloaded with the programming
// client, registers written as the ladder would, touches written into the
// touch FIFO between passes on the manual clock, and the registers and the
// frame buffer read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/screen_panel.h"
#include "support/screen_pgm.h"
#include "support/tool_host.h"
#include "support/touch_bytes.h"

namespace {

using screens::Def;
using screens::Rect;
using touch::Bytes;
using touch::Lift;
using touch::Press;
using touch::Tap;

constexpr uint16_t GRAPH = 10, SELCT = 11, SLIDE = 14, NOTE = 15;
constexpr uint16_t kWhite = 0xFFDF, kBlack = 0x0000, kBlue = 0x001F, kRed = 0xF800, kGrey = 0x8410,
                   kYellow = 0xFFE0, kGreen = 0x07E0;

uint32_t Word(uint32_t w) { return 1024u + 16u * w; }

class ScreenObjectPeersE2E : public ScreenPanelE2E {
 protected:
  // Page 1 (white) with the objects, page 2 (cyan) with its own.
  void download(const std::vector<Def>& objects, const std::vector<Def>& second = {}) {
    screens::Program program;
    screens::Page p;
    p.colour = kWhite;
    p.objects = objects;
    screens::Page q;
    q.index = 1;
    q.colour = 0x07FF;
    q.objects = second;
    program.pages = {p, q};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  static bool shows(uint16_t colour, int x, int y) { return FB_ShownAt(x, y) == FB_Rgb(colour); }
  // The screen's pixels in r (inclusive), row by row.
  static std::vector<uint8_t> pixels(Rect r) {
    std::vector<uint8_t> rgb, out;
    int sw = 0, sh = 0;
    if (!FB_Snapshot(&rgb, &sw, &sh)) return out;
    for (int y = r.top; y <= r.bottom; ++y)
      out.insert(out.end(), rgb.begin() + 3 * (static_cast<ptrdiff_t>(y) * sw + r.left),
                 rgb.begin() + 3 * (static_cast<ptrdiff_t>(y) * sw + r.right + 1));
    return out;
  }

};

// A slider of step buttons only (no thumb) over `word` between min and max.
Def StepSlider(Rect r, uint32_t word, int16_t min, int16_t max, uint32_t attributes = 0x4049) {
  return Def(SLIDE, attributes, r).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue)
      .u16(34, static_cast<uint16_t>(Word(word))).u8(36, 16).u32(40, static_cast<uint32_t>(min))
      .u32(44, static_cast<uint32_t>(max));
}

// A step button held down while the ladder hides the slider gets its lift
// nowhere (a hidden object lets touches through): the slider must not go on
// stepping its register, hidden or shown again.
TEST_F(ScreenObjectPeersE2E, AStepButtonHeldWhileItsSliderHidesStopsStepping) {
  constexpr uint32_t kValue = 3500, kCtrl = 3501;
  // Buttons: down over x 105-198, up over x 201-294.
  ASSERT_NO_FATAL_FAILURE(download({StepSlider({100, 100, 299, 159}, kValue, 0, 100).mask(1)
                                        .control(static_cast<uint16_t>(Word(kCtrl)))}));
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 1));
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 10));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(put(Press(250, 130)));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kValue), 11) << "one step at the press";
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 0));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  ASSERT_NO_FATAL_FAILURE(put(Lift()));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  // Well past the first repeat (1 s) and many repeats (0.1 s).
  for (int k = 0; k < 30; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(word(kValue), 11) << "hidden, the button is up";
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 1));
  for (int k = 0; k < 30; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(word(kValue), 11) << "shown again, nothing repeats";
  // The buttons still work: one tap each way.
  ASSERT_NO_FATAL_FAILURE(taps({Tap(150, 130)}));
  EXPECT_EQ(word(kValue), 10);
  ASSERT_NO_FATAL_FAILURE(taps({Tap(250, 130)}));
  EXPECT_EQ(word(kValue), 11);
}

// Objects kept across pages (attribute bit 13) held by a finger when the
// ladder changes the page: the lift lands on the next page, so each must let
// go as the lift would. Neither a step that repeats, nor a momentary bit left
// on, nor a button drawn pressed when the page comes back.
TEST_F(ScreenObjectPeersE2E, HeldBackgroundObjectsLetGoWhenTheirPageGoes) {
  constexpr uint32_t kValue = 3540, kState = 3541, kSingle = 3542, kJump = 3543;
  ASSERT_NO_FATAL_FAILURE(download(
      {// A page button to page 2 that its trigger bit presses.
       screens::PageButton({600, 400, 699, 459}, 2, 0x0009).u16(32, static_cast<uint16_t>(Word(kJump))).u8(34, 1),
       StepSlider({100, 100, 299, 159}, kValue, 0, 100, 0x6049),
       screens::PushButton({100, 200, 199, 259}, 0, static_cast<uint16_t>(Word(kState)), 0x6019),
       Def(SELCT, 0x600D, {500, 200, 699, 259}).u16(18, kGrey).u16(20, kBlack).u8(28, 1).u16(32, kYellow)
           .u16(34, kGreen).u8(39, 3).u16(40, 1).u16(42, static_cast<uint16_t>(Word(kSingle))).u8(44, 0x50)}));
  struct Case {
    const char* what;
    int x, y;
    bool byButton;  // the page button changes the page, else system register 1
  };
  // The slider's up button, the momentary button, the single selector button.
  for (const Case& c : {Case{"step button", 250, 130, false}, Case{"momentary button", 150, 230, true},
                        Case{"selector button", 600, 230, false}, Case{"step button", 250, 130, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(setWord(kValue, 10));
    ASSERT_NO_FATAL_FAILURE(settle());
    const uint16_t single = word(kSingle);
    ASSERT_NO_FATAL_FAILURE(put(Press(c.x, c.y)));
    ASSERT_NO_FATAL_FAILURE(settle(3));
    const uint16_t held = word(kValue);
    ASSERT_TRUE(held == 11 || word(kState) == 1 || word(kSingle) != single) << "the press took";
    if (c.byButton) ASSERT_NO_FATAL_FAILURE(setWord(kJump, 1));
    else ASSERT_NO_FATAL_FAILURE(screen(2));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(panel_->sysReg(1), 2);
    // Well past the first repeat (1 s) and many repeats (0.1 s).
    for (int k = 0; k < 30; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
    EXPECT_EQ(word(kValue), held) << "no step while the page is away";
    EXPECT_EQ(word(kState), 0) << "the momentary bit went off with its page";
    ASSERT_NO_FATAL_FAILURE(put(Lift()));
    ASSERT_NO_FATAL_FAILURE(setWord(kJump, 0));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(screen(1));
    ASSERT_NO_FATAL_FAILURE(settle());
    for (int k = 0; k < 20; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
    EXPECT_EQ(word(kValue), held) << "no step back on its page";
    EXPECT_EQ(word(kState), 0);
    EXPECT_TRUE(shows(kGreen, 530, 230)) << "the selector button is up";
  }
  // Each still works with a plain tap.
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 10));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(taps({Tap(250, 130)}));
  EXPECT_EQ(word(kValue), 11);
  ASSERT_NO_FATAL_FAILURE(put(Press(150, 230)));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kState), 1);
  ASSERT_NO_FATAL_FAILURE(taps({Lift()}));
  EXPECT_EQ(word(kState), 0);
}

// The controller's status pop-up comes up over a step button held down: it
// takes every touch, the finger's lift too, so the button must let go then
// rather than step on under the pop-up and after it.
TEST_F(ScreenObjectPeersE2E, AStatusPopUpOverAHeldStepButtonStopsIt) {
  constexpr uint32_t kValue = 3550;
  ASSERT_NO_FATAL_FAILURE(download({StepSlider({100, 100, 299, 159}, kValue, 0, 100)}));
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 10));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(put(Press(250, 130)));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  ASSERT_EQ(word(kValue), 11);
  // A pop-up on every status change (system register 180 = 2): the status
  // seen next raises it.
  ASSERT_NO_FATAL_FAILURE(setWord(127 + 180, 2));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_FALSE(shows(kWhite, 195, 250)) << "the pop-up is up";
  ASSERT_NO_FATAL_FAILURE(put(Lift()));
  for (int k = 0; k < 30; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(word(kValue), 11) << "no step under the pop-up";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A thumb dragged or a note stroke drawn on objects kept across pages when
// the ladder changes the page: the finger that goes on moving over the next
// page must not press what lies there (fine tracking ends with the page), and
// the stroke drawn so far is what the note pad shows when its page is back.
TEST_F(ScreenObjectPeersE2E, ADragOrStrokeCutOffByAPageChangePressesNothingOnTheNext) {
  constexpr uint32_t kDrag = 3545, kToggle = 3546, kNote = 3547;
  // Thumb of 71 pixels from x 105, y 105-154; the note's drawing area
  // 501-798 x 281-428.
  const Def slider = Def(SLIDE, 0x6029, {100, 100, 499, 159}).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue)
                         .u16(34, static_cast<uint16_t>(Word(kDrag))).u8(36, 16).u32(40, 0).u32(44, 100);
  const Def pad = Def(NOTE, 0x6005, {500, 280, 799, 479}).u16(18, kWhite).u16(20, kBlack)
                      .u16(36, static_cast<uint16_t>(Word(kNote))).u8(38, 0x41);
  ASSERT_NO_FATAL_FAILURE(download(
      {slider, pad}, {screens::PushButton({0, 60, 799, 479}, 3, static_cast<uint16_t>(Word(kToggle)))}));
  struct Case {
    const char* what;
    int x0, y0, x1, y1;
  };
  for (const Case& c : {Case{"thumb", 140, 130, 200, 130}, Case{"stroke", 550, 300, 600, 320}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(taps({Press(c.x0, c.y0), Press(c.x1, c.y1)}));
    ASSERT_NO_FATAL_FAILURE(screen(2));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(panel_->sysReg(1), 2);
    ASSERT_NO_FATAL_FAILURE(taps({Press(c.x1 + 100, c.y1 + 40)}));
    EXPECT_EQ(word(kToggle), 0) << "the moving finger pressed the next page's button";
    ASSERT_NO_FATAL_FAILURE(taps({Lift()}));
    // The toggle itself works: on and off.
    ASSERT_NO_FATAL_FAILURE(taps({Tap(300, 300)}));
    ASSERT_EQ(word(kToggle), 1);
    ASSERT_NO_FATAL_FAILURE(taps({Tap(300, 300)}));
    ASSERT_EQ(word(kToggle), 0);
    ASSERT_NO_FATAL_FAILURE(screen(1));
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  EXPECT_GT(word(kDrag), 0) << "the drag moved the value";
  EXPECT_TRUE(shows(kBlack, 575, 310)) << "the stroke is kept";
  // The drawing area holds its white and the black stroke, nothing of page 2.
  std::vector<uint8_t> rgb;
  int sw = 0, sh = 0;
  ASSERT_TRUE(FB_Snapshot(&rgb, &sw, &sh));
  int foreign = 0;
  for (int y = 281; y <= 428; ++y)
    for (int x = 501; x <= 798; ++x) {
      const uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * sw + x)];
      const long v = p[0] << 16 | p[1] << 8 | p[2];
      foreign += v != FB_Rgb(kWhite) && v != FB_Rgb(kBlack);
    }
  EXPECT_EQ(foreign, 0) << "pixels in the note pad that are neither its paper nor its ink";
}

// Selectors of more positions than their boxes hold, side by side and
// stacked, and a single stepping button in a box smaller than its margins:
// each draws only inside its rectangle, and its register still follows taps.
TEST_F(ScreenObjectPeersE2E, SelectorsOfMorePositionsThanFitDrawOnlyInside) {
  constexpr uint32_t kRow = 3510, kColumn = 3511, kSingle = 3512;
  const Rect row{100, 100, 199, 139}, column{300, 100, 339, 199}, single{500, 100, 507, 107};
  auto selector = [](Rect r, uint8_t n, uint16_t orientation, uint32_t word) {
    return Def(SELCT, 0x400D, r).u16(18, kGrey).u16(20, kBlack).u8(28, n).u16(32, kYellow).u16(34, kGreen)
        .u8(39, 3).u16(40, orientation).u16(42, static_cast<uint16_t>(Word(word))).u8(44, 0x50);
  };
  ASSERT_NO_FATAL_FAILURE(download({selector(row, 40, 1, kRow), selector(column, 40, 0, kColumn),
                                    selector(single, 1, 1, kSingle)}));
  EXPECT_EQ(E2E_StrayPixel({row, column, single}, FB_Rgb(kWhite)), "");
  // Buttons of one pixel, six apart, from 14 in along the row and 14 down
  // the column.
  ASSERT_NO_FATAL_FAILURE(taps({Tap(114 + 6 * 3, 120), Tap(320, 114 + 6 * 5), Tap(503, 103)}));
  EXPECT_EQ(word(kRow), 3);
  EXPECT_EQ(word(kColumn), 5);
  ASSERT_NO_FATAL_FAILURE(setWord(kRow, 39));
  ASSERT_NO_FATAL_FAILURE(setWord(kColumn, 1000));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(E2E_StrayPixel({row, column, single}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A single stepping button shows its pressed colour only while touched; held
// while the ladder hides it, it comes back up when shown again.
TEST_F(ScreenObjectPeersE2E, ASingleSelectorButtonHeldWhileHiddenComesBackUp) {
  constexpr uint32_t kState = 3513, kCtrl = 3514;
  ASSERT_NO_FATAL_FAILURE(download({Def(SELCT, 0x400D, {500, 200, 699, 259}).mask(1)
                                        .control(static_cast<uint16_t>(Word(kCtrl))).u16(18, kGrey)
                                        .u16(20, kBlack).u8(28, 1).u16(32, kYellow).u16(34, kGreen).u8(39, 3)
                                        .u16(40, 1).u16(42, static_cast<uint16_t>(Word(kState))).u8(44, 0x50)}));
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(shows(kGreen, 530, 230));
  ASSERT_NO_FATAL_FAILURE(taps({Press(600, 230)}));
  EXPECT_EQ(word(kState), 1) << "the next state";
  EXPECT_TRUE(shows(kYellow, 530, 230)) << "pressed";
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(shows(kWhite, 530, 230)) << "hidden";
  ASSERT_NO_FATAL_FAILURE(taps({Lift()}));
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(shows(kGreen, 530, 230)) << "up again";
  ASSERT_NO_FATAL_FAILURE(taps({Tap(600, 230)}));
  EXPECT_EQ(word(kState), 2);
  EXPECT_TRUE(shows(kGreen, 530, 230));
}

// A note pad narrower than its row of buttons ("Save", "Delete" and the
// palette reach 448 pixels left of its right edge) keeps them to its
// rectangle; the drawing, "Save" and "Delete" still work inside it.
TEST_F(ScreenObjectPeersE2E, ANotePadNarrowerThanItsButtonsDrawsOnlyInside) {
  constexpr uint32_t kNote = 3520;
  const Rect pad{400, 100, 599, 259};
  ASSERT_NO_FATAL_FAILURE(download(
      {Def(NOTE, 0x4005, pad).u16(18, kWhite).u16(20, kBlack).u16(36, static_cast<uint16_t>(Word(kNote))).u8(38, 0x41)}));
  EXPECT_EQ(E2E_StrayPixel({pad}, FB_Rgb(kWhite)), "");
  // A black stroke across the drawing area (down to y 208), then "Save"
  // (x 489-588 of the strip at 209-249).
  ASSERT_NO_FATAL_FAILURE(taps({Press(450, 150)}));
  for (int x = 460; x <= 520; x += 10) ASSERT_NO_FATAL_FAILURE(taps({Press(x, 150)}));
  ASSERT_NO_FATAL_FAILURE(taps({Lift()}));
  EXPECT_TRUE(shows(kBlack, 490, 150)) << "the stroke";
  ASSERT_NO_FATAL_FAILURE(taps({Tap(540, 230)}));
  EXPECT_EQ(word(kNote) & 0xFF, 1) << "saved";
  EXPECT_EQ(E2E_StrayPixel({pad}, FB_Rgb(kWhite)), "");
  // "Delete" (x 379-478) lies partly outside: its inside part clears the note.
  ASSERT_NO_FATAL_FAILURE(taps({Tap(450, 230)}));
  EXPECT_EQ(word(kNote) & 0xFF, 0) << "deleted";
  EXPECT_TRUE(shows(kWhite, 490, 150)) << "the area cleared";
  EXPECT_EQ(E2E_StrayPixel({pad}, FB_Rgb(kWhite)), "");
}

// A one-pen trend graph of `word` over 0..100 with the battery-backed ring,
// file logging and the seven-key panel, sampling while `trigger` is set.
Def KeyPanelGraph(Rect r, uint32_t word, uint32_t trigger) {
  constexpr uint16_t kLength = 68 + 8 + 16;
  return Def(GRAPH, 0x4001, r, kLength).ownLength(kLength).u16(18, kWhite).u16(20, kBlack).u8(28, 1)
      .u16(44, 10).u16(46, 100).u16(48, static_cast<uint16_t>(Word(trigger))).u8(50, 16).u8(51, 0x1C)
      .u32(52, 0).u32(56, 100).u16(68, kRed).u16(70, 1).u16(72, static_cast<uint16_t>(Word(word))).u8(74, 16)
      .u32(80, 0x0C);
}

// Graphs whose key panel does not fit them (the keys reach 468 pixels left
// of the right edge) or whose plot is far smaller than the playback's
// spinner: live, paused into history without a card, and live again, each
// draws only inside its rectangle.
TEST_F(ScreenObjectPeersE2E, TrendGraphsSmallerThanTheirKeyPanelDrawOnlyInside) {
  constexpr uint32_t kPen = 3530, kTrig = 3531;
  // The short one's keys overlay its chart from its top: "Pause" over x
  // 385-454, y 20-90.
  const Rect narrow{560, 300, 759, 399}, shortOne{20, 20, 619, 99};
  ASSERT_NO_FATAL_FAILURE(download({KeyPanelGraph(narrow, kPen, kTrig), KeyPanelGraph(shortOne, kPen, kTrig)}));
  EXPECT_EQ(E2E_StrayPixel({narrow, shortOne}, FB_Rgb(kWhite)), "");
  ASSERT_NO_FATAL_FAILURE(setWord(kPen, 50));
  ASSERT_NO_FATAL_FAILURE(setWord(kTrig, 1));
  for (int k = 0; k < 10; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(E2E_StrayPixel({narrow, shortOne}, FB_Rgb(kWhite)), "");
  ASSERT_NO_FATAL_FAILURE(taps({Tap(420, 55)}));
  for (int k = 0; k < 30; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(E2E_StrayPixel({narrow, shortOne}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A trend graph's "Pause" key held down when the controller's status pop-up
// comes up: the pop-up takes the lift, so the key comes back up at once, and
// does nothing (the touch never ended on it): the graph stays live, its keys
// as they were.
TEST_F(ScreenObjectPeersE2E, AGraphKeyHeldWhenAPopUpComesUpDoesNothing) {
  constexpr uint32_t kPen = 3560, kTrig = 3561;
  // "Pause" over x 385-454, y 20-90 of keys that reach from x 151.
  const Rect keys{151, 20, 619, 90};
  ASSERT_NO_FATAL_FAILURE(download({KeyPanelGraph({20, 20, 619, 99}, kPen, kTrig)}));
  const std::vector<uint8_t> live = pixels(keys);
  ASSERT_FALSE(live.empty());
  ASSERT_NO_FATAL_FAILURE(put(Press(420, 55)));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  ASSERT_TRUE(pixels(keys) != live) << "drawn pressed";
  // A pop-up on every status change (system register 180 = 2).
  ASSERT_NO_FATAL_FAILURE(setWord(127 + 180, 2));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_FALSE(shows(kWhite, 195, 250)) << "the pop-up is up";
  ASSERT_NO_FATAL_FAILURE(put(Lift()));
  for (int k = 0; k < 20; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_TRUE(pixels(keys) == live) << "live, the keys as they were";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
