// Base64 encoding and decoding.
#include "core/base/dravo_base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int dravo_base64_encode(const uint8_t* bytes, size_t length, char* text, size_t* size) {
  // Each started group of 3 bytes takes 4 characters, plus the closing zero: 4 bytes need (4 + 2)
  // / 3 * 4 + 1 = 9.
  size_t needed = (length + 2) / 3 * 4 + 1;
  if (*size < needed) {
    *size = needed;
    return -2;
  }
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < length) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < length) v |= bytes[i + 2];
    text[o++] = kAlphabet[v >> 18 & 63];
    text[o++] = kAlphabet[v >> 12 & 63];
    text[o++] = i + 1 < length ? kAlphabet[v >> 6 & 63] : '=';
    text[o++] = i + 2 < length ? kAlphabet[v & 63] : '=';
  }
  text[o] = 0;
  *size = o;
  return 0;
}

int dravo_base64_decode(const char* text, size_t length, uint8_t* out, size_t* size) {
  uint32_t group = 0;
  int inGroup = 0, pads = 0;
  size_t o = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '=') {
      if (++pads > 2) return -1;
      continue;
    }
    int v = value(c);
    // Characters outside the alphabet, such as line breaks, are skipped rather than refused.
    if (v < 0) continue;
    // Only padding and skipped characters may follow the first "=".
    if (pads) return -1;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++inGroup == 4) {
      if (o + 3 > *size) return -2;
      out[o++] = static_cast<uint8_t>(group >> 16);
      out[o++] = static_cast<uint8_t>(group >> 8);
      out[o++] = static_cast<uint8_t>(group);
      inGroup = 0;
      group = 0;
    }
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (inGroup == 1) return -1;
  if (inGroup > 0) {
    // Two leftover characters need two pads, three need one.
    if (inGroup + pads != 4) return -1;
    size_t n = static_cast<size_t>(inGroup - 1);
    if (o + n > *size) return -2;
    // Shifts the partial group to where a full 24-bit one would lie: two characters hold 12 bits
    // and move up 12, so their byte sits in bits 16 to 23.
    group <<= 6 * (4 - inGroup);
    out[o++] = static_cast<uint8_t>(group >> 16);
    if (n == 2) out[o++] = static_cast<uint8_t>(group >> 8);
  } else if (pads) {
    return -1;
  }
  *size = o;
  return 0;
}
