// VM request server and the default serving handlers.
#include "iec/comm/t5_vmsrv.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/comm/t5_cs.h"
#include "iec/corvane.h"
#include "iec/t5_bsmp.h"
#include "iec/t5_db.h"
#include "iec/t5_fbl.h"
#include "iec/t5_heap.h"
#include "iec/t5_log.h"
#include "iec/t5_map.h"
#include "iec/t5_vm.h"
#include "iec/target/t5_asi.h"
#include "iec/target/t5_bytes.h"
#include "ieclib/blocks/t5_blocks.h"
#include "ieclib/ea/t5_ea.h"
#include "ieclib/mb/t5_mb.h"

namespace {

// Requests and answers share a four-byte head: a tag, which the answer echoes; the operation, or
// in an answer the status; and a 16-bit count of the bytes that follow, high byte first. ServeEx
// reads the request's head, lets a handler write its data behind the space for the answer's head,
// and fills that head in last.
constexpr uint16_t kAnswerHead = 4;
constexpr uint8_t kStepFlag = 0x08;
constexpr uint16_t kExecReturn = 68;
constexpr uint16_t kPollMax = 1000;
// Each is sent alone as the first byte of a poll answer, under a head whose status still says OK.
constexpr uint8_t kPollNoDb = 0x45, kPollBad = 6, kPollStale = 0x46;
constexpr uint32_t kDescExtraMax = 50, kDescShort = 12, kDescKeep = 14;
constexpr uint32_t kCtPage = 512;
constexpr uint32_t kLockListMax = 249;
constexpr char kVmText[] = "T5 Multithreaded VM under LINUX (no RT extension)";
constexpr char kVendor[] = "Panel controller";  // 16 characters
static_assert(sizeof kVendor == 17);
constexpr uint32_t kNameTextMax = 255;

// Object kinds of read objects.
enum Kind : uint8_t {
  // These values come straight from the request byte, so they are part of the protocol. kComplex
  // answers nothing itself: another kind and a 32-bit offset follow it, and without a complex-type
  // segment the request is refused.
  kInfo = 0, kAppName = 1, kStatus = 2, kSignature = 3, kAppId1 = 4, kAppId2 = 5, kAppId34 = 6, kTiming = 7,
  kVar8 = 9, kVar16 = 10, kVar32 = 11, kVar64 = 12, kVarTime = 13, kVarString = 14, kProgram = 15, kLog = 16,
  kUnresolved = 17, kStep = 18, kTrans = 19, kXv8 = 20, kXv16 = 21, kXv32 = 22, kXv64 = 23, kXvTime = 24,
  kXvString = 25, kBsmpSettings = 26, kBsmpData = 27, kMapDesc = 28, kPosition = 29, kAsiProfiles = 30,
  kComplex = 31, kCtDefs = 32, kStepLong = 33,
};

// Block-name enumeration of runtime items 5 and 6: the custom block table,
// then the user library.
struct BlockEnum {
  // One position for all clients, kept between requests: item 5 starts it and item 6 moves it on.
  uint8_t phase;  // 0 custom table, 1 user library, 2 over
  uint32_t id;
} g_blocks;

// A custom table that has run out, or an entry in it without a name, leads on to the library in
// the same call. Once phase 2 is reached, calls with first false return null.
const char* nextBlockName(bool first) {
  if (first) {
    g_blocks = {};
    if (T5Blocks_GetFirstID(&g_blocks.id)) {
      if (const char* n = T5Blocks_GetName(g_blocks.id)) return n;
    }
    g_blocks.phase = 1;
    if (T5Bdll_StartEnumerate() && T5Bdll_GetFirstID(&g_blocks.id)) return T5Bdll_GetName(g_blocks.id);
    g_blocks.phase = 2;
    return nullptr;
  }
  if (g_blocks.phase == 0) {
    if (T5Blocks_GetNextID(&g_blocks.id))
      if (const char* n = T5Blocks_GetName(g_blocks.id)) return n;
    g_blocks.phase = 1;
    if (T5Bdll_StartEnumerate() && T5Bdll_GetFirstID(&g_blocks.id)) return T5Bdll_GetName(g_blocks.id);
    g_blocks.phase = 2;
    return nullptr;
  }
  if (g_blocks.phase == 1) {
    if (T5Bdll_GetNextID(&g_blocks.id)) return T5Bdll_GetName(g_blocks.id);
    T5Bdll_StopEnumerate();
    g_blocks.phase = 2;
  }
  return nullptr;
}

uint8_t* statusOf(uint8_t* db) { return T5Db_Table(db, T5TB_STATUS); }

// Writes a value of `size` bytes (machine order) big-endian.
void putBE(uint8_t* out, const uint8_t* value, uint32_t size) {
  // Turns the bytes round, which presumes a low-byte-first machine: 0x1234 lies in memory as 34 12
  // and goes out as 12 34.
  for (uint32_t i = 0; i < size; ++i) out[i] = value[size - 1 - i];
}

uint32_t put32(uint8_t* out, uint32_t v) {
  T5_PutBE32(out, v);
  return 4;
}

// One lock byte serves the same index in all these tables, hence a separate bit in `lock` for each
// type.
struct Table {
  int table;
  uint32_t size;
  uint8_t lock;
};
// Strings give false: their size varies, so callers treat them apart. A kind and its external twin
// share one description.
bool varTable(uint8_t kind, Table* t) {
  switch (kind) {
    case kVar8: case kXv8: *t = {T5TB_DATA8, 1, 0x01}; return true;
    case kVar16: case kXv16: *t = {T5TB_DATA16, 2, 0x02}; return true;
    case kVar32: case kXv32: *t = {T5TB_DATA32, 4, 0x04}; return true;
    case kVar64: case kXv64: *t = {T5TB_DATA64, 8, 0x08}; return true;
    case kVarTime: case kXvTime: *t = {T5TB_TIME, 4, 0x10}; return true;
    default: return false;
  }
}

// Address of `size` bytes at database offset `off`, null outside the block.
uint8_t* inBlock(uint8_t* db, uint32_t off, uint32_t size) {
  uint32_t total = T5VM_GetTotalDBSize(db);
  // Compared as total - off so that no sum can wrap: with total 1,000 and off 998, four bytes are
  // refused and two pass.
  return off >= T5_DBHEADER && off <= total && size <= total - off ? db + off : nullptr;
}

// A STRING record: lock, current length, characters and the byte after them.
int32_t stringAnswer(const uint8_t* str, uint32_t room, uint8_t lock, uint8_t* out) {
  // str[0] is the capacity and str[1] the length. A length above the capacity is cut to it, which
  // keeps the copy inside the record. "AB" answers 5 bytes: lock, 2, A, B and the byte after them.
  uint8_t len = str[1] > str[0] ? str[0] : str[1];
  if (len + 3u > room) return -1;
  out[0] = lock;
  out[1] = len;
  std::memcpy(out + 2, str + 2, len + 1u);
  return len + 3;
}

// Offset of the end of the complex-type definitions: the next section or
// extension offset after them, or the end of the image.
uint32_t ctDefsEnd(const T5CodeImage& c, uint32_t defs) {
  // The nearest offset above the start wins: with definitions at 400, other offsets at 200, 650
  // and 900 and a size of 2,000, the end is 650.
  uint32_t end = c.size;
  for (uint32_t k = 0; k < T5SEC_COUNT; ++k) {
    uint32_t s = c.section(static_cast<int>(k));
    if (s > defs && s < end) end = s;
  }
  for (int e = 1; e <= T5EXT_EAVERS; ++e) {
    // An extension that holds a value and not an offset must be in this list, or its value could
    // pass for a nearer end.
    if (e == T5EXT_PASSWORD || e == T5EXT_NBIO || e == T5EXT_OPTIONS || e == T5EXT_HEAP ||
        e == T5EXT_PRGROOM || e == T5EXT_OPTIONS2)
      continue;
    uint32_t s = T5VMCode_GetExt(c, e);
    if (s > defs && s < end) end = s;
  }
  return end;
}

// Lives for one ReadObjects call and keeps that request's log position. db may be null; then just
// the kinds named in withoutDb are answered.
class Reader {
 public:
  Reader(const T5CodeImage& code, uint8_t* db) : c_(code), db_(db) {}

  // Log events answered so far: they are only peeked at, and popped once
  // the whole request is answered (a refused request takes none).
  uint32_t logEvents() const { return logEvents_; }

  // Answer bytes of one object after its echo, -1 when it cannot be
  // answered. `room` bounds what may be written.
  int32_t object(uint8_t kind, uint16_t index, uint8_t* out, uint32_t room, bool complex, uint32_t ctOffset);

  // Room asked for before object() runs, for kinds that write without looking at `room`. The
  // numbers are upper bounds, such as 8 + 512 = 520 for a page of definitions, so a kind whose
  // answer grows needs a higher one. 0 leaves the matter to object() and to the length check after
  // it.
  uint32_t need(uint8_t kind) const {
    switch (kind) {
      case kInfo: return 280;
      case kAppName: return 17;
      case kStatus: return 6;
      case kLog: return 8;
      case kUnresolved: return 257;
      case kAsiProfiles: return 256;
      case kCtDefs: return 520;
      case kStepLong: return 6;
      default: return 0;
    }
  }

 private:
  int32_t info(uint16_t item, uint8_t* out);
  int32_t variable(uint8_t kind, uint16_t index, uint8_t* out, uint32_t room, bool complex, uint32_t ctOffset);
  int32_t position(uint16_t index, uint8_t* out);
  int32_t complexDefs(uint16_t page, uint8_t* out);

  const T5CodeImage& c_;
  uint8_t* db_;
  uint32_t logEvents_ = 0;
};

int32_t Reader::info(uint16_t item, uint8_t* out) {
  // The value goes behind its length byte, which is filled in at the end. An unknown item gives
  // length 0 and does not refuse the request.
  uint8_t* v = out + 1;
  uint32_t n = 0;
  switch (item) {
    case 1:
      // The top bit is set whenever there is a database, so 0 tells the client that there is none.
      n = put32(v, db_ ? UTIL_GetDword(statusOf(db_) + T5ST_FLAGS2) | 0x80000000u : 0);
      break;
    case 2: n = put32(v, 0xDF7FFFFFu); break;
    case 3: n = put32(v, 0x1BE29FFFu); break;
    case 4: n = put32(v, 0x00090101u); break;
    case 5:
    case 6: {
      const char* name = nextBlockName(item == 5);
      if (name) {
        // Cut to 254 characters so that the length, with the closing zero, fits one byte. When no
        // name is left the length is 0, which marks the end of the list.
        n = static_cast<uint32_t>(strnlen(name, kNameTextMax - 1));
        std::memcpy(v, name, n);
        v[n++] = 0;
      }
      break;
    }
    case 7:
      n = sizeof kVmText;
      std::memcpy(v, kVmText, n);
      break;
    case 8:
      n = sizeof kVendor;
      std::memcpy(v, kVendor, n);
      break;
    case 10: {
      if (!db_) {
        n = put32(v, 0);
        break;
      }
      // The count comes first, then three bytes for each locked variable (index and lock byte),
      // then 0xFFFF as the end mark.
      n = put32(v, UTIL_GetDword(statusOf(db_) + T5ST_LOCKCOUNT));
      const uint8_t* lock = T5Db_Table(db_, T5TB_LOCK);
      uint32_t count = T5Db_Alloc(db_, T5TB_LOCK);
      for (uint32_t i = 0; i < count && i <= 0xFFFF; ++i) {
        if (!lock[i]) continue;
        // Four bytes of count, at most 81 entries and the end mark make 4 + 243 + 2 = 249, which
        // fits the length byte; further locked variables are left out.
        if (n + 3 >= kLockListMax) break;
        T5_PutBE16(v + n, static_cast<uint16_t>(i));
        v[n + 2] = lock[i];
        n += 3;
      }
      v[n++] = 0xFF;
      v[n++] = 0xFF;
      break;
    }
    case 11: n = put32(v, db_ ? T5VM_GetTotalDBSize(db_) : 0); break;
    case 12: {
      T5Heap* h = db_ ? T5Db_Heap(db_) : nullptr;
      int32_t free = h ? T5Heap_GetFreeSpace(h) : 0;
      n = put32(v, static_cast<uint32_t>(free < 0 ? 0 : free));
      break;
    }
    case 13: n = put32(v, db_ ? UTIL_GetDword(statusOf(db_) + T5ST_SECONDS) : 0); break;
    case 14: n = put32(v, db_ ? UTIL_GetDword(statusOf(db_) + T5ST_MSREMAIN) : 0); break;
    case 15: n = put32(v, 0); break;
    default: break;
  }
  out[0] = static_cast<uint8_t>(n);
  return static_cast<int32_t>(n + 1);
}

// Finds the value in one of three ways: by an offset into the complex-type segment, by a database
// offset read from the external-variable table, or by an index into the table of its type. Lock,
// string and number answers are then built alike for all three.
int32_t Reader::variable(uint8_t kind, uint16_t index, uint8_t* out, uint32_t room, bool complex,
                         uint32_t ctOffset) {
  bool external = kind >= kXv8 && kind <= kXvString;
  const uint8_t* lockTable = T5Db_Table(db_, T5TB_LOCK);
  uint32_t lockCount = T5Db_Alloc(db_, T5TB_LOCK);
  // A value inside a complex type is answered as unlocked, because its index is 0 and says nothing
  // about a lock.
  uint8_t lockByte = !complex && index < lockCount ? lockTable[index] : 0;
  uint8_t* p = nullptr;
  if (complex) {
    uint32_t seg = T5Db_TableSize(db_, T5TB_CTSEG);
    Table t{};
    // A string is first checked for the smallest record, 3 bytes, so that its capacity byte can be
    // read; the next test then covers the whole record.
    uint32_t size = kind == kVarString ? 3 : (varTable(kind, &t) ? t.size : 0);
    if (!size || ctOffset > seg || size > seg - ctOffset) return -1;
    p = T5Db_Table(db_, T5TB_CTSEG) + ctOffset;
    if (kind == kVarString && (p[0] + 3u > seg - ctOffset)) return -1;
  } else if (external) {
    if (index >= T5Db_Count(db_, T5TB_XV) || index >= T5Db_Alloc(db_, T5TB_XV)) return -1;
    uint32_t off = UTIL_GetDword(T5Db_Table(db_, T5TB_XV) + 4u * index);
    Table t{};
    uint32_t size = kind == kXvString ? 3 : (varTable(kind, &t) ? t.size : 0);
    // The offset comes out of a table, so a valid index alone does not prove that it lies inside
    // the database.
    p = inBlock(db_, off, size);
    if (!p || (kind == kXvString && !inBlock(db_, off, p[0] + 3u))) return -1;
  } else if (kind == kVarString) {
    p = T5Db_String(db_, index);
    if (!p) return -1;
  }
  uint8_t lock;
  // External variables use bit 0x80 whatever their type, strings use 0x20, and the others use the
  // bit of their table.
  if (external) lock = (lockByte & 0x80) ? 1 : 0;
  else if (kind == kVarString) lock = (lockByte & 0x20) ? 1 : 0;
  else {
    Table t{};
    varTable(kind, &t);
    lock = (lockByte & t.lock) ? 1 : 0;
  }
  if (kind == kVarString || kind == kXvString) return stringAnswer(p, room, lock, out);
  Table t{};
  if (!varTable(kind, &t)) return -1;
  // Still null for a plain number, whose address follows from index and size.
  if (!p) {
    if (index >= T5Db_Alloc(db_, t.table)) return -1;
    p = T5Db_Table(db_, t.table) + t.size * index;
  }
  out[0] = lock;
  putBE(out + 1, p, t.size);
  return static_cast<int32_t>(1 + t.size);
}

int32_t Reader::position(uint16_t index, uint8_t* out) {
  uint8_t* st = statusOf(db_);
  uint16_t program = 0, pos = 0;
  bool done = false;
  // Index 128 and up means breakpoint slot index - 128, so 130 is slot 2; 1 and up means a
  // call-stack level. An index that matches neither is answered with zeros and not refused.
  if (index >= 128 && index < 128 + T5BKP_COUNT) {
    const uint8_t* e = st + T5ST_BREAKPOINTS + T5BKP_SIZE * (index - 128u);
    uint16_t kind = UTIL_GetWord(e + 4);
    if (kind != T5BKP_ONESHOT) {
      program = UTIL_GetWord(e);
      pos = UTIL_GetWord(e + 2);
      // The top bit of the program number tells a trace point from other breakpoints.
      if (kind == T5BKP_TRACE) program = static_cast<uint16_t>(program | 0x8000);
      if (kind == T5BKP_FREE) program = pos = 0;
      done = true;
    }
  }
  if (!done && index >= 1 && index <= T5Db_Used(db_, T5TB_CALLSTACK) && index < T5Db_Alloc(db_, T5TB_CALLSTACK)) {
    const uint8_t* f = T5Db_Table(db_, T5TB_CALLSTACK) + 4u * index;
    program = UTIL_GetWord(f);
    pos = static_cast<uint16_t>(UTIL_GetWord(f + 2) - 2);
  }
  T5_PutBE16(out, program);
  T5_PutBE16(out + 2, pos);
  return 4;
}

int32_t Reader::complexDefs(uint16_t page, uint8_t* out) {
  uint32_t defs = T5VMCode_GetExt(c_, T5EXT_CTDEF);
  uint32_t total = 0;
  // The total stays 0 when the image has no definitions or the database has no complex-type
  // segment.
  if (defs && T5Db_TableSize(db_, T5TB_CTSEG)) total = ctDefsEnd(c_, defs) - defs;
  uint32_t from = uint32_t{page} * kCtPage;
  // A page past the end sends the total and no data. A total of 1,300 comes as 512, 512 and 276
  // bytes, and page 3 is empty.
  uint32_t n = from < total ? total - from : 0;
  if (n > kCtPage) n = kCtPage;
  T5_PutBE32(out, total);
  T5_PutBE16(out + 4, static_cast<uint16_t>(n));
  out[6] = out[7] = 0;
  if (n) std::memcpy(out + 8, c_.p + defs + from, n);
  return static_cast<int32_t>(8 + n);
}

int32_t Reader::object(uint8_t kind, uint16_t index, uint8_t* out, uint32_t room, bool complex,
                       uint32_t ctOffset) {
  if (complex && !((kind >= kVar8 && kind <= kVarString))) return -1;
  // These kinds must cope with a null database: kInfo sends zeros for its database fields, and
  // kAppName an empty name.
  bool withoutDb = kind == kInfo || kind == kAppName || kind == kSignature || kind == kLog;
  if (!db_ && !withoutDb) return -1;
  uint8_t* st = db_ ? statusOf(db_) : nullptr;
  switch (kind) {
    case kInfo: return info(index, out);
    case kAppName: {
      // 15 characters, the length byte and the closing zero make the 17 bytes that need() asks
      // for.
      uint32_t n = db_ ? strnlen(reinterpret_cast<const char*>(st + T5ST_NAME), 15) : 0;
      out[0] = static_cast<uint8_t>(n);
      if (n) std::memcpy(out + 1, st + T5ST_NAME, n);
      out[1 + n] = 0;
      return static_cast<int32_t>(n + 2);
    }
    case kStatus: {
      uint16_t flags = UTIL_GetWord(st + T5ST_FLAGS);
      T5_PutBE16(out, flags);
      // Program and position follow when the step flag is set, so the answer is 2 or 6 bytes long.
      if (!(flags & kStepFlag)) return 2;
      uint16_t depth = T5Db_Used(db_, T5TB_CALLSTACK);
      uint16_t program = UTIL_GetWord(st + T5ST_PRGPAUSED);
      // With calls on the stack, the topmost entry names the program in place of the paused one.
      if (depth && depth < T5Db_Alloc(db_, T5TB_CALLSTACK))
        program = UTIL_GetWord(T5Db_Table(db_, T5TB_CALLSTACK) + 4u * depth);
      T5_PutBE16(out + 2, program);
      T5_PutBE16(out + 4, UTIL_GetWord(st + T5ST_POSPAUSED));
      return 6;
    }
    case kSignature:
      std::memcpy(out, ".XTI", 4);
      return 4;
    case kAppId1: return static_cast<int32_t>(put32(out, UTIL_GetDword(st + T5ST_APPID)));
    case kAppId2: return static_cast<int32_t>(put32(out, UTIL_GetDword(st + T5ST_APPID + 4)));
    case kAppId34: {
      // Index 0 is the fourth word of the ID and index 1 the third; the fourth is also the word
      // that a table poll must quote.
      uint32_t v = index == 0 ? UTIL_GetDword(st + T5ST_APPID + 12) : index == 1 ? UTIL_GetDword(st + T5ST_APPID + 8) : 0;
      return static_cast<int32_t>(put32(out, v));
    }
    case kTiming: {
      static const uint32_t kFields[] = {T5ST_DURATION, T5ST_TRIGGER, T5ST_MAXDURATION, T5ST_OVERFLOW};
      return static_cast<int32_t>(put32(out, index < 4 ? UTIL_GetDword(st + kFields[index]) : 0));
    }
    case kVar8: case kVar16: case kVar32: case kVar64: case kVarTime: case kVarString:
    case kXv8: case kXv16: case kXv32: case kXv64: case kXvTime: case kXvString:
      return variable(kind, index, out, room, complex, ctOffset);
    case kProgram: {
      if (index >= T5Db_Alloc(db_, T5TB_PROG)) return -1;
      T5_PutBE16(out, UTIL_GetWord(T5Db_Table(db_, T5TB_PROG) + T5PRG_SIZE * index + T5PRG_STATUS));
      return 2;
    }
    case kLog: {
      uint16_t code = 0, arg = 0;
      uint32_t arg32 = 0;
      // Several log objects in one request get successive events. They stay in the log until
      // ReadObjects knows that the whole answer fits.
      T5VMLog_Peek(db_, logEvents_++, &code, &arg, &arg32);
      T5_PutBE16(out, code);
      T5_PutBE16(out + 2, arg);
      T5_PutBE32(out + 4, arg32);
      return 8;
    }
    case kUnresolved: {
      uint32_t n = 0;
      char* text = reinterpret_cast<char*>(out + 1);
      for (uint32_t i = 0;; ++i) {
        const char* name = T5VMLog_GetUnresolved(db_, i);
        if (!name) break;
        uint32_t len = static_cast<uint32_t>(strnlen(name, T5UNRES_NAME));
        // A name that would take the text past 255 characters is left out, while a shorter one
        // after it may still fit.
        if (n + 1 + len > kNameTextMax) continue;
        // "AB" and "C" become " AB,C", with length 5.
        text[n] = n == 0 ? ' ' : ',';
        ++n;
        std::memcpy(text + n, name, len);
        n += len;
      }
      text[n] = 0;
      out[0] = static_cast<uint8_t>(n);
      return static_cast<int32_t>(n + 2);
    }
    case kStep:
    case kStepLong: {
      // Entry 0 is refused, so steps count from 1; the same holds for transitions.
      if (index == 0 || index >= T5Db_Alloc(db_, T5TB_STEP)) return -1;
      const uint8_t* s = T5Db_Table(db_, T5TB_STEP) + 12u * index;
      uint16_t state = UTIL_GetWord(s + 8);
      out[0] = state == 1 || state == 3 ? 1 : 0;
      out[1] = s[10];
      if (kind == kStep) return 2;
      T5_PutBE32(out + 2, UTIL_GetDword(s));
      return 6;
    }
    case kTrans: {
      if (index == 0 || index >= T5Db_Alloc(db_, T5TB_TRANS)) return -1;
      const uint8_t* t = T5Db_Table(db_, T5TB_TRANS) + 4u * index;
      out[0] = UTIL_GetWord(t) ? 1 : 0;
      out[1] = t[2];
      return 2;
    }
    case kBsmpSettings: {
      // Compared before the call, because the function that fills the buffer is not told the room;
      // the next two kinds do the same.
      if (T5VMBsmp_GetSettingsSize() > room) return -1;
      T5VMBsmp_GetSettings(db_, index, out);
      return static_cast<int32_t>(T5VMBsmp_GetSettingsSize());
    }
    case kBsmpData: {
      if (T5VMBsmp_GetDataSize() > room) return -1;
      T5VMBsmp_GetData(db_, index, out);
      return static_cast<int32_t>(T5VMBsmp_GetDataSize());
    }
    case kMapDesc: {
      if (T5Map_GetDescLength(db_, c_, index) > room) return -1;
      return static_cast<int32_t>(T5Map_GetDesc(db_, c_, index, out));
    }
    case kPosition: return position(index, out);
    case kAsiProfiles:
      T5VMAsi_GetMasterProfiles(T5Db_Table(db_, T5TB_ASI), index, out);
      return 256;
    case kCtDefs: return complexDefs(index, out);
    default: return -1;
  }
}

// Touches just the four head bytes, so data already written behind them stays. Returns the length
// of the whole answer.
uint16_t answerHead(uint8_t* answer, uint8_t tag, uint8_t status, uint16_t n) {
  answer[0] = tag;
  answer[1] = status;
  T5_PutBE16(answer + 2, n);
  return static_cast<uint16_t>(kAnswerHead + n);
}

// Big-endian band of b bytes into a value of the machine's order.
void bandValue(const uint8_t* src, uint8_t b, uint8_t* dst) {
  // The reverse of putBE, widened with zeros to 8 bytes: 01 2C with b 2 becomes 2C 01 and six
  // zeros, which is 300 on a low-byte-first machine.
  std::memset(dst, 0, 8);
  for (uint8_t i = 0; i < b; ++i) dst[i] = src[b - 1 - i];
}

// Entries are handled in order until one does not fit the request or the answer. The first answer
// byte counts those handled, so the client can tell where it stopped; registrations made up to
// there stay. 0 means refused, for want of a database or of a count byte.
uint16_t subscribe(uint8_t* db, const uint8_t* data, uint16_t length, uint8_t* out, bool complex) {
  if (!db || length < 1) return 0;
  uint32_t count = data[0];
  // An entry head holds type, index, in complex form a 32-bit offset, client and band size; two
  // bands of b bytes follow. A short entry with 4-byte bands takes 6 + 2 * 4 = 14 bytes.
  uint32_t entryHead = complex ? 10 : 6, answerSize = complex ? 8 : 4;
  uint32_t pos = 1, n = 1, done = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + entryHead > length || n + answerSize > T5VM_READROOM) break;
    const uint8_t* e = data + pos;
    uint8_t b = e[entryHead - 1];
    uint32_t size = entryHead + 2u * b;
    if (pos + size > length) break;
    uint8_t type = e[0];
    uint16_t index = T5_GetBE16(e + 1);
    uint32_t seg = complex ? T5_GetBE32(e + 3) : 0;
    uint16_t client = T5_GetBE16(e + (complex ? 7 : 3));
    uint8_t result = 1;
    // Another band size gives result 1 but does not end the request, since the entry's length is
    // still known. Size 0 registers without bands.
    if (b == 0 || b == 1 || b == 2 || b == 4 || b == 8) {
      uint8_t up[8], down[8];
      bandValue(e + entryHead, b, up);
      bandValue(e + entryHead + b, b, down);
      result = T5EA_RegisterChangeEvent(db, client, type, index, 0, b ? up : nullptr, b ? down : nullptr, seg) ? 0 : 1;
    }
    // Echoes type, index and, in complex form, the offset (3 or 7 bytes); the result byte after
    // them is 0 when registered.
    std::memcpy(out + n, e, answerSize - 1);
    out[n + answerSize - 1] = result;
    n += answerSize;
    pos += size;
    ++done;
  }
  out[0] = static_cast<uint8_t>(done);
  return static_cast<uint16_t>(n);
}

uint16_t unsubscribe(uint8_t* db, const uint8_t* data, uint16_t length, bool complex) {
  if (!db || length < 1) return 0;
  // The entry head of subscribe without its band size, so 5 or 9 bytes. An entry cut short by the
  // end of the request ends the loop.
  uint32_t size = complex ? 9 : 5;
  for (uint32_t i = 0, pos = 1; i < data[0] && pos + size <= length; ++i, pos += size) {
    const uint8_t* e = data + pos;
    uint32_t seg = complex ? T5_GetBE32(e + 3) : 0;
    T5EA_UnregisterChangeEvent(db, T5_GetBE16(e + (complex ? 7 : 3)), e[0], T5_GetBE16(e + 1), seg);
  }
  return 0;
}

}  // namespace

// Appends the code to what already waits and closes it with a return word. The stored fill leaves
// that word out, so the next request overwrites it: fill 10 and length 6 put code at 10 to 15, the
// return word at 16 and the fill at 16. The length must be even. 5 means no room; without a
// database nothing is done and the result is 0.
int T5VM_Execute(uint8_t* db, const uint8_t* code, uint16_t length) {
  if (!db) return 0;
  uint8_t* st = statusOf(db);
  uint32_t fill = UTIL_GetWord(st + T5ST_EXECLEN);
  uint32_t capacity = T5Db_TableSize(db, T5TB_EXEC);
  if (fill + length + 2u > capacity) return 5;
  uint8_t* buf = T5Db_Table(db, T5TB_EXEC);
  for (uint32_t i = 0; i + 1 < length; i += 2) UTIL_PutWord(buf + fill + i, T5_GetBE16(code + i));
  UTIL_PutWord(buf + fill + length, kExecReturn);
  UTIL_PutWord(st + T5ST_EXECLEN, static_cast<uint16_t>(fill + length));
  return 0;
}

// All or nothing: 0 means refused, with the log and the block-name position as before. Otherwise
// the answer is a count byte, then kind, 16-bit index and data of the objects in the order asked
// for.
uint16_t T5VM_ReadObjects(const T5CodeImage& code, uint8_t* db, const uint8_t* data, uint16_t length,
                          uint8_t* out) {
  if (length < 1) return 0;
  Reader reader(code, db);
  bool ctSeg = db && T5Db_TableSize(db, T5TB_CTSEG) != 0;
  uint32_t count = data[0], pos = 1, used = 1, answered = 0;
  uint8_t scratch[T5VM_READROOM];
  // A refused request leaves the block-name enumeration where it was.
  const BlockEnum blocks = g_blocks;
  auto refuse = [&]() -> uint16_t {
    g_blocks = blocks;
    return 0;
  };
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 3 > length) return refuse();
    uint8_t kind = data[pos];
    uint16_t index = T5_GetBE16(data + pos + 1);
    bool complex = false;
    uint32_t ctOffset = 0;
    // This form takes 6 bytes: kComplex, the inner kind and a 32-bit offset. The answer echoes the
    // inner kind with index 0, so a client has to match it by its place in the answer.
    if (kind == kComplex && ctSeg) {
      if (pos + 6 > length) return refuse();
      kind = data[pos + 1];
      ctOffset = T5_GetBE32(data + pos + 2);
      index = 0;
      complex = true;
      pos += 6;
    } else {
      pos += 3;
    }
    uint32_t room = T5VM_READROOM - used;
    // Fewer than 4 bytes must end here, since room - 3 below would otherwise reach 0 or wrap.
    if (room < 4 || room < reader.need(kind)) return refuse();
    // Written to scratch first, so that the object joins the answer once its length is known to
    // fit.
    int32_t n = reader.object(kind, index, scratch, room - 3, complex, ctOffset);
    if (n < 0 || 3u + static_cast<uint32_t>(n) > room) return refuse();
    out[used] = kind;
    T5_PutBE16(out + used + 1, index);
    std::memcpy(out + used + 3, scratch, static_cast<uint32_t>(n));
    used += 3u + static_cast<uint32_t>(n);
    ++answered;
    // The last request of a map description also fetches the descriptions
    // that follow while they fit.
    if (kind == kMapDesc && i + 1 == count && answered < kDescExtraMax && static_cast<uint32_t>(n) > kDescShort) {
      // Wider than 16 bits, so that the loop ends after 0xFFFF and does not start again at 0.
      for (uint32_t item = index + 1u; item <= 0xFFFF && answered < kDescExtraMax; ++item) {
        uint32_t len = T5Map_GetDescLength(db, code, item);
        uint32_t left = T5VM_READROOM - used;
        // Keeps 14 bytes free: with 100 left, a description of 83 bytes still goes (3 + 83 = 86)
        // and one of 84 does not. The first test keeps the subtraction from wrapping.
        if (left < kDescKeep || 3 + len > left - kDescKeep) break;
        out[used] = kMapDesc;
        T5_PutBE16(out + used + 1, static_cast<uint16_t>(item));
        T5Map_GetDesc(db, code, item, out + used + 3);
        used += 3 + len;
        ++answered;
        // A short description is still sent, but it ends the run.
        if (len <= kDescShort) break;
      }
    }
  }
  // Answered whole: the events sent leave the log.
  for (uint32_t k = 0; k < reader.logEvents(); ++k) {
    uint16_t event = 0, arg = 0;
    uint32_t arg32 = 0;
    // One event leaves for each one peeked at, system events before those of the database; this
    // order must match the numbering that the peek uses.
    if (!T5VMLog_PopSys(&event) && db) T5VMLog_Pop(db, &event, &arg, &arg32);
  }
  out[0] = static_cast<uint8_t>(answered);
  return static_cast<uint16_t>(used);
}

uint16_t T5VM_SrvSubscribe(uint8_t* db, const uint8_t* data, uint16_t length, uint8_t* out) {
  return subscribe(db, data, length, out, false);
}
uint16_t T5VM_SrvSubscribeL(uint8_t* db, const uint8_t* data, uint16_t length, uint8_t* out) {
  return subscribe(db, data, length, out, true);
}
uint16_t T5VM_SrvUnsubscribe(uint8_t* db, const uint8_t* data, uint16_t length) {
  return unsubscribe(db, data, length, false);
}
uint16_t T5VM_SrvUnsubscribeL(uint8_t* db, const uint8_t* data, uint16_t length) {
  return unsubscribe(db, data, length, true);
}

// A request is table, 32-bit offset, 16-bit length and application word, 11 bytes in all. Success
// answers 0, table, offset, length and data; a refusal is a single byte with its reason.
uint16_t T5VM_SrvPollTable(const T5CodeImage& code, uint8_t* db, const uint8_t* data, uint16_t length,
                           uint8_t* out) {
  if (!db) {
    out[0] = kPollNoDb;
    return 1;
  }
  uint8_t table = length >= 1 ? data[0] : 0;
  uint32_t offset = length >= 5 ? T5_GetBE32(data + 1) : 0;
  uint16_t n = length >= 7 ? T5_GetBE16(data + 5) : 0;
  uint32_t check = length >= 11 ? T5_GetBE32(data + 7) : 0;
  if (length < 11 || (table >= T5_NBTABLE && table < 254) || n > kPollMax) {
    out[0] = kPollBad;
    return 1;
  }
  // The client must quote the word of the loaded application, because offsets worked out for
  // another one would point at other data.
  if (check != UTIL_GetDword(statusOf(db) + T5ST_APPID + 12)) {
    out[0] = kPollStale;
    return 1;
  }
  const uint8_t* base;
  uint32_t size;
  // 255 stands for the whole database and 254 for a table in the code image with one byte per
  // allocated string; other numbers are database tables.
  if (table == 255) {
    base = db;
    size = T5VM_GetTotalDBSize(db);
  } else if (table == 254) {
    uint32_t init = code.section(T5SEC_INIT);
    uint32_t at = init ? code.d(init + T5INIT_STRLEN) : 0;
    size = T5Db_Alloc(db, T5TB_STRING);
    // A table that is missing or runs past the image counts as empty, so base is not read from.
    if (!at || !code.has(at, size)) size = 0;
    base = code.p + at;
  } else {
    base = T5Db_Table(db, table);
    size = T5Db_TableSize(db, table);
  }
  // A window past its table is refused like a bad table.
  if (offset > size || n > size - offset) {
    out[0] = kPollBad;
    return 1;
  }
  out[0] = 0;
  out[1] = table;
  T5_PutBE32(out + 2, offset);
  T5_PutBE16(out + 6, n);
  if (n) std::memcpy(out + 8, base + offset, n);
  return static_cast<uint16_t>(n + 8);
}

uint16_t T5VM_ServeEx(const T5CodeImage& code, uint8_t* db, const uint8_t* request, uint16_t length,
                      uint8_t* answer, uint16_t eventPort) {
  uint8_t tag = length >= 1 ? request[0] : 0;
  // A message too short for a head is still answered, with its tag if it has one and 0 if not.
  if (length < kAnswerHead) return answerHead(answer, tag, T5VMST_FAILED, 0);
  uint8_t op = request[1];
  uint16_t n = T5_GetBE16(request + 2);
  // The count may be smaller than what arrived, and the extra bytes are ignored; a larger one is
  // refused, so handlers can rely on n.
  if (n > length - kAnswerHead) return answerHead(answer, tag, T5VMST_FAILED, 0);
  const uint8_t* data = request + kAnswerHead;
  uint8_t* out = answer + kAnswerHead;
  switch (op) {
    case T5VMREQ_CONNECT: {
      uint32_t password = n >= 4 ? T5_GetBE32(data) : 0;
      uint32_t expected = db ? UTIL_GetDword(T5Db_Table(db, T5TB_CODE) + T5CD_PASSWORD) : 0;
      T5_PutBE16(out, eventPort);
      std::memset(out + 2, 0, 4);
      // A stored password of 0 means that none is asked for. The event port and four zero bytes go
      // out in both cases.
      return answerHead(answer, tag, expected && expected != password ? T5VMST_FAILED : T5VMST_OK, 6);
    }
    case T5VMREQ_READ: {
      uint16_t len = T5VM_ReadObjects(code, db, data, n, out);
      // A length of 0 is how the handler reports a refusal, since an answered request has at least
      // its count byte.
      return answerHead(answer, tag, len ? T5VMST_OK : T5VMST_FAILED, len);
    }
    case T5VMREQ_EXECUTE:
      // An odd length would leave the buffer misaligned.
      if (n & 1u) return answerHead(answer, tag, T5VMST_FAILED, 0);
      return answerHead(answer, tag, T5VM_Execute(db, data, n) ? T5VMST_FAILED : T5VMST_OK, 0);
    case T5VMREQ_SUBSCRIBE:
    case T5VMREQ_SUBSCRIBEL: {
      uint16_t len = subscribe(db, data, n, out, op == T5VMREQ_SUBSCRIBEL);
      return answerHead(answer, tag, len ? T5VMST_OK : T5VMST_FAILED, len);
    }
    case T5VMREQ_UNSUBSCRIBE:
    case T5VMREQ_UNSUBSCRIBEL:
      unsubscribe(db, data, n, op == T5VMREQ_UNSUBSCRIBEL);
      return answerHead(answer, tag, T5VMST_OK, 0);
    case T5VMREQ_POLL:
      // The head says OK even for a refused poll; the client finds the reason in the first data
      // byte.
      return answerHead(answer, tag, T5VMST_OK, T5VM_SrvPollTable(code, db, data, n, out));
    default:
      return answerHead(answer, tag, T5VMST_FAILED, 0);
  }
}

uint16_t T5VM_Serve(const T5CodeImage& code, uint8_t* db, const uint8_t* request, uint16_t length,
                    uint8_t* answer) {
  return T5VM_ServeEx(code, db, request, length, answer, T5EVSPORT());
}

uint16_t T5VM_ServeModbus(uint8_t* db, uint16_t kind, const uint8_t* request, uint16_t length, uint8_t* answer) {
  // A stopped application answers nothing.
  if (!db || (T5Db_Flags(db) & T5FLAG_ERROR)) return 0;
  // The result is the answer's length; the last argument tells the TCP form from the other one.
  return T5MB_Serve(db, request, length, answer, kind == T5CSRQ_MODBUSTCP);
}

void T5Def_ServeVMRequestEx(T5CommServer* cs, const T5CodeImage& code, uint8_t* db, uint16_t slot,
                            uint16_t eventPort) {
  uint16_t length = 0;
  const uint8_t* request = T5CS_GetVMRequest(cs, slot, &length);
  uint8_t* answer = T5CS_GetVMAnswerBuffer(cs, slot);
  // Without both buffers the slot gets return code 1 in place of an answer, so either path replies
  // once.
  if (!request || !answer) {
    T5CS_SendRC(cs, slot, 1);
    return;
  }
  // The answer is built directly in the slot's own buffer, and the returned length tells how much
  // of it to send.
  T5CS_SendVMAnswer(cs, slot, T5VM_ServeEx(code, db, request, length, answer, eventPort));
}

void T5Def_ServeVMRequest(T5CommServer* cs, const T5CodeImage& code, uint8_t* db, uint16_t slot) {
  T5Def_ServeVMRequestEx(cs, code, db, slot, T5EVSPORT());
}

void T5Def_ServeModbusRequest(T5CommServer* cs, uint8_t* db, uint16_t kind, uint16_t slot) {
  const uint8_t* request = T5CS_GetRequestFrame(cs, slot);
  uint8_t* answer = T5CS_GetAnswerFrameBuffer(cs, slot);
  if (!db || !request || !answer) {
    T5CS_SendRC(cs, slot, 1);
    return;
  }
  // n is 0 when the application has its error flag set; the send call is made all the same, with
  // an empty frame.
  uint16_t n = T5VM_ServeModbus(db, kind, request, T5CS_GetRequestLength(cs, slot), answer);
  T5CS_SendAnswerFrame(cs, slot, n);
}

int T5Def_ServeSyncRequest(T5CommServer* cs, uint32_t* record, uint16_t slot) {
  const uint8_t* f = T5CS_GetRequestFrame(cs, slot);
  // The three values start at byte 5, and 5 + 3 * 4 = 17 is the least length. A return of 1 leaves
  // record unchanged, and no reply is sent from here in either case.
  if (!f || !record || T5CS_GetRequestLength(cs, slot) < 17 || f[4] != 24) return 1;
  for (int i = 0; i < 3; ++i) record[i] = T5_GetBE32(f + 5 + 4 * i);
  return 0;
}

// Forgets the block-name position, the one thing this code keeps between requests.
void T5VMSrv_ResetState() { g_blocks = {}; }
