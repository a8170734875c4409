// The Wi-Fi settings page opened from the system menu, with the test playing
// the Wi-Fi service: it fills the page record and clears the request bits
// the page raises. Each edit raises exactly its bits; joining a network asks
// for a scan and then names the network picked from the list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hmi/objects/kpad.h"
#include "menu_fixture.h"
#include "net/wifi.h"
#include "sysscreens/wifi_page.h"

namespace {

constexpr uint8_t UP = 30, DOWN = 31, ESC = 27, ENTER = 13;

class WifiPageTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    WifiView& v = wifiMenuCntInfo.v;
    v.hwPresent = 1;
    v.requestedMode = 1;
    std::strcpy(v.macText, "02:50:4E:00:00:07");
    std::strcpy(v.apSsid, "PANEL");
    std::strcpy(v.apPass, "secret1");
    v.apSecurity = 0x20;
    v.apChannel = 0;
    v.apAddress = 0xC0A8FE80u;
    open(25);
    pass();
    ASSERT_EQ(OBJM_MorphDepth(), 1) << "the page handed over from the menu";
  }
  // The legend key's centre: 520 + 37 right of the menu window's corner.
  void key(uint8_t code) {
    static const uint8_t order[4] = {UP, DOWN, ESC, ENTER};
    GdiRect w = ObjDef_Rect(sysPage + 24);
    for (int i = 0; i < 4; ++i)
      if (order[i] == code) {
        tap(w.left + 520 + 37, w.top + 160 + 64 * i + 30);
        pass(2);
        return;
      }
  }
  void focus(int row) {
    for (int i = 0; i < 20 && WIFI_Page_Focus() != row; ++i) key(WIFI_Page_Focus() < row ? DOWN : UP);
    ASSERT_EQ(WIFI_Page_Focus(), row);
  }
  // Types on the on-screen keyboard, then Enter.
  void typeKeyboard(const std::string& text) {
    GdiRect board = ASCKPD_Rect();
    for (char ch : text + "\r") {
      for (int k = 0; k < ASCKPD_KeyCount(); ++k) {
        if (ASCKPD_KeyCode(k) != static_cast<uint8_t>(std::toupper(ch))) continue;
        GdiRect r = ASCKPD_KeyRect(k);
        tap(board.left + (r.left + r.right) / 2, board.top + (r.top + r.bottom) / 2);
        pass(2);
        break;
      }
    }
  }
  // The request bits the page raised since the last call; the service clears them.
  uint32_t taken() {
    uint32_t r = wifiMenuCntInfo.request;
    wifiMenuCntInfo.request = 0;
    return r;
  }
};

TEST_F(WifiPageTest, EachEditRaisesExactlyItsBits) {
  // Mode: stepped down from Access Point to Disable.
  key(ENTER);
  key(DOWN);
  EXPECT_EQ(taken(), 0u) << "nothing while stepping";
  key(ENTER);
  EXPECT_EQ(taken(), WIFI_RQ_MODE);
  EXPECT_EQ(wifiMenuCntInfo.v.requestedMode, 0u);
  wifiMenuCntInfo.v.requestedMode = 1;  // the service applied an access point
  pass();

  focus(5);
  key(ENTER);
  ASSERT_EQ(OBJM_MorphDepth(), 2) << "the keyboard";
  typeKeyboard("NET");
  EXPECT_EQ(OBJM_MorphDepth(), 1);
  EXPECT_EQ(taken(), WIFI_RQ_AP_SSID);
  EXPECT_STREQ(wifiMenuCntInfo.v.apSsid, "net");  // the keyboard starts in lower case

  focus(6);
  key(ENTER);
  typeKeyboard("PASS2");
  EXPECT_EQ(taken(), WIFI_RQ_AP_PASS);
  EXPECT_STREQ(wifiMenuCntInfo.v.apPass, "pass2");

  focus(7);
  key(ENTER);  // the encryption is not edited on the page
  EXPECT_EQ(taken(), 0u);
  EXPECT_EQ(WIFI_Page_Editing(), 0);

  focus(8);
  key(ENTER);
  ASSERT_EQ(OBJM_MorphDepth(), 2) << "the numeric keypad";
  GdiRect pad = KPAD_Rect();
  for (int k = 0; k < KPAD_KeyCount(); ++k)
    if (KPAD_KeyCode(k) == ENTER) {
      GdiRect r = KPAD_KeyRect(k);
      tap(pad.left + (r.left + r.right) / 2, pad.top + (r.top + r.bottom) / 2);
      pass(2);
    }
  EXPECT_EQ(taken(), WIFI_RQ_AP_ADDRESS);

  focus(9);
  key(ENTER);
  key(UP);
  key(ENTER);
  EXPECT_EQ(taken(), WIFI_RQ_AP_CHANNEL);
  EXPECT_EQ(wifiMenuCntInfo.v.apChannel, 1u);

  // In access-point mode the client's rows are not edited.
  focus(13);
  key(ENTER);
  EXPECT_EQ(OBJM_MorphDepth(), 1);
  EXPECT_EQ(taken(), 0u);

  wifiMenuCntInfo.v.requestedMode = 2;  // now a client
  pass();
  focus(5);
  key(ENTER);
  EXPECT_EQ(OBJM_MorphDepth(), 1) << "and the access point's not in client mode";
  EXPECT_EQ(taken(), 0u);

  focus(13);
  key(ENTER);
  typeKeyboard("WPAKEY");
  EXPECT_EQ(taken(), WIFI_RQ_CL_PASS);

  focus(14);
  key(ENTER);
  key(UP);
  key(ENTER);
  EXPECT_EQ(taken(), WIFI_RQ_PAGE_FLAG);
  EXPECT_EQ(wifiMenuCntInfo.v.pageFlag, 1);
}

TEST_F(WifiPageTest, JoinAsksForAScanThenNamesThePickedNetwork) {
  wifiMenuCntInfo.v.requestedMode = 2;
  pass();
  focus(12);
  key(ENTER);
  EXPECT_EQ(wifiMenuCntInfo.request, WIFI_RQ_SCAN);
  EXPECT_EQ(WIFI_Page_ScanShown(), 1);
  // The service's scan result: three networks.
  WifiView& v = wifiMenuCntInfo.v;
  const char* names[3] = {"alpha", "bravo", "charlie"};
  for (int i = 0; i < 3; ++i) {
    std::strcpy(v.scanList[i].ssid, names[i]);
    v.scanList[i].signal = static_cast<int8_t>(-40 - 10 * i);
  }
  v.scanCount = 2;
  pass();
  key(DOWN);
  key(ENTER);
  EXPECT_EQ(wifiMenuCntInfo.request, WIFI_RQ_CL_SSID) << "the scan request cleared";
  EXPECT_STREQ(v.clientSsid, "bravo");
  EXPECT_EQ(WIFI_Page_ScanShown(), 0);
}

TEST_F(WifiPageTest, ATouchInTheScanListCountsFromTheWindowsStart) {
  wifiMenuCntInfo.v.requestedMode = 2;
  pass();
  focus(12);
  key(ENTER);
  WifiView& v = wifiMenuCntInfo.v;
  for (int i = 0; i < 10; ++i) std::snprintf(v.scanList[i].ssid, sizeof v.scanList[i].ssid, "net%d", i);
  v.scanCount = 9;
  pass();
  for (int i = 0; i < 9; ++i) key(DOWN);  // the window now starts at entry 3
  // The list area: a 320 x 240 pop-up centred in the row list, lines from its
  // area's top + 12.
  int h = 0;
  GDI_SelectFont(dc_, 32, nullptr, &h);
  const int boxTop = VDR_ScreenHeight() / 2 - 240, listTop = boxTop + 43, listBottom = boxTop + 480 - 30 - h;
  const int scanTop = (listTop + listBottom) / 2 - 120 + 43;
  tap(VDR_ScreenWidth() / 2 - 40, scanTop + 12 + 2 * h + h / 2);  // line 2
  pass();
  key(ENTER);
  EXPECT_STREQ(v.clientSsid, "net5");
}

TEST_F(WifiPageTest, AHeldDownKeyRepeatsAfterOneSecondThenEveryTenTicks) {
  GdiRect w = ObjDef_Rect(sysPage + 24);
  int x = w.left + 520 + 37, y = w.top + 224 + 30;
  KEY_Press(512, x, y);
  pass(2);
  EXPECT_EQ(WIFI_Page_Focus(), 5);
  ticks(99);
  EXPECT_EQ(WIFI_Page_Focus(), 5);
  ticks(2);
  EXPECT_EQ(WIFI_Page_Focus(), 6);
  ticks(10);
  EXPECT_EQ(WIFI_Page_Focus(), 7);
  KEY_Press(256, x, y);
  pass();
  ticks(30);
  EXPECT_EQ(WIFI_Page_Focus(), 7);
}

TEST_F(WifiPageTest, SignalBarsByLevel) {
  struct Case {
    int dBm, bars;
  } cases[] = {{0, 0}, {-1, 4}, {-29, 4}, {-30, 3}, {-66, 3}, {-67, 2}, {-79, 2}, {-80, 1}, {-95, 1}};
  int h = 0;
  GDI_SelectFont(dc_, 32, nullptr, &h);
  for (const Case& c : cases) {
    clearPage(0xFFDF);
    PaintSignal(dc_, 100, 100, c.dBm);
    int bars = 0;
    for (int i = 1; i <= 4; ++i) {
      int x = 100 + 4 * (i - 1);
      bars += px(x, 100 + h - 1) == 0 && px(x + 1, 100 + h - 4 * i) == 0 && px(x, 100 + h - 4 * i - 1) == 0xFFDF;
    }
    EXPECT_EQ(bars, c.bars) << c.dBm;
  }
}

}  // namespace
