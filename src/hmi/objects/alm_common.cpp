// Shared by the alarm list and the alarm viewer.
#include "hmi/objects/alm_common.h"

#include <cstdio>

#include "core/base/bytes.h"
#include "data/alarm.h"
#include "graphics/gdi_font.h"

namespace {
constexpr int TEXT_CHARS = 130;
}

// Starts from the fallback record and overwrites it only when the whole record could be fetched,
// so a caller gets either all five stored values or all five defaults.
ObjGradientRec ALM_CfgGradient(uint32_t offset) {
  ObjGradientRec g{0, 0, 0, 0xFFDF, 0xFFDF};
  // Twelve bytes are needed because the last word read begins at byte 10; bytes 2 and 3 are
  // skipped.
  if (const uint8_t* p = ALRM_CfgBytes(offset, 12)) {
    g.mode = static_cast<int16_t>(UTIL_GetWord(p));
    g.leadIn = UTIL_GetWord(p + 4);
    g.leadOut = UTIL_GetWord(p + 6);
    g.end = UTIL_GetWord(p + 8);
    g.start = UTIL_GetWord(p + 10);
  }
  return g;
}

GdiColor ALM_TextColour(uint16_t state) {
  if (state == ALRM_ACTIVE) return ALRM_CfgWord(ALRM_CFG_COLOUR_ALARM);
  if (state == ALRM_ACKED || state == ALRM_CLEARED) return ALRM_CfgWord(ALRM_CFG_COLOUR_ACKED);
  return ALRM_CfgWord(ALRM_CFG_COLOUR_OTHER);
}

void ALM_DrawEntry(GdiDC* dc, const uint8_t* def, const AlarmAcb* entry, int x, int y, int w, int h,
                   bool secondLine) {
  const int oldAlign = GDI_SetTextAlign(dc, GDI_TA_CURRENT);
  GDI_SetTextColor(dc, ALM_TextColour(entry->state));
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_MoveTo(dc, x, y);
  bool before = false;
  char text[32];
  // Relies on GDI_TA_CURRENT: the text output moves dc->curX to the end of the text, and the gap
  // is added from there. A formatter result of 0 or less draws nothing and leaves no gap.
  auto part = [&](int n) {
    if (n <= 0) return;
    GDI_ByteTextOut(dc, 0, 0, text);
    GDI_MoveTo(dc, dc->curX + w, y);
    before = true;
  };
  part(ALRM_FormatDate(text, entry->stamp + 3, ObjDef_Word(def, ALM_D_DATE)));
  part(ALRM_FormatTime(text, entry->stamp, ObjDef_Word(def, ALM_D_TIME)));
  if (ObjDef_Word(def, ALM_D_STATE_TEXT)) {
    const char* s = entry->state == ALRM_EV_ALARM ? "ALM" : entry->state == ALRM_EV_ACK ? "ACK"
                    : entry->state == ALRM_EV_CLEAR ? "CLR" : "RTN";
    std::snprintf(text, sizeof text, "%s", s);
    part(3);
  }
  // If no part was drawn, the pen is still at (x, y), so the alarm text takes the first line.
  if (secondLine && before) GDI_MoveTo(dc, x + 18, y + h);
  uint16_t name[TEXT_CHARS + 1];
  ALRM_TextCopy(entry->textOff, name, TEXT_CHARS);
  GDI_TextOut(dc, 0, 0, name);
  GDI_SetTextAlign(dc, oldAlign);
}
