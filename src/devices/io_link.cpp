// Register links of the I/O configuration.
#include "devices/io_link.h"

#include <cstddef>

#include "core/regs/plc_reg.h"

namespace {

// Resolves a 32-bit link from the I/O configuration to the bytes behind it, in the register file
// or in an IEC variable, and moves bits and words there. io_link_iec picks the route and
// io_link_ptr checks the room; the accessors below go through both, so a link that fails yields
// null or false and nothing is moved. Pointers are resolved afresh on each call and not kept.
constexpr uint32_t kIndexMask = 0xFFFFFu, kComplexBit = 1u << 29;
constexpr uint32_t kAreaShift = 26, kAreaMask = 7;

uint32_t area(uint32_t link) { return (link >> kAreaShift) & kAreaMask; }

// Element n of a word block in an IEC variable: its address and width in
// bytes; false when the variable cannot hold a word there.
bool iecElement(uint32_t link, uint32_t n, uint32_t* at, uint32_t* width) {
  // The step is how many index units one word takes up, the width how many bytes are moved. In an
  // 8-bit area element 3 therefore starts 6 units past the link's index.
  uint32_t step = 1;
  *width = 2;
  if (link & kComplexBit) {
    step = 2;
  } else {
    switch (area(link)) {
      case 1: break;
      case 2: case 5: *width = 4; break;
      case 3: *width = 8; break;
      case 4: case 7: return false;  // a text, or no storage
      default: step = 2; break;      // 8-bit areas: two elements a word
    }
  }
  // Summed in 64 bits so that a large n cannot wrap round or carry into the area bits above the
  // 20-bit index.
  uint64_t index = uint64_t{link & kIndexMask} + uint64_t{step} * n;
  if (index > kIndexMask) return false;
  *at = (link & ~kIndexMask) | static_cast<uint32_t>(index);
  return true;
}

}  // namespace

bool io_link_iec(uint32_t link) {
  // With no application bound, a link with both top bits set is handled as a register address
  // instead.
  return (link >> 30) == 3 && link != 0xFFFFFFFFu && PlcReg_IecBound();
}

uint8_t* io_link_ptr(uint32_t link, uint32_t bytes) {
  if (!link || !bytes) return nullptr;
  if (io_link_iec(link)) {
    if (area(link) == 7 && !(link & kComplexBit)) return nullptr;
    uint8_t* p = PlcReg_IecAddress(link, nullptr);
    return p && PlcReg_IecRoom(link) >= bytes ? p : nullptr;
  }
  uint8_t* p = PlcReg_Ptr(link, 8 * bytes);
  if (!p || (link & 0x80000000u)) return p;  // an external register checks its span itself
  // Both ends in one run of the register file.
  uint8_t* last = PlcReg_Ptr(link + 8 * bytes - 1, 1);
  // Counts from the bit offset within the first byte: a link ending in bit 4 with 2 bytes asked
  // ends at bit 19, so the last byte must lie exactly 2 past the first.
  if (!last || last - p != static_cast<ptrdiff_t>(((link & 7u) + 8 * bytes - 1) / 8)) return nullptr;
  return p;
}

void io_link_put_bits(uint32_t link, uint32_t unit, uint32_t n, uint8_t bits) {
  if (io_link_iec(link)) {
    if (uint8_t* p = io_link_ptr(link, n * (unit + 1))) Corvane_Bit_To_Byte(&bits, p + n * unit, static_cast<int>(n));
    return;
  }
  uint32_t first = n * unit;
  uint8_t* p = io_link_ptr(link, first / 8 + 1);
  if (!p) return;
  // The field must fit in one byte, as it does for widths 2 and 4. Unit 3 of width 4 starts at bit
  // 12, giving byte 1 and mask 0xF0.
  uint8_t mask = static_cast<uint8_t>(((1u << n) - 1) << (first % 8));
  uint8_t& b = p[first / 8];
  b = static_cast<uint8_t>((b & ~mask) | ((bits << (first % 8)) & mask));
}

bool io_link_get_packed(uint32_t link, uint32_t k, uint16_t* value) {
  uint8_t b[2] = {0, 0};
  if (io_link_iec(link)) {
    const uint8_t* p = io_link_ptr(link, 16 * (k + 1));
    if (!p) return false;
    Corvane_Byte_To_Bit(p + 16 * k, b, 16);
  } else {
    const uint8_t* p = io_link_ptr(link + 16 * k, 2);
    if (!p) return false;
    b[0] = p[0];
    b[1] = p[1];
  }
  *value = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

bool io_link_get_element(uint32_t link, uint32_t n, uint16_t* value) {
  if (!link) return false;
  uint32_t at = link + 16 * n, width = 2;
  if (io_link_iec(link) && !iecElement(link, n, &at, &width)) return false;
  const uint8_t* p = io_link_ptr(at, width);
  if (!p) return false;
  *value = static_cast<uint16_t>(p[0] | p[1] << 8);
  return true;
}

bool io_link_set_element(uint32_t link, uint32_t n, uint16_t value) {
  if (!link) return false;
  uint32_t at = link + 16 * n, width = 2;
  if (io_link_iec(link) && !iecElement(link, n, &at, &width)) return false;
  uint8_t* p = io_link_ptr(at, width);
  if (!p) return false;
  // A wider element takes the word zero-extended.
  for (uint32_t i = 0; i < width; ++i) p[i] = i < 2 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
  return true;
}

bool io_link_is_bools(uint32_t link) { return io_link_iec(link) && area(link) == 6 && !(link & kComplexBit); }

uint8_t* io_link_bools(uint32_t link, uint32_t bits) { return io_link_is_bools(link) ? io_link_ptr(link, bits) : nullptr; }
