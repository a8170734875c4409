// Screen-object type BMP: one of several stored bitmaps chosen by a frame
// register; touched it steps its frames or acts as a two-state button.
//
// An object that cannot be shown safely is inert (draws and answers nothing):
// one reaching past the screen, one without frames, one whose frame entries or
// stored bitmaps lie outside the definition or the store. It keeps only the
// bytes of its flags, so the next object's record cannot clear its inert mark.
#include <algorithm>
#include <cstddef>

#include "core/base/bytes.h"
#include "core/regs/reg_link.h"
#include "core/tables/nvram.h"
#include "data/cfm.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

constexpr int kFrames = 28, kForeground = 32, kBackground = 34, kFrameReg = 36, kFrameWidth = 38,
              kRowBytes = 39, kDepth = 40, kEntries = 42;
constexpr uint32_t kEnabled = 0x08, kMomentary = 0x10, kSet = 0x20, kReset = 0x40, kToggle = 0x80,
                   kTwoState = 0x800;
constexpr uint32_t kStoredHeader = 6;
constexpr uint32_t kMaxUnpacked = 0xFFFFF;
constexpr int kMaxFrames = 255;

struct BmpData {
  ObjData head;
  uint8_t unpacked;
  uint8_t inert;
  uint8_t enabled;
  uint8_t pressed;
  uint8_t frames;
  uint8_t oneBit;
  uint16_t entrySize;
  RCB* frameReg;
  RCB* control;
  GdiDIB dib;
  int32_t selected;
  uint8_t* single;
  uint32_t singleSize;        // bytes at `single`
  uint32_t singleGeneration;  // the bitmap pool's reset count when `single` was taken
  uint8_t* frameAddr[kMaxFrames];
};

constexpr uint32_t kBaseRecord = offsetof(BmpData, frameAddr);
constexpr uint32_t kInertRecord = offsetof(BmpData, frameReg);

uint32_t entryAt(const BmpData* b, int frame) { return kEntries + static_cast<uint32_t>(frame) * b->entrySize; }

uint16_t frameFlags(const uint8_t* def, const BmpData* b, int frame) {
  return b->entrySize >= 5 ? ObjDef_Word(def, entryAt(b, frame) + 6) : 0;
}

// Points the record at a stored frame (packed as stored).
void pointAtStored(const uint8_t* def, BmpData* b, int frame) {
  uint32_t off = ObjDef_Dword(def, entryAt(b, frame));
  const uint8_t* data = PGM_Bitmap(off, 1);
  b->dib.packing = data[-static_cast<int>(kStoredHeader)];
  b->dib.packedLength = static_cast<int32_t>(std::min<uint32_t>(
      UTIL_GetDword(data - 4), std::min<uint32_t>(PGM_BitmapRoom(off), 0x7FFFFFFF)));
  b->dib.data = data;
  b->dib.dataRoom = static_cast<int32_t>(std::min<uint32_t>(PGM_BitmapRoom(off), 0x7FFFFFFF));
  b->dib.flags = frameFlags(def, b, frame) & DIB_FLAG_KEY;
  b->dib.keyColor = b->entrySize >= 5 ? ObjDef_Word(def, entryAt(b, frame) + 4) : 0;
  b->dib.bitsPerPixel = ObjDef_Byte(def, kDepth);
  int w = b->dib.width;
  b->dib.bytesPerRow = static_cast<int16_t>(b->dib.bitsPerPixel == 16  ? w * 2
                                            : b->dib.bitsPerPixel == 8 ? w
                                            : b->dib.bitsPerPixel == 4 ? (w + 1) / 2
                                                                       : ObjDef_Byte(def, kRowBytes));
}

void pointAtUnpacked(const uint8_t* def, BmpData* b, int frame) {
  b->dib.packing = DIB_RAW;
  b->dib.bitsPerPixel = 16;
  b->dib.bytesPerRow = static_cast<int16_t>(b->dib.width * 2);
  b->dib.data = b->frameAddr[frame];
  b->dib.flags = frameFlags(def, b, frame) & DIB_FLAG_KEY;
  b->dib.keyColor = b->entrySize >= 5 ? ObjDef_Word(def, entryAt(b, frame) + 4) : 0;
  b->dib.packedLength = static_cast<int32_t>(b->dib.width * b->dib.height * ((b->dib.flags & DIB_FLAG_KEY) ? 3 : 2));
  b->dib.dataRoom = b->dib.packedLength;
}

uint32_t frameBytes(const uint8_t* def, const BmpData* b, int frame) {
  uint32_t px = static_cast<uint32_t>(b->dib.width) * static_cast<uint32_t>(b->dib.height);
  return frameFlags(def, b, frame) & DIB_FLAG_KEY ? px * 3 + 3 : px * 2;
}

// Unpacks every frame into the addresses of the first call.
void uncompress(const uint8_t* def, BmpData* b, uint8_t* dest) {
  for (int f = 0; f < b->frames; ++f) {
    uint8_t* at = b->unpacked ? b->frameAddr[f] : dest;
    pointAtStored(def, b, f);
    if (!b->unpacked) {
      if (b->dib.flags & DIB_FLAG_KEY) at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(at) + 3) & ~uintptr_t{3});
      b->frameAddr[f] = at;
      dest = at + frameBytes(def, b, f);
    }
    uint32_t px = static_cast<uint32_t>(b->dib.width) * static_cast<uint32_t>(b->dib.height);
    VDR_BmpUnpack(&b->dib, at, (b->dib.flags & DIB_FLAG_KEY) ? 3 * px : 2 * px);
  }
  b->unpacked = 1;
  pointAtUnpacked(def, b, std::max(b->selected, 0));
}

uint16_t select(const uint8_t* def, BmpData* b, int32_t index, bool shown) {
  index = std::clamp<int32_t>(index, 0, b->frames - 1);
  b->selected = index;
  if (b->unpacked) {
    pointAtUnpacked(def, b, index);
  } else {
    pointAtStored(def, b, index);
    if (b->dib.packing == DIB_JPEG) {
      // A frame with a transparency plane unpacks to keyed rows, as the
      // frames unpacked at Create do, which the drawing takes it for.
      const uint32_t px = static_cast<uint32_t>(b->dib.width) * static_cast<uint32_t>(b->dib.height);
      const uint32_t n = px * ((b->dib.flags & DIB_FLAG_KEY) ? 3 : 2);
      // The pool is reset whenever a page opens: a background bitmap, which
      // outlives its page, takes its block again from the page now open.
      if (!b->single || b->singleGeneration != VDR_BmpPoolGeneration() || b->singleSize < n) {
        b->single = VDR_BmpGetMem(n);
        b->singleSize = b->single ? n : 0;
        b->singleGeneration = VDR_BmpPoolGeneration();
      }
      const uint8_t* unpacked = b->single ? VDR_BmpUnpack(&b->dib, b->single, n) : nullptr;
      if (unpacked) {
        b->dib.packing = DIB_RAW;
        b->dib.bitsPerPixel = 16;
        b->dib.bytesPerRow = static_cast<int16_t>(b->dib.width * 2);
        b->dib.data = unpacked;
        b->dib.packedLength = static_cast<int32_t>(n);
        b->dib.dataRoom = static_cast<int32_t>(n);
      } else {
        b->dib.data = nullptr;  // no room to unpack it: nothing is drawn
      }
    }
  }
  bool keyed = frameFlags(def, b, index) & DIB_FLAG_KEY;
  return keyed && shown ? OBJ_RES_REDRAW | OBJ_RES_CHANGED : OBJ_RES_CHANGED;
}

void writeFrame(BmpData* b, int32_t v) {
  uint32_t value = static_cast<uint32_t>(v);
  SYS_WriteReg(b->frameReg, &value, 4);
}

int32_t readFrame(const BmpData* b) {
  int32_t v = 0;
  SYS_ReadReg(&v, b->frameReg, 4);
  return v;
}

}  // namespace

const uint32_t BMP_RecSize = sizeof(BmpData);

uint32_t BMP_Create(uint8_t* def, ObjData* rec) {
  BmpData* b = reinterpret_cast<BmpData*>(rec);
  GdiRect r = ObjDef_Rect(def);
  rec->value = r;
  b->unpacked = 0;
  b->inert = 1;
  b->single = nullptr;
  b->singleSize = 0;
  b->selected = -1;
  b->enabled = 1;
  b->pressed = 0;
  b->frameReg = b->control = nullptr;
  b->dib = GdiDIB{};
  b->dib.width = static_cast<int16_t>(r.right - r.left);
  b->dib.height = static_cast<int16_t>(r.bottom - r.top);
  b->dib.foreground = ObjDef_Word(def, kForeground);
  b->dib.background = ObjDef_Word(def, kBackground);
  b->frames = ObjDef_Byte(def, kFrames);
  uint32_t length = ObjDef_Length(def);
  if (r.right > VDR_ScreenWidth() || r.bottom > VDR_ScreenHeight() || r.left < 0 || r.top < 0 || b->dib.width <= 0 ||
      b->dib.height <= 0 || b->frames == 0 || length < kEntries)
    return kInertRecord;
  b->entrySize = static_cast<uint16_t>((length - kEntries) / b->frames);
  if (b->entrySize < 4) return kInertRecord;
  // Every frame entry inside the definition, every stored bitmap inside the store.
  for (int f = 0; f < b->frames; ++f) {
    uint32_t e = entryAt(b, f);
    if (e + (b->entrySize >= 5 ? 8u : 4u) > ObjDef_Span(def)) return kInertRecord;
    uint32_t off = ObjDef_Dword(def, e);
    if (!PGM_Bitmap(off, 1) || PGM_Bitmap(off, 1) - bmp_table < static_cast<ptrdiff_t>(kStoredHeader))
      return kInertRecord;
  }
  b->inert = 0;
  pointAtStored(def, b, 0);
  uint64_t total = 0;
  for (int f = 0; f < b->frames; ++f) total += frameBytes(def, b, f) + 3;
  uint32_t used = kBaseRecord;
  // A background bitmap is made when the program's pages are scanned, and
  // the first page to open resets the bitmap pool: its frames stay packed.
  const bool background = ObjDef_Attr(def) & OA_BACKGROUND;
  if (!background && total <= kMaxUnpacked && b->dib.packing != DIB_RAW &&
      !(b->dib.packing == DIB_JPEG && b->frames >= 3)) {
    uint8_t* mem = VDR_BmpGetMem(static_cast<uint32_t>(total));
    if (mem) {
      b->selected = 0;
      uncompress(def, b, mem);
      b->selected = -1;
      used += sizeof(uint8_t*) * b->frames;
    }
  }
  rec->state = ObjDef_Attr(def) & OA_VISIBLE ? OS_VISIBLE : 0;
  b->oneBit = ObjDef_Byte(def, kFrameWidth) == 1;
  if (ObjDef_Word(def, kFrameReg)) b->frameReg = SYS_LinkReg(ObjDef_Word(def, kFrameReg), ObjDef_Byte(def, kFrameWidth));
  if (ObjDef_Word(def, OD_CTRL)) b->control = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
  return used;
}

void BMP_Paint(uint8_t* def, ObjData* rec, int parts) {
  BmpData* b = reinterpret_cast<BmpData*>(rec);
  if (b->inert || !(parts & OBJ_PART_DYNAMIC)) return;
  if (b->unpacked && CFM_IsDmemCorrupt()) uncompress(def, b, nullptr);
  GdiRect r = ObjDef_Rect(def);
  GDI_WriteDIB(rec->dc, r.left, r.top, b->dib.width, b->dib.height, &b->dib, 0, 0);
}

uint16_t BMP_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  BmpData* b = reinterpret_cast<BmpData*>(rec);
  if (b->inert) return 0;
  uint32_t attr = ObjDef_Attr(def);
  bool twoFrames = b->frames == 2;
  switch (code) {
    case OBJ_SIG_UPDATE: {
      uint16_t r = 0;
      if (b->control) {
        int colour;
        uint32_t a = OBJ_ControlRule(def, b->control, &colour);
        bool shown = rec->state & OS_VISIBLE;
        if (!(a & OA_VISIBLE) && shown) {
          rec->state &= static_cast<uint16_t>(~OS_VISIBLE);
          r |= OBJ_RES_HIDE | OBJ_RES_CHANGED;
        } else if ((a & OA_VISIBLE) && !shown) {
          rec->state |= OS_VISIBLE;
          r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
        }
        b->enabled = a & kEnabled ? 1 : 0;
      }
      bool shown = rec->state & OS_VISIBLE;
      if (!b->frameReg) {
        if (arg == 1) {
          if (b->selected < 0) select(def, b, 0, shown);
          bool keyed = frameFlags(def, b, std::max(b->selected, 0)) & DIB_FLAG_KEY;
          r |= keyed && shown ? OBJ_RES_REDRAW | OBJ_RES_CHANGED : OBJ_RES_CHANGED;
        }
        return r;
      }
      int32_t v = readFrame(b);
      if (v == b->selected && arg != 1) return r;
      return r | select(def, b, v, shown);
    }
    case OBJ_SIG_PRESS:
      if (!UserGotAccess(ObjDef_Access(def))) {
        TCH_Beep(BEEP_LONGEST);
        return OBJ_RES_DENIED | OBJ_RES_RELEASE;
      }
      USRMGR_resetTimeout();
      if (!b->enabled) {
        TCH_Beep(BEEP_LONG);
        return 0;
      }
      b->pressed = 1;
      if (attr & kTwoState) {
        TCH_Beep(BEEP_CLICK);
        if ((attr & kMomentary) && twoFrames) writeFrame(b, 1);
      }
      return 0;
    case OBJ_SIG_RELEASE: {
      if (!b->pressed) return 0;
      b->pressed = 0;
      // Its page closing under the finger: a momentary frame goes back, and
      // nothing else acts as for a tap.
      if (OBJM_LettingGo()) {
        if ((attr & kTwoState) && (attr & kMomentary) && twoFrames) writeFrame(b, 0);
        return 0;
      }
      if (!UserGotAccess(ObjDef_Access(def))) return OBJ_RES_RELEASE;
      if (!b->enabled) {
        TCH_Beep(BEEP_LONG);
        return 0;
      }
      if ((attr & kTwoState) && twoFrames) {
        int32_t v = readFrame(b);
        if (attr & kMomentary) {
          TCH_Beep(BEEP_CLICK);
          writeFrame(b, 0);
        } else if ((attr & kToggle) || !(attr & (kMomentary | kSet | kReset | kToggle))) {
          writeFrame(b, v > 1 ? 0 : 1 - v);
        } else if (attr & kSet) {
          writeFrame(b, 1);
        } else if (attr & kReset) {
          writeFrame(b, 0);
        }
      } else {
        int32_t next = b->selected + 1;
        if (next >= b->frames || (b->oneBit && next > 1)) next = 0;
        writeFrame(b, next);
      }
      return 0;
    }
    default:
      return 0;
  }
}

void BMP_Destroy(uint8_t* def, ObjData* rec) {
  BmpData* b = reinterpret_cast<BmpData*>(rec);
  if (b->inert) return;
  b->single = nullptr;
  b->singleSize = 0;
  // A background bitmap lives on: its page's next opening selects its frame
  // again, into memory of that page.
  if (!b->unpacked) b->selected = -1;
  if ((ObjDef_Attr(def) & kMomentary) && b->frames == 2 && b->pressed) {
    b->pressed = 0;
    writeFrame(b, 0);
  }
}
