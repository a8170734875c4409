// The display-error box and the system dialog pop-ups over a real page.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "core/regs/sys_reg.h"
#include "core/run/main_loop.h"
#include "core/services/timer.h"
#include "core/tables/reg_image.h"
#include "devices/touch.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "hmi/screen_fixture.h"
#include "platform/platform.h"
#include "sysscreens/dialog.h"

using namespace screens;

namespace {

// kFace is the dialog background and also what a lamp shows when it is off, so a single pixel
// tells the lamp's state.
constexpr uint16_t kFace = 0xC638, kLampOn = 0x07E0;
// Global because the pop-up takes a plain function as its callback, which has no access to the
// fixture. Answers are kept in order, so a doubled or missing one shows up in the comparison.
std::vector<int> g_answers;
int g_reboots;

class DialogTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    g_answers.clear();
    g_reboots = 0;
    PLAT_SetRebootHandler([](int) { ++g_reboots; });
    Program p;
    // The program has user screens 1 and 2 only, page index 1 being screen 2. Higher numbers such
    // as 7 or 40 therefore bring up the display-error box.
    Page one, two;
    one.objects = {Shape(RECTANGLE, {10, 10, 50, 50}, 0xF800, 0)};
    two.index = 1;
    two.objects = {PageButton({10, 10, 90, 90}, 1)};
    p.pages = {one, two};
    install(p);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
  }
  static void answer(int a) { g_answers.push_back(a); }
  void show(uint8_t* definition, int kind) {
    ASSERT_EQ(OBJM_CreatePopup(pDC, definition, &DialogTest::answer, kind), 1);
  }
  // One time-slice tick (10 ms) and an object pass.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Only the timer and the object manager run here, not a whole screen pass. 100 ticks make
      // one second.
      advanceCounts(100);
      TimerISR();
      OBJM_Update(pDC);
    }
  }
  // Hands press and release straight to the object manager, so the effect can be checked without a
  // pass in between.
  void touch(int x, int y) {
    OBJM_Keypress(512, x, y);
    OBJM_Keypress(256, x, y);
  }
  // The controller OK and running steadily (or not).
  void okAndRun(bool ok) {
    ladder[0] = 0;  // a program other than END
    SysReg(5) = 2;
    SysReg(34) = 1;
    // 0x0100 is a fault that puts out the OK lamp alone. The RUN conditions set above stay as they
    // are in both cases.
    SysReg(55) = ok ? 0 : 0x0100;
  }
};

// Message text of the display-error box, drawn the way the box draws it.
std::vector<std::string> expectedMessage(GdiDC* dc, const char* text, GdiRect r) {
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kFace);
  // Wipes what the box drew, so the comparison sees only the text drawn below.
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  GDI_SetTextColor(dc, 0);
  GDI_SetFillColor(dc, GDI_NONE);
  char buf[64];
  buf[0] = 1;
  std::snprintf(buf + 1, sizeof buf - 1, "%s", text);
  GDI_RectByteTextOut(dc, 0x24, &r, buf + 1);
  return {};
}

TEST_F(DialogTest, DisplayErrorNamesTheMissingScreen) {
  const GdiRect message{210, 184, 590, 259};
  struct Case {
    int sr;
    uint16_t value;
    const char* text;
  } cases[] = {{1, 1024, "User screen value invalid"}, {1, 7, "User screen 7 undefined"},
               {2, 9, "Alarm screen 9 undefined"}, {3, 24, "System screen 24 undefined"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Back to a valid screen first, so each case raises its own box and not the one left by the
    // case before.
    SysReg(1) = 1;
    SysReg(2) = 0;
    SysReg(3) = 0;
    pass();
    SysReg(c.sr) = c.value;
    pass();
    // Inside the frame, the 3D edge and the recover key.
    auto inner = [&] { return art(message.left + 5, message.top + 2, message.right - 5, message.bottom - 1, 0, kFace); };
    // Must be read before expectedMessage, which draws over the same pixels. The second call of
    // inner then reads the reference.
    std::vector<std::string> shown = inner();
    expectedMessage(dc_, c.text, message);
    EXPECT_EQ(shown, inner());
  }
}

TEST_F(DialogTest, AttemptToRecoverGoesBackOrClearsTheRequest) {
  // System and alarm screens: the request register is cleared.
  for (int sr : {3, 2}) {
    SysReg(sr) = 24;
    pass();
    // Reset after the box has opened, so the 3 expected below belongs to the tap alone.
    beep_count = 0;
    tap(400, 290);
    pass(2);
    EXPECT_EQ(SysReg(sr), 0) << sr;
    EXPECT_EQ(beep_count, 3);
  }
  // User screen: back in the history, which falls back to the first screen.
  SysReg(1) = 2;
  pass();
  // Screen 2 was shown just before, so ending on 1 shows a real step back and not a register left
  // unchanged.
  SYS_WriteSys(1, 40);
  pass();
  tap(400, 290);
  pass(2);
  EXPECT_EQ(SysReg(1), 1);
}

TEST_F(DialogTest, StatusPopupLampsFollowOkAndRun) {
  okAndRun(true);
  PGM_SetPopupMode(2);
  show(dialogObj, DLG_STATUS_CHANGE);
  tick();
  // Lamps: OK at (301, 201)-(386, 240), RUN at (415, 201)-(500, 240).
  EXPECT_EQ(px(320, 220), kLampOn);
  EXPECT_EQ(px(434, 220), kLampOn);
  // Only the fault changes. The RUN lamp has to stay lit, which shows that the two lamps are
  // worked out separately.
  SysReg(55) = 0x0100;
  tick();
  EXPECT_EQ(px(320, 220), kFace) << "OK lamp out on a fault";
  EXPECT_EQ(px(434, 220), kLampOn);
}

TEST_F(DialogTest, SteadyStatusPopupClosesAfterOneSecondOnlyInMode1) {
  okAndRun(true);
  PGM_SetPopupMode(2);
  show(dialogObj, DLG_POWER_UP);
  // Three seconds, well past the one second after which mode 1 closes the box.
  tick(300);
  EXPECT_TRUE(OBJM_PopupShown()) << "mode 2 waits for OK";
  touch(400, 290);
  EXPECT_FALSE(OBJM_PopupShown());
  EXPECT_EQ(g_answers, std::vector<int>{0});

  g_answers.clear();
  PGM_SetPopupMode(1);
  show(dialogObj, DLG_STATUS_CHANGE);
  // The first tick arms the delay and 100 more make up the second, so the box is still open at
  // tick 101 and closes at tick 102.
  tick(101);  // armed at the first unforced update
  EXPECT_TRUE(OBJM_PopupShown());
  tick(1);
  EXPECT_FALSE(OBJM_PopupShown());
  // Closing by time gives the same answer, 0, as the OK key did above.
  EXPECT_EQ(g_answers, std::vector<int>{0});

  // A lamp that is not steady keeps it open.
  g_answers.clear();
  // Mode 1 is still set, so the fault is all that keeps the box open.
  okAndRun(false);
  show(dialogObj, DLG_STATUS_CHANGE);
  tick(300);
  EXPECT_TRUE(OBJM_PopupShown());
}

TEST_F(DialogTest, BackupCountdownAnswersRunAtZero) {
  // Set to the present counter value just before the box opens, so that the 29 s and 30 s below
  // are counted from here.
  tickAeNoBck = FPGA_GetFrt();
  show(dialogFullObj, DLG_BACKUP_AUTORUN);
  tick(29 * 100);
  EXPECT_TRUE(g_answers.empty()) << "29 s";
  tick(100);
  EXPECT_EQ(g_answers, std::vector<int>{1});
}

TEST_F(DialogTest, StartupKeysCountUpTo20PixelsAboveThem) {
  // Kind 10: OK key stored at (254, 255)-(387, 298), Cancel at (413, 255)-(546, 298).
  struct Case {
    // The keys start at y 255, so 235 is the first row that counts and 234 misses. Below them, 308
    // still counts, 10 pixels past the stored edge at 298, and 309 does not. OK answers 1 and
    // Cancel 0.
    int x, y;
    std::vector<int> answers;
  } cases[] = {{300, 235, {1}}, {300, 234, {}}, {480, 235, {0}}, {480, 308, {0}}, {480, 309, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    g_answers.clear();
    show(dialogObj, DLG_LOAD_BACKUP);
    touch(c.x, c.y);
    EXPECT_EQ(g_answers, c.answers);
    // A touch that misses leaves the box open, so it is removed before the next case.
    OBJM_DestroyPopup(pDC);
  }
}

TEST_F(DialogTest, ResetAndEraseAskFirst) {
  struct Case {
    int kind, x;
    int reboots;
    bool erased;
  } cases[] = {{DLG_RESET, 480, 0, false}, {DLG_RESET, 300, 1, false}, {DLG_ERASE, 480, 0, false},
               {DLG_ERASE, 300, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " x " << c.x);
    g_reboots = 0;
    g_answers.clear();
    // Written anew for each case: a reset must leave the file alone, and only a confirmed erase
    // may remove it.
    root_.writeFile("/mnt/cfg/ladder.pgm", {1, 2, 3});
    show(dialogObj, c.kind);
    touch(c.x, 290);
    EXPECT_FALSE(OBJM_PopupShown());
    // Both keys give the answer 0, so the choice shows only in the restart count and in the file.
    EXPECT_EQ(g_answers, std::vector<int>{0});
    EXPECT_EQ(g_reboots, c.reboots);
    EXPECT_EQ(!root_.exists("/mnt/cfg/ladder.pgm"), c.erased);
  }
}

TEST_F(DialogTest, MonthOutsideTheCalendarShowsAsZeroZero) {
  // Kind 12 fills the full-size definition (2, 2)-(318, 238).
  auto shown = [&](uint16_t month) {
    // The registers beside the month stay fixed, so two pictures can differ only through the
    // month.
    SysReg(47) = 5;
    SysReg(48) = month;
    SysReg(49) = 2026;
    show(dialogFullObj, DLG_BACKUP_NO_AUTORUN);
    std::vector<std::string> a = art(0, 0, 799, 479, 0, kFace);
    OBJM_DestroyPopup(pDC);
    return a;
  };
  EXPECT_EQ(shown(13), shown(0));
  // Without this check the equality above would also hold if the month were not drawn at all.
  EXPECT_NE(shown(13), shown(1));
}

}  // namespace
