// The display's drawing contexts, page presentation and message lines.
#include "graphics/display.h"

#include "core/services/timer.h"
#include "devices/stills.h"
#include "devices/vdr.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/tty.h"

// Presents drawn pages and shows two kinds of message. Both message functions draw first, present
// through VID_Update, then call their listener if one is set. The contexts are shared globals that
// start null, so pDC must be set before DebugMsg runs.
GdiDC *pDC, *pMemDC, *pMem2DC, *pMem3DC;
void (*SystemMsgListener)(const char* line1, const char* line2) = nullptr;
void (*DebugMsgListener)(const char* text) = nullptr;

namespace {
constexpr GdiColor kWhite = 0xFFDF;  // the screens' white
}  // namespace

int VID_Update() {
  if (StillOpened) {
    int r = VDR_SetActiveFrame(pDC);
    // Cleared whatever the call returned, so the next update goes back to copying the page.
    StillOpened = 0;
    return r;
  }
  return VDR_CopyPage();
}

int VID_WaitUpdate() { return VDR_IsPageCopied(); }

void SystemMsg(GdiDC* dc, const char* line1, const char* line2) {
  TTY_Allocate(dc);
  TTY_SetPos(1, 1);
  TTY_Puts(line1);
  TTY_SetPos(2, 5);
  TTY_Puts(line2);
  VID_WaitUpdate();
  VID_Update();
  if (SystemMsgListener) SystemMsgListener(line1, line2);
}

void DebugMsg(const char* text) {
  GdiRect whole = {0, 0, 0x7FFF, 0x7FFF};
  // Nothing here puts back the clip, pen, fill, font or alignment of pDC, so later drawing must
  // set its own.
  GDI_SetClipRect(pDC, &whole, nullptr);
  GDI_SetPen(pDC, 0, 1, 0);
  GDI_SetFillColor(pDC, kWhite);
  GDI_Rectangle(pDC, 5, 110, 300, 140);
  GDI_SetTextColor(pDC, 0);
  GDI_SelectFont(pDC, 0, nullptr, nullptr);
  GDI_SetTextAlign(pDC, 0);
  GDI_ByteTextOut(pDC, 10, 120, text);
  VID_Update();
  if (DebugMsgListener) DebugMsgListener(text);
  Delay(200);
}

void Display_ResetState() {
  // Only the pointers are dropped; the contexts are not freed here.
  pDC = pMemDC = pMem2DC = pMem3DC = nullptr;
  SystemMsgListener = nullptr;
  DebugMsgListener = nullptr;
}
