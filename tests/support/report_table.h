// The downloaded report table (type 24) from a readable description: reports
// with their trigger and status registers, output record, line records and
// field records, laid out as the controller reads them (little-endian,
// offsets from the body's first byte).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/bytes.h"

namespace reports {

constexpr uint32_t Addr(uint32_t word, int bit = 0) { return 1024 + 16 * word + static_cast<uint32_t>(bit); }

// Field kinds (bits 0-2) and looks (justification, leading zeros).
constexpr uint8_t NUMBER = 0, TEXT = 1, SECONDS = 2, ENUMERATION = 3, TIME = 4;
constexpr uint8_t LEFT = 0x00, CENTRE = 0x08, RIGHT = 0x10, ZEROS = 0x20;
// Number formats of kind 0.
constexpr uint8_t BINARY = 0, UNSIGNED = 1, SIGNED = 2, HEX = 3, REAL = 4, REAL_EXP = 5, IP = 6, LREAL = 15;
// Output codes and flags.
constexpr uint8_t TO_FILE = 4;
constexpr uint8_t NO_EMPTY = 0x01, APPEND = 0x80;

struct Field {
  uint8_t format = UNSIGNED, width = 5, decimals = 0, bits = 16, kind = NUMBER;  // kind with its look bits
  uint32_t reg = 0;
  uint32_t max = 0xFFFFFFFF, min = 0;  // min: an enumeration's table offset
  double lmax = 1e300, lmin = -1e300;  // 64-bit reals
};

struct Line {
  uint16_t number;
  std::string text;  // each character below 32 marks the next field
};

struct Report {
  uint32_t trigger = 0, status = 0;
  std::vector<Line> lines;
  std::vector<Field> fields;
  std::string path = "\\REPORTS\\R.TXT";
  uint8_t output = TO_FILE, flags = 0, ending = 0, pause = 0;
  uint16_t page = 1;
  uint8_t settings[4] = {5, 0, 3, 0};  // byte 0 at offset 10, bytes 1-3 at 0-2
};

inline std::vector<uint8_t> Table(const std::vector<Report>& reports) {
  std::vector<uint8_t> b(8 + 4 * reports.size(), 0);
  b[0] = 1;
  UTIL_PutWord(b.data() + 2, static_cast<uint16_t>(reports.size()));
  UTIL_PutDword(b.data() + 4, 8);
  auto grow = [&](size_t n) {
    const size_t at = b.size();
    b.resize(at + n + (n & 1), 0);  // 32-bit values stay at even offsets
    return at;
  };
  for (size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    const size_t rec = grow(44);
    UTIL_PutDword(b.data() + 8 + 4 * i, static_cast<uint32_t>(rec));
    UTIL_PutWord(b.data() + rec + 2, static_cast<uint16_t>(r.lines.size()));
    UTIL_PutDword(b.data() + rec + 4, r.trigger);
    UTIL_PutDword(b.data() + rec + 8, r.status);
    uint8_t* out = b.data() + rec + 28;
    out[0] = r.settings[1];
    out[1] = r.settings[2];
    out[2] = r.settings[3];
    out[3] = r.pause;
    UTIL_PutWord(out + 6, r.page);
    UTIL_PutWord(out + 10, r.settings[0]);
    out[12] = static_cast<uint8_t>(r.flags | r.output << 1);
    out[13] = r.ending;
    const size_t lines = grow(8 * r.lines.size());
    UTIL_PutDword(b.data() + rec + 16, static_cast<uint32_t>(lines));
    for (size_t k = 0; k < r.lines.size(); ++k) {
      const size_t text = grow(r.lines[k].text.size());
      std::memcpy(b.data() + text, r.lines[k].text.data(), r.lines[k].text.size());
      uint8_t* l = b.data() + lines + 8 * k;
      l[0] = static_cast<uint8_t>(r.lines[k].text.size() + 1);
      UTIL_PutWord(l + 2, r.lines[k].number);
      UTIL_PutDword(l + 4, static_cast<uint32_t>(text));
    }
    const size_t path = grow(r.path.size());
    std::memcpy(b.data() + path, r.path.data(), r.path.size());
    b[rec + 20] = static_cast<uint8_t>(r.path.size());
    UTIL_PutDword(b.data() + rec + 24, static_cast<uint32_t>(path));
    const size_t word = grow(4);
    UTIL_PutDword(b.data() + rec + 12, static_cast<uint32_t>(word));
    UTIL_PutDword(b.data() + word, static_cast<uint32_t>(b.size()));
    for (const Field& f : r.fields) {
      const size_t at = grow(f.format == LREAL && (f.kind & 7) == NUMBER ? 56 : 40);
      uint8_t* d = b.data() + at;
      d[0] = f.format;
      d[1] = f.width;
      d[2] = f.decimals;
      d[3] = f.bits;
      d[4] = f.kind;
      UTIL_PutDword(d + 8, f.reg);
      UTIL_PutDword(d + 16, f.max);
      UTIL_PutDword(d + 20, f.min);
      if (f.format == LREAL && (f.kind & 7) == NUMBER) {
        uint64_t v;
        std::memcpy(&v, &f.lmax, 8);
        for (int k = 0; k < 8; ++k) d[40 + k] = static_cast<uint8_t>(v >> (8 * k));
        std::memcpy(&v, &f.lmin, 8);
        for (int k = 0; k < 8; ++k) d[48 + k] = static_cast<uint8_t>(v >> (8 * k));
      }
    }
  }
  return b;
}

}  // namespace reports
