// What the controller's custom blocks share: the answer to the describing
// commands, the one checked element count, typed access by type code
// without lock checks (custom blocks write their outputs as they are), and
// 8-bit text arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "iec/t5_code.h"
#include "iec/t5_db.h"
#include "ieclib/blocks/t5_pfbcount.h"
#include "ieclib/stdlib/t5_vars.h"

#define T5PFB_DECLARE(name) \
  uint32_t name(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData, const uint16_t* operands);

namespace t5pfb {

constexpr uint16_t kCmdRun = 0, kCmdInstanceSize = 3, kCmdAcceptsAny = 9;

// Answer of every command but a run: the instance size to 3, 1 to 9, else 0.
inline uint32_t Answer(uint16_t command, uint32_t instanceSize = 0) {
  return command == kCmdInstanceSize ? instanceSize : command == kCmdAcceptsAny ? 1u : 0u;
}

// Width in bytes of the integer types of the block instructions (1, 10, 14;
// 11, 15; 2, 16; 12, 17), 0 for the others.
inline uint32_t IntWidth(uint16_t type) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_UDINT: return 4;
    case T5C_LINT: case T5C_ULINT: return 8;
    default: return 0;
  }
}

// Elements of an array operand actually present: at most `declared`, cut to
// the end of the array's area; the first element in *first (null: none).
uint32_t ArrayAt(uint8_t* db, uint16_t type, uint16_t index, int64_t declared, uint8_t** first);

// 8-bit text array (index, declared count): its bytes and how many exist.
struct TextArray {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  // Length of the NUL-terminated text, never past the array.
  uint32_t length() const {
    if (!p) return 0;
    const void* z = std::memchr(p, 0, n);
    return z ? static_cast<uint32_t>(static_cast<const uint8_t*>(z) - p) : n;
  }
};
inline TextArray Text(uint8_t* db, uint16_t index, int64_t declared) {
  TextArray t;
  t.n = ArrayAt(db, T5C_USINT, index, declared, &t.p);
  return t;
}

// Raw value access by type code, no lock test; reads of a missing variable
// give 0 and writes to it do nothing.
template <typename T>
T Val(uint8_t* db, uint16_t type, uint16_t index) {
  T v{};
  if (const uint8_t* p = t5lib::Var(db, type, index)) std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void SetVal(uint8_t* db, uint16_t type, uint16_t index, T v) {
  if (uint8_t* p = t5lib::Var(db, type, index)) std::memcpy(p, &v, sizeof v);
}
inline void SetB(uint8_t* db, uint16_t i, bool v) { t5lib::PutB(db, i, v, true); }
inline void SetD(uint8_t* db, uint16_t i, int32_t v) { t5lib::PutD(db, i, v, true); }
inline void SetI(uint8_t* db, uint16_t i, int16_t v) { SetVal<int16_t>(db, T5C_INT, i, v); }
inline int16_t I(uint8_t* db, uint16_t i) { return Val<int16_t>(db, T5C_INT, i); }
inline void SetR(uint8_t* db, uint16_t i, float v) { SetVal<float>(db, T5C_REAL, i, v); }
inline void SetLR(uint8_t* db, uint16_t i, double v) { SetVal<double>(db, T5C_LREAL, i, v); }

}  // namespace t5pfb
