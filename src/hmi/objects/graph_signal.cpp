// Trend graph events: the periodic update (control register, sampling into
// the ring, the file writer, history reading and merging), the key panel and
// the cursor, and the window the date/time pop-up hands over.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/services/sys_services.h"
#include "devices/touch.h"
#include "graphics/util.h"
#include "hmi/objects/graph.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "platform/platform.h"
#include "sysscreens/usrmgr.h"

namespace {

constexpr uint16_t kFirstTimeout = 70, kNextTimeout = 100;
constexpr int kTrdPop = 31;
constexpr int8_t kForward = 1;

// File the playback reads: its date and hour.
struct FileStamp {
  int year, month, day, hour;
} g_file;

// A one-point step (">" or "<") under way: the window as it was before the
// key, and the points it holds once the step made room for the new one. A
// step that finds no row beyond the window's edge gives the window back
// whole and marks the end of the data on that side.
struct Step {
  bool active;
  bool newer;
  uint16_t base;
  uint16_t pointsLoaded, firstIndex, lastIndex;
  uint32_t start, end;
  uint16_t slot;        // where the step's point goes
  TrendHistPoint held;  // what that place held before
} g_step;

// The search for a window's start has met a row before it: the rows from
// there on are read forward, never stepped back again.
bool g_passedStart;

bool hourly(const uint8_t* def) { return ObjDef_Byte(def, GD_UNIT) == 2; }

// The interval's value in its unit, read again from its register when it has
// one; at least 1.
uint32_t intervalValue(const uint8_t* def, GraphData* g) {
  uint32_t v = ObjDef_Word(def, GD_INTERVAL);
  if (g->ext & GX_INTERVAL_REG) {
    uint16_t r = 0;
    SYS_ReadReg(&r, g->intervalLink, 2);
    v = r;
    g->interval = graph::intervalCounts(def, v);
  }
  return std::max<uint32_t>(v, 1);
}

// Playback interval in seconds.
uint32_t intervalSeconds(const uint8_t* def, GraphData* g) {
  const uint32_t v = intervalValue(def, g);
  switch (ObjDef_Byte(def, GD_UNIT)) {
    case 2: return v;
    case 3: return v * 60;
    default: return v * 3600;
  }
}

int rowLength(const GraphData* g) { return TrendRowLength(g->pens); }

TrendDate startDate(const GraphData* g) { return TrendDate{g->startYear, g->startMonth, g->startDay}; }
TrendTime startTime(const GraphData* g) { return TrendTime{g->startHour, g->startMinute, g->startSecond}; }
TrendDate endDate(const GraphData* g) { return TrendDate{g->endYear, g->endMonth, g->endDay}; }
TrendTime endTime(const GraphData* g) { return TrendTime{g->endHour, g->endMinute, g->endSecond}; }
uint32_t startSeconds(const GraphData* g) { return Conversion_to_UTC_Time_func(startDate(g), startTime(g)); }
uint32_t endSeconds(const GraphData* g) { return Conversion_to_UTC_Time_func(endDate(g), endTime(g)); }

struct Stamp {
  TrendDate date;
  TrendTime time;
};

Stamp fromSeconds(int64_t s) {
  const time_t t = static_cast<time_t>(std::max<int64_t>(s, 0));
  struct tm tm {};
  {
    PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
    gmtime_r(&t, &tm);
  }
  return Stamp{TrendDate{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
                         static_cast<uint8_t>(tm.tm_mday)},
               TrendTime{static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
                         static_cast<uint8_t>(tm.tm_sec)}};
}

// The window's start or end from seconds since 1970.
void setWindow(GraphData* g, int64_t s, bool start) {
  const Stamp st = fromSeconds(s);
  (start ? g->startYear : g->endYear) = st.date.year;
  (start ? g->startMonth : g->endMonth) = st.date.month;
  (start ? g->startDay : g->endDay) = st.date.day;
  (start ? g->startHour : g->endHour) = st.time.hour;
  (start ? g->startMinute : g->endMinute) = st.time.minute;
  (start ? g->startSecond : g->endSecond) = st.time.second;
}
void setStart(GraphData* g, int64_t s) { setWindow(g, s, true); }
void setEnd(GraphData* g, int64_t s) { setWindow(g, s, false); }

// The read record's path: the base name and the file of g_file.
void buildPath(const uint8_t* def, GraphData* g) {
  TrendReadRec* h = g->hist;
  const void* base = g->extBlock ? PGM_Text(UTIL_GetDword(g->extBlock + GE_BASE)) : nullptr;
  if (base && (PGM_UnicodePresent ? UTIL_GetWord(base) : *static_cast<const uint8_t*>(base)) == '\\')
    base = static_cast<const uint8_t*>(base) + (PGM_UnicodePresent ? 2 : 1);
  char* end = ConvertName(h->path, base, TREND_PATH - 1 - 16);
  const int y = g_file.year % 100;
  if (hourly(def)) std::snprintf(end, 16, "%02d\\%02d%02d%02d.csv", y, g_file.month, g_file.day, g_file.hour);
  else std::snprintf(end, 16, "%02d\\%02d%02d%02d.csv", y, y, g_file.month, g_file.day);
}

void fileOf(const Stamp& s) { g_file = FileStamp{s.date.year, s.date.month, s.date.day, s.time.hour}; }

// Byte offset of the row of a time in its file.
uint32_t rowOffset(const uint8_t* def, GraphData* g, const TrendTime& t) {
  uint32_t elapsed;
  if (hourly(def)) elapsed = t.minute * 60u + t.second;
  else if (ObjDef_Byte(def, GD_UNIT) == 3) elapsed = t.hour * 60u + t.minute;
  else elapsed = t.hour;
  return g->hist->headerLength + static_cast<uint32_t>(rowLength(g)) * (elapsed / intervalValue(def, g));
}

// Files from the one of time a to the one of time b.
uint16_t filesBetween(const uint8_t* def, int64_t a, int64_t b) {
  const int64_t unit = hourly(def) ? 3600 : 86400;
  return static_cast<uint16_t>(std::max<int64_t>(0, b / unit - a / unit));
}

uint16_t chunk(const GraphData* g) { return static_cast<uint16_t>(g->hist->rowsPerRead * rowLength(g)); }

// What every navigation does before reading the row at time s.
void beginRead(const uint8_t* def, GraphData* g, int64_t s) {
  TrendReadRec* h = g->hist;
  intervalValue(def, g);
  Stamp st = fromSeconds(s);
  fileOf(st);
  buildPath(def, g);
  h->playError = 0;
  h->rowsSummed = 0;
  h->flags &= static_cast<uint8_t>(~TRF_ROWS_PENDING);
  h->timeout = kFirstTimeout;
  h->tick = sysTic;
  h->spinnerStep = 0;
  h->seekFromEnd = h->startOfFile = 0;
  h->offset = rowOffset(def, g, st.time);
  g_passedStart = false;
  h->readComplete = 0;
  // A load starts with neither end mark: the marks of the last load were
  // checked when its key was taken, and a missing file met with a mark
  // still standing would never end this one.
  g->log->status &= static_cast<uint8_t>(~(HS_NO_OLDER | HS_NO_NEWER));
  g->log->status |= HS_LOADING | HS_BUSY;
}

// A whole window from `start` to `end`.
void reload(const uint8_t* def, GraphData* g, int64_t start, int64_t end, uint8_t nav) {
  TrendReadRec* h = g->hist;
  g_step.active = false;
  setStart(g, start);
  setEnd(g, end);
  beginRead(def, g, start);
  h->pointsLoaded = h->firstIndex = h->lastIndex = 0;
  h->direction = kForward;
  h->writeAtFirst = 0;
  h->flags |= TRF_TAKE_START | TRF_TAKE_END | TRF_SEARCH_START;
  h->filesLeft = filesBetween(def, start, end);
  h->targetPoints = static_cast<uint16_t>(graph::windowPoints(g));
  h->requestLength = chunk(g);
  g->log->lastNav = nav;
}

// ---- Merging -------------------------------------------------------------------

int digits(const uint8_t* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] >= '0' && p[i] <= '9' ? p[i] - '0' : 0);
  return v;
}

// Whether a row starts with a stamp of the trend file's own form
// ("dd-mm-yyyy,hh:mm:ss AM,"), its fields in range. A row of another
// layout (a file of another pen count, rows cut in the middle and written
// on) or damaged bytes has none, and its date and values mean nothing.
bool stamped(const uint8_t* r) {
  static const char kForm[] = "99-99-9999,99:99:99 ?M,";
  for (int i = 0; kForm[i]; ++i) {
    const char f = kForm[i];
    const uint8_t c = r[i];
    if (f == '9' ? (c < '0' || c > '9') : f == '?' ? (c != 'A' && c != 'P') : c != static_cast<uint8_t>(f))
      return false;
  }
  const int day = digits(r + TREND_COL_DAY, 2), month = digits(r + TREND_COL_MONTH, 2);
  const int hour = digits(r + TREND_COL_HOUR, 2);
  return day >= 1 && day <= 31 && month >= 1 && month <= 12 && hour <= 12 &&
         digits(r + TREND_COL_MINUTE, 2) < 60 && digits(r + TREND_COL_SECOND, 2) < 60;
}

struct Row {
  Stamp at;
  int32_t pen[GRAPH_MAX_PENS];
};

Row parse(const uint8_t* r, int pens) {
  Row row{};
  row.at.date.day = static_cast<uint8_t>(digits(r + TREND_COL_DAY, 2));
  row.at.date.month = static_cast<uint8_t>(digits(r + TREND_COL_MONTH, 2));
  row.at.date.year = static_cast<uint16_t>(digits(r + TREND_COL_YEAR, 4));
  int hour = digits(r + TREND_COL_HOUR, 2) % 24;
  const bool pm = r[TREND_COL_AMPM] == 'P';
  if (pm && hour != 12) hour += 12;
  if (!pm && hour == 12) hour = 0;
  row.at.time.hour = static_cast<uint8_t>(hour % 24);
  row.at.time.minute = static_cast<uint8_t>(digits(r + TREND_COL_MINUTE, 2));
  row.at.time.second = static_cast<uint8_t>(digits(r + TREND_COL_SECOND, 2));
  for (int p = 0; p < pens; ++p) {
    const uint8_t* v = r + TREND_COL_PEN + 7 * p;
    row.pen[p] = v[0] == '-' ? -digits(v + 1, 5) : digits(v, 6);
  }
  return row;
}

uint32_t seconds(const Stamp& s) { return Conversion_to_UTC_Time_func(s.date, s.time); }

// Point being summed.
struct Sum {
  int64_t pen[GRAPH_MAX_PENS];
  TrendHistPoint point;
  uint16_t prevLast;
  Stamp lastRow;
} g_sum;

void finishPoint(GraphData* g, int divisor) {
  TrendReadRec* h = g->hist;
  const int points = graph::windowPoints(g);
  // A pen is a 16-bit register, signed or not (-32,768 to 65,535 as the
  // writer prints it); a value beyond that (a file of another writer, up to
  // -99,999 or 999,999) is taken at that bound, never wrapped round to the
  // far side of the chart.
  for (int p = 0; p < g->pens; ++p)
    g_sum.point.pen[p] =
        static_cast<int16_t>(std::clamp<int64_t>(divisor ? g_sum.pen[p] / divisor : 0, INT16_MIN, UINT16_MAX));
  h->rowsSummed = 0;
  h->flags &= static_cast<uint8_t>(~TRF_ROWS_PENDING);
  ++h->pointsLoaded;
  const uint16_t at = h->writeAtFirst ? h->firstIndex : h->lastIndex;
  HisData[at % points] = g_sum.point;
  g_sum.prevLast = h->lastIndex;
  h->lastIndex = static_cast<uint16_t>((h->lastIndex + h->direction + points) % points);
}

// A step that found no row beyond the window: the window as it was, and
// the end of the data on that side.
uint16_t undoStep(GraphData* g) {
  TrendReadRec* h = g->hist;
  TrendLogRec* log = g->log;
  HisData[g_step.slot] = g_step.held;
  h->pointsLoaded = g_step.pointsLoaded;
  h->firstIndex = g_step.firstIndex;
  h->lastIndex = g_step.lastIndex;
  h->targetPoints = g_step.pointsLoaded;
  h->rowsSummed = 0;
  h->flags &= static_cast<uint8_t>(
      ~(TRF_ROWS_PENDING | TRF_TAKE_START | TRF_TAKE_END | TRF_SEARCH_START | TRF_SEARCH_END));
  setStart(g, g_step.start);
  setEnd(g, g_step.end);
  h->spinnerOn = 0;
  log->status &= static_cast<uint8_t>(~(HS_NO_OLDER | HS_NO_NEWER | HS_LOADING | HS_BUSY));
  log->status |= HS_REDRAW | (g_step.newer ? HS_NO_NEWER : HS_NO_OLDER);
  return OBJ_RES_CHANGED;
}

// The whole window is in: show it.
uint16_t completeWindow(GraphData* g) {
  TrendReadRec* h = g->hist;
  TrendLogRec* log = g->log;
  if (g_step.active) {
    g_step.active = false;
    if (h->pointsLoaded <= g_step.base) return undoStep(g);
  }
  // The end is taken from the last row only when the window holds one: a
  // file of its header alone (or none) keeps the end asked for, never the
  // row of an earlier window or 1 January 1970.
  if ((h->flags & TRF_TAKE_END) && h->pointsLoaded) {
    setEnd(g, seconds(g_sum.lastRow));
    h->flags &= static_cast<uint8_t>(~TRF_TAKE_END);
  }
  if (h->direction == kForward) h->lastIndex = static_cast<uint16_t>(h->pointsLoaded ? h->pointsLoaded - 1 : 0);
  log->status |= HS_REDRAW;
  h->spinnerOn = 0;
  log->status &= static_cast<uint8_t>(~(HS_NO_OLDER | HS_NO_NEWER | HS_LOADING | HS_BUSY));
  h->targetPoints = h->pointsLoaded;
  return OBJ_RES_CHANGED;
}

// No files are left: a partial point ends, the window end is checked.
uint16_t endOfFiles(const uint8_t* def, GraphData* g) {
  TrendReadRec* h = g->hist;
  if ((h->flags & TRF_ROWS_PENDING) && h->rowsSummed) finishPoint(g, h->rowsSummed);
  if (h->flags & TRF_SEARCH_END) {
    // Only a point this step took is taken back: a read that found no row
    // beyond the window leaves the window's own points alone.
    const bool taken = g_step.active ? h->pointsLoaded > g_step.base : h->pointsLoaded > 0;
    if (taken && seconds(g_sum.lastRow) > endSeconds(g) && h->offsetUsed > h->headerLength) {
      // The last point ran past the window: read it again one row earlier.
      --h->pointsLoaded;
      h->lastIndex = g_sum.prevLast;
      h->offset = h->offsetUsed - static_cast<uint32_t>(rowLength(g));
      h->requestLength = static_cast<uint16_t>(std::min<int>(h->rowsPerPoint, h->rowsPerRead) * rowLength(g));
      return 0;
    }
    h->flags &= static_cast<uint8_t>(~TRF_SEARCH_END);
  }
  (void)def;
  return completeWindow(g);
}

void nextFile(const uint8_t* def, GraphData* g) {
  TrendReadRec* h = g->hist;
  --h->filesLeft;
  h->offset = static_cast<uint32_t>(graph::windowPoints(g)) * static_cast<uint32_t>(rowLength(g));
  h->startOfFile = 1;
  h->seekFromEnd = 0;
  if (hourly(def) && ++g_file.hour < 24) {
  } else {
    g_file.hour = 0;
    if (++g_file.day > TrendDaysOfMonth(g_file.month, g_file.year)) {
      g_file.day = 1;
      if (++g_file.month > 12) {
        g_file.month = 1;
        ++g_file.year;
      }
    }
  }
  buildPath(def, g);
  h->requestLength = chunk(g);
  h->readComplete = 0;
}

}  // namespace

// Merges the chunk a read delivered into the window (also the benchmark's
// measure of the playback).
uint16_t graph::merge(const uint8_t* def, GraphData* g) {
  TrendReadRec* h = g->hist;
  const int L = rowLength(g);
  const int rows = static_cast<int>(std::min<uint32_t>(h->transferred, TREND_READ_BYTES)) / L;
  const uint32_t start = startSeconds(g);
  const int rpp = std::max<int>(h->rowsPerPoint, 1);
  for (int i = 0; i < rows && h->pointsLoaded < h->targetPoints; ++i) {
    // A row without a stamp of its own is not taken: no point, no window
    // start or end from it.
    if (!stamped(TrendReadBuff + i * L)) continue;
    const Row row = parse(TrendReadBuff + i * L, g->pens);
    if (h->flags & TRF_SEARCH_START) {
      if (i == 0 && !g_passedStart && seconds(row.at) > start) {
        if (h->offsetUsed > h->headerLength) {
          // Step back until the first row is not after the window start: by
          // as many rows as lie between them at one a sample (a file begun
          // later than its hour, or with rows missing, has them further
          // back than their times give), so a search takes a few reads,
          // not one a row. Rows it passes before the start are read over.
          const uint32_t back =
              static_cast<uint32_t>(std::max<int64_t>(1, (seconds(row.at) - start) / intervalSeconds(def, g))) *
              static_cast<uint32_t>(L);
          h->offset = h->offsetUsed > h->headerLength + back ? h->offsetUsed - back : h->headerLength;
          if (h->offset == h->headerLength) g_passedStart = true;
          h->requestLength = static_cast<uint16_t>(std::max<uint32_t>(h->transferred / L * L, L));
          return 0;
        }
        g_passedStart = true;  // the file's first row: nothing lies before it
      }
      // Rows before the window start are passed over: on a day whose clock
      // was set back the file holds an hour twice, and the row its place
      // gives lies that much before the start.
      if (seconds(row.at) < start) {
        g_passedStart = true;
        continue;
      }
      h->flags &= static_cast<uint8_t>(~TRF_SEARCH_START);
    }
    // A step takes only rows beyond the window's edge: a row the window
    // already holds (the file's last row, read for a row past its end) is
    // no newer or older point.
    if (g_step.active && (g_step.newer ? seconds(row.at) <= g_step.end : seconds(row.at) >= g_step.start)) continue;
    if (h->flags & TRF_TAKE_START) {
      setStart(g, seconds(row.at));
      h->flags &= static_cast<uint8_t>(~TRF_TAKE_START);
    }
    if (h->rowsSummed == 0) {
      g_sum.point = TrendHistPoint{};
      std::fill(std::begin(g_sum.pen), std::end(g_sum.pen), 0);
    }
    for (int p = 0; p < g->pens; ++p) g_sum.pen[p] += row.pen[p];
    // A point takes the time of its middle row, and until then that of its
    // first: a point the rows end in before its middle has a time too.
    if (h->rowsSummed == 0 || h->rowsSummed == rpp / 2) {
      const int hour = row.at.time.hour;
      g_sum.point.hour = static_cast<uint8_t>(hour % 12 == 0 ? 12 : hour % 12);
      g_sum.point.pm = hour >= 12 ? 1 : 0;
      g_sum.point.minute = row.at.time.minute;
      g_sum.point.second = row.at.time.second;
      g_sum.point.day = row.at.date.day;
      g_sum.point.month = row.at.date.month;
      g_sum.point.year = row.at.date.year;
    }
    g_sum.lastRow = row.at;
    ++h->rowsSummed;
    h->flags |= TRF_ROWS_PENDING;
    if (h->rowsSummed >= rpp) finishPoint(g, rpp);
  }
  if (h->pointsLoaded < h->targetPoints && rows == h->rowsPerRead && h->offsetUsed + h->transferred < h->size) {
    h->offset = h->offsetUsed + h->transferred;
    h->requestLength = chunk(g);
    return 0;
  }
  if (h->filesLeft == 0 || h->pointsLoaded >= h->targetPoints) return endOfFiles(def, g);
  nextFile(def, g);
  return 0;
}

namespace {

// A file that does not exist while loading.
uint16_t missingFile(const uint8_t* def, GraphData* g) {
  TrendReadRec* h = g->hist;
  TrendLogRec* log = g->log;
  if (log->status & (HS_NO_OLDER | HS_NO_NEWER)) return 0;
  if (h->filesLeft) {
    nextFile(def, g);
    h->lastResult = 0;
    return 0;
  }
  if (h->rowsSummed || h->pointsLoaded) {
    h->lastResult = 0;
    return endOfFiles(def, g);
  }
  if (g_step.active) {
    g_step.active = false;
    if (g_step.pointsLoaded) {
      h->lastResult = 0;
      return undoStep(g);
    }
  }
  log->status &= static_cast<uint8_t>(~(HS_LOADING | HS_BUSY));
  h->spinnerOn = 0;
  if (log->lastNav < 2) log->status |= HS_NO_NEWER;
  else log->status |= HS_NO_OLDER;
  return OBJ_RES_CHANGED;
}

// ---- Live sampling ---------------------------------------------------------------

void restartTrend(const uint8_t* def, GraphData* g) {
  g->noGap = 1;
  graph::count(g) = 0;
  g->running = 1;
  g->restartTimer = 1;
  g->columns = 0;
  graph::writeIndex(g) = 0;
  g->readIndex = 0;
  if (g->ext & GX_INTERVAL_REG) intervalValue(def, g);
  graph::saveHead(g);
}

void advance(GraphData* g) {
  graph::writeIndex(g) = static_cast<uint16_t>((graph::writeIndex(g) + 1u) % g->ringSize);
  graph::count(g) = static_cast<uint16_t>(std::min<uint32_t>(graph::count(g) + 1u, g->ringSize - 1));
}

void takeSample(const uint8_t* def, GraphData* g) {
  if (!g->noGap) {
    graph::slot(g, 0, graph::writeIndex(g)) = GRAPH_GAP;
    graph::saveSlot(g, 0, graph::writeIndex(g));
    advance(g);
    g->noGap = 1;
  }
  const uint32_t w = graph::writeIndex(g);
  for (int p = 0; p < g->pens; ++p) {
    int32_t v = 0;
    SYS_ReadReg(&v, g->pen[p], 4);
    graph::slot(g, p, w) = graph::scale(def, g, v);
    graph::saveSlot(g, p, w);
    if (g->log) g->log->raw[p] = v;
  }
  if (TrendLogRec* log = g->log) {
    log->second = static_cast<uint8_t>(SysReg(SR_CLOCK));
    log->minute = static_cast<uint8_t>(SysReg(SR_CLOCK_MINUTE));
    log->hour = static_cast<uint8_t>(SysReg(SR_CLOCK_HOUR));
    log->day = static_cast<uint8_t>(SysReg(SR_CLOCK_DAY));
    log->month = static_cast<uint8_t>(SysReg(SR_CLOCK_MONTH));
    log->year = static_cast<uint8_t>(SysReg(SR_CLOCK_YEAR) % 100);
    log->baseName = UTIL_GetDword(g->extBlock + GE_BASE);
    log->period = ObjDef_Byte(def, GD_UNIT);
    TrendLog_AddSample(log);
  }
  advance(g);
  graph::saveHead(g);
}

void readBlock(const uint8_t* def, GraphData* g) {
  const int width = ObjDef_Byte(def, GD_PEN0 + 6);
  const int max = static_cast<int16_t>(ObjDef_Dword(def, GD_MAX));
  const int min = static_cast<int16_t>(ObjDef_Dword(def, GD_MIN));
  for (int p = 0; p < g->pens; ++p) {
    uint8_t raw[2 * GRAPH_BLOCK] = {};
    SYS_ReadReg(raw, g->pen[p], sizeof raw);
    for (int k = 0; k < GRAPH_BLOCK; ++k) {
      uint16_t s = UTIL_U16Scale(static_cast<int16_t>(UTIL_GetWord(raw + 2 * k)), width, max, min, g->plotH);
      graph::slot(g, p, static_cast<uint32_t>(k)) = s ? s : 1;
    }
    SYS_ModLink(g->pen[p], ((g->columns + GRAPH_BLOCK) & 0xFFF) * 16);
  }
  g->readIndex = 1;
}

uint16_t sample(const uint8_t* def, GraphData* g) {
  const uint8_t flags = ObjDef_Byte(def, GD_FLAGS);
  const bool block = flags & GF_BLOCK;
  if (SYS_RunMode() == 0) {
    g->noGap = 0;
    g->restartTimer = 1;
    return 0;
  }
  uint8_t trigger = 0;
  SYS_ReadReg(&trigger, g->trigger, 1);
  if (!g->running && trigger) {
    restartTrend(def, g);
  } else if (g->running && !trigger) {
    g->running = 0;
    if (block)
      for (int p = 0; p < g->pens; ++p) SYS_ModLink(g->pen[p], 0);
  }
  if (!g->running || (g->columns >= g->plotW && !(flags & GF_SCROLL))) return 0;
  if (block) {
    if (g->readIndex) return 0;
    readBlock(def, g);
    return OBJ_RES_CHANGED;
  }
  const uint16_t now = sysTic;
  if (g->restartTimer) {
    g->restartTimer = 0;
    g->elapsed = 0;
    g->lastTick = now;
  } else {
    g->elapsed += static_cast<uint16_t>(now - g->lastTick);
    g->lastTick = now;
    if (g->elapsed < g->interval) return 0;
    // The part of the pass past the sample's moment counts towards the next
    // one, so samples keep their period however seldom the loop passes (a
    // whole interval missed is not made up).
    g->elapsed = g->interval ? (g->elapsed - g->interval) % g->interval : 0;
  }
  takeSample(def, g);
  return OBJ_RES_CHANGED;
}

// ---- Update ------------------------------------------------------------------------

uint16_t update(const uint8_t* def, GraphData* g, uint32_t arg) {
  uint16_t res = 0;
  bool forced = arg != 0;
  const uint8_t flags = ObjDef_Byte(def, GD_FLAGS);
  if (g->control) {
    int colour;
    const bool visible = OBJ_ControlRule(def, g->control, &colour) & OA_VISIBLE;
    if (!visible && (g->head.state & OS_VISIBLE)) {
      g->head.state &= static_cast<uint16_t>(~OS_VISIBLE);
      return OBJ_RES_HIDE | OBJ_RES_CHANGED;
    }
    if (visible && !(g->head.state & OS_VISIBLE)) {
      g->head.state |= OS_VISIBLE;
      res = OBJ_RES_SHOW | OBJ_RES_CHANGED;
      forced = true;
    }
  }
  if (g->firstUpdate) {
    g->firstUpdate = 0;
    uint8_t trigger = 0;
    SYS_ReadReg(&trigger, g->trigger, 1);
    if ((flags & GF_RESUME) && trigger) {
      g->running = 1;
      g->restartTimer = 1;
      if (g->log) TrendLogToCF_Start(g->log);
    }
  }
  if (g->log) TrendLogToCF_Scanner(g->log);
  TrendLogRec* log = g->log;
  if (g->ext & GX_KEYS) {
    if (!fHisUsed && log->keys[KEY_PAUSE].state == KS_DISABLED) {
      log->keys[KEY_PAUSE].state = KS_UP;
      log->dirty |= KD_PAUSE;
      res |= OBJ_RES_CHANGED;
    } else if (fHisUsed && !g->hist && log->keys[KEY_PAUSE].state == KS_UP) {
      log->keys[KEY_PAUSE].state = KS_DISABLED;
      log->dirty |= KD_PAUSE;
      res |= OBJ_RES_CHANGED;
    }
  }
  TrendReadRec* h = g->hist;
  if (h) {
    TrendReadCF_Scanner(h);
    if (h->lastResult == CF_NO_FILE) {
      res |= missingFile(def, g);
    } else if (h->lastResult != 0 && h->lastResult != -3 && h->lastResult != h->lastShown) {
      h->lastShown = h->lastResult;
      h->spinnerOn = 0;
      log->status &= static_cast<uint8_t>(~HS_BUSY);
      res |= OBJ_RES_CHANGED;
    }
  }
  if (forced) {
    if (flags & GF_BLOCK) {
      for (int p = 0; p < g->pens; ++p) SYS_ModLink(g->pen[p], 0);
      if (g->columns) {
        g->readIndex = 0;
        return res | OBJ_RES_CHANGED;
      }
    } else {
      g->columns = 0;
      const uint32_t back = std::min<uint32_t>(graph::count(g), static_cast<uint32_t>(std::max<int>(g->plotW, 0)));
      g->readIndex = (graph::writeIndex(g) + g->ringSize - back) % g->ringSize;
      return res | (graph::count(g) ? OBJ_RES_CHANGED : 0) | (arg ? OBJ_RES_CHANGED : 0);
    }
  }
  if (h) {
    // The spinner turns while something is still to be read: a read given
    // up (its message shown) leaves nothing to wait for, and a spinner
    // would cover the message.
    if ((log->status & HS_LOADING) && (h->active || h->requestLength) &&
        static_cast<uint16_t>(sysTic - h->tick) >= h->timeout) {
      h->tick = sysTic;
      h->timeout = kNextTimeout;
      h->spinnerOn = 1;
      res |= OBJ_RES_CHANGED;
    }
    if (h->readComplete) {
      h->readComplete = 0;
      h->spinnerOn = 1;
      res |= OBJ_RES_CHANGED | graph::merge(def, g);
    }
  }
  return res | sample(def, g);
}

// ---- Touches -----------------------------------------------------------------------

bool inRect(const GdiRect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

bool inPlot(const GraphData* g, int x, int y) {
  const GdiRect& p = g->head.value;
  return x >= p.left && x <= p.right && y >= p.top && y <= p.bottom;
}

uint16_t press(const uint8_t* def, GraphData* g, uint32_t arg) {
  if (!UserGotAccess(ObjDef_Access(def))) {
    TCH_Beep(BEEP_LONGEST);
    return OBJ_RES_DENIED | OBJ_RES_RELEASE;
  }
  USRMGR_resetTimeout();
  if (!(g->ext & GX_KEYS)) return 0;
  TrendLogRec* log = g->log;
  const int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  const bool history = log->mode == PANEL_HISTORY;
  static const uint8_t kBit[TREND_KEYS] = {KD_FFWD, KD_FWD, KD_PLAY, KD_PAUSE, KD_BACK, KD_FBACK, KD_OPEN};
  static const int kOrder[] = {KEY_FWD, KEY_BACK, KEY_FFWD, KEY_FBACK, KEY_OPEN, KEY_PLAY, KEY_PAUSE};
  for (int k : kOrder) {
    TrendKey& key = log->keys[k];
    if (!inRect(key.rect, x, y) || key.state == KS_DISABLED) continue;
    switch (k) {
      case KEY_FWD: case KEY_FFWD:
        if (log->status & HS_LOADING) continue;
        if (log->status & HS_NO_NEWER) {
          TCH_Beep(BEEP_LONGEST);
          return 0;
        }
        break;
      case KEY_BACK: case KEY_FBACK:
        if (log->status & HS_LOADING) continue;
        if (log->status & HS_NO_OLDER) {
          TCH_Beep(BEEP_LONGEST);
          return 0;
        }
        break;
      case KEY_OPEN:
        if (log->status & HS_BUSY) continue;
        break;
      case KEY_PLAY:
        if (!history || (log->status & HS_BUSY)) continue;
        break;
      case KEY_PAUSE:
        if (history || fHisUsed) continue;
        break;
      default: break;
    }
    key.state = KS_PRESSED;
    log->dirty |= kBit[k];
    TCH_Beep(BEEP_CLICK);
    return OBJ_RES_CHANGED;
  }
  if (history && log->cursorShown && inPlot(g, x, y)) {
    log->cursorX = static_cast<uint16_t>(x);
    log->status |= HS_CURSOR_MOVED;
    int32_t v = 0;
    TCH_Ctrl(TCH_CTRL_TRACK, &v);
    return OBJ_RES_CHANGED;
  }
  return 0;
}

uint16_t pause(const uint8_t* def, GraphData* g) {
  TrendLogRec* log = g->log;
  g_step.active = false;
  HistReadConfig = TrendReadRec{};
  TrendReadRec* h = g->hist = &HistReadConfig;
  log->his = HisData;
  fHisUsed = 1;
  const int L = rowLength(g), points = graph::windowPoints(g);
  h->headerLength = static_cast<uint8_t>(TrendHeaderLength(g->pens));
  h->rowsPerRead = static_cast<uint8_t>(std::min(TREND_READ_BYTES / L, points));
  log->mode = PANEL_HISTORY;
  for (TrendKey& k : log->keys) k.state = KS_UP;
  log->dirty = 0xFF;
  log->cursorX = static_cast<uint16_t>(g->head.value.left);
  log->cursorShown = 0;
  g->endSecond = static_cast<uint8_t>(SysReg(SR_CLOCK));
  g->endMinute = static_cast<uint8_t>(SysReg(SR_CLOCK_MINUTE));
  g->endHour = static_cast<uint8_t>(SysReg(SR_CLOCK_HOUR));
  g->endDay = static_cast<uint8_t>(SysReg(SR_CLOCK_DAY));
  g->endMonth = static_cast<uint8_t>(SysReg(SR_CLOCK_MONTH));
  g->endYear = SysReg(SR_CLOCK_YEAR);
  g->startYear = g->endYear;
  g->startMonth = g->endMonth;
  g->startDay = g->endDay;
  g->startHour = hourly(def) ? g->endHour : 0;
  g->startMinute = g->startSecond = 0;
  intervalValue(def, g);
  h->rowsPerPoint = 1;
  h->targetPoints = static_cast<uint16_t>(points);
  h->filesLeft = 0;
  h->flags = TRF_TAKE_START | TRF_TAKE_END;
  h->seekFromEnd = 1;
  h->offset = static_cast<uint32_t>(points) * static_cast<uint32_t>(L);
  h->direction = kForward;
  h->requestLength = chunk(g);
  h->timeout = kFirstTimeout;
  h->tick = sysTic;
  fileOf(Stamp{startDate(g), startTime(g)});
  buildPath(def, g);
  log->lastNav = 0;
  log->status &= static_cast<uint8_t>(~(HS_SAVED | HS_NO_OLDER | HS_NO_NEWER));
  log->status |= HS_LOADING | HS_BUSY;
  return OBJ_RES_CHANGED;
}

uint16_t act(const uint8_t* def, GraphData* g, int key) {
  TrendLogRec* log = g->log;
  TrendReadRec* h = g->hist;
  if (key == KEY_PAUSE) return pause(def, g);
  if (!h) return 0;
  const int64_t step = intervalSeconds(def, g);
  const int points = graph::windowPoints(g);
  const int64_t rpp = std::max<int>(h->rowsPerPoint, 1);
  const int64_t page = step * rpp * points;
  const int64_t start = startSeconds(g), end = endSeconds(g);
  if (key == KEY_FWD || key == KEY_BACK)
    g_step = Step{true,
                  key == KEY_FWD,
                  0,
                  h->pointsLoaded,
                  h->firstIndex,
                  h->lastIndex,
                  static_cast<uint32_t>(start),
                  static_cast<uint32_t>(end),
                  0,
                  {}};
  switch (key) {
    case KEY_FWD: {
      const int64_t row = end + step;
      setEnd(g, end + rpp * step);
      if (h->pointsLoaded >= points) {
        setStart(g, start + rpp * step);
        --h->pointsLoaded;
        h->firstIndex = static_cast<uint16_t>((h->firstIndex + 1) % points);
      }
      // An empty window's first point is its first and last.
      if (h->pointsLoaded) h->lastIndex = static_cast<uint16_t>((h->lastIndex + 1) % points);
      else h->firstIndex = h->lastIndex = 0;
      beginRead(def, g, row);
      h->direction = 0;
      h->writeAtFirst = 0;
      h->filesLeft = filesBetween(def, row, endSeconds(g));
      h->requestLength = static_cast<uint16_t>(std::min<int64_t>(rpp, h->rowsPerRead) * rowLength(g));
      h->flags |= TRF_TAKE_END | TRF_SEARCH_END;
      log->lastNav = 1;
      g_step.base = h->pointsLoaded;
      g_step.slot = static_cast<uint16_t>(h->lastIndex % points);
      g_step.held = HisData[g_step.slot];
      h->targetPoints = static_cast<uint16_t>(std::min(h->pointsLoaded + 1, points));
      return OBJ_RES_CHANGED;
    }
    case KEY_BACK: {
      const int64_t row = start - step;
      setStart(g, start - rpp * step);
      if (h->pointsLoaded >= points) {
        setEnd(g, end - rpp * step);
        --h->pointsLoaded;
        h->lastIndex = static_cast<uint16_t>((h->lastIndex + points - 1) % points);
      }
      if (h->pointsLoaded) h->firstIndex = static_cast<uint16_t>((h->firstIndex + points - 1) % points);
      else h->firstIndex = h->lastIndex = 0;
      beginRead(def, g, row);
      h->direction = 0;
      h->writeAtFirst = 1;
      h->filesLeft = 0;
      h->requestLength = static_cast<uint16_t>(std::min<int64_t>(rpp, h->rowsPerRead) * rowLength(g));
      h->flags |= TRF_TAKE_START | TRF_SEARCH_START;
      log->lastNav = 4;
      g_step.base = h->pointsLoaded;
      g_step.slot = static_cast<uint16_t>(h->firstIndex % points);
      g_step.held = HisData[g_step.slot];
      h->targetPoints = static_cast<uint16_t>(std::min(h->pointsLoaded + 1, points));
      return OBJ_RES_CHANGED;
    }
    case KEY_FFWD:
      reload(def, g, end + step, end + page, 0);
      return OBJ_RES_CHANGED;
    case KEY_FBACK:
      reload(def, g, start - page, start - 1, 5);
      return OBJ_RES_CHANGED;
    case KEY_PLAY:
      graph::keyPanelLive(g);
      log->keys[KEY_PLAY].state = KS_UP;
      return OBJ_RES_CHANGED;
    case KEY_OPEN:
      OBJM_MorfObj(kTrdPop, nullptr);
      log->cursorShown = 0;
      log->status &= static_cast<uint8_t>(~HS_SAVED);
      return OBJ_RES_MORPH | OBJ_RES_CHANGED;
    default: return 0;
  }
}

uint16_t release(const uint8_t* def, GraphData* g, uint32_t arg) {
  if (!UserGotAccess(ObjDef_Access(def))) return OBJ_RES_RELEASE;
  USRMGR_resetTimeout();
  if (!(g->ext & GX_KEYS)) return 0;
  TrendLogRec* log = g->log;
  const int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  static const uint8_t kBit[TREND_KEYS] = {KD_FFWD, KD_FWD, KD_PLAY, KD_PAUSE, KD_BACK, KD_FBACK, KD_OPEN};
  for (int k = 0; k < TREND_KEYS; ++k) {
    TrendKey& key = log->keys[k];
    if (!inRect(key.rect, x, y) || key.state != KS_PRESSED) continue;
    key.state = KS_UP;
    log->dirty |= kBit[k];
    // Its page closing under the finger: the key comes up and does nothing.
    if (OBJM_LettingGo()) return OBJ_RES_CHANGED;
    return act(def, g, k) | OBJ_RES_CHANGED;
  }
  if ((OBJM_LettingGo() || inPlot(g, x, y)) && (log->status & HS_CURSOR_MOVED) && log->mode == PANEL_HISTORY) {
    int32_t v = 0;
    TCH_Ctrl(TCH_CTRL_NORMAL, &v);
  }
  return 0;
}

// The pop-up's window: start and end are in the record.
uint16_t window(const uint8_t* def, GraphData* g) {
  TrendReadRec* h = g->hist;
  if (!h) return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
  const TrendDate sd = startDate(g), ed = endDate(g);
  const TrendTime st = startTime(g), et = endTime(g);
  const bool hourlyFiles = hourly(def);
  TrendTime diff{};
  const int days = DateDiff(sd, st, ed, et);
  const int hours = hourlyFiles ? TimeDiff(sd, st, ed, et, &diff) : 0;
  (void)diff;
  fileOf(Stamp{sd, st});
  buildPath(def, g);
  if (days == -1 || (hourlyFiles && hours == -1)) h->playError = 1;
  else if (days > 366) h->playError = 2;
  else h->playError = 0;
  if (h->playError) return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
  const int L = rowLength(g), points = graph::windowPoints(g);
  g_step.active = false;
  beginRead(def, g, startSeconds(g));
  h->filesLeft = filesBetween(def, startSeconds(g), endSeconds(g));
  h->flags |= TRF_TAKE_START | TRF_TAKE_END | TRF_SEARCH_START;
  h->rowsPerRead = static_cast<uint8_t>(std::min(TREND_READ_BYTES / L, points));
  h->requestLength = chunk(g);
  h->pointsLoaded = h->firstIndex = h->lastIndex = 0;
  h->direction = kForward;
  h->writeAtFirst = 0;
  g->log->lastNav = 5;
  // The span in the interval's unit: seconds, minutes or hours.
  const int64_t seconds = static_cast<int64_t>(endSeconds(g)) - startSeconds(g);
  const int64_t span = std::max<int64_t>(0, hourlyFiles ? seconds : ObjDef_Byte(def, GD_UNIT) == 3 ? seconds / 60
                                                                                               : seconds / 3600);
  const int64_t interval = intervalValue(def, g);
  int64_t rpp = hourlyFiles ? (span + interval * points - 1) / (interval * points) : span / interval / points;
  h->rowsPerPoint = static_cast<uint16_t>(std::clamp<int64_t>(rpp, 1, 0xFFFF));
  h->targetPoints = static_cast<uint16_t>(span < points ? span + 1 : points);
  return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
}

}  // namespace

uint16_t GRAPH_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  GraphData* g = reinterpret_cast<GraphData*>(rec);
  switch (code) {
    case OBJ_SIG_UPDATE: return update(def, g, arg);
    case OBJ_SIG_PRESS: return press(def, g, arg);
    case OBJ_SIG_RELEASE: return release(def, g, arg);
    case OBJ_SIG_KEY: return (g->ext & GX_KEYS) ? window(def, g) : 0;
    default: return 0;
  }
}

void GRAPH_SignalResetState() {
  g_file = FileStamp{};
  g_sum = Sum{};
  g_step = Step{};
  g_passedStart = false;
}
