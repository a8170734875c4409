// Moves, fills, array access and pointer instructions. They work register to
// register (the indexed ones through the word stack) whatever the rung; a
// block, index or pointer that would leave the register file clears the rung
// flag and moves nothing, and every instruction consumes all its operands.
#include <cstring>
#include <initializer_list>

#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

namespace {

// Register numbers 1..50,240 name words 1,984..52,223 (the general area).
constexpr uint32_t kRegNumberBase = 1983;
constexpr uint32_t kRegNumberMax = 50240;
// Indexed array elements stay below the first remapped window.
constexpr uint32_t kAreaEndWord = 52224;
constexpr uint32_t kAreaEndByte = kAreaEndWord * 2;

// Typed-form element types of LOP_BLOCK_MOVE and LOP_ARRAY_MOVE_SRC..LOP_ARRAY_MOVE_BOTH.
constexpr uint16_t kTypeBytes = 1;
// One-word elements. opArrayMove indexes this type whatever the flags say, and opBlockMove does
// not accept it.
constexpr uint16_t kTypeWordPerElement = 5;
// Typed-form flags of LOP_ARRAY_MOVE_SRC..LOP_ARRAY_MOVE_BOTH.
constexpr uint16_t kSrcByNumber = 0x1;
constexpr uint16_t kDstByNumber = 0x2;
constexpr uint16_t kSrcIndexed = 0x4;
constexpr uint16_t kDstIndexed = 0x8;

// The sum is 64-bit, so a large start plus a count cannot wrap round to a small number and pass
// the test.
inline bool wordsIn(uint64_t word, uint64_t n) { return word + n <= PLC_REG_WORDS; }
inline bool bytesIn(uint64_t byte, uint64_t n) { return byte + n <= PLC_REG_BYTES; }

uint8_t* bytes() { return PlcRegBytes(); }

// Ascending copy of n units: an overlapping upward copy repeats the first
// units; every other copy is a plain block move.
template <typename T>
void copyUp(T* base, uint32_t dst, uint32_t src, uint32_t n) {
  if (dst <= src || dst >= src + n) {
    std::memmove(base + dst, base + src, n * sizeof(T));
    return;
  }
  // Reading back what was just written is what makes the repeat: a b c d copied from 0 to 1 with n
  // = 3 becomes a a a a, where memmove would give a a b c.
  for (uint32_t k = 0; k < n; ++k) base[dst + k] = base[src + k];
}
void copyWords(uint32_t dst, uint32_t src, uint32_t n) { copyUp(plc_reg, dst, src, n); }
void copyBytes(uint32_t dst, uint32_t src, uint32_t n) { copyUp(bytes(), dst, src, n); }
void fillWords(uint32_t dst, uint16_t v, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) plc_reg[dst + k] = v;
}

// Low byte first: bytes 0x34, 0x12 give 0x1234. The caller must have tested that there is room for
// both bytes.
uint16_t byteWord(uint32_t byte) { return static_cast<uint16_t>(bytes()[byte] | bytes()[byte + 1] << 8); }

// ---- LOP_MOVE_W, LOP_MOVE_IMM_W..LOP_MOVE_IMM_D: moves and fills ------------------------------------------

bool opMove(unsigned op) {
  // The operands are decoded before any register is written, so a malformed instruction ends in
  // Lad_Fail with the registers unchanged.
  uint32_t dst, src;
  uint16_t v, count;
  uint32_t d;
  switch (op) {
    case LOP_MOVE_W:
      if (!Lad_WordOp(&lad_pc, 1, &dst) || !Lad_WordOp(&lad_pc, 1, &src)) return Lad_Fail();
      plc_reg[dst] = plc_reg[src];
      return true;
    case LOP_MOVE_IMM_W:
      if (!Lad_WordOp(&lad_pc, 1, &dst) || !Lad_Token(&lad_pc, &v)) return Lad_Fail();
      plc_reg[dst] = v;
      return true;
    case LOP_FILL:
    case LOP_FILL_IMM:
      if (!Lad_WordOp(&lad_pc, 1, &dst)) return Lad_Fail();
      if (op == LOP_FILL ? !Lad_WordOp(&lad_pc, 1, &src) : !Lad_Token(&lad_pc, &v)) return Lad_Fail();
      if (!Lad_Token(&lad_pc, &count)) return Lad_Fail();
      // Taken once before filling, so a source inside the filled block still supplies its old
      // value.
      if (op == LOP_FILL) v = plc_reg[src];
      if (!wordsIn(dst, count)) {
        // A block that is too long is a run-time condition, not a malformed program: returning
        // true lets the program go on after the operands.
        Lad_ClearFlag();
        return true;
      }
      fillWords(dst, v, count);
      return true;
    case LOP_MOVE_D:
      if (!Lad_WordOp(&lad_pc, 2, &dst) || !Lad_WordOp(&lad_pc, 2, &src)) return Lad_Fail();
      // Both source words are read before the first one is written, so pairs that overlap by one
      // word copy correctly.
      Lad_PutU32(dst, Lad_GetU32(src));
      return true;
    default:  // LOP_MOVE_IMM_D
      if (!Lad_WordOp(&lad_pc, 2, &dst) || !Lad_Dword(&lad_pc, &d)) return Lad_Fail();
      Lad_PutU32(dst, d);
      return true;
  }
}

// ---- LOP_BLOCK_MOVE, LOP_ARRAY_MOVE_SRC..LOP_ARRAY_MOVE_BOTH: block and array moves -----------------------

// Typed-form header: 0, 0, type, flags. Plain form when either leading word
// is non-zero.
bool typedHeader(uint16_t* type, uint16_t* flags, bool* typed) {
  // The two words are peeked at, not consumed: in the plain form they already belong to the
  // operands. type and flags then keep the caller's defaults.
  if (lad_end - lad_pc < 2) return Lad_Bad();
  *typed = lad_pc[0] == 0 && lad_pc[1] == 0;
  if (!*typed) return true;
  lad_pc += 2;
  return Lad_Token(&lad_pc, type) && Lad_Token(&lad_pc, flags);
}

// dst, src (byte operands for byte elements, else word operands), count.
bool baseOps(bool inBytes, uint32_t* dst, uint32_t* src, uint16_t* count) {
  if (inBytes) return Lad_ByteOp(&lad_pc, 1, dst) && Lad_ByteOp(&lad_pc, 1, src) && Lad_Token(&lad_pc, count);
  return Lad_WordOp(&lad_pc, 1, dst) && Lad_WordOp(&lad_pc, 1, src) && Lad_Token(&lad_pc, count);
}

// Copies count units (bytes or words); a block leaving the register file
// clears the flag instead.
void blockCopy(bool inBytes, uint32_t dst, uint32_t src, uint32_t count) {
  bool fits = inBytes ? bytesIn(dst, count) && bytesIn(src, count) : wordsIn(dst, count) && wordsIn(src, count);
  if (!fits) {
    Lad_ClearFlag();
    return;
  }
  // Bytes keep their source on an overlapping upward copy, while words go through copyWords and
  // repeat the first ones.
  if (inBytes) std::memmove(bytes() + dst, bytes() + src, count);
  else copyWords(dst, src, count);
}

bool opBlockMove(unsigned) {  // LOP_BLOCK_MOVE
  // Type 2 is preset so that the plain form, which carries no type, moves words.
  uint16_t type = 2, flags, count;
  bool typed;
  if (!typedHeader(&type, &flags, &typed)) return Lad_Fail();
  if (typed && (type < 1 || type > 4)) return true;  // unknown type: on after the header
  uint32_t dst, src;
  bool inBytes = type == kTypeBytes;
  if (!baseOps(inBytes, &dst, &src, &count)) return Lad_Fail();
  blockCopy(inBytes, dst, src, count);
  return true;
}

// Word of register number n with room for `span` words of the range test.
bool regNumber(uint32_t n, uint32_t span, uint32_t* word) {
  // The block may end at register 50,240 at the latest: with a span of 10 the highest n is 50,231.
  // Number 0 names no register.
  if (n == 0 || static_cast<uint64_t>(n) + span > kRegNumberMax + 1ull) return false;
  *word = kRegNumberBase + n;
  return true;
}

// Plain array moves: dst/src are word operands or registers holding register numbers.
bool plainArrayMove(unsigned op) {
  uint32_t a, b;
  uint16_t count;
  if (!Lad_WordOp(&lad_pc, 1, &a) || !Lad_WordOp(&lad_pc, 1, &b) || !Lad_Token(&lad_pc, &count)) return Lad_Fail();
  // An operand stands for itself unless the opcode marks its side; then its content is taken as a
  // register number, so 17 leads to word 2,000.
  uint32_t dst = a, src = b;
  bool ok = true;
  if (op == LOP_ARRAY_MOVE_SRC || op == LOP_ARRAY_MOVE_BOTH) ok = regNumber(plc_reg[b], count, &src);
  if (op == LOP_ARRAY_MOVE_DST || op == LOP_ARRAY_MOVE_BOTH) ok = ok && regNumber(plc_reg[a], count, &dst);
  if (!ok) {
    Lad_ClearFlag();
    return true;
  }
  blockCopy(false, dst, src, count);
  return true;
}

bool opArrayMove(unsigned op) {  // LOP_ARRAY_MOVE_SRC..LOP_ARRAY_MOVE_BOTH
  uint16_t type = 0, flags = 0;
  bool typed;
  if (!typedHeader(&type, &flags, &typed)) return Lad_Fail();
  if (!typed) return plainArrayMove(op);
  if (type < 1 || type > 5) return true;  // unknown type: on after the header

  bool inBytes = type == kTypeBytes;
  // The step of one index: 1 byte for type 1, 1 word for type 5, 4 words for type 4 and 2 words
  // for types 2 and 3.
  uint32_t size = type == kTypeBytes || type == kTypeWordPerElement ? 1 : type == 4 ? 4 : 2;
  bool always = type == kTypeWordPerElement;
  bool srcIndexed =
      (op == LOP_ARRAY_MOVE_SRC || op == LOP_ARRAY_MOVE_BOTH) && (always || (flags & kSrcIndexed));
  bool dstIndexed =
      (op == LOP_ARRAY_MOVE_DST || op == LOP_ARRAY_MOVE_BOTH) && (always || (flags & kDstIndexed));

  uint32_t dst, src, srcIdx = 0, dstIdx = 0;
  uint16_t count;
  if (!baseOps(inBytes, &dst, &src, &count)) return Lad_Fail();
  // An index operand is in the program only for a side that is indexed, source first. Reading one
  // too many or too few would misplace the next instruction.
  if (srcIndexed && !Lad_IndexOp(&lad_pc, 1, &srcIdx)) return Lad_Fail();
  if (dstIndexed && !Lad_IndexOp(&lad_pc, 1, &dstIdx)) return Lad_Fail();

  // Register-number range in the units of the test: elements, or words for bytes.
  uint32_t span = inBytes ? count / 2u : count * size;
  auto byNumber = [&](uint32_t* base) {
    // The operand was decoded with room for one byte, but the number stored there takes two.
    if (inBytes && !bytesIn(*base, 2)) return false;
    uint32_t n = inBytes ? byteWord(*base) : plc_reg[*base];
    uint32_t word;
    if (!regNumber(n, span, &word)) return false;
    *base = inBytes ? word * 2u : word;
    return true;
  };
  // The index counts from 0 here, unlike in opIndexed: with type 4, index 3 moves the base on by
  // 12 words. The result is not range-tested until blockCopy.
  auto indexed = [&](uint32_t* base, uint32_t idxWord) { *base += plc_reg[idxWord] * size; };

  bool ok = true;
  bool srcSide = op == LOP_ARRAY_MOVE_SRC || op == LOP_ARRAY_MOVE_BOTH,
       dstSide = op == LOP_ARRAY_MOVE_DST || op == LOP_ARRAY_MOVE_BOTH;
  if (op == LOP_ARRAY_MOVE_BOTH) {
    // With both sides marked, the two must work the same way; one indexed and the other by number
    // clears the flag.
    if (srcIndexed && dstIndexed) {
      indexed(&src, srcIdx);
      indexed(&dst, dstIdx);
    } else if ((flags & (kSrcByNumber | kDstByNumber)) == (kSrcByNumber | kDstByNumber)) {
      ok = byNumber(&src) && byNumber(&dst);
    } else {
      ok = false;
    }
  } else if (srcSide) {
    // An index takes precedence over a register number; with neither flag set the move is refused.
    if (srcIndexed) indexed(&src, srcIdx);
    else ok = (flags & kSrcByNumber) && byNumber(&src);
  } else if (dstSide) {
    if (dstIndexed) indexed(&dst, dstIdx);
    else ok = (flags & kDstByNumber) && byNumber(&dst);
  }
  if (!ok) {
    Lad_ClearFlag();
    return true;
  }
  blockCopy(inBytes, dst, src, count);
  return true;
}

// ---- LOP_INDEXED_LOAD_BYTE..LOP_INDEXED_STORE_D: indexed elements through the word stack ------------------

bool opIndexed(unsigned op) {
  // The tests on op rest on the opcode order: the byte pair comes first, the double pair last, and
  // loads have even numbers. Renumbering the opcodes would break them.
  bool inBytes = op <= LOP_INDEXED_STORE_BYTE;
  uint32_t base, idx;
  bool ok = inBytes ? Lad_ByteOp(&lad_pc, 1, &base) : Lad_WordOp(&lad_pc, 1, &base);
  if (!ok || !Lad_IndexOp(&lad_pc, 1, &idx)) return Lad_Fail();
  uint32_t i = plc_reg[idx];
  int words = op >= LOP_INDEXED_LOAD_D ? 2 : 1;
  uint32_t limit = inBytes ? 100481 : op >= LOP_INDEXED_LOAD_D ? 25120 : 50240;
  // Index 0 is refused because elements count from 1; the position worked out next is then
  // meaningless and is not used.
  bool good = i != 0 && i <= limit;
  // Element position: byte or word index.
  uint64_t at = inBytes ? base + i - 1ull : base + static_cast<uint64_t>(words) * (i - 1ull);

  if (op % 2 == 0) {  // loads
    if (!Lad_WRoom(words)) return Lad_Fail();
    if (good) good = inBytes ? at < kAreaEndByte : at + words <= kAreaEndWord;
    if (!good) {
      // Zeros are pushed in place of the element, so the word stack has the depth that the
      // following instructions expect.
      for (int k = 0; k < words; ++k) *w_ptr++ = 0;
      Lad_ClearFlag();
      return true;
    }
    if (inBytes) *w_ptr++ = bytes()[at];
    else
      for (int k = 0; k < words; ++k) *w_ptr++ = plc_reg[at + k];
    return true;
  }
  // Stores: the value is popped whatever happens.
  if (!Lad_WHas(words)) return Lad_Fail();
  w_ptr -= words;
  // w_ptr is the next free slot, so after the pop it points at the value itself, low word first.
  uint16_t v[2] = {w_ptr[0], words == 2 ? w_ptr[1] : uint16_t{0}};
  if (!good) {
    Lad_ClearFlag();
    return true;
  }
  // The address counts bits from 1,024: word 2,000 becomes 1,024 + 32,000 = 33,024.
  uint64_t addr = 1024 + at * (inBytes ? 8u : 16u);
  uint8_t image[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[0] >> 8), static_cast<uint8_t>(v[1]),
                      static_cast<uint8_t>(v[1] >> 8)};
  uint32_t bits = inBytes ? 8u : 16u * static_cast<uint32_t>(words);
  // Stores leave the range test to PlcReg_Set; a refusal clears the flag, with the value already
  // popped.
  if (addr > 0xFFFFFFFFull || !PlcReg_Set(static_cast<PlcRegAddr>(addr), image, bits)) Lad_ClearFlag();
  return true;
}

// ---- LOP_MAKE_POINTER..LOP_MAKE_POINTER_INDEXED: byte-offset pointers -------------------------------------

bool opMakePointer(unsigned op) {  // LOP_MAKE_POINTER, LOP_MAKE_POINTER_INDEXED
  uint32_t d, x, i;
  uint16_t k;
  if (!Lad_WordOp(&lad_pc, 2, &d) || !Lad_ByteOp(&lad_pc, 1, &x)) return Lad_Fail();
  if (op == LOP_MAKE_POINTER) {
    if (!Lad_Token(&lad_pc, &k)) return Lad_Fail();
    // The pointer is a byte offset: 4,000 with k = 6 is stored as 4,006 in two words. Its range is
    // tested when it is used, not here.
    Lad_PutU32(d, x + k);
  } else {
    if (!Lad_IndexOp(&lad_pc, 2, &i)) return Lad_Fail();
    Lad_PutU32(d, x + Lad_GetU32(i));
  }
  return true;
}

bool opPointer(unsigned op) {  // LOP_PTR_LOAD_BYTE..LOP_PTR_COIL
  uint32_t p;
  uint16_t k;
  if (!Lad_WordOp(&lad_pc, 2, &p) || !Lad_Token(&lad_pc, &k)) return Lad_Fail();
  uint32_t size = (op == LOP_PTR_LOAD_D || op == LOP_PTR_STORE_D)   ? 4
                  : (op == LOP_PTR_LOAD_W || op == LOP_PTR_STORE_W) ? 2
                                                                    : 1;
  // Adding in 64 bits keeps a pointer near 2^32 plus k from wrapping back into the file.
  uint64_t at = static_cast<uint64_t>(Lad_GetU32(p)) + k;
  bool fits = bytesIn(at, size);
  // Out of range, b falls back to the file's first byte merely to be a valid pointer; the cases
  // below test fits before they read or write through it.
  uint8_t* b = bytes() + (fits ? at : 0);
  switch (op) {
    case LOP_PTR_LOAD_BYTE:
    case LOP_PTR_LOAD_W:
    case LOP_PTR_LOAD_D: {
      int words = op == LOP_PTR_LOAD_D ? 2 : 1;
      if (!Lad_WRoom(words)) return Lad_Fail();
      // v stays 0 when the pointer is out of range, and that 0 is still pushed. The bytes are
      // joined one by one, low first, so no alignment is needed.
      uint32_t v = 0;
      if (fits)
        for (uint32_t n = 0; n < size; ++n) v |= static_cast<uint32_t>(b[n]) << (8 * n);
      else Lad_ClearFlag();
      if (words == 2) Lad_WPush32(v);
      else *w_ptr++ = static_cast<uint16_t>(v);
      return true;
    }
    case LOP_PTR_CONTACT:
      if (!Lad_LPush(fits && (b[0] & 1u) ? 0xFF : 0)) return Lad_Fail();
      return true;
    case LOP_PTR_STORE_BYTE:
    case LOP_PTR_STORE_W:
    case LOP_PTR_STORE_D: {
      int words = op == LOP_PTR_STORE_D ? 2 : 1;
      if (!Lad_WHas(words)) return Lad_Fail();
      w_ptr -= words;
      uint32_t v = words == 2 ? Lad_W32(w_ptr) : w_ptr[0];
      if (!fits) {
        Lad_ClearFlag();
        return true;
      }
      for (uint32_t n = 0; n < size; ++n) b[n] = static_cast<uint8_t>(v >> (8 * n));
      return true;
    }
    default:  // LOP_PTR_COIL: the rung value goes out and is popped
      if (!Lad_LHas(1)) return Lad_Fail();
      if (fits) b[0] = *l_ptr ? 0xFF : 0x00;
      --l_ptr;
      return true;
  }
}

bool opPointerBlock(unsigned op) {  // LOP_PTR_BLOCK_COPY..LOP_PTR_STORE_IMM_D
  uint32_t d, s = 0, dw = 0;
  uint16_t v = 0, count = 0;
  bool ok;
  switch (op) {
    case LOP_PTR_BLOCK_COPY: case LOP_PTR_FILL:
      ok = Lad_WordOp(&lad_pc, 2, &d) && Lad_WordOp(&lad_pc, 2, &s) && Lad_Token(&lad_pc, &count); break;
    case LOP_PTR_FILL_IMM:
      ok = Lad_WordOp(&lad_pc, 2, &d) && Lad_Token(&lad_pc, &v) && Lad_Token(&lad_pc, &count); break;
    case LOP_PTR_COPY_D: ok = Lad_WordOp(&lad_pc, 2, &d) && Lad_WordOp(&lad_pc, 2, &s); break;
    default: ok = Lad_WordOp(&lad_pc, 2, &d) && Lad_Dword(&lad_pc, &dw); break;  // LOP_PTR_STORE_IMM_D
  }
  if (!ok) return Lad_Fail();
  uint32_t dstBytes = op == LOP_PTR_COPY_D || op == LOP_PTR_STORE_IMM_D ? 4u : 2u * count;
  // 0 marks the immediate forms, which have no source pointer to resolve.
  uint32_t srcBytes = op == LOP_PTR_BLOCK_COPY ? 2u * count
                      : op == LOP_PTR_FILL     ? 2u
                      : op == LOP_PTR_COPY_D   ? 4u
                                               : 0u;
  uint32_t to, from = 0;
  // Both pointers are resolved before any write, so a bad one leaves the destination untouched.
  if (!Lad_PtrRoom(d, dstBytes, &to) || (srcBytes && !Lad_PtrRoom(s, srcBytes, &from))) {
    Lad_ClearFlag();
    return true;
  }
  uint8_t* b = bytes();
  switch (op) {
    case LOP_PTR_BLOCK_COPY:
    case LOP_PTR_COPY_D:
      // copyBytes repeats on overlap: a destination two bytes above the source spreads the first
      // word through the block.
      copyBytes(to, from, dstBytes);
      break;
    case LOP_PTR_FILL:
    case LOP_PTR_FILL_IMM: {
      // Read before the loop, as the filled area may cover the source word itself.
      uint16_t w = op == LOP_PTR_FILL ? byteWord(from) : v;
      for (uint32_t n = 0; n < count; ++n) {
        b[to + 2 * n] = static_cast<uint8_t>(w);
        b[to + 2 * n + 1] = static_cast<uint8_t>(w >> 8);
      }
      break;
    }
    default:
      for (uint32_t n = 0; n < 4; ++n) b[to + n] = static_cast<uint8_t>(dw >> (8 * n));
  }
  return true;
}

// ---- LOP_BIT_STRING: bit string ----------------------------------------------------------------------

constexpr uint32_t kBitStringTop = 0x10031000u;
constexpr uint32_t kBitStringMaxBytes = 512;
constexpr uint8_t kBsIndexInRegister = 0x1;
constexpr uint8_t kBsLengthInBytes = 0x2;
constexpr uint8_t kBsRelative = 0x4;
constexpr uint8_t kBsSet = 1, kBsClear = 2, kBsTest = 3;

// Register-file byte of a register address with room for n bytes; with
// relative addressing the register holds a byte offset and the data lies that
// many bytes further on. Null when any of it falls outside the file.
const uint8_t* bsData(PlcRegAddr a, uint32_t n, bool relative) {
  if (!relative) return PlcReg_Ptr(a, n * 8);
  const uint8_t* p = PlcReg_Ptr(a, 32);
  const uint8_t* file = bytes();
  // The position is worked out below as a distance from the file's start, so p must lie inside the
  // file.
  if (!p || p < file || p + 4 > file + PLC_REG_BYTES) return nullptr;
  uint32_t off = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
  uint64_t at = static_cast<uint64_t>(p - file) + off;
  return bytesIn(at, n) ? file + at : nullptr;
}

bool bsValue(uint32_t raw, bool isRegister, bool relative, uint32_t* v) {
  if (!isRegister) {
    *v = raw;
    return true;
  }
  // A register operand is read as 16 bits and follows the same relative rule as the data.
  const uint8_t* p = bsData(raw, 2, relative);
  if (!p) return false;
  *v = static_cast<uint32_t>(p[0] | p[1] << 8);
  return true;
}

bool opBitString(unsigned) {
  if (lad_end - lad_pc < 8) return Lad_Fail();
  const uint16_t* blk = lad_pc;
  // The eight words are consumed before the rung is looked at, so an unpowered rung still moves on
  // to the next instruction.
  lad_pc += 8;
  if (!*l_ptr) return true;
  uint8_t operation = static_cast<uint8_t>(blk[1]);
  uint8_t flags = static_cast<uint8_t>(blk[1] >> 8);
  uint32_t a = Lad_W32(blk + 2), idxRaw = Lad_W32(blk + 4), lenRaw = Lad_W32(blk + 6);
  if (a < 1024 || a >= kBitStringTop) {
    Lad_ClearFlag();
    return true;
  }
  bool relative = flags & kBsRelative;
  uint32_t len, index;
  // A length shows by its value whether it is a register address. An index cannot, since a literal
  // index may reach 4,096 (512 bytes of 8 bits), so it has its own flag.
  bool lenIsRegister = lenRaw >= 1024 && lenRaw < kBitStringTop;
  if (!bsValue(lenRaw, lenIsRegister, relative, &len) ||
      !bsValue(idxRaw, flags & kBsIndexInRegister, relative, &index)) {
    Lad_ClearFlag();
    return true;
  }
  // A length of 3 words gives 6 bytes, so indexes 1 to 48; the word form uses the low 15 bits.
  uint32_t lenBytes = (flags & kBsLengthInBytes) ? len : 2u * (len & 0x7FFFu);
  const uint8_t* data = nullptr;
  // Testing lenBytes first keeps the products that follow small. A length of 0 fails here, as no
  // index is both at least 1 and at most 0.
  if (lenBytes <= kBitStringMaxBytes && static_cast<uint64_t>(a) + 8ull * lenBytes < kBitStringTop && index >= 1 &&
      index <= 8u * lenBytes)
    data = bsData(a, lenBytes, relative);
  if (!data) {
    Lad_ClearFlag();
    return true;
  }
  // Bits count from 1: index 10 is byte 1, mask entry 1. The pointer is rebuilt from the writable
  // base because data is const.
  uint8_t* byte = bytes() + (data - bytes()) + (index - 1) / 8;
  uint8_t mask = on_mask[(index - 1) % 8];
  switch (operation) {
    case kBsSet: *byte |= mask; *l_ptr = 0xFF; break;
    case kBsClear: *byte &= static_cast<uint8_t>(~mask); *l_ptr = 0xFF; break;
    case kBsTest: *l_ptr = (*byte & mask) ? 0xFF : 0x00; break;
    default: break;
  }
  return true;
}

}  // namespace

void LadMove_Register(LadOpFn* t) {
  for (unsigned op : {LOP_MOVE_W, LOP_MOVE_IMM_W, LOP_FILL, LOP_FILL_IMM, LOP_MOVE_D, LOP_MOVE_IMM_D})
    t[op] = opMove;
  t[LOP_BLOCK_MOVE] = opBlockMove;
  t[LOP_ARRAY_MOVE_SRC] = t[LOP_ARRAY_MOVE_DST] = t[LOP_ARRAY_MOVE_BOTH] = opArrayMove;
  // The range loops rely on the opcodes of a group being numbered without gaps.
  for (unsigned op = LOP_INDEXED_LOAD_BYTE; op <= LOP_INDEXED_STORE_D; ++op) t[op] = opIndexed;
  t[LOP_MAKE_POINTER] = t[LOP_MAKE_POINTER_INDEXED] = opMakePointer;
  for (unsigned op = LOP_PTR_LOAD_BYTE; op <= LOP_PTR_COIL; ++op) t[op] = opPointer;
  for (unsigned op = LOP_PTR_BLOCK_COPY; op <= LOP_PTR_STORE_IMM_D; ++op) t[op] = opPointerBlock;
  t[LOP_BIT_STRING] = opBitString;
}
