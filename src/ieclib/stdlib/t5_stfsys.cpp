// Date, time, runtime-control and diagnostic standard functions.
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_heap.h"
#include "iec/t5_log.h"
#include "iec/t5_vm.h"
#include "iec/target/t5_rtclk.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;

namespace {

// Slot 0 of the operand list is the result variable and the arguments start at slot 1. The value
// returned goes to the caller: 1 carries on, 0 stops the application, as in _STFS_REGPARGET.
uint32_t dint(uint8_t* db, const uint16_t* a, int32_t v) {
  PutD(db, a[0], v);
  return 1;
}

uint32_t status32(uint8_t* db, uint32_t field) { return UTIL_GetDword(Status(db) + field); }

// The trace text of PRINTF: the format with its integer conversions (d i u x
// X o c with flags, width, precision and h or l) filled from at most four
// values; anything else, a fifth conversion included, is copied as text.
void formatTrace(const uint8_t* format, const int32_t* values, char* out, size_t room) {
  size_t len = 0;
  int used = 0;
  auto put = [&](const char* s, size_t n) {
    // One byte is held back for the final NUL. Text beyond the room is dropped while the parse
    // goes on.
    for (size_t i = 0; i < n && len + 1 < room; ++i) out[len++] = s[i];
  };
  const char* f = reinterpret_cast<const char*>(format + 2);
  // The record's second byte is the current length, so the scan is bounded by it and not by a NUL.
  const size_t n = format[1];
  for (size_t i = 0; i < n;) {
    if (f[i] != '%') {
      put(f + i++, 1);
      continue;
    }
    if (i + 1 < n && f[i + 1] == '%') {
      put("%", 1);
      i += 2;
      continue;
    }
    // %[flags][width][.precision][h|l]conversion
    size_t j = i + 1;
    while (j < n && f[j] && std::strchr("-+ #0", f[j])) ++j;
    size_t w = j;
    while (j < n && f[j] >= '0' && f[j] <= '9') ++j;
    // w - i counts the '%' and the flags. With these limits the copied part is at most 6 + 3 + 1 +
    // 3 = 13 characters, which fits conversion[24] with its letter and NUL, and a field of 999
    // fits text[1100].
    bool widthOk = w - i <= 6 && j - w <= 3;
    if (j < n && f[j] == '.') {
      size_t p = ++j;
      while (j < n && f[j] >= '0' && f[j] <= '9') ++j;
      widthOk = widthOk && j - p <= 3;
    }
    const size_t convEnd = j;
    char length = 0;
    if (j < n && (f[j] == 'h' || f[j] == 'l')) length = f[j++];
    // The test of f[j] for zero is needed because strchr also finds the terminating NUL of its
    // list. On refusal only the '%' is put out, and the next rounds copy the rest as plain
    // characters.
    if (j >= n || !f[j] || !std::strchr("diuxXoc", f[j]) || used >= 4 || !widthOk) {
      put(f + i++, 1);  // not a conversion of ours: the '%' is text
      continue;
    }
    // The conversion without its length: the value is cast instead.
    char conversion[24];
    const char conv = f[j];
    std::memcpy(conversion, f + i, convEnd - i);
    conversion[convEnd - i] = conv;
    conversion[convEnd - i + 1] = 0;
    char text[1100];
    const int32_t v = values[used++];
    int k;
    // The casts do what h would have done: 70000 with %hd prints 4464, and -1 with %hu prints
    // 65535. %c comes first, so a length letter has no effect on it.
    if (conv == 'c') k = std::snprintf(text, sizeof text, conversion, static_cast<int>(static_cast<unsigned char>(v)));
    else if (length == 'h' && (conv == 'd' || conv == 'i')) k = std::snprintf(text, sizeof text, conversion, int{static_cast<int16_t>(v)});
    else if (length == 'h') k = std::snprintf(text, sizeof text, conversion, unsigned{static_cast<uint16_t>(v)});
    else if (conv == 'd' || conv == 'i') k = std::snprintf(text, sizeof text, conversion, int{v});
    else k = std::snprintf(text, sizeof text, conversion, static_cast<unsigned>(v));
    // snprintf returns the length it wanted to write, so the count is capped at what the buffer
    // really holds.
    if (k > 0) put(text, static_cast<size_t>(k) < sizeof text ? static_cast<size_t>(k) : sizeof text - 1);
    i = j + 1;
  }
  out[len] = 0;
}

}  // namespace

// ---- date and time ----

uint32_t _STFS_DTCURDATE(uint8_t* db, const uint16_t* a) {
  return dint(db, a, static_cast<int32_t>(T5RtClk_GetCurDateStamp()));
}
uint32_t _STFS_DTCURTIME(uint8_t* db, const uint16_t* a) {
  return dint(db, a, static_cast<int32_t>(T5RtClk_GetCurTimeStamp()));
}
// A date stamp is packed as year in the upper 16 bits, month in bits 8 to 15 and day in the low
// byte: 16#07E80305 is 5 March 2024.
uint32_t _STFS_DTDAY(uint8_t* db, const uint16_t* a) { return dint(db, a, D(db, a[1]) & 0xFF); }
uint32_t _STFS_DTMONTH(uint8_t* db, const uint16_t* a) { return dint(db, a, (D(db, a[1]) >> 8) & 0xFF); }
uint32_t _STFS_DTYEAR(uint8_t* db, const uint16_t* a) {
  // The cast comes before the shift so that a year of 32768 or more is not sign-extended.
  return dint(db, a, static_cast<int32_t>(static_cast<uint32_t>(D(db, a[1])) >> 16));
}
uint32_t _STFS_DTHOUR(uint8_t* db, const uint16_t* a) { return dint(db, a, D(db, a[1]) / 3600000); }
// A time stamp counts milliseconds from midnight. For 45296789 the hour is 12, the minute 754 -
// 720 = 34, the second 45296 - 45240 = 56 and the rest 789 ms.
uint32_t _STFS_DTMIN(uint8_t* db, const uint16_t* a) {
  int32_t t = D(db, a[1]);
  return dint(db, a, t / 60000 - (t / 3600000) * 60);
}
uint32_t _STFS_DTSEC(uint8_t* db, const uint16_t* a) {
  int32_t t = D(db, a[1]);
  return dint(db, a, t / 1000 - (t / 60000) * 60);
}
uint32_t _STFS_DTMS(uint8_t* db, const uint16_t* a) { return dint(db, a, D(db, a[1]) % 1000); }

uint32_t _STFS_DAY_TIME(uint8_t* db, const uint16_t* a) {
  // A locked result keeps its text, and the call still returns 1 because a lock is no reason to
  // stop the application.
  if (Locked(db, a[0], kLockString)) return 1;
  char text[32];
  uint8_t n = T5RtClk_GetString(D(db, a[1]), text);
  if (uint8_t* d = T5VMStr_Record(db, a[0])) T5VMStr_AscForce(d, text, n);
  return 1;
}

uint32_t _STFS_DTFORMAT(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLockString)) return 1;
  T5DateStamp date;
  T5TimeStamp time;
  // The stamps fetched here have the same layout that DTDAY and DTHOUR take apart; T5VMStr_DateFmt
  // unpacks them again.
  T5RtClk_GetCurDateTimeStamp(1, &date, &time, nullptr);
  T5VMStr_DateFmt(db, a[0], a[1], date, time);
  return 1;
}

// ---- runtime control ----

uint32_t _STFS_CYCLESTOP(uint8_t* db, const uint16_t* a) {
  // Only the run and step bits are cleared, the other flags are kept. The call itself returns 1,
  // unlike a triggered FATALSTOP.
  if (B(db, a[1])) T5Db_SetFlags(db, static_cast<uint16_t>(T5Db_Flags(db) & ~(T5FLAG_RUN | T5FLAG_STEP)));
  PutB(db, a[0], true);
  return 1;
}

uint32_t _STFS_FATALSTOP(uint8_t* db, const uint16_t* a) {
  // A TRUE input returns 0 before the result is written, so the result variable keeps its old
  // value.
  if (B(db, a[1])) return 0;
  PutB(db, a[0], false);
  return 1;
}

uint32_t _STFS_ENABLEEVENTS(uint8_t* db, const uint16_t* a) {
  bool on = B(db, a[1]);
  uint16_t f = T5Db_Flags(db);
  // The flag has the opposite sense: enabling events clears T5FLAG_NOEA, disabling sets it.
  T5Db_SetFlags(db, on ? static_cast<uint16_t>(f & ~T5FLAG_NOEA) : static_cast<uint16_t>(f | T5FLAG_NOEA));
  PutB(db, a[0], on);
  return 1;
}

// No function on this target: the call stops the application.
uint32_t _STFS_REGPARGET(uint8_t*, const uint16_t*) { return 0; }
uint32_t _STFS_REGPARPUT(uint8_t*, const uint16_t*) { return 0; }

uint32_t _STFS_GETSYSINFO(uint8_t* db, const uint16_t* a) {
  const int32_t info = D(db, a[1]);
  // Stays 0 for an information code that the switch does not know.
  uint32_t v = 0;
  switch (info) {
    case 0: v = status32(db, T5ST_TRIGGER); break;
    case 1: v = status32(db, T5ST_TRIGGER) / 1000; break;
    case 2: v = status32(db, T5ST_DURATION); break;
    case 3: v = status32(db, T5ST_DURATION) / 1000; break;
    case 4: v = status32(db, T5ST_MAXDURATION); break;
    case 5: v = status32(db, T5ST_MAXDURATION) / 1000; break;
    case 6: v = status32(db, T5ST_CURTIME); break;
    case 7: v = status32(db, T5ST_OVERFLOW); break;
    case 8: v = status32(db, T5ST_CYCLES); break;
    // Four consecutive dwords: code 11 reads T5ST_APPID + 8.
    case 9: case 10: case 11: case 12: v = status32(db, T5ST_APPID + 4u * static_cast<uint32_t>(info - 9)); break;
    case 13: v = (T5Db_Flags(db) & T5FLAG_ERROR) ? 1 : 0; break;
    case 14: {
      T5Heap* heap = T5Db_Heap(db);
      // The free space is signed; a missing heap or a negative figure is reported as 0.
      int32_t free = heap ? T5Heap_GetFreeSpace(heap) : 0;
      v = free > 0 ? static_cast<uint32_t>(free) : 0;
      break;
    }
    case 15: v = T5VM_GetTotalDBSize(db); break;
    case 16: v = status32(db, T5ST_SECONDS); break;
    // The bit is passed on in its place, so the result is 0 or 16 here and 0 or 64 for code 18,
    // not 0 or 1.
    case 17: v = status32(db, T5ST_FLAGS2) & 0x10; break;
    case 18: v = status32(db, T5ST_FLAGS2) & 0x40; break;
    case 19: v = status32(db, T5ST_LOCKCOUNT); break;
    case 20: {
      const uint8_t* b = Status(db) + T5ST_BREAKPOINTS;
      for (uint32_t i = 0; i < T5BKP_COUNT; ++i) {
        // The slot's state is the word at offset 4. Free slots and trace points are left out of
        // the count.
        uint16_t state = UTIL_GetWord(b + T5BKP_SIZE * i + 4);
        if (state != T5BKP_FREE && state != T5BKP_TRACE) ++v;
      }
      break;
    }
    default: break;
  }
  return dint(db, a, static_cast<int32_t>(v));
}

// ---- diagnostics ----

uint32_t _STFS_LOGMESSAGE(uint8_t* db, const uint16_t* a) {
  T5VMLog_Push(db, static_cast<uint16_t>(D(db, a[1])), static_cast<uint16_t>(D(db, a[2])),
               static_cast<uint32_t>(D(db, a[3])));
  PutB(db, a[0], true);
  return 1;
}

uint32_t _STFS_PRINTF(uint8_t* db, const uint16_t* a) {
  // A locked result also suppresses the trace, since the function ends here.
  if (Locked(db, a[0], kLock8)) return 1;
  const uint8_t* f = T5VMStr_Record(db, a[1]);
  const int32_t values[4] = {D(db, a[2]), D(db, a[3]), D(db, a[4]), D(db, a[5])};
  char text[512];
  const uint8_t empty[3] = {};
  formatTrace(f ? f : empty, values, text, sizeof text);
  // The text goes in as an argument of "%s", so a '%' left in it is not read as a conversion
  // again.
  T5EVSTRACE("%s", text);
  PutB(db, a[0], false);
  return 1;
}

uint32_t _STFS_SETCSVOPT(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const uint8_t *sep = T5VMStr_Record(db, a[1]), *dp = T5VMStr_Record(db, a[2]);
  // One character each, measured to the first NUL.
  auto single = [](const uint8_t* r) { return r && r[1] >= 1 && r[2] != 0 && (r[1] == 1 || r[3] == 0); };
  // Both operands must pass before either is stored, so a bad decimal point also leaves the old
  // separator in force. A record of length 3 holding ';', NUL, 'x' counts as one character.
  bool ok = single(sep) && single(dp);
  if (ok) {
    Status(db)[T5ST_CSVSEP] = sep[2];
    Status(db)[T5ST_CSVDP] = dp[2];
  }
  PutB(db, a[0], ok);
  return 1;
}
