// Media browser, media button and clone screen tests: a running screen
// program, the media side with its queues, the card in, and passes that run
// the media side and the screen side as the main loop does.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/cmd.h"
#include "core/protocol/fxp.h"
#include "core/regs/sys_reg.h"
#include "core/services/tx_api.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/file_block.h"
#include "data/sys_update.h"
#include "devices/touch.h"
#include "hmi/objects/key.h"
#include "hmi/screen_fixture.h"
#include "sysscreens/browser.h"

class BrowserTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, cfi_, sizeof cfi_);
    _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, cfo_, sizeof cfo_);
    Dpram_Init();
    CFM_Open();
    insertCard();
    BackTskSample();
  }
  // Installs a program with one user page of these objects and runs it.
  void start(const std::vector<screens::Def>& objects = {}, const screens::Body& strings = {},
             const screens::Body& logins = {}) {
    screens::Program p;
    screens::Page page;
    page.colour = kUserPage;
    page.objects = objects;
    p.pages = {page};
    tables::App app;
    app.screen = screens::Build(p);
    if (!strings.empty()) app.strings = strings;
    if (!logins.empty()) app.logins = logins;
    tables::Install(app);
    pass(8);  // the media side's first requests
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
    TimerISR();
  }
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      CFM_TheLoop();
      PGM_TheLoop();
    }
  }
  // n ticks of 10 ms, a pass after each.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      advanceCounts(100);
      TimerISR();
      pass();
    }
  }
  // Passes until the browser waits for nothing (at most 40).
  void settle() {
    for (int i = 0; i < 40; ++i) {
      pass();
      uint16_t s = This_Data.state;
      if ((s == MB_LIST && !This_Data.pendingKey) || s == MB_CONFIRM || s == MB_ERROR || s == MB_PICTURE) return;
    }
  }
  // The menu's media page, handed over to the browser.
  void openMenuBrowser() {
    SYS_WriteSys(3, 13);
    pass(2);
    settle();
  }
  void touch(int x, int y) {
    tap(x, y);
    pass();
  }
  void touchCentre(const GdiRect& r) { touch((r.left + r.right) / 2, (r.top + r.bottom) / 2); }
  // Taps the legend key with this code and lets the browser act.
  void key(uint8_t code) {
    for (int i = 0; i < MB_KEYS; ++i) {
      if (MB_KeyCode(i) != code) continue;
      int x = This_Data.thisObj.left + (This_Data.clone ? kCloneKeyX[i] + 57 : 15 + 78 * i + 37);
      touch(x, This_Data.thisObj.top + 445);
      settle();
      return;
    }
    ADD_FAILURE() << "no key " << int(code);
  }
  void ok() {
    touchCentre(This_Data.left);
    settle();
  }
  // Names of the listing in order.
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < This_Data.count; ++i) {
      const CfmDirEntry* e = pEntryTbl[i];
      out.push_back(std::string(e->name) + (e->ext[0] ? "." + std::string(e->ext) : ""));
    }
    return out;
  }
  void selectEntry(const std::string& name) {
    std::vector<std::string> l = listed();
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] != name) continue;
      int row = static_cast<int>(i - This_Data.first);
      touch(This_Data.list.left + 20, This_Data.list.top + 1 + row * This_Data.rowHeight + This_Data.rowHeight / 2);
      ASSERT_EQ(MB_Selected(), pEntryTbl[i]) << name;
      return;
    }
    FAIL() << name << " not listed";
  }
  void mkdirs(const std::string& devicePath) const { root_.mkdirs(devicePath); }
  void put(const std::string& devicePath, const std::string& text = "x") const { root_.put(devicePath, text); }
  void insertCard() const { root_.insertCard(); }
  void pullCard() const { root_.pullCard(); }
  void insertStick() const { root_.insertStick(); }
  // The drive statistics of A: and B: (free and total blocks of 1 KB).
  void space(uint32_t freeA, uint32_t totalA, uint32_t freeB = 0, uint32_t totalB = 0) const {
    uint8_t rec[24];
    const uint32_t v[6] = {freeA, totalA, 1024, freeB, totalB, 1024};
    for (int i = 0; i < 6; ++i) UTIL_PutDword(rec + 4 * i, v[i]);
    root_.writeFile("/dev/shm/read.dat", std::vector<uint8_t>(rec, rec + 24));
  }

  static constexpr uint16_t kUserPage = 0x07FF;
  static constexpr int kCloneKeyX[5] = {15, 140, 265, 390, 515};
  uint32_t cfi_[4], cfo_[2];
};
