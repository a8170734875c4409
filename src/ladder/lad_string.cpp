// String and text-conversion instructions. Until they are built, each
// consumes exactly its operands (inline texts and formats included) and
// clears the rung flag to show that nothing was converted.
#include <initializer_list>

#include "ladder/ladder.h"

namespace {

constexpr uint32_t kFormatWords = 10;  // 20-byte inline format

bool ops(const char* kinds) {  // b byte operand, w word operand, p pointer pair, i immediate
  uint32_t x;
  uint16_t v;
  for (const char* k = kinds; *k; ++k) {
    bool ok = *k == 'b' ? Lad_ByteOp(&lad_pc, 1, &x)
              : *k == 'w' ? Lad_WordOp(&lad_pc, 1, &x)
              : *k == 'p' ? Lad_WordOp(&lad_pc, 2, &x)
                          : Lad_Token(&lad_pc, &v);
    if (!ok) return false;
  }
  return true;
}

bool opString(unsigned op) {
  bool ok;
  switch (op) {
    case 178: case 182: ok = ops("ibb"); break;
    case 179: case 183: {
      uint16_t len = lad_pc < lad_end ? *lad_pc : 0;
      ok = ops("ib") && Lad_Skip(&lad_pc, (len + 1u) / 2u);
      break;
    }
    case 184: ok = ops("wbi"); break;
    case 187: ok = ops("bwiii") && Lad_Skip(&lad_pc, kFormatWords); break;
    case 188: ok = ops("wb"); break;
    case 400: ok = ops("bw"); break;
    case 516: case 519: ok = ops("ppi"); break;
    case 517: case 518: ok = ops("ppiii") && Lad_Skip(&lad_pc, kFormatWords); break;
    default: ok = ops("pp"); break;  // 511-515
  }
  if (!ok) return Lad_Fail();
  *l_ptr = 0;
  return true;
}

}  // namespace

void LadString_Register(LadOpFn* t) {
  for (unsigned op : {178u, 179u, 182u, 183u, 184u, 187u, 188u, 400u}) t[op] = opString;
  for (unsigned op = 511; op <= 519; ++op) t[op] = opString;
}
