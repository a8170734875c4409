// Trend file writer. A write cycle opens one trend file (making its folder,
// appending, or creating it with its header), writes the pending rows of one
// hour in as few writes as the ring allows, and closes it; cycles repeat
// while rows are pending. Requests go through the trend area of the mailbox,
// one at a time; what a request points at is module data, so a page that
// closes while a request is in flight leaves nothing behind that the media
// side could still write into. The writer always appends to an existing
// file: only a file it creates (or one cut before its header was whole) gets
// the header.
#include "data/trendlog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/services/rtc.h"
#include "data/dpram.h"
#include "data/pgm_sections.h"

uint8_t LogFileBusy;
char LogBasePath[TREND_PATH];
char LogDirPath[TREND_PATH];

namespace {

constexpr int16_t kPending = -2, kOccupied = -3;
constexpr int kGroupKey = 13;  // date, comma and hour (12-hour clock)
constexpr int kSuffix = 13;    // characters of a file name after the base name
constexpr int kPathMax = TREND_PATH - 1;
// Answers of the open phase: 11 wait, 13 .. 18 abandon the write cycle.
constexpr int kWait = 11, kAbandonMkdir = 13, kAbandonAppend = 14, kAbandonCreate = 15;

CfFile LogFileName;
char file_header[50];
char g_data[TREND_RING_BYTES];  // the bytes of the write in flight
char g_junk[TREND_RING_BYTES];  // rows read back from a file's end
constexpr uint32_t kJunkSearch = 65536;  // how far back junk a cut left is searched
uint32_t g_written;
uint16_t g_dataBytes;           // 0: the write in flight is a header
uint16_t g_dataRows;

uintptr_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int16_t result() {
  const DpramClientArea& a = dpram.trend;
  if (Dpram_Idle(a.toggle)) return static_cast<int16_t>(a.result);
  if (SysReg(SR_MEDIA_STATUS) != 0) return static_cast<int16_t>(SysReg(SR_MEDIA_STATUS));
  return kPending;
}

int16_t post(uint8_t sub, uintptr_t w0, uintptr_t w1 = 0, uintptr_t w2 = 0, uintptr_t w3 = 0) {
  return Dpram_AreaPost(dpram.trend, sub, 0, w0, w1, w2, w3);
}

bool notReady(int r) { return r >= 1 && r <= 7; }
// A safe removal holds the request (6 "Operation Suspended", 7 "WAIT -
// Suspending CF"): its own answer is waited for, since it is carried out
// once the removal ends.
bool suspended(int r) { return r == 6 || r == 7; }

int twoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

void endCycle(TrendLogRec* rec) {
  rec->active = 0;
  LogFileBusy = 0;
}

// Rows of one hour of one day: the date and the hour, and the same half of
// the day (10 AM and 10 PM read alike up to the A or P).
bool sameHour(const char* a, const char* b) {
  return std::memcmp(a, b, kGroupKey) == 0 && a[TREND_COL_AMPM] == b[TREND_COL_AMPM];
}

// Hour of a row on the 24-hour clock.
int rowHour(const char* row) {
  int h = twoDigits(row + TREND_COL_HOUR);
  bool pm = row[TREND_COL_AMPM] == 'P';
  if (pm && h != 12) h += 12;
  if (!pm && h == 12) h = 0;
  return h;
}

int mkdirStep(TrendLogRec* rec) {
  const char* end = std::strrchr(LogBasePath, '\\');
  size_t n = end ? static_cast<size_t>(end - LogBasePath) : 0;
  std::memcpy(LogDirPath, LogBasePath, n);
  LogDirPath[n] = 0;
  if (n == 0) {
    rec->state = TLS_APPEND;
    return 0;
  }
  if (post(DPRAM_SUB_MKDIR, ptr(LogDirPath)) == kOccupied) {
    rec->state = TLS_ERROR;
    return kWait;
  }
  rec->state = TLS_MKDIR_WAIT;
  return 0;
}

int abortStep(TrendLogRec* rec) {
  if (rec->state == TLS_ERROR) {
    if (LogFileName.open) {
      if (Dpram_Idle(dpram.trend.toggle) && post(DPRAM_SUB_CLOSE, ptr(&LogFileName)) != kOccupied)
        rec->state = TLS_CLOSE_WAIT;
      return kWait;
    }
    if (SysReg(SR_MEDIA_STATUS) != 0) return kWait;
  } else if (!Dpram_Idle(dpram.trend.toggle)) {
    return kWait;
  }
  rec->openPending = 1;
  rec->state = TLS_MKDIR;
  return mkdirStep(rec);
}

// The header line of a file of that many pens, in out (50 bytes); its length.
int makeHeader(char* out, int pens) {
  int n = std::snprintf(out, 50, "Date,Time");
  for (int p = 1; p <= pens; ++p) n += std::snprintf(out + n, 50 - static_cast<size_t>(n), ",Pen%d", p);
  out[n++] = '\r';
  return n;
}

// A file of this writer that a cut stopped in the middle of a write ends in
// part of a row (or of the header): cut back to its last whole row, so the
// rows that follow keep their places; one without its whole header starts
// again. A cut can also leave a cluster of zeros longer than a row, which
// no row holds: rows with a zero byte at the end go too (at most 64 KiB
// back). A file whose start is not this writer's header is left alone.
void keepWholeRows(TrendLogRec* rec) {
  char header[50], start[50];
  const uint32_t h = static_cast<uint32_t>(makeHeader(header, rec->pens));
  const uint32_t row = rec->rowLength;
  const uint32_t size = LogFileName.size;
  if (!row || size == 0) return;
  const uint32_t look = size < h ? size : h;
  uint32_t got = 0;
  if (_fxe_file_seek(&LogFileName, 0) != FX_SUCCESS ||
      _fxe_file_read(&LogFileName, start, look, &got) != FX_SUCCESS || got != look ||
      std::memcmp(start, header, look) != 0) {
    _fxe_file_relative_seek(&LogFileName, 0, 1);
    return;
  }
  if (size < h) {
    if (_fxe_file_truncate(&LogFileName, 0) == FX_SUCCESS) rec->headerNeeded = 1;
    _fxe_file_relative_seek(&LogFileName, 0, 1);
    return;
  }
  uint32_t end = size - (size - h) % row;
  // Whole rows at the end that hold a zero byte, a chunk of rows at a time.
  const uint32_t lowest = end - h > kJunkSearch ? end - (kJunkSearch / row) * row : h;
  const uint32_t chunk = (sizeof g_data / row) * row;
  bool junk = true;
  while (junk && end > lowest) {
    const uint32_t begin = end - lowest > chunk ? end - chunk : lowest;
    if (_fxe_file_seek(&LogFileName, begin) != FX_SUCCESS ||
        _fxe_file_read(&LogFileName, g_junk, end - begin, &got) != FX_SUCCESS || got != end - begin)
      break;
    for (uint32_t at = got; junk && at >= row; at -= row) {
      if (std::memchr(g_junk + at - row, 0, row)) end -= row;
      else junk = false;
    }
  }
  if (end != size) _fxe_file_truncate(&LogFileName, end);
  _fxe_file_relative_seek(&LogFileName, 0, 1);  // the next write goes at the new end
}

int openStep(TrendLogRec* rec) {
  rec->openCall = 1;
  int16_t r;
  switch (rec->state) {
    case TLS_MKDIR_WAIT:
      r = result();
      if (r == kPending) return 0;
      if (r == CF_OK || r == CF_EXISTS) {
        rec->state = TLS_APPEND;
        return 0;
      }
      if (!suspended(r)) rec->state = notReady(r) ? TLS_NOT_READY : TLS_ERROR;
      return kAbandonMkdir;
    case TLS_APPEND:
      if (post(DPRAM_SUB_OPEN, ptr(&LogFileName), ptr(LogBasePath), CF_OPEN_APPEND) == kOccupied) {
        rec->state = TLS_ERROR;
        return kAbandonAppend;
      }
      rec->state = TLS_APPEND_WAIT;
      return 0;
    case TLS_APPEND_WAIT:
      r = result();
      if (r == kPending) return 0;
      if (r == CF_OK || r == CF_EXISTS) {
        keepWholeRows(rec);
        rec->state = TLS_OPEN;
        return 0;
      }
      if (r == CF_NO_FILE) {
        rec->state = TLS_CREATE;
        return 0;
      }
      if (!suspended(r)) rec->state = notReady(r) ? TLS_NOT_READY : TLS_ERROR;
      return kAbandonAppend;
    case TLS_CREATE:
      if (post(DPRAM_SUB_OPEN, ptr(&LogFileName), ptr(LogBasePath), 2) == kOccupied) {
        rec->state = TLS_ERROR;
        return kAbandonCreate;
      }
      rec->state = TLS_CREATE_WAIT;
      return 0;
    case TLS_CREATE_WAIT:
      r = result();
      if (r == kPending) return 0;
      if (r == CF_OK || r == CF_EXISTS) {
        rec->state = TLS_OPEN;
        rec->headerNeeded = 1;
        return 0;
      }
      if (!suspended(r)) rec->state = r == CF_FILE_OPEN ? TLS_APPEND : notReady(r) ? TLS_NOT_READY : TLS_ERROR;
      return kAbandonCreate;
    case TLS_ERROR: return abortStep(rec);
    default:
      rec->state = TLS_MKDIR;
      return mkdirStep(rec);
  }
}

// Posts a write of n bytes (header when rows is 0).
void postWrite(TrendLogRec* rec, const char* data, uint16_t n, uint16_t rows) {
  std::memcpy(g_data, data, n);
  g_dataBytes = rows ? n : 0;
  g_dataRows = rows;
  if (post(DPRAM_SUB_WRITE, ptr(&LogFileName), ptr(g_data), n, ptr(&g_written)) == kOccupied) {
    rec->state = TLS_ERROR;
    return;
  }
  rec->state = TLS_WRITE_WAIT;
}

// Polls the write in flight and the recovery states: non-zero while busy.
int sendStep(TrendLogRec* rec) {
  switch (rec->state) {
    case TLS_WRITE_WAIT: {
      int16_t r = result();
      if (r == kPending) return 1;
      if (r == CF_OK) {
        if (g_dataBytes) {
          const int rows = TrendRingRows(rec);
          rec->pending = static_cast<uint16_t>(rec->pending - std::min(rec->pending, g_dataBytes));
          rec->groupLeft = static_cast<uint16_t>(rec->groupLeft - std::min(rec->groupLeft, g_dataBytes));
          if (rows) rec->oldest = static_cast<uint16_t>((rec->oldest + g_dataRows) % rows);
        }
        rec->state = TLS_OPEN;
        return 0;
      }
      if (!suspended(r)) rec->state = notReady(r) ? TLS_NOT_READY : TLS_ERROR;
      return 1;
    }
    case TLS_NOT_READY:
      if (SysReg(SR_MEDIA_STATUS) == 0) rec->state = TLS_ERROR;
      return 1;
    case TLS_ERROR:
      abortStep(rec);
      return 1;
    default: return 0;
  }
}

int update(TrendLogRec* rec) {
  if (!rec->active) return 0;
  if (rec->openPending) {
    int r = openStep(rec);
    if (r >= kAbandonMkdir && r <= 18) {
      endCycle(rec);
      return r;
    }
    if (rec->state == TLS_OPEN) rec->openPending = 0;
    return r;
  }
  if (rec->state == TLS_CLOSE_WAIT) {
    if (result() != kPending) endCycle(rec);
    return 0;
  }
  if (sendStep(rec)) return 0;
  if (rec->state != TLS_OPEN) return 0;
  const int rows = TrendRingRows(rec);
  if (rec->headerNeeded) {
    // The header closes its own cycle: the rows follow in the next one.
    rec->headerNeeded = 0;
    rec->groupLeft = 0;
    const int n = makeHeader(file_header, rec->pens);
    postWrite(rec, file_header, static_cast<uint16_t>(n), 0);
  } else if (rec->groupLeft && rows) {
    const uint32_t at = static_cast<uint32_t>(rec->oldest % rows) * rec->rowLength;
    const uint32_t room = static_cast<uint32_t>(rows) * rec->rowLength - at;
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(rec->groupLeft, room));
    postWrite(rec, rec->ring + at, n, static_cast<uint16_t>(n / rec->rowLength));
  } else if (post(DPRAM_SUB_CLOSE, ptr(&LogFileName)) == kOccupied) {
    rec->state = TLS_ERROR;
  } else {
    rec->state = TLS_CLOSE_WAIT;
  }
  return 0;
}

}  // namespace

void TrendLog_ResetState() {
  LogFileBusy = 0;
  LogBasePath[0] = LogDirPath[0] = 0;
  if (LogFileName.open) CF_Close(&LogFileName);
  LogFileName = CfFile{};
  g_dataBytes = g_dataRows = 0;
}

void TrendLogToCF_Start(TrendLogRec* rec) {
  rec->armed = 1;
  rec->state = TLS_MKDIR;
}

char* ConvertName(char* destination, const void* text, int max) {
  int n = 0;
  if (text) {
    for (; n < max; ++n) {
      unsigned c = PGM_UnicodePresent ? UTIL_GetWord(static_cast<const uint8_t*>(text) + 2 * n) & 0xFFu
                                      : static_cast<const uint8_t*>(text)[n];
      if (c <= 3) break;
      destination[n] = c == '/' ? '\\' : static_cast<char>(c);
    }
  }
  destination[n] = 0;
  return destination + n;
}

void Trend_ExpandName(char* path, const TrendStamp& s, bool week) {
  if (!path || !std::strchr(path, '$')) return;
  char out[TREND_PATH];
  int o = 0;
  bool expanded = false;
  for (int i = 0; path[i] && o < kPathMax;) {
    const char c = path[i + 1];
    int value = -1;
    if (path[i] == '$') {
      switch (c) {
        case 'D': value = s.day; break;
        case 'M': value = s.month; break;
        case 'Y': value = s.year % 100; break;
        case 'h': value = s.hour; break;
        case 'm': value = s.minute; break;
        case 's': value = s.second; break;
        case 'W':
          if (week) value = WeekOfYear(s.year, s.month, s.day);
          break;
        default: break;
      }
    }
    if (value >= 0) {
      char d[12];
      int n = std::snprintf(d, sizeof d, "%02d", value);
      for (int k = 0; k < n && o < kPathMax; ++k) out[o++] = d[k];
      i += 2;
      expanded = true;
    } else if (path[i] == '$' && c >= '1' && c <= '4' && path[i + 2] == 'u' && path[i + 3] >= '1' &&
               path[i + 3] <= '8') {
      for (int k = 0; k < path[i + 3] - '0' && o < kPathMax; ++k) out[o++] = '0';
      i += 4;
      expanded = true;
    } else {
      out[o++] = path[i++];
    }
  }
  out[o] = 0;
  if (expanded) std::memcpy(path, out, static_cast<size_t>(o) + 1);
}

void TrendLogExpandName(char* path, const char* row) {
  TrendStamp s;
  s.day = twoDigits(row + TREND_COL_DAY);
  s.month = twoDigits(row + TREND_COL_MONTH);
  s.year = twoDigits(row + TREND_COL_YEAR) * 100 + twoDigits(row + TREND_COL_YEAR + 2);
  s.hour = rowHour(row);
  s.minute = SysReg(SR_CLOCK_MINUTE);
  s.second = SysReg(SR_CLOCK);
  Trend_ExpandName(path, s, false);
}

int LoadTrendEventsToBuffer(TrendLogRec* rec) {
  const int L = rec->rowLength;
  const int rows = TrendRingRows(rec);
  if (!rows) return 0;
  char* row = rec->ring + (rec->writeSlot ? (rec->writeSlot - 1) % rows : 0) * L;
  const int year = rec->year < 96 ? 2000 + rec->year : 1900 + rec->year;
  int hour = rec->hour % 24;
  const char* half = hour >= 12 ? "PM" : "AM";
  hour %= 12;
  if (hour == 0) hour = 12;
  char text[TREND_RING_BYTES];
  int n = std::snprintf(text, sizeof text, "%02d-%02d-%04d,%02d:%02d:%02d %2s", rec->day % 100, rec->month % 100,
                        year, hour, rec->minute % 100, rec->second % 100, half);
  for (int p = 0; p < rec->pens && p < TREND_PENS; ++p) {
    int32_t v = std::clamp<int32_t>(rec->raw[p], -99999, 999999);
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ",%06d", static_cast<int>(v));
  }
  text[n++] = '\r';
  std::memcpy(row, text, static_cast<size_t>(std::min(n, L)));
  return L;
}

void TrendLog_AddSample(TrendLogRec* rec) {
  const int rows = TrendRingRows(rec);
  if (!rows) return;
  rec->writeSlot = static_cast<uint16_t>(rec->writeSlot % rows + 1);
  const int L = LoadTrendEventsToBuffer(rec);
  ++rec->formatted;
  const int full = rows * L;
  if (rec->pending + L > full) {
    rec->pending = static_cast<uint16_t>(full);
    rec->oldest = static_cast<uint16_t>((rec->oldest + 1) % rows);
    if (rec->active) {
      // The dropped row leaves the write cycle's group; when it is the first
      // row of the write in flight (copied, so it still reaches the card),
      // that write's end no longer moves the oldest row past it.
      rec->groupLeft = static_cast<uint16_t>(rec->groupLeft - std::min<int>(rec->groupLeft, L));
      if (rec->state == TLS_WRITE_WAIT && g_dataRows) {
        --g_dataRows;
        g_dataBytes = static_cast<uint16_t>(g_dataBytes - std::min<int>(g_dataBytes, L));
      }
    }
  } else {
    rec->pending = static_cast<uint16_t>(rec->pending + L);
  }
}

int TrendLogToCF_Scanner(TrendLogRec* rec) {
  if (!rec) return 0;
  const int rows = TrendRingRows(rec);
  if (!rec->active && rec->pending && !LogFileBusy && rows) {
    rec->active = 1;
    LogFileBusy = 1;
    const char* row = rec->ring + (rec->oldest % rows) * rec->rowLength;
    // Base name (a leading backslash skipped), then the file name.
    const void* base = PGM_Text(rec->baseName);
    if (base && (PGM_UnicodePresent ? UTIL_GetWord(base) : *static_cast<const uint8_t*>(base)) == '\\')
      base = static_cast<const uint8_t*>(base) + (PGM_UnicodePresent ? 2 : 1);
    char* end = ConvertName(LogBasePath, base, kPathMax - kSuffix);
    std::strcpy(end, rec->period == TREND_PERIOD_HOURLY ? "$Y\\$M$D$h.csv" : "$Y\\$Y$M$D.csv");
    TrendLogExpandName(LogBasePath, row);
    // One hour's rows, up to the end of the ring.
    const int pendingRows = rec->pending / rec->rowLength;
    int group = 1;
    for (int next = rec->oldest % rows + 1; group < pendingRows && next < rows; ++next, ++group)
      if (!sameHour(rec->ring + next * rec->rowLength, row)) break;
    rec->groupLeft = static_cast<uint16_t>(group * rec->rowLength);
    rec->openPending = 1;
    // A file left open by an interrupted cycle is closed first.
    if (LogFileName.open) rec->state = TLS_ERROR;
  }
  return update(rec);
}
