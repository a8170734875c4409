// Object manager.
#include "hmi/objm.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "comm/pmgr.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/regs/sys_reg.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "data/cfm.h"
#include "devices/key_queue.h"
#include "devices/pxp.h"
#include "devices/stills.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "devices/video_player.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_grad.h"
#include "graphics/icons.h"
#include "graphics/widgets.h"
#include "hmi/objects/graph.h"
#include "hmi/pgm.h"

// Objects of the open page in definition order, which is also their stacking order: painting runs
// upwards through the indices and the touch search runs downwards. A pop-up takes the slot after
// the last page object.
ObjControlBlock doTbl[OBJM_MAX_OBJECTS];
// Background objects created by OBJM_ScanPage. OBJM_OpenPage copies their blocks into doTbl, but
// both copies point to the same record, so their state outlives a page change.
ObjControlBlock soTbl[OBJM_MAX_OBJECTS];
int num_dobjs, num_sobjs;
// Index into doTbl of the object that gets input directly while g_focus is set. It may keep an old
// index without focus, so test both.
int selectObject = -1;
int initSelect = -1;
uint8_t ExternalRegOnPage;
const uint8_t* pCurPgHdr;

// Status dialogs: type 18, attributes 0x4000, face 0xC638; the full one covers
// 2, 2, 318, 238.
uint8_t dialogObj[32] = {18, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x38, 0xC6};
uint8_t dialogFullObj[32] = {18, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 62, 1, 238, 0, 0x38, 0xC6};

namespace {

// The built-in definitions as the program starts: objects place themselves in
// their definitions, so a reset puts these back.
constexpr uint8_t kDialogObj[32] = {18, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x38, 0xC6};
constexpr uint8_t kDialogFullObj[32] = {18, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 62, 1, 238, 0, 0x38, 0xC6};
constexpr uint8_t kKeyDef[32] = {30, 0, 0x01, 0x40};

// Both pools are filled upwards and nothing is freed singly. The page pool restarts with each
// OBJM_OpenPage, the static one only in OBJM_Init and OBJM_ResetState.
alignas(16) uint8_t dmem_pool[OBJM_PAGE_POOL];
alignas(16) uint8_t smem_pool[OBJM_STATIC_POOL];
alignas(16) uint8_t popupRecord[OBJM_POPUP_RECORD];
alignas(16) uint8_t keyRecord[OBJM_KEY_RECORD];
uint32_t dmem_index, smem_index;
constexpr uint32_t kAlign = alignof(std::max_align_t) > 8 ? 8 : alignof(std::max_align_t);

// Built-in definition of the slide-in key panel (type 30).
uint8_t keyDef[32] = {kKeyDef[0], kKeyDef[1], kKeyDef[2], kKeyDef[3]};
ObjControlBlock keyOcb;
bool keyOpen, keyRepaint;

GdiDC* g_dc;
bool g_focus, g_morph, g_popup, g_denied, g_frame;
int g_morphDepth;
// The object that had the focus before the pop-up, or -1 when none had it.
int g_savedFocus = -1;
struct MorphEntry {
  ObjControlBlock block;
  int index;
};
// Each entry holds the control block as it was before the morph replaced its Paint, Signal and
// perhaps its record, with its index in doTbl. closeMorph puts it back from here.
MorphEntry g_morphStack[OBJM_MORPH_DEPTH];
int g_reqType = -1;
void* g_reqRecord;

// The object the finger holds: the last to get a press with no lift since,
// and where that press was. A page that closes under the finger, or a pop-up
// or morph that takes the touches, lets it go (letGo).
int g_touchOwner = -1;
uint32_t g_touchPoint;
bool g_lettingGo;

// A ring of pages to go back to. g_histIndex names the newest entry and g_histCount tells how many
// are valid; pushSelect holds the selection that belongs to each page.
uint16_t pushScreen[OBJM_HISTORY];
int16_t pushSelect[OBJM_HISTORY];
int g_histIndex, g_histCount;

// Page colours.
GdiColor g_pageColour, g_gradStart, g_gradEnd;
uint16_t g_leadIn, g_leadOut;
bool g_gradientPage;
uint32_t* g_pxpBackground;
uint32_t* g_pxpLayer;

// ACCESS DENIED box: OK key and the press that started in it.
GdiRect g_okKey;
bool g_okPressed;
// Its text, kept for the next box without one. Multi-line texts: the line
// count stands in the byte before the text.
constexpr char kDeniedText[] = "\001ACCESS DENIED";
char g_deniedText[64] = "\001ACCESS DENIED";

// Rounds up to a multiple of kAlign, which must be a power of two for the mask to work. With 8, 13
// becomes 16 and 16 stays 16.
uint32_t align(uint32_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// Edges are inclusive, so rectangles that share just one column or row count as meeting.
bool meets(const GdiRect& a, const GdiRect& b) {
  return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

GdiRect unite(const GdiRect& a, const GdiRect& b) {
  return GdiRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                 std::max(a.bottom, b.bottom)};
}

// Rectangles that do not meet would give left beyond right or top beyond bottom, so call meets
// first.
GdiRect intersect(const GdiRect& a, const GdiRect& b) {
  return GdiRect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                 std::min(a.bottom, b.bottom)};
}

void clipTo(GdiDC* dc, const GdiRect& inclusive) {
  GdiRect r = ObjDef_Exclusive(inclusive);
  GDI_SetClipRect(dc, &r, nullptr);
}

void clipWhole(GdiDC* dc) {
  GdiRect all = {0, 0, 0x7FFF, 0x7FFF};
  GDI_SetClipRect(dc, &all, nullptr);
}

bool visible(const ObjControlBlock& b) { return b.record->state & OS_VISIBLE; }

GdiRect defRect(const ObjControlBlock& b) { return ObjDef_Rect(b.definition); }

bool overlapObject(const ObjControlBlock& b) { return ObjDef_Attr(b.definition) & OA_OVERLAP; }

void paint(ObjControlBlock& b, int parts) { b.Paint(b.definition, b.record, parts); }

uint16_t signal(ObjControlBlock& b, int code, uint32_t arg) {
  return b.Signal(b.definition, b.record, code, arg);
}

// x goes to the upper half and y to the lower: 100, 50 becomes 0x00640032. The masks keep a
// negative y from spilling into x.
uint32_t pack(int x, int y) { return static_cast<uint32_t>(x & 0xFFFF) << 16 | static_cast<uint32_t>(y & 0xFFFF); }

// The page background as the context's fill (key panel repaints).
void setBackgroundFill(GdiDC* dc) {
  if (g_gradientPage) {
    dc->gradientMode = 3;
    GDI_SetFillColor(dc, g_gradStart);
    GDI_SetEndColor(dc, g_gradEnd);
  } else {
    GDI_SetFillColor(dc, g_pageColour);
  }
}

// OBJM_Keypress may run from here in the middle of an update pass. Focus, morph and object count
// can then differ from one loop step to the next, so do not keep them in locals across this call.
int handleInput() { return KEY_Check(OBJM_Keypress); }

// The lift of the finger that holds an object will not reach it: its page
// is about to close (the lift lands on whatever comes next), or a pop-up or a
// morph takes every touch from now on. The object gets that lift now, then
// one update while its page is still on the screen, so that what the lift
// left pending (a value to write, the drawing to keep) is done on its own
// page. Its answer is not acted on, but for a repaint (the button drawn up
// again under a pop-up) and for giving up the focus the drag or stroke took:
// the touches after the pop-up go where they land.
void letGo() {
  const int k = g_touchOwner;
  // The owner is cleared before any signal goes out, so a nested letGo finds nothing to release.
  g_touchOwner = -1;
  if (k < 0 || k >= num_dobjs || !doTbl[k].Signal || !doTbl[k].record) return;
  g_lettingGo = true;
  // The lift is reported at the point of the press, as no later position is kept.
  const uint16_t r = signal(doTbl[k], OBJ_SIG_RELEASE, g_touchPoint);
  // An open morph keeps its focus, even when the released object is the one it replaced.
  if ((r & OBJ_RES_RELEASE) && k == selectObject && !g_morph) g_focus = false;
  const uint16_t u = signal(doTbl[k], OBJ_SIG_UPDATE, 0);
  if ((r | u) & OBJ_RES_CHANGED) doTbl[k].pending = 1;
  g_lettingGo = false;
}

void holdBy(int k, int action, uint32_t arg) {
  // Only a press starts a hold. Lifts are cleared centrally in OBJM_Keypress, and keys do not
  // involve the finger.
  if (action != OBJ_SIG_PRESS) return;
  g_touchOwner = k;
  g_touchPoint = arg;
}

void openMorph(int k) {
  g_frame = true;
  if (g_morphDepth >= OBJM_MORPH_DEPTH || g_reqType < 0 || g_reqType >= OBJ_TYPES) return;
  // The morph takes every touch from now on, the lift of a finger that holds
  // another object too.
  if (g_touchOwner != k) letGo();
  VideoStop();
  g_morph = true;
  ObjControlBlock& b = doTbl[k];
  // The block is copied before the swap below, so the object's own record pointer survives when
  // the request brings another record.
  g_morphStack[g_morphDepth++] = MorphEntry{b, k};
  if (g_reqRecord) b.record = static_cast<ObjData*>(g_reqRecord);
  // Only the paint and signal functions change; the definition, Create and Destroy stay those of
  // the underlying object. The new type's Create is called straight from the type table, and its
  // returned size is not needed because no pool is involved.
  b.Paint = oDefTbl[g_reqType].Paint;
  b.Signal = oDefTbl[g_reqType].Signal;
  oDefTbl[g_reqType].Create(b.definition, b.record);
  clipWhole(b.record->dc);
  paint(b, OBJ_PART_STATIC);
  // Only the static part is drawn here. The dynamic part waits for the morph branch of
  // OBJM_Update.
  b.pending = 1;
}

void closeMorph(int k) {
  if (g_morphDepth == 0) return;
  --g_morphDepth;
  // Focus and the morph flag fall only with the last level. While another morph lies beneath,
  // input must keep going to a morph.
  if (g_morphDepth == 0) {
    g_focus = false;
    g_morph = false;
  }
  g_frame = true;
  MorphEntry& top = g_morphStack[g_morphDepth];
  // The innermost morph closes, whichever object gave the answer, so the index passed in is
  // replaced by the one on the stack.
  k = top.index;
  doTbl[k] = top.block;
  // The block is already restored, so this signal reaches the original object and not the morph.
  // Its answer can take the focus back.
  if (signal(doTbl[k], OBJ_SIG_MORPH_CLOSED, 0) & OBJ_RES_FOCUS) g_focus = true;
  // With no morph left the whole page has to be drawn again, since the morph painted without
  // regard to object borders.
  if (g_morphDepth == 0) {
    OBJM_PaintPage();
    return;
  }
  // The morph still open may be another object's (a viewer that the ladder
  // opened over a keypad): that object takes the touches again, drawn over
  // the page that the closed one covered.
  const int under = g_morphStack[g_morphDepth - 1].index;
  if (under != k && under >= 0 && under < num_dobjs) {
    selectObject = under;
    g_focus = true;
    OBJM_PaintPage();
    k = under;
  }
  clipWhole(doTbl[k].record->dc);
  paint(doTbl[k], OBJ_PART_STATIC);
  doTbl[k].pending = 1;
}

void showDenied() {
  g_denied = true;
  OBJM_DisplayMesg("ACCESS DENIED", 0, 0, 0, 0);
}

// Restores the page background under k and repaints what overlaps it.
void eraseObject(int k, uint16_t answer) {
  g_frame = true;
  ObjControlBlock& b = doTbl[k];
  GdiDC* dc = b.record->dc;
  GdiRect r = defRect(b);
  clipTo(dc, r);
  if (!g_gradientPage) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, g_pageColour);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  } else if (!fPxpEnable) {
    // On a gradient page without PXP the pixels come from the copy that OBJM_PaintPage took before
    // any object was drawn.
    if (pMem3DC && pMem3DC->pixels)
      GDI_BitBlt(dc, r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1, pMem3DC, r.left, r.top);
  } else {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, 1);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
    if (g_pxpBackground && g_pxpLayer) {
      const int W = VDR_ScreenWidth(), H = VDR_ScreenHeight();
      // The row copy is limited to the screen, at 4 bytes a pixel. An object from -5 to 3 copies
      // columns 0 to 3, which is 16 bytes a row; one wholly off the side gives x0 > x1 and copies
      // nothing.
      int x0 = std::max<int>(r.left, 0), x1 = std::min<int>(r.right, W - 1);
      for (int y = std::max<int>(r.top, 0); y <= std::min<int>(r.bottom, H - 1) && x0 <= x1; ++y)
        std::memcpy(g_pxpLayer + y * W + x0, g_pxpBackground + y * W + x0, 4u * (x1 - x0 + 1));
    }
  }
  // The clip stays on k's rectangle, so neighbours are redrawn only inside the erased area.
  // Objects below k take part only with OA_OVERLAP, those above whenever they meet it, and
  // ascending order keeps the stacking.
  for (int j = 0; j < num_dobjs; ++j) {
    ObjControlBlock& o = doTbl[j];
    if (j == k) {
      // Only a redraw brings k itself back; after a plain hide its place stays background.
      if (answer & OBJ_RES_REDRAW) {
        paint(o, OBJ_PART_STATIC);
        o.pending = 1;
      }
      // Without overlap or a pop-up nothing above k needs repainting, so the loop ends here.
      if (!overlapObject(b) && !g_popup) break;
    } else if ((j > k || overlapObject(o)) && meets(defRect(o), r) && visible(o)) {
      paint(o, OBJ_PART_STATIC);
      paint(o, OBJ_PART_DYNAMIC);
    }
  }
}

// Part 1 of the objects after k that overlap it, with k's clip.
void paintOverlapping(int k) {
  GdiRect r = defRect(doTbl[k]);
  for (int j = k + 1; j < num_dobjs; ++j) {
    ObjControlBlock& o = doTbl[j];
    if (!visible(o) || !meets(defRect(o), r)) continue;
    paint(o, OBJ_PART_STATIC);
    o.pending = 1;
  }
}

// Part 2 of k was painted: later objects over k's value area paint again.
void repaintOver(int k) {
  GdiRect d = doTbl[k].record->value;
  for (int j = k + 1; j < num_dobjs; ++j) {
    ObjControlBlock& o = doTbl[j];
    if (!meets(defRect(o), d)) continue;
    GdiRect clip2{};
    if (o.pending) {
      // A pending object will paint its whole value area, which may reach past k's. The area grows
      // with it, so still later objects over that part are found too.
      d = unite(d, o.record->value);
      clip2 = o.record->value;
    } else if (meets(o.record->value, d)) {
      o.pending = 1;
      // An object that was not pending needs its value drawn again only where the area covers it,
      // which is the second clip.
      clip2 = intersect(o.record->value, d);
    }
    GdiDC* dc = o.record->dc;
    clipTo(dc, d);
    if (visible(o)) paint(o, OBJ_PART_STATIC);
    if (o.pending) {
      // Clearing the flag here spares this object a second dynamic paint when the loop in
      // OBJM_Update reaches it.
      o.pending = 0;
      clipTo(dc, clip2);
      if (visible(o)) paint(o, OBJ_PART_DYNAMIC);
    }
  }
}

void closeKeyPanel(bool repaintPage) {
  keyOpen = false;
  if (!repaintPage) return;
  if (SysReg(SR_SYSTEM_SCREEN) == 0) OBJM_PaintPage();
  else PAGE_mode = 0;  // the loop reopens the system screen
}

void runKeyPanel(bool morphPass) {
  if (!keyOpen || !keyOcb.definition) return;
  GdiDC* dc = keyOcb.record->dc;
  if (keyRepaint) {
    keyRepaint = false;
    setBackgroundFill(dc);
    clipTo(dc, defRect(keyOcb));
    paint(keyOcb, OBJ_PART_BOTH);
  }
  uint16_t r = signal(keyOcb, OBJ_SIG_UPDATE, 0);
  if ((r & OBJ_RES_RELEASE) || (!morphPass && (BootMode || RecoverMode))) {
    // Inside a morph the panel closes without a page repaint, because the page would be drawn over
    // the morph.
    closeKeyPanel(!morphPass && !g_morph);
  } else if (r & OBJ_RES_CHANGED) {
    g_frame = true;
    setBackgroundFill(dc);
    paint(keyOcb, OBJ_PART_DYNAMIC);
  }
}

void present() {
  if (!g_frame) return;
  int ok = VID_Update();
  // With PXP enabled, a failed update keeps g_frame set, so the next pass tries again.
  if (!fPxpEnable || ok) g_frame = false;
}

// Creates the record of block b from a pool; false when it does not fit.
bool createIn(ObjControlBlock& b, uint8_t* pool, uint32_t poolSize, uint32_t* index, GdiDC* dc) {
  uint16_t id = ObjDef_TypeId(b.definition);
  uint32_t start = align(*index);
  uint32_t need = std::max<uint32_t>(oDefTbl[id].recSize, sizeof(ObjData));
  // The first test keeps poolSize - start from wrapping below zero. The check uses the largest
  // size the type can need, because the real size is known only after Create.
  if (start > poolSize || need > poolSize - start) return false;
  ObjData* rec = reinterpret_cast<ObjData*>(pool + start);
  // Only the head is cleared. Whatever follows may hold bytes from an earlier page, so each Create
  // must set the fields of its own that it relies on.
  std::memset(rec, 0, sizeof(ObjData));
  rec->dc = dc;
  b.record = rec;
  uint32_t used = b.Create(b.definition, rec);
  // The head is the manager's: an object that keeps nothing else still owns
  // it, so the next record never shares its state and value area.
  *index = start + std::clamp<uint32_t>(used, sizeof(ObjData), need);
  return true;
}

// The type number is used as an index unchecked here, so a caller must have compared it with
// OBJ_TYPES when the definition comes from page data.
void fromType(ObjControlBlock& b, uint8_t* def) {
  const ObjTypeDef& t = oDefTbl[ObjDef_TypeId(def)];
  b = ObjControlBlock{t.Create, t.Paint, t.Signal, t.Destroy, def, nullptr, 0, 0};
}

}  // namespace

uint32_t OBJM_FirstObjOffset(const uint8_t* page) {
  uint16_t version = UTIL_GetWord(page + PH_VERSION);
  if (version == 0) return 14;
  if (version == 1) return 22;
  // The gradient flag adds 8 bytes, the size of the four words OBJM_OpenPage reads from
  // PH_GRADIENT: start colour, end colour, lead-in and lead-out.
  return UTIL_GetWord(page + PH_FLAGS) & PH_FLAG_GRADIENT ? 32 : 24;
}

void OBJM_Init() {
  g_touchOwner = -1;
  num_dobjs = num_sobjs = 0;
  // This gives up all static records, so the pages must be scanned again before one is opened.
  smem_index = 0;
  g_histCount = g_histIndex = 0;
  initSelect = -1;
  g_popup = g_morph = g_denied = g_focus = false;
  g_morphDepth = 0;
  selectObject = -1;
  pCurPgHdr = nullptr;
  // An open key panel keeps its record and state across a restart of the manager and is only drawn
  // again.
  if (keyOpen) {
    keyRepaint = true;
    return;
  }
  fromType(keyOcb, keyDef);
  uint32_t index = 0;
  // A null definition marks the panel as unusable, and every later use of the panel tests for it.
  if (!createIn(keyOcb, keyRecord, sizeof keyRecord, &index, pDC)) keyOcb.definition = nullptr;
}

// Returns to the start values without painting or calling Destroy, so a page still open should be
// closed with OBJM_DestroyPage first.
void OBJM_ResetState() {
  for (ObjControlBlock& b : doTbl) b = ObjControlBlock{};
  for (ObjControlBlock& b : soTbl) b = ObjControlBlock{};
  num_dobjs = num_sobjs = 0;
  selectObject = initSelect = -1;
  ExternalRegOnPage = 0;
  pCurPgHdr = nullptr;
  std::memcpy(dialogObj, kDialogObj, sizeof dialogObj);
  std::memcpy(dialogFullObj, kDialogFullObj, sizeof dialogFullObj);
  std::memset(dmem_pool, 0, sizeof dmem_pool);
  std::memset(smem_pool, 0, sizeof smem_pool);
  std::memset(popupRecord, 0, sizeof popupRecord);
  std::memset(keyRecord, 0, sizeof keyRecord);
  dmem_index = smem_index = 0;
  std::memcpy(keyDef, kKeyDef, sizeof keyDef);
  keyOcb = ObjControlBlock{};
  keyOpen = keyRepaint = false;
  g_dc = nullptr;
  g_focus = g_morph = g_popup = g_denied = g_frame = false;
  g_morphDepth = 0;
  g_savedFocus = -1;
  for (MorphEntry& m : g_morphStack) m = MorphEntry{};
  g_reqType = -1;
  g_reqRecord = nullptr;
  g_touchOwner = -1;
  g_touchPoint = 0;
  g_lettingGo = false;
  std::memset(pushScreen, 0, sizeof pushScreen);
  std::memset(pushSelect, 0, sizeof pushSelect);
  g_histIndex = g_histCount = 0;
  g_pageColour = g_gradStart = g_gradEnd = GdiColor{};
  g_leadIn = g_leadOut = 0;
  g_gradientPage = false;
  g_pxpBackground = g_pxpLayer = nullptr;
  g_okKey = GdiRect{};
  g_okPressed = false;
  std::memset(g_deniedText, 0, sizeof g_deniedText);
  std::memcpy(g_deniedText, kDeniedText, sizeof kDeniedText);
}

const uint8_t* OBJM_ScanPage(GdiDC* dc, const uint8_t* page) {
  g_frame = true;
  uint32_t dataEnd = NvHdr_Length(vkt_pgm_bl);
  uint32_t ext = UTIL_GetDword(page + PH_EXTREF);
  SYS_SetPageExtRef(ext < dataEnd ? vkt_pgm + ext : nullptr, vkt_pgm + dataEnd);
  uint16_t count = UTIL_GetWord(page + PH_COUNT);
  uint8_t* def = const_cast<uint8_t*>(page) + OBJM_FirstObjOffset(page);
  for (int i = 0; i < count; ++i) {
    uint16_t id = ObjDef_TypeId(def);
    GRAPH_ReserveRing(def);
    // A background object that fails one of these tests gets no static record. OBJM_OpenPage then
    // finds no match for it and creates it in the page pool.
    if ((ObjDef_Attr(def) & OA_BACKGROUND) && id < OBJ_TYPES && !ObjDef_TypeHas(def, OT_NEVER_STATIC) &&
        num_sobjs < OBJM_MAX_OBJECTS) {
      ObjControlBlock b;
      fromType(b, def);
      // Stored counting from 1, to compare with PAGE_current: header index 0 is page 1.
      b.page = static_cast<uint16_t>(UTIL_GetWord(page + PH_INDEX) + 1);
      if (createIn(b, smem_pool, sizeof smem_pool, &smem_index, dc)) soTbl[num_sobjs++] = b;
      else DebugMsg("Static Memory pool ovfl");
    }
    // The step depends only on the stored length, so objects that were skipped are passed over
    // too. The address returned lies just behind the last definition.
    def += ObjDef_Length(def);
  }
  return def;
}

int OBJM_OpenPage(GdiDC* dc, const uint8_t* page) {
  openPageExec = 1;
  g_frame = true;
  g_dc = dc;
  VideoStop();
  // The register links of the old page are dropped before the new objects link theirs in Create.
  // SYS_LoadRCBs follows once all objects exist.
  SYS_ResetRCBs(0);
  g_denied = false;
  uint16_t count = UTIL_GetWord(page + PH_COUNT);
  uint16_t version = UTIL_GetWord(page + PH_VERSION);
  g_gradientPage = version >= 2 && (UTIL_GetWord(page + PH_FLAGS) & PH_FLAG_GRADIENT);
  if (g_gradientPage) {
    g_gradStart = UTIL_GetWord(page + PH_GRADIENT);
    g_gradEnd = UTIL_GetWord(page + PH_GRADIENT + 2);
    g_leadIn = UTIL_GetWord(page + PH_GRADIENT + 4);
    g_leadOut = UTIL_GetWord(page + PH_GRADIENT + 6);
  }
  g_pageColour = UTIL_GetWord(page + PH_COLOUR);
  uint32_t dataEnd = NvHdr_Length(vkt_pgm_bl);
  uint32_t ext = UTIL_GetDword(page + PH_EXTREF);
  SYS_SetPageExtRef(ext < dataEnd ? vkt_pgm + ext : nullptr, vkt_pgm + dataEnd);
  if (version >= 1) {
    uint32_t scan = UTIL_GetDword(page + PH_SCANLIST);
    ExternalRegOnPage = scan != 0;
    // The list must lie within the data with at least 96 bytes. With dataEnd 1000, offset 904 is
    // accepted and 905 passes null. Testing scan < dataEnd first keeps the subtraction from
    // wrapping.
    PMGR_LoadDynamicScanListInfo(scan != 0 && scan < dataEnd && dataEnd - scan >= 96 ? vkt_pgm + scan : nullptr);
  }
  VDR_BmpClrMem();
  if (pMem3DC) pMem3DC->pixels = nullptr;  // its frame came from the pool just reset
  // The old records are overwritten from here on, so OBJM_DestroyPage must have run before.
  dmem_index = 0;
  num_dobjs = 0;
  g_touchOwner = -1;
  pCurPgHdr = page;
  uint8_t* def = const_cast<uint8_t*>(page) + OBJM_FirstObjOffset(page);
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    uint16_t id = ObjDef_TypeId(def);
    if (id >= OBJ_TYPES || i >= OBJM_MAX_OBJECTS) {
      ok = false;
      break;
    }
    ObjControlBlock& b = doTbl[i];
    bool shared = false;
    if ((ObjDef_Attr(def) & OA_BACKGROUND) && id != 5) {
      for (int s = 0; s < num_sobjs; ++s) {
        // The definition's address identifies the object, so a static record is found only when
        // page and scan used the same program memory. Type 5 always gets a fresh record.
        if (soTbl[s].definition == def) {
          b = soTbl[s];
          b.pending = 0;
          shared = true;
          break;
        }
      }
    }
    if (!shared) {
      fromType(b, def);
      if (!createIn(b, dmem_pool, sizeof dmem_pool, &dmem_index, dc)) {
        ok = false;
        break;
      }
    }
    // Counted one by one, so after a failure the table covers just the objects that were
    // completed.
    num_dobjs = i + 1;
    def += ObjDef_Length(def);
  }
  SYS_LoadRCBs();
  g_popup = g_morph = g_focus = false;
  g_morphDepth = 0;
  selectObject = -1;
  if (!ok) {
    openPageExec = 0;
    return 0;
  }
  // There is no break, so with several matching menus the last one gets the focus.
  for (int i = 0; i < num_dobjs; ++i) {
    const uint8_t* d = doTbl[i].definition;
    uint32_t a = ObjDef_Attr(d);
    if ((a & OA_SELECTABLE) && (a & OA_MENU_FOCUS) && ObjDef_TypeHas(d, OT_MENU)) {
      selectObject = i;
      g_focus = true;
    }
  }
  // Coming back through the history restores the selection but does not set the focus.
  if (PAGE_mode == 1 && initSelect >= 0 && initSelect < num_dobjs) selectObject = initSelect;
  OBJM_PaintPage();
  // Touches queued while the page was being built were aimed at the old one.
  KEY_FlushTouch();
  plc_reg[REGW_PAGE_OPEN_TIME] = static_cast<uint16_t>(ISRCountOnOpenPage);
  ISRCountOnOpenPage = 0;
  openPageExec = 0;
  return 1;
}

void OBJM_DestroyPage() {
  g_frame = true;
  // The held object gets its lift while its record is intact and before any Destroy runs.
  letGo();
  for (int i = 0; i < num_dobjs; ++i) {
    ObjControlBlock& b = doTbl[i];
    if (b.Destroy && ObjDef_TypeHas(b.definition, OT_DESTROY_ON_CLOSE)) b.Destroy(b.definition, b.record);
  }
}

void OBJM_PaintPage() {
  VID_WaitUpdate();
  if (keyOpen) keyRepaint = true;
  g_frame = true;
  GdiDC* dc = g_dc ? g_dc : pDC;
  if (!dc) return;
  clipWhole(dc);
  PXP_GradientEnabled(0);
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  const GdiRect& b = dc->bounds;
  if (pCurPgHdr) {
    GDI_SetFillColor(dc, g_pageColour);
    // The top bit of the fault word marks a faulty page, which gets its plain colour and the fault
    // display instead of the gradient.
    if (static_cast<int16_t>(UTIL_GetWord(pCurPgHdr + PH_FAULT)) < 0) {
      GDI_Rectangle(dc, b.left, b.top, b.right + 1, b.bottom + 1);
      PGM_DisplayFault(dc);
    } else if (g_gradientPage) {
      dc->gradientMode = 3;
      GDI_SetFillColor(dc, g_gradStart);
      GDI_SetEndColor(dc, g_gradEnd);
      GDI_GradientRect(dc, g_leadIn, g_leadOut, b.left, b.top, b.right + 1, b.bottom + 1);
    } else {
      GDI_Rectangle(dc, b.left, b.top, b.right + 1, b.bottom + 1);
    }
    if (g_gradientPage) {
      if (!fPxpEnable) {
        // The memory context keeps the background, the source of later erases.
        if (pMem3DC && !pMem3DC->pixels) {
          // The bounds are inclusive: 799 by 479 gives 800 * 480 * 4 = 1536000 bytes. The memory
          // is requested once a page and reused by later repaints.
          uint32_t bytes = static_cast<uint32_t>(b.right + 1) * static_cast<uint32_t>(b.bottom + 1) * 4u;
          pMem3DC->pixels = reinterpret_cast<uint16_t*>(VDR_BmpGetMem(bytes));
        }
        if (pMem3DC && pMem3DC->pixels)
          GDI_BitBlt(pMem3DC, 0, 0, b.right + 1, b.bottom + 1, dc, 0, 0);
      } else {
        g_pxpBackground = PXP_GradientBkndEnab(1);
        g_pxpLayer = PXP_GradientEnabled(1);
      }
    }
  }
  for (int k = 0; k < num_dobjs; ++k) {
    ObjControlBlock& o = doTbl[k];
    // Hidden objects are signalled as well, so their state stays current, but they are not drawn.
    // The argument 1 sets this full repaint apart from the 0 of a normal pass.
    uint16_t r = signal(o, OBJ_SIG_UPDATE, 1);
    if (!visible(o)) continue;
    clipWhole(o.record->dc);
    paint(o, OBJ_PART_STATIC);
    if (r & OBJ_RES_CHANGED) {
      clipTo(o.record->dc, o.record->value);
      paint(o, OBJ_PART_DYNAMIC);
    }
    o.pending = 0;
  }
  CFM_SetDmemCorrupt(0);
}

int OBJM_Update(GdiDC* dc) {
  uint32_t t0 = FPGA_GetFrt();
  // While the display is still taking the last frame, the whole pass is skipped, input included.
  if (!VID_WaitUpdate()) return 1;
  if (!g_dc) g_dc = dc;
  handleInput();
  for (int s = 0; s < num_sobjs; ++s) {
    // Objects on the page now shown are left out, since the loop below signals them through doTbl.
    // The others still need their update while another page or a system screen is up.
    if (soTbl[s].page != PAGE_current || SysReg(SR_SYSTEM_SCREEN) != 0 || !pCurPgHdr) {
      signal(soTbl[s], OBJ_SIG_UPDATE, 0);
      handleInput();
    }
  }
  for (int k = 0; k < num_dobjs; ++k) {
    ObjControlBlock& b = doTbl[k];
    uint16_t r = signal(b, OBJ_SIG_UPDATE, 0);
    if (r & OBJ_RES_CHANGED) {
      g_frame = true;
      // Static parts are painted at once, dynamic parts only flagged for the second loop. Under a
      // morph or the denied box neither may draw, so any change just sets the flag.
      if ((r & OBJ_RES_SHOW) && !g_morph && !g_denied) {
        clipTo(b.record->dc, defRect(b));
        paint(b, OBJ_PART_STATIC);
        b.pending = 1;
        if (overlapObject(b) || g_popup) paintOverlapping(k);
      } else if ((r & (OBJ_RES_HIDE | OBJ_RES_REDRAW)) && !g_morph && !g_denied) {
        eraseObject(k, r);
      } else {
        b.pending = 1;
      }
    }
    if (r & OBJ_RES_BACK) {
      g_frame = true;
      if (PAGE_mode == 1) OBJM_PopUserScreen();
    }
    if (r & OBJ_RES_FOCUS) {
      g_frame = true;
      // An object that asks for the focus is activated first and can still refuse by answering
      // RELEASE.
      if (!(signal(b, OBJ_SIG_ACTIVATE, 0) & OBJ_RES_RELEASE)) {
        selectObject = k;
        g_focus = true;
        b.pending = 1;
      }
    }
    if (r & OBJ_RES_RELEASE) {
      g_frame = true;
      if (g_morph) closeMorph(k);
      else g_focus = false;
    }
    if (r & OBJ_RES_MORPH) {
      selectObject = k;
      g_focus = true;
      openMorph(k);
    }
    handleInput();
  }
  // A morph owns the screen, so only its dynamic part is painted. Other objects keep their pending
  // flag until the page is drawn again.
  if (g_focus && g_morph && !g_denied && selectObject >= 0 && selectObject < num_dobjs) {
    ObjControlBlock& b = doTbl[selectObject];
    if (b.pending) {
      b.pending = 0;
      g_frame = true;
      if (visible(b)) {
        clipWhole(b.record->dc);
        paint(b, OBJ_PART_DYNAMIC);
      }
    }
    runKeyPanel(true);
    if (g_frame && !StillOpened) present();
    plc_reg[REGW_OBJ_PASS_TIME] = static_cast<uint16_t>(FPGA_GetFrt() - t0);
    return 0;
  }
  if (!g_denied) {
    for (int k = 0; k < num_dobjs; ++k) {
      ObjControlBlock& b = doTbl[k];
      if (!b.pending) continue;
      g_frame = true;
      b.pending = 0;
      // A hidden object loses its flag without being painted; when it shows again, OBJ_RES_SHOW
      // paints its static part and sets the flag anew.
      if (!visible(b)) continue;
      clipTo(b.record->dc, b.record->value);
      paint(b, OBJ_PART_DYNAMIC);
      // Input that was acted on may have changed the page. The loop stops, and objects not yet
      // reached stay pending for the next pass.
      if (handleInput() != 0) break;
      // Only the horizontal position is compared, so an object beside the panel's columns at any
      // height triggers its repaint.
      if (keyOpen && keyOcb.definition && b.record->value.right > defRect(keyOcb).left) keyRepaint = true;
      if (overlapObject(b) || g_popup) repaintOver(k);
    }
  }
  runKeyPanel(false);
  present();
  plc_reg[REGW_OBJ_PASS_TIME] = static_cast<uint16_t>(FPGA_GetFrt() - t0);
  return 1;
}

int OBJM_Keypress(int action, int x, int y) {
  int a;
  if (action == 512) a = OBJ_SIG_PRESS;
  else if (action == 256) a = OBJ_SIG_RELEASE;
  else if (action == 16) a = OBJ_SIG_KEY;
  else return 0;
  g_frame = true;
  // A lift, wherever it lands, ends the finger's hold.
  if (a == OBJ_SIG_RELEASE) g_touchOwner = -1;
  // The denied box takes all input until its OK key is pressed and released.
  if (g_denied) {
    if (OBJM_DisplayMesg(nullptr, 1, x, y, a) == 1) {
      g_focus = false;
      g_denied = false;
      OBJM_PaintPage();
    }
    return 0;
  }
  // The open panel sees the event first. Only an answer with CHANGED and no RELEASE keeps it from
  // the page.
  if (keyOpen && keyOcb.definition && VDR_CheckActiveFrame(keyOcb.record->dc)) {
    uint16_t r = signal(keyOcb, a, pack(x, y));
    if (r & OBJ_RES_RELEASE) closeKeyPanel(true);
    else if (r & OBJ_RES_CHANGED) return 0;
  }
  uint32_t arg = a == OBJ_SIG_KEY && PressKeyON ? static_cast<uint32_t>(x) : pack(x, y);
  // With the focus set, the hit test is skipped, so a drag that leaves the object's rectangle
  // still reaches it.
  if (g_focus && selectObject >= 0 && selectObject < num_dobjs) {
    ObjControlBlock& b = doTbl[selectObject];
    holdBy(selectObject, a, arg);
    uint16_t r = signal(b, a, arg);
    if (r & OBJ_RES_DENIED) showDenied();
    if (r & OBJ_RES_CHANGED) b.pending = 1;
    if (r & OBJ_RES_RELEASE) {
      if (g_morph) closeMorph(selectObject);
      else g_focus = false;
    }
    if (r & OBJ_RES_MORPH) {
      openMorph(selectObject);
      return 1;
    }
    if (r & OBJ_RES_BACK) {
      if (PAGE_mode == 1) OBJM_PopUserScreen();
      return 1;
    }
    return 0;
  }
  bool simulated = a == OBJ_SIG_KEY && PressKeyON;
  for (int k = num_dobjs - 1; k >= 0; --k) {
    ObjControlBlock& b = doTbl[k];
    if (a != OBJ_SIG_KEY) {
      GdiRect r = defRect(b);
      if (x < r.left || x > r.right || y < r.top || y > r.bottom) continue;
    }
    if (b.record->state & OS_TRANSPARENT) continue;
    uint32_t attr = ObjDef_Attr(b.definition);
    // A visible object that takes no input blocks those beneath it; a hidden one lets the search
    // go on.
    if (!(attr & (OA_SELECTABLE | OA_RAW_INPUT))) {
      if (visible(b)) return 0;
      continue;
    }
    // An object with raw input only gets the event itself and is activated below only if it
    // answers with FOCUS.
    if (!(attr & OA_SELECTABLE)) {
      holdBy(k, a, arg);
      uint16_t r = signal(b, a, arg);
      if (r & OBJ_RES_DENIED) showDenied();
      if (!(r & OBJ_RES_FOCUS)) {
        if (r & OBJ_RES_CHANGED) b.pending = 1;
        if (r & OBJ_RES_BACK) {
          if (PAGE_mode == 1) OBJM_PopUserScreen();
          return 1;
        }
        if (r & OBJ_RES_MORPH) {
          selectObject = k;
          g_focus = true;
          openMorph(k);
          return 1;
        }
        return 0;
      }
      if (simulated) return 0;
    } else if (a == OBJ_SIG_RELEASE || simulated) {
      return 0;
    }
    uint16_t r = signal(b, OBJ_SIG_ACTIVATE, pack(x, y));
    if (r & OBJ_RES_DENIED) showDenied();
    // RELEASE in answer to ACTIVATE means refused, and the next object beneath is tried. With the
    // denied box up the search ends instead.
    if ((r & OBJ_RES_RELEASE) && !g_denied) continue;
    if (r & OBJ_RES_CHANGED) b.pending = 1;
    selectObject = k;
    g_focus = true;
    if (r & OBJ_RES_MORPH) {
      openMorph(k);
      return 1;
    }
    return 0;
  }
  return 0;
}

void OBJM_MorfObj(int type, void* record) {
  // This only stores the request. The object must then answer OBJ_RES_MORPH, upon which openMorph
  // checks the type's range and uses the record.
  g_reqType = type;
  g_reqRecord = record;
  if (record) static_cast<ObjData*>(record)->dc = g_dc ? g_dc : pDC;
}

ObjControlBlock* OBJM_GetRootOCB() {
  // The block that the innermost morph replaced. The pointer leads into the stack, so do not keep
  // it after that morph closes.
  return g_morphDepth > 0 ? &g_morphStack[g_morphDepth - 1].block : nullptr;
}

int OBJM_CreatePopup(GdiDC* dc, const void* definition, OBJM_PopupCallback callback, int argument) {
  g_frame = true;
  uint8_t* def = static_cast<uint8_t*>(const_cast<void*>(definition));
  if (g_popup || g_morph || !def) return 0;
  uint16_t id = ObjDef_TypeId(def);
  if (id >= OBJ_TYPES || num_dobjs >= OBJM_MAX_OBJECTS || oDefTbl[id].recSize > OBJM_POPUP_RECORD) return 0;
  if (!g_dc) g_dc = dc;
  // The pop-up takes every touch, the lift of a finger that holds an object
  // of the page too.
  letGo();
  int k = num_dobjs;
  ObjControlBlock& b = doTbl[k];
  fromType(b, def);
  std::memset(popupRecord, 0, sizeof popupRecord);
  ObjPopupData* rec = reinterpret_cast<ObjPopupData*>(popupRecord);
  rec->head.dc = dc;
  rec->argument = static_cast<uint16_t>(argument);
  rec->callback = callback;
  b.record = &rec->head;
  // The focus is saved after letGo, which may have given it up, and before the pop-up takes it.
  g_savedFocus = g_focus ? selectObject : -1;
  num_dobjs = k + 1;
  // The pop-up is fully registered before Create and the first signal, because it may call
  // OBJM_DestroyPopup from within them.
  g_popup = true;
  selectObject = k;
  g_focus = true;
  b.Create(def, b.record);
  uint16_t r = signal(b, OBJ_SIG_UPDATE, 1);
  if (!g_popup || num_dobjs <= k) return 1;  // it ended itself at once
  clipWhole(dc);
  paint(b, OBJ_PART_STATIC);
  if (r & OBJ_RES_CHANGED) {
    clipTo(dc, b.record->value);
    paint(b, OBJ_PART_DYNAMIC);
  }
  return 1;
}

void OBJM_DestroyPopup(GdiDC*) {
  if (!g_popup) return;
  // The pop-up is the last entry, so lowering the count removes it. Its Destroy is not called
  // here.
  --num_dobjs;
  if (g_touchOwner >= num_dobjs) g_touchOwner = -1;
  g_popup = false;
  selectObject = g_savedFocus;
  g_focus = g_savedFocus >= 0;
  OBJM_PaintPage();
}

void OBJM_SwitchUserScreen(int screen, int push) {
  initSelect = -1;
  // The page on display changes only on the next pass, so the entry pushed
  // after the write still names it. A number the register refuses (past the
  // page table) switches nothing and pushes nothing: back then leaves this
  // page rather than landing on it again.
  if (!SYS_WriteSys(SR_USER_SCREEN, static_cast<uint16_t>(screen)) || !push) return;
  g_histCount = std::min(g_histCount + 1, OBJM_HISTORY);
  // The index moves before the entry is written. When the ring is full, the oldest entry is
  // overwritten and the count stays at OBJM_HISTORY.
  g_histIndex = (g_histIndex + 1) % OBJM_HISTORY;
  pushSelect[g_histIndex] = static_cast<int16_t>(selectObject);
  pushScreen[g_histIndex] = PAGE_current;
}

void OBJM_PopUserScreen() {
  if (g_histCount > 0) {
    --g_histCount;
    SYS_WriteSys(SR_USER_SCREEN, pushScreen[g_histIndex]);
    initSelect = pushSelect[g_histIndex];
    // Stepping back from 0 wraps to OBJM_HISTORY - 1, the reverse of the step in
    // OBJM_SwitchUserScreen.
    g_histIndex = g_histIndex ? g_histIndex - 1 : OBJM_HISTORY - 1;
    return;
  }
  initSelect = -1;
  PGM_FaultPageRecover();
}

void OBJM_FlushUserScreens() {
  // The index can stay where it is, since the next push moves on from it and the count alone
  // decides what is valid.
  g_histCount = 0;
  initSelect = -1;
}

int OBJM_SlideKey() {
  int beeped = 0;
  if (!keyOpen) {
    // The click sounds for a closed panel even when the test below refuses to open it. The result
    // tells the caller whether there was a beep.
    TCH_Beep(BEEP_CLICK);
    beeped = 1;
  }
  if (keyOcb.definition && !g_morph && SysReg(SR_SYSTEM_SCREEN) == 0) keyOpen = true;
  return beeped;
}

int OBJM_DisplayMesg(const char* text, int mode, int x, int y, int action) {
  // Mode 1 draws nothing and only judges a touch on the OK key; other modes draw the box.
  if (mode == 1) {
    bool inside = x >= g_okKey.left && x < g_okKey.right && y >= g_okKey.top && y < g_okKey.bottom;
    if (action == OBJ_SIG_PRESS) {
      g_okPressed = inside;
      return 0;
    }
    // Both press and lift must fall inside the key. Its right and bottom edges are exclusive.
    if (g_okPressed && inside) {
      g_okPressed = false;
      TCH_Beep(BEEP_LONG);
      return 1;
    }
    return 0;
  }
  GdiDC* dc = pDC;
  if (!dc) return 0;
  g_okPressed = false;
  clipWhole(dc);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  int W = dc->bounds.right - dc->bounds.left, H = dc->bounds.bottom - dc->bounds.top;
  // The box takes the middle third of the screen. Bounds 0 to 799 give W = 799, so it runs from
  // 399 - 133 = 266 to 399 + 133 = 532.
  GdiRect box = {static_cast<int16_t>(W / 2 - W / 6), static_cast<int16_t>(H / 2 - H / 6),
                 static_cast<int16_t>(W / 2 + W / 6), static_cast<int16_t>(H / 2 + H / 6)};
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, 0xC638);
  GDI_RoundRect(dc, box.left, box.top, box.right, box.bottom, 15, 15);
  GdiRect bar = {static_cast<int16_t>(box.left + 4), static_cast<int16_t>(box.top + 4),
                 static_cast<int16_t>(box.right - 4), static_cast<int16_t>(box.top + 4 + 35)};
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, 0xF820);
  GDI_Rectangle(dc, bar.left, bar.top, bar.right, bar.bottom);
  // Three eighths are cut from each side, leaving about a quarter for the icon: a bar 258 wide
  // gives 96 a side and an icon 66 wide.
  int in = (bar.right - bar.left) * 3 / 8;
  GdiRect icon = {static_cast<int16_t>(bar.left + in), static_cast<int16_t>(bar.top + 4),
                  static_cast<int16_t>(bar.right - in), bar.bottom};
  GDI_SetTextColor(dc, 0xFFDF);
  GDI_SetFillColor(dc, GDI_NONE);
  Draw_alarmIcon(dc, icon);
  int q = (box.bottom - box.top) / 4;
  g_okKey = GdiRect{static_cast<int16_t>(box.left + q), static_cast<int16_t>(box.bottom - 4 - 41),
                    static_cast<int16_t>(box.right - q), static_cast<int16_t>(box.bottom - 4)};
  GdiRect textRect = {bar.left, bar.bottom, bar.right, g_okKey.top};
  GDI_SetTextColor(dc, 0);
  GDI_SetFillColor(dc, GDI_NONE);
  // A null text shows the previous one again. The copy starts behind the line-count byte, which
  // stays 1, and is cut at 62 characters.
  if (text) std::snprintf(g_deniedText + 1, sizeof g_deniedText - 1, "%s", text);
  GDI_RectByteTextOut(dc, 0x24, &textRect, g_deniedText + 1);
  GDI_SetPen(dc, 1, 1, 0);
  dc->gradientMode = 1;
  GDI_SetFillColor(dc, 0xC638);
  GDI_SetEndColor(dc, 0x7BEF);
  UTIL_GradButton(dc, 0, 0, &g_okKey);
  dc->gradientMode = 0;
  static const char ok[] = "\001OK";
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_RectByteTextOut(dc, 0x24, &g_okKey, ok + 1);
  g_frame = true;
  return 0;
}

// True only during the two signals sent by letGo, so an object can tell that lift from a real one.
int OBJM_LettingGo() { return g_lettingGo; }
int OBJM_MorphDepth() { return g_morphDepth; }
int OBJM_PopupShown() { return g_popup; }
int OBJM_DeniedShown() { return g_denied; }
int OBJM_FocusSet() { return g_focus; }
int OBJM_KeyPanelOpen() { return keyOpen; }
// Includes the padding added by align between records.
uint32_t OBJM_PagePoolUsed() { return dmem_index; }
