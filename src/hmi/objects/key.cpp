// Screen-object type KEY: the slide-in key panel. A column of soft keys drawn
// from /mnt/cfg/keys.bmp slides in from the right edge; its keys post the
// system and function keys, and holding the system key 5 s enters recovery.
#include "hmi/objects/key.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_draw.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "platform/platform.h"

namespace {

// Loads a bitmap of soft keys, converts it once to RGB565 and shows it as a panel that slides at
// the right screen edge. KEY_LoadImage fills the shared g_img; while no image is present,
// KEY_Paint and touches do nothing. The state of a panel sits in its KeyData record, which
// KEY_Signal and KEY_Paint advance in turn: an update starts the slide, painting moves it and
// marks its end, and the next update reports a finished slide-out as a release. Touches count only
// once the panel is open, and become key codes, a sunken key picture or the start of closing.
constexpr uint32_t kMaxFile = 1048576;
constexpr uint16_t kMagic = 0x4D42;  // "BM"
constexpr int kSlideIn = 17, kSlideOut = 68;
constexpr uint32_t kHoldCounts = 50000;  // 5 s of free-running counts
constexpr int kSystemKey = 26, kReleaseKey = 255;

// Panel states.
constexpr uint8_t KS_CLOSED = 0, KS_OUT = 1, KS_IN = 2, KS_GONE = 3, KS_OPEN = 4, KS_RELEASED = 5, KS_HELD = 6;

struct Layout {
  int keys, x, y, w, h, gap;
};

// One static copy, with rows of pixels lying stride entries apart; only the first width entries of
// a row are filled.
struct Image {
  bool present;
  int width, height;  // header size
  int stride;         // pixels per stored row (width rounded up to 4)
  Layout layout;
  uint8_t file[kMaxFile];
  uint16_t pixels[kMaxFile / 2];
} g_img;

// Laid over the manager's record by a cast, so head must stay first. offset runs from the image
// width (hidden) down to 0 (fully shown).
struct KeyData {
  ObjData head;
  uint8_t state;
  uint8_t lastState;
  int16_t offset;  // pixels of the panel still hidden
  int16_t keyTop;
  int8_t key;
  uint8_t holding;
  uint32_t holdStart;
  uint16_t slideTic;  // sysTic of the last slide step
};
static_assert(sizeof(KeyData) <= OBJM_KEY_RECORD, "key-panel record");

int32_t sdword(const uint8_t* p) { return static_cast<int32_t>(UTIL_GetDword(p)); }

GdiRect panelRect() {
  return GdiRect{static_cast<int16_t>(VDR_ScreenWidth() - g_img.width), 0, static_cast<int16_t>(VDR_ScreenWidth()),
                 static_cast<int16_t>(g_img.height)};
}

GdiRect keyRect(int i) {
  GdiRect p = panelRect();
  const Layout& l = g_img.layout;
  int top = p.top + l.y + i * (l.h + l.gap);
  return GdiRect{static_cast<int16_t>(p.left + l.x), static_cast<int16_t>(top), static_cast<int16_t>(p.left + l.x + l.w),
                 static_cast<int16_t>(top + l.h)};
}

// The last key closes the panel: index 6 of 7 keys, or 8 of 9.
int closeKey() { return g_img.layout.keys == 7 ? 6 : 8; }

// Draws the image part (sx, sy, w, h) at (x, y), pixel by pixel.
void paintPart(GdiDC* dc, int x, int y, int sx, int sy, int w, int h) {
  // Source rows and columns outside the image are skipped, so a caller may ask for a margin around
  // a key that lies close to the panel's edge.
  for (int r = 0; r < h; ++r) {
    int row = sy + r;
    if (row < 0 || row >= g_img.height) continue;
    for (int c = 0; c < w; ++c) {
      int col = sx + c;
      if (col < 0 || col >= g_img.width) continue;
      GDI_SetPixel(dc, x + c, y + r, g_img.pixels[row * g_img.stride + col]);
    }
  }
}

void clipPanel(GdiDC* dc) {
  GdiRect p = panelRect();  // right and bottom exclusive, as the clip takes them
  GDI_SetClipRect(dc, &p, nullptr);
}

}  // namespace

int KEY_LoadImage(const char* path) {
  // Cleared first, so that an early return below leaves the panel missing even if an earlier load
  // had succeeded.
  g_img.present = false;
  ssize_t n = PLAT_ReadFile(path, g_img.file, sizeof g_img.file);
  if (n < 54) return 0;
  const uint8_t* f = g_img.file;
  uint32_t fileSize = UTIL_GetDword(f + 2), offset = UTIL_GetDword(f + 10), imageSize = UTIL_GetDword(f + 34);
  int32_t width = sdword(f + 18), height = sdword(f + 22);
  int bpp = UTIL_GetWord(f + 28);
  if (UTIL_GetWord(f) != kMagic || fileSize >= kMaxFile || imageSize >= kMaxFile) return 0;
  // Width, height, depth and pixel offset must fit the bytes read.
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return 0;
  if (bpp != 16 && bpp != 24 && bpp != 32) return 0;
  // Bitmap rows are padded to 4 bytes: 70 pixels of 24 bits need 210 bytes and occupy 212.
  uint64_t rowBytes = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4;
  // The offset is compared with n before it is subtracted from it; without that order the unsigned
  // difference could wrap and let an oversized image pass.
  if (offset < 54 || offset > static_cast<uint64_t>(n) || rowBytes * height > static_cast<uint64_t>(n) - offset)
    return 0;
  int stride = (width + 3) & ~3;
  // Checked apart from the file size because the stride can exceed the stored row: 5 pixels of 16
  // bits occupy 12 bytes, room for 6 pixels, but take a stride of 8.
  if (static_cast<uint64_t>(stride) * height > sizeof g_img.pixels / 2) return 0;
  // Top row first, RGB565.
  for (int r = 0; r < height; ++r) {
    // The file holds its bottom row first, so output row 0 reads file row height - 1. Negative
    // heights, which mark top-down bitmaps, were refused above.
    const uint8_t* src = f + offset + rowBytes * static_cast<uint64_t>(height - 1 - r);
    uint16_t* dst = g_img.pixels + r * stride;
    for (int c = 0; c < width; ++c) {
      if (bpp == 16) {
        dst[c] = UTIL_GetWord(src + 2 * c);
      } else {
        const uint8_t* p = src + c * (bpp / 8);
        // Bytes come as blue, green, red: 0x10, 0x80, 0xFF gives 31 << 11 | 32 << 5 | 2 = 0xFC02.
        // A fourth byte is ignored.
        dst[c] = static_cast<uint16_t>((p[2] >> 3) << 11 | (p[1] >> 2) << 5 | p[0] >> 3);
      }
    }
  }
  g_img.width = width;
  g_img.height = height;
  g_img.stride = stride;
  g_img.present = true;
  // Keys are h + gap apart: in the first layout key 6 starts at 35 + 6 * 64 = 419 and ends before
  // row 469.
  if (VDR_ActiveWidth() <= 800) g_img.layout = Layout{7, 10, 35, 50, 50, 14};
  else if (VDR_ActiveWidth() <= 1376) g_img.layout = Layout{9, 14, 16, 60, 60, 22};
  else g_img.layout = Layout{9, 20, 22, 88, 88, 32};
  return 1;
}

int KEY_ImagePresent() { return g_img.present; }
int KEY_Keys() { return g_img.present ? g_img.layout.keys : 0; }
GdiRect KEY_KeyRect(int i) { return keyRect(i); }
uint16_t KEY_ImagePixel(int x, int y) { return g_img.pixels[y * g_img.stride + x]; }

void KEY_PaintBMP(GdiDC* dc, int x, int y) { paintPart(dc, x, y, 0, 0, g_img.width, g_img.height); }

const uint32_t KEY_RecSize = sizeof(KeyData);

uint32_t KEY_Create(uint8_t*, ObjData* rec) {
  KeyData* k = reinterpret_cast<KeyData*>(rec);
  k->state = KS_CLOSED;
  k->lastState = KS_CLOSED;
  k->key = -1;
  k->holding = 0;
  k->offset = static_cast<int16_t>(g_img.width);
  if (g_img.present) {
    GdiRect p = panelRect();
    // The value area includes its right and bottom edges, unlike panelRect: an image 70 wide on an
    // 800-pixel screen gives columns 730 to 799.
    rec->value = GdiRect{p.left, p.top, static_cast<int16_t>(p.right - 1), static_cast<int16_t>(p.bottom - 1)};
  }
  rec->state |= OS_VISIBLE;
  return sizeof(KeyData);
}

void KEY_Paint(uint8_t*, ObjData* rec, int parts) {
  KeyData* k = reinterpret_cast<KeyData*>(rec);
  if (!g_img.present) return;
  GdiDC* dc = rec->dc;
  GdiRect p = panelRect();
  // Relies on the numeric order of the states: closed and sliding panels lie below KS_GONE and are
  // left to the dynamic part.
  if ((parts & OBJ_PART_STATIC) && k->state >= KS_GONE) {
    clipPanel(dc);
    KEY_PaintBMP(dc, p.left, p.top);
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  if (k->state == KS_OUT || k->state == KS_IN) {
    clipPanel(dc);
    // One step a 10-ms tick: the panel slides as fast however often the loop passes.
    const int steps = static_cast<uint16_t>(sysTic - k->slideTic);
    // Uses up exactly the ticks just counted. The 16-bit difference stays right when the counter
    // wraps, and zero steps simply redraw the same offset.
    k->slideTic = static_cast<uint16_t>(k->slideTic + steps);
    if (k->state == KS_OUT) {
      // Sliding out uncovers columns on the left, so the whole panel area is painted over before
      // the shifted image; sliding in only covers more.
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      GDI_Rectangle(dc, p.left, p.top, p.right, p.bottom);
      k->offset = static_cast<int16_t>(std::min(k->offset + kSlideOut * steps, int{g_img.width}));
      if (k->offset >= g_img.width) {
        k->offset = static_cast<int16_t>(g_img.width);
        k->state = KS_GONE;
        return;
      }
    } else {
      // An image 70 wide goes 70, 53, 36, 19, 2, then -15, which becomes 0 and opens the panel on
      // the fifth step.
      k->offset = static_cast<int16_t>(std::max(k->offset - kSlideIn * steps, -kSlideIn));
      if (k->offset < 2) {
        k->offset = 0;
        k->state = KS_OPEN;
      }
    }
    paintPart(dc, p.left + k->offset, p.top, 0, 0, g_img.width - k->offset, g_img.height);
    return;
  }
  if ((k->state == KS_HELD || k->state == KS_RELEASED) && k->key >= 0) {
    clipPanel(dc);
    GdiRect r = keyRect(k->key);
    // The key is copied with a 3-pixel margin. For a key at x 10, held, source columns from 7 land
    // at 10, so background replaces the key's old left edge.
    int m = 3, sx = r.left - p.left - m, sy = r.top - p.top - m;
    int shift = k->state == KS_HELD ? 3 : 0;
    paintPart(dc, r.left - m + shift, r.top - m + shift, sx, sy, g_img.layout.w + 6, g_img.layout.h + 6);
    // KS_RELEASED lasts until the key has been drawn back in place once.
    if (k->state == KS_RELEASED) k->state = KS_OPEN;
  }
}

uint16_t KEY_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  KeyData* k = reinterpret_cast<KeyData*>(rec);
  // A missing panel beeps when asked for and closes again at once.
  if (!g_img.present) return code == OBJ_SIG_UPDATE ? OBJ_RES_RELEASE : 0;
  if (code == OBJ_SIG_UPDATE) {
    switch (k->state) {
      case KS_CLOSED:
        k->offset = static_cast<int16_t>(g_img.width);
        k->state = KS_IN;
        k->slideTic = sysTic;
        Key_sld = 1;
        return 0;
      case KS_OUT:
      case KS_IN:
        PLAT_LoopDeadlineUs(10000);  // the next step's pass
        return OBJ_RES_CHANGED;
      case KS_GONE:
        k->state = KS_CLOSED;
        Key_sld = 0;
        return OBJ_RES_RELEASE;
      case KS_HELD:
        // The unsigned difference stays right when the counter wraps. holding is set only by a
        // press of key 0 while SYS_KeyEnabled() is true.
        if (k->holding && FPGA_GetFrt() - k->holdStart > kHoldCounts) {
          ForceRecoveryDetectFlag = 1;
          RecoverMode = 1;
          k->state = KS_CLOSED;
          SYS_KeyPut(kReleaseKey);
          k->holding = 0;
          Key_sld = 0;
          return 0;
        }
        [[fallthrough]];
      case KS_RELEASED:
        // Asks for one repaint per state change; the default branch records KS_OPEN, so that the
        // next press counts as a change again.
        if (k->lastState != k->state) {
          k->lastState = k->state;
          return OBJ_RES_CHANGED;
        }
        return 0;
      default:
        k->lastState = k->state;
        return 0;
    }
  }
  if (code != OBJ_SIG_PRESS && code != OBJ_SIG_RELEASE) return 0;
  // Touches are ignored while the panel slides or is closed.
  if (k->state < KS_OPEN) return 0;
  int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  GdiRect p = panelRect();
  if (x < p.left || x >= p.right || y < p.top || y >= p.bottom) {
    k->state = KS_OUT;
    k->slideTic = sysTic;
    Key_sld = 0;
    TCH_Beep(BEEP_CLICK);
    // The press that closes the panel is the panel's: it does not press what
    // lies below.
    return code == OBJ_SIG_PRESS ? OBJ_RES_CHANGED : 0;
  }
  int hit = -1;
  for (int i = 0; i < g_img.layout.keys && hit < 0; ++i) {
    GdiRect r = keyRect(i);
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) hit = i;
  }
  // The gaps between keys belong to the panel: the touch is answered but changes no state.
  if (hit < 0) return OBJ_RES_CHANGED;
  k->key = static_cast<int8_t>(hit);
  k->keyTop = keyRect(hit).top;
  bool press = code == OBJ_SIG_PRESS;
  if (hit == 0) {
    if (press) {
      k->state = KS_HELD;
      if (SYS_KeyEnabled()) {
        k->holding = 1;
        k->holdStart = FPGA_GetFrt();
      }
      SYS_KeyPut(kSystemKey);
      return OBJ_RES_CHANGED;
    }
    // The manager closes the panel on this answer.
    k->holding = 0;
    // Key 0 closes without sliding, going straight to KS_CLOSED instead of KS_OUT.
    k->state = KS_CLOSED;
    TCH_Beep(BEEP_CLICK);
    Key_sld = 0;
    KEY_Press(kSystemKey, 0, 0);
    KEY_Press(kReleaseKey, 0, 0);
    return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
  }
  if (hit == closeKey()) {
    if (press) k->state = KS_HELD;
    else {
      // Key_sld stays set during this slide and is cleared by the update that finds KS_GONE.
      k->state = KS_OUT;
      k->slideTic = sysTic;
      TCH_Beep(BEEP_CLICK);
    }
    return OBJ_RES_CHANGED;
  }
  // The other keys send their own index on press and the common release code afterwards.
  if (press) {
    k->state = KS_HELD;
    KEY_Press(hit, 0, 0);
  } else {
    k->state = KS_RELEASED;
    KEY_Press(kReleaseKey, 0, 0);
  }
  return OBJ_RES_CHANGED;
}

void KEY_Destroy(uint8_t*, ObjData*) {}

void KEY_ImageResetState() {
  // Member by member: the image is too large for a temporary on the stack.
  g_img.present = false;
  g_img.width = g_img.height = g_img.stride = 0;
  g_img.layout = Layout{};
  std::memset(g_img.file, 0, sizeof g_img.file);
  std::memset(g_img.pixels, 0, sizeof g_img.pixels);
}
