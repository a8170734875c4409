// Screen-object type EDIT: a data-entry field. Shows one register value as text
// and, when touched, opens the numeric keypad or the ASCII keyboard as a morph
// and runs the field editor on the keys the keypad forwards.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "data/fld.h"
#include "data/recipe.h"
#include "devices/pxp.h"
#include "devices/touch.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/widgets.h"
#include "hmi/objects/kpad.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

// Definition offsets.
constexpr int kFace = 18, kFrame = 20, kCaption = 22, kCapPos = 26, kCapFont = 27, kValueColour = 32,
              kValueLink = 34, kValueWidth = 36, kRecipeOpts = 38, kMin = 40, kMax = 44, kEnumTable = 48,
              kRecipeNo = 52, kFieldType = 56, kFlags = 58, kLength = 59, kDecimals = 60, kFont = 61,
              kUnits = 62, kAlternates = 66;
// Bytes of a definition before its optional blocks. The alternate colours start here when present,
// so kAlternates has the same value.
constexpr int kBaseSize = 66;

// Attribute bits.
constexpr uint32_t kAttrFrame = 0x0004, kAttrEditSwitch = 0x0008, kAttrUnits = 0x0010, kAttrSunken = 0x0080,
                   kAttrCaption = 0x0800, kAttrRounded = 0x10000, kAttrCursorWord = 0x20000,
                   kColourBits = 0x00F0;

// Recipe options.
constexpr uint16_t kRecipeModeMask = 0x0007, kRecipeShowName = 0x0008;
constexpr uint32_t kAttrTouchBits = 0x0300;  // selectable, or touch routed elsewhere
constexpr int kRecipeTextBytes = 32;

// 3D style: rim width and inner face insets in 200ths of the shorter side.
constexpr int kRimPer200 = 15, kInsetPer200 = 29;
// In 2000ths of the shorter side of the rectangle inside the rim, not of the whole box.
constexpr int kInnerPer2000 = 102;
constexpr int kLeadOutPercent = 62;
constexpr GdiColor kRimDark = 0x0000, kRimLight = 0xFFDF;
constexpr GdiColor kPxpKey = 1;  // pixels of this colour show the gradient layer

// An update that nothing forces reads the register only when this many sysTic counts have passed
// since the last refresh.
constexpr int kRefreshTicks = 15;
// Register address forms: bit 31 an external register, both top bits an IEC variable.
constexpr uint32_t kExternal = 0x80000000u, kIecForm = 0xC0000000u;
// 530 bytes. EDIT_Create gives the field editor 522 of them as textSize, room for 261 16-bit
// characters, and keeps the last 8 out of its reach.
constexpr int kTextArea = 2 * (255 + 6) + 8;
constexpr int kMorphKeypad = 13, kMorphKeyboard = 28, kMorphRecipe = 27;

// The object's record. It begins with the keypad's view of the field, whose head is the common
// ObjData, so one pointer serves as ObjData, KeypadClient and EditData; kc has to stay the first
// member. EDIT_Create clears the rest with memset, so members must be plain data for which all
// zeros is a valid start.
struct EditData {
  KeypadClient kc;
  RCB* valueLink;
  RCB* ctrlLink;
  // The last value read or committed, as the raw 32 bits of the register. A FLD_REAL keeps its bit
  // pattern here too; FLD_LREAL uses lcurrent and FLD_TIME uses words instead.
  uint32_t current;
  double lcurrent;
  uint16_t lastTick;
  // The sysFlash phase last seen. Outside editing, paintValue leaves the text out while it is
  // non-zero.
  uint8_t flashPhase;
  uint8_t editable;
  uint8_t shown;
  uint8_t align;
  uint8_t sunken;
  uint8_t bevelDrawn;
  uint8_t bgDirty;
  // The trigger byte at the last look, needed to tell a rising edge from a byte that merely stays
  // set.
  uint8_t recipeTrigger;
  uint8_t read;  // a value has been read
  int16_t textX, textY;
  GdiRect innerRect;  // inner face of the 3D style
  uint16_t unitsLen;
  uint16_t words[3];  // time/date value last read
  char text[kTextArea];
};

bool isText(uint8_t t) { return t == FLD_TEXT || t == FLD_USER || t == FLD_USER_PASSWORD; }

// With a gradient the face word is no colour but the offset of the gradient record inside the
// definition; the colour is then taken 8 bytes into that record.
GdiColor faceColour(const uint8_t* def) {
  if (ObjDef_Word(def, OD_TYPE) & OT_GRADIENT) return ObjDef_Word(def, ObjDef_Word(def, kFace) + 8);
  return ObjDef_Word(def, kFace);
}

// The gradient test comes first because an offset in the face word must not be compared with
// GDI_NONE.
bool transparentFace(const uint8_t* def) {
  return !(ObjDef_Word(def, OD_TYPE) & OT_GRADIENT) && ObjDef_Word(def, kFace) == GDI_NONE;
}

// Leaves the font selected in the DC, as textWidth does, so a caller that draws afterwards has to
// select the font it wants.
int fontHeight(GdiDC* dc, int font) {
  int w = 0, h = 0;
  GDI_SelectFont(dc, font, &w, &h);
  return h;
}

int textWidth(GdiDC* dc, int font, const void* text) {
  if (!text) return 0;
  int w = 0, h = 0;
  GDI_SelectFont(dc, font, nullptr, nullptr);
  if (PGM_UnicodePresent) GDI_WordTextExtent(dc, static_cast<const uint16_t*>(text), &w, &h);
  else GDI_ByteTextExtent(dc, static_cast<const char*>(text), &w, &h);
  return w;
}

GdiRect deflated(GdiRect r, int l, int t, int rr, int b) {
  return GdiRect{static_cast<int16_t>(r.left + l), static_cast<int16_t>(r.top + t),
                 static_cast<int16_t>(r.right - rr), static_cast<int16_t>(r.bottom - b)};
}

// Rectangles here include their right and bottom edges: left 0 and right 99 make 100 pixels. The
// drawing calls below therefore get right + 1 and bottom + 1.
int shorter(const GdiRect& r) { return std::min(r.right - r.left + 1, r.bottom - r.top + 1); }

// Reads the text register into the text area; 0x20 when a byte changed.
uint16_t loadText(EditData* e) {
  // The new bytes are compared with the text area, not with an earlier register image. While
  // asterisks stand in for missing data they are what is stored and compared, so a second pass
  // with no data reports no change. The terminator goes after f.len bytes, which is why activate
  // and key may widen f.len only around their calls.
  FldDesc& f = e->kc.fld;
  uint8_t scratch[257] = {};
  int n = f.len;
  SYS_ReadReg(scratch, e->valueLink, static_cast<uint32_t>(n));
  bool star = (f.noData & FLDN_NO_DATA) && PGM_bShowAsterixForNodata;
  uint16_t changed = 0;
  for (int i = 0; i < n; ++i) {
    char c = star ? '*' : static_cast<char>(scratch[i]);
    if (e->text[i] != c) changed = OBJ_RES_CHANGED;
    e->text[i] = c;
  }
  e->text[n] = 0;
  return changed;
}

// Formats the stored value into the text area without reading a register. With startEdit 0 it
// shows the plain value, which also ends an edit; with 1 it opens the editor on that value. A type
// with no formatter here, such as a recipe field, gets an empty text.
void show(EditData* e, int startEdit) {
  FldDesc& f = e->kc.fld;
  switch (f.type) {
    case FLD_BINARY: case FLD_UNSIGNED: case FLD_SIGNED: case FLD_HEX: case FLD_PASSWORD:
      FLD_NumUpdate(&f, e->current, startEdit);
      break;
    case FLD_REAL: case FLD_REAL_EXP: FLD_FloatUpdate(&f, e->current, startEdit); break;
    case FLD_LREAL: FLD_LrealUpdate(&f, e->lcurrent, startEdit); break;
    case FLD_ENUM: FLD_EnumUpdate(&f, e->current, startEdit); break;
    case FLD_TIME: FLD_TimeUpdate(&f, e->words, startEdit); break;
    case FLD_IP: FLD_IPUpdate(&f, e->current, startEdit); break;
    case FLD_SECTIMER: FLD_SecTimeUpdate(&f, e->current, startEdit); break;
    default:
      if (isText(f.type)) FLD_LitUpdate(&f, startEdit);
      else if (f.text && f.textSize) f.text[0] = 0;
  }
}

// Reads the register; true when the value differs from the last one read.
bool readValue(EditData* e) {
  FldDesc& f = e->kc.fld;
  // The first read counts as a change even if the register holds 0, which equals the cleared
  // record and would otherwise go unreported.
  bool changed = !e->read;
  e->read = 1;
  if (f.type == FLD_TIME) {
    uint16_t w[3] = {};
    SYS_ReadReg(w, e->valueLink, 6);
    for (int i = 0; i < 3; ++i) {
      if (w[i] != e->words[i]) changed = true;
      e->words[i] = w[i];
    }
  } else if (f.type == FLD_LREAL) {
    uint8_t b[8] = {};
    SYS_ReadReg(b, e->valueLink, 8);
    double v = UTIL_GetDouble(b);
    // The bytes are compared rather than the numbers: a NaN is unequal to itself and would report
    // a change at every read.
    if (std::memcmp(&v, &e->lcurrent, 8) != 0) changed = true;
    e->lcurrent = v;
  } else {
    uint8_t b[4] = {};
    SYS_ReadReg(b, e->valueLink, 4);
    uint32_t v = UTIL_GetDword(b);
    if (v != e->current) changed = true;
    e->current = v;
  }
  return changed;
}

// Sets the no-data flags that loadText and the formatters look at, so update calls it before
// either. The IEC form has bit 31 set as well and must be tested before the external form. An
// external address takes its status from the entry named by its low nine bits: 0x80000005 looks at
// entry 5. A missing link counts as unresolved.
void computeNoData(EditData* e) {
  FldDesc& f = e->kc.fld;
  uint32_t a = e->valueLink ? e->valueLink->address : RCB_UNRESOLVED;
  bool iec = (a & kIecForm) == kIecForm && PlcReg_IecBound();
  if (iec) f.noData = a == RCB_UNRESOLVED ? FLDN_NO_DATA : 0;
  else if (a != RCB_UNRESOLVED && (a & kExternal)) f.noData = static_cast<uint8_t>(Ext_Obj_Comm_Status[a & 0x1FF][2] | FLDN_EXTERNAL);
  else f.noData = 0;
}

bool noDataShown(const EditData* e) { return e->kc.fld.noData & FLDN_NO_DATA; }

// Caret callback state for the value text.
struct Caret {
  // There is one caret for all fields, since the text callback carries no pointer to a record. It
  // is valid only between KPAD_CaretBegin and KPAD_CaretEnd.
  int first, count, length, index, step;
} g_caret;

// Runs for the glyphs of a text while it is drawn and swaps the two colours of those under the
// caret. Positions count from 1: first 3 with count 1 inverts just the third character.
void caretGlyph(int, GdiDIB* glyph, uint32_t, int) {
  int pos = g_caret.index;
  g_caret.index += g_caret.step;
  if (pos >= g_caret.first && pos < g_caret.first + g_caret.count) std::swap(glyph->foreground, glyph->background);
}

}  // namespace

// Right-aligned text counts down, its first glyph reported being the last character: length 5 with
// window 0 gives 5, 4, 3 and so on, where left-aligned text gives 1, 2, 3. The callback stays in
// the DC, so each call needs a KPAD_CaretEnd before other text is drawn.
void KPAD_CaretBegin(GdiDC* dc, int first, int count, int length, bool rightAligned, int window) {
  g_caret = Caret{first, count, length, rightAligned ? window + length : window + 1, rightAligned ? -1 : 1};
  GDI_SetTextCallBk(dc, caretGlyph, 0);
}

void KPAD_CaretEnd(GdiDC* dc) { GDI_SetTextCallBk(dc, nullptr, 0); }

const uint32_t EDIT_RecSize = sizeof(EditData);

// Builds the field description, then the geometry, then the register links, and returns the bytes
// of record used. The DC in the record must be set beforehand, because fonts are measured here.
// The value itself is not read yet; the first update does that.
uint32_t EDIT_Create(uint8_t* def, ObjData* rec) {
  EditData* e = reinterpret_cast<EditData*>(rec);
  GdiDC* dc = rec->dc;
  // The clearing starts behind ObjData, which already holds the DC given by the caller.
  std::memset(reinterpret_cast<uint8_t*>(e) + sizeof(ObjData), 0, sizeof(EditData) - sizeof(ObjData));
  uint32_t attr = ObjDef_Attr(def);
  FldDesc& f = e->kc.fld;
  f.type = static_cast<uint8_t>(ObjDef_Word(def, kFieldType));
  f.flags = ObjDef_Byte(def, kFlags);
  uint8_t length = ObjDef_Byte(def, kLength), decimals = ObjDef_Byte(def, kDecimals);
  // For these types the length counts all digits, decimals included. For the real types below, len
  // is only the digits before the point: length 8 with 3 decimals gives len 5. Decimals are capped
  // at the length first, or the 8-bit difference would wrap.
  if (f.type <= FLD_HEX) {
    f.decimals = std::min(decimals, length);
    f.len = length;
  } else if (f.type == FLD_REAL || f.type == FLD_REAL_EXP || f.type == FLD_LREAL) {
    f.decimals = std::min(decimals, length);
    f.len = static_cast<uint8_t>(length - f.decimals);
  } else {
    f.decimals = decimals;
    f.len = length;
  }
  f.min = ObjDef_Dword(def, kMin);
  f.max = ObjDef_Dword(def, kMax);
  f.tableOffset = ObjDef_Dword(def, kEnumTable);
  f.aux = ObjDef_Dword(def, kRecipeNo) & 0xFFFF;
  if (f.type == FLD_ENUM) {
    f.wide = PGM_UnicodePresent;
    f.table = FLD_EnumTable(f.tableOffset);
  }
  if (f.type == FLD_LREAL) {
    // The 64-bit limits follow the optional blocks, 16-bit aligned.
    uint32_t at = kBaseSize;
    // With both blocks present the limits start at 66 + 8 + 12 = 86, the upper one at 94. They are
    // collected byte by byte because such an offset need not be aligned for a double.
    if (attr & kColourBits) at += 8;
    if (ObjDef_Word(def, OD_TYPE) & OT_GRADIENT) at += 12;
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = ObjDef_Byte(def, at + static_cast<uint32_t>(i));
    f.lmin = UTIL_GetDouble(b);
    f.lmax = UTIL_GetDouble(b + 8);
  }
  // The description points into this same record, so the record must not be moved or copied once
  // it has been created.
  f.text = e->text;
  f.textSize = sizeof e->text - 8;
  f.textLen = length;
  e->kc.text = e->text;
  e->kc.caretWidth = 1;
  e->kc.valueColour = ObjDef_Word(def, kValueColour);

  // Geometry.
  GdiRect box = ObjDef_Rect(def);
  e->kc.boxRect = box;
  GdiRect cap;
  if (attr & kAttrRounded) {
    // For a shorter side of 100 the caption area is inset by 14 and the rim is 7 wide. That leaves
    // 86 inside the rim, of which 102/2000 gives 4 more, so the inner face starts 11 pixels in.
    int s = shorter(box) * kInsetPer200 / 200;
    cap = deflated(box, s, s, s, s);
    int rim = shorter(box) * kRimPer200 / 200;
    GdiRect inner = deflated(box, rim, rim, rim, rim);
    int in = shorter(inner) * kInnerPer2000 / 2000;
    e->innerRect = deflated(inner, in, in, in, in);
  } else {
    cap = deflated(box, 4, 4, 5, 5);
  }
  e->kc.captionRect = cap;
  GdiRect val = cap;
  int valueFont = ObjDef_Byte(def, kFont);
  int lineH = fontHeight(dc, valueFont);
  uint8_t pos = ObjDef_Byte(def, kCapPos);
  const void* caption = attr & kAttrCaption ? PGM_Text(ObjDef_Dword(def, kCaption)) : nullptr;
  if (caption) {
    int capW = textWidth(dc, ObjDef_Byte(def, kCapFont), caption);
    int capH = fontHeight(dc, ObjDef_Byte(def, kCapFont));
    switch (pos) {
      // With the caption on top, a text value keeps all the height below it, as it may break into
      // several lines. Other types get exactly one line at the bottom: bottom 50 with a 16-pixel
      // font gives top 35. The 0x4x cases mirror this.
      case 0x11: case 0x12: case 0x14:
        if (isText(f.type)) val.top = static_cast<int16_t>(cap.top + capH);
        else val.top = static_cast<int16_t>(val.bottom - lineH + 1);
        break;
      case 0x41: case 0x42: case 0x44:
        if (isText(f.type)) val.bottom = static_cast<int16_t>(cap.bottom - capH);
        else val.bottom = static_cast<int16_t>(val.top + lineH - 1);
        break;
      case 0x21: val.left = static_cast<int16_t>(cap.left + capW + 1); break;
      case 0x22: val.right = static_cast<int16_t>(cap.right - capW - 1); break;
      case 0x24: val.right = static_cast<int16_t>((cap.left + cap.right) / 2); break;
      default: break;
    }
  }
  // A font slightly taller than its room may take up to three more pixel rows: below, above, then
  // below again. A height of 17 thus grows to 20. The limits after the loop keep the result inside
  // the field's box.
  for (int grow = 0; grow < 3 && lineH > val.bottom - val.top + 1; ++grow) {
    if (grow % 2 == 0) ++val.bottom;
    else --val.top;
  }
  val.left = std::max(val.left, box.left);
  val.top = std::max(val.top, box.top);
  val.right = std::min(val.right, box.right);
  val.bottom = std::min(val.bottom, box.bottom);
  rec->value = val;

  // Alignment code 0 is right, 1 is centred and the others are left. textX is the anchor that goes
  // with it: the left edge, the middle, or one pixel inside the right edge.
  uint8_t a = f.flags & FLDF_ALIGN;
  e->align = a == 0 ? GDI_TA_RIGHT : a == 1 ? GDI_TA_CENTER : GDI_TA_LEFT;
  e->textX = static_cast<int16_t>(e->align == GDI_TA_LEFT ? val.left : e->align == GDI_TA_CENTER
                                                                           ? (val.left + val.right) / 2
                                                                           : val.right - 1);
  // Centres one line: rows 10 to 29 with a 16-pixel font give 20 - 8 = 12, two rows free on either
  // side. Text fields replace this below, starting at the top or sitting on the last line
  // according to the caption's place.
  e->textY = static_cast<int16_t>((val.top + val.bottom + 1) / 2 - lineH / 2);
  if (isText(f.type)) {
    if (pos & 0x40) e->textY = static_cast<int16_t>(val.top);
    else if (pos & 0x10) e->textY = static_cast<int16_t>(val.bottom - lineH + 1);
  }

  // Flags.
  e->shown = attr & OA_VISIBLE ? 1 : 0;
  rec->state = e->shown ? OS_VISIBLE : 0;
  if (ObjDef_Word(def, OD_MASK) & 1) rec->state |= OS_TRANSPARENT;
  e->editable = attr & OA_SELECTABLE ? 1 : 0;
  // Decided once from the definition. A selectable field never gets the sunken look, even when its
  // control register later switches editing off.
  e->sunken = (attr & kAttrSunken) && !(attr & OA_SELECTABLE) ? 1 : 0;
  // unitsLen counts characters, not bytes, in both text forms and stays 0 without units.
  // paintValue relies on it for its length checks and copies.
  const void* units = attr & kAttrUnits ? PGM_Text(ObjDef_Dword(def, kUnits)) : nullptr;
  if (units) {
    if (PGM_UnicodePresent) {
      const uint8_t* u = static_cast<const uint8_t*>(units);
      while (UTIL_GetWord(u + 2 * e->unitsLen)) ++e->unitsLen;
    } else {
      e->unitsLen = static_cast<uint16_t>(std::strlen(static_cast<const char*>(units)));
    }
  }
  e->bgDirty = 1;

  // Links.
  if (isText(f.type)) e->valueLink = SYS_LinkReg(ObjDef_Word(def, kValueLink), length | 0x8000u);
  else e->valueLink = SYS_LinkReg(ObjDef_Word(def, kValueLink), ObjDef_Byte(def, kValueWidth));
  if (ObjDef_Word(def, OD_CTRL)) e->ctrlLink = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
  // Takes the trigger's present state as the starting point, so a byte already set when the field
  // is created does not open the recipe pop-up. It needs the link made above.
  if (f.type == FLD_RECIPE) SYS_ReadReg(&e->recipeTrigger, e->valueLink, 1);
  show(e, 0);
  return sizeof(EditData);
}

namespace {

bool hasGradient(const uint8_t* def) { return ObjDef_Word(def, OD_TYPE) & OT_GRADIENT; }

ObjGradientRec gradientOf(const uint8_t* def) { return ObjDef_Gradient(def, ObjDef_Word(def, kFace)); }

// The same record with start and end swapped: the sunken look.
ObjGradientRec reversed(ObjGradientRec g) {
  std::swap(g.start, g.end);
  return g;
}

// Draws the face with the pen its caller has set. A gradient is used only while the field is
// editable or sunken; otherwise the face is filled flat with the colour from the gradient record.
// The sunken look is the same gradient run backwards.
void paintFace(uint8_t* def, EditData* e, GdiDC* dc, uint32_t attr) {
  GdiRect box = e->kc.boxRect;
  bool grad = hasGradient(def);
  ObjGradientRec g = grad ? gradientOf(def) : ObjGradientRec{};
  GdiColor face = faceColour(def);
  // A transparent face with the frame attribute still goes through the fill calls: the fill colour
  // is then GDI_NONE and the pen draws the outline.
  bool filled = !transparentFace(def) || (attr & kAttrFrame);
  if (attr & kAttrRounded) {
    int m = shorter(box), radius = m / 3;
    if (e->editable) {
      // Rim from black to white, then the inner face.
      int rim = m * kRimPer200 / 200;
      GDI_SetGradient(dc, GRAD_LINEAR);
      GDI_SetFillColor(dc, kRimDark);
      GDI_SetEndColor(dc, kRimLight);
      GDI_Grad3DRoundRect(dc, rim, rim, box.left, box.top, box.right + 1, box.bottom + 1, radius, radius);
      // The frame pen is dropped once the rim is drawn, so the inner face gets no outline of its
      // own.
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      const GdiRect& f = e->innerRect;
      if (grad) {
        OBJ_SetGradient(dc, g);
        GDI_SetGradient(dc, GRAD_LEADS);
        GDI_GradRoundRect(dc, 0, (f.bottom - f.top) * kLeadOutPercent / 100, f.left, f.top, f.right + 1,
                          f.bottom + 1, radius, radius);
      } else if (!transparentFace(def)) {
        GDI_SetGradient(dc, GRAD_SOLID);
        GDI_SetFillColor(dc, face);
        GDI_RoundRect(dc, f.left, f.top, f.right + 1, f.bottom + 1, radius, radius);
      }
    } else if (grad && e->sunken) {
      OBJ_SetGradient(dc, reversed(g));
      GDI_GradRoundRect(dc, g.leadIn, g.leadOut, box.left, box.top, box.right + 1, box.bottom + 1, radius, radius);
    } else if (filled) {
      GDI_SetFillColor(dc, face);
      GDI_RoundRect(dc, box.left, box.top, box.right + 1, box.bottom + 1, radius, radius);
    }
  } else if (grad && (e->editable || e->sunken)) {
    OBJ_SetGradient(dc, e->editable ? g : reversed(g));
    GDI_GradientRect(dc, g.leadIn, g.leadOut, box.left, box.top, box.right + 1, box.bottom + 1);
  } else if (filled) {
    GDI_SetFillColor(dc, face);
    GDI_Rectangle(dc, box.left, box.top, box.right + 1, box.bottom + 1);
  }
  // Back to solid fills, as paintValue and later drawing in this DC set only a fill colour.
  GDI_SetGradient(dc, GRAD_SOLID);
}

// Without the pixel pipeline a gradient face under the value is kept off
// screen, so that a changing text can be erased down to it.
bool keepsBackground(const uint8_t* def, const EditData* e) {
  return hasGradient(def) && (e->editable || e->sunken) && !fPxpEnable;
}

// Draws what stays put while the value changes: the face, then the caption, then the off-screen
// copy of the value's area. The copy comes last so that it holds any caption pixels in that area,
// and before the value, so that it holds none of the text.
void paintStatic(uint8_t* def, EditData* e) {
  GdiDC* dc = e->kc.head.dc;
  uint32_t attr = ObjDef_Attr(def);
  GdiColor frame = ObjDef_Word(def, kFrame);
  if ((attr & kAttrFrame) && frame != GDI_NONE) GDI_SetPen(dc, 1, 1, frame);
  else GDI_SetPen(dc, 0, 1, GDI_NONE);
  paintFace(def, e, dc, attr);
  const void* caption = attr & kAttrCaption ? PGM_Text(ObjDef_Dword(def, kCaption)) : nullptr;
  if (caption) {
    GDI_SelectFont(dc, ObjDef_Byte(def, kCapFont), nullptr, nullptr);
    // A caption normally has the frame's colour; with no frame colour it follows the value colour,
    // which the control register may have changed.
    GDI_SetTextColor(dc, frame == GDI_NONE ? e->kc.valueColour : frame);
    GDI_SetFillColor(dc, GDI_NONE);
    uint8_t pos = ObjDef_Byte(def, kCapPos);
    // Within the clip it is painted under and the field's rectangle: a
    // caption too big for the field is cut off there rather than drawn over
    // its neighbours, where nothing would erase it.
    GdiRect prev, in, box = ObjDef_Exclusive(e->kc.boxRect);
    // The first call is made to learn the clip now in force; the second sets what it and the field
    // have in common. If they share nothing, an empty rectangle takes its place and the caption is
    // not drawn.
    GDI_SetClipRect(dc, &box, &prev);
    if (!GDI_IntersectRect(&in, &prev, &box)) in = GdiRect{0, 0, 0, 0};
    GDI_SetClipRect(dc, &in, nullptr);
    GDI_RectTextOut(dc, pos == 0x24 ? 0x21 : pos, &e->kc.captionRect, caption);
    GDI_SetClipRect(dc, &prev, nullptr);
  }
  if (keepsBackground(def, e) && pMem2DC) {
    const GdiRect& v = e->kc.head.value;
    if (v.right >= v.left && v.bottom >= v.top)
      GDI_BitBlt(pMem2DC, v.left, v.top, v.right - v.left + 1, v.bottom - v.top + 1, dc, v.left, v.top);
  }
  e->bevelDrawn = 0;
  e->bgDirty = 0;
}

// Joins value and units, erases the value's rectangle down to the face, then draws the text in
// colours that depend on the editor's state. Clip and text callback are put back before the bevel,
// which lies around the whole box and would be cut off by the value's clip.
void paintValue(uint8_t* def, EditData* e) {
  GdiDC* dc = e->kc.head.dc;
  const GdiRect& val = e->kc.head.value;
  // A caption as wide as the field can leave a rectangle with its right edge before its left;
  // there is then no room for a value.
  if (val.right < val.left || val.bottom < val.top) return;
  FldDesc& f = e->kc.fld;
  uint32_t attr = ObjDef_Attr(def);
  GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
  // Value and units together: up to 511 8-bit or 255 16-bit characters.
  char line[1024];
  uint16_t wideLine[256];
  const char* shown = f.text;
  int valueChars = static_cast<int>(strnlen(f.text, f.textSize));
  const void* units = attr & kAttrUnits ? PGM_Text(ObjDef_Dword(def, kUnits)) : nullptr;
  bool wide = f.type == FLD_ENUM && f.wide;
  const uint8_t* v = reinterpret_cast<const uint8_t*>(f.text);
  if (wide) {
    // An enumeration's 16-bit text: its length in characters.
    valueChars = 0;
    while (2 * (valueChars + 1) <= f.textSize && UTIL_GetWord(v + 2 * valueChars)) ++valueChars;
  }
  int shownChars = valueChars;
  if (units && PGM_UnicodePresent) {
    // 16-bit program texts: the value widened to 16-bit characters (an
    // enumeration's text is one already), then the units.
    if (valueChars + e->unitsLen > 255) return;
    // The length check above leaves room for the terminator in the 256 entries. The value is read
    // as unsigned bytes, so 0xE9 widens to 0x00E9 and not to 0xFFE9.
    for (int i = 0; i < valueChars; ++i) wideLine[i] = wide ? UTIL_GetWord(v + 2 * i) : v[i];
    const uint8_t* u = static_cast<const uint8_t*>(units);
    for (int i = 0; i < e->unitsLen; ++i) wideLine[valueChars + i] = UTIL_GetWord(u + 2 * i);
    shownChars = valueChars + e->unitsLen;
    wideLine[shownChars] = 0;
    // Set only after the copy, because the loop needs the old flag to know how wide the value's
    // own characters are.
    wide = true;
  } else if (units && !wide) {
    if (valueChars + e->unitsLen > 511) return;
    std::memcpy(line, f.text, static_cast<size_t>(valueChars));
    // The extra byte copied is the units' terminator, which ends the joined text.
    std::memcpy(line + valueChars, units, e->unitsLen + 1u);
    shown = line;
    shownChars = valueChars + e->unitsLen;
  }
  const uint16_t* wideText = units && PGM_UnicodePresent ? wideLine : reinterpret_cast<const uint16_t*>(f.text);
  GdiRect prev, clip = ObjDef_Exclusive(val);
  GDI_SetClipRect(dc, &clip, &prev);
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  // A flat fill would leave a patch on a gradient, so the old text is erased either with the key
  // colour that lets the gradient layer through or from the copy made by paintStatic. A
  // transparent face is not erased here: refreshAnswer asks for a redraw of what lies behind it.
  if (hasGradient(def) && (e->editable || e->sunken)) {
    if (fPxpEnable) {
      GDI_SetFillColor(dc, kPxpKey);
      GDI_Rectangle(dc, val.left, val.top, val.right + 1, val.bottom + 1);
    } else if (pMem2DC) {
      GDI_BitBlt(dc, val.left, val.top, val.right - val.left + 1, val.bottom - val.top + 1, pMem2DC, val.left,
                 val.top);
    }
  } else if (!transparentFace(def)) {
    GDI_SetFillColor(dc, faceColour(def));
    GDI_Rectangle(dc, val.left, val.top, val.right + 1, val.bottom + 1);
  }
  GDI_SetTextAlign(dc, e->align);
  // Inverted characters need one solid colour as the counterpart of the value colour, so a
  // gradient lends its start colour and a transparent face uses 0xFFDF.
  GdiColor face = transparentFace(def) ? 0xFFDF : hasGradient(def) ? gradientOf(def).start : faceColour(def);
  bool draw = true;
  if (f.state == FLDS_SELECTED || f.state == FLDS_TYPING) {
    // The whole value is shown inverted. Without units, swapping the two colours is enough; with
    // units, the caret covers only the value's characters, so 3 digits and 2 unit characters give
    // first 1, count 3, length 5 and leave the units as they are.
    if (units) {
      GDI_SetTextColor(dc, e->kc.valueColour);
      GDI_SetFillColor(dc, face);
      KPAD_CaretBegin(dc, 1, valueChars, shownChars, e->align == GDI_TA_RIGHT);
    } else {
      GDI_SetTextColor(dc, face);
      GDI_SetFillColor(dc, e->kc.valueColour);
    }
  } else if (f.state == FLDS_CURSOR || f.state == FLDS_ITEM) {
    GDI_SetTextColor(dc, e->kc.valueColour);
    GDI_SetFillColor(dc, face);
    KPAD_CaretBegin(dc, f.cursor, e->kc.caretWidth, shownChars, e->align == GDI_TA_RIGHT);
  } else {
    // Flashing applies only here, outside editing, so a value being edited does not blink away.
    draw = e->flashPhase == 0;
    GDI_SetTextColor(dc, e->kc.valueColour);
    GDI_SetFillColor(dc, GDI_NONE);
  }
  if (draw) {
    if (wide) GDI_WordTextOut(dc, e->textX, e->textY, wideText);
    else if (f.type == FLD_TEXT && !units) {
      // Broken into lines that fit the value rectangle.
      int width = val.right - val.left + 1 - 2, lineH = fontHeight(dc, ObjDef_Byte(def, kFont));
      GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
      int n = static_cast<int>(std::strlen(shown)), y = e->textY, start = 0;
      int lines = 0;
      // A first pass only counts the lines, since the starting height may depend on their number.
      // The inner loop adds characters until the width is exceeded or the text ends, so k - 1
      // characters fit. Taking at least one keeps the loop moving when a single glyph is wider
      // than the field. The drawing pass has to break by the same rule.
      for (int s = 0; s < n;) {
        int k = 1, w = 0;
        while (s + k <= n) {
          GDI_GetTextnWidth(dc, shown + s, &w, k);
          if (w > width) break;
          ++k;
        }
        s += std::max(1, k - 1);
        ++lines;
      }
      // With the caption on top, textY is the place of the last line, so the first one moves up:
      // three lines of 16 pixels start 32 higher.
      if (lines > 1 && (ObjDef_Byte(def, kCapPos) & 0x10)) y -= (lines - 1) * lineH;
      for (int s = start; s < n && y <= val.bottom;) {
        int k = 1, w = 0;
        while (s + k <= n) {
          GDI_GetTextnWidth(dc, shown + s, &w, k);
          if (w > width) break;
          ++k;
        }
        int take = std::max(1, k - 1);
        char part[256];
        int m = std::min(take, 255);
        std::memcpy(part, shown + s, static_cast<size_t>(m));
        part[m] = 0;
        // Counting forward, the caret position is tied to the whole text and not to the line: a
        // line that starts at offset 12 begins with position 13.
        g_caret.index = g_caret.step > 0 ? s + 1 : g_caret.index;
        GDI_ByteTextOut(dc, e->textX, y, part);
        s += take;
        y += lineH;
      }
    } else {
      GDI_ByteTextOut(dc, e->textX, e->textY, shown);
    }
  }
  KPAD_CaretEnd(dc);
  GDI_SetClipRect(dc, &prev, nullptr);
  // Only a plain rectangular face gets this bevel; rounded and gradient faces show their depth
  // through paintFace.
  if (!(attr & kAttrRounded) && !(ObjDef_Word(def, OD_TYPE) & OT_GRADIENT) && (e->editable || e->sunken)) {
    GdiColor hi, sh;
    UTIL_3DShades(e->editable ? 0 : 1, face, &hi, &sh);
    GdiRect r = e->kc.boxRect;
    ++r.right;
    ++r.bottom;
    UTIL_ShadeRect(dc, &r, hi, sh, attr & kAttrFrame ? 1 : 0);
    e->bevelDrawn = e->editable;
  }
}

uint16_t refreshAnswer(uint8_t* def, EditData* e) {
  uint16_t r = OBJ_RES_CHANGED;
  if (transparentFace(def) && e->shown) r |= OBJ_RES_REDRAW;
  return r;
}

// Recipe field: a trigger byte turning non-zero opens the recipe pop-up; the
// text shows the recipe name when the options ask for it.
uint16_t recipeUpdate(uint8_t* def, EditData* e) {
  // The trigger works only on a resolved, non-external register and when neither touch bit is set
  // in the attributes. Its new state is stored before the pop-up is opened, so a byte that stays
  // set opens it once and must return to 0 before it can do so again.
  FldDesc& f = e->kc.fld;
  uint16_t opts = ObjDef_Word(def, kRecipeOpts);
  uint32_t a = e->valueLink ? e->valueLink->address : RCB_UNRESOLVED;
  bool plain = a != RCB_UNRESOLVED && !(a & 0x80000000u);
  if ((opts & kRecipeModeMask) && !(ObjDef_Attr(def) & kAttrTouchBits) && plain) {
    uint8_t trigger = 0;
    SYS_ReadReg(&trigger, e->valueLink, 1);
    bool rising = trigger && !e->recipeTrigger;
    e->recipeTrigger = trigger;
    if (rising) {
      OBJM_MorfObj(kMorphRecipe, nullptr);
      return OBJ_RES_MORPH | OBJ_RES_CHANGED;
    }
  }
  // Starts as zeros, so without the show-name option the field's text becomes empty. At most 31
  // characters are copied.
  char name[kRecipeTextBytes] = {};
  if (opts & kRecipeShowName)
    GetRecipeNamePath(static_cast<int>(f.aux), name, sizeof name, nullptr, (opts & kRecipeModeMask) == 0);
  if (f.text && f.textSize) std::snprintf(f.text, std::min<size_t>(f.textSize, sizeof name), "%s", name);
  return refreshAnswer(def, e);
}

// Applies the control register first, then flashing, then the value, and collects the answer bits
// on the way. A non-zero argument, becoming visible or a change of flash phase forces a refresh;
// otherwise the tick limit can end the call before the value is read.
uint16_t update(uint8_t* def, EditData* e, uint32_t arg) {
  FldDesc& f = e->kc.fld;
  uint16_t r = 0;
  bool forced = arg != 0;
  computeNoData(e);
  if (e->ctrlLink) {
    int colour;
    uint32_t attr = OBJ_ControlRule(def, e->ctrlLink, &colour);
    if (colour >= 0) {
      // Colour 0 is the definition's own value colour and the others count from 1 into the
      // alternates: colour 3 is the word at 66 + 4 = 70. A negative colour keeps the present one.
      GdiColor c = colour ? ObjDef_Word(def, kAlternates + 2 * (colour - 1)) : ObjDef_Word(def, kValueColour);
      if (c != e->kc.valueColour) {
        e->kc.valueColour = c;
        r |= OBJ_RES_CHANGED;
      }
    }
    // Hiding ends this update at once, with no value read.
    if (!(attr & OA_VISIBLE) && e->shown) {
      e->shown = 0;
      e->kc.head.state = static_cast<uint16_t>((e->kc.head.state & ~OS_VISIBLE) | OS_TRANSPARENT);
      return OBJ_RES_HIDE | OBJ_RES_CHANGED;
    }
    if ((attr & OA_VISIBLE) && !e->shown) {
      e->shown = 1;
      e->kc.head.state = static_cast<uint16_t>((e->kc.head.state | OS_VISIBLE) & ~OS_TRANSPARENT);
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
      forced = true;
    }
    if (ObjDef_Word(def, OD_MASK) & kAttrEditSwitch) {
      // The control register can take editing away and give it back, but cannot grant it to a
      // field whose definition is not selectable.
      uint8_t ed = (attr & kAttrEditSwitch) && (ObjDef_Attr(def) & OA_SELECTABLE) ? 1 : 0;
      if (ed != e->editable) {
        e->editable = ed;
        e->bgDirty = 1;
        r |= OBJ_RES_CHANGED | OBJ_RES_REDRAW;
      }
    }
  }
  if (ObjDef_Attr(def) & OA_FLASH) {
    if (e->flashPhase != sysFlash) {
      e->flashPhase = sysFlash;
      forced = true;
    }
  } else if (e->flashPhase) {
    e->flashPhase = 0;
    forced = true;
  }
  // The difference is cut to 16 bits so that it survives a wrap of the counter: from 65530 to 5 it
  // is 11, still below 15.
  if (!forced && static_cast<uint16_t>(sysTic - e->lastTick) < kRefreshTicks) return r;
  e->lastTick = sysTic;
  if (f.type == FLD_RECIPE) return r | recipeUpdate(def, e);
  if (isText(f.type)) {
    uint16_t c = loadText(e);
    if (c || forced) r |= OBJ_RES_CHANGED;
    if (transparentFace(def) && e->shown) r |= OBJ_RES_REDRAW;
    return r;
  }
  // Called even when a refresh is forced, as it also brings the stored value up to date for show
  // and for a later edit.
  bool changed = readValue(e);
  if (changed || forced || noDataShown(e)) {
    show(e, 0);
    r |= refreshAnswer(def, e);
  }
  return r;
}

// Handles a touch. Access is checked before anything else, and only an admitted user restarts the
// login time-out. Numbers, times and the like are edited from the value last read or committed,
// while a text is read again from its register first.
uint16_t activate(uint8_t* def, EditData* e) {
  FldDesc& f = e->kc.fld;
  if (!UserGotAccess(ObjDef_Access(def))) {
    TCH_Beep(BEEP_LONGEST);
    return OBJ_RES_DENIED | OBJ_RES_RELEASE;
  }
  USRMGR_resetTimeout();
  if (!e->editable) {
    TCH_Beep(BEEP_LONG);
    return OBJ_RES_RELEASE;
  }
  uint32_t attr = ObjDef_Attr(def);
  e->kc.title = attr & kAttrCaption ? PGM_Text(ObjDef_Dword(def, kCaption)) : nullptr;
  if (f.type == FLD_ENUM && f.wide) f.wideFont = ObjDef_Byte(def, kFont);
  TCH_Beep(BEEP_CLICK);
  e->flashPhase = 0;
  e->kc.caretWidth = 1;
  switch (f.type) {
    case FLD_BINARY: case FLD_UNSIGNED: case FLD_SIGNED: case FLD_HEX: case FLD_PASSWORD:
    case FLD_REAL: case FLD_REAL_EXP: case FLD_ENUM: case FLD_SECTIMER: case FLD_LREAL:
      OBJM_MorfObj(kMorphKeypad, nullptr);
      show(e, 1);
      break;
    case FLD_TIME:
      OBJM_MorfObj(kMorphKeypad, nullptr);
      show(e, 1);
      // The caret covers one whole item of the time; an item width of 0xFF means a caret of one
      // character.
      e->kc.caretWidth = f.itemWidth == 0xFF ? 1 : f.itemWidth;
      break;
    case FLD_IP:
      OBJM_MorfObj(kMorphKeypad, nullptr);
      show(e, 1);
      e->kc.caretWidth = 3;
      break;
    case FLD_TEXT: case FLD_USER: case FLD_USER_PASSWORD:
      OBJM_MorfObj(kMorphKeyboard, nullptr);
      {
        // The editor works with its own length, so f.len is exchanged around both calls: loadText
        // has to fill as many bytes as FLD_LitUpdate will then edit. The field's length is put
        // back at once because refreshes and register writes use it.
        const uint8_t len = f.len;
        f.len = FLD_EditorLength(len);
        loadText(e);
        FLD_LitUpdate(&f, 1);
        f.len = len;
      }
      break;
    case FLD_RECIPE:
      // Without a mode in the recipe options there is no pop-up to open, so the touch only
      // repaints the field.
      if (ObjDef_Word(def, kRecipeOpts) & 7) {
        OBJM_MorfObj(kMorphRecipe, nullptr);
        return OBJ_RES_MORPH | OBJ_RES_CHANGED;
      }
      return OBJ_RES_CHANGED;
    default:
      return 0;
  }
  return OBJ_RES_MORPH | OBJ_RES_CHANGED;
}

void writeValue(uint8_t* def, EditData* e, const uint8_t* bytes, int n) {
  (void)def;
  SYS_WriteReg(e->valueLink, bytes, static_cast<uint32_t>(n));
}

// Gives one key to the type's editor and acts on its result. Numbers, doubles and times are edited
// in local copies, so the stored value changes only once a commit has been written. Text is edited
// in the text area itself and is therefore read back from the register when editing ends.
uint16_t key(uint8_t* def, EditData* e, uint8_t code) {
  FldDesc& f = e->kc.fld;
  int result = 0;
  uint8_t out[8] = {};
  uint32_t v32 = e->current;
  double v64 = e->lcurrent;
  uint16_t words[3] = {e->words[0], e->words[1], e->words[2]};
  // Cleared for each key, so that a write further down can only come from a commit made by this
  // very key.
  f.stored = 0;
  switch (f.type) {
    case FLD_BINARY: case FLD_UNSIGNED: case FLD_SIGNED: case FLD_HEX: case FLD_PASSWORD:
      result = FLD_NumEdit(&f, &v32, code);
      break;
    case FLD_REAL: case FLD_REAL_EXP: result = FLD_FloatEdit(&f, &v32, code); break;
    case FLD_LREAL: result = FLD_LrealEdit(&f, &v64, code); break;
    case FLD_ENUM: result = FLD_EnumEdit(&f, &v32, code); break;
    case FLD_TIME: result = FLD_TimeEdit(&f, words, code); break;
    case FLD_IP: result = FLD_IPEdit(&f, &v32, code); break;
    case FLD_SECTIMER: result = FLD_SecTimeEdit(&f, &v32, code); break;
    case FLD_TEXT: case FLD_USER: case FLD_USER_PASSWORD: {
      const uint8_t len = f.len;
      f.len = FLD_EditorLength(len);
      result = FLD_LitEdit(&f, code);
      f.len = len;
      break;
    }
    default: return 0;
  }
  switch (result) {
    case FLDR_COMMITTED:
      // Nothing is written when the value was out of range, of the field or
      // of the register: the register keeps what others wrote meanwhile.
      if (f.stored && !FLD_RegisterHolds(e->valueLink, f.type, v32)) f.stored = 0;
      // The login the keypad was opened under may have ended meanwhile (the
      // idle time-out): a protected register is then not written.
      if (f.stored && !UserGotAccess(ObjDef_Access(def))) {
        f.stored = 0;
        TCH_Beep(BEEP_LONGEST);
      }
      if (f.stored) {
        if (isText(f.type)) {
          // The bytes after the text's end go out as zeros: a shorter text
          // leaves nothing of the one it replaced in the registers.
          const size_t used = strnlen(e->text, f.len);
          std::memset(e->text + used, 0, f.len - used);
          writeValue(def, e, reinterpret_cast<const uint8_t*>(e->text), f.len);
          // The editor's cursor is also reported in the high byte of the word 16 address units
          // before the value. The lower limit on the address keeps the subtraction from wrapping
          // below zero.
          if ((ObjDef_Attr(def) & kAttrCursorWord) && e->valueLink && e->valueLink->address >= 16 &&
              e->valueLink->address != RCB_UNRESOLVED) {
            // A copy of the link is altered, so the field's own link keeps its address and size.
            RCB neighbour = *e->valueLink;
            neighbour.address -= 16;
            neighbour.size = 2;
            neighbour.bits = 16;
            uint16_t w = 0;
            SYS_ReadReg(&w, &neighbour, 2);
            // Only the high byte is replaced: 0x1234 with cursor 5 becomes 0x0534.
            w = static_cast<uint16_t>((w & 0x00FF) | (f.cursor << 8));
            SYS_WriteReg(&neighbour, &w, 2);
          }
        } else if (f.type == FLD_TIME) {
          for (int i = 0; i < 3; ++i) UTIL_PutWord(out + 2 * i, words[i]);
          writeValue(def, e, out, 6);
          std::memcpy(e->words, words, sizeof words);
        } else if (f.type == FLD_LREAL) {
          UTIL_PutDouble(out, v64);
          writeValue(def, e, out, 8);
          e->lcurrent = v64;
        } else {
          UTIL_PutDword(out, v32);
          writeValue(def, e, out, 4);
          // The committed value is stored here too, so the show call below displays it without
          // waiting for the next read.
          e->current = v32;
        }
      }
      // A commit that was not stored leaves typed characters in the text area; reading the
      // register again replaces them. For the other types show goes back to the stored value,
      // which is still the old one in that case.
      if (isText(f.type)) loadText(e);
      show(e, 0);
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_CANCELLED:
      if (isText(f.type)) loadText(e);
      show(e, 0);
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_CHANGED:
      // An address group selected as a whole is marked over three characters; once digits are
      // typed the caret shrinks to one.
      if (f.type == FLD_IP) e->kc.caretWidth = f.state == FLDS_ITEM ? 3 : 1;
      else if (f.type == FLD_TIME) e->kc.caretWidth = f.itemWidth == 0xFF ? 1 : f.itemWidth;
      return OBJ_RES_CHANGED;
    case FLDR_FULL:
      // The key was not taken, so nothing is repainted and the keypad stays open.
      TCH_Beep(BEEP_LONG);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

void EDIT_Paint(uint8_t* def, ObjData* rec, int parts) {
  EditData* e = reinterpret_cast<EditData*>(rec);
  // The static part has to come first: it paints over the value's area and makes the copy that
  // paintValue erases with.
  if (parts & OBJ_PART_STATIC) paintStatic(def, e);
  if (parts & OBJ_PART_DYNAMIC) paintValue(def, e);
}

// An update returns what has to be repainted, while activation and keys also tell the caller when
// the pop-up opens or is released. Other signals are ignored and answered with 0.
uint16_t EDIT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  EditData* e = reinterpret_cast<EditData*>(rec);
  switch (code) {
    case OBJ_SIG_UPDATE: return update(def, e, arg);
    case OBJ_SIG_ACTIVATE: return activate(def, e);
    case OBJ_SIG_KEY: return key(def, e, static_cast<uint8_t>(arg));
    default: return 0;
  }
}

void EDIT_Destroy(uint8_t*, ObjData*) {}

// The caret is the only changeable state this code keeps outside the records, so clearing it
// returns the type to its starting state.
void EDIT_ResetState() { g_caret = Caret{}; }
