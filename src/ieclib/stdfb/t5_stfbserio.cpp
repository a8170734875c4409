// Serial-port blocks (raw bytes over the runtime's serial port, as STRING
// data or as byte-array slices) and the CSV log block (one line of quoted
// values of a variable list per rising edge).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/target/t5_file.h"
#include "iec/target/t5_serial.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_stfsvc.h"

using namespace t5lib;
using namespace t5fb;

namespace {

// ---- serial port of an instance (4 bytes: the descriptor, -1 closed) ----

T5SerialPort portOf(const uint8_t* in) { return Field<int32_t>(in, 0); }
void setPort(uint8_t* in, T5SerialPort p) { SetField<int32_t>(in, 0, p); }

// RUN FALSE releases an open port; RUN TRUE opens a closed one. True when open.
bool openClose(uint8_t* db, uint8_t* in, bool run, uint16_t settings) {
  T5SerialPort p = portOf(in);
  if (!run) {
    T5Serial_CloseForBlock(&p);
  } else if (p == -1) {
    char text[kTextRoom];
    Text(db, settings, text);
    T5Serial_OpenForBlock(&p, text);
  }
  setPort(in, p);
  return p != -1;
}

// Instance commands shared by both blocks; true when the command was one.
bool portCommand(uint16_t cmd, uint8_t* in) {
  if (cmd == kInitInstance) {
    setPort(in, -1);
    return true;
  }
  if (cmd == kExitInstance) {
    T5SerialPort p = portOf(in);
    T5Serial_CloseForBlock(&p);
    setPort(in, p);
    return true;
  }
  return false;
}

// ---- CSV log ----

enum CsvError : int32_t { kCsvOk = 0, kCsvCreate = 1, kCsvOpen = 2, kCsvNoLists = 3, kCsvList = 4, kCsvWrite = 5 };

constexpr uint32_t kListHeader = 8, kListEntry = 8;

// Value text of a variable-list entry into out (kTextRoom bytes); false for
// a type the log does not write.
bool valueText(uint8_t* db, uint16_t type, uint16_t index, uint32_t seg, char dp, char* out) {
  out[0] = 0;
  const uint32_t segSize = T5Db_TableSize(db, T5TB_CTSEG);
  if (type == T5C_STRING) {
    const uint8_t* r = nullptr;
    if (!seg) r = T5VMStr_Record(db, index);
    else if (seg < segSize && T5Db_Table(db, T5TB_CTSEG)[seg] + 3u <= segSize - seg) r = T5Db_Table(db, T5TB_CTSEG) + seg;
    if (r) {
      const uint32_t n = r[1] < r[0] ? r[1] : r[0];
      std::memcpy(out, r + 2, n);
      out[n] = 0;  // up to the first NUL
    }
    return true;
  }
  Storage s;
  if (!StorageOf(type, &s)) return false;
  const uint8_t* p = nullptr;
  if (!seg) p = Var(db, type, index);
  else if (seg < segSize && s.size <= segSize - seg) p = T5Db_Table(db, T5TB_CTSEG) + seg;
  uint8_t v[8] = {};
  if (p) std::memcpy(v, p, s.size);
  const uint32_t u32 = UTIL_GetDword(v);
  const uint64_t u64 = u32 | uint64_t{UTIL_GetDword(v + 4)} << 32;
  switch (type) {
    case T5C_BOOL: std::snprintf(out, kTextRoom, "%s", v[0] ? "1" : "0"); break;
    case T5C_SINT: case T5C_USINT: std::snprintf(out, kTextRoom, "%u", unsigned{v[0]}); break;
    case T5C_INT: std::snprintf(out, kTextRoom, "%d", int{static_cast<int16_t>(UTIL_GetWord(v))}); break;
    case T5C_UINT: std::snprintf(out, kTextRoom, "%u", unsigned{UTIL_GetWord(v)}); break;
    case T5C_DINT: std::snprintf(out, kTextRoom, "%" PRId32, static_cast<int32_t>(u32)); break;
    case T5C_UDINT: case T5C_TIME: std::snprintf(out, kTextRoom, "%" PRIu32, u32); break;
    case T5C_LINT: std::snprintf(out, kTextRoom, "%" PRId64, static_cast<int64_t>(u64)); break;
    case T5C_ULINT: std::snprintf(out, kTextRoom, "%" PRIu64, u64); break;
    case T5C_REAL: {
      float f;
      std::memcpy(&f, &u32, 4);
      std::snprintf(out, kTextRoom, "%g", double{f});
      break;
    }
    case T5C_LREAL: {
      double d;
      std::memcpy(&d, &u64, 8);
      std::snprintf(out, kTextRoom, "%g", d);
      break;
    }
    default: return false;
  }
  if (type == T5C_REAL || type == T5C_LREAL)
    for (char* c = out; *c; ++c)
      if (*c == '.') *c = dp;
  return true;
}

// A line on its way to the file, written in pieces of a fixed buffer.
struct LineOut {
  FILE* f;
  char buf[512] = {};
  size_t used = 0;
  bool ok = true;
  bool wrote = false;  // a piece went out (maybe in part)
  void put(const char* s, size_t n) {
    while (n && ok) {
      if (used == sizeof buf) flush();
      const size_t k = n < sizeof buf - used ? n : sizeof buf - used;
      std::memcpy(buf + used, s, k);
      used += k;
      s += k;
      n -= k;
    }
  }
  void put(char c) { put(&c, 1); }
  void flush() {
    if (ok && used) {
      wrote = true;
      ok = T5File_Write(f, buf, static_cast<uint32_t>(used)) == 1;
    }
    used = 0;
  }
};

// Appends one line of list `list` to the file at `path`.
int32_t logLine(uint8_t* db, uint32_t list, const char* path) {
  const T5CodeImage c = Code(db);
  const uint32_t table = T5VMCode_GetExt(c, T5EXT_VLSTS);
  const uint32_t lists = table && c.has(table, 4) ? c.w(table + 2) : 0;
  // The list is checked whole before the file is touched: every entry
  // inside the image and of a type the log writes.
  uint32_t at = 0, count = 0;
  bool known = lists != 0, inRange = list < lists && c.has(table + 4, 4 * lists);
  if (inRange) {
    at = c.d(table + 4 + 4 * list);
    inRange = c.has(at, kListHeader);
  }
  if (inRange) {
    count = c.w(at);
    inRange = c.has(at + kListHeader, kListEntry * count);
  }
  bool typesOk = true;
  char text[kTextRoom];
  for (uint32_t k = 0; inRange && k < count; ++k)
    typesOk = typesOk && valueText(db, c.w(at + kListHeader + kListEntry * k), 0, 0, '.', text);

  FILE* f = T5File_OpenAppend(path);
  if (!f) return kCsvOpen;
  int32_t err = !known ? kCsvNoLists : !inRange ? kCsvList : !typesOk ? kCsvWrite : kCsvOk;
  if (err != kCsvOk) {
    T5File_Close(f);
    return err;
  }
  // Where the line starts: a line that cannot go whole (a full or pulled
  // medium) is cut off again, so the next line does not run on from it.
  const long start = std::ftell(f);
  const char sep = static_cast<char>(Status(db)[T5ST_CSVSEP]), dp = static_cast<char>(Status(db)[T5ST_CSVDP]);
  LineOut out{f};
  for (uint32_t k = 0; out.ok && k < count; ++k) {
    const uint32_t e = at + kListHeader + kListEntry * k;
    valueText(db, c.w(e), c.w(e + 2), c.d(e + 4), dp, text);
    if (k) out.put(sep);
    out.put('"');
    out.put(text, std::strlen(text));
    out.put('"');
  }
  out.put('\n');
  out.flush();
  if (!T5File_Close(f)) out.ok = false;
  if (out.ok) return kCsvOk;
  if (start >= 0 && out.wrote) T5File_CutBack(path, static_cast<uint32_t>(start));
  return kCsvWrite;
}

}  // namespace

// RUN, SEND, SETTINGS, DATA; OPEN, RECEIVED, ERROR, RDATA.
uint32_t T5stfb_SERIO(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (!in || (cmd != kRun && !portCommand(cmd, in))) return Describe(cmd, 21, 4, false);
  if (cmd != kRun) return 0;
  const bool open = openClose(db, in, B(db, op[0]), op[2]);
  PutB(db, op[4], open, true);
  PutB(db, op[5], false, true);
  PutB(db, op[6], false, true);
  uint8_t* rdata = T5VMStr_Record(db, op[7]);
  if (rdata) T5VMStr_AscForce(rdata, "", 0);
  if (!open) return 0;
  T5SerialPort p = portOf(in);
  if (rdata && rdata[0]) {
    uint8_t buf[kTextRoom];
    const uint16_t got = T5Serial_Receive(&p, rdata[0], buf);
    if (got) {
      T5VMStr_AscForce(rdata, buf, got);
      PutB(db, op[5], true, true);
    }
  }
  const uint8_t* data = T5VMStr_Record(db, op[3]);
  const uint32_t n = data ? (data[1] < data[0] ? data[1] : data[0]) : 0;
  if (B(db, op[1]) && n && T5Serial_Send(&p, static_cast<uint16_t>(n), data + 2) == 0) PutB(db, op[6], true, true);
  return 0;
}

// RUN, SETTINGS, TX, n, TX POSITION, TX COUNT, RX, m, RX POSITION, RX COUNT;
// OPEN, SENT, RECEIVED.
uint32_t T5stfb_SERIO_B(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (!in || (cmd != kRun && !portCommand(cmd, in))) return Describe(cmd, 55, 4, true);
  if (cmd != kRun) return 0;
  const bool open = openClose(db, in, B(db, op[0]), op[1]);
  PutB(db, op[10], open, true);
  PutD(db, op[11], 0, true);
  PutD(db, op[12], 0, true);
  if (!open) return 0;
  T5SerialPort p = portOf(in);
  // A slice [position, position + count) inside the array's elements,
  // compared as unsigned numbers; null otherwise.
  auto slice = [&](uint16_t array, uint16_t n, uint16_t position, uint16_t count, uint32_t* len) -> uint8_t* {
    const uint32_t pos = static_cast<uint32_t>(D(db, position)), cnt = static_cast<uint32_t>(D(db, count));
    if (cnt == 0 || pos >= n || uint64_t{pos} + cnt > n) return nullptr;
    uint8_t* base = Array(db, T5C_USINT, array, n);
    *len = cnt;
    return base ? base + pos : nullptr;
  };
  uint32_t len = 0;
  if (uint8_t* tx = slice(op[2], op[3], op[4], op[5], &len))
    PutD(db, op[11], T5Serial_Send(&p, static_cast<uint16_t>(len), tx), true);
  if (uint8_t* rx = slice(op[6], op[7], op[8], op[9], &len))
    PutD(db, op[12], T5Serial_Receive(&p, static_cast<uint16_t>(len), rx), true);
  return 0;
}

// LOG, RESET, LIST, PATH; OK, ERR. Instance: previous LOG, previous RESET.
uint32_t T5stfb_LOGFILECSV(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 35, 2, false);
  const bool log = B(db, op[0]), reset = B(db, op[1]);
  bool ok = false;
  int32_t err = 0;
  if (reset && !in[1]) {
    char path[kTextRoom];
    Text(db, op[3], path);
    T5FileHandle f = T5File_Open(path, 1);
    err = f && T5File_Close(f) ? 0 : kCsvCreate;
    ok = err == 0;
  } else if (log && !in[0]) {
    char path[kTextRoom];
    Text(db, op[3], path);
    err = logLine(db, static_cast<uint32_t>(D(db, op[2])), path);
    ok = err == 0;
  }
  in[0] = log;
  in[1] = reset;
  PutB(db, op[4], ok);
  PutD(db, op[5], err);
  return 0;
}
