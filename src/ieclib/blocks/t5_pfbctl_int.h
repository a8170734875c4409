// Operand access shared by the controller's custom blocks. Custom blocks
// write their outputs without the lock test; a missing variable reads as 0
// and is never written.
#pragma once

#include <cstdint>
#include <cstring>

#include "iec/t5_code.h"
#include "iec/t5_db.h"
#include "ieclib/blocks/t5_pfbcount.h"
#include "ieclib/stdlib/t5_vars.h"

namespace t5ctl {

constexpr uint16_t kRun = 0, kInstanceSize = 3, kInitInstance = 6, kAcceptsAny = 9;

// Every command but a run: the instance size to 3, 1 to 9, else 0.
inline uint32_t Describe(uint16_t command, uint32_t instanceSize = 0) {
  return command == kInstanceSize ? instanceSize : command == kAcceptsAny ? 1u : 0u;
}

inline bool B(uint8_t* db, uint16_t i) { return t5lib::B(db, i); }
inline int32_t D(uint8_t* db, uint16_t i) { return t5lib::D(db, i); }
inline int16_t I(uint8_t* db, uint16_t i) { return static_cast<int16_t>(t5lib::U16(db, i)); }
inline float R(uint8_t* db, uint16_t i) { return t5lib::R(db, i); }
inline void SetB(uint8_t* db, uint16_t i, bool v) { t5lib::PutB(db, i, v, true); }
inline void SetD(uint8_t* db, uint16_t i, int32_t v) { t5lib::PutD(db, i, v, true); }
inline void SetI(uint8_t* db, uint16_t i, int16_t v) {
  t5lib::Put<int16_t>(db, T5TB_DATA16, t5lib::kLock16, i, v, true);
}
inline void SetR(uint8_t* db, uint16_t i, float v) { t5lib::Put<float>(db, T5TB_DATA32, t5lib::kLock32, i, v, true); }

// Array operand (first element, declared count): the elements that exist of
// the declared ones, the first in *first (null when none).
uint32_t ArrayOf(uint8_t* db, uint16_t type, uint16_t index, uint16_t declared, uint8_t** first);

// Characters of STRING variable i (null when none) and its current length.
const char* Text(uint8_t* db, uint16_t i, uint32_t* length);
// Characters of an 8-bit array up to its NUL, never past the array; false
// when the array is missing or holds no NUL.
bool ArrayText(uint8_t* db, uint16_t index, uint16_t declared, const char** text, uint32_t* length);

// Register-file address form of a database byte (an IEC variable's element):
// 0 when the byte lies in none of the numeric tables.
uint32_t IecAddress(uint8_t* db, const uint8_t* p);

// Fields of instance records, little-endian.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v));
  Put16(p + 2, static_cast<uint16_t>(v >> 16));
}
// 32-bit value as two 16-bit halves, high half first.
inline void PutHighFirst(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace t5ctl

namespace t5pfb {
// Reset hooks of the families (called by T5PfbCtl_ResetState).
void MediaReset();
void NetReset();
void PanelReset();
void CommReset();
void ModbusReset();
void ModemReset();
}  // namespace t5pfb
