// The type table and the definition readers shared by every type.
#include "hmi/objects/objdef.h"

#include <algorithm>

#include "core/base/bytes.h"
#include "core/regs/reg_link.h"
#include "hmi/objects/types.h"

// Binds the numeric type id of a definition to the functions that run it, and gives those
// functions bounded access to the definition's bytes. A row is chosen by position alone, so the
// row order is the id order and a new type needs its row at the matching index. The readers build
// on each other: the id gives the row, the row and the optional own length give the span, and the
// byte, word and dword readers check offsets against that span. The control-rule, gradient and
// clip helpers serve the types' Signal and Paint code.
ObjTypeDef oDefTbl[OBJ_TYPES] = {
    {32, SHAPE_RecSize, SHAPE_Create, SHAPE_Paint, SHAPE_Signal, SHAPE_Destroy, "shape", 0},  // 0
    {32, TEXT_RecSize, TEXT_Create, TEXT_Paint, TEXT_Signal, TEXT_Destroy, "text box", 0},  // 1
    {66, EDIT_RecSize, EDIT_Create, EDIT_Paint, EDIT_Signal, EDIT_Destroy, "data-entry field", 0},  // 2
    {44, MENU_RecSize, MENU_Create, MENU_Paint, MENU_Signal, MENU_Destroy, "menu", OT_MENU},  // 3
    {56, BAR_RecSize, BAR_Create, BAR_Paint, BAR_Signal, BAR_Destroy, "bar graph", 0},  // 4
    {40, PAGE_RecSize, PAGE_Create, PAGE_Paint, PAGE_Signal, PAGE_Destroy, "page-switch button", OT_NEVER_STATIC},  // 5
    {58, SWTCH_RecSize, SWTCH_Create, SWTCH_Paint, SWTCH_Signal, SWTCH_Destroy, "switch", OT_DESTROY_ON_CLOSE},  // 6
    {42, LITE_RecSize, LITE_Create, LITE_Paint, LITE_Signal, LITE_Destroy, "indicator light", 0},  // 7
    {32, BMP_RecSize, BMP_Create, BMP_Paint, BMP_Signal, BMP_Destroy, "bitmap", OT_DESTROY_ON_CLOSE},  // 8
    {56, METER_RecSize, METER_Create, METER_Paint, METER_Signal, METER_Destroy, "analogue meter", 0},  // 9
    {56, GRAPH_RecSize, GRAPH_Create, GRAPH_Paint, GRAPH_Signal, GRAPH_Destroy, "trend graph", OT_DESTROY_ON_CLOSE | OT_SAMPLE_RING},  // 10
    {52, SELCT_RecSize, SELCT_Create, SELCT_Paint, SELCT_Signal, SELCT_Destroy, "selector switch", 0},  // 11
    {32, FAULT_RecSize, FAULT_Create, FAULT_Paint, FAULT_Signal, FAULT_Destroy, "display error", 0},  // 12
    {32, KPAD_RecSize, KPAD_Create, KPAD_Paint, KPAD_Signal, KPAD_Destroy, "numeric keypad", 0},  // 13
    {56, SLIDE_RecSize, SLIDE_Create, SLIDE_Paint, SLIDE_Signal, SLIDE_Destroy, "slider", OT_DESTROY_ON_CLOSE},  // 14
    {40, NOTE_RecSize, NOTE_Create, NOTE_Paint, NOTE_Signal, NOTE_Destroy, "note pad", OT_DESTROY_ON_CLOSE},  // 15
    {32, ALOG_RecSize, ALOG_Create, ALOG_Paint, ALOG_Signal, ALOG_Destroy, "alarm viewer", 0},  // 16
    {48, ALM_RecSize, ALM_Create, ALM_Paint, ALM_Signal, ALM_Destroy, "alarm list", 0},  // 17
    {32, DIALOG_RecSize, DIALOG_Create, DIALOG_Paint, DIALOG_Signal, DIALOG_Destroy, "system dialog", 0},  // 18
    {32, CALTCH_RecSize, CALTCH_Create, CALTCH_Paint, CALTCH_Signal, CALTCH_Destroy, "touch calibration", OT_DESTROY_ON_CLOSE},  // 19
    {32, CFD_RecSize, CFD_Create, CFD_Paint, CFD_Signal, CFD_Destroy, "media browser", 0},  // 20
    {46, CF_RecSize, CF_Create, CF_Paint, CF_Signal, CF_Destroy, "media button", 0},  // 21
    {40, NULL_RecSize, NULL_Create, NULL_Paint, NULL_Signal, NULL_Destroy, "placeholder", 0},  // 22
    {32, NULL_RecSize, NULL_Create, NULL_Paint, NULL_Signal, NULL_Destroy, "placeholder", 0},  // 23
    {68, ROT_RecSize, ROT_Create, ROT_Paint, ROT_Signal, ROT_Destroy, "rotary needle gauge", 0},  // 24
    {32, BkRstr_RecSize, BkRstr_Create, BkRstr_Paint, BkRstr_Signal, nullptr, "register backup and restore", 0},  // 25
    {32, Clone_RecSize, Clone_Create, Clone_Paint, Clone_Signal, nullptr, "clone screen", 0},  // 26
    {32, RSPop_RecSize, RSPop_Create, RSPop_Paint, RSPop_Signal, nullptr, "recipe pop-up", 0},  // 27
    {32, ASCKPD_RecSize, ASCKPD_Create, ASCKPD_Paint, ASCKPD_Signal, ASCKPD_Destroy, "ASCII keypad", 0},  // 28
    {32, BOOT_RecSize, BOOT_Create, BOOT_Paint, BOOT_Signal, BOOT_Destroy, "boot installer", 0},  // 29
    {32, KEY_RecSize, KEY_Create, KEY_Paint, KEY_Signal, KEY_Destroy, "slide-in key panel", 0},  // 30
    {32, TRDPop_RecSize, TRDPop_Create, TRDPop_Paint, TRDPop_Signal, TRDPop_Destroy, "historic-trend pop-up", 0},  // 31
    {32, RECOVER_RecSize, RECOVER_Create, RECOVER_Paint, RECOVER_Signal, RECOVER_Destroy, "recovery screen", 0},  // 32
    {72, VIDPS_RecSize, VIDPS_Create, VIDPS_Paint, VIDPS_Signal, VIDPS_Destroy, "video stream window", OT_DESTROY_ON_CLOSE},  // 33
    {66, LOGIN_RecSize, LOGIN_Create, LOGIN_Paint, LOGIN_Signal, LOGIN_Destroy, "login", 0},  // 34
    {32, WIFI_RecSize, WIFI_Create, WIFI_Paint, WIFI_Signal, WIFI_Destroy, "Wi-Fi settings page", 0},  // 35
};

// Masks off the access level and the gradient flag: type word 0x9005 gives id 5.
uint16_t ObjDef_TypeId(const uint8_t* def) { return UTIL_GetWord(def + OD_TYPE) & OT_ID_MASK; }

// Ids 36 to 4095 fit the mask but have no row, so callers must handle null.
const ObjTypeDef* ObjDef_Type(const uint8_t* def) {
  uint16_t id = ObjDef_TypeId(def);
  return id < OBJ_TYPES ? &oDefTbl[id] : nullptr;
}

// An id without a row has no flags at all, so the answer is false even for flags 0.
bool ObjDef_TypeHas(const uint8_t* def, uint8_t flags) {
  const ObjTypeDef* t = ObjDef_Type(def);
  return t && (t->flags & flags) == flags;
}

// The shift binds tighter than the AND: 0x9005 gives 9, and 9 & 7 drops the gradient flag and
// leaves level 1.
int ObjDef_Access(const uint8_t* def) { return UTIL_GetWord(def + OD_TYPE) >> 12 & 7; }

// The low half comes first, so attribute 0x10000 is bit 0 of the word at offset 4.
uint32_t ObjDef_Attr(const uint8_t* def) {
  return static_cast<uint32_t>(UTIL_GetWord(def + OD_ATTR)) | static_cast<uint32_t>(UTIL_GetWord(def + OD_ATTR + 2)) << 16;
}

// The length word counts only when its attribute bit is set. An id past the table without that bit
// gives 0.
uint32_t ObjDef_Length(const uint8_t* def) {
  if (ObjDef_Attr(def) & OA_OWN_LENGTH) return UTIL_GetWord(def + OD_LENGTH);
  uint16_t id = ObjDef_TypeId(def);
  return id < OBJ_TYPES ? oDefTbl[id].defSize : 0;
}

// An own length can extend the span but not shrink it: type 5 with own length 20 still spans 40
// bytes, with 60 it spans 60. An unknown id gets at least 32 bytes, just enough to include the
// length word itself.
uint32_t ObjDef_Span(const uint8_t* def) {
  uint16_t id = ObjDef_TypeId(def);
  uint32_t size = id < OBJ_TYPES ? oDefTbl[id].defSize : OD_LENGTH + 2;
  return std::max(ObjDef_Length(def), size);
}

uint8_t ObjDef_Byte(const uint8_t* def, uint32_t offset) {
  return offset < ObjDef_Span(def) ? def[offset] : 0;
}

// The whole word must fit: with a span of 40, offset 38 is the last one read and offset 39 gives
// 0.
uint16_t ObjDef_Word(const uint8_t* def, uint32_t offset) {
  return offset + 2 <= ObjDef_Span(def) ? UTIL_GetWord(def + offset) : 0;
}

uint32_t ObjDef_Dword(const uint8_t* def, uint32_t offset) {
  return offset + 4 <= ObjDef_Span(def) ? UTIL_GetDword(def + offset) : 0;
}

// The casts restore the sign, so a stored 0xFFFF is coordinate -1. No span check is needed because
// the rectangle ends at byte 18 and the smallest span is 32.
GdiRect ObjDef_Rect(const uint8_t* def) {
  return GdiRect{static_cast<int16_t>(UTIL_GetWord(def + OD_RECT)), static_cast<int16_t>(UTIL_GetWord(def + OD_RECT + 2)),
                 static_cast<int16_t>(UTIL_GetWord(def + OD_RECT + 4)), static_cast<int16_t>(UTIL_GetWord(def + OD_RECT + 6))};
}

uint32_t OBJ_ControlRule(const uint8_t* def, const RCB* control, int* colour) {
  uint32_t attr = ObjDef_Attr(def);
  // Held in 32 bits so that ~m below keeps attribute bits 16 and up, which the 16-bit mask cannot
  // reach.
  uint32_t m = ObjDef_Word(def, OD_MASK);
  uint16_t v = 0;
  SYS_ReadReg(&v, control, 2);
  uint32_t s = m & v;
  *colour = -1;
  // The lowest set colour bit wins: s = 0x60 gives colour 2. Clearing bits 4-7 in m as well lets
  // the definition's own bits 4-7 through; PAGE uses them for icon, register target, push and
  // back.
  if (m & 0xF0u) {
    *colour = s & 0x10u ? 1 : s & 0x20u ? 2 : s & 0x40u ? 3 : s & 0x80u ? 4 : 0;
    s &= ~0xF0u;
    m &= ~0xF0u;
  }
  // With m = 0x09, v = 0x08 and attributes 0x11, s is 0x08 and the result 0x18: visible is
  // switched off, active on, and 0x10 is untouched.
  return s | (attr & ~m);
}

// The word at offset + 2 is not read. Fields beyond the definition's span come back as 0.
ObjGradientRec ObjDef_Gradient(const uint8_t* def, uint32_t offset) {
  ObjGradientRec g;
  g.mode = static_cast<int16_t>(ObjDef_Word(def, offset));
  g.leadIn = ObjDef_Word(def, offset + 4);
  g.leadOut = ObjDef_Word(def, offset + 6);
  g.end = static_cast<GdiColor>(ObjDef_Word(def, offset + 8));
  g.start = static_cast<GdiColor>(ObjDef_Word(def, offset + 10));
  return g;
}

// The lead widths are not applied here, and the gradient mode stays set in the context afterwards.
void OBJ_SetGradient(GdiDC* dc, const ObjGradientRec& g) {
  GDI_SetGradient(dc, g.mode);
  GDI_SetFillColor(dc, g.start);
  GDI_SetEndColor(dc, g.end);
}

int ObjDef_ClipWithin(GdiDC* dc, const GdiRect* rect, GdiRect* previous) {
  // The current clip is stored inclusive; an empty one (right below left)
  // leaves nothing of the request.
  const GdiRect& c = dc->clip;
  // The stored clip is inclusive and the request exclusive: a clip right of 99 becomes 100 before
  // it is compared with a requested 200.
  GdiRect want{std::max(rect->left, c.left), std::max(rect->top, c.top),
               std::min(rect->right, ObjDef_PastEdge(c.right)), std::min(rect->bottom, ObjDef_PastEdge(c.bottom))};
  // Areas that do not overlap would give an inverted rectangle, so they are reduced to one plain
  // empty form.
  if (want.right <= want.left || want.bottom <= want.top) want = GdiRect{0, 0, 0, 0};
  return GDI_SetClipRect(dc, &want, previous);
}
