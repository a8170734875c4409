// Inline printf formats of the number-to-text instructions (the string family
// and the LREAL group): a 20-byte format carried in the token stream holds at
// most one conversion of the value's type. Formats were written for a 32-bit
// `long`: "%ld" and kin format a 32-bit value here as on the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ladder/lad_routine.h"

constexpr uint32_t LAD_FORMAT_WORDS = 10;  // 20 bytes

struct LadFormat {
  char text[24];  // the format rewritten for this host
  char conv;      // its conversion character, 0 when it has none
};

// Reads the format at `tokens` (LAD_FORMAT_WORDS words, NUL-padded) and checks
// it: integer conversions (d i o u x X c) or, with floating, floating ones
// (f F e E g G a A); no %n, no '*', no 64-bit length modifier. False when
// the format cannot be used.
bool LadFormat_Parse(const uint16_t* tokens, bool floating, LadFormat* out);
// snprintf of a 32-bit integer or a double: the length of the whole text
// (which may exceed size - 1), or -1.
int LadFormat_Int(const LadFormat& f, char* buf, size_t size, uint32_t value);
int LadFormat_Double(const LadFormat& f, char* buf, size_t size, double value);

// Length of the NUL-terminated text at byte `at` of the register file, when the
// NUL lies inside the file.
bool LadString_Length(uint32_t at, uint32_t* length);
