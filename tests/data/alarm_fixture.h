// Fixture of the alarm tests: the media side with the card in, a display, and
// a screen program with an alarm section whose trigger block lies at register
// word kTriggerWord. cycle() is one main-loop pass: a scan (the alarm file
// writer), the mailbox service, the media side and the screen pass.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "data/alarm.h"
#include "data/scan_services.h"
#include "devices/key_queue.h"
#include "graphics/gdi_dc.h"
#include "hmi/objm.h"
#include "media_fixture.h"
#include "support/alarm_pgm.h"
#include "support/gfx.h"
#include "support/tables.h"

class AlarmTest : public MediaTest {
 protected:
  static constexpr uint32_t kTriggerWord = 1000;
  static constexpr uint32_t kTrigger = 1024 + 16 * kTriggerWord;

  void SetUp() override {
    MediaTest::SetUp();
    SetKernelBuild(root_, 25);
    ASSERT_EQ(GDI_Init(), 1);
    pDC = GDI_GetDisplayDC();
    KEY_Init();
    PGM_InitRunCtrl();
    OBJM_Init();
    PGM_Create(1);
    PGM_state = PGM_INIT;
    setClock(2025, 12, 31, 23, 59, 58);
  }

  static void setClock(int year, int month, int day, int hour, int minute, int second) {
    SysReg(44) = static_cast<uint16_t>(second);
    SysReg(45) = static_cast<uint16_t>(minute);
    SysReg(46) = static_cast<uint16_t>(hour);
    SysReg(47) = static_cast<uint16_t>(day);
    SysReg(48) = static_cast<uint16_t>(month);
    SysReg(49) = static_cast<uint16_t>(year);
  }

  // Installs a program of one empty page (plus objects) with the section and
  // loads it in run mode.
  // patch edits the string table; fonts, when given, is the font table body.
  void load(screens::AlarmSection s, bool wide = false, std::vector<screens::Def> objects = {},
            const std::function<void(screens::Body&)>& patch = {}, const screens::Body& fonts = {}) {
    s.trigger = static_cast<uint16_t>(kTrigger);
    screens::Program p;
    p.flags = wide ? 0x100 : 0;
    screens::Page page;
    page.objects = std::move(objects);
    p.pages = {page};
    p.alarms = screens::BuildAlarms(s, wide);
    if (!fonts.empty()) p.fontCount = UTIL_GetDword(fonts.data());
    tables::App app;
    app.screen = screens::Build(p);
    app.strings = screens::AlarmStrings(s, wide).body;
    if (patch) patch(app.strings);
    if (!fonts.empty()) app.fonts = fonts;
    tables::Install(app);
    SysReg(5) = 2;
    PGM_state = PGM_INIT;
    Dpram_Service();
    PGM_TheLoop();
  }
  // Alarm n (1-based) trigger bit.
  static void trig(int n, bool on) {
    const int i = n - 1;
    uint16_t& w = plc_reg[kTriggerWord + i / 16];
    const uint16_t bit = static_cast<uint16_t>(1u << (i % 16));
    w = on ? static_cast<uint16_t>(w | bit) : static_cast<uint16_t>(w & ~bit);
  }
  // The screen side of a pass, with the sampling before it.
  void screen(int n = 1) {
    for (int k = 0; k < n; ++k) {
      Dpram_Service();
      CFM_TheLoop();
      PGM_TheLoop();
    }
  }
  // A scan with the alarm file writer, then the screen side.
  void cycle(int n = 1) {
    for (int k = 0; k < n; ++k) {
      AlarmLogToCF_Scanner();
      screen();
    }
  }

  // {alarm number, event} of the log, newest first.
  static std::vector<std::pair<int, int>> logEvents() {
    std::vector<std::pair<int, int>> out;
    for (AlarmAcb* e = ALRM_GetLogPtr(); e; e = ALRM_Older(e)) out.emplace_back(e->number, e->state);
    return out;
  }
  // {alarm number, state} of the active list, newest first.
  static std::vector<std::pair<int, int>> active() {
    std::vector<std::pair<int, int>> out;
    for (AlarmAcb* e = ALRM_GetActPtr(); e; e = ALRM_Older(e)) out.emplace_back(e->index + 1, e->state);
    return out;
  }
  static AlarmAcb* activeOf(int n) {
    for (AlarmAcb* e = ALRM_GetActPtr(); e; e = ALRM_Older(e))
      if (e->index + 1 == n) return e;
    return nullptr;
  }
  static std::vector<screens::AlarmDef> named(int n, uint8_t group = 1) {
    std::vector<screens::AlarmDef> v;
    for (int i = 1; i <= n; ++i) v.push_back({group, "Alarm " + std::to_string(i)});
    return v;
  }
};
