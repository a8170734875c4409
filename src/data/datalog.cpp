// Data logger: groups of registers sampled by period and trigger into one raw
// ring, then written as CSV rows to one file per group and day (or hour)
// through the data-log mailbox area, one request per scan at the most.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "data/alarm.h"
#include "data/dpram.h"
#include "data/media_writer.h"
#include "data/scan_services.h"

namespace {

constexpr int GROUPS = 10;
constexpr uint32_t RAW_BYTES = 40960;
constexpr int ROW_RAW_MAX = 492;
constexpr int LINE_MAX_BYTES = 595;
constexpr int PATH_MAX_CHARS = 511;
constexpr int STAMP_BYTES = 12;
constexpr int NAME_COLUMN = 16;
constexpr uint32_t MIN_LENGTH = 84;
constexpr uint32_t MAGIC = 0x444C4F47u;
constexpr uint32_t WEEK = 604800;
constexpr int16_t PENDING = -2;
constexpr int16_t OCCUPIED = -3;
constexpr uint32_t OPEN_APPEND = 1;
constexpr uint32_t OPEN_NEW = 8;  // replace, archive and system attributes
constexpr int GROUP_HEAD = 44, ITEM_BYTES = 16;
constexpr uint8_t kRawCount[13] = {1, 2, 2, 4, 2, 4, 2, 16, 4, 4, 6, 6, 8};
// Widest text of each item type.
constexpr uint8_t kTextMax[13] = {1, 17, 6, 11, 5, 10, 5, 16, 13, 15, 0, 0, 13};
constexpr int DATE_MAX = 11, TIME_MAX = 11;
enum ItemType { T_BIT = 0, T_BINARY = 1, T_FLOAT = 8, T_DATE = 10, T_TIME = 11, T_DOUBLE = 12 };

// Writer states.
enum : int {
  WS_MEDIA = 0, WS_NEXT = 1, WS_MKDIR = 2, WS_MKDIR_DONE = 3, WS_APPEND = 4, WS_APPEND_DONE = 5,
  WS_CREATE = 6, WS_CREATE_DONE = 7, WS_HEADER = 8, WS_HEADER_DONE = 9, WS_ROW = 10, WS_ITEMS = 11,
  WS_WRITE = 12, WS_WRITE_DONE = 13, WS_CLOSE = 14, WS_CLOSE_DONE = 15, WS_RESUME = 16,
};

struct LogItem {
  uint32_t reg;
  uint8_t type;
  const uint8_t* name;
  uint16_t nameLength;
  // The value's bytes in the register file, resolved once for a plain
  // register address (external objects and IEC variables move: resolved at
  // every sample).
  const uint8_t* fixed;
  // Items from this one on whose bytes follow each other in the register
  // file, and their bytes: copied as one block.
  uint16_t run, runBytes;
};

struct LogRun {
  uint16_t status, fill;
  uint32_t lastPeriodic;
  uint8_t lastTrigger;
  uint32_t share;  // offset of the group's share in LogRawBuf
  uint16_t shareSize, writeIndex, readIndex, bytes, rows;
  uint16_t rowSize, capacity;
  char path[512];
  uint16_t folderEnd;
  uint8_t newFile;
  char current[16];  // current file name, empty before the first
  // The oldest row's text as its last write put it into the file: where it
  // starts and its length (0: none). Kept until the row's close succeeds, so
  // a write or close answered with a failure (a request held through a safe
  // removal, carried out after all) is found on the card and not written again.
  uint32_t sentAt;
  uint16_t sentLen;
  // From the table.
  uint32_t trigger, statusReg, period;
  uint8_t daily, dateCode, timeCode;
  uint16_t itemCount;
  LogItem items[ROW_RAW_MAX];
};

const uint8_t* pLogCfg;  // table body, null when no valid table is set up
int groupCount;
LogRun LogRun_[GROUPS];
uint8_t LogRawBuf[RAW_BYTES];
uint8_t LogRowBuf[ROW_RAW_MAX];
uint32_t LogRowRead;
char LogFileWriteBuf[LINE_MAX_BYTES + 1];
uint32_t LogFileWriteCount;
int LogFileWriteVar;
CfFile LogFile;
uint32_t LogWritten;
int LogFileWriteState = WS_RESUME;
int LogFileWriteGroup;
uint16_t LogStatus[2];
uint16_t LogRtc[7];
uint8_t LogEnable, LogEnablePrev, LogForce;
uint8_t LogPowerUp = 1;
uint32_t g_enableReg, g_statusReg;

// ---- Table -----------------------------------------------------------------------

uint32_t dword(const uint8_t* p) { return UTIL_GetDword(p); }

// A text of the string area, when it lies inside it.
bool stringRef(const uint8_t* strings, uint32_t room, uint32_t offset, uint32_t length, const uint8_t** text,
               uint16_t* n) {
  offset &= 0xFFFFu;
  length &= 0xFFFFu;
  if (offset + length > room) return false;
  *text = strings + offset;
  *n = static_cast<uint16_t>(length);
  return true;
}

// Reads and checks the whole table; false leaves the logger without one.
bool loadTable(bool changed) {
  const uint8_t* body = datalog_table + NV_HDR;
  const uint32_t length = std::min(NvHdr_Length(datalog_table), NV_DATALOG_BOUND);
  if (length < MIN_LENGTH || dword(body) < MIN_LENGTH || dword(body + 4) != MAGIC) return false;
  const uint16_t count = UTIL_GetWord(body + 22);
  if (count > GROUPS) return false;
  // Group heads first: the string area starts after the last group.
  uint32_t at = 24;
  uint32_t heads[GROUPS];
  for (int g = 0; g < count; ++g) {
    if (at + GROUP_HEAD > length) return false;
    const uint32_t items = dword(body + at + 40);
    if (items > (length - at - GROUP_HEAD) / ITEM_BYTES) return false;
    heads[g] = at;
    at += GROUP_HEAD + ITEM_BYTES * items;
  }
  const uint8_t* strings = body + at;
  const uint32_t room = length - at;
  for (int g = 0; g < count; ++g) {
    const uint8_t* h = body + heads[g];
    LogRun& r = LogRun_[g];
    const uint8_t *folder, *dir;
    uint16_t folderLength, dirLength;
    if (!stringRef(strings, room, dword(h), dword(h + 4), &folder, &folderLength) ||
        !stringRef(strings, room, dword(h + 24), dword(h + 28), &dir, &dirLength))
      return false;
    r.trigger = dword(h + 8);
    r.statusReg = dword(h + 12);
    r.period = dword(h + 16);
    r.daily = dword(h + 20) != 0;
    r.dateCode = h[32];
    r.timeCode = h[36];
    r.itemCount = static_cast<uint16_t>(dword(h + 40));
    uint32_t raw = STAMP_BYTES, line = DATE_MAX + 1 + TIME_MAX + 2;
    for (int i = 0; i < r.itemCount; ++i) {
      const uint8_t* it = h + GROUP_HEAD + ITEM_BYTES * i;
      LogItem& item = r.items[i];
      item.reg = dword(it);
      item.type = it[4];
      item.fixed = nullptr;
      if (item.type > T_DOUBLE || !stringRef(strings, room, dword(it + 8), dword(it + 12), &item.name, &item.nameLength))
        return false;
      raw += kRawCount[item.type];
      line += 1 + kTextMax[item.type];
      if (!(item.reg & 0x80000000u) && item.type != T_BIT && item.type != T_DATE && item.type != T_TIME)
        item.fixed = PlcReg_Ptr(item.reg, 8u * kRawCount[item.type]);
      if (raw > ROW_RAW_MAX || line > LINE_MAX_BYTES) return false;
    }
    // Runs of items whose bytes follow each other.
    for (int i = r.itemCount - 1; i >= 0; --i) {
      LogItem& item = r.items[i];
      const uint16_t n = kRawCount[item.type];
      item.run = item.fixed ? 1 : 0;
      item.runBytes = item.fixed ? n : 0;
      const LogItem* next = i + 1 < r.itemCount ? &r.items[i + 1] : nullptr;
      if (item.fixed && next && next->fixed && item.fixed + n == next->fixed) {
        item.run = static_cast<uint16_t>(next->run + 1);
        item.runBytes = static_cast<uint16_t>(n + next->runBytes);
      }
    }
    const bool slash = dirLength && dir[dirLength - 1] == '\\';
    const uint32_t folderPart = dirLength + (slash ? 0 : 1) + folderLength;
    if (folderPart + 1 + 10 > PATH_MAX_CHARS) return false;
    r.status = r.fill = 0;
    r.writeIndex = r.readIndex = r.bytes = r.rows = 0;
    r.lastTrigger = 1;  // a trigger already set is no edge
    r.rowSize = static_cast<uint16_t>(raw);
    r.newFile = changed;
    r.sentLen = 0;
    std::memcpy(r.path, dir, dirLength);
    uint32_t n = dirLength;
    if (!slash) r.path[n++] = '\\';
    std::memcpy(r.path + n, folder, folderLength);
    n += folderLength;
    r.path[n] = '\0';
    r.folderEnd = static_cast<uint16_t>(n);
    r.current[0] = '\0';
  }
  // The raw ring shared in proportion to row size.
  uint32_t sum = 0;
  for (int g = 0; g < count; ++g) sum += LogRun_[g].rowSize;
  uint32_t place = 0;
  for (int g = 0; g < count; ++g) {
    LogRun& r = LogRun_[g];
    r.share = place;
    r.shareSize = static_cast<uint16_t>(static_cast<uint64_t>(r.rowSize) * RAW_BYTES / sum);
    r.capacity = static_cast<uint16_t>(r.shareSize / r.rowSize);
    place += r.shareSize;
  }
  g_enableReg = dword(body + 12);
  g_statusReg = dword(body + 16);
  groupCount = count;
  pLogCfg = body;
  return true;
}

// ---- Ring -------------------------------------------------------------------------

void ringPut(LogRun& r, const uint8_t* data, uint32_t n) {
  const uint32_t first = std::min<uint32_t>(n, r.shareSize - r.writeIndex);
  std::memcpy(LogRawBuf + r.share + r.writeIndex, data, first);
  std::memcpy(LogRawBuf + r.share, data + first, n - first);
  r.writeIndex = static_cast<uint16_t>(n - first ? n - first : r.writeIndex + first);
  if (r.writeIndex >= r.shareSize) r.writeIndex = 0;
  r.bytes = static_cast<uint16_t>(r.bytes + n);
}

void emptyRing(LogRun& r) {
  r.writeIndex = r.readIndex = r.bytes = r.rows = 0;
  r.sentLen = 0;
}

// Raw bytes of one value at `raw` (kind 10: the date words, 11: the time words).
void LogBufWriteItem(uint8_t* raw, const LogItem& item, int kind) {
  const uint32_t n = kRawCount[kind];
  if (kind == T_DATE || kind == T_TIME) {
    const int first = kind == T_DATE ? 3 : 0;  // day, month, year or second, minute, hour
    for (int k = 0; k < 3; ++k) UTIL_PutWord(raw + 2 * k, LogRtc[first + k]);
  } else if (kind == T_BIT) {
    raw[0] = 0;
    PlcReg_Get(raw, item.reg, 1);
  } else if (const uint8_t* p = item.fixed ? item.fixed : PlcReg_Ptr(item.reg, 8 * n)) {
    // An IEC variable's pointer does not bound the read: its area may end
    // before the item's bytes do (zeros then stand for the rest).
    uint32_t have = n;
    if ((item.reg >> 30) == 3 && item.reg != 0xFFFFFFFFu && PlcReg_IecBound())
      have = std::min(n, PlcReg_IecRoom(item.reg));
    std::memcpy(raw, p, have);
    std::memset(raw + have, 0, n - have);
  } else {
    std::memset(raw, 0, n);
  }
}

// The stamp of this scan's rows: day, month, year, second, minute, hour.
uint8_t g_stamp[STAMP_BYTES];

int LogBufWriteRow(LogRun& r) {
  if (r.rows >= r.capacity) return 0;  // the sample is lost
  // Built in place when the row does not wrap, else aside.
  uint8_t aside[ROW_RAW_MAX];
  const bool inPlace = r.writeIndex + r.rowSize <= r.shareSize;
  uint8_t* row = inPlace ? LogRawBuf + r.share + r.writeIndex : aside;
  std::memcpy(row, g_stamp, STAMP_BYTES);
  uint32_t n = STAMP_BYTES;
  for (int i = 0; i < r.itemCount;) {
    const LogItem& item = r.items[i];
    if (item.run > 1) {
      std::memcpy(row + n, item.fixed, item.runBytes);
      n += item.runBytes;
      i += item.run;
      continue;
    }
    LogBufWriteItem(row + n, item, item.type);
    n += kRawCount[item.type];
    ++i;
  }
  if (inPlace) {
    r.writeIndex = static_cast<uint16_t>(r.writeIndex + n);
    if (r.writeIndex >= r.shareSize) r.writeIndex = 0;
    r.bytes = static_cast<uint16_t>(r.bytes + n);
  } else {
    ringPut(r, row, n);
  }
  ++r.rows;
  return 1;
}

// The next value's raw bytes out of LogRowBuf; its type.
int LogBufReadItem(uint8_t* destination, const LogItem& item) {
  const uint32_t n = kRawCount[item.type];
  std::memcpy(destination, LogRowBuf + LogRowRead, n);
  LogRowRead += n;
  return item.type;
}

// The oldest buffered row into LogRowBuf, read from its first item.
void takeRow(const LogRun& r) {
  for (uint32_t k = 0, at = r.readIndex; k < r.rowSize; ++k) {
    LogRowBuf[k] = LogRawBuf[r.share + at];
    if (++at >= r.shareSize) at = 0;
  }
  LogRowRead = STAMP_BYTES;
}

uint16_t stampWord(int k) { return UTIL_GetWord(LogRowBuf + 2 * k); }  // day, month, year, s, m, h

// ---- Sampling -----------------------------------------------------------------------

bool readBit(uint32_t address) {
  uint8_t v = 0;
  return address && PlcReg_Get(&v, address, 1) && (v & 1u);
}

void sample() {
  if (g_enableReg) LogEnable = readBit(g_enableReg) ? 1 : 0;
  if (!LogEnable) {
    LogEnablePrev = 0;
    return;
  }
  if (!LogEnablePrev) LogForce = 1;
  std::memcpy(LogRtc, &SysReg(SR_CLOCK), sizeof LogRtc);
  const uint16_t order[6] = {LogRtc[3], LogRtc[4], LogRtc[5], LogRtc[0], LogRtc[1], LogRtc[2]};
  for (int k = 0; k < 6; ++k) UTIL_PutWord(g_stamp + 2 * k, order[k]);
  const int64_t now = static_cast<int64_t>(LogRtc[6] ? LogRtc[6] - 1 : 0) * 86400 + LogRtc[2] * 3600 +
                      LogRtc[1] * 60 + LogRtc[0];
  for (int g = 0; g < groupCount; ++g) {
    LogRun& r = LogRun_[g];
    bool due = false, edge = false;
    if (r.period) {
      int64_t last = r.lastPeriodic;
      if (now < last) last -= WEEK;  // the week wrapped
      const int64_t period = static_cast<int64_t>(r.period) * (r.daily ? 60 : 1);
      due = now - last >= period;
      if (due || LogForce) r.lastPeriodic = static_cast<uint32_t>(now);
    }
    if (r.trigger) {
      const uint8_t bit = readBit(r.trigger) ? 1 : 0;
      edge = bit && !r.lastTrigger;
      r.lastTrigger = bit;
    } else {
      r.lastTrigger = 0;
    }
    if (r.period ? (due || LogForce || edge) : edge) LogBufWriteRow(r);
  }
  LogForce = 0;
  LogEnablePrev = LogEnable;
}

// ---- Text ------------------------------------------------------------------------------

void put(const char* text, int n) {
  n = std::min(n, LINE_MAX_BYTES - static_cast<int>(LogFileWriteCount));
  if (n <= 0) return;
  std::memcpy(LogFileWriteBuf + LogFileWriteCount, text, static_cast<size_t>(n));
  LogFileWriteCount += static_cast<uint32_t>(n);
}

void putItem(const LogItem& item) {
  uint8_t raw[16];
  char text[48];
  int n = 0;
  switch (LogBufReadItem(raw, item)) {
    case 0: n = std::sprintf(text, "%d", raw[0] & 1); break;
    case 1: {
      const uint16_t v = UTIL_GetWord(raw);
      for (int b = 15; b >= 0; --b) text[n++] = (v >> b) & 1u ? '1' : '0';
      text[n++] = 'B';
      break;
    }
    case 2: n = std::sprintf(text, "%d", static_cast<int16_t>(UTIL_GetWord(raw))); break;
    case 3: n = std::sprintf(text, "%ld", static_cast<long>(static_cast<int32_t>(UTIL_GetDword(raw)))); break;
    case 4: n = std::sprintf(text, "%u", UTIL_GetWord(raw)); break;
    case 5: n = std::sprintf(text, "%lu", static_cast<unsigned long>(UTIL_GetDword(raw))); break;
    case 6: n = std::sprintf(text, "%04XH", UTIL_GetWord(raw)); break;
    case 7: n = static_cast<int>(strnlen(reinterpret_cast<const char*>(raw), 16)); std::memcpy(text, raw, n); break;
    case 8: n = std::snprintf(text, sizeof text, "%g", static_cast<double>(UTIL_GetFloat(raw))); break;
    case 9: {
      const uint32_t v = UTIL_GetDword(raw);
      n = std::sprintf(text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
      break;
    }
    case 12: n = std::snprintf(text, sizeof text, "%g", UTIL_GetDouble(raw)); break;
    default: break;  // the row's own date and time: an empty column
  }
  put(text, std::min<int>(n, sizeof text - 1));
}

// A log file's name: six digits and ".CSV".
bool logFileName(const char* n) {
  for (int i = 0; i < 6; ++i)
    if (n[i] < '0' || n[i] > '9') return false;
  return std::strcmp(n + 6, ".CSV") == 0;
}

// Another group of the same folder writes this file now.
bool writtenByOther(const LogRun& r, const char* entry) {
  for (int g = 0; g < groupCount; ++g) {
    const LogRun& o = LogRun_[g];
    if (&o != &r && o.folderEnd == r.folderEnd && std::memcmp(o.path, r.path, r.folderEnd) == 0 &&
        std::strcmp(o.current, entry) == 0)
      return true;
  }
  return false;
}

// The group's first file since the logger started: a file of the group's
// folder still marked system is one it was writing when the power went (or
// the table changed), so it loses the mark as it would have at the change.
// path holds the folder part, terminated.
void unmarkEarlierFiles(LogRun& r, const char* name) {
  CfMedia folder;  // a listing of its own, leaving every other user's
  if (_fxe_directory_local_path_set(&folder, nullptr, r.path) != FX_SUCCESS) return;
  char entry[FX_NAME_SIZE];
  uint32_t attributes = 0;
  const FxEntry out{entry, &attributes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  uint32_t st = _fxe_directory_first_full_entry_find(&folder, out);
  // An entry that cannot be examined is passed over; the listing goes on to its end.
  for (; st == FX_SUCCESS || (st != FX_NO_MORE_ENTRIES && folder.listing);
       st = _fxe_directory_next_full_entry_find(&folder, out)) {
    if (st != FX_SUCCESS || !(attributes & FX_SYSTEM) || (attributes & FX_DIRECTORY) || !logFileName(entry) ||
        std::strcmp(entry, name) == 0 || writtenByOther(r, entry))
      continue;
    r.path[r.folderEnd] = '\\';
    std::strcpy(r.path + r.folderEnd + 1, entry);
    _fxe_file_attributes_set(&Cf_Media, r.path, attributes & ~static_cast<uint32_t>(FX_SYSTEM));
    r.path[r.folderEnd] = '\0';
  }
}

// File name from the row's stamp.
void LogFileFormatFilename(LogRun& r) {
  char name[16];
  if (r.daily) std::snprintf(name, sizeof name, "%02d%02d%02d.CSV", stampWord(2) % 100, stampWord(1) % 100, stampWord(0) % 100);
  else std::snprintf(name, sizeof name, "%02d%02d%02d.CSV", stampWord(1) % 100, stampWord(0) % 100, stampWord(5) % 100);
  if (!r.current[0]) {
    r.path[r.folderEnd] = '\0';
    unmarkEarlierFiles(r, name);
  }
  r.path[r.folderEnd] = '\\';
  if (std::strcmp(name, r.current) != 0) {
    if (r.current[0]) {
      // Only the file being written keeps the system attribute.
      std::strcpy(r.path + r.folderEnd + 1, r.current);
      uint32_t attributes = 0;
      if (_fxe_file_attributes_read(&Cf_Media, r.path, &attributes) == FX_SUCCESS)
        _fxe_file_attributes_set(&Cf_Media, r.path, attributes & ~static_cast<uint32_t>(FX_SYSTEM));
    }
    std::strcpy(r.current, name);
  }
  std::strcpy(r.path + r.folderEnd + 1, name);
}

void startRow(const LogRun& r) {
  char text[24];
  LogFileWriteCount = 0;
  put(text, ALRM_DateText(text, stampWord(0), stampWord(1), stampWord(2), r.dateCode + 1));
  put(",", 1);
  const uint8_t smh[3] = {static_cast<uint8_t>(stampWord(3)), static_cast<uint8_t>(stampWord(4)),
                          static_cast<uint8_t>(stampWord(5))};
  put(text, ALRM_FormatTime(text, smh, r.timeCode + 1));
  LogFileWriteVar = 0;
}

// Items from LogFileWriteVar on; false when a floating-point item ends this pass.
bool putItems(const LogRun& r) {
  while (LogFileWriteVar < r.itemCount) {
    const LogItem& item = r.items[LogFileWriteVar++];
    put(",", 1);
    putItem(item);
    if ((item.type == T_FLOAT || item.type == T_DOUBLE) && LogFileWriteVar < r.itemCount) return false;
  }
  put("\r\n", 2);
  return true;
}

// The header line has a buffer of its own: many narrow items with long names
// make it longer than any row (a row of at most 492 raw bytes has at most
// 480 items).
constexpr uint32_t HEAD_MAX = 9 + (1 + NAME_COLUMN) * (ROW_RAW_MAX - STAMP_BYTES) + 2;
char LogHeadBuf[HEAD_MAX];
uint32_t LogHeadCount;

void headPut(const void* text, uint32_t n) {
  n = std::min(n, HEAD_MAX - LogHeadCount);
  std::memcpy(LogHeadBuf + LogHeadCount, text, n);
  LogHeadCount += n;
}

void headerLine(const LogRun& r) {
  LogHeadCount = 0;
  headPut("Date,Time", 9);
  for (int i = 0; i < r.itemCount; ++i) {
    headPut(",", 1);
    headPut(r.items[i].name, std::min<uint32_t>(r.items[i].nameLength, NAME_COLUMN));
  }
  headPut("\r\n", 2);
}

// ---- Writer ----------------------------------------------------------------------------

uint8_t LogTailBuf[LINE_MAX_BYTES + 1];
char LogBreakBuf[2 + LINE_MAX_BYTES];  // a line end and the row after it
// How far back from its end a file is searched for its last whole row: a
// card pulled in a write leaves part of a row, or a cluster of junk (at most
// 64 KiB on the card's file system) after it.
constexpr uint32_t TAIL_SEARCH = 65536 + sizeof LogTailBuf;

// Offset just past the last line feed in [from, size), or 0 when there is none.
uint32_t lastLineEnd(uint32_t from, uint32_t size) {
  uint32_t got = 0;
  for (uint32_t end = size; end > from;) {
    const uint32_t start = std::max(from, end > sizeof LogTailBuf ? end - static_cast<uint32_t>(sizeof LogTailBuf) : 0u);
    if (_fxe_file_seek(&LogFile, start) != FX_SUCCESS ||
        _fxe_file_read(&LogFile, LogTailBuf, end - start, &got) != FX_SUCCESS || got != end - start)
      return 0;
    for (uint32_t i = got; i > 0; --i)
      if (LogTailBuf[i - 1] == '\n') return start + i;
    end = start;
  }
  return 0;
}

// What the next row starts with so that it stands on a line of its own after
// an end another writer left without a line feed: nothing, "\n" or "\r\n".
const char* LogLineBreak = "";

// A file of this group that ends in part of a row (the card was pulled in the
// middle of a write) is cut back to its last whole row, so the row written
// next starts a line of its own; one that is empty or holds only part of its
// header is emptied, and the header goes in again (true). A file that does
// not start with this group's header line is not this writer's and keeps
// every byte, and so does one without a line end in its last TAIL_SEARCH
// bytes: when such a file does not end with a line end, the next row starts
// with one.
bool keepWholeRows(const LogRun& r) {
  const uint32_t size = LogFile.size;
  uint32_t got = 0;
  bool headerDue = false;
  LogLineBreak = "";
  if (size == 0) return true;  // created, and the card pulled before its header
  if (_fxe_file_seek(&LogFile, size - 1) != FX_SUCCESS ||
      _fxe_file_read(&LogFile, LogTailBuf, 1, &got) != FX_SUCCESS || got != 1 || LogTailBuf[0] == '\n') {
    _fxe_file_relative_seek(&LogFile, 0, 1);
    return false;
  }
  const bool endsInCr = LogTailBuf[0] == '\r';
  headerLine(r);
  const uint32_t h = LogHeadCount;
  const uint32_t look = std::min(size, h);
  // The file's first bytes against the header, a buffer's worth at a time.
  bool own = _fxe_file_seek(&LogFile, 0) == FX_SUCCESS;
  for (uint32_t at = 0; own && at < look;) {
    const uint32_t n = std::min<uint32_t>(look - at, sizeof LogTailBuf);
    own = _fxe_file_read(&LogFile, LogTailBuf, n, &got) == FX_SUCCESS && got == n &&
          std::memcmp(LogTailBuf, LogHeadBuf + at, n) == 0;
    at += n;
  }
  if (own) {
    if (size <= h) {
      headerDue = _fxe_file_truncate(&LogFile, 0) == FX_SUCCESS;
    } else {
      // The header's own line feed ends the search: a file holding only its
      // header and part of a row keeps the header.
      const uint32_t from = std::max(h, size > TAIL_SEARCH ? size - TAIL_SEARCH : 0u);
      uint32_t keep = lastLineEnd(from, size);
      if (!keep && from == h) keep = h;
      if (keep) _fxe_file_truncate(&LogFile, keep);
      else LogLineBreak = endsInCr ? "\n" : "\r\n";
    }
  } else {
    LogLineBreak = endsInCr ? "\n" : "\r\n";
  }
  _fxe_file_relative_seek(&LogFile, 0, 1);  // the next write goes at the end
  return headerDue;
}

// Whether the open file holds the row text just built where the row's last
// write put it: that write reached the file though its answer (or its
// close's) said otherwise.
bool rowAlreadyWritten(const LogRun& r) {
  if (!r.sentLen) return false;
  uint32_t got = 0;
  const bool found = r.sentLen && r.sentLen == LogFileWriteCount && LogFile.size >= r.sentAt + r.sentLen &&
                     r.sentLen <= sizeof LogTailBuf && _fxe_file_seek(&LogFile, r.sentAt) == FX_SUCCESS &&
                     _fxe_file_read(&LogFile, LogTailBuf, r.sentLen, &got) == FX_SUCCESS && got == r.sentLen &&
                     std::memcmp(LogTailBuf, LogFileWriteBuf, r.sentLen) == 0;
  _fxe_file_relative_seek(&LogFile, 0, 1);  // the next write goes at the end
  return found;
}

enum Step { GO_ON, END_PASS, END_TURN };

// The state of the medium the group writes to: the stick's when its path
// names B:, else the card's (system register 175). The mailbox's own status
// answers 0 whenever a stick is in, which let a card logger take a pulled
// card for ready, and a stick logger a pulled stick, while the other medium
// was in.
int16_t mediaStatus(const LogRun& r) {
  if (CF_PathDrive(r.path) == FX_DRIVE_B) return Fx_MediumPresent(FX_DRIVE_B) ? 0 : CF_NOT_PRESENT;
  return static_cast<int16_t>(SysReg(SR_MEDIA_STATUS));
}

void LogFileError(LogRun& r, int code) {
  if (code >= 1 && code <= 7) {
    LogStatus[0] = static_cast<uint16_t>(code);
    if (code <= 5) LogFileWriteState = WS_MEDIA;
    return;
  }
  r.status = static_cast<uint16_t>(code);
  emptyRing(r);
  LogFileWriteState = WS_RESUME;
}

// A post: accepted moves on; an occupied area is tried again next scan.
Step posted(LogRun& r, int16_t answer, int next) {
  if (answer == PENDING) LogFileWriteState = next;
  else if (answer != OCCUPIED) LogFileError(r, answer);
  return END_PASS;
}

Step step(bool moved) {
  LogRun& r = LogRun_[LogFileWriteGroup];
  int16_t res = 0;
  auto collect = [&]() {
    res = CFDL_Result();
    return res != PENDING;
  };
  switch (LogFileWriteState) {
    case WS_MEDIA:
      LogStatus[0] = static_cast<uint16_t>(mediaStatus(r));
      if (LogStatus[0] == 0) LogFileWriteState = WS_RESUME;
      return END_PASS;
    case WS_NEXT: {
      const int16_t st = mediaStatus(r);
      if (st != 0) {
        LogFileError(r, st);
        return END_PASS;
      }
      LogStatus[0] = 0;
      if (r.rows == 0) return END_TURN;
      takeRow(r);
      LogFileWriteState = WS_MKDIR;
      return moved ? GO_ON : END_PASS;
    }
    case WS_MKDIR:
      r.path[r.folderEnd] = '\0';
      return posted(r, CFDL_MakeDir(0, r.path), WS_MKDIR_DONE);
    case WS_MKDIR_DONE:
      if (!collect()) return END_PASS;
      if (res == CF_OK || res == CF_EXISTS) LogFileWriteState = r.newFile ? WS_CREATE : WS_APPEND;
      else LogFileError(r, res);
      return END_PASS;
    case WS_APPEND:
      LogFileFormatFilename(r);
      return posted(r, CFDL_Open(&LogFile, r.path, OPEN_APPEND), WS_APPEND_DONE);
    case WS_APPEND_DONE:
      if (!collect()) return END_PASS;
      if (res == CF_OK) LogFileWriteState = keepWholeRows(r) ? WS_HEADER : WS_ROW;
      else if (res == CF_NO_FILE) LogFileWriteState = WS_CREATE;
      else {
        LogFileError(r, res);
        return END_PASS;
      }
      return GO_ON;
    case WS_CREATE:
      LogFileFormatFilename(r);
      return posted(r, CFDL_Open(&LogFile, r.path, OPEN_NEW), WS_CREATE_DONE);
    case WS_CREATE_DONE:
      if (!collect()) return END_PASS;
      if (res != CF_OK) {
        LogFileError(r, res);
        return END_PASS;
      }
      r.sentLen = 0;  // a new file holds no row
      LogFileWriteState = WS_HEADER;
      return GO_ON;
    case WS_HEADER:
      headerLine(r);
      LogWritten = 0;
      return posted(r, CFDL_Write(&LogFile, LogHeadBuf, LogHeadCount, &LogWritten), WS_HEADER_DONE);
    case WS_HEADER_DONE:
      if (!collect()) return END_PASS;
      if (res != CF_OK) {
        LogFileError(r, res);
        return END_PASS;
      }
      LogFileWriteState = WS_ROW;
      return GO_ON;
    case WS_ROW:
      startRow(r);
      LogFileWriteState = WS_ITEMS;
      return GO_ON;
    case WS_ITEMS:
      if (!putItems(r)) return END_PASS;
      LogFileWriteState = WS_WRITE;
      return GO_ON;
    case WS_WRITE: {
      if (rowAlreadyWritten(r)) {
        // Only the close is left of this row.
        r.status = 0;
        LogFileWriteState = WS_CLOSE;
        return GO_ON;
      }
      r.sentLen = 0;
      LogWritten = 0;
      const uint32_t lead = static_cast<uint32_t>(std::strlen(LogLineBreak));
      const uint32_t at = LogFile.size + lead;
      int16_t answer;
      if (lead) {
        std::memcpy(LogBreakBuf, LogLineBreak, lead);
        std::memcpy(LogBreakBuf + lead, LogFileWriteBuf, LogFileWriteCount);
        answer = CFDL_Write(&LogFile, LogBreakBuf, lead + LogFileWriteCount, &LogWritten);
        if (answer == PENDING) LogLineBreak = "";
      } else {
        answer = CFDL_Write(&LogFile, LogFileWriteBuf, LogFileWriteCount, &LogWritten);
      }
      if (answer == PENDING) {
        r.sentAt = at;
        r.sentLen = static_cast<uint16_t>(LogFileWriteCount);
      }
      return posted(r, answer, WS_WRITE_DONE);
    }
    case WS_WRITE_DONE:
      if (!collect()) return END_PASS;
      if (res != CF_OK) {
        LogFileError(r, res);
        return END_PASS;
      }
      r.status = 0;
      LogFileWriteState = WS_CLOSE;
      return GO_ON;
    case WS_CLOSE: return posted(r, CFDL_Close(&LogFile), WS_CLOSE_DONE);
    case WS_CLOSE_DONE:
      if (!collect()) return END_PASS;
      if (res != CF_OK) {
        LogFileError(r, res);
        return END_PASS;
      }
      r.readIndex = static_cast<uint16_t>((r.readIndex + r.rowSize) % r.shareSize);
      r.bytes = static_cast<uint16_t>(r.bytes - r.rowSize);
      --r.rows;
      r.newFile = 0;
      r.sentLen = 0;
      LogFileWriteState = WS_NEXT;
      return END_TURN;
    case WS_RESUME:
    default:
      LogFileWriteState = WS_NEXT;
      return END_TURN;
  }
}

void writerPass() {
  if (groupCount == 0) return;
  const int start = LogFileWriteGroup;
  bool moved = false;
  for (int guard = 0; guard < 64; ++guard) {
    const Step s = step(moved);
    if (s == END_PASS) return;
    if (s == END_TURN) {
      LogFileWriteGroup = (LogFileWriteGroup + 1) % groupCount;
      moved = true;
      if (LogFileWriteGroup == start) return;
    }
  }
}

void statusOutput() {
  uint32_t total = 0, free = 0;
  CFDL_GetFreeSpace(0, &total, &free);
  LogStatus[1] = static_cast<uint16_t>(MW_UsedPercent(total, free));
  if (g_statusReg) {
    const uint32_t v = LogStatus[0] | static_cast<uint32_t>(LogStatus[1]) << 16;
    PlcReg_Set(g_statusReg, &v, 32);
  }
  for (int g = 0; g < groupCount; ++g) {
    LogRun& r = LogRun_[g];
    r.fill = static_cast<uint16_t>(r.capacity ? r.rows * 100u / r.capacity : 100u);
    if (r.statusReg) {
      const uint32_t v = r.status | static_cast<uint32_t>(r.fill) << 16;
      PlcReg_Set(r.statusReg, &v, 32);
    }
  }
}

}  // namespace

void LOG_Start() {
  const bool changed =
      NvHdr_Crc(datalog_table) != SysReg(SR_DATALOG_CRC_NOT) || NvHdr_Length(datalog_table) != SysRegDword(SR_DATALOG_LEN_NOT);
  if (!changed && !LogPowerUp) return;
  SysRegSetDword(SR_DATALOG_LEN_NOT, NvHdr_Length(datalog_table));
  SysReg(SR_DATALOG_CRC_NOT) = NvHdr_Crc(datalog_table);
  pLogCfg = nullptr;
  groupCount = 0;
  if (!loadTable(changed)) return;
  LogEnable = 0;
  LogForce = 1;
  LogStatus[0] = LogStatus[1] = 0;
  LogFileWriteState = WS_RESUME;
  LogFileWriteGroup = 0;
  LogPowerUp = 0;
}

void LOG_Stop() {}

void LOG_Update() {
  if (!pLogCfg) return;
  sample();
  writerPass();
  statusOutput();
}

uint32_t LOG_RowText(int group, char* out, uint32_t room) {
  if (!pLogCfg || group < 0 || group >= groupCount || LogRun_[group].rows == 0 || room == 0) return 0;
  const LogRun& r = LogRun_[group];
  takeRow(r);
  startRow(r);
  while (!putItems(r)) {
  }
  const uint32_t n = std::min(LogFileWriteCount, room - 1);
  std::memcpy(out, LogFileWriteBuf, n);
  out[n] = '\0';
  return n;
}

void LOG_ResetState() {
  if (LogFile.open) CF_Close(&LogFile);
  LogLineBreak = "";
  LogFile = CfFile{};
  pLogCfg = nullptr;
  groupCount = 0;
  LogFileWriteState = WS_RESUME;
  LogFileWriteGroup = 0;
  LogEnable = LogEnablePrev = LogForce = 0;
  LogPowerUp = 1;
  LogStatus[0] = LogStatus[1] = 0;
  g_enableReg = g_statusReg = 0;
  for (LogRun& r : LogRun_) r = LogRun{};
}
