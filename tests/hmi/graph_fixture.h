// Trend graph tests: graph definitions from a readable description, a page
// that shows them, the manual clock through the timing service, and text
// probes that compare a screen area with the same text drawn by the library.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/services/tx_api.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/sys_update.h"
#include "devices/touch.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "hmi/objects/graph.h"
#include "hmi/objects/kpad.h"
#include "hmi/objm.h"
#include "screen_fixture.h"

namespace graphtest {

using screens::Def;
using screens::Rect;

constexpr uint16_t kWhite = 0xFFDF, kBlack = 0x0000, kRed = 0xF800, kBlue = 0x001F, kKeyFace = 0xC638;
constexpr uint16_t kTrig = 2000, kPen0 = 2001, kPen1 = 2002, kInterval = 2003;

inline uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }

struct Pen {
  uint16_t colour = kRed;
  int16_t style = 1;
  uint16_t word = kPen0;
  uint8_t width = 16;
};

struct GraphSpec {
  Rect r{100, 50, 499, 349};
  uint32_t attr = 0x1;
  uint16_t back = kWhite, frame = kBlack;
  uint32_t title = 0, centre = 0, label = 0, left = 0, right = 0;
  uint8_t titleFlags = 0x14, titleFont = 1, axisFont = 0;
  uint8_t unit = 2;  // seconds
  uint8_t vdiv = 0, hdiv = 0;
  uint16_t interval = 1, points = 100;
  uint16_t trigger = kTrig;
  uint8_t flags = 0;
  int32_t min = 0, max = 100;
  std::vector<Pen> pens = {Pen{}};
  bool ext = false;
  uint32_t extFlags = 0;
  uint32_t base = 0;  // string offset of the trend files' base name
};

inline Def Graph(const GraphSpec& s) {
  const size_t at = 68 + 8 * s.pens.size();
  const uint16_t length = static_cast<uint16_t>(at + (s.ext ? 16 : 0));
  Def d(10, s.attr, s.r, length);
  d.ownLength(length);
  d.u16(18, s.back).u16(20, s.frame).u32(22, s.title).u8(26, s.titleFlags).u8(27, s.titleFont)
      .u8(28, static_cast<uint8_t>(s.pens.size())).u32(32, s.centre).u32(36, s.label).u8(40, s.unit)
      .u8(41, s.axisFont).u8(42, s.vdiv).u8(43, s.hdiv).u16(44, s.interval).u16(46, s.points)
      .u16(48, regBit(s.trigger)).u8(50, 16).u8(51, static_cast<uint8_t>(s.flags | (s.ext ? 0x10 : 0)))
      .u32(52, static_cast<uint32_t>(s.min)).u32(56, static_cast<uint32_t>(s.max)).u32(60, s.left).u32(64, s.right);
  for (size_t p = 0; p < s.pens.size(); ++p) {
    const Pen& pen = s.pens[p];
    d.u16(68 + 8 * p, pen.colour).u16(70 + 8 * p, static_cast<uint16_t>(pen.style)).u16(72 + 8 * p, regBit(pen.word))
        .u8(74 + 8 * p, pen.width);
  }
  if (s.ext) d.u32(at + 4, s.extFlags).u32(at + 12, s.base);
  return d;
}

class GraphTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    // The media side with the card in: trend files are read and written.
    _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, cfi_, sizeof cfi_);
    _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, cfo_, sizeof cfo_);
    Dpram_Init();
    CFM_Open();
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/mnt", "/mnt/USB0"})
      ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/dev/mmcblk0p1", "");
    BackTskSample();
    pMemDC = GDI_CreateDC(0, 1);
    pMem2DC = GDI_CreateDC(0, 4);
    TCH_BeepEnable(1);
    SysReg(5) = 2;  // run: the graph samples
    setClock(2024, 3, 15, 10, 0, 0);
  }
  // Pages of graphs (and other objects), with the program's strings.
  void open(std::vector<std::vector<Def>> pages, const std::vector<std::string>& strings = {}) {
    screens::Program p;
    for (size_t i = 0; i < pages.size(); ++i) {
      screens::Page page;
      page.index = static_cast<uint16_t>(i);
      page.objects = pages[i];
      p.pages.push_back(page);
    }
    program_ = p;
    strings_ = screens::Strings({strings.empty() ? std::vector<std::string>{""} : strings});
    install(p, strings_.body);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);  // the program load took the beeper setting
  }
  // A main-loop pass as far as the screens go: the media side, then the
  // screen side (which serves the mailbox first).
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      CFM_TheLoop();
      PGM_TheLoop();
    }
  }
  uint32_t text(int i) const { return strings_.offsets[static_cast<size_t>(i)]; }
  GraphData* graph(int k = 0) const { return reinterpret_cast<GraphData*>(doTbl[k].record); }
  // n x 10 ms of the manual clock through the timing service, then a pass.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      advanceCounts(100);
      TimerISR();
    }
    pass();
  }
  void setClock(int y, int mo, int d, int h, int mi, int s) {
    SysReg(44) = static_cast<uint16_t>(s);
    SysReg(45) = static_cast<uint16_t>(mi);
    SysReg(46) = static_cast<uint16_t>(h);
    SysReg(47) = static_cast<uint16_t>(d);
    SysReg(48) = static_cast<uint16_t>(mo);
    SysReg(49) = static_cast<uint16_t>(y);
  }
  void press(int x, int y) {
    KEY_Press(512, x, y);
    pass();
  }
  void lift(int x, int y) {
    KEY_Press(256, x, y);
    pass();
  }
  void click(int x, int y) {
    press(x, y);
    lift(x, y);
  }
  // 1 when the area shows the text as the library draws it (font, colours,
  // format flags of a rectangle text) on the given background. The expected
  // picture is drawn in place on the display and the area then put back.
  bool shows(GdiRect area, int font, int flags, const std::string& s, uint16_t ink, uint16_t paper = kWhite) const {
    GdiDC* m = dc_;
    std::vector<uint16_t> saved;
    for (int y = area.top; y < area.bottom; ++y)
      for (int x = area.left; x < area.right; ++x) saved.push_back(px(x, y));
    GdiRect all{0, 0, 32767, 32767}, prev;
    GDI_SetClipRect(m, &all, &prev);
    GDI_SetPen(m, 0, 1, 0xFFFF);
    GDI_SetFillColor(m, paper);
    GDI_Rectangle(m, area.left, area.top, area.right, area.bottom);
    GDI_SelectFont(m, font, nullptr, nullptr);
    GDI_SetTextColor(m, ink);
    GDI_SetFillColor(m, 0xFFFF);
    std::string buf = std::string(1, '\x01') + s;
    GDI_RectByteTextOut(m, flags, &area, buf.c_str() + 1);
    bool same = true;
    size_t i = 0;
    for (int y = area.top; y < area.bottom; ++y)
      for (int x = area.left; x < area.right; ++x, ++i) {
        if (px(x, y) != saved[i]) same = false;
        GDI_SetPixel(m, x, y, saved[i]);
      }
    GDI_SetClipRect(m, &prev, nullptr);
    return same;
  }
  // Columns of row y between x0 and x1 holding colour c.
  int count(int y, int x0, int x1, uint16_t c) const {
    int n = 0;
    for (int x = x0; x <= x1; ++x) n += px(x, y) == c;
    return n;
  }
  // Rows of column x between y0 and y1 holding colour c.
  int countColumn(int x, int y0, int y1, uint16_t c) const {
    int n = 0;
    for (int y = y0; y <= y1; ++y) n += px(x, y) == c;
    return n;
  }
  uint32_t cfi_[4], cfo_[2];
  screens::Program program_;
  screens::StringTable strings_;
};

}  // namespace graphtest
