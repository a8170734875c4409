// MD5 message digest with incremental input.
#pragma once

#include <cstdint>

// Carries a digest between calls: a to d chain the blocks, while block holds the count bytes still
// waiting.
struct DravoMd5State {
  uint32_t a, b, c, d;
  uint64_t bits;
  uint8_t block[64];
  uint32_t count;
};

void dravo_md5_init(DravoMd5State* s);
int dravo_md5_process(DravoMd5State* s, const uint8_t* bytes, long n);
int dravo_md5_done(DravoMd5State* s, uint8_t digest[16]);
void dravo_md5_compress(DravoMd5State* s, const uint8_t block[64]);
