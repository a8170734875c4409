// Source text for the ladder assembler that tests write often: the inline
// name of a file instruction and an LREAL constant load.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Inline name of a file instruction: its length in words, then the packed
// text with its terminator ("DW n; TOK ...").
inline std::string LadderInlineName(const std::string& text) {
  std::vector<uint8_t> b(text.begin(), text.end());
  b.push_back(0);
  if (b.size() & 1) b.push_back(0);
  std::string s = "DW " + std::to_string(b.size() / 2) + "; TOK";
  for (size_t i = 0; i < b.size(); i += 2) s += " " + std::to_string(b[i] | b[i + 1] << 8);
  return s;
}

// "LREAL 49": the double d into the four registers from word `word`.
inline std::string LadderLrealConst(uint32_t word, double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  std::string s = "LREAL 49 R" + std::to_string(word);
  for (int k = 0; k < 4; ++k) s += " #" + std::to_string(static_cast<uint16_t>(b >> (16 * k)));
  return s;
}
