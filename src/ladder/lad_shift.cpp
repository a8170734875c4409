// Multi-register shift and rotate: a field of bits, bytes, words or double
// words moved by a number of positions. The entry routines decode the
// operands into MultiPar and call one of eight workers. A field, output or
// fill that would leave the register file moves nothing (result 0).
#include "ladder/lad_shift.h"

#include <algorithm>
#include <cstring>

#include "ladder/ladder.h"

namespace {

struct MultiParRec {
  PlcRegAddr start;   // register bit address of the first element
  uint32_t length;    // elements in the field
  uint32_t count;     // positions to move
  uint8_t direction;  // 1 toward higher addresses, 0 toward lower
  PlcRegAddr output;  // receives the last element moved out (shift)
  PlcRegAddr fill;    // value moved in (shift)
};
MultiParRec MultiPar;

enum Element : uint8_t { kBit = 0, kByte = 1, kWord = 2, kDword = 3 };
constexpr uint32_t kCountLimit = 1023;  // larger values name a register holding the count

uint8_t* file() { return PlcRegBytes(); }

// Bits of the register file by index (bit n is bit n % 8 of byte n / 8, which
// is bit n % 16 of word n / 16).
inline bool getBit(uint32_t n) { return Lad_GetBit(n); }
inline void putBit(uint32_t n, bool v) { Lad_PutBit(n, v); }

// Byte offset of the field (bytes, words, double words: from the word holding start).
uint32_t fieldByte() { return 2u * ((MultiPar.start - 1024u) / 16u); }

// ---- Workers ----------------------------------------------------------------------------

// Bits: moving C positions in one pass gives the same field as C single steps.
void MultiShiftBits() {
  const uint32_t first = MultiPar.start - 1024u, len = MultiPar.length, c = MultiPar.count;
  if (c == 0) return;
  bool fill = getBit(MultiPar.fill - 1024u);
  bool out = getBit(first + (MultiPar.direction ? len - c : c - 1));
  if (MultiPar.direction) {
    for (uint32_t k = len; k-- > c;) putBit(first + k, getBit(first + k - c));
    for (uint32_t k = 0; k < c; ++k) putBit(first + k, fill);
  } else {
    for (uint32_t k = 0; k + c < len; ++k) putBit(first + k, getBit(first + k + c));
    for (uint32_t k = len - c; k < len; ++k) putBit(first + k, fill);
  }
  putBit(MultiPar.output - 1024u, out);
}

void reverseBits(uint32_t lo, uint32_t hi) {  // [lo, hi)
  while (lo + 1 < hi) {
    --hi;
    bool a = getBit(lo), b = getBit(hi);
    putBit(lo, b);
    putBit(hi, a);
    ++lo;
  }
}

void MultiRotateBits() {
  const uint32_t first = MultiPar.start - 1024u, len = MultiPar.length;
  uint32_t c = len ? MultiPar.count % len : 0;
  if (c == 0) return;
  // Rotation by reversals: toward higher addresses by c = toward lower by len - c.
  uint32_t split = MultiPar.direction ? len - c : c;
  reverseBits(first, first + split);
  reverseBits(first + split, first + len);
  reverseBits(first, first + len);
}

// count elements of `size` bytes from p, each set to value.
void fillElements(uint8_t* p, const uint8_t* value, uint32_t size, uint32_t count) {
  if (count == 0) return;
  std::memcpy(p, value, size);
  uint32_t done = size, total = size * count;
  while (done < total) {
    uint32_t n = done < total - done ? done : total - done;
    std::memcpy(p + done, p, n);
    done += n;
  }
}

// Elements of `size` bytes from byte `at`.
void shiftBlock(uint32_t size, const uint8_t* fillValue, uint8_t* output, uint32_t outSize) {
  const uint32_t at = fieldByte(), len = MultiPar.length, c = MultiPar.count;
  if (c == 0) return;
  uint8_t* f = file() + at;
  uint8_t fillCopy[4], outCopy[4];
  std::memcpy(fillCopy, fillValue, size);
  std::memcpy(outCopy, f + size * (MultiPar.direction ? len - c : c - 1), size);
  if (MultiPar.direction) {
    std::memmove(f + size * c, f, size * (len - c));
    fillElements(f, fillCopy, size, c);
  } else {
    std::memmove(f, f + size * c, size * (len - c));
    fillElements(f + size * (len - c), fillCopy, size, c);
  }
  std::memcpy(output, outCopy, outSize);
}

void rotateBlock(uint32_t size) {
  const uint32_t len = MultiPar.length;
  uint32_t c = len ? MultiPar.count % len : 0;
  if (c == 0) return;
  uint8_t* f = file() + fieldByte();
  uint8_t* end = f + size * len;
  std::rotate(f, MultiPar.direction ? end - size * c : f + size * c, end);
}

uint8_t* wordAt(PlcRegAddr a) { return file() + 2u * ((a - 1024u) / 16u); }

void MultiShiftBytes() { shiftBlock(1, file() + (MultiPar.fill - 1024u) / 8u, wordAt(MultiPar.output), 1); }
void MultiShiftWords() { shiftBlock(2, wordAt(MultiPar.fill), wordAt(MultiPar.output), 2); }
void MultiShiftDwords() { shiftBlock(4, wordAt(MultiPar.fill), wordAt(MultiPar.output), 4); }
void MultiRotateBytes() { rotateBlock(1); }
void MultiRotateWords() { rotateBlock(2); }
void MultiRotateDwords() { rotateBlock(4); }

// ---- Operands -------------------------------------------------------------------------------

// `bits` bits of the register file from bit address a, or from the start of
// the word holding it (wordAligned), lie inside the file.
bool inside(PlcRegAddr a, uint64_t bits, bool wordAligned) {
  if (a < 1024u) return false;
  uint64_t firstBit = wordAligned ? (a - 1024ull) / 16u * 16u : a - 1024ull;
  return firstBit + bits <= 8ull * PLC_REG_BYTES;
}

uint32_t elementBits(uint8_t code) { return code == kBit ? 1 : code == kByte ? 8 : code == kWord ? 16 : 32; }

// Reads the operands into MultiPar. Returns false (lad_fault set) when the
// program ends early; *usable is false when an address cannot be used.
bool decode(LadderPos* position, bool shift, bool viaOffset, uint8_t* code, bool* usable) {
  uint16_t c;
  PlcRegAddr start, length, count, dir, out = 0, fill = 0;
  if (!Lad_Token(position, &c) || !Lad_RegRef(position, &start) || !Lad_RegRef(position, &length) ||
      !Lad_RegRef(position, &count) || !Lad_RegRef(position, &dir) ||
      (shift && (!Lad_RegRef(position, &out) || !Lad_RegRef(position, &fill))))
    return false;
  *code = static_cast<uint8_t>(c);
  *usable = false;
  if (viaOffset) {  // the register pair holds the field's byte offset
    if (!inside(start, 32, true)) return true;
    uint64_t a = 1024ull + 8ull * Lad_GetU32((start - 1024u) / 16u);
    if (a > 0xFFFFFFFFull) return true;
    start = static_cast<PlcRegAddr>(a);
  }
  if (count > kCountLimit) {
    if (!inside(count, 16, true)) return true;
    count = plc_reg[(count - 1024u) / 16u];
  }
  if (!inside(dir, 1, false)) return true;
  MultiPar = {start, length, count, static_cast<uint8_t>(getBit(dir - 1024u) ? 1 : 0), out, fill};
  *usable = true;
  return true;
}

uint8_t run(LadderPos* position, bool shift, bool viaOffset) {
  uint8_t code;
  bool usable;
  if (!decode(position, shift, viaOffset, &code, &usable)) return 0;
  if (!usable || MultiPar.count > MultiPar.length) return 0;
  if (code > kDword) return 1;
  uint32_t eb = elementBits(code);
  bool bits = code == kBit;
  if (!inside(MultiPar.start, static_cast<uint64_t>(eb) * MultiPar.length, !bits)) return 0;
  if (shift && MultiPar.count > 0) {
    if (!inside(MultiPar.output, code == kByte ? 16 : eb, !bits)) return 0;
    if (!inside(MultiPar.fill, eb, code >= kWord)) return 0;
  }
  static void (*const shifts[4])() = {MultiShiftBits, MultiShiftBytes, MultiShiftWords, MultiShiftDwords};
  static void (*const rotates[4])() = {MultiRotateBits, MultiRotateBytes, MultiRotateWords, MultiRotateDwords};
  (shift ? shifts : rotates)[code]();
  return 1;
}

}  // namespace

uint8_t Multi_Shift(LadderPos* position) { return run(position, true, false); }
uint8_t Multi_Rotate(LadderPos* position) { return run(position, false, false); }
uint8_t IEC_Multi_Shift(LadderPos* position) { return run(position, true, true); }
uint8_t IEC_Multi_Rotate(LadderPos* position) { return run(position, false, true); }
