// Screen-object types: the type table `oDefTbl` and the contract every type
// keeps with the object manager.
//
// A type is four operations found through its row of `oDefTbl` (indexed by the
// type id in bits 0-11 of a definition's type word, ids 0-35):
//   Create(def, rec) -> bytes of `rec` used. The manager has written rec->dc and
//     cleared rec->state. Create reads the definition, fills the value area,
//     links its registers from the pool that is current and may set state bits
//     0 (visible) and 1 (touch-transparent). It never uses more than the row's
//     `recSize`, which the manager checks against its pool before the call.
//   Paint(def, rec, parts): 1 static part, 2 dynamic part, 3 both. The clip is
//     set by the manager: the whole display (or the damage) for part 1, the
//     value area for part 2.
//   Signal(def, rec, code, arg) -> result bits (OBJ_RES_*). Code 64 (update)
//     comes once per screen pass and is the object's only time base; arg 1
//     marks the forced update of a page paint.
//   Destroy(def, rec): releases what the object holds outside its record; may
//     be null. Called when a page closes, for types 6, 8, 10, 14, 15 and 33.
// Touch positions reach Signal as x in the upper and y in the lower 16 bits.
// Objects allocate nothing and keep no timers: records live in the manager's
// pools, and `sysTic` measured on Signal 64 is their clock.
//
// Morphs: inside Signal an object calls OBJM_MorfObj(type, record or null) and
// answers OBJ_RES_MORPH; the morph type then paints and signals in the opener's
// control block until it answers OBJ_RES_RELEASE, and the opener gets Signal 2.
// Pop-ups: OBJM_CreatePopup shows an object over the page with the 256-byte
// pop-up record (ObjPopupData); it ends itself with the callback and
// OBJM_DestroyPopup.
// Access: a refused UserGotAccess beeps 125 and answers 0x8002.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

constexpr int OBJ_TYPES = 36;

// Definition head (ObjDef), byte offsets.
constexpr int OD_TYPE = 0;   // 16-bit: id bits 0-11, access level 12-14, gradient record 15
constexpr int OD_ATTR = 2;   // 32-bit attribute bits, two 16-bit halves
constexpr int OD_MASK = 6;   // attribute mask of the control register
constexpr int OD_CTRL = 8;   // control register link
constexpr int OD_RECT = 10;  // left, top, right, bottom, inclusive
constexpr int OD_LENGTH = 30;  // own length when OA_OWN_LENGTH is set
constexpr int OD_HEAD = 18;
constexpr uint16_t OT_ID_MASK = 0x0FFF;
constexpr uint16_t OT_GRADIENT = 0x8000;

// Attribute bits the manager interprets.
constexpr uint32_t OA_VISIBLE = 0x0001;
constexpr uint32_t OA_FLASH = 0x0002;
constexpr uint32_t OA_SELECTABLE = 0x0100;
constexpr uint32_t OA_MENU_FOCUS = 0x0400;
constexpr uint32_t OA_OWN_LENGTH = 0x1000;
constexpr uint32_t OA_BACKGROUND = 0x2000;
constexpr uint32_t OA_RAW_INPUT = 0x4000;
constexpr uint32_t OA_OVERLAP = 0x8000;

// Object state bits (ObjData::state); the other bits belong to the type.
constexpr uint16_t OS_VISIBLE = 0x0001;
constexpr uint16_t OS_TRANSPARENT = 0x0002;

// Event codes (ObjSignalCode).
constexpr int OBJ_SIG_ACTIVATE = 1;
constexpr int OBJ_SIG_MORPH_CLOSED = 2;
constexpr int OBJ_SIG_KEY = 16;
constexpr int OBJ_SIG_UPDATE = 64;
constexpr int OBJ_SIG_PRESS = 256;
constexpr int OBJ_SIG_RELEASE = 512;

// Result bits (ObjSignalResult).
constexpr uint16_t OBJ_RES_FOCUS = 0x0001;
constexpr uint16_t OBJ_RES_RELEASE = 0x0002;
constexpr uint16_t OBJ_RES_CHANGED = 0x0020;
constexpr uint16_t OBJ_RES_BACK = 0x0080;
constexpr uint16_t OBJ_RES_MORPH = 0x0400;
constexpr uint16_t OBJ_RES_SHOW = 0x1000;
constexpr uint16_t OBJ_RES_HIDE = 0x2000;
constexpr uint16_t OBJ_RES_REDRAW = 0x4000;
constexpr uint16_t OBJ_RES_DENIED = 0x8000;

// Paint parts.
constexpr int OBJ_PART_STATIC = 1;
constexpr int OBJ_PART_DYNAMIC = 2;
constexpr int OBJ_PART_BOTH = 3;

// Head of every private record. The value area is inclusive, like the
// definition rectangle.
struct ObjData {
  GdiDC* dc;
  uint16_t state;
  GdiRect value;
};

using OBJM_PopupCallback = void (*)(int choice);

// Head of a pop-up's record.
struct ObjPopupData {
  ObjData head;
  uint16_t argument;
  OBJM_PopupCallback callback;
};

using ObjCreateFn = uint32_t (*)(uint8_t* def, ObjData* rec);
using ObjPaintFn = void (*)(uint8_t* def, ObjData* rec, int parts);
using ObjSignalFn = uint16_t (*)(uint8_t* def, ObjData* rec, int code, uint32_t arg);
using ObjDestroyFn = void (*)(uint8_t* def, ObjData* rec);

// What the object manager and the page machinery ask of a type.
constexpr uint8_t OT_DESTROY_ON_CLOSE = 0x01;  // its Destroy runs when the page of the live objects closes
constexpr uint8_t OT_NEVER_STATIC = 0x02;      // a background definition of it is not made a static object
constexpr uint8_t OT_MENU = 0x04;              // takes the focus when marked OA_MENU_FOCUS
constexpr uint8_t OT_SAMPLE_RING = 0x08;       // keeps its samples in a ring of the battery-backed area

struct ObjTypeDef {
  uint16_t defSize;   // bytes of a definition without its own length
  uint32_t recSize;   // largest private record Create may use
  ObjCreateFn Create;
  ObjPaintFn Paint;
  ObjSignalFn Signal;
  ObjDestroyFn Destroy;
  const char* name;   // the type's name, for messages
  uint8_t flags;      // OT_*
};

// Writable so that tests can put a probe type into a row for a while.
extern ObjTypeDef oDefTbl[OBJ_TYPES];
// The record of a definition's type, null for an id past the table.
const ObjTypeDef* ObjDef_Type(const uint8_t* def);
// Whether a definition's type has all of the flags.
bool ObjDef_TypeHas(const uint8_t* def, uint8_t flags);

// Bounded definition readers: a field beyond max(own length, type size) reads
// as 0. The screen-program loader keeps that span inside the program.
uint16_t ObjDef_TypeId(const uint8_t* def);
int ObjDef_Access(const uint8_t* def);
uint32_t ObjDef_Length(const uint8_t* def);
uint32_t ObjDef_Span(const uint8_t* def);
uint8_t ObjDef_Byte(const uint8_t* def, uint32_t offset);
uint16_t ObjDef_Word(const uint8_t* def, uint32_t offset);
uint32_t ObjDef_Dword(const uint8_t* def, uint32_t offset);
uint32_t ObjDef_Attr(const uint8_t* def);
GdiRect ObjDef_Rect(const uint8_t* def);

// The edge just past an inclusive right or bottom. One at the last coordinate
// keeps that coordinate: wrapping to the first would clip every pixel away.
inline int16_t ObjDef_PastEdge(int16_t v) { return v == INT16_MAX ? v : static_cast<int16_t>(v + 1); }
// A coordinate computed from a definition's rectangle (an inset, a pen
// margin), held at the 16-bit limits: nothing of the screen lies past them,
// and wrapping round would bring a far-off object back onto it.
inline int16_t ObjDef_Coord(int v) {
  return static_cast<int16_t>(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}
// An inclusive rectangle as the right/bottom exclusive one that drawing and
// clipping take.
inline GdiRect ObjDef_Exclusive(const GdiRect& r) {
  return GdiRect{r.left, r.top, ObjDef_PastEdge(r.right), ObjDef_PastEdge(r.bottom)};
}
// Clips an object's own drawing to `rect` (right and bottom exclusive, as
// GDI_SetClipRect takes it) inside the clip already set: when the manager
// repaints the object under another that erased itself, its drawing stays in
// the area the manager restores. *previous receives the clip to put back.
int ObjDef_ClipWithin(GdiDC* dc, const GdiRect* rect, GdiRect* previous);

struct RCB;
// Control register rule: reads the register v, s = mask AND v. When the mask
// carries colour bits 4-7, *colour gets 1-4 for the first of 0x10, 0x20,
// 0x40, 0x80 set in s, else 0 (the base colour); -1 when the mask has none.
// Returns the effective attributes s OR (attributes AND NOT mask), colour
// bits removed from both.
uint32_t OBJ_ControlRule(const uint8_t* def, const RCB* control, int* colour);

// Gradient record of a definition (12 bytes at an offset from its start).
struct ObjGradientRec {
  int16_t mode;
  uint16_t leadIn, leadOut;
  GdiColor end, start;
};
ObjGradientRec ObjDef_Gradient(const uint8_t* def, uint32_t offset);
// Sets the context's gradient mode, fill (start) and end colours from a record.
void OBJ_SetGradient(GdiDC* dc, const ObjGradientRec& g);
