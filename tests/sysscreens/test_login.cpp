// The login pop-up on a real page: taps open the on-screen keyboard, typed
// keys fill the boxes, the button logs in and out, and a guarded switch
// refuses to write until a user of its level has logged in.
#include <gtest/gtest.h>

#include <cctype>

#include "devices/touch.h"
#include "graphics/gdi_font.h"
#include "hmi/objects/kpad.h"
#include "hmi/screen_fixture.h"
#include "sysscreens/login.h"
#include "sysscreens/usrmgr.h"
#include "users.h"

using namespace screens;

namespace {

constexpr uint16_t kState = 2003;
constexpr uint16_t LOGIN = 34, SWTCH = 6;
constexpr uint16_t kFill = 0xE71C, kBoxFill = 0xFFDF, kBlack = 0x0000;

// The login panel at (100, 100)-(499, 339): boxes, status line and button
// in three rows below the title.
Def Login(uint32_t attributes = 0x0105) {
  return Def(LOGIN, attributes, {100, 100, 499, 339}).ownLength(74).u16(18, kFill).u16(20, kBlack).u16(32, kBlack);
}

Def GuardedSwitch(int level) {
  return Def(SWTCH, 0x4019, {600, 100, 679, 169})
      .access(level)
      .u16(18, 0x8410).u16(20, kBlack).u16(32, 0x07E0).u16(34, 0xF800)
      .u16(40, 0x0013).u16(42, static_cast<uint16_t>(1024 + 16 * kState)).u8(44, 0x41);
}

class LoginTest : public ScreenTest {
 protected:
  void open(const std::vector<Def>& objects, const users::Table& table) {
    Program p;
    Page page;
    page.objects = objects;
    p.pages.push_back(page);
    tables::App app;
    app.screen = Build(p);
    app.logins = users::Body(table);
    tables::Install(app);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
    pass();
    // Rows of the panel, from its title font height.
    int w = 0, fh = 0;
    GDI_SelectFont(dc_, 0, &w, &fh);
    int titleBottom = 100 + 4 + fh + 4, h = (339 - titleBottom - 16) / 3;
    userTop = titleBottom + 4;
    passTop = titleBottom + h + 4;
    rowTop = passTop + h + 4;
    rowH = h;
    userY = (userTop + titleBottom + h) / 2;
    passY = passTop + h / 2;
    buttonY = rowTop + h / 2;
  }
  // Black pixels of one of the three rows, as text.
  std::string row(int top) const {
    std::string all;
    for (const std::string& line : art(100, top + 1, 499, top + rowH - 1, kBlack, kFill)) all += line;
    for (char& c : all) if (c != '#') c = '.';
    return all;
  }
  void click(int x, int y) {
    KEY_Press(512, x, y);
    pass();
    KEY_Press(256, x, y);
    pass();
  }
  // Types a text on the on-screen keyboard (letters come out in lower case)
  // and presses Enter.
  void type(const std::string& text, bool enter = true) {
    GdiRect board = ASCKPD_Rect();
    for (char ch : enter ? text + "\r" : text) {
      int found = -1;
      for (int i = 0; i < ASCKPD_KeyCount() && found < 0; ++i)
        if (ASCKPD_KeyCode(i) == static_cast<uint8_t>(std::toupper(ch))) found = i;
      ASSERT_GE(found, 0) << ch;
      GdiRect k = ASCKPD_KeyRect(found);
      click(board.left + (k.left + k.right) / 2, board.top + (k.top + k.bottom) / 2);
    }
  }
  void login(const std::string& name, const std::string& password) {
    click(300, userY);
    ASSERT_EQ(OBJM_MorphDepth(), 1) << "the user box opens the keyboard";
    type(name);
    click(300, passY);
    type(password);
    click(445, buttonY);
  }
  int userY = 0, passY = 0, buttonY = 0, userTop = 0, passTop = 0, rowTop = 0, rowH = 0;
};

TEST_F(LoginTest, GuardedSwitchIsRefusedUntilALoginAndAfterALogout) {
  open({Login(), GuardedSwitch(3)}, {0x02, 60, 0, 0, -1, {{2, 0, 3, "ann", "pw3"}}});
  beep_count = 0;
  click(640, 135);
  EXPECT_EQ(plc_reg[kState], 0);
  EXPECT_EQ(beep_count, 125);
  EXPECT_TRUE(OBJM_DeniedShown());
  click(400, 296);  // OK of the ACCESS DENIED box
  ASSERT_FALSE(OBJM_DeniedShown());

  login("ann", "pw9");
  EXPECT_EQ(UserLoggedIn, 0) << "wrong password";
  click(640, 135);
  EXPECT_EQ(plc_reg[kState], 0);
  EXPECT_TRUE(OBJM_DeniedShown());
  click(400, 296);

  // The typed name stays; the password is typed again.
  click(300, passY);
  type("pw3");
  click(445, buttonY);
  ASSERT_EQ(UserLoggedIn, 1);
  pass();
  beep_count = 0;
  click(640, 135);
  EXPECT_EQ(plc_reg[kState], 1) << "toggled after the login";
  EXPECT_EQ(beep_count, 3);
  EXPECT_FALSE(OBJM_DeniedShown());

  click(445, buttonY);  // LOGOUT
  EXPECT_EQ(UserLoggedIn, 0);
  click(640, 135);
  EXPECT_EQ(plc_reg[kState], 1);
  EXPECT_TRUE(OBJM_DeniedShown());
}

TEST_F(LoginTest, ATimeOutClearsTheBoxesAndShowsLogin) {
  open({Login()}, {0x02, 1, 0, 0, -1, {{2, 0, 3, "ann", "pw3"}}});
  const std::string emptyUser = row(userTop), emptyPass = row(passTop), loginCaption = row(rowTop);
  login("ann", "pw3");
  ASSERT_EQ(UserLoggedIn, 1);
  pass();
  EXPECT_NE(row(userTop), emptyUser) << "the name is shown";
  EXPECT_NE(row(passTop), emptyPass) << "asterisks are shown";
  EXPECT_NE(row(rowTop), loginCaption) << "the status names the user, the button says LOGOUT";
  // Logged in, the user box opens nothing.
  click(300, userY);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  advanceCounts(10001);
  pass(2);
  EXPECT_EQ(UserLoggedIn, 0);
  EXPECT_EQ(row(userTop), emptyUser);
  EXPECT_EQ(row(passTop), emptyPass);
  EXPECT_EQ(row(rowTop), loginCaption) << "USER : None and LOGIN again";
}

TEST_F(LoginTest, KeysOtherThanLettersAndDigitsAreRefused) {
  open({Login()}, {0x02, 60, 0, 0, -1, {{2, 0, 3, "ab", "x1"}}});
  click(300, userY);
  type("a", false);
  EXPECT_EQ(beep_count, 3);
  type("-", false);
  EXPECT_EQ(beep_count, 50) << "'-' is refused";
  type("b");
  click(300, passY);
  type("x1");
  click(445, buttonY);
  EXPECT_EQ(UserLoggedIn, 1) << "the name typed is ab";
}

TEST_F(LoginTest, CancellingThePasswordKeyboardEmptiesTheMaskedBox) {
  open({Login()}, {0x02, 60, 0, 0, -1, {{2, 0, 3, "ann", "pw3"}}});
  const std::string empty = row(passTop);
  click(300, passY);
  type("pw");
  pass();
  EXPECT_NE(row(passTop), empty);
  click(300, passY);
  type("q", false);
  GdiRect board = ASCKPD_Rect();
  for (int i = 0; i < ASCKPD_KeyCount(); ++i)
    if (ASCKPD_KeyCode(i) == 27) {
      GdiRect k = ASCKPD_KeyRect(i);
      click(board.left + (k.left + k.right) / 2, board.top + (k.top + k.bottom) / 2);
    }
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  pass();
  EXPECT_EQ(row(passTop), empty) << "no asterisks left";
}

}  // namespace
