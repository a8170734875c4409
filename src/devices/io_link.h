// Register links of the I/O configuration: a register bit address of the
// register file (or an external register), or, while an IEC application is
// bound, an IEC variable. Every access is bounded by the storage behind the
// link: a link whose register run or IEC area ends too early is skipped.
#pragma once

#include <cstdint>

// True when the link names an IEC variable that register access reaches now
// (an application is loaded and its variables are enumerated).
bool io_link_iec(uint32_t link);

// The `bytes` bytes behind a link, laid out as in the register file (16-bit
// words and 32-bit values low half first); null when the link is 0, does not
// resolve, or its storage holds fewer bytes.
uint8_t* io_link_ptr(uint32_t link, uint32_t bytes);

// Bit field of `n` bits (n <= 8) of unit `unit`: in the register file the bits
// n * unit .. n * unit + n - 1 of the block; for an IEC variable one BOOL
// byte per bit, from byte n * unit. Other bits are kept.
void io_link_put_bits(uint32_t link, uint32_t unit, uint32_t n, uint8_t bits);

// Word k of a block of 16-bit words: the register word at the link + 16 k;
// for an IEC variable the 16 BOOL bytes from byte 16 k, packed least
// significant first. False when the link does not reach it.
bool io_link_get_packed(uint32_t link, uint32_t k, uint16_t* value);

// Element n of a block of 16-bit words: register word n; for an IEC variable
// element n of the variable's array (in the complex-type segment word n).
bool io_link_get_element(uint32_t link, uint32_t n, uint16_t* value);
bool io_link_set_element(uint32_t link, uint32_t n, uint16_t value);

// A discrete image link that names IEC BOOL variables (one BOOL byte a bit).
bool io_link_is_bools(uint32_t link);
// Its `bits` BOOL bytes; null when the variable's area ends before the last.
uint8_t* io_link_bools(uint32_t link, uint32_t bits);
