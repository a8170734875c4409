// MD5 message digest: four rounds over 64-byte blocks.
#include "core/base/dravo_md5.h"

#include <cstring>

namespace {

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                        14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n has to be 1 to 31, since a shift by 32 is undefined in C++; the amounts in kS run from 4 to
// 23.
uint32_t rol(uint32_t x, int n) { return x << n | x >> (32 - n); }

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Needed before each message: dravo_md5_done clears count but leaves a to d and bits as the last
// message ended.
void dravo_md5_init(DravoMd5State* s) {
  s->a = 0x67452301;
  s->b = 0xEFCDAB89;
  s->c = 0x98BADCFE;
  s->d = 0x10325476;
  s->bits = 0;
  s->count = 0;
}

// Mixes one block into a to d and leaves bits and count to the callers.
void dravo_md5_compress(DravoMd5State* s, const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
  uint32_t a = s->a, b = s->b, c = s->c, d = s->d;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The old d has to be saved before the registers move along, because it becomes the new a.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rol(a + f + kT[i] + x[g], kS[i]);
    a = t;
  }
  // Adding to the state from before the block chains each block to those ahead of it.
  s->a += a;
  s->b += b;
  s->c += c;
  s->d += d;
}

int dravo_md5_process(DravoMd5State* s, const uint8_t* bytes, long n) {
  if (s->count > 64) return -1;
  while (n > 0) {
    // Whole blocks are hashed straight from the input only while no partial block waits, which
    // keeps the bytes in order. With count 60 and 100 new bytes, 4 complete the block, 64 are
    // hashed directly and 32 stay in it.
    if (s->count == 0 && n >= 64) {
      dravo_md5_compress(s, bytes);
      s->bits += 512;
      bytes += 64;
      n -= 64;
      continue;
    }
    long take = 64 - static_cast<long>(s->count);
    if (take > n) take = n;
    std::memcpy(s->block + s->count, bytes, static_cast<size_t>(take));
    s->count += static_cast<uint32_t>(take);
    bytes += take;
    n -= take;
    if (s->count == 64) {
      dravo_md5_compress(s, s->block);
      s->bits += 512;
      s->count = 0;
    }
  }
  return 0;
}

int dravo_md5_done(DravoMd5State* s, uint8_t digest[16]) {
  if (s->count >= 64) return -1;
  // Until here bits covers compressed blocks only, so the waiting bytes are added before the
  // padding raises count.
  s->bits += static_cast<uint64_t>(s->count) * 8u;
  s->block[s->count++] = 0x80;
  // The length needs bytes 56 to 63. With 55 waiting bytes the 0x80 brings count to 56 and one
  // block is enough; with 56 it reaches 57, so this block is filled with zeros and the length goes
  // into another.
  if (s->count > 56) {
    std::memset(s->block + s->count, 0, 64 - s->count);
    dravo_md5_compress(s, s->block);
    s->count = 0;
  }
  std::memset(s->block + s->count, 0, 56 - s->count);
  for (int i = 0; i < 8; ++i) s->block[56 + i] = static_cast<uint8_t>(s->bits >> (8 * i));
  dravo_md5_compress(s, s->block);
  putLe32(digest, s->a);
  putLe32(digest + 4, s->b);
  putLe32(digest + 8, s->c);
  putLe32(digest + 12, s->d);
  s->count = 0;
  return 0;
}
