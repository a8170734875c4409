// RSA key pairs and the raw RSA operation over LibTomMath numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tommath.h>

struct DravoRsaKey {
  mp_int* e;
  mp_int* d;
  mp_int* N;
  mp_int* p;
  mp_int* q;
  mp_int* qP;
  mp_int* dP;
  mp_int* dQ;
};

DravoRsaKey* dravo_rsa_alloc();
void dravo_rsa_free(DravoRsaKey* key);
// 0; -1 bits outside 1,024..4,096; -2 no working memory; -3 an arithmetic
// step or the random source failed.
int dravo_rsa_make_key(DravoRsaKey* key, int bits, long e);
// Input (big-endian, at most N) to the power d (private, CRT) or e mod N,
// written in exactly as many bytes as N has. -1 on failure (size then holds
// the room needed when it was too small).
int dravo_rsa_exptmod(const DravoRsaKey* key, int isPrivate, const uint8_t* in, size_t length, uint8_t* out,
                      size_t* size);

int dravo_rsa_bn_init(mp_int** n);
void dravo_rsa_bn_clear(mp_int* n);
int dravo_rsa_bn_read(mp_int* n, const uint8_t* bytes, size_t length);
int dravo_rsa_bn_write(const mp_int* n, uint8_t* bytes);
size_t dravo_rsa_bn_size(const mp_int* n);
