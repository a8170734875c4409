// Little-endian byte images for tables, frames and register images, written
// field by field whatever the host's byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Appends `from` to `to` byte by byte. GCC 12 at -O3 takes a range insert
// into a vector built from a short brace list for an out-of-bounds copy.
inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
  to.reserve(to.size() + from.size());
  for (uint8_t b : from) to.push_back(b);
}

class Bytes {
 public:
  Bytes& u8(uint8_t v) { b_.push_back(v); return *this; }
  Bytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Bytes& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  Bytes& str(const std::string& s) { b_.insert(b_.end(), s.begin(), s.end()); return *this; }
  Bytes& fill(size_t n, uint8_t v) { b_.insert(b_.end(), n, v); return *this; }
  Bytes& raw(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); return *this; }
  const std::vector<uint8_t>& vec() const { return b_; }
  size_t size() const { return b_.size(); }
  const uint8_t* data() const { return b_.data(); }

 private:
  std::vector<uint8_t> b_;
};
