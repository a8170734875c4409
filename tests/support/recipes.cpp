/*
 * Builds a recipe table's bytes from plain descriptions and copies a finished body into the
 * retained table. The body grows at its end: a block is reserved or appended first, and its offset
 * from the body's first byte is then written into the record that refers to it. Offsets are kept
 * instead of pointers because growth may move the vector's storage.
 */
#include "support/recipes.h"

#include <cstring>

#include "core/tables/nvram.h"
#include "support/tables.h"

namespace recipes {

namespace {

void put16(Body& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Body& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void putDouble(Body& b, size_t at, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t text(Body& b, const std::string& s) {
  if (b.size() & 1) b.push_back(0);
  uint32_t at = static_cast<uint32_t>(b.size());
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return at;
}
// Pads to a multiple of 4, then reserves n zero bytes, so fields the caller leaves unwritten read
// as 0.
uint32_t room(Body& b, size_t n) {
  while (b.size() & 3) b.push_back(0);
  uint32_t at = static_cast<uint32_t>(b.size());
  b.resize(b.size() + n, 0);
  return at;
}

}  // namespace

Body Table(const std::vector<Recipe>& list) {
  Body b(8, 0);
  put16(b, 2, static_cast<uint16_t>(list.size()));
  // With one recipe of one ingredient, this list lands at 8, the record at 12, the column list at
  // 48 and the ingredient at 56.
  uint32_t offsets = room(b, 4 * list.size());
  put32(b, 4, offsets);
  for (size_t i = 0; i < list.size(); ++i) {
    const Recipe& r = list[i];
    uint32_t rec = room(b, 36);
    put32(b, offsets + 4 * i, rec);
    b[rec] = r.byName ? 1 : 0;
    put16(b, rec + 4, static_cast<uint16_t>(r.ingredients.size() + 1));
    put32(b, rec + 16, r.product);
    uint32_t cols = room(b, 4 * (r.ingredients.size() + 1));
    put32(b, rec + 8, cols);
    for (size_t k = 0; k < r.ingredients.size(); ++k) {
      const Ingredient& g = r.ingredients[k];
      uint32_t at = room(b, 52);
      // Column entry 0 stays 0, so ingredient k goes to entry k + 1; the count at rec + 4 includes
      // that extra entry.
      put32(b, cols + 4 * (k + 1), at);
      b[at] = g.type;
      b[at + 1] = g.format;
      b[at + 2] = g.digits;
      b[at + 3] = g.decimals;
      b[at + 4] = g.width;
      put32(b, at + 8, static_cast<uint32_t>(g.max));
      put32(b, at + 12, static_cast<uint32_t>(g.min));
      put32(b, at + 16, g.reg);
      putDouble(b, at + 36, g.lmax);
      putDouble(b, at + 44, g.lmin);
      uint32_t unit = text(b, g.unit);
      put32(b, at + 24, unit);
      uint32_t name = text(b, g.name);
      put32(b, at + 32, name);
    }
    put32(b, rec + 24, text(b, r.name));
    put32(b, rec + 32, text(b, r.path));
  }
  return b;
}

void Install(const Body& body) {
  Body block = tables::Block(body);
  // Bytes of recipe_tbl past the block keep their old contents.
  std::memcpy(recipe_tbl, block.data(), block.size());
}

}  // namespace recipes
