// Word-stack loads, stores and type conversions.
#include <cmath>

#include "ladder/lad_math.h"
#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

namespace {

// ---- Plain loads and stores --------------------------------------------------------

bool opLoadWord(unsigned) {  // LOP_LOAD_W
  // The operand is read through lad_pc first and the stack is checked next, both before the push,
  // so when either test fails this handler has written no stack word. The other handlers with a
  // register operand keep the same order.
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, 1, &w) || !Lad_WRoom(1)) return Lad_Fail();
  *w_ptr++ = plc_reg[w];
  return true;
}
bool opLoadImm(unsigned) {  // LOP_LOAD_IMM_W
  uint16_t v;
  if (!Lad_Token(&lad_pc, &v) || !Lad_WRoom(1)) return Lad_Fail();
  *w_ptr++ = v;
  return true;
}
bool opStoreWord(unsigned) {  // LOP_STORE_W
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, 1, &w) || !Lad_WHas(1)) return Lad_Fail();
  // w_ptr points at the first free slot, so a pop steps down first and then reads; a push writes
  // first and then steps up.
  plc_reg[w] = *--w_ptr;
  return true;
}
bool opLoadDword(unsigned) {  // LOP_LOAD_D
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, 2, &w) || !Lad_WRoom(2)) return Lad_Fail();
  Lad_WPush32(Lad_GetU32(w));
  return true;
}
bool opLoadImmDword(unsigned) {  // LOP_LOAD_IMM_D
  uint32_t v;
  if (!Lad_Dword(&lad_pc, &v) || !Lad_WRoom(2)) return Lad_Fail();
  Lad_WPush32(v);
  return true;
}
bool opStoreDword(unsigned) {  // LOP_STORE_D
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, 2, &w) || !Lad_WHas(2)) return Lad_Fail();
  // Lowering the top first leaves w_ptr on the first of the value's two words, which is the
  // address Lad_W32 reads from.
  w_ptr -= 2;
  Lad_PutU32(w, Lad_W32(w_ptr));
  return true;
}
bool opLoadImmSext(unsigned) {  // LOP_LOAD_IMM_W_SX
  uint16_t v;
  if (!Lad_Token(&lad_pc, &v) || !Lad_WRoom(2)) return Lad_Fail();
  // The cast to int16_t gives the word its sign before it is widened: 0xFFFE becomes -2 and is
  // pushed as 0xFFFFFFFE. Widening the unsigned word directly would push 0x0000FFFE.
  Lad_WPush32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))));
  return true;
}
bool opLoadWordSext(unsigned) {  // LOP_LOAD_W_SX
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, 1, &w) || !Lad_WRoom(2)) return Lad_Fail();
  Lad_WPush32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(plc_reg[w]))));
  return true;
}
bool opLoadByte(unsigned) {  // LOP_LOAD_BYTE
  uint32_t b;
  // b indexes the registers as bytes, not words. The byte is widened without sign, so 0x80 is
  // pushed as 0x0080.
  if (!Lad_ByteOp(&lad_pc, 1, &b) || !Lad_WRoom(1)) return Lad_Fail();
  *w_ptr++ = PlcRegBytes()[b];
  return true;
}
bool opStoreByte(unsigned) {  // LOP_STORE_BYTE
  uint32_t b;
  if (!Lad_ByteOp(&lad_pc, 1, &b) || !Lad_WHas(1)) return Lad_Fail();
  // The low byte of the popped word is stored and the high byte dropped: 0x1234 stores 0x34. The
  // neighbouring byte of the register word keeps its value.
  PlcRegBytes()[b] = static_cast<uint8_t>(*--w_ptr);
  return true;
}
bool opLoadLreal(unsigned) {  // LOP_LOAD_LREAL
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, 4, &w) || !Lad_WRoom(4)) return Lad_Fail();
  for (int k = 0; k < 4; ++k) *w_ptr++ = plc_reg[w + k];
  return true;
}
bool opLoadImmLreal(unsigned) {  // LOP_LOAD_IMM_LREAL
  // Room is tested before any token is read because the tokens go straight into the free slots
  // above the top. w_ptr moves only after all four have arrived, so a program that ends midway
  // leaves the stack height unchanged.
  if (!Lad_WRoom(4)) return Lad_Fail();
  for (int k = 0; k < 4; ++k)
    if (!Lad_Token(&lad_pc, w_ptr + k)) return Lad_Fail();
  w_ptr += 4;
  return true;
}
bool opStoreLreal(unsigned) {  // LOP_STORE_LREAL
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, 4, &w) || !Lad_WHas(4)) return Lad_Fail();
  w_ptr -= 4;
  for (int k = 0; k < 4; ++k) plc_reg[w + k] = w_ptr[k];
  return true;
}

// ---- Loads with conversion -------------------------------------------------------------

enum class Src { U8, S8, U16, S16, U32, S32, Real };
enum class Dst { W16, W32, Real };

// The source value of one conversion, read from its register operand.
struct Value {
  // 64 bits hold the full range of both U32 and S32, so one signed comparison with Lo and Hi
  // serves each integer source; 4294967295 stays positive here.
  int64_t i = 0;  // integer sources
  float f = 0;    // REAL source
};

// Takes the operand through lad_pc, as a byte operand for U8 and S8 and as one or two register
// words for the rest. A false return means the operand was refused; the caller turns that into
// Lad_Fail.
bool readSource(Src s, Value* v) {
  if (s == Src::U8 || s == Src::S8) {
    uint32_t b;
    if (!Lad_ByteOp(&lad_pc, 1, &b)) return false;
    uint8_t x = PlcRegBytes()[b];
    // The same byte 0xFF reads as 255 for U8 and as -1 for S8.
    v->i = s == Src::U8 ? x : static_cast<int8_t>(x);
    return true;
  }
  uint32_t n = (s == Src::U16 || s == Src::S16) ? 1 : 2;
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, n, &w)) return false;
  switch (s) {
    case Src::U16: v->i = plc_reg[w]; break;
    case Src::S16: v->i = static_cast<int16_t>(plc_reg[w]); break;
    case Src::U32: v->i = Lad_GetU32(w); break;
    case Src::S32: v->i = static_cast<int32_t>(Lad_GetU32(w)); break;
    // Real is the one source left for this branch. It fills f and leaves i at 0, so the integer
    // converters must not be instantiated with it.
    default: v->f = LadReal_FromBits(Lad_GetU32(w));
  }
  return true;
}

void clearFlag() { *l_ptr = 0; }

void pushResult(Dst d, uint32_t v) {
  if (d == Dst::W16) *w_ptr++ = static_cast<uint16_t>(v);
  else Lad_WPush32(v);
}

// Must agree with pushResult, since the converters test for room with this count and then push
// without a further check.
int resultWords(Dst d) { return d == Dst::W16 ? 1 : 2; }

// Integer source to integer result: fails (pushing 0) outside [lo, hi];
// otherwise the value's low bits are pushed.
template <Src S, Dst D, int64_t Lo, int64_t Hi>
bool convInt(unsigned) {
  Value v;
  if (!readSource(S, &v) || !Lad_WRoom(resultWords(D))) return Lad_Fail();
  // An out-of-range value does not stop the scan: the 0 keeps the stack at the height the
  // following instructions expect, and the handler still returns true. LOP_LOAD_S32_TO_S16 with
  // 40000 clears the flag and pushes 0.
  if (v.i < Lo || v.i > Hi) {
    clearFlag();
    pushResult(D, 0);
  } else {
    pushResult(D, static_cast<uint32_t>(v.i));
  }
  return true;
}

// Integer source to REAL, rounded to nearest.
template <Src S>
bool convToReal(unsigned) {
  Value v;
  if (!readSource(S, &v) || !Lad_WRoom(2)) return Lad_Fail();
  // A float carries 24 significant bits, so 16777217 becomes 16777216. Such rounding leaves the
  // flag alone.
  Lad_WPush32(LadReal_Bits(static_cast<float>(v.i)));
  return true;
}

// REAL to integer: fails when invalid or outside [Lo, Hi] (checked in double,
// on the value or on its truncation as the instruction defines). The pushed
// value is the truncation saturated to [SatLo, SatHi], so an out-of-range or
// NaN source never reaches a raw cast.
template <Dst D, bool CheckTruncated, int64_t Lo, int64_t Hi, int64_t SatLo, int64_t SatHi>
bool convFromReal(unsigned) {
  Value v;
  if (!readSource(Src::Real, &v) || !Lad_WRoom(resultWords(D))) return Lad_Fail();
  // Double represents each float and each 32-bit limit exactly. In float, 2147483647 would round
  // up to 2147483648 and that value would pass the S32 test.
  double x = v.f;
  double t = std::trunc(x);
  double tested = CheckTruncated ? t : x;
  // The choice of tested value matters at the edges: LOP_LOAD_REAL_TO_S16 tests x and rejects
  // 32767.5, while LOP_LOAD_REAL_TO_U8 tests the truncation and accepts 255.9 as 255.
  bool fail = !LadReal_Valid(v.f) || tested < static_cast<double>(Lo) || tested > static_cast<double>(Hi);
  if (fail) clearFlag();
  int64_t out = 0;
  // NaN skips the block and pushes 0. An infinity ends at SatLo or SatHi.
  if (!std::isnan(t)) {
    if (t <= static_cast<double>(SatLo)) out = SatLo;
    else if (t >= static_cast<double>(SatHi)) out = SatHi;
    else out = static_cast<int64_t>(t);
  }
  pushResult(D, static_cast<uint32_t>(out));
  return true;
}

}  // namespace

void LadLoad_Register(LadOpFn* t) {
  t[LOP_LOAD_W] = opLoadWord;
  t[LOP_LOAD_IMM_W] = opLoadImm;
  t[LOP_STORE_W] = opStoreWord;
  t[LOP_LOAD_D] = opLoadDword;
  t[LOP_LOAD_IMM_D] = opLoadImmDword;
  t[LOP_STORE_D] = opStoreDword;
  t[LOP_LOAD_IMM_W_SX] = opLoadImmSext;
  t[LOP_LOAD_W_SX] = opLoadWordSext;
  t[LOP_LOAD_BYTE] = opLoadByte;
  t[LOP_STORE_BYTE] = opStoreByte;
  t[LOP_LOAD_LREAL] = opLoadLreal;
  t[LOP_LOAD_IMM_LREAL] = opLoadImmLreal;
  t[LOP_STORE_LREAL] = opStoreLreal;

  constexpr int64_t kS32Min = -2147483648LL, kS32Max = 2147483647LL;
  t[LOP_LOAD_S32_TO_S16] = convInt<Src::S32, Dst::W16, -32768, 32767>;
  constexpr int64_t kU32Max = 4294967295LL;
  t[LOP_LOAD_REAL_TO_S32] = convFromReal<Dst::W32, false, kS32Min, kS32Max, kS32Min, kS32Max>;
  t[LOP_LOAD_REAL_TO_S16] = convFromReal<Dst::W16, false, -32768, 32767, -32768, 32767>;
  t[LOP_LOAD_S32_TO_REAL] = convToReal<Src::S32>;
  t[LOP_LOAD_S16_TO_REAL] = convToReal<Src::S16>;
  t[LOP_LOAD_U8_TO_16] = t[LOP_LOAD_U8_TO_16_B] = convInt<Src::U8, Dst::W16, 0, 255>;
  t[LOP_LOAD_U8_TO_32] = t[LOP_LOAD_U8_TO_32_B] = convInt<Src::U8, Dst::W32, 0, 255>;
  t[LOP_LOAD_U8_TO_REAL] = convToReal<Src::U8>;
  // An unsigned source cannot be negative, so only the upper limit of the signed byte can reject
  // it.
  t[LOP_LOAD_U16_TO_S8] = convInt<Src::U16, Dst::W16, 0, 127>;
  t[LOP_LOAD_U16_TO_32] = t[LOP_LOAD_U16_TO_32_B] = convInt<Src::U16, Dst::W32, 0, 65535>;
  t[LOP_LOAD_U16_TO_REAL] = convToReal<Src::U16>;
  t[LOP_LOAD_U16_TO_U8] = t[LOP_LOAD_U16_TO_U8_B] = convInt<Src::U16, Dst::W16, 0, 255>;
  t[LOP_LOAD_U32_TO_S8] = convInt<Src::U32, Dst::W16, 0, 127>;
  t[LOP_LOAD_S32_TO_S16_B] = convInt<Src::S32, Dst::W16, -32768, 32767>;
  t[LOP_LOAD_U32_TO_REAL] = convToReal<Src::U32>;
  t[LOP_LOAD_U32_TO_U8] = t[LOP_LOAD_U32_TO_U8_B] = convInt<Src::U32, Dst::W16, 0, 255>;
  t[LOP_LOAD_U32_TO_U16] = t[LOP_LOAD_U32_TO_U16_B] = convInt<Src::U32, Dst::W16, 0, 65535>;
  t[LOP_LOAD_S16_TO_U32] = convInt<Src::S16, Dst::W32, 0, 32767>;
  // Saturation is wider than the test here: 300.7 truncates to 300, which exceeds 255 and clears
  // the flag, yet 300 is what gets pushed.
  t[LOP_LOAD_REAL_TO_U8] = convFromReal<Dst::W16, true, 0, 255, 0, 65535>;
  t[LOP_LOAD_REAL_TO_U16] = convFromReal<Dst::W16, true, 0, 65535, 0, 65535>;
  // Floats just below 2^32 are 256 apart, so 4294967040 is the largest that passes. The next one,
  // 4294967296, clears the flag and is pushed as 4294967295.
  t[LOP_LOAD_REAL_TO_U32] = convFromReal<Dst::W32, false, 0, 4294967294LL, 0, kU32Max>;
  t[LOP_LOAD_S8_TO_S16] = convInt<Src::S8, Dst::W16, -128, 127>;
  t[LOP_LOAD_S8_TO_S32] = convInt<Src::S8, Dst::W32, -128, 127>;
  t[LOP_LOAD_S8_TO_REAL] = convToReal<Src::S8>;
  t[LOP_LOAD_S8_TO_U16] = convInt<Src::S8, Dst::W16, 0, 127>;
  t[LOP_LOAD_S8_TO_U32] = convInt<Src::S8, Dst::W32, 0, 127>;
  t[LOP_LOAD_S16_TO_S8] = convInt<Src::S16, Dst::W16, -128, 127>;
  t[LOP_LOAD_S32_TO_S8] = convInt<Src::S32, Dst::W16, -128, 127>;
  t[LOP_LOAD_REAL_TO_S8] = convFromReal<Dst::W16, true, -128, 127, -32768, 32767>;
}
