// Screen tests: a display, the key queues and touch driver opened on the test's
// device root, and a screen program installed from a readable description.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/tables/nvram.h"
#include "devices/key_queue.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "support/gfx.h"
#include "support/screen_pgm.h"
#include "support/tables.h"

class ScreenTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    pDC = dc_;
    pMem3DC = GDI_CreateDC(0, 5);
    KEY_Init();
    SYS_ResetRCBs(2);
    PGM_InitRunCtrl();
    OBJM_Init();
    PGM_Create(1);
    PGM_state = PGM_INIT;
    SystemMsgListener = &ScreenTest::listen;
    messages().clear();
  }
  void TearDown() override { GfxTest::TearDown(); }

  // Installs the screen program with the strings and bitmap slot 0.
  void install(const screens::Program& program, const screens::Body& strings = {},
               const screens::Body& bitmaps = {}) {
    install(screens::Build(program), strings, bitmaps);
  }
  void install(const screens::Body& screen, const screens::Body& strings = {}, const screens::Body& bitmaps = {}) {
    tables::App app;
    app.screen = screen;
    if (!strings.empty()) app.strings = strings;
    if (!bitmaps.empty()) app.bitmaps = {{0, bitmaps}};
    tables::Install(app);
  }
  // Screen passes.
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) PGM_TheLoop();
  }
  // A press and a release at (x, y), handed to the manager by the next passes.
  void tap(int x, int y) {
    KEY_Press(512, x, y);
    KEY_Press(256, x, y);
  }

  static std::vector<std::pair<std::string, std::string>>& messages() {
    static std::vector<std::pair<std::string, std::string>> m;
    return m;
  }
  static void listen(const char* a, const char* b) { messages().emplace_back(a, b); }
};
