// Numbers in the 7-bit groups of the FPGA programming data.
#pragma once

#include <cstdint>
#include <vector>

// Appends n least significant group first, bit 7 set on every byte but the last.
inline void AppendVarNumber(std::vector<uint8_t>& to, uint32_t n) {
  do {
    uint8_t v = n & 0x7F;
    n >>= 7;
    to.push_back(static_cast<uint8_t>(v | (n ? 0x80 : 0)));
  } while (n);
}
