// What the standard functions over the controller's services share: a
// STRING operand as a C text, and the lock test of a result by its area.
#pragma once

#include <cstdint>
#include <cstring>

#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_vars.h"

namespace t5lib {

// Text room of a STRING operand as a C text: 255 characters and a NUL.
constexpr uint32_t kTextRoom = 256;

// The current characters of STRING `index` (up to the first NUL) into out
// (kTextRoom bytes); the empty text when there is no record. Its length.
inline uint32_t Text(uint8_t* db, uint16_t index, char* out) {
  uint32_t n = 0;
  if (const uint8_t* r = T5VMStr_Record(db, index)) {
    n = r[1] < r[0] ? r[1] : r[0];
    std::memcpy(out, r + 2, n);
  }
  out[n] = 0;
  return static_cast<uint32_t>(std::strlen(out));
}

}  // namespace t5lib
