// Pixel pipeline: the engine's registers, mapped from physical memory, and the
// physical addresses of its buffers from the kernel's page map. The drawing
// page (RGB565) is laid as overlay 0 with the colour key 1 over a background:
// the displayed buffer (slot 0) or the gradient layer (slot 5). With the
// gradient layer and a video hole, two passes run: page over layer into slot
// 7, the hole painted there with the key 8, then slot 7 as overlay 6 over the
// displayed buffer, so the video picture in slot 0 shows through the hole.
#include "devices/pxp.h"

#include <algorithm>
#include <cstring>

#include "devices/vdr.h"
#include "platform/soc_sim.h"

uint8_t fPxpEnable;

namespace {

constexpr uint32_t PXP_BASE = 0x8002A000u;
constexpr uint32_t SET = 4, CLR = 8;

// Registers.
constexpr uint32_t HW_CTRL = 0x000, HW_OUT = 0x020, HW_OUTSIZE = 0x040, HW_S0 = 0x050, HW_S0SIZE = 0x080;
constexpr uint32_t HW_S0BACKGROUND = 0x090, HW_S0CROP = 0x0A0, HW_S0SCALE = 0x0B0;
constexpr uint32_t HW_S0KEYLOW = 0x180, HW_S0KEYHIGH = 0x190, HW_OLKEYLOW = 0x1A0, HW_OLKEYHIGH = 0x1B0;
constexpr uint32_t OL(int n) { return 0x200 + 0x40 * static_cast<uint32_t>(n); }
constexpr uint32_t OLSIZE(int n) { return 0x210 + 0x40 * static_cast<uint32_t>(n); }
constexpr uint32_t OLPARAM(int n) { return 0x220 + 0x40 * static_cast<uint32_t>(n); }

// Control bits: run, background from the output buffer, soft reset, gate.
constexpr uint32_t CTRL_RUN = 1u, CTRL_BG_OUTPUT = 0x00200000u;
constexpr uint32_t CTRL_SFTRST = 1u << 31, CTRL_CLKGATE = 1u << 30;
constexpr uint32_t CTRL_CAPTURE = 0x00200041u;  // run, RGB565 output
constexpr uint32_t kPolls = 0x3FFFF;
constexpr uint32_t kNoPhys = 0xFFFFFFFFu;

// Overlays may be enabled only on these positions of the handed-over order.
constexpr uint8_t kOverlayEnable[8] = {1, 0, 1, 0, 1, 0, 1, 0};

// Roles of the slots.
constexpr int kDisplayed = 0, kPage2 = 2, kLayerCopy = 4, kLayer = 5, kHoleImage = 7;

struct Slot {
  uint32_t* virt;
  uint32_t phys;
};
Slot g_slot[8];  // by slot number 0..7
uint32_t g_pixels;
int g_width, g_height;
PlatRegPage g_regs;
uint32_t g_shadow[0x1000 / 4];
uint32_t g_shadowPhys;
uint8_t g_flags;
GdiRect g_hole;

uint32_t rd(uint32_t reg) { return PLAT_RegRead(&g_regs, reg); }
void wr(uint32_t reg, uint32_t v) { PLAT_RegWrite(&g_regs, reg, v); }
// A start value: written and kept in the shadow.
void wrKeep(uint32_t reg, uint32_t v) {
  wr(reg, v);
  g_shadow[reg / 4] = v;
}
uint32_t shadow(uint32_t reg) { return g_shadow[reg / 4]; }

// Polls the control register until (ctrl & mask) is set (or clear); gives up
// after kPolls reads and carries on.
void waitCtrl(uint32_t mask, bool set) {
  for (uint32_t i = 0; i < kPolls; ++i)
    if (((rd(HW_CTRL) & mask) != 0) == set) return;
}

// Slot number at position p of the handed-over order (slots 1..7, then 0).
int slotAt(int position) { return position == 7 ? 0 : position + 1; }

void setOverlay(int n, uint32_t address, uint32_t size, uint32_t param) {
  wr(OL(n), address);
  wr(OLSIZE(n), size);
  wr(OLPARAM(n), param);
}

void paintHole() {
  uint32_t* img = g_slot[kHoleImage].virt;
  if (!img) return;
  int l = std::max<int>(g_hole.left, 0), r = std::min<int>(g_hole.right, g_width);
  int t = std::max<int>(g_hole.top, 0), b = std::min<int>(g_hole.bottom, g_height);
  for (int y = t; y < b; ++y)
    for (int x = l; x < r; ++x) img[static_cast<size_t>(y) * g_width + x] = PXP_HOLE_KEY;
}

}  // namespace

uint32_t mem_virt2phy(const void* virt) {
  uint8_t e[8];
  if (!virt || PLAT_PageMapEntry(virt, e) != 0) return kNoPhys;
  uint64_t entry = 0;
  for (int i = 7; i >= 0; --i) entry = entry << 8 | e[i];
  uint32_t frame = static_cast<uint32_t>(entry);
  if (!(entry >> 63) || frame == 0) return kNoPhys;
  size_t page = PLAT_PageSize();
  uintptr_t a = reinterpret_cast<uintptr_t>(virt);
  return static_cast<uint32_t>(frame * page + a % page);
}

void PXP_Init(uint32_t** slots, uint32_t pixelCount) {
  g_pixels = pixelCount;
  g_width = VDR_ScreenWidth();
  g_height = g_width > 0 ? static_cast<int>(pixelCount / static_cast<uint32_t>(g_width)) : 0;
  g_flags = 0;
  g_hole = GdiRect{0, 0, 0, 0};
  PLAT_RegClose(&g_regs);
  PLAT_RegOpen(&g_regs, PXP_BASE);

  wr(HW_CTRL, 0);
  waitCtrl(CTRL_SFTRST, false);
  wr(HW_CTRL + SET, CTRL_SFTRST);
  waitCtrl(CTRL_SFTRST, true);
  wr(HW_CTRL + CLR, CTRL_SFTRST);
  waitCtrl(CTRL_SFTRST, false);
  wr(HW_CTRL + CLR, CTRL_CLKGATE);
  waitCtrl(CTRL_CLKGATE, false);

  for (int p = 0; p < 8; ++p) {
    Slot& s = g_slot[slotAt(p)];
    s.virt = slots[p];
    s.phys = s.virt ? mem_virt2phy(s.virt) : 0;
  }
  std::memset(g_shadow, 0, sizeof g_shadow);
  g_shadowPhys = mem_virt2phy(g_shadow);

  uint32_t w = static_cast<uint32_t>(g_width), h = static_cast<uint32_t>(g_height);
  uint32_t blocks = (w << 5 & 0xFF00) | (h >> 3 & 0xFF);
  wrKeep(HW_OUT, g_slot[kDisplayed].phys);
  wrKeep(HW_OUTSIZE, 0xFF000000u | (w << 12 & 0xFFF000) | (h & 0xFFF));
  wrKeep(HW_S0, g_slot[kDisplayed].phys);
  wrKeep(HW_S0SIZE, blocks);
  wrKeep(HW_S0BACKGROUND, 0xFF000000u);
  wrKeep(HW_S0CROP, 0);
  wrKeep(HW_S0SCALE, 0x10001000u);
  wrKeep(HW_S0KEYLOW, 0xFFFFFF);
  wrKeep(HW_S0KEYHIGH, 0xFF000000u);
  wrKeep(HW_OLKEYLOW, PXP_HOLE_KEY);
  wrKeep(HW_OLKEYHIGH, PXP_HOLE_KEY);
  for (int n = 0; n < 8; ++n) {
    bool on = kOverlayEnable[n] != 0;
    wrKeep(OL(n), on ? g_slot[slotAt(n)].phys : 0);
    wrKeep(OLSIZE(n), on ? blocks : 0);
    wrKeep(OLPARAM(n), n == 0 ? 0xFF49u : on ? 0xFF00u : 0);
  }
  // A first composite.
  g_shadow[HW_CTRL / 4] = CTRL_RUN;
  wr(HW_CTRL + SET, CTRL_RUN);
  waitCtrl(CTRL_RUN, false);
}

int PXP_buf_next() {
  if (!g_regs.open || (rd(HW_CTRL) & CTRL_RUN)) return 0;
  // Only the drawing pages kept in slots can be composed.
  const uint16_t* page = VDR_GetDrawPage();
  int found = -1;
  for (int s = 0; s < 8 && found < 0; ++s)
    if (page && g_slot[s].virt && page == reinterpret_cast<const uint16_t*>(g_slot[s].virt)) found = s;
  if (found < 0) return 0;
  wr(OL(0), g_slot[found].phys);
  bool layer = g_flags & PXP_FLAG_GRADIENT, hole = g_flags & PXP_FLAG_HOLE;
  // Overlay 6 carries the hole picture only in the second pass of a hole
  // composite; every other pass has it off as at start.
  if (layer && hole) {
    wr(HW_OUT, g_slot[kHoleImage].phys);
    wr(HW_S0, g_slot[kLayer].phys);
    setOverlay(4, 0, 0, 0);
    wr(OLPARAM(6), shadow(OLPARAM(6)));
    wr(HW_OLKEYLOW, PXP_HOLE_KEY);
    wr(HW_OLKEYHIGH, PXP_HOLE_KEY);
    wr(OLSIZE(0), shadow(OLSIZE(0)));
    wr(OLPARAM(0), shadow(OLPARAM(0)) | 9);
    wr(HW_CTRL + CLR, CTRL_BG_OUTPUT);
    wr(HW_CTRL + SET, CTRL_RUN);
    waitCtrl(CTRL_RUN, false);
    paintHole();
    setOverlay(6, g_slot[kHoleImage].phys, shadow(OLSIZE(6)), shadow(OLPARAM(6)) | 9);
    setOverlay(0, 0, 0, 0);
    wr(HW_S0, g_slot[kDisplayed].phys);
    wr(HW_OUT, g_slot[kDisplayed].phys);
    wr(HW_CTRL + SET, CTRL_BG_OUTPUT);
    wr(HW_CTRL + SET, CTRL_RUN);
  } else {
    wr(OLSIZE(0), shadow(OLSIZE(0)));
    wr(OLPARAM(0), shadow(OLPARAM(0)) | 9);
    wr(OLPARAM(6), shadow(OLPARAM(6)));
    if (layer) {
      wr(HW_S0, g_slot[kLayer].phys);
      wr(HW_CTRL + CLR, CTRL_BG_OUTPUT);
    } else {
      wr(HW_S0, g_slot[kDisplayed].phys);
      wr(HW_CTRL + SET, CTRL_BG_OUTPUT);
    }
    wr(HW_OUT, g_slot[kDisplayed].phys);
    wr(HW_CTRL + SET, CTRL_RUN);
  }
  if (g_flags & PXP_FLAG_WAIT) {
    waitCtrl(CTRL_RUN, false);
    g_flags &= static_cast<uint8_t>(~PXP_FLAG_WAIT);
  }
  return 1;
}

int PXP_WaitUpdate(int value) {
  g_flags |= PXP_FLAG_WAIT;
  return value;
}

uint32_t* PXP_GradientEnabled(int on) {
  if (on) g_flags |= PXP_FLAG_GRADIENT;
  else g_flags &= static_cast<uint8_t>(~PXP_FLAG_GRADIENT);
  return g_slot[kLayer].virt;
}

uint32_t* PXP_GradientBkndEnab(int on) {
  if (!on) {
    g_flags &= static_cast<uint8_t>(~PXP_FLAG_GRADIENT);
    return g_slot[kLayerCopy].virt;
  }
  g_flags |= PXP_FLAG_GRADIENT;
  if (g_slot[kLayerCopy].virt && g_slot[kLayer].virt)
    std::memcpy(g_slot[kLayerCopy].virt, g_slot[kLayer].virt, static_cast<size_t>(g_pixels) * 4);
  return g_slot[kLayerCopy].virt;
}

void PXP_HoleRect(const GdiRect* rect, int on) {
  if (on && rect) {
    g_hole = *rect;
    g_flags |= PXP_FLAG_HOLE;
  } else {
    g_hole = GdiRect{0, 0, 0, 0};
    g_flags &= static_cast<uint8_t>(~PXP_FLAG_HOLE);
  }
}

uint16_t* PXP_Screen_Capture() {
  if (!g_regs.open || !(g_flags & PXP_FLAG_GRADIENT)) return nullptr;
  waitCtrl(CTRL_RUN, false);
  uint32_t w = static_cast<uint32_t>(g_width), h = static_cast<uint32_t>(g_height);
  setOverlay(0, g_slot[kDisplayed].phys, (w / 8) << 8 | (h / 8 & 0xFF), 0xFF01);
  wr(HW_OLKEYLOW, 0xFFFFFF);
  wr(HW_OLKEYHIGH, 0xFF000000u);
  wr(HW_OUT, g_slot[kPage2].phys);
  wr(HW_CTRL, CTRL_CAPTURE);
  waitCtrl(CTRL_RUN, false);
  // Restored without the run bit: the engine stays idle until the next page.
  wr(HW_CTRL, shadow(HW_CTRL) & ~CTRL_RUN);
  setOverlay(0, 0, 0, 0);
  wr(HW_OLKEYLOW, shadow(HW_OLKEYLOW));
  wr(HW_OLKEYHIGH, shadow(HW_OLKEYHIGH));
  wr(HW_OUT, shadow(HW_OUT));
  return reinterpret_cast<uint16_t*>(g_slot[kPage2].virt);
}

uint8_t PXP_Flags() { return g_flags; }

void PXP_Exit() {
  PLAT_RegClose(&g_regs);
  std::memset(g_slot, 0, sizeof g_slot);
}

void PXP_ResetState() {
  PXP_Exit();
  g_pixels = 0;
  g_width = g_height = 0;
  std::memset(g_shadow, 0, sizeof g_shadow);
  g_shadowPhys = 0;
  g_flags = 0;
  g_hole = GdiRect{0, 0, 0, 0};
  fPxpEnable = 0;
}
