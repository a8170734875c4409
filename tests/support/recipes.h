// Recipe tables for tests: recipes and their ingredients in, the retained
// recipe table's body out (little-endian, 32-bit values as two 16-bit
// halves, low half first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recipes {

using Body = std::vector<uint8_t>;

// Type byte kinds and flags.
constexpr uint8_t NUMERIC = 0, TEXT = 1, TIMER = 2, ENUMERATION = 3;
constexpr uint8_t ZEROS = 0x10, SAVED = 0x20, UNIT = 0x40;
// Numeric formats.
constexpr uint8_t BIN = 0, UNSIGNED = 1, SIGNED = 2, HEX = 3, REAL = 4, IP = 6, LREAL = 15;

struct Ingredient {
  std::string name;
  uint8_t type = SAVED | NUMERIC;
  uint8_t format = UNSIGNED;
  uint8_t digits = 5;
  uint8_t decimals = 0;
  uint8_t width = 16;
  int32_t max = 99999, min = 0;  // min: the enumeration table's offset for kind 3
  uint32_t reg = 0;              // register bit address
  std::string unit;
  double lmax = 1e9, lmin = -1e9;
};

struct Recipe {
  std::string name;       // constant name
  std::string path;       // file path, e.g. "A:\\MIX.CSV"
  uint32_t product = 0;   // product register (bit address)
  bool byName = false;    // the product register holds the name
  std::vector<Ingredient> ingredients;
};

Body Table(const std::vector<Recipe>& recipes);
// Puts a body into the retained recipe table with a valid header.
void Install(const Body& body);

// Register bit address of word w.
constexpr uint32_t Addr(uint32_t word) { return 1024 + 16 * word; }

}  // namespace recipes
