// Custom string blocks: shells over the STRING runtime, texts in 8-bit
// arrays, and numbers as fixed-format texts.
#pragma once

#include "ieclib/blocks/t5_pfbargs.h"

namespace t5pfb {
#define T5PFB_STRING_BLOCKS(X)                                                                              \
  X(STRINGLEFT) X(STRINGRIGHT) X(STRINGMID) X(STRINGCONCAT) X(STRINGFIND) X(DELETECHARS) X(INSERTCHARS)     \
  X(STRINGREPLACE) X(CHARASCIICODE) X(CRC16) X(HEXTOASCII) X(ASCIITOHEX) X(STRINGLEN) X(STRINGLENA)         \
  X(SETSTRING) X(CMPSTRINGVAR) X(CMPSTRINGCONST) X(ASCIITOINT) X(ASCIITODINT) X(ASCIITOREAL) X(INTTOASCII) \
  X(DINTTOASCII) X(REALTOASCII)
T5PFB_STRING_BLOCKS(T5PFB_DECLARE)

// Fixed-format text of a number as the conversion blocks make it: `digits`
// the printed number (n characters); `implied` DEC digits of an integer
// behind a point. The text (at most 39 characters, NUL-terminated) goes to
// out; *ok as the blocks' OK; false when it cannot be made (WIDTH outside
// 0..39, DEC outside 0..37, or a text of 40 characters or more).
bool NumberText(const char* digits, int32_t dec, int32_t width, bool pad, bool implied, char out[40], bool* ok);
}  // namespace t5pfb
