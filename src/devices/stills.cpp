// Stills and screen capture.
#include "devices/stills.h"

#include <algorithm>

#include "core/base/bytes.h"
#include "core/regs/reg_link.h"
#include "devices/pxp.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"

uint8_t StillOpened;
ViewBmpInfo ViewBMP;
uint16_t ViewBuf[VIDM_BUF_BYTES / 2];
CaptBmpInfo CaptBMP;
uint16_t CaptBuf[VIDM_BUF_BYTES / 2];

namespace {

constexpr uint16_t kSystemPageOffset = 9000;
constexpr uint16_t kPageModeSystem = 3;
// Capture section: trigger address at 0, format in byte 5, name offset at 8.
constexpr int kScapFormat = 5, kScapName = 8;
constexpr uint32_t kMaxWidth = 800, kMaxHeight = 480;
constexpr uint32_t kTriggerWidth = 0x40 | 16;  // 16 bits, unsigned
constexpr uint32_t kTriggerBit = 0x40 | 1;     // one bit
constexpr uint32_t kExternalRegisters = 0x80000000u;

GdiDC* g_stillDC;
RCB* g_trigger;
uint16_t g_lastLevel;
bool g_pending;
int g_saveState;
uint8_t g_format;
VidmHooks g_hooks;

const uint8_t* captureSection(uint32_t* size) {
  *size = 0;
  return g_hooks.captureSection ? g_hooks.captureSection(size) : nullptr;
}

uint16_t from555(uint16_t p) {
  uint16_t v = static_cast<uint16_t>(((p >> 5) << 6) | (p & 0x1F));
  return (p & 0x7FFF) == 1 ? 2 : v;  // 1 is the gradient layer's key
}

}  // namespace

void VIDM_SetHooks(const VidmHooks& hooks) { g_hooks = hooks; }

void VIDM_ResetState() {
  StillOpened = 0;
  ViewBMP = ViewBmpInfo{};
  CaptBMP = CaptBmpInfo{};
  g_stillDC = nullptr;
  g_trigger = nullptr;
  g_lastLevel = 0;
  g_pending = false;
  g_saveState = CAPT_IDLE;
  g_format = 0;
}

int VIDM_Open() { return 1; }

void VIDM_Init() {
  g_stillDC = GDI_CreateDC(0, 2);
  ViewBMP.buffer = ViewBuf;
  g_saveState = CAPT_IDLE;
  g_trigger = nullptr;
  g_lastLevel = 0;
  g_pending = false;
  uint32_t size;
  if (const uint8_t* section = captureSection(&size)) {
    // A field past the program's end reads as 0.
    const UTIL_Record scap{section, size};
    g_format = scap.byte(kScapFormat) & 3;
    uint32_t address = scap.dword(0);
    // A trigger inside a word is that one bit: read as 16 bits it would
    // take in the bits above it, and its clearing would clear them.
    const bool bitOfWord = address < kExternalRegisters && (address & 15) != 0;
    if (address != 0) g_trigger = SYS_32LinkReg(address, bitOfWord ? kTriggerBit : kTriggerWidth);
  }
}

void VIDM_Cmd(int command) {
  if (command == VIDM_OPEN_STILL) OpenStill();
  else if (command == VIDM_CLOSE_STILL) CloseStill();
}

void OpenStill() {
  if (g_stillDC == nullptr || g_stillDC->pixels == nullptr) return;
  uint16_t* page = g_stillDC->pixels;
  // Rows at the page's own pitch, clipped to the page and to the screen;
  // the image's own rows (at its width) must lie inside the buffer.
  uint32_t srcW = ViewBMP.width;
  uint32_t imgRows = srcW == 0 ? 0 : std::min<uint32_t>(ViewBMP.rows, VIDM_BUF_BYTES / 2 / srcW);
  const int W = VDR_ScreenWidth(), H = VDR_ScreenHeight();
  uint32_t w = std::min<uint32_t>({srcW, static_cast<uint32_t>(W), kMaxWidth});
  uint32_t rows = std::min<uint32_t>({imgRows, static_cast<uint32_t>(H), kMaxHeight});
  const uint16_t* src = ViewBMP.buffer ? ViewBMP.buffer : ViewBuf;
  // What the image does not cover is black, never the still shown before.
  std::fill(page, page + static_cast<size_t>(std::max(W, 0)) * static_cast<size_t>(std::max(H, 0)), uint16_t{0});
  for (uint32_t r = 0; r < rows; ++r) {
    uint32_t from = ViewBMP.kind == VIEW_BMP_555 ? imgRows - 1 - r : r;
    const uint16_t* s = src + static_cast<size_t>(from) * srcW;
    uint16_t* d = page + static_cast<size_t>(r) * W;
    if (ViewBMP.kind == VIEW_RGB565) std::copy(s, s + w, d);
    else
      for (uint32_t x = 0; x < w; ++x) d[x] = from555(s[x]);
  }
  GdiDC* dc = g_stillDC;
  GdiColor fill = dc->fillColor;
  dc->fillColor = GDI_NONE;
  GDI_SetPen(dc, 1, 1, 0x0000);
  GDI_Rectangle(dc, 0, 0, W, H);
  GDI_SetPen(dc, 3, 1, GDI_WHITE);
  GDI_Rectangle(dc, 0, 0, W, H);
  dc->fillColor = fill;
  VDR_SetActiveFrame(dc);
  StillOpened = 1;
}

void CloseStill() {
  VDR_SetActiveFrame(GDI_GetDisplayDC());
  StillOpened = 0;
}

void ScrnCapture() {
  const uint16_t* src = fPxpEnable ? PXP_Screen_Capture() : nullptr;
  if (src == nullptr) src = GDI_GetDisplayDC()->pixels;
  uint32_t w = static_cast<uint32_t>(std::max(VDR_ScreenWidth(), 0));
  uint32_t h = static_cast<uint32_t>(std::max(VDR_ScreenHeight(), 0));
  if (static_cast<uint64_t>(w) * h * 2 > VIDM_BUF_BYTES) h = VIDM_BUF_BYTES / 2 / std::max<uint32_t>(w, 1);
  CaptBMP.width = w;
  CaptBMP.height = static_cast<uint16_t>(h);
  CaptBMP.buffer = CaptBuf;
  if (src == nullptr) return;
  for (uint32_t r = 0; r < h; ++r) {
    const uint16_t* s = src + static_cast<size_t>(r) * w;
    uint16_t* d = CaptBuf + static_cast<size_t>(g_format == CAPT_FORMAT_BMP ? h - 1 - r : r) * w;
    for (uint32_t x = 0; x < w; ++x) d[x] = static_cast<uint16_t>((s[x] & 0x1F) | ((s[x] >> 6) << 5));
  }
}

void VIDM_Update() {
  if (g_trigger) {
    uint16_t level = 0;
    SYS_ReadReg(&level, g_trigger, 2);
    if (level != 0 && g_lastLevel == 0 && !g_pending) {
      g_pending = true;
      ScrnCapture();
    }
    g_lastLevel = level;
  }
  switch (g_saveState) {
    case CAPT_IDLE:
      if (g_pending) g_saveState = CAPT_CAPTURED;
      break;
    case CAPT_CAPTURED:
      if (g_hooks.mediaReady && g_hooks.mediaReady() && g_hooks.saveRequest) {
        uint16_t page = 0, mode = 0;
        if (g_hooks.page) g_hooks.page(&page, &mode);
        CaptBMP.page = static_cast<uint16_t>(page + (mode == kPageModeSystem ? kSystemPageOffset : 0));
        CaptBMP.format = g_format;
        // The file name is a text of the string segment; none when its offset
        // lies outside (the media side then refuses the request).
        uint32_t size;
        const uint8_t* section = captureSection(&size);
        const void* name =
            section && g_hooks.text ? g_hooks.text(UTIL_Record{section, size}.dword(kScapName)) : nullptr;
        g_hooks.saveRequest(reinterpret_cast<uintptr_t>(name), &CaptBMP);
        g_saveState = CAPT_SENT;
      }
      break;
    case CAPT_SENT: {
      if (!g_hooks.saveDone || g_hooks.saveDone()) {
        uint16_t zero = 0;
        SYS_WriteReg(g_trigger, &zero, 2);
        g_saveState = CAPT_IDLE;
        g_pending = false;
      }
      break;
    }
    default:
      g_saveState = CAPT_IDLE;
      break;
  }
}

int VIDM_SaveState() { return g_saveState; }
