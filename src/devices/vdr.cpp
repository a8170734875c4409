// Frame-buffer driver.
#include "devices/vdr.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "devices/pxp.h"
#include "graphics/jpeg_dec.h"
#include "platform/fb_sim.h"

const GdiColor vdrPalette16[16] = {0x0000, 0x000F, 0x03E0, 0x03EF, 0x7800, 0x780F, 0x7BE0, 0x7BEF,
                                   0xC618, 0x001F, 0x07E0, 0x07FF, 0xF800, 0xF81F, 0xFFE0, 0xFFFF};

GdiColor VDR_Palette256(uint8_t index) {
  static const uint8_t red[8] = {0, 4, 8, 12, 16, 20, 24, 31};
  static const uint8_t green[8] = {0, 8, 16, 24, 32, 40, 48, 63};
  static const uint8_t blue[4] = {0, 8, 16, 31};
  if (index == 219) return 0xC618;
  return static_cast<GdiColor>(red[index >> 5] << 11 | green[(index >> 2) & 7] << 5 | blue[index & 3]);
}

uint32_t ROP_Not(uint32_t d, uint32_t, uint32_t m) { return d ^ m; }
uint32_t ROP_Xor(uint32_t d, uint32_t s, uint32_t m) { return d ^ (s & m); }
uint32_t ROP_And(uint32_t d, uint32_t s, uint32_t m) { return d & (s | ~m); }
uint32_t ROP_Copy(uint32_t d, uint32_t s, uint32_t m) { return (d & ~m) | (s & m); }
uint32_t ROP_NotCopy(uint32_t d, uint32_t s, uint32_t m) { return (d & ~m) | (~s & m); }
uint32_t ROP_Or(uint32_t d, uint32_t s, uint32_t m) { return d | (s & m); }
uint32_t ROP_NotOr(uint32_t d, uint32_t s, uint32_t m) { return d | (~s & m); }

namespace {

int scr_wdt;  // screen width in pixels
int scr_hgt;  // screen height in pixels
int act_wdt;  // width of the drawn screen in pixels

constexpr RopFunc kRops[8] = {nullptr, ROP_Not, ROP_Xor, ROP_And, ROP_Copy, ROP_NotCopy, ROP_Or, ROP_NotOr};

// Five static buffers: pages 1, 2, 3 and 5, and buffer 4, the image buffer.
alignas(16) uint8_t g_static[5][VDR_PAGE_BUFFER];
// Staging area in which stored bitmaps are expanded before conversion.
alignas(16) uint8_t g_stage[VDR_PAGE_BUFFER];

uint16_t* staticPage(int n) { return reinterpret_cast<uint16_t*>(g_static[n - 1]); }
uint8_t* imageBuffer() { return g_static[3]; }

int g_fd = -1;
void* g_map;
size_t g_mapLen;
int g_build;
int g_class;  // 0: build up to 20, 1: 21 to 31, 2: 32 or more

uint16_t* g_mainPage;
uint16_t* g_page1;
uint16_t* g_page2;
uint16_t* g_page4;
uint16_t* g_curPage;  // current drawing page

// The driver's current raster operation.
int16_t g_rop = 4;
RopFunc g_ropFunc = ROP_Copy;

// Transparency state of the bitmap being drawn.
bool g_keyUsed;
GdiColor g_key;

// Bitmap walker state.
struct Walker {
  const uint8_t* data;  // current byte
  const uint8_t* row;   // start of the current row
  uint8_t mask;         // bit or nibble of the next pixel
  int bytesPerRow;
};
Walker g_walk;

uint8_t* g_poolBase;
uint32_t g_poolSize;
uint8_t* g_poolNext;
uint8_t* g_poolEnd;

int W() { return scr_wdt; }
int H() { return scr_hgt; }

inline void ropPixel(uint16_t* p, GdiColor c, RopFunc f) {
  *p = static_cast<uint16_t>(f(*p, static_cast<uint32_t>(c) * 0x10001u, 0xFFFFu));
}

// Clips a block of w x h at (x, y) whose source starts at (sx, sy) to the
// rectangle l..r, t..b (inclusive), moving the source with it.
bool clipBlock(int& x, int& y, int& w, int& h, int& sx, int& sy, int l, int t, int r, int b) {
  if (x < l) {
    w -= l - x;
    sx += l - x;
    x = l;
  }
  if (x + w - 1 > r) w = r - x + 1;
  if (y < t) {
    h -= t - y;
    sy += t - y;
    y = t;
  }
  if (y + h - 1 > b) h = b - y + 1;
  return w > 0 && h > 0;
}

// ---- Packed data ----------------------------------------------------------
// Every decoder stops when its output is full, when the budget of packed
// data is used up as its format counts it, or when the data ends; it never
// reads past the room of the data (its readable bytes).

size_t unpackZeroRuns(const uint8_t* in, int32_t budget, size_t room, uint8_t* out, size_t cap) {
  size_t o = 0;
  int64_t left = std::min<int64_t>(budget, static_cast<int64_t>(room));
  while (left > 0 && o < cap) {
    uint8_t b = *in++;
    --left;
    if (b != 0) {
      out[o++] = b;
      continue;
    }
    if (left < 1) break;
    uint8_t c = *in++;
    --left;
    size_t n = std::min<size_t>(c & 0x7F, cap - o);
    std::memset(out + o, (c & 0x80) ? 0xFF : 0x00, n);
    o += n;
  }
  return o;
}

// Byte runs (unit 1) and 16-bit runs (unit 2): control byte c; 0xFF ends;
// bit 7 set: (c and 0x7F) + 3 copies of the next unit (one unit of budget);
// bit 7 clear: the next c + 1 units are copied (c + 1 units of budget). The
// control bytes themselves are not charged.
size_t unpackRuns(const uint8_t* in, int32_t budget, size_t room, uint8_t* out, size_t cap, int unit) {
  size_t o = 0;
  cap -= cap % unit;
  int64_t left = budget;
  const uint8_t* const end = in + room;
  while (left > 0 && o < cap && in < end) {
    uint8_t c = *in++;
    if (c == 0xFF) break;
    if (c & 0x80) {
      if (end - in < unit) break;
      for (int i = 0; i < (c & 0x7F) + 3 && o < cap; ++i, o += unit) std::memcpy(out + o, in, unit);
      in += unit;
      left -= unit;
    } else {
      const size_t bytes = static_cast<size_t>(unit) * (c + 1u);
      const size_t have = std::min(bytes, static_cast<size_t>(end - in));
      const size_t n = std::min(have - have % unit, cap - o);
      std::memcpy(out + o, in, n);
      in += have;
      left -= static_cast<int64_t>(bytes);
      o += n;
    }
  }
  return o;
}

// Room of a bitmap's data: its own when given, else its packed length.
size_t roomOf(const GdiDIB* dib) {
  return static_cast<size_t>(std::max<int32_t>(dib->dataRoom > 0 ? dib->dataRoom : dib->packedLength, 0));
}

size_t unpackData(const GdiDIB* dib, uint8_t* out, size_t cap) {
  if (dib->data == nullptr) return 0;
  const size_t room = roomOf(dib);
  switch (dib->packing) {
    case DIB_ZERO_RUNS: return unpackZeroRuns(dib->data, dib->packedLength, room, out, cap);
    case DIB_BYTE_RUNS: return unpackRuns(dib->data, dib->packedLength, room, out, cap, 1);
    case DIB_WORD_RUNS: return unpackRuns(dib->data, dib->packedLength, room, out, cap, 2);
    default: return 0;
  }
}

// ---- Bitmap walkers ---------------------------------------------------------

void setEnv(const uint8_t* data, int bytesPerRow, int row, int col, int bitsPerPixel) {
  g_walk.bytesPerRow = bytesPerRow;
  g_walk.row = data + static_cast<ptrdiff_t>(row) * bytesPerRow;
  int bit = col * bitsPerPixel;
  g_walk.data = g_walk.row + bit / 8;
  g_walk.mask = static_cast<uint8_t>(bitsPerPixel == 1 ? 0x80 >> (bit & 7) : bitsPerPixel == 4 ? ((bit & 7) ? 0x0F : 0xF0) : 0);
}

// Two-colour: bits from the top bit of each byte.
void C2SetDibEnv(const uint8_t* d, int bpr, int row, int col) { setEnv(d, bpr, row, col, 1); }
bool C2NextDibPixel() {
  bool set = (*g_walk.data & g_walk.mask) != 0;
  g_walk.mask >>= 1;
  if (g_walk.mask == 0) {
    g_walk.mask = 0x80;
    ++g_walk.data;
  }
  return set;
}
void C2NextDibRow(int col) {
  g_walk.row += g_walk.bytesPerRow;
  g_walk.data = g_walk.row + col / 8;
  g_walk.mask = static_cast<uint8_t>(0x80 >> (col & 7));
}

// Sixteen colours: two pixels per byte, high nibble first.
void C16SetDibEnv(const uint8_t* d, int bpr, int row, int col) { setEnv(d, bpr, row, col, 4); }
GdiColor C16NextDibPixel() {
  uint8_t b = *g_walk.data;
  if (g_walk.mask == 0xF0) {
    g_walk.mask = 0x0F;
    return vdrPalette16[b >> 4];
  }
  g_walk.mask = 0xF0;
  ++g_walk.data;
  return vdrPalette16[b & 0x0F];
}
void C16NextDibRow(int col) {
  g_walk.row += g_walk.bytesPerRow;
  g_walk.data = g_walk.row + col / 2;
  g_walk.mask = (col & 1) ? 0x0F : 0xF0;
}

// 256 colours: one byte per pixel.
void C256SetDibEnv(const uint8_t* d, int bpr, int row, int col) { setEnv(d, bpr, row, col, 8); }
GdiColor C256NextDibPixel() { return VDR_Palette256(*g_walk.data++); }
void C256NextDibRow(int col) {
  g_walk.row += g_walk.bytesPerRow;
  g_walk.data = g_walk.row + col;
}

// RGB565: two bytes per pixel, low byte first.
void C32KSetDibEnv(const uint8_t* d, int bpr, int row, int col) { setEnv(d, bpr, row, col, 16); }
GdiColor C32KNextDibPixel() {
  GdiColor c = UTIL_GetWord(g_walk.data);
  g_walk.data += 2;
  return c;
}
void C32KNextDibRow(int col) {
  g_walk.row += g_walk.bytesPerRow;
  g_walk.data = g_walk.row + 2 * col;
}

// Keyed-run rows: records {key, transparent count, opaque count n, n pixels}
// until the row's width is used up. Pixels equal to the record's key inside
// a run are transparent as well (short gaps are kept inside runs). Draws the
// columns c0 .. c0 + w - 1 of rows r0 .. r0 + h - 1 at (x, y).
void drawKeyedRuns(GdiDC* dc, const uint8_t* data, size_t len, int width, int x, int y, int w, int h,
                   int c0, int r0) {
  size_t pos = 0;
  uint16_t* page = dc->pixels;
  for (int row = 0; row < r0 + h; ++row) {
    int col = 0;
    uint16_t* dst = row >= r0 ? page + static_cast<ptrdiff_t>(y + row - r0) * W() + x : nullptr;
    while (col < width) {
      if (pos + 6 > len) return;
      GdiColor key = UTIL_GetWord(data + pos);
      int skip = UTIL_GetWord(data + pos + 2);
      int n = UTIL_GetWord(data + pos + 4);
      pos += 6;
      if (skip == 0 && n == 0) return;  // no progress: not a keyed-run image
      col += skip;
      if (n > width - std::min(col, width)) n = width - std::min(col, width);
      if (pos + 2 * static_cast<size_t>(n) > len) return;
      if (dst) {
        int from = std::max(col, c0), to = std::min(col + n, c0 + w);
        for (int c = from; c < to; ++c) {
          GdiColor p = UTIL_GetWord(data + pos + 2 * static_cast<size_t>(c - col));
          if (p != key) dst[c - c0] = p;
        }
      }
      pos += 2 * static_cast<size_t>(n);
      col += n;
    }
  }
}

}  // namespace

// ---- Initialisation and pages ------------------------------------------------

int VDR_KernelBuild() { return g_build; }

void VDR_ResetState() {
  if (g_map) {
    if (fPxpEnable) PXP_Exit();
    PLAT_FbUnmap(g_map, g_mapLen);
  }
  PLAT_FbClose(g_fd);
  g_fd = -1;
  g_map = nullptr;
  g_mapLen = 0;
  g_build = 0;
  g_class = 0;
  g_mainPage = g_page1 = g_page2 = g_page4 = g_curPage = nullptr;
  std::memset(g_static, 0, sizeof g_static);  // the staging area is cleared before each use
  g_rop = 4;
  g_ropFunc = ROP_Copy;
  g_keyUsed = false;
  g_key = 0;
  g_walk = Walker{};
  g_poolNext = g_poolEnd = nullptr;
  VDR_SetScreenSize(0, 0);
}

int VDR_ScreenWidth() { return scr_wdt; }
int VDR_ScreenHeight() { return scr_hgt; }
int VDR_ActiveWidth() { return act_wdt; }

void VDR_SetScreenSize(int width, int height) {
  scr_wdt = width;
  scr_hgt = height;
  act_wdt = width;
}

const uint16_t* VDR_GetDrawPage() { return g_curPage; }

int VDR_Init(GdiDC* dc) {
  int tens = (plc_reg[REGW_KERNEL_REV + 3] >> 8) - 0x30;
  int units = plc_reg[REGW_KERNEL_REV + 4] - 0x30;
  int build = 10 * tens + units;
  int cls = build <= 20 ? 0 : build <= 31 ? 1 : 2;

  // The new display is opened and checked first; the one in use (its mapping,
  // pages and composing pipeline) is released only once the new one is mapped,
  // so a failed Init leaves the controller drawing where it drew before.
  int fd = PLAT_FbOpen("/dev/fb");
  if (fd < 0) return 0;
  PlatFbInfo info;
  auto fail = [fd] {
    PLAT_FbClose(fd);
    return 0;
  };
  if (PLAT_FbGetInfo(fd, &info) != 0) return fail();
  if (info.visual != PLAT_FB_VISUAL_TRUECOLOR) return fail();
  uint64_t w = info.xres, h = info.yres;
  // The pages are static buffers of one 800 x 480 screen, addressed two pixels
  // to a word: a screen that does not fit them, or an odd width, is refused.
  if (w == 0 || h == 0 || (w & 1) || w * h * 2 > VDR_PAGE_BYTES) return fail();
  static const uint32_t kDepth[3] = {8, 16, 32};
  static const uint64_t kScreens[3] = {1, 2, 32};  // bytes mapped per pixel
  if (info.bitsPerPixel != kDepth[cls]) return fail();
  if (info.lineLength != 0 && info.lineLength != w * info.bitsPerPixel / 8) return fail();
  uint64_t need = w * h * kScreens[cls];
  if (info.smemLen < need) return fail();
  void* mapped = PLAT_FbMap(fd, need);
  if (mapped == nullptr) return fail();

  if (g_map) {
    PXP_Exit();
    PLAT_FbUnmap(g_map, g_mapLen);
  }
  PLAT_FbClose(g_fd);
  g_fd = fd;
  g_map = mapped;
  g_mapLen = need;
  g_build = build;
  g_class = cls;
  fPxpEnable = g_class == 2;

  VDR_SetScreenSize(static_cast<int>(w), static_cast<int>(h));
  uint8_t* map = static_cast<uint8_t*>(g_map);
  uint64_t slot = 4 * w * h;
  g_page4 = staticPage(5);
  if (g_class == 2) {
    g_mainPage = reinterpret_cast<uint16_t*>(map + slot);
    g_page1 = reinterpret_cast<uint16_t*>(map + 3 * slot);
    g_page2 = reinterpret_cast<uint16_t*>(map + 2 * slot);
  } else {
    g_mainPage = g_class == 0 ? staticPage(1) : reinterpret_cast<uint16_t*>(map);
    g_page1 = staticPage(3);
    g_page2 = staticPage(2);
  }
  g_curPage = g_mainPage;
  g_rop = 4;
  g_ropFunc = ROP_Copy;

  dc->bounds = GdiRect{0, 0, static_cast<int16_t>(w - 1), static_cast<int16_t>(h - 1)};
  dc->bitsPerPixel = 16;
  dc->rop = 4;
  dc->ropFunc = ROP_Copy;
  dc->pixels = g_mainPage;

  if (g_class == 2) {
    uint32_t* slots[8];
    for (int k = 1; k <= 7; ++k) slots[k - 1] = reinterpret_cast<uint32_t*>(map + k * slot);
    slots[7] = reinterpret_cast<uint32_t*>(map);
    PXP_Init(slots, static_cast<uint32_t>(w * h));
  }
  return 1;
}

int16_t VDR_Ioctl(GdiDC* dc, int request, int value) {
  switch (request) {
    case 1: {
      if (value < 1 || value > 7) return -1;
      int16_t previous = dc->rop;
      dc->rop = static_cast<int16_t>(value);
      dc->ropFunc = kRops[value];
      g_rop = dc->rop;
      g_ropFunc = dc->ropFunc;
      return previous;
    }
    case 4:
      switch (value) {
        case 0: dc->pixels = g_mainPage; return 0;
        case 1: dc->pixels = g_page1; return 0;
        case 2: dc->pixels = g_page2; return 0;
        case 4: dc->pixels = g_page4; return 0;
        case 5: dc->pixels = nullptr; return 0;
        default: return -1;
      }
    case 5:
      dc->pixels = g_page1;
      return 0;
    default:
      return -1;
  }
}

void VDR_Close(GdiDC*) {
  if (fPxpEnable) PXP_Exit();
}

// ---- Pixels and spans --------------------------------------------------------

int VDR_SetPixel(GdiDC* dc, int x, int y, GdiColor colour) {
  if (dc->pixels == nullptr || x < 0 || y < 0 || x >= W() || y >= H()) return colour;
  uint16_t* p = dc->pixels + static_cast<ptrdiff_t>(y) * W() + x;
  if (dc->penStyle == 4 && *p != dc->fillColor) return colour;
  ropPixel(p, colour, dc->ropFunc ? dc->ropFunc : ROP_Copy);
  return colour;
}

int VDR_GetPixel(GdiDC* dc, int x, int y) {
  if (dc->pixels == nullptr || x < 0 || y < 0 || x >= W() || y >= H()) return -1;
  return dc->pixels[static_cast<ptrdiff_t>(y) * W() + x];
}

namespace {

// count pixels of one colour from p, at memory speed: 16-byte stores (eight
// pixels); the odd ends are covered by one unaligned store each, overlapping
// the aligned ones in between.
inline void solidRun(uint16_t* p, size_t count, GdiColor colour) {
  using Pixels8 = uint16_t __attribute__((vector_size(16)));
  const Pixels8 v = {colour, colour, colour, colour, colour, colour, colour, colour};
  if (count < 8) {
    while (count-- > 0) *p++ = colour;
    return;
  }
  uint16_t* end = p + count;
  std::memcpy(p, &v, sizeof v);
  std::memcpy(end - 8, &v, sizeof v);
  Pixels8* q = reinterpret_cast<Pixels8*>((reinterpret_cast<uintptr_t>(p) + 16) & ~uintptr_t{15});
  Pixels8* last = reinterpret_cast<Pixels8*>(reinterpret_cast<uintptr_t>(end) & ~uintptr_t{15});
  for (; last - q >= 4; q += 4) {
    q[0] = v;
    q[1] = v;
    q[2] = v;
    q[3] = v;
  }
  for (; q < last; ++q) *q = v;
}

}  // namespace

void VDR_FillRect(GdiDC* dc, int x, int y, int w, int h, GdiColor colour) {
  RopFunc f = dc->ropFunc ? dc->ropFunc : ROP_Copy;
  if (dc->pixels == nullptr || f != ROP_Copy) {
    for (int r = 0; r < h; ++r) VDR_ScanLine(dc, x, y + r, w, colour);
    return;
  }
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  if (w > W() - x) w = W() - x;
  if (h > H() - y) h = H() - y;
  if (w <= 0 || h <= 0) return;
  uint16_t* p = dc->pixels + static_cast<ptrdiff_t>(y) * W() + x;
  if (w == W()) {
    solidRun(p, static_cast<size_t>(w) * static_cast<size_t>(h), colour);  // whole rows: one run
    return;
  }
  for (int r = 0; r < h; ++r, p += W()) solidRun(p, static_cast<size_t>(w), colour);
}

void VDR_ScanLine(GdiDC* dc, int x, int y, int count, GdiColor colour) {
  if (dc->pixels == nullptr || y < 0 || y >= H()) return;
  if (x < 0) {
    count += x;
    x = 0;
  }
  if (count > W() - x) count = W() - x;
  if (count <= 0) return;
  uint16_t* p = dc->pixels + static_cast<ptrdiff_t>(y) * W() + x;
  RopFunc f = dc->ropFunc ? dc->ropFunc : ROP_Copy;
  if (f == ROP_Copy) {
    solidRun(p, count, colour);
    return;
  }
  // Whole words (two pixels) under both masks, single pixels at odd ends.
  uint32_t s = static_cast<uint32_t>(colour) * 0x10001u;
  if (x & 1) {
    ropPixel(p++, colour, f);
    --count;
  }
  for (; count >= 2; count -= 2, p += 2) {
    uint32_t d;
    std::memcpy(&d, p, 4);
    d = f(d, s, 0xFFFFFFFFu);
    std::memcpy(p, &d, 4);
  }
  if (count) ropPixel(p, colour, f);
}

// ---- Bitmaps --------------------------------------------------------------------

void VDR_CreateDIBInto(GdiDC* dc, int x, int y, int w, int h, GdiDIB* dib, uint8_t* out, size_t room) {
  int sx = 0, sy = 0;
  if (dc->pixels == nullptr || out == nullptr || !clipBlock(x, y, w, h, sx, sy, 0, 0, W() - 1, H() - 1))
    w = h = 0;
  if (w > 0 && static_cast<size_t>(w) * h * 2 > room) h = static_cast<int>(room / (static_cast<size_t>(w) * 2));
  for (int r = 0; r < h; ++r)
    std::memcpy(out + static_cast<size_t>(r) * w * 2, dc->pixels + static_cast<ptrdiff_t>(y + r) * W() + x,
                static_cast<size_t>(w) * 2);
  *dib = GdiDIB{};
  dib->width = static_cast<int16_t>(w);
  dib->height = static_cast<int16_t>(h);
  dib->bytesPerRow = static_cast<int16_t>(2 * w);
  dib->packedLength = 2 * w * h;
  dib->packing = DIB_RAW;
  dib->bitsPerPixel = 16;
  dib->data = out;
}

void VDR_CreateDIB(GdiDC* dc, int x, int y, int w, int h, GdiDIB* dib) {
  VDR_CreateDIBInto(dc, x, y, w, h, dib, imageBuffer(), VDR_PAGE_BUFFER);
}

void VDR_WriteDIB(GdiDC* dc, int x, int y, int w, int h, int sx, int sy, GdiDIB* dib) {
  if (dib == nullptr || dc->pixels == nullptr || w <= 0 || h <= 0) return;
  int bpp = dib->bitsPerPixel;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16) return;
  g_keyUsed = (dib->flags & DIB_FLAG_KEY) != 0;
  g_key = dib->keyColor == GDI_WHITE ? GDI_NONE : dib->keyColor;
  bool keyedRuns = g_keyUsed && bpp == 16 && dib->packing != DIB_WORD_RUNS;
  int bpr = dib->bytesPerRow;

  const uint8_t* data = dib->data;
  // Raw data is used in place: no further than its room where the record
  // gives it (a stored bitmap ends with the store), else the caller's length.
  size_t dataLen = dib->dataRoom > 0 ? static_cast<size_t>(dib->dataRoom) : SIZE_MAX;
  if (dib->packing >= DIB_ZERO_RUNS && dib->packing <= DIB_WORD_RUNS) {
    size_t cap = VDR_PAGE_BUFFER;
    if (!keyedRuns) {
      if (bpr <= 0 || dib->height <= 0) return;
      cap = std::min<size_t>(cap, static_cast<size_t>(bpr) * dib->height);
    }
    dataLen = unpackData(dib, imageBuffer(), cap);
    data = imageBuffer();
  }
  if (data == nullptr) return;

  // Source position, limited to the bitmap and its rows of data.
  int c0 = sx + dib->xOrigin, r0 = sy;
  if (c0 < 0) {
    x -= c0;
    w += c0;
    c0 = 0;
  }
  if (r0 < 0) {
    y -= r0;
    h += r0;
    r0 = 0;
  }
  int rows = dib->height;
  int cols = keyedRuns ? dib->width : (bpr > 0 ? bpr * 8 / bpp : 0);
  if (!keyedRuns && dataLen != SIZE_MAX && bpr > 0)
    rows = std::min<int64_t>(rows, static_cast<int64_t>(dataLen / static_cast<size_t>(bpr)));
  w = std::min(w, cols - c0);
  h = std::min(h, rows - r0);
  // Keyed bitmaps are clipped here, pixel by pixel, to the context's clip;
  // every bitmap stays inside the page.
  int l = 0, t = 0, r = W() - 1, b = H() - 1;
  if (g_keyUsed) {
    l = std::max<int>(l, dc->clip.left);
    t = std::max<int>(t, dc->clip.top);
    r = std::min<int>(r, dc->clip.right);
    b = std::min<int>(b, dc->clip.bottom);
  }
  if (keyedRuns) {
    // Whole rows and columns are walked from the first record, so clip the
    // window only.
    int nx = x, ny = y, nw = w, nh = h, nc = c0, nr = r0;
    if (clipBlock(nx, ny, nw, nh, nc, nr, l, t, r, b))
      drawKeyedRuns(dc, data, dataLen, dib->width, nx, ny, nw, nh, nc, nr);
    g_keyUsed = false;
    return;
  }
  if (!clipBlock(x, y, w, h, c0, r0, l, t, r, b)) {
    g_keyUsed = false;
    return;
  }

  uint16_t* dst = dc->pixels + static_cast<ptrdiff_t>(y) * W() + x;
  RopFunc f = dc->ropFunc ? dc->ropFunc : ROP_Copy;
  switch (bpp) {
    case 16:
      C32KSetDibEnv(data, bpr, r0, c0);
      for (int row = 0; row < h; ++row, dst += W()) {
        if (!g_keyUsed) {
          std::memcpy(dst, g_walk.data, static_cast<size_t>(w) * 2);
        } else {
          for (int c = 0; c < w; ++c) {
            GdiColor p = C32KNextDibPixel();
            if (p != g_key) dst[c] = p;
          }
        }
        C32KNextDibRow(c0);
      }
      break;
    case 1:
      C2SetDibEnv(data, bpr, r0, c0);
      for (int row = 0; row < h; ++row, dst += W()) {
        for (int c = 0; c < w; ++c) {
          bool set = C2NextDibPixel();
          GdiColor p = set ? dib->foreground : dib->background;
          // A key only clips a two-colour bitmap: its colours are drawn.
          if (!set && p == GDI_NONE) continue;
          ropPixel(dst + c, p, f);
        }
        C2NextDibRow(c0);
      }
      break;
    case 4:
    case 8:
      if (bpp == 4) C16SetDibEnv(data, bpr, r0, c0);
      else C256SetDibEnv(data, bpr, r0, c0);
      for (int row = 0; row < h; ++row, dst += W()) {
        for (int c = 0; c < w; ++c) {
          GdiColor p = bpp == 4 ? C16NextDibPixel() : C256NextDibPixel();
          if (g_keyUsed && p == g_key) continue;
          ropPixel(dst + c, p, f);
        }
        if (bpp == 4) C16NextDibRow(c0);
        else C256NextDibRow(c0);
      }
      break;
  }
  g_keyUsed = false;
}

uint8_t* VDR_BmpUnpack(GdiDIB* dib, uint8_t* buffer, uint32_t size) {
  if (dib == nullptr || buffer == nullptr) return nullptr;
  int w = dib->width, h = dib->height, bpp = dib->bitsPerPixel;
  if (w <= 0 || h <= 0) return buffer;
  if (dib->packing > DIB_JPEG) return buffer;
  bool key = (dib->flags & DIB_FLAG_KEY) != 0;
  GdiColor keyColor = dib->keyColor == GDI_WHITE ? GDI_NONE : dib->keyColor;
  uint64_t pixels = static_cast<uint64_t>(w) * h;
  uint64_t room = size ? size : (key ? 3 : 2) * pixels;

  // Stage the pixel data, expanded, in the driver's own area.
  int bpr = dib->bytesPerRow;
  if (dib->packing == DIB_JPEG) {
    bpp = 16;
    bpr = 2 * w;
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16) return buffer;
  if (bpr <= 0 || static_cast<int64_t>(bpr) * 8 < static_cast<int64_t>(w) * bpp) return nullptr;
  uint64_t raw = static_cast<uint64_t>(bpr) * h;
  if (raw > VDR_PAGE_BUFFER) return nullptr;
  std::memset(g_stage, 0, raw);
  switch (dib->packing) {
    case DIB_RAW:
      if (dib->data && dib->packedLength > 0)
        std::memcpy(g_stage, dib->data, std::min<uint64_t>(raw, static_cast<uint64_t>(dib->packedLength)));
      break;
    case DIB_JPEG: {
      int32_t jw = w, jh = h;
      if (dib->data) JpegDecompress(g_stage, dib->data, static_cast<uint32_t>(std::max(dib->packedLength, 0)), &jw, &jh);
      break;
    }
    default:
      unpackData(dib, g_stage, raw);
      break;
  }

  auto pixelAt = [&](int row, int col) -> GdiColor {
    const uint8_t* rp = g_stage + static_cast<size_t>(row) * bpr;
    switch (bpp) {
      case 1: return (rp[col / 8] & (0x80 >> (col & 7))) ? dib->foreground : dib->background;
      case 4: return vdrPalette16[(col & 1) ? (rp[col / 2] & 0x0F) : (rp[col / 2] >> 4)];
      case 8: return VDR_Palette256(rp[col]);
      default: return UTIL_GetWord(rp + 2 * col);
    }
  };

  if (!key) {
    if (2 * pixels > room) return nullptr;
    uint8_t* o = buffer;
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col, o += 2) UTIL_PutWord(o, pixelAt(row, col));
    return buffer;
  }

  // Keyed-run rows. A transparent gap of up to three pixels between opaque
  // pixels stays inside the run (as key pixels, which the drawing skips), so
  // that a row never needs more than 6 + 2 x width bytes.
  uint64_t o = 0;
  auto put = [&](uint16_t v) {
    if (o + 2 > room) return false;
    UTIL_PutWord(buffer + o, v);
    o += 2;
    return true;
  };
  auto transparent = [&](int row, int col) { return pixelAt(row, col) == keyColor; };
  for (int row = 0; row < h; ++row) {
    int i = 0;
    while (i < w) {
      int skip = 0;
      while (i < w && transparent(row, i)) ++i, ++skip;
      int start = i, end = i;
      while (end < w) {
        if (!transparent(row, end)) {
          ++end;
          continue;
        }
        int gap = 0;
        while (end + gap < w && transparent(row, end + gap)) ++gap;
        if (end + gap < w && gap <= 3) {
          end += gap;
          continue;
        }
        break;
      }
      if (!put(keyColor) || !put(static_cast<uint16_t>(skip)) || !put(static_cast<uint16_t>(end - start)))
        return nullptr;
      for (int c = start; c < end; ++c)
        if (!put(pixelAt(row, c))) return nullptr;
      i = end;
    }
  }
  return buffer;
}

// ---- Bitmap pool -----------------------------------------------------------------

void VDR_SetBmpPool(uint8_t* buffer, uint32_t size) {
  if (buffer == g_poolBase && (buffer == nullptr || std::min(size, VDR_POOL_BYTES) == g_poolSize)) return;  // the same loan again
  g_poolBase = buffer;
  g_poolSize = buffer ? std::min(size, VDR_POOL_BYTES) : 0;
  g_poolNext = g_poolEnd = nullptr;
}

uint32_t g_poolGeneration;

void VDR_BmpClrMem() {
  ++g_poolGeneration;
  if (g_poolBase == nullptr) {
    g_poolNext = g_poolEnd = nullptr;
    return;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(g_poolBase);
  g_poolNext = g_poolBase + std::min<uint32_t>((4 - (start & 3)) & 3, g_poolSize);
  g_poolEnd = g_poolBase + g_poolSize;
}

uint32_t VDR_BmpPoolGeneration() { return g_poolGeneration; }

uint8_t* VDR_BmpGetMem(uint32_t n) {
  if (g_poolNext == nullptr) VDR_BmpClrMem();
  if (g_poolNext == nullptr || n > static_cast<uint64_t>(g_poolEnd - g_poolNext)) return nullptr;
  uint8_t* p = g_poolNext;
  uint64_t next = (static_cast<uint64_t>(p - g_poolBase) + n + 3) & ~static_cast<uint64_t>(3);
  g_poolNext = g_poolBase + std::min<uint64_t>(next, g_poolSize);
  return p;
}

// ---- Block transfer and presentation --------------------------------------------

void VDR_BitBlt(GdiDC* dst, int x, int y, int w, int h, GdiDC* src, int sx, int sy) {
  if (dst->pixels == nullptr || src->pixels == nullptr) return;
  // Both blocks stay inside their pages.
  if (!clipBlock(x, y, w, h, sx, sy, 0, 0, W() - 1, H() - 1)) return;
  if (!clipBlock(sx, sy, w, h, x, y, 0, 0, W() - 1, H() - 1)) return;
  RopFunc f = dst->ropFunc ? dst->ropFunc : ROP_Copy;
  for (int r = 0; r < h; ++r) {
    uint16_t* d = dst->pixels + static_cast<ptrdiff_t>(y + r) * W() + x;
    const uint16_t* s = src->pixels + static_cast<ptrdiff_t>(sy + r) * W() + sx;
    if (f == ROP_Copy) {
      std::memmove(d, s, static_cast<size_t>(w) * 2);
    } else {
      for (int c = 0; c < w; ++c) ropPixel(d + c, s[c], f);
    }
  }
}

int VDR_CopyPage() {
  if (fPxpEnable) return PXP_buf_next();
  if (g_mainPage == nullptr) return 0;
  size_t bytes = static_cast<size_t>(W()) * H() * 2;
  if (g_curPage != g_mainPage) std::memcpy(g_mainPage, g_curPage, bytes);
  if (g_class == 0 && g_map) {
    // These builds show one byte per pixel: the page reaches the display as
    // 3-3-2 colour.
    uint8_t* out = static_cast<uint8_t*>(g_map);
    size_t n = static_cast<size_t>(W()) * H();
    for (size_t i = 0; i < n; ++i) {
      uint16_t p = g_mainPage[i];
      out[i] = static_cast<uint8_t>((p >> 8 & 0xE0) | (p >> 6 & 0x1C) | (p >> 3 & 0x03));
    }
  }
  return 1;
}

int VDR_SetActiveFrame(GdiDC* dc) {
  if (g_class != 1 && dc->pixels != nullptr) g_curPage = dc->pixels;
  return VDR_CopyPage();
}

int VDR_CheckActiveFrame(GdiDC* dc) { return dc->pixels == g_curPage ? 1 : 0; }
int VDR_GetActiveFrame() { return 0; }
int VDR_IsPageCopied() { return 1; }
void VidPageUpdate() {}
