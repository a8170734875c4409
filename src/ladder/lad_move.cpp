// Moves, fills, array access and pointer instructions. Until they are built,
// each consumes exactly its operands, keeps the stacks in shape (loads push 0,
// stores pop) and clears the rung flag to show that nothing was moved.
#include <initializer_list>

#include "ladder/ladder.h"

namespace {

void notDone() { *l_ptr = 0; }

bool words(int n) {  // n word operands
  uint32_t w;
  for (int k = 0; k < n; ++k)
    if (!Lad_WordOp(&lad_pc, 1, &w)) return false;
  return true;
}

bool opMove(unsigned op) {  // 90, 92-96
  uint16_t v;
  uint32_t d;
  bool ok = true;
  switch (op) {
    case 90: case 95: ok = words(2); break;
    case 92: ok = words(1) && Lad_Token(&lad_pc, &v); break;
    case 93: ok = words(2) && Lad_Token(&lad_pc, &v); break;
    case 94: ok = words(1) && Lad_Skip(&lad_pc, 2); break;
    default: ok = words(1) && Lad_Dword(&lad_pc, &d); break;  // 96
  }
  if (!ok) return Lad_Fail();
  notDone();
  return true;
}

// Typed-form header: 0, 0, type, flags. Plain form when either leading word
// is non-zero.
bool typedHeader(uint16_t* type, uint16_t* flags, bool* typed) {
  if (lad_end - lad_pc < 2) return Lad_Bad();
  *typed = lad_pc[0] == 0 && lad_pc[1] == 0;
  if (!*typed) return true;
  lad_pc += 2;
  return Lad_Token(&lad_pc, type) && Lad_Token(&lad_pc, flags);
}

bool baseOps(uint16_t type) {  // dst, src, immediate count
  uint32_t x;
  uint16_t count;
  if (type == 1) return Lad_ByteOp(&lad_pc, 1, &x) && Lad_ByteOp(&lad_pc, 1, &x) && Lad_Token(&lad_pc, &count);
  return words(2) && Lad_Token(&lad_pc, &count);
}

bool opBlockMove(unsigned) {  // 91
  uint16_t type = 0, flags;
  bool typed;
  if (!typedHeader(&type, &flags, &typed)) return Lad_Fail();
  if (typed && (type < 1 || type > 4)) return true;
  if (!baseOps(typed ? type : 2)) return Lad_Fail();
  notDone();
  return true;
}

bool opArrayMove(unsigned op) {  // 97-99
  uint16_t type = 0, flags = 0;
  bool typed;
  if (!typedHeader(&type, &flags, &typed)) return Lad_Fail();
  if (typed && (type < 1 || type > 5)) return true;
  if (!baseOps(typed ? type : 2)) return Lad_Fail();
  if (typed) {
    int indexes = 0;
    bool five = type == 5;
    if (op == 97 && (five || (flags & 4))) indexes = 1;
    if (op == 98 && (five || (flags & 8))) indexes = 1;
    if (op == 99 && (five || (flags & 12) == 12)) indexes = 2;
    uint32_t x;
    for (int k = 0; k < indexes; ++k)
      if (!Lad_IndexOp(&lad_pc, 1, &x)) return Lad_Fail();
  }
  notDone();
  return true;
}

bool opIndexed(unsigned op) {  // 342-347
  uint32_t x;
  bool ok = (op <= 343) ? Lad_ByteOp(&lad_pc, 1, &x) : Lad_WordOp(&lad_pc, 1, &x);
  if (!ok || !Lad_IndexOp(&lad_pc, 1, &x)) return Lad_Fail();
  int n = (op >= 346) ? 2 : 1;
  if (op % 2 == 0) {  // loads
    if (!Lad_WRoom(n)) return Lad_Fail();
    for (int k = 0; k < n; ++k) *w_ptr++ = 0;
  } else {
    if (!Lad_WHas(n)) return Lad_Fail();
    w_ptr -= n;
  }
  notDone();
  return true;
}

bool opPointer(unsigned op) {  // 350-359
  uint32_t x;
  uint16_t k;
  if (!Lad_WordOp(&lad_pc, 2, &x)) return Lad_Fail();
  if (op == 350 || op == 359) {
    if (!Lad_ByteOp(&lad_pc, 1, &x)) return Lad_Fail();
    if (op == 350 ? !Lad_Token(&lad_pc, &k) : !Lad_IndexOp(&lad_pc, 2, &x)) return Lad_Fail();
    notDone();
    return true;
  }
  if (!Lad_Token(&lad_pc, &k)) return Lad_Fail();
  switch (op) {
    case 351: case 352:
      if (!Lad_WRoom(1)) return Lad_Fail();
      *w_ptr++ = 0;
      break;
    case 353:
      if (!Lad_WRoom(2)) return Lad_Fail();
      Lad_WPush32(0);
      break;
    case 354:
      if (!Lad_LPush(0)) return Lad_Fail();
      break;
    case 355: case 356:
      if (!Lad_WHas(1)) return Lad_Fail();
      --w_ptr;
      break;
    case 357:
      if (!Lad_WHas(2)) return Lad_Fail();
      w_ptr -= 2;
      break;
    default:  // 358
      if (!Lad_LHas(1)) return Lad_Fail();
      --l_ptr;
      return true;
  }
  notDone();
  return true;
}

bool opPointerBlock(unsigned op) {  // 505-509
  uint16_t v;
  uint32_t d;
  bool ok;
  switch (op) {
    case 505: case 506: ok = words(2) && Lad_Token(&lad_pc, &v); break;
    case 507: ok = words(1) && Lad_Skip(&lad_pc, 2); break;
    case 508: ok = words(2); break;
    default: ok = words(1) && Lad_Dword(&lad_pc, &d); break;  // 509
  }
  if (!ok) return Lad_Fail();
  notDone();
  return true;
}

bool opBitString(unsigned) {  // 384: an inline block of eight words
  if (!Lad_Skip(&lad_pc, 8)) return Lad_Fail();
  if (*l_ptr) notDone();
  return true;
}

}  // namespace

void LadMove_Register(LadOpFn* t) {
  for (unsigned op : {90u, 92u, 93u, 94u, 95u, 96u}) t[op] = opMove;
  t[91] = opBlockMove;
  t[97] = t[98] = t[99] = opArrayMove;
  for (unsigned op = 342; op <= 347; ++op) t[op] = opIndexed;
  for (unsigned op = 350; op <= 359; ++op) t[op] = opPointer;
  for (unsigned op = 505; op <= 509; ++op) t[op] = opPointerBlock;
  t[384] = opBitString;
}
