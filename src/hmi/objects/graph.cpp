// Screen-object type GRAPH: the trend graph. A strip chart of up to four
// registers sampled into a ring of pixel heights (battery-backed, so that the
// trend survives page changes and power cycles), optionally logged to trend
// files and paged back through them with a seven-key panel. This file lays
// the chart out, restores the ring and draws; graph_signal.cpp samples and
// plays history back.
#include "hmi/objects/graph.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/regs/reg_link.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "core/services/sys_services.h"
#include "data/cfm.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "graphics/widgets.h"
#include "hmi/objects/busy_clock.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"

// Playback points shared by all graphs. plotHistory, cursorReadout and historyBand index it modulo
// windowPoints, which is clamped to GRAPH_HIS_POINTS, so the remainder stays inside the array.
TrendHistPoint HisData[GRAPH_HIS_POINTS];
uint8_t fHisUsed;

// Upper bound of what GRAPH_Create may lay out in a record: the fixed part, the largest ring at
// two bytes a word, the slack for aligning the log record, and the log record itself. Anything
// added to the layout there must be counted here too.
const uint32_t GRAPH_RecSize =
    sizeof(GraphData) + 2 * GRAPH_RING_WORDS + alignof(TrendLogRec) + sizeof(TrendLogRec);

namespace {

constexpr GdiColor kBlack = 0x0000, kKeyFace = 0xC638, kDisabledInk = 0x7BEF, kGrid = 0xC638;
// The pitch is the key width plus an 8-pixel gap.
constexpr int kKeyWidth = 70, kKeyPitch = 78, kKeyRowHeight = 45, kKeyPanelMinHeight = 86;
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by key number in drawKey, so the order must follow the KEY_ constants.
const char* const kKeyNames[TREND_KEYS] = {">>", ">", "Play", "Pause", "<", "<<", "Open"};

// Battery-backed rings reserved at the program load.
struct RingPlace {
  // The definition's address is the lookup key: GRAPH_Create finds its reserved ring by comparing
  // this pointer, so the definitions must stay where they were when the rings were reserved.
  const uint8_t* def;
  uint32_t offset;
};
constexpr int kRingPlaces = 512;
RingPlace g_rings[kRingPlaces];
int g_ringCount;

// Pens, as many as the definition holds records for (at most four).
int pensOf(const uint8_t* def) {
  // A definition too short for its first pen record gives a negative difference, which becomes 0.
  // A partly present record is rounded away: room for two and a half records counts as two.
  const int room = std::max<int>(0, static_cast<int>(ObjDef_Span(def)) - GD_PEN0) / GD_PEN_SIZE;
  return std::min<int>({ObjDef_Byte(def, GD_PENS), GRAPH_MAX_PENS, room});
}

// Ring size of a normal graph: points + 1, within the largest ring.
uint32_t ringSizeOf(const uint8_t* def, int pens) {
  // The extra slot keeps a full ring distinct from an empty one, as equal read and write indexes
  // mean nothing to draw. 100 points give 101 slots per pen. The cap keeps head and pens within
  // GRAPH_RING_WORDS, and the test on pens avoids a division by zero.
  uint32_t size = static_cast<uint32_t>(ObjDef_Word(def, GD_POINTS)) + 1u;
  if (pens > 0) size = std::min<uint32_t>(size, (GRAPH_RING_WORDS - GRAPH_HEAD_WORDS) / pens);
  return std::max<uint32_t>(size, 2);
}

const uint8_t* extOf(const uint8_t* def) {
  // The extension block follows directly after the pen records that pensOf accepts. If the flag is
  // missing or the block would pass the end of the definition the result is null, and GRAPH_Create
  // then treats all extended options as off.
  if (!(ObjDef_Byte(def, GD_FLAGS) & GF_EXT)) return nullptr;
  uint32_t at = GD_PEN0 + GD_PEN_SIZE * static_cast<uint32_t>(pensOf(def));
  return at + GD_EXT_SIZE <= ObjDef_Span(def) ? def + at : nullptr;
}

// Leaves the font selected in the context. Callers rely on that: paintStatic measures and prints
// digits, and cursorReadout prints its rows, right after asking for the height.
int fontHeight(GdiDC* dc, int font, int* width = nullptr) {
  int w = 0, h = 0;
  GDI_SelectFont(dc, font, &w, &h);
  if (width) *width = w;
  return h;
}

int lines(const void* text) { return text ? UTIL_StringLines(text) : 0; }

GdiRect rect(int l, int t, int r, int b) {
  return GdiRect{static_cast<int16_t>(l), static_cast<int16_t>(t), static_cast<int16_t>(r), static_cast<int16_t>(b)};
}

// The end point stays the current position, which drawAxes uses to continue into the bottom edge.
void line(GdiDC* dc, int x0, int y0, int x1, int y1) {
  GDI_MoveTo(dc, x0, y0);
  GDI_LineTo(dc, x1, y1);
}

// A text built here, with its line-count byte, in a rectangle.
void rectText(GdiDC* dc, int flags, const GdiRect& r, const char* text) {
  char buf[96];
  // The text routine is handed the address after this byte, so the count of one line has to sit
  // directly before the text. Text longer than 94 characters is cut.
  buf[0] = 1;
  std::snprintf(buf + 1, sizeof buf - 1, "%s", text);
  GDI_RectByteTextOut(dc, flags, &r, buf + 1);
}

// Vertical text, one character per line, centred on the band's height.
void verticalText(GdiDC* dc, int x, const GdiRect& band, const char* text) {
  // The metrics come from the font selected at the moment, so the caller must select it first.
  int h = dc->font.ascent + dc->font.descent;
  int n = static_cast<int>(std::strlen(text));
  GDI_SetTextAlign(dc, GDI_TA_VERTICAL);
  // Five characters of height 12 in a band 100 high start (100 - 60) / 2 = 20 pixels below its
  // top. Text taller than the band gives a negative offset and starts above it.
  GDI_ByteTextOut(dc, x, band.top + (band.bottom - band.top - n * h) / 2, text);
}

// The 8-bit form of a program string (first line), for vertical texts.
void plainText(const void* text, char* out, int room) {
  int n = 0;
  if (text) {
    for (; n < room - 1; ++n) {
      unsigned c = PGM_UnicodePresent ? UTIL_GetWord(static_cast<const uint8_t*>(text) + 2 * n)
                                      : static_cast<const uint8_t*>(text)[n];
      // Codes 0 to 3 end the copy. Wider characters before that keep their low byte only. A null
      // text skips the loop and yields an empty string, and the loop leaves one place for the
      // terminator.
      if (c <= 3) break;
      out[n] = static_cast<char>(c);
    }
  }
  out[n] = 0;
}

int fontFor(const uint8_t* def, const GraphData* g, int extField) {
  // Each text area can have its own font through the extension block; without the block they all
  // share the axis font.
  return g->extBlock ? g->extBlock[extField] : ObjDef_Byte(def, GD_AXIS_FONT);
}

void dateTimeText(const TrendHistPoint& p, char* out, size_t room, bool withTime) {
  // Turns a 12-hour clock with a PM flag into 24 hours. The remainder maps hour 12 to 0 first, so
  // 12 AM prints 00, 12 PM prints 12 and 1 PM prints 13.
  int hour = p.hour % 12 + (p.pm ? 12 : 0);
  // The range test keeps a damaged or empty point, such as month 0, from indexing outside the name
  // table.
  const char* month = p.month >= 1 && p.month <= 12 ? kMonths[p.month - 1] : "???";
  if (withTime)
    std::snprintf(out, room, "%02d-%3s-%04d %02d:%02d:%02d", p.day, month, p.year, hour, p.minute, p.second);
  else
    std::snprintf(out, room, "%02d-%3s-%04d", p.day, month, p.year);
}

void timeText(const TrendHistPoint& p, char* out, size_t room) {
  int hour = p.hour % 12 + (p.pm ? 12 : 0);
  std::snprintf(out, room, "%02d:%02d:%02d", hour, p.minute, p.second);
}

// ---- Static part (axes, grid, texts, keys) -----------------------------------

void drawAxes(const uint8_t* def, GraphData* g, GdiDC* dc) {
  const GdiRect& p = g->head.value;
  GdiColor frame = ObjDef_Word(def, GD_FRAME);
  GDI_SetPen(dc, 1, 1, frame);
  line(dc, p.left - 1, p.top, p.left - 1, p.bottom);
  // Throughout the drawing code, zeroY equal to the plot bottom means that there is no separate
  // zero line. With one, the bottom edge gets a different pen and the plain frame pen is kept for
  // the zero line.
  const bool bipolar = g->zeroY != p.bottom;
  if (bipolar) GDI_SetPen(dc, 3, 1, frame);
  GDI_LineTo(dc, p.right, p.bottom);
  if (bipolar) {
    GDI_SetPen(dc, 1, 1, frame);
    line(dc, p.left - 1, g->zeroY, p.right, g->zeroY);
  }
}

void drawGrid(const uint8_t* def, GraphData* g, GdiDC* dc) {
  const int v = ObjDef_Byte(def, GD_VDIV), h = ObjDef_Byte(def, GD_HDIV);
  // Both counts serve as divisor after subtracting 1, so fewer than two divisions in either
  // direction leaves the grid out completely.
  if (!(g->ext & GX_GRID) || v < 2 || h < 2) return;
  const GdiRect& p = g->head.value;
  GDI_SetPen(dc, 4, 1, kGrid);
  GDI_SetFillColor(dc, ObjDef_Word(def, GD_BACK));
  for (int k = 1; k <= v - 1; ++k) {
    // Counting starts at 1 because the axis already stands at 0. With 5 divisions and a plot 200
    // wide the lines fall 50, 100, 150 and 200 pixels from the axis.
    int x = p.left - 1 + k * g->plotW / (v - 1);
    line(dc, x, p.bottom - g->plotH, x, p.bottom);
  }
  for (int k = 1; k <= h - 1; ++k) {
    int y = p.bottom - k * g->plotH / (h - 1);
    line(dc, p.left + g->plotW - 1, y, p.left, y);
  }
}

void timeAxisTexts(const uint8_t* def, GraphData* g, GdiDC* dc) {
  const uint32_t attr = ObjDef_Attr(def);
  GdiColor frame = ObjDef_Word(def, GD_FRAME);
  GDI_SetTextColor(dc, frame);
  GDI_SetFillColor(dc, GDI_NONE);
  const GdiRect& band = g->timeBand;
  if (attr & GA_TIME_TEXTS) {
    GDI_SelectFont(dc, fontFor(def, g, GE_TIME_FONT), nullptr, nullptr);
    if (const void* left = PGM_Text(ObjDef_Dword(def, GD_LEFT_TEXT))) GDI_RectTextOut(dc, 0x11, &band, left);
    // With the interval taken from a register, the right text field holds a unit code instead of a
    // text reference, and the time span is worked out from the current interval.
    if (g->ext & GX_INTERVAL_REG) {
      const int v = ObjDef_Byte(def, GD_VDIV);
      const int points = ObjDef_Word(def, GD_POINTS);
      // With fewer than two divisions the span is the whole chart.
      const int64_t samples = v >= 2 ? static_cast<int64_t>(v - 1) * (points / (v - 1)) : points;
      // The span is in counts of 10 ms and is held in 64 bits for the multiplication. 100 samples
      // at an interval of 100 give 10000 counts, shown as 100 Sec or, truncated, as 1 Min. With 5
      // divisions and 103 points, the division before it leaves 4 * 25 = 100 samples.
      const int64_t span = samples * g->interval;
      char text[64];
      switch (ObjDef_Dword(def, GD_RIGHT_TEXT)) {
        case 1: std::snprintf(text, sizeof text, "           %ld mSec", static_cast<long>(span * 10)); break;
        case 2: std::snprintf(text, sizeof text, "           %ld Sec", static_cast<long>(span / 100)); break;
        case 3: std::snprintf(text, sizeof text, "           %ld Min", static_cast<long>(span / 6000)); break;
        case 4: std::snprintf(text, sizeof text, "           %ld Hrs", static_cast<long>(span / 360000)); break;
        case 5: std::snprintf(text, sizeof text, "           %ld Days", static_cast<long>(span / 8640000)); break;
        default: std::snprintf(text, sizeof text, "           %ld 10's mSec", static_cast<long>(span)); break;
      }
      rectText(dc, 0x12, band, text);
    } else if (const void* right = PGM_Text(ObjDef_Dword(def, GD_RIGHT_TEXT))) {
      GDI_RectTextOut(dc, 0x12, &band, right);
    }
  }
  if (attr & GA_CENTRE) {
    // The centre text uses the axis font even when the extension block names a separate time font.
    GDI_SelectFont(dc, ObjDef_Byte(def, GD_AXIS_FONT), nullptr, nullptr);
    if (const void* centre = PGM_Text(ObjDef_Dword(def, GD_CENTRE))) GDI_RectTextOut(dc, 0x14, &band, centre);
  }
}

void paintStatic(const uint8_t* def, GraphData* g) {
  GdiDC* dc = g->head.dc;
  const uint32_t attr = ObjDef_Attr(def);
  const GdiRect r = ObjDef_Rect(def);
  const GdiColor frame = ObjDef_Word(def, GD_FRAME), back = ObjDef_Word(def, GD_BACK);
  // Keys laid out from the right edge reach past a narrow graph's left edge:
  // nothing is drawn outside the graph.
  const GdiRect obj = ObjDef_Exclusive(r);
  GdiRect outer;
  // The previous clip is kept in outer and put back at the end. The keys narrow the clip again
  // within this one.
  ObjDef_ClipWithin(dc, &obj, &outer);
  GDI_SetPen(dc, attr & GA_FRAME ? 1 : 0, 1, frame);
  GDI_SetFillColor(dc, back);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  if (attr & GA_TITLE) {
    GDI_SelectFont(dc, ObjDef_Byte(def, GD_TITLE_FONT), nullptr, nullptr);
    GDI_SetTextColor(dc, frame);
    GDI_SetFillColor(dc, GDI_NONE);
    if (const void* title = PGM_Text(ObjDef_Dword(def, GD_TITLE)))
      GDI_RectTextOut(dc, ObjDef_Byte(def, GD_TITLE_FLAGS), &g->title, title);
  }
  GDI_SetTextColor(dc, frame);
  GDI_SetFillColor(dc, GDI_NONE);
  if (attr & GA_LABEL) {
    char text[64];
    plainText(PGM_Text(ObjDef_Dword(def, GD_LABEL)), text, sizeof text);
    int widest = 0;
    fontHeight(dc, fontFor(def, g, GE_LABEL_FONT), &widest);
    const GdiRect& b = g->valueBand;
    // Centres the widest character in the band but keeps it at least one pixel inside the left
    // edge. A band from 10 to 40 with characters 8 wide gives (50 - 8) / 2 = 21, to which the tick
    // length is added.
    verticalText(dc, g->tick + std::max(b.left + 1, (b.left + b.right - widest) / 2), b, text);
  }
  timeAxisTexts(def, g, dc);
  if (attr & GA_SCALE) {
    int h = fontHeight(dc, fontFor(def, g, GE_SCALE_FONT));
    int zero = 0, unused = 0;
    GDI_ByteTextExtent(dc, "0", &zero, &unused);
    const GdiRect& b = g->valueBand;
    const int x = g->tick + std::max(b.left + 1, (b.left + b.right - zero) / 2);
    char text[16];
    GDI_SetTextAlign(dc, GDI_TA_VERTICAL);
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(static_cast<int32_t>(ObjDef_Dword(def, GD_MAX))));
    GDI_ByteTextOut(dc, x, b.top, text);
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(static_cast<int32_t>(ObjDef_Dword(def, GD_MIN))));
    // The minimum is written downwards, so it starts its full length above the band's end: \"-50\"
    // in a font 12 high starts 36 pixels up and finishes at the bottom.
    GDI_ByteTextOut(dc, x, b.bottom - h * static_cast<int>(std::strlen(text)), text);
    if (g->zeroY != g->head.value.bottom) GDI_ByteTextOut(dc, x, g->zeroY + 2, "0");
  }
  drawAxes(def, g, dc);
  const GdiRect& p = g->head.value;
  const int v = ObjDef_Byte(def, GD_VDIV), hd = ObjDef_Byte(def, GD_HDIV), t = g->tick;
  GDI_SetPen(dc, 1, 1, frame);
  if (v >= 2)
    for (int k = 0; k <= v - 1; ++k) {
      int x = p.left - 1 + k * g->plotW / (v - 1);
      line(dc, x, p.bottom + 1, x, p.bottom + 1 + t);
    }
  if (hd >= 2)
    for (int k = 0; k <= hd - 1; ++k) {
      int y = p.bottom - k * g->plotH / (hd - 1);
      line(dc, p.left - 2, y, p.left - 2 - t, y);
    }
  drawGrid(def, g, dc);
  if (g->ext & GX_KEYS && g->log) {
    TrendLogRec* log = g->log;
    const bool live = log->mode == PANEL_LIVE;
    // Key states are settled from the panel mode before any key is drawn. Live mode disables the
    // keys that move through history; history mode enables them and shows Play as held down.
    log->keys[KEY_FFWD].state = log->keys[KEY_FWD].state = live ? KS_DISABLED : KS_UP;
    if (live) {
      if (log->keys[KEY_PAUSE].state == KS_PRESSED) log->keys[KEY_PAUSE].state = KS_UP;
    } else {
      log->keys[KEY_PLAY].state = KS_PRESSED;
    }
    for (int k : {KEY_BACK, KEY_FBACK, KEY_OPEN}) log->keys[k].state = live ? KS_DISABLED : KS_UP;
    // Play and Pause occupy the same rectangle, so just one of them may be drawn: Pause while
    // live, Play while in history.
    for (int k = 0; k < TREND_KEYS; ++k)
      if (k != (live ? KEY_PLAY : KEY_PAUSE)) graph::drawKey(def, g, k);
  }
  GDI_SetClipRect(dc, &outer, nullptr);
}

// ---- Dynamic part (the pens) -------------------------------------------------

void blockPart(const uint8_t* def, GraphData* g) {
  GdiDC* m = pMemDC;
  const GdiRect& p = g->head.value;
  const int points = ObjDef_Word(def, GD_POINTS);
  // Spreads the points over the plot width, the last one landing on the last column. With 101
  // points on a width of 200, point 50 lies 100 pixels from the axis.
  const int span = std::max(points - 1, 1);  // fewer than two points: one step
  GDI_SetFillColor(m, GDI_NONE);
  for (int pen = 0; pen < g->pens; ++pen) {
    const uint8_t* rec = def + GD_PEN0 + GD_PEN_SIZE * pen;
    GdiColor colour = UTIL_GetWord(rec);
    GDI_SetPen(m, static_cast<int16_t>(UTIL_GetWord(rec + 2)), 1, colour);
    // The dash position is restored per pen and saved after the loop, so a dashed line continues
    // across blocks and the pens do not disturb each other.
    m->dashBit = g->phase[pen];
    int x = g->lastX, y = g->lastY[pen];
    bool first = g->columns == 0;
    for (int k = 0; k < GRAPH_BLOCK; ++k) {
      // The last block may be only partly used; values beyond the configured points are ignored.
      if (g->columns + k > points - 1) break;
      const int nx = (g->columns + k) * g->plotW / span + p.left - 1;
      const int ny = p.bottom - graph::slot(g, pen, static_cast<uint32_t>(k));
      if (first) {
        GDI_MoveTo(m, nx, ny);
        first = false;
      } else {
        GDI_MoveTo(m, x, y);
        GDI_LineTo(m, nx, ny);
      }
      x = nx;
      y = ny;
      // No further segment starts from the last point, so its pixel is set explicitly.
      if (g->columns + k == points - 1) GDI_SetPixel(m, x, y, colour);
    }
    g->phase[pen] = m->dashBit;
    g->lastY[pen] = static_cast<int16_t>(y);
    // All pens start the block at the same x, so lastX may move on only after the last pen has
    // used it.
    if (pen == g->pens - 1) g->lastX = static_cast<int16_t>(x);
  }
  // The final block sets columns to the full plot width. Clearing readIndex marks the block as
  // consumed, as paintDynamic calls this function only while it is not zero.
  g->columns = static_cast<int16_t>(g->columns + GRAPH_BLOCK >= points ? g->plotW : g->columns + GRAPH_BLOCK);
  g->readIndex = 0;
}

// Memory x of a chart column: the chart is kept in the memory context as a
// ring of columns, so scrolling moves no pixels.
int ringX(const GraphData* g, int column) { return g->head.value.left + (g->origin + column) % g->plotW; }

// The chart to the screen: the ring's two pieces, each above and below a
// bipolar zero line (which stays on the screen).
void copyPlot(GraphData* g) {
  const GdiRect& p = g->head.value;
  GdiDC* dc = g->head.dc;
  if (g->plotW <= 0) return;
  // Columns from origin to the end of the memory ring are the older ones and go to the left. With
  // width 200 and origin 30, 170 columns are copied from offset 30, then 30 from offset 0 to their
  // right. With origin 0 the second piece is empty and is skipped.
  const int first = g->plotW - g->origin;
  auto piece = [&](int x, int from, int w) {
    if (w <= 0) return;
    if (g->zeroY != p.bottom) {
      GDI_BitBlt(dc, x, p.top, w, g->zeroY - p.top, pMemDC, from, p.top);
      GDI_BitBlt(dc, x, g->zeroY + 1, w, p.bottom - g->zeroY - 1, pMemDC, from, g->zeroY + 1);
    } else {
      GDI_BitBlt(dc, x, p.top, w, g->plotH, pMemDC, from, p.top);
    }
  };
  piece(p.left, p.left + g->origin, first);
  piece(p.left + first, p.left, g->origin);
}

// Draws the samples not yet seen into the memory chart, one column per sample, after freeing the
// columns of the oldest ones. It does not touch the screen; copyPlot does that afterwards.
void newSamples(const uint8_t* def, GraphData* g) {
  GdiDC* m = pMemDC;
  const GdiRect& p = g->head.value;
  const GdiColor back = ObjDef_Word(def, GD_BACK), frame = ObjDef_Word(def, GD_FRAME);
  const uint32_t size = g->ringSize;
  // Unread samples, counted across the wrap: with 101 slots, read index 98 and write index 3, n is
  // (3 + 101 - 98) % 101 = 6.
  uint32_t n = (graph::writeIndex(g) + size - g->readIndex % size) % size;
  if (n == 0 || g->plotW <= 0) return;
  if (n > static_cast<uint32_t>(g->plotW)) {
    // Only the newest plot width of samples can show.
    g->readIndex = (g->readIndex + n - static_cast<uint32_t>(g->plotW)) % size;
    n = static_cast<uint32_t>(g->plotW);
    g->havePrev = 0;
  }
  GdiRect plot = rect(p.left, p.top, std::min(p.left + g->plotW, INT16_MAX), ObjDef_PastEdge(p.bottom)), prev;
  GDI_SetClipRect(m, &plot, &prev);
  // With 190 columns used, 15 new samples and a width of 200, 5 columns must go. They are erased
  // under the old origin, and only then does the origin advance by 5. columns drops to 185 and the
  // new samples fill 185 to 199.
  const int over = g->columns + static_cast<int>(n) - g->plotW;
  if (over > 0) {
    // The oldest columns leave the chart (as many as the new samples that
    // do not fit): their places in the ring take the new ones.
    GDI_SetPen(m, 0, 1, back);
    GDI_SetFillColor(m, back);
    for (int k = 0; k < over; ++k) {
      const int x = ringX(g, k);
      GDI_Rectangle(m, x, p.top, x + 1, p.bottom);
    }
    g->origin = static_cast<int16_t>((g->origin + over) % g->plotW);
    g->columns = static_cast<int16_t>(std::max(0, g->columns - over));
  }
  const int base = g->zeroY;
  const int start = g->columns;
  g->columns = static_cast<int16_t>(std::min<int>(g->columns + static_cast<int>(n), g->plotW));
  GDI_SetFillColor(m, GDI_NONE);
  for (uint32_t i = 0; i < n; ++i) {
    const int x = ringX(g, start + static_cast<int>(i));
    const uint32_t at = g->readIndex % size;
    g->readIndex = (at + 1) % size;
    bool gap = false;
    for (int pen = 0; pen < g->pens; ++pen) {
      // A gap in any pen's slot breaks the line for the whole column. GRAPH_Create marks an
      // interruption in the first pen only, which is enough for this test.
      const uint16_t v = graph::slot(g, pen, at);
      if (v == GRAPH_GAP) {
        gap = true;
        break;
      }
      const uint8_t* rec = def + GD_PEN0 + GD_PEN_SIZE * pen;
      const GdiColor colour = UTIL_GetWord(rec);
      // Ring values are signed heights measured from the zero line: 10 draws ten pixels above it,
      // and 0xFFF6, read as -10, ten pixels below.
      const int y = base - static_cast<int16_t>(v);
      if (g->havePrev) {
        GDI_SetPen(m, static_cast<int16_t>(UTIL_GetWord(rec + 2)), 1, colour);
        const uint8_t phase = g->phase[pen];
        m->dashBit = phase;
        line(m, x - 1, g->lastY[pen], x, y);
        const uint8_t after = m->dashBit;
        if (x == p.left) {
          // The segment from the ring's last column: its other half.
          m->dashBit = phase;
          // In memory, the leftmost column follows the rightmost one. The segment is therefore
          // drawn twice, once at each edge, and the clip keeps the part inside the plot. Both
          // start from the same dash phase, and the phase advances once.
          line(m, p.left + g->plotW - 1, g->lastY[pen], p.left + g->plotW, y);
        }
        g->phase[pen] = after;
      }
      // The pixel is set even without a previous point, so a single sample after a gap is still
      // visible.
      GDI_SetPixel(m, x, y, colour);
      g->lastY[pen] = static_cast<int16_t>(y);
    }
    if (gap) {
      // A gap shows as a line over the full height, and the next sample starts a new curve instead
      // of joining up across the interruption.
      GDI_SetPen(m, 2, 1, frame);
      line(m, x, p.top, x, p.bottom);
      g->havePrev = 0;
    } else {
      g->havePrev = 1;
    }
  }
  GDI_SetClipRect(m, &prev, nullptr);
}

// Text of a media result.
void mediaText(int code, char* out, size_t room) {
  static const int kKnown[] = {1,    2,    3,    4,    6,    7,    66,   73,   77,   81,   86,  88,
                               92,   94,   95,   96,   97,   1000, 1001, 1002, 1003, 1050, 2001, 2002,
                               2004, 2005, 2007, 2500, 3000, -1};
  // This code is handled before the table because it has a fixed text. Codes in the table get
  // their text from MakeErrStr; the rest are shown by number.
  if (code == -3) {
    std::snprintf(out, room, "Block Pending.");
    return;
  }
  for (int k : kKnown)
    if (k == code) {
      char text[128] = {};
      MakeErrStr(code, text);
      std::snprintf(out, room, "%s", text);
      return;
    }
  std::snprintf(out, room, "Media Error - Unknown: %d", code);
}

void message(const uint8_t* def, GraphData* g, const char* text) {
  GdiDC* dc = g->head.dc;
  const GdiRect& p = g->head.value;
  // The plot is blanked first, so that a curve, cursor or earlier message does not show through
  // the text.
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, ObjDef_Word(def, GD_BACK));
  GDI_Rectangle(dc, p.left, p.top, p.right, p.bottom);
  GDI_SelectFont(dc, ObjDef_Byte(def, GD_AXIS_FONT), nullptr, nullptr);
  GDI_SetTextColor(dc, ObjDef_Word(def, GD_FRAME));
  GDI_SetFillColor(dc, GDI_NONE);
  rectText(dc, 0x24, p, text);
}

void spinner(const uint8_t* def, GraphData* g) {
  TrendReadRec* h = g->hist;
  const GdiRect& p = g->head.value;
  // The clock's step and hand position are kept in the history record between paints, because each
  // call continues from the state the last one left.
  BusyClock c{h->spinnerStep, h->handX, h->handY};
  BusyClock_Step(g->head.dc, &c, ((p.left + 10) + (p.right - 10)) / 2, ((p.top + 10) + (p.bottom - 10)) / 2,
                 ObjDef_Word(def, GD_BACK), 18, 25, 43);
  h->spinnerStep = c.step;
  h->handX = c.handX;
  h->handY = c.handY;
}

void plotHistory(const uint8_t* def, GraphData* g) {
  GdiDC* dc = g->head.dc;
  TrendReadRec* h = g->hist;
  const GdiRect& p = g->head.value;
  const int points = graph::windowPoints(g);
  // History is drawn one pixel per point, so it is limited by what is loaded, by the window and by
  // the plot width.
  const int shown = std::min<int>({h->pointsLoaded, points, g->plotW});
  GDI_SetFillColor(dc, GDI_NONE);
  for (int pen = 0; pen < g->pens; ++pen) {
    const uint8_t* rec = def + GD_PEN0 + GD_PEN_SIZE * pen;
    const GdiColor colour = UTIL_GetWord(rec);
    GDI_SetPen(dc, static_cast<int16_t>(UTIL_GetWord(rec + 2)), 1, colour);
    int px = 0, py = 0;
    for (int i = 0; i < shown; ++i) {
      const TrendHistPoint& pt = HisData[(h->firstIndex + i) % points];
      // History points hold register values, not pixel heights, so they are scaled here at each
      // drawing; scale returns a signed height from the zero line, as in the live ring.
      const int x = p.left + i, y = g->zeroY - static_cast<int16_t>(graph::scale(def, g, pt.pen[pen]));
      if (i) line(dc, px, py, x, y);
      GDI_SetPixel(dc, x, y, colour);
      px = x;
      py = y;
    }
  }
}

void cursorReadout(const uint8_t* def, GraphData* g) {
  GdiDC* dc = g->head.dc;
  TrendLogRec* log = g->log;
  TrendReadRec* h = g->hist;
  const GdiRect& p = g->head.value;
  const GdiColor frame = ObjDef_Word(def, GD_FRAME);
  GDI_SetPen(dc, 1, 1, frame);
  line(dc, log->cursorX, p.top, log->cursorX, p.bottom);
  log->cursorShown = 1;
  const int points = graph::windowPoints(g);
  // One column is one point, so with 50 points loaded a cursor 50 columns from the left has
  // nothing to read: the line is drawn, but no values.
  if (log->cursorX - p.left >= h->pointsLoaded || points <= 0) return;
  // The read-out needs 61 pixels to the right of the cursor, otherwise it changes sides. With the
  // right edge at 300 and the cursor at 250, 311 is too far, so the box runs from 189 to 249.
  const bool left = log->cursorX + 61 > p.right;
  const GdiRect box = left ? rect(log->cursorX - 61, p.top, log->cursorX - 1, p.bottom)
                           : rect(log->cursorX + 1, p.top, log->cursorX + 61, p.bottom);
  // Must use the same mapping from column to point as plotHistory, or the values shown would not
  // belong to the curve under the cursor.
  const TrendHistPoint& pt = HisData[(log->cursorX + h->firstIndex - p.left) % points];
  const int hgt = fontHeight(dc, ObjDef_Byte(def, GD_AXIS_FONT));
  GDI_SetFillColor(dc, GDI_NONE);
  const int flags = left ? 0x12 : 0x11;
  char text[48];
  int row = 0;
  // row is left one past the last pen, so the date and the time follow directly below however many
  // pens there are.
  for (int pen = 0; pen < g->pens; ++pen, ++row) {
    GDI_SetTextColor(dc, UTIL_GetWord(def + GD_PEN0 + GD_PEN_SIZE * pen));
    std::snprintf(text, sizeof text, "Pen%d %d", pen + 1, pt.pen[pen]);
    rectText(dc, flags, rect(box.left, box.top + row * hgt, box.right, box.top + (row + 1) * hgt), text);
  }
  GDI_SetTextColor(dc, frame);
  dateTimeText(pt, text, sizeof text, false);
  rectText(dc, flags, rect(box.left, box.top + row * hgt, box.right, box.top + (row + 1) * hgt), text);
  ++row;
  timeText(pt, text, sizeof text);
  rectText(dc, flags, rect(box.left, box.top + row * hgt, box.right, box.top + (row + 1) * hgt), text);
}

// Replaces the live axis texts with the date and time of the first and last loaded points. Erasing
// the band also removes the centre text, which is why that is written again.
void historyBand(const uint8_t* def, GraphData* g) {
  GdiDC* dc = g->head.dc;
  TrendReadRec* h = g->hist;
  const GdiRect& b = g->timeBand;
  const int points = graph::windowPoints(g);
  GdiRect prev;
  GDI_SetClipRect(dc, &b, &prev);
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, ObjDef_Word(def, GD_BACK));
  GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
  GDI_SelectFont(dc, fontFor(def, g, GE_TIME_FONT), nullptr, nullptr);
  GDI_SetTextColor(dc, ObjDef_Word(def, GD_FRAME));
  GDI_SetFillColor(dc, GDI_NONE);
  if (h->pointsLoaded && points > 0) {
    char text[48];
    dateTimeText(HisData[h->firstIndex % points], text, sizeof text, true);
    rectText(dc, 0x11, b, text);
    dateTimeText(HisData[h->lastIndex % points], text, sizeof text, true);
    rectText(dc, 0x12, b, text);
  }
  if (ObjDef_Attr(def) & GA_CENTRE) {
    GDI_SelectFont(dc, ObjDef_Byte(def, GD_AXIS_FONT), nullptr, nullptr);
    if (const void* centre = PGM_Text(ObjDef_Dword(def, GD_CENTRE))) GDI_RectTextOut(dc, 0x14, &b, centre);
  }
  GDI_SetClipRect(dc, &prev, nullptr);
}

void paintHistory(const uint8_t* def, GraphData* g) {
  GdiDC* dc = g->head.dc;
  TrendLogRec* log = g->log;
  TrendReadRec* h = g->hist;
  if (!h) return;
  const GdiRect& p = g->head.value;
  if (h->spinnerOn) spinner(def, g);
  // A result is reported once no files are left and no rows are pending, then cleared, so it is
  // put up by a single paint. playError below is not cleared here and is drawn again at each
  // paint.
  if (h->lastResult && !h->filesLeft && !(h->flags & TRF_ROWS_PENDING)) {
    char text[96];
    mediaText(h->lastResult, text, sizeof text);
    message(def, g, text);
    h->lastResult = 0;
    h->lastShown = 0;
  }
  if (h->playError) {
    char text[64];
    if (h->playError == 1) std::snprintf(text, sizeof text, "Invalid Entry");
    else if (h->playError == 2) std::snprintf(text, sizeof text, "Date Difference should be < 366");
    else std::snprintf(text, sizeof text, "Play Back Error - Unknown: %d", static_cast<int>(h->playError));
    message(def, g, text);
  }
  bool drawn = false;
  // A full redraw erases, plots and then saves the finished picture in the second memory context,
  // still without the cursor. Later cursor moves need only that copy.
  if (log->status & HS_REDRAW) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, ObjDef_Word(def, GD_BACK));
    GDI_Rectangle(dc, p.left, p.top, p.right, p.bottom);
    log->status &= static_cast<uint8_t>(~HS_REDRAW);
    drawAxes(def, g, dc);
    plotHistory(def, g);
    if (pMem2DC)
      GDI_BitBlt(pMem2DC, p.left, p.top, p.right - p.left + 1, p.bottom - p.top + 1, dc, p.left, p.top);
    log->status |= HS_SAVED;
    drawn = true;
    if (ObjDef_Attr(def) & GA_TIME_TEXTS) historyBand(def, g);
  } else if ((log->status & HS_CURSOR_MOVED) && (log->status & HS_SAVED)) {
    log->status &= static_cast<uint8_t>(~HS_CURSOR_MOVED);
    if (pMem2DC)
      GDI_BitBlt(dc, p.left, p.top, p.right - p.left + 1, p.bottom - p.top + 1, pMem2DC, p.left, p.top);
    drawn = true;
  }
  // The cursor comes last, after the picture was saved or restored; drawn earlier, it would become
  // part of the saved copy and leave a trail.
  if (drawn && (g->ext & GX_CURSOR)) cursorReadout(def, g);
}

void paintDynamic(const uint8_t* def, GraphData* g) {
  if (!pMemDC) return;  // no memory context to compose the chart in
  GdiDC* dc = g->head.dc;
  const GdiRect r = ObjDef_Rect(def);
  const GdiRect& p = g->head.value;
  GdiRect all = rect(0, 0, 32767, 32767), prev;
  // Opens the clip of the memory context over the whole positive range, so a clip left there
  // earlier cannot limit the erasing below.
  GDI_SetClipRect(pMemDC, &all, nullptr);
  // Keys and axis texts lie outside the plot, the spinner and the cursor's
  // read-out may pass a small plot: all of it is kept to the graph.
  const GdiRect obj = ObjDef_Exclusive(r);
  ObjDef_ClipWithin(dc, &obj, &prev);
  // columns at 0 means that the chart starts afresh: memory is erased, and the dash phases, the
  // previous point and the ring origin are reset. A block graph with data waiting is left to its
  // own branch, which does the same erasing.
  if (g->columns == 0 && !(ObjDef_Byte(def, GD_FLAGS) & GF_BLOCK && g->readIndex)) {
    GDI_SetPen(pMemDC, 0, 1, GDI_NONE);
    GDI_SetFillColor(pMemDC, ObjDef_Word(def, GD_BACK));
    GDI_Rectangle(pMemDC, r.left, r.top, r.right + 1, r.bottom + 1);
    std::fill(std::begin(g->phase), std::end(g->phase), 0x80);
    g->havePrev = 0;
    g->origin = 0;
  }
  if (ObjDef_Byte(def, GD_FLAGS) & GF_BLOCK) {
    if (g->columns == 0 && g->readIndex) {
      GDI_SetPen(pMemDC, 0, 1, GDI_NONE);
      GDI_SetFillColor(pMemDC, ObjDef_Word(def, GD_BACK));
      GDI_Rectangle(pMemDC, r.left, r.top, r.right + 1, r.bottom + 1);
      std::fill(std::begin(g->phase), std::end(g->phase), 0x80);
    }
    if (g->readIndex) blockPart(def, g);
    copyPlot(g);
    // The copy covers the grid, so the grid has to be drawn again after it.
    drawGrid(def, g, dc);
    GDI_SetClipRect(dc, &prev, nullptr);
    return;
  }
  TrendLogRec* log = g->log;
  const bool keys = (g->ext & GX_KEYS) && log;
  if (keys) {
    for (int k = 0; k < TREND_KEYS; ++k) {
      static const uint8_t kBit[TREND_KEYS] = {KD_FFWD, KD_FWD, KD_PLAY, KD_PAUSE, KD_BACK, KD_FBACK, KD_OPEN};
      if (!(log->dirty & kBit[k])) continue;
      log->dirty &= static_cast<uint8_t>(~kBit[k]);
      // The dirty bit is cleared first in either case, but of the two keys sharing a place only
      // the one that fits the mode is drawn.
      if (k == KEY_PAUSE && log->mode != PANEL_LIVE) continue;
      if (k == KEY_PLAY && log->mode == PANEL_LIVE) continue;
      if (k == KEY_PLAY) log->keys[KEY_PLAY].state = KS_PRESSED;
      graph::drawKey(def, g, k);
    }
    // copyPlot leaves the row of the zero line out, so it cannot restore it; the line is redrawn
    // here.
    if (g->zeroY != p.bottom) {
      GDI_SetPen(dc, 1, 1, ObjDef_Word(def, GD_FRAME));
      line(dc, p.left - 1, g->zeroY, p.right, g->zeroY);
    }
  }
  // Runs in history mode too: the live chart keeps growing in memory while the screen shows the
  // past, and copyPlot can show it complete when the panel returns to live.
  newSamples(def, g);
  if (!keys || log->mode != PANEL_HISTORY) {
    copyPlot(g);
    // Keys that overlay the chart come back over the copy.
    if (keys && g->keyTopOverlay)
      for (int k = 0; k < TREND_KEYS; ++k)
        if (k != (log->mode == PANEL_LIVE ? KEY_PLAY : KEY_PAUSE)) graph::drawKey(def, g, k);
  }
  if (keys && log->mode == PANEL_HISTORY) {
    paintHistory(def, g);
  } else if (keys && (ObjDef_Attr(def) & GA_TIME_TEXTS) && g->extBlock) {
    // The live band is erased and rewritten at each paint, so its span text follows the current
    // interval and replaces the dates that historyBand wrote here.
    const GdiRect& b = g->timeBand;
    GdiRect outer;
    ObjDef_ClipWithin(dc, &b, &outer);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, ObjDef_Word(def, GD_BACK));
    GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
    timeAxisTexts(def, g, dc);
    GDI_SetClipRect(dc, &outer, nullptr);
  }
  if (!keys || log->mode != PANEL_HISTORY) drawGrid(def, g, dc);
  GDI_SetClipRect(dc, &prev, nullptr);
}

}  // namespace

namespace graph {

// Writes the index, the count and their 16-bit sum twice. Index 7 and count 100 are stored as 7,
// 100, 107, 7, 100, 107. If a write is cut short, GRAPH_Create can still accept the copy whose sum
// holds.
void saveHead(GraphData* g) {
  uint16_t head[GRAPH_HEAD_WORDS];
  const uint16_t check = static_cast<uint16_t>(writeIndex(g) + count(g));
  head[0] = head[3] = writeIndex(g);
  head[1] = head[4] = count(g);
  head[2] = head[5] = check;
  std::memcpy(&g->ring[0], head, sizeof head);
  // An offset of 0 means that no battery memory was reserved; the head then lives in the page
  // alone.
  if (!g->bbrOffset) return;
  uint8_t bytes[sizeof head];
  for (int i = 0; i < GRAPH_HEAD_WORDS; ++i) UTIL_PutWord(bytes + 2 * i, head[i]);
  SYS_WriteCmd(bytes, g->bbrOffset, sizeof bytes);
}

// Stores the value already in the memory slot, so the slot must be set first. Saving it before the
// head keeps the stored index from covering a slot not yet written.
void saveSlot(GraphData* g, int pen, uint32_t i) {
  if (!g->bbrOffset) return;
  uint8_t b[2];
  UTIL_PutWord(b, slot(g, pen, i));
  // The pens' rings lie one after another behind the head. With 101 slots, sample 5 of the second
  // pen is word 101 + 5 = 106 after it, and each word takes two bytes.
  SYS_WriteCmd(b, g->bbrOffset + 2u * (GRAPH_HEAD_WORDS + static_cast<uint32_t>(pen) * g->ringSize + i), 2);
}

uint16_t scale(const uint8_t* def, const GraphData* g, int32_t v) {
  // The width of the first pen's register is applied to all the pens.
  const int width = ObjDef_Byte(def, GD_PEN0 + 6);
  const int max = static_cast<int16_t>(ObjDef_Dword(def, GD_MAX));
  const int min = static_cast<int16_t>(ObjDef_Dword(def, GD_MIN));
  const GdiRect& p = g->head.value;
  int r;
  // A bipolar range is scaled in two parts, negative values over the space below the zero line and
  // the others over the space above. A range wholly below zero uses the full plot height.
  if ((ObjDef_Byte(def, GD_FLAGS) & GF_BIPOLAR) && min < 0) {
    if (max < 0) {
      r = UTIL_S16Scale(v, width, max, min, g->plotH);
    } else if (v < 0) {
      const int span = p.bottom - g->zeroY;
      r = UTIL_S16Scale(v, width, 0, min, span);
      // Keeps the lowest value one pixel off the bottom edge: with 40 pixels below zero, -40
      // becomes -39.
      if (r == -span) ++r;
    } else {
      r = UTIL_S16Scale(v, width, max, 0, g->zeroY - p.top);
    }
  } else {
    r = UTIL_U16Scale(v, width, max, min, g->plotH);
  }
  uint16_t s = static_cast<uint16_t>(r);
  // A height of 0 is raised to 1, off the base line. A height that equals the gap mark is moved to
  // 0xFFFE, read as -2, so newSamples cannot mistake a real value for an interruption.
  if (s == 0) s = 1;
  if (s == GRAPH_GAP) s = 0xFFFE;
  return s;
}

// The lower limit of 1 makes the result usable as a divisor even when the definition asks for no
// points.
int windowPoints(const GraphData* g) { return std::clamp<int>(g->points, 1, GRAPH_HIS_POINTS); }

uint32_t intervalCounts(const uint8_t* def, uint32_t value) {
  // Converts to counts of 10 ms. In unit 1 a value of 250 gives 25, and anything below 10 gives 0;
  // in unit 3 a value of 2 gives 12000. Other units pass the value through as counts.
  switch (ObjDef_Byte(def, GD_UNIT)) {
    case 1: return value / 10;
    case 2: return value * 100;
    case 3: return value * 6000;
    case 4: return value * 360000;
    default: return value;
  }
}

// Needs a log record, so callers must first check that the panel exists.
void drawKey(const uint8_t* def, GraphData* g, int key) {
  GdiDC* dc = g->head.dc;
  const TrendKey& k = g->log->keys[key];
  const GdiRect obj = ObjDef_Exclusive(ObjDef_Rect(def));
  GdiRect prev, clip;
  // The key is cut to the graph's own area, as keys are placed from the right edge and may start
  // left of a narrow graph.
  GDI_IntersectRect(&clip, &k.rect, &obj);
  GDI_SetClipRect(dc, &clip, &prev);
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, kKeyFace);
  if (k.state == KS_DISABLED) {
    GDI_Rectangle(dc, k.rect.left, k.rect.top, k.rect.right, k.rect.bottom);
    GDI_SetTextColor(dc, kDisabledInk);
  } else {
    UTIL_Button(dc, k.rect, k.state == KS_PRESSED);
    GDI_SetTextColor(dc, kBlack);
  }
  GDI_SelectFont(dc, 0, nullptr, nullptr);
  GDI_SetFillColor(dc, GDI_NONE);
  rectText(dc, 0x24, k.rect, kKeyNames[key]);
  GDI_SetClipRect(dc, &prev, nullptr);
}

// Ends playback and returns the panel to live. The read configuration and the in-use mark are
// shared between graphs, so this may only be called for the graph that holds the playback. Setting
// all dirty bits makes the next paint redraw the keys.
void keyPanelLive(GraphData* g) {
  TrendLogRec* log = g->log;
  log->dirty = 0xFF;
  log->cursorShown = 0;
  log->mode = PANEL_LIVE;
  log->keys[KEY_PAUSE].state = log->keys[KEY_PLAY].state = KS_UP;
  for (int k : {KEY_FFWD, KEY_FWD, KEY_FBACK, KEY_BACK, KEY_OPEN}) log->keys[k].state = KS_DISABLED;
  HistReadConfig = TrendReadRec{};
  g->hist = nullptr;
  log->his = nullptr;
  fHisUsed = 0;
}

int keyRowTop(const uint8_t* def) {
  const GdiRect r = ObjDef_Rect(def);
  // A graph 200 high ending at 300 puts its keys at 255. One only 80 high returns its own top,
  // which GRAPH_Create takes as the sign that the keys lie over the chart.
  return r.bottom - r.top > kKeyPanelMinHeight ? r.bottom - kKeyRowHeight : r.top;
}

}  // namespace graph

// Forgets the earlier reservations, so it has to run before GRAPH_ReserveRing is called for the
// definitions of a newly loaded program.
void GRAPH_InitRings() { g_ringCount = 0; }

void GRAPH_ReserveRing(const uint8_t* def) {
  if (!def || !ObjDef_TypeHas(def, OT_SAMPLE_RING)) return;
  const uint8_t flags = ObjDef_Byte(def, GD_FLAGS);
  // Block graphs get no reservation because their ring holds just the block being drawn. Once the
  // table is full, further graphs keep their trend in the page only.
  if (!(flags & GF_BATTERY) || (flags & GF_BLOCK) || g_ringCount >= kRingPlaces) return;
  const int pens = pensOf(def);
  // Uses the same pen count and ring size functions as GRAPH_Create; if the two differed, the
  // stored ring would be read with the wrong layout. Two pens of 101 slots need 202 words plus the
  // head, at two bytes each.
  const uint32_t bytes = 2u * (static_cast<uint32_t>(pens) * ringSizeOf(def, pens) + GRAPH_HEAD_WORDS);
  const uint32_t at = SYS_AllocBBR();
  if (at + bytes > BBRAM_SIZE) return;  // no room: the ring lives in the page only
  SYS_ExpandBBR(bytes);
  g_rings[g_ringCount++] = RingPlace{def, at};
}

void GRAPH_ResetState() {
  g_ringCount = 0;
  fHisUsed = 0;
  std::memset(HisData, 0, sizeof HisData);
  GRAPH_SignalResetState();
}

// Lays out the chart from the outside in, links the registers, then places the ring and the
// optional log record behind the fixed part. It returns the bytes used, which must not exceed
// GRAPH_RecSize.
uint32_t GRAPH_Create(uint8_t* def, ObjData* rec) {
  GraphData* g = reinterpret_cast<GraphData*>(rec);
  GdiDC* dc = rec->dc;
  // The common head is already filled in by the caller, so clearing starts behind it.
  std::memset(reinterpret_cast<uint8_t*>(g) + sizeof(ObjData), 0, sizeof(GraphData) - sizeof(ObjData));
  const uint32_t attr = ObjDef_Attr(def);
  const GdiRect r = ObjDef_Rect(def);
  const int L = r.left, T = r.top, R = r.right, B = r.bottom;
  const uint8_t flags = ObjDef_Byte(def, GD_FLAGS);
  const bool block = flags & GF_BLOCK;
  g->pens = static_cast<uint8_t>(pensOf(def));
  g->points = ObjDef_Word(def, GD_POINTS);
  g->extBlock = extOf(def);
  g->ext = g->extBlock ? UTIL_GetDword(g->extBlock + GE_FLAGS) : 0;
  // Key row: below the chart when the graph is tall enough, else over it.
  int bottom = B;
  if (g->ext & GX_KEYS) {
    bottom = graph::keyRowTop(def) == T ? B : B - kKeyRowHeight;
    g->keyTopOverlay = graph::keyRowTop(def) == T;
  }
  int chartTop = T + 5;
  g->title = rect(0, 0, 0, 0);
  if (attr & GA_TITLE) {
    const void* title = PGM_Text(ObjDef_Dword(def, GD_TITLE));
    const int h = fontHeight(dc, ObjDef_Byte(def, GD_TITLE_FONT));
    g->title = rect(L + 4, T + 4, R - 5, T + 4 + lines(title) * h);
    chartTop = g->title.bottom;
  }
  const int h = fontHeight(dc, ObjDef_Byte(def, GD_AXIS_FONT));
  int chartBottom = bottom - 5;
  g->timeBand = rect(L, bottom, R - 5, bottom);
  if (attr & (GA_TIME_TEXTS | GA_CENTRE)) {
    g->timeBand = rect(L, bottom - 1 - h * lines(PGM_Text(ObjDef_Dword(def, GD_LABEL))), R - 5, bottom);
    chartBottom = g->timeBand.top - 1;
  }
  int chartLeft = L + 5;
  g->valueBand = rect(L, chartTop, L, chartBottom);
  if (attr & (GA_SCALE | GA_LABEL)) {
    // Scale and label get a strip of 1/21 of the width: 20 pixels on a graph 420 wide. The time
    // band then starts to the right of it.
    chartLeft = L + (R - L) / 21;
    g->valueBand = rect(L, chartTop, chartLeft, chartBottom);
    g->timeBand.left = static_cast<int16_t>(chartLeft);
  }
  const int vdiv = ObjDef_Byte(def, GD_VDIV), hdiv = ObjDef_Byte(def, GD_HDIV);
  int tick = 0;
  // Ticks are 1/42 of the shorter side, but at least one pixel: a graph 420 by 210 gets min(5, 10)
  // = 5. The space is then taken from the bands and from the chart, so the ticks fit between them.
  if (vdiv >= 2 || hdiv >= 2) tick = std::max(1, std::min((B - T) / 42, (R - L) / 42));
  if (vdiv >= 2) {
    g->valueBand.bottom = static_cast<int16_t>(g->valueBand.bottom - tick);
    chartBottom -= tick;
  }
  if (hdiv >= 2) {
    chartLeft += tick;
    g->timeBand.left = static_cast<int16_t>(g->timeBand.left + tick);
    g->valueBand.right = static_cast<int16_t>(g->valueBand.right - tick);
  }
  g->tick = static_cast<int16_t>(tick);
  GdiRect& p = g->head.value;
  // Must come after all the margins are settled. The plot size, the zero line and every later
  // drawing step derive from this rectangle.
  p = rect(chartLeft + tick + 1, chartTop, R - 5, chartBottom - 1);
  g->plotW = static_cast<int16_t>(p.right - p.left);
  g->plotH = static_cast<int16_t>(p.bottom - p.top);
  const int max = static_cast<int16_t>(ObjDef_Dword(def, GD_MAX));
  const int min = static_cast<int16_t>(ObjDef_Dword(def, GD_MIN));
  g->zeroY = p.bottom;
  // With a range of 100 to -50 and a plot from 20 to 170, zero lies at 20 + 100 * 150 / 150 = 120.
  // The conditions ensure that max exceeds min, so the divisor is positive.
  if ((flags & GF_BIPOLAR) && max >= 0 && min < 0) g->zeroY = static_cast<int16_t>(p.top + max * (p.bottom - p.top) / (max - min));
  g->firstUpdate = g->restartTimer = g->noGap = 1;
  // Register links.
  g->trigger = SYS_LinkReg(ObjDef_Word(def, GD_TRIGGER), ObjDef_Byte(def, GD_TRIGGER_WIDTH));
  // Register number 0 means that no control register is configured, and the link stays empty.
  if (uint16_t c = ObjDef_Word(def, OD_CTRL)) g->control = SYS_LinkReg(c, 16);
  // The two SYS_PackRegs calls enclose just the pen links of a block graph; the interval register
  // is linked after the second one.
  if (block) SYS_PackRegs(0);
  for (int pen = 0; pen < g->pens; ++pen) {
    const uint32_t at = GD_PEN0 + GD_PEN_SIZE * static_cast<uint32_t>(pen);
    g->pen[pen] = SYS_LinkReg(ObjDef_Word(def, at + 4), block ? 222u : ObjDef_Byte(def, at + 6));
  }
  if (block) SYS_PackRegs(1);
  uint32_t value = ObjDef_Word(def, GD_INTERVAL);
  // Here the interval field names a register instead of holding the value. It is read once now so
  // that the first axis text has a span, and the link is kept in the record.
  if (g->ext & GX_INTERVAL_REG) {
    g->intervalLink = SYS_LinkReg(ObjDef_Word(def, GD_INTERVAL), 16);
    uint16_t v = 0;
    SYS_ReadReg(&v, g->intervalLink, 2);
    value = v;
  }
  g->interval = graph::intervalCounts(def, value);
  uint32_t words;
  if (block) {
    g->ringSize = GRAPH_BLOCK;
    words = GRAPH_HEAD_WORDS + static_cast<uint32_t>(g->pens) * GRAPH_BLOCK;
    std::memset(g->ring, 0, 2 * words);
  } else {
    g->ringSize = ringSizeOf(def, g->pens);
    words = GRAPH_HEAD_WORDS + static_cast<uint32_t>(g->pens) * g->ringSize;
    std::memset(g->ring, 0, 2 * words);
    // Without a matching reservation bbrOffset stays 0, and the trend starts empty each time the
    // page is built.
    for (int i = 0; i < g_ringCount; ++i)
      if (g_rings[i].def == def) g->bbrOffset = g_rings[i].offset;
  }
  uint32_t used = static_cast<uint32_t>(sizeof(GraphData)) + 2 * words;
  if (!block && g->bbrOffset) {
    // The stored trend: a head whose check and fields hold, else empty; one
    // gap marks the interruption.
    uint8_t head[2 * GRAPH_HEAD_WORDS];
    SYS_ReadCmd(head, g->bbrOffset, sizeof head);
    // Both stay 0 if neither copy of the head passes, which gives an empty trend. The range tests
    // matter as well as the sum, since the index is used to address a slot directly.
    uint16_t index = 0, n = 0;
    for (int copy = 0; copy < 2; ++copy) {
      const uint16_t w = UTIL_GetWord(head + 6 * copy), c = UTIL_GetWord(head + 6 * copy + 2),
                     k = UTIL_GetWord(head + 6 * copy + 4);
      if (k == static_cast<uint16_t>(w + c) && w < g->ringSize && c < g->ringSize) {
        index = w;
        n = c;
        break;
      }
    }
    for (uint32_t i = 0; i < words - GRAPH_HEAD_WORDS; ++i) {
      uint8_t b[2];
      SYS_ReadCmd(b, g->bbrOffset + 2u * (GRAPH_HEAD_WORDS + i), 2);
      g->ring[GRAPH_HEAD_WORDS + i] = UTIL_GetWord(b);
    }
    // With index 7 and count 50 restored, slot 7 becomes the gap, the count 51 and the index 8.
    // The count stops at one less than the ring size, and the index wraps. The slot is saved
    // before the head that covers it.
    graph::slot(g, 0, index) = GRAPH_GAP;
    graph::saveSlot(g, 0, index);
    graph::count(g) = static_cast<uint16_t>(std::min<uint32_t>(n + 1u, g->ringSize - 1));
    graph::writeIndex(g) = static_cast<uint16_t>((index + 1u) % g->ringSize);
    graph::saveHead(g);
    LogFileBusy = 0;
    // This lies inside the battery branch, so a graph without a stored ring gets no log record,
    // and therefore no key panel.
    if (g->ext & GX_LOG) {
      uintptr_t at = reinterpret_cast<uintptr_t>(g->ring + words);
      // Rounds up to the next multiple of the alignment: with an alignment of 8, 0x1006 becomes
      // 0x1008. The two bytes skipped are added to the size used.
      const uintptr_t aligned = (at + alignof(TrendLogRec) - 1) & ~(uintptr_t{alignof(TrendLogRec)} - 1);
      used += static_cast<uint32_t>(aligned - at) + sizeof(TrendLogRec);
      TrendLogRec* log = reinterpret_cast<TrendLogRec*>(aligned);
      std::memset(static_cast<void*>(log), 0, sizeof *log);
      log->pens = g->pens;
      log->rowLength = static_cast<uint16_t>(TrendRowLength(g->pens));
      log->armed = 1;
      // The extension block exists here, because the log flag just tested was read from it.
      log->baseName = UTIL_GetDword(g->extBlock + GE_BASE);
      log->period = ObjDef_Byte(def, GD_UNIT);
      g->log = log;
      if (g->ext & GX_KEYS) {
        const int top = graph::keyRowTop(def);
        // Places from right to left. Play and Pause share the third one, so switching modes
        // changes that key without moving the others.
        static const int kOrder[6][2] = {{KEY_FFWD, -1}, {KEY_FWD, -1}, {KEY_PLAY, KEY_PAUSE},
                                         {KEY_BACK, -1}, {KEY_FBACK, -1}, {KEY_OPEN, -1}};
        for (int k = 0; k < 6; ++k) {
          // With the graph's right edge at 639 the keys end at 631, 553, 475 and so on.
          const int right = R - 8 - kKeyPitch * k;
          const GdiRect kr = rect(right - kKeyWidth, top, right, B - 8);
          for (int key : kOrder[k])
            if (key >= 0) log->keys[key].rect = kr;
        }
        log->mode = PANEL_LIVE;
        for (int k : {KEY_FFWD, KEY_FWD, KEY_FBACK, KEY_BACK, KEY_OPEN}) log->keys[k].state = KS_DISABLED;
      }
    }
  }
  // Drops options that have no record behind them. After this the key flag implies a log record,
  // which the paint code depends on.
  if (!(g->ext & GX_KEYS) || !g->log) g->ext &= ~(GX_KEYS | GX_CURSOR);
  if (!g->log) g->ext &= ~GX_LOG;
  if (attr & OA_VISIBLE) g->head.state |= OS_VISIBLE;
  return used;
}

void GRAPH_Paint(uint8_t* def, ObjData* rec, int parts) {
  GraphData* g = reinterpret_cast<GraphData*>(rec);
  // The static part fills the whole background, so when both parts are asked for it has to come
  // before the curves.
  if (parts & OBJ_PART_STATIC) paintStatic(def, g);
  if (parts & OBJ_PART_DYNAMIC) paintDynamic(def, g);
}

void GRAPH_Destroy(uint8_t*, ObjData* rec) {
  GraphData* g = reinterpret_cast<GraphData*>(rec);
  // Only a graph that holds the playback gives it back. Without the test on hist, closing one
  // graph would reset the playback of another; without the call, the shared in-use mark would
  // outlive the page.
  if ((g->ext & GX_KEYS) && g->log && g->hist) graph::keyPanelLive(g);
}
