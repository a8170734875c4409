// Bit, byte, word and block standard functions. Every one returns 1.
#include <bit>
#include <cstring>

#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;

namespace {

constexpr uint32_t kUnsignedShift = 0x200;  // second flag word: logical right shifts

bool logicalShifts(uint8_t* db) {
  // The flag word is copied out byte by byte because db is a plain byte area with no promise of
  // alignment.
  uint32_t f;
  std::memcpy(&f, Status(db) + T5ST_FLAGS2, 4);
  return f & kUnsignedShift;
}

// One width: its unsigned and signed types, table and lock bit.
template <typename U, typename S, int Table, uint8_t Lock>
struct Width {
  static U get(uint8_t* db, uint16_t i) { return Get<U>(db, Table, i); }
  static void put(uint8_t* db, uint16_t i, U v) { Put<U>(db, Table, Lock, i, v); }
  // The width in bits is a power of two, so width - 1 works as a mask: 7, 15, 31 or 63. It keeps
  // each shift count below the width, as C++ requires for the 32 and 64-bit types.
  static constexpr uint32_t mask = sizeof(U) * 8 - 1;
  // The count: read from the value's own area (the low 32 bits of a LINT).
  static uint32_t count(uint8_t* db, uint16_t i) { return static_cast<uint32_t>(get(db, i)) & mask; }
  // The flag is looked up on each call, so a change takes effect at the next shift. For the byte
  // 0x80 shifted by 1, the logical form gives 0x40 and the signed form, which copies the sign bit,
  // gives 0xC0.
  static U shr(uint8_t* db, U v, uint32_t c) {
    if (logicalShifts(db)) return static_cast<U>(v >> c);
    return static_cast<U>(static_cast<S>(v) >> c);
  }
};
using W8 = Width<uint8_t, int8_t, T5TB_DATA8, kLock8>;
using W16 = Width<uint16_t, int16_t, T5TB_DATA16, kLock16>;
using W32 = Width<uint32_t, int32_t, T5TB_DATA32, kLock32>;
using W64 = Width<uint64_t, int64_t, T5TB_DATA64, kLock64>;

// Both inputs are fetched before the result is stored, so the result may be the same variable as
// an input.
template <typename W, typename F>
uint32_t binary(uint8_t* db, const uint16_t* a, F f) {
  W::put(db, a[0], f(W::get(db, a[1]), W::get(db, a[2])));
  return 1;
}
template <typename W>
uint32_t notOf(uint8_t* db, const uint16_t* a) {
  // The complement of a narrow value is computed as an int: 0x0F becomes 0xFFFFFFF0, and the cast
  // brings it back to 0xF0. The decltype only names the unsigned type; that inner get is not run.
  W::put(db, a[0], static_cast<decltype(W::get(db, 0))>(~W::get(db, a[1])));
  return 1;
}
template <typename W>
uint32_t rol(uint8_t* db, const uint16_t* a) {
  // The rotation works on the unsigned type of the width, so no sign bit interferes: the byte 0x81
  // rotated by 1 gives 0x03. A count of 9 on a byte is masked to 1.
  W::put(db, a[0], std::rotl(W::get(db, a[1]), static_cast<int>(W::count(db, a[2]))));
  return 1;
}
template <typename W>
uint32_t ror(uint8_t* db, const uint16_t* a) {
  W::put(db, a[0], std::rotr(W::get(db, a[1]), static_cast<int>(W::count(db, a[2]))));
  return 1;
}
template <typename W>
uint32_t shl(uint8_t* db, const uint16_t* a) {
  auto v = W::get(db, a[1]);
  // Because the count is masked, shifting a byte by 8 shifts by 0 and leaves the value as it was
  // instead of clearing it. The cast drops the bits that int promotion kept above the width.
  W::put(db, a[0], static_cast<decltype(v)>(v << W::count(db, a[2])));
  return 1;
}
template <typename W>
uint32_t shr(uint8_t* db, const uint16_t* a) {
  W::put(db, a[0], W::shr(db, W::get(db, a[1]), W::count(db, a[2])));
  return 1;
}

template <typename T>
T andOf(T x, T y) { return x & y; }
template <typename T>
T orOf(T x, T y) { return x | y; }
template <typename T>
T xorOf(T x, T y) { return x ^ y; }

// Element size of the integer types a byte string may live in (0: none).
uint32_t intSize(uint16_t t) {
  // BOOL is left out here though bitsOf accepts it, so MBSHIFT answers FALSE for a BOOL array.
  switch (t) {
    case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_UDINT: return 4;
    case T5C_LINT: case T5C_ULINT: return 8;
    default: return 0;
  }
}

// Bits of the types whose single bits can be tested and set (0: none).
uint32_t bitsOf(uint16_t t) {
  // A BOOL counts as a whole byte of 8 bits. The 64-bit integers fall to 0, so TESTBIT answers
  // FALSE for them and SETBIT copies the value with no bit changed.
  switch (t) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 8;
    case T5C_INT: case T5C_UINT: return 16;
    case T5C_DINT: case T5C_UDINT: return 32;
    default: return 0;
  }
}

// Element size of the types a block copy handles (0: none).
uint32_t blockSize(uint16_t t) {
  Storage s;
  // The size is read only after StorageOf has succeeded, since s is not initialised before that.
  return t != T5C_STRING && StorageOf(t, &s) ? s.size : 0;
}

}  // namespace

uint32_t _STFS_ANDBYTE(uint8_t* db, const uint16_t* a) { return binary<W8>(db, a, andOf<uint8_t>); }
uint32_t _STFS_ORBYTE(uint8_t* db, const uint16_t* a) { return binary<W8>(db, a, orOf<uint8_t>); }
uint32_t _STFS_XORBYTE(uint8_t* db, const uint16_t* a) { return binary<W8>(db, a, xorOf<uint8_t>); }
uint32_t _STFS_NOTBYTE(uint8_t* db, const uint16_t* a) { return notOf<W8>(db, a); }
uint32_t _STFS_ANDWORD(uint8_t* db, const uint16_t* a) { return binary<W16>(db, a, andOf<uint16_t>); }
uint32_t _STFS_ORWORD(uint8_t* db, const uint16_t* a) { return binary<W16>(db, a, orOf<uint16_t>); }
uint32_t _STFS_XORWORD(uint8_t* db, const uint16_t* a) { return binary<W16>(db, a, xorOf<uint16_t>); }
uint32_t _STFS_NOTWORD(uint8_t* db, const uint16_t* a) { return notOf<W16>(db, a); }
uint32_t _STFS_ANDMASK(uint8_t* db, const uint16_t* a) { return binary<W32>(db, a, andOf<uint32_t>); }
uint32_t _STFS_ORMASK(uint8_t* db, const uint16_t* a) { return binary<W32>(db, a, orOf<uint32_t>); }
uint32_t _STFS_XORMASK(uint8_t* db, const uint16_t* a) { return binary<W32>(db, a, xorOf<uint32_t>); }
uint32_t _STFS_NOTMASK(uint8_t* db, const uint16_t* a) { return notOf<W32>(db, a); }
uint32_t _STFS_AND64(uint8_t* db, const uint16_t* a) { return binary<W64>(db, a, andOf<uint64_t>); }
uint32_t _STFS_OR64(uint8_t* db, const uint16_t* a) { return binary<W64>(db, a, orOf<uint64_t>); }
uint32_t _STFS_XOR64(uint8_t* db, const uint16_t* a) { return binary<W64>(db, a, xorOf<uint64_t>); }
uint32_t _STFS_NOT64(uint8_t* db, const uint16_t* a) { return notOf<W64>(db, a); }

uint32_t _STFS_ROLB(uint8_t* db, const uint16_t* a) { return rol<W8>(db, a); }
uint32_t _STFS_RORB(uint8_t* db, const uint16_t* a) { return ror<W8>(db, a); }
uint32_t _STFS_SHLB(uint8_t* db, const uint16_t* a) { return shl<W8>(db, a); }
uint32_t _STFS_SHRB(uint8_t* db, const uint16_t* a) { return shr<W8>(db, a); }
uint32_t _STFS_ROLW(uint8_t* db, const uint16_t* a) { return rol<W16>(db, a); }
uint32_t _STFS_RORW(uint8_t* db, const uint16_t* a) { return ror<W16>(db, a); }
uint32_t _STFS_SHLW(uint8_t* db, const uint16_t* a) { return shl<W16>(db, a); }
uint32_t _STFS_SHRW(uint8_t* db, const uint16_t* a) { return shr<W16>(db, a); }
uint32_t _STFS_ROL(uint8_t* db, const uint16_t* a) { return rol<W32>(db, a); }
uint32_t _STFS_ROR(uint8_t* db, const uint16_t* a) { return ror<W32>(db, a); }
uint32_t _STFS_SHL(uint8_t* db, const uint16_t* a) { return shl<W32>(db, a); }
uint32_t _STFS_SHR(uint8_t* db, const uint16_t* a) { return shr<W32>(db, a); }
uint32_t _STFS_ROL64(uint8_t* db, const uint16_t* a) { return rol<W64>(db, a); }
uint32_t _STFS_ROR64(uint8_t* db, const uint16_t* a) { return ror<W64>(db, a); }
uint32_t _STFS_SHL64(uint8_t* db, const uint16_t* a) { return shl<W64>(db, a); }
uint32_t _STFS_SHR64(uint8_t* db, const uint16_t* a) { return shr<W64>(db, a); }

// ---- packed BCD ----

uint32_t _STFS_BIN_TO_BCD(uint8_t* db, const uint16_t* a) {
  int32_t x = D(db, a[1]);
  uint32_t r = 0;
  // Each decimal digit goes into the next four bits, lowest first: 1234 gives 0x1234. The shift
  // limit stops after eight digits, so 123456789 gives 0x23456789. Zero and negative values skip
  // the loop and give 0.
  for (int shift = 0; x > 0 && shift < 32; shift += 4, x /= 10) r |= static_cast<uint32_t>(x % 10) << shift;
  PutD(db, a[0], static_cast<int32_t>(r));
  return 1;
}

uint32_t _STFS_BCD_TO_BIN(uint8_t* db, const uint16_t* a) {
  int32_t x = D(db, a[1]);
  int32_t r = 0;
  if (x > 0) {
    uint32_t u = static_cast<uint32_t>(x);
    // Each four-bit digit is weighted by its place: 0x1234 gives 4 + 30 + 200 + 1000 = 1234. With
    // at most eight digits, weight ends no higher than 100,000,000, which fits an int32_t.
    for (int32_t weight = 1; u; u >>= 4, weight *= 10) {
      uint32_t g = u & 15;
      // One digit above 9 voids the whole number, so 0x12A4 gives 0 and not the 4 summed so far.
      if (g > 9) {
        r = 0;
        break;
      }
      r += static_cast<int32_t>(g) * weight;
    }
  }
  PutD(db, a[0], r);
  return 1;
}

// ---- bytes and words ----

uint32_t _STFS_LOBYTE(uint8_t* db, const uint16_t* a) {
  PutU8(db, a[0], static_cast<uint8_t>(U16(db, a[1])));
  return 1;
}
uint32_t _STFS_HIBYTE(uint8_t* db, const uint16_t* a) {
  PutU8(db, a[0], static_cast<uint8_t>(U16(db, a[1]) >> 8));
  return 1;
}
uint32_t _STFS_LOWORD(uint8_t* db, const uint16_t* a) {
  PutU16(db, a[0], static_cast<uint16_t>(D(db, a[1])));
  return 1;
}
uint32_t _STFS_HIWORD(uint8_t* db, const uint16_t* a) {
  // The value is made unsigned before the shift so that the sign bit is not spread: -1 gives
  // 0xFFFF.
  PutU16(db, a[0], static_cast<uint16_t>(static_cast<uint32_t>(D(db, a[1])) >> 16));
  return 1;
}
uint32_t _STFS_MAKEWORD(uint8_t* db, const uint16_t* a) {
  // The first input is the high byte: 0x12 and 0x34 make 0x1234.
  PutU16(db, a[0], static_cast<uint16_t>(U8(db, a[1]) << 8 | U8(db, a[2])));
  return 1;
}
uint32_t _STFS_MAKEDWORD(uint8_t* db, const uint16_t* a) {
  // The high half is widened to 32 unsigned bits first; as a plain int, a half of 0x8000 or more
  // would be shifted into the sign bit.
  PutD(db, a[0], static_cast<int32_t>(uint32_t{U16(db, a[1])} << 16 | U16(db, a[2])));
  return 1;
}
uint32_t _STFS_PACK8(uint8_t* db, const uint16_t* a) {
  uint8_t v = 0;
  // The first input becomes bit 0 and the eighth bit 7, so with only the first and third TRUE the
  // result is 5.
  for (int i = 0; i < 8; ++i)
    if (B(db, a[1 + i])) v = static_cast<uint8_t>(v | 1u << i);
  PutU8(db, a[0], v);
  return 1;
}

// ---- single bits and byte order ----

uint32_t _STFS_TESTBIT(uint8_t* db, const uint16_t* a) {
  const uint16_t t = a[1];
  // As an unsigned number a negative bit index becomes very large, so the single test against bits
  // rejects it along with those past the end. An unsupported type has 0 bits and fails the same
  // test.
  const uint32_t bits = bitsOf(t), bit = static_cast<uint32_t>(D(db, a[3]));
  bool r = false;
  if (bit < bits) {
    // Starting from 0 matters twice: narrower types fill only the first bytes of v, and without a
    // variable it stays 0, which gives FALSE.
    uint32_t v = 0;
    if (const uint8_t* p = Var(db, t, a[2])) std::memcpy(&v, p, bits / 8);
    r = (v >> bit) & 1;
  }
  PutB(db, a[0], r);
  return 1;
}

// Written without consulting the lock byte.
uint32_t _STFS_SETBIT(uint8_t* db, const uint16_t* a) {
  const uint16_t t = a[1];
  // For a STRING the call is a plain copy; the bit number and the bit value are not looked at.
  if (t == T5C_STRING) {
    T5VMStr_Copy(db, a[0], a[2]);
    return 1;
  }
  Storage st;
  uint8_t* d = Var(db, t, a[0]);
  const uint8_t* s = Var(db, t, a[2]);
  // Without both variables or a known storage the result is left untouched, and the call still
  // counts as done.
  if (!d || !s || !StorageOf(t, &st)) return 1;
  // The change is made on a local copy, so the source keeps its value unless it is also the
  // result.
  uint8_t v[8];
  std::memcpy(v, s, st.size);
  const uint32_t bit = static_cast<uint32_t>(D(db, a[3]));
  // A bit number out of range does not cancel the copy: the result still receives the source
  // value, unchanged.
  if (bit < bitsOf(t)) {
    uint8_t m = static_cast<uint8_t>(1u << (bit & 7));
    // Bit 10 is byte 1 with mask 0x04. This counts bits from the first byte up, which matches
    // numeric bit order where the least significant byte is stored first.
    v[bit / 8] = B(db, a[4]) ? static_cast<uint8_t>(v[bit / 8] | m) : static_cast<uint8_t>(v[bit / 8] & ~m);
  }
  std::memcpy(d, v, st.size);
  return 1;
}

uint32_t _STFS_SWAB(uint8_t* db, const uint16_t* a) {
  const uint16_t t = a[1];
  if (t == T5C_STRING) {  // without the lock test
    T5VMStr_Copy(db, a[0], a[2]);
    return 1;
  }
  Storage st;
  if (!StorageOf(t, &st)) return 1;
  uint8_t* d = Var(db, t, a[0]);
  const uint8_t* s = Var(db, t, a[2]);
  if (!d || !s) return 1;
  // A TIME result is written without a lock test; the other types leave here when locked.
  if (t != T5C_TIME && Locked(db, a[0], st.lock)) return 1;
  uint8_t v[8];
  std::memcpy(v, s, st.size);
  // Swapping from both ends inwards turns 0x1234 into 0x3412 and 0x12345678 into 0x78563412. Types
  // outside this test, the eight-byte ones among them, are copied with their bytes in place.
  if (st.size == 2 || t == T5C_DINT || t == T5C_UDINT)
    for (uint32_t i = 0; i < st.size / 2; ++i) std::swap(v[i], v[st.size - 1 - i]);
  std::memcpy(d, v, st.size);
  return 1;
}

// ---- byte strings and blocks ----

uint32_t _STFS_MBSHIFT(uint8_t* db, const uint16_t* a) {
  // A locked result stops the whole call, so the array is not shifted either.
  if (Locked(db, a[0], kLock8)) return 1;
  const uint16_t t = a[1];
  const uint32_t size = intSize(t), n = a[3];
  // The start is given in elements and turned into bytes: element 3 of a DINT array is byte 12.
  // The product is 64 bits wide so that a huge or negative start cannot wrap round and pass the
  // range test.
  const uint64_t start = uint64_t{static_cast<uint32_t>(D(db, a[4]))} * size;
  const uint32_t bytes = static_cast<uint32_t>(D(db, a[5]));
  const uint32_t shifts = static_cast<uint32_t>(D(db, a[6]));
  uint8_t* arr = size ? Array(db, t, a[2], n) : nullptr;
  // Nothing is shifted unless all the conditions hold. A length of 0 must be refused here because
  // the loops use bytes - 1, which would wrap.
  if (!arr || bytes == 0 || start + bytes > uint64_t{n} * size || shifts > 255) {
    PutB(db, a[0], false);
    return 1;
  }
  uint8_t* s = arr + start;
  const bool right = B(db, a[7]), rotate = B(db, a[8]), bitIn = B(db, a[9]);
  for (uint32_t k = 0; k < shifts; ++k) {
    if (!right) {
      // The byte string is one long number with s[0] as its top byte. The outgoing bit is saved
      // before the loop overwrites it: 0x81 0x01 rotated left once gives 0x02 0x03.
      uint8_t in = rotate ? s[0] >> 7 : bitIn;
      for (uint32_t i = 0; i + 1 < bytes; ++i) s[i] = static_cast<uint8_t>(s[i] << 1 | s[i + 1] >> 7);
      s[bytes - 1] = static_cast<uint8_t>(s[bytes - 1] << 1 | in);
    } else {
      uint8_t in = rotate ? s[bytes - 1] & 1 : bitIn;
      // Going right, the walk starts at the last byte so that each s[i - 1] is still unshifted
      // when its low bit is taken. Rotated once, 0x81 0x01 becomes 0xC0 0x80.
      for (uint32_t i = bytes - 1; i > 0; --i) s[i] = static_cast<uint8_t>(s[i] >> 1 | (s[i - 1] & 1) << 7);
      s[0] = static_cast<uint8_t>(s[0] >> 1 | in << 7);
    }
  }
  PutB(db, a[0], true);
  return 1;
}

uint32_t _STFS_MOVEBLOCK(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const uint16_t t = a[1];
  const uint32_t ns = a[3], nd = a[5];
  const uint32_t sp = static_cast<uint32_t>(D(db, a[6])), dp = static_cast<uint32_t>(D(db, a[7]));
  const uint32_t count = static_cast<uint32_t>(D(db, a[8]));
  const uint32_t size = blockSize(t);
  // Both arrays are looked up with the same type code, so elements move as raw bytes with no
  // conversion.
  uint8_t* src = size ? Array(db, t, a[2], ns) : nullptr;
  uint8_t* dst = size ? Array(db, t, a[4], nd) : nullptr;
  // The sums are 64 bits wide, so negative positions or counts, seen as large numbers, cannot wrap
  // into range. With 10 source elements, position 8 and count 3 reach 11, so the answer is FALSE
  // and nothing moves.
  if (!src || !dst || count == 0 || uint64_t{sp} + count > ns || uint64_t{dp} + count > nd) {
    PutB(db, a[0], false);
    return 1;
  }
  // An overlapping move: the same as copying backwards when the destination
  // starts inside the source range.
  std::memmove(dst + dp * size, src + sp * size, count * size);
  PutB(db, a[0], true);
  return 1;
}

uint32_t _STFS_COUNTOF(uint8_t* db, const uint16_t* a) {
  // The count is the operand word itself, not a variable's index, so the array is not looked up.
  PutD(db, a[0], a[3]);
  return 1;
}
