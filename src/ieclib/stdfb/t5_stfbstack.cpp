// Stack and queue blocks: a DINT stack inside the instance, and LIFO and FIFO
// over an array of the program. Push and pop act on rising edges.
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

// STACKINT (524 bytes): 128 DINT slots, count, size, previous PUSH and POP.
// PUSH, POP, R1, IN, N; EMPTY, OFLO, OUT.
uint32_t T5stfb_STACKINT(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kSlots = 128, kCount = 512, kSize = 516, kPush = 520, kPop = 521;
  if (!in || (cmd != kRun && cmd != kInitInstance)) return Describe(cmd, 14, 524, false);
  if (cmd == kInitInstance) {
    SetField(in, kSize, kSlots);
    return 0;
  }
  const bool push = B(db, op[0]), pop = B(db, op[1]);
  uint32_t count = Field<uint32_t>(in, kCount), size = Field<uint32_t>(in, kSize);
  if (size > kSlots) size = kSlots;
  if (B(db, op[2])) {
    int32_t n = D(db, op[4]);
    size = n < 0 ? 0 : n > int32_t{kSlots} ? kSlots : static_cast<uint32_t>(n);
    count = 0;
    PutB(db, op[6], false);
  } else if (pop && !in[kPop]) {
    if (count > 0) --count;
    PutB(db, op[6], false);
  } else if (push && !in[kPush]) {
    if (count < size) {
      SetField(in, 4 * count, D(db, op[3]));
      ++count;
      PutB(db, op[6], false);
    } else {
      PutB(db, op[6], true);
    }
  }
  in[kPush] = push;
  in[kPop] = pop;
  SetField(in, kCount, count);
  SetField(in, kSize, size);
  PutB(db, op[5], count == 0);
  PutD(db, op[7], count > 0 && count <= size ? Field<int32_t>(in, 4 * (count - 1)) : 0);
  return 0;
}

namespace {

// LIFO and FIFO (24 bytes): read index, write index, count, capacity,
// database offset of the bound array (0: none yet), previous PUSH and POP.
// t, PUSH, POP, RST, NEXTIN; NEXTOUT; BUFFER, n; EMPTY, OFLO, COUNT, READ,
// WRITE. Every output is written without consulting its lock byte.
constexpr uint32_t kRead = 0, kWrite = 4, kCount = 8, kCapacity = 12, kArray = 16, kPush = 20, kPop = 21;
enum Op : uint32_t { kT, kPushIn, kPopIn, kRst, kNextIn, kNextOut, kBuffer, kN, kEmpty, kOflo, kCountOut, kReadOut, kWriteOut };

void outputs(uint8_t* db, const uint16_t* op, uint32_t count, uint32_t read, uint32_t write) {
  PutB(db, op[kEmpty], count == 0, true);
  PutD(db, op[kCountOut], static_cast<int32_t>(count), true);
  PutD(db, op[kReadOut], static_cast<int32_t>(read), true);
  PutD(db, op[kWriteOut], static_cast<int32_t>(write), true);
}

// The refusal: NEXTOUT emptied, EMPTY, counts 0.
void refuse(uint8_t* db, const uint16_t* op) {
  const uint16_t t = op[kT];
  if (t == T5C_STRING) {
    if (uint8_t* s = T5VMStr_Record(db, op[kNextOut])) T5VMStr_AscForce(s, "", 0);
  } else if (Storage st; StorageOf(t, &st)) {
    if (uint8_t* p = Var(db, t, op[kNextOut])) std::memset(p, 0, st.size);
  }
  outputs(db, op, 0, 0, 0);
}

uint32_t queue(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, uint32_t id, bool fifo) {
  if (cmd != kRun || !in) return Describe(cmd, id, 24, true);
  PutB(db, op[kOflo], false, true);
  const uint16_t t = op[kT];
  Storage st;
  const uint32_t n = op[kN];
  uint8_t* arr = t != T5C_STRING && StorageOf(t, &st) ? Array(db, t, op[kBuffer], n) : nullptr;
  const uint32_t offset = arr ? static_cast<uint32_t>(arr - db) : 0;
  if (!arr) {
    refuse(db, op);
    return 0;
  }
  // The first call binds the instance to its array; another array is refused.
  if (Field<uint32_t>(in, kArray) == 0) {
    SetField(in, kArray, offset);
    SetField(in, kCapacity, n);
  } else if (Field<uint32_t>(in, kArray) != offset || Field<uint32_t>(in, kCapacity) != n) {
    refuse(db, op);
    return 0;
  }
  const uint32_t cap = n;
  uint32_t read = Field<uint32_t>(in, kRead), write = Field<uint32_t>(in, kWrite), count = Field<uint32_t>(in, kCount);
  // Indexes a damaged instance could hold start the queue again. A full LIFO
  // writes next at the capacity itself (nothing is stored there: a push then
  // overflows), so that is a valid place for it.
  if (read >= cap || write > (fifo ? cap - 1 : cap) || count > cap) read = write = count = 0;
  const bool push = B(db, op[kPushIn]), pop = B(db, op[kPopIn]);
  if (B(db, op[kRst])) {
    read = write = count = 0;
  } else if (pop && !in[kPop] && count > 0) {
    if (fifo) {
      read = read + 1 == cap ? 0 : read + 1;
    } else {
      if (read > 0) --read;
      --write;
    }
    --count;
  } else if (push && !in[kPush]) {
    const uint8_t* x = Var(db, t, op[kNextIn]);
    if (count == cap) {
      PutB(db, op[kOflo], true, true);
    } else if (x) {
      std::memcpy(arr + write * st.size, x, st.size);
      if (fifo) {
        write = write + 1 == cap ? 0 : write + 1;
      } else {
        ++write;
        if (count > 0) ++read;
      }
      ++count;
    }
  }
  in[kPush] = push;
  in[kPop] = pop;
  SetField(in, kRead, read);
  SetField(in, kWrite, write);
  SetField(in, kCount, count);
  if (uint8_t* out = Var(db, t, op[kNextOut])) {
    if (count > 0) std::memcpy(out, arr + read * st.size, st.size);
    else std::memset(out, 0, st.size);
  }
  outputs(db, op, count, read, write);
  return 0;
}

}  // namespace

uint32_t T5stfb_LIFO(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return queue(cmd, db, in, op, 32, false);
}
uint32_t T5stfb_FIFO(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return queue(cmd, db, in, op, 31, true);
}
