// Buffer serialisation standard functions: one value or one STRING at a byte
// position of a USINT array. Each answers the position after its data, or 0
// when it does not fit; a locked result makes the call do nothing.
#include <cstring>

#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;

namespace {

// Size of the value types handled (0: not handled).
uint32_t valueSize(uint16_t t) {
  // STRING is refused because its length varies; the two string functions below handle it.
  Storage s;
  return t != T5C_STRING && StorageOf(t, &s) ? s.size : 0;
}

void copyBytes(uint8_t* dst, const uint8_t* src, uint32_t n, bool swap) {
  // With swap the bytes are reversed, so for n = 4 dst[0] takes src[3]. The ranges must not
  // overlap, or bytes would be overwritten before they are read.
  for (uint32_t i = 0; i < n; ++i) dst[i] = src[swap ? n - 1 - i : i];
}

// A USINT array as bytes: n counts elements and so bytes. p may be null and has to be tested
// before use.
struct Buffer {
  uint8_t* p;
  uint32_t n;
};
Buffer buffer(uint8_t* db, uint16_t index, uint16_t n) { return {Array(db, T5C_USINT, index, n), n}; }

}  // namespace

uint32_t _STFS_SERIALIZEOUT(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  const uint32_t size = valueSize(a[1]);
  const Buffer b = buffer(db, a[2], a[3]);
  const uint8_t* v = Var(db, a[1], a[4]);
  // A negative position becomes a huge unsigned one, which the bounds test below then refuses.
  const uint32_t pos = static_cast<uint32_t>(D(db, a[5]));
  // The sum is taken in 64 bits: position -1 plus a size of 4 would wrap to 3 in 32 bits and seem
  // to fit. Ending exactly at the end is allowed, so position 6 and size 4 fit 10 bytes.
  if (!size || !b.p || !v || uint64_t{pos} + size > b.n) {
    PutD(db, a[0], 0);
    return 1;
  }
  uint8_t tmp[8];
  // The value goes through tmp so that copying stays correct even if the variable and the buffer
  // share bytes. tmp requires a size of at most 8.
  std::memcpy(tmp, v, size);
  copyBytes(b.p + pos, tmp, size, B(db, a[6]));
  PutD(db, a[0], static_cast<int32_t>(pos + size));
  return 1;
}

uint32_t _STFS_SERIALIZEIN(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  const uint32_t size = valueSize(a[1]);
  const Buffer b = buffer(db, a[2], a[3]);
  uint8_t* v = Var(db, a[1], a[4]);
  const uint32_t pos = static_cast<uint32_t>(D(db, a[5]));
  if (!size || !b.p || !v || uint64_t{pos} + size > b.n) {
    PutD(db, a[0], 0);
    return 1;
  }
  Storage s;
  StorageOf(a[1], &s);
  // A locked target keeps its value, but the position still moves on, so the values that follow
  // are read from the right place.
  if (!Locked(db, a[4], s.lock)) {
    uint8_t tmp[8];
    std::memcpy(tmp, b.p + pos, size);
    copyBytes(v, tmp, size, B(db, a[6]));
  }
  PutD(db, a[0], static_cast<int32_t>(pos + size));
  return 1;
}

uint32_t _STFS_SERPUTSTRING(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  const Buffer b = buffer(db, a[1], a[2]);
  const uint8_t* s = T5VMStr_Record(db, a[3]);
  const uint32_t pos = static_cast<uint32_t>(D(db, a[4]));
  const int32_t fixed = D(db, a[5]);
  const bool nul = B(db, a[6]), prefix = B(db, a[7]);
  int32_t r = 0;
  if (b.p && s) {
    // Byte 1 of a STRING record is its current length, and the characters start at byte 2.
    const uint32_t c = s[1];
    if (fixed > 0) {
      const uint32_t L = static_cast<uint32_t>(fixed);
      if (uint64_t{pos} + L <= b.n) {
        // A fixed field takes exactly L bytes: "ABC" in 5 is padded with two zeros, and longer
        // text is cut and gets no terminator.
        std::memset(b.p + pos, 0, L);
        std::memcpy(b.p + pos, s + 2, c < L ? c : L);
        r = static_cast<int32_t>(pos + L);
      }
    } else if (fixed == 0 && (nul || prefix) && uint64_t{pos} + c + 1 <= b.n) {
      // Both forms cost one byte beyond the text. The terminator wins when both flags are set;
      // with neither, or a negative fixed length, the answer stays 0.
      if (nul) {
        std::memcpy(b.p + pos, s + 2, c);
        b.p[pos + c] = 0;
      } else {
        b.p[pos] = static_cast<uint8_t>(c);
        std::memcpy(b.p + pos + 1, s + 2, c);
      }
      r = static_cast<int32_t>(pos + c + 1);
    }
  }
  PutD(db, a[0], r);
  return 1;
}

// The target is written without consulting its own lock bit.
uint32_t _STFS_SERGETSTRING(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  const Buffer b = buffer(db, a[1], a[2]);
  uint8_t* t = T5VMStr_Record(db, a[3]);
  const uint32_t pos = static_cast<uint32_t>(D(db, a[4]));
  const int32_t fixed = D(db, a[5]);
  const bool nul = B(db, a[6]), prefix = B(db, a[7]);
  int64_t r = 0;
  auto text = [&](uint32_t from, uint32_t most) {
    const uint8_t* p = b.p + from;
    // The search stops after `most` bytes, so text that fills its space without a zero is taken
    // whole.
    const void* z = std::memchr(p, 0, most);
    return z ? static_cast<uint32_t>(static_cast<const uint8_t*>(z) - p) : most;
  };
  if (b.p && t) {
    if (fixed > 0) {
      const uint32_t L = static_cast<uint32_t>(fixed);
      if (uint64_t{pos} + L <= b.n) {
        T5VMStr_AscForce(t, b.p + pos, text(pos, L));
        // The whole field is consumed, however short the text found in it.
        r = int64_t{pos} + L;
      }
    } else if (fixed == 0 && nul) {
      if (pos < b.n) {
        uint32_t len = text(pos, b.n - pos);
        T5VMStr_AscForce(t, b.p + pos, len);
        r = int64_t{pos} + len + 1;
      }
    } else if (fixed == 0 && prefix) {
      // The position is tested first because the second test reads the length byte there. At
      // position 6 of 10 bytes, a length of 3 just fits.
      if (pos < b.n && uint64_t{pos} + 1 + b.p[pos] <= b.n) {
        T5VMStr_AscForce(t, b.p + pos + 1, b.p[pos]);
        r = int64_t{pos} + 1 + b.p[pos];
      }
    }
  }
  PutD(db, a[0], static_cast<int32_t>(r));
  return 1;
}
