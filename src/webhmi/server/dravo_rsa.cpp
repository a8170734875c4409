// RSA key generation and the raw RSA operation.
#include "webhmi/server/dravo_rsa.h"

#include <tommath.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "webhmi/server/dravo_sys.h"

// Manages LibTomMath numbers on the heap and builds RSA keys and the raw, unpadded RSA operation
// from them. A key from dravo_rsa_alloc holds eight numbers set to zero; dravo_rsa_make_key fills
// them, dravo_rsa_exptmod computes with them and dravo_rsa_free releases them. A failed
// dravo_rsa_bn_init leaves the pointer null, which lets a half-built key be freed like a complete
// one.
int dravo_rsa_bn_init(mp_int** n) {
  *n = static_cast<mp_int*>(std::malloc(sizeof(mp_int)));
  if (!*n) return -1;
  if (mp_init(*n) != MP_OKAY) {
    std::free(*n);
    *n = nullptr;
    return -2;
  }
  return 0;
}

void dravo_rsa_bn_clear(mp_int* n) {
  if (!n) return;
  mp_clear(n);
  std::free(n);
}

int dravo_rsa_bn_read(mp_int* n, const uint8_t* bytes, size_t length) {
  return mp_from_ubin(n, bytes, length) == MP_OKAY ? 0 : -1;
}

// Writes the number big-endian without leading zeros. There is no room argument: bytes must hold
// at least dravo_rsa_bn_size(n) bytes.
int dravo_rsa_bn_write(const mp_int* n, uint8_t* bytes) {
  size_t written = 0;
  return mp_to_ubin(n, bytes, mp_ubin_size(n), &written) == MP_OKAY ? 0 : -1;
}

size_t dravo_rsa_bn_size(const mp_int* n) { return mp_ubin_size(n); }

DravoRsaKey* dravo_rsa_alloc() {
  // The zeroed record matters: when a later number fails, dravo_rsa_free meets null pointers for
  // the rest and skips them.
  auto* k = static_cast<DravoRsaKey*>(std::calloc(1, sizeof(DravoRsaKey)));
  if (!k) return nullptr;
  mp_int** all[] = {&k->e, &k->d, &k->N, &k->p, &k->q, &k->qP, &k->dP, &k->dQ};
  for (mp_int** n : all) {
    if (dravo_rsa_bn_init(n) != 0) {
      dravo_rsa_free(k);
      return nullptr;
    }
  }
  return k;
}

void dravo_rsa_free(DravoRsaKey* k) {
  if (!k) return;
  mp_int* all[] = {k->e, k->d, k->N, k->p, k->q, k->qP, k->dP, k->dQ};
  for (mp_int* n : all) dravo_rsa_bn_clear(n);
  std::free(k);
}

namespace {

// A random prime of len bytes with the top two bits set and gcd(p - 1, e) = 1.
int randomPrime(mp_int* p, uint8_t* buf, int len, const mp_int* e) {
  mp_int t;
  if (mp_init(&t) != MP_OKAY) return -3;
  int result = -3;
  for (;;) {
    if (dravo_sys_get_random_data(buf, len, 0, 0) != 0) break;
    // With its top two bits set, a prime is at least 3/4 of its range, so the product of two is at
    // least 9/16 and N keeps its full length.
    buf[0] |= 0xC0;
    buf[len - 1] |= 0x01;
    if (mp_from_ubin(p, buf, static_cast<size_t>(len)) != MP_OKAY) break;
    mp_bool prime = MP_NO;
    if (mp_prime_is_prime(p, 8, &prime) != MP_OKAY) break;
    if (prime != MP_YES) continue;
    if (mp_sub_d(p, 1, &t) != MP_OKAY || mp_gcd(&t, e, &t) != MP_OKAY) break;
    if (mp_cmp_d(&t, 1) == MP_EQ) {
      result = 0;
      break;
    }
  }
  mp_clear(&t);
  return result;
}

}  // namespace

int dravo_rsa_make_key(DravoRsaKey* key, int bits, long e) {
  if (!key || bits < 1024 || bits > 4096) return -1;
  // Bytes per prime, half of the modulus: 2,048 bits give 128. Other sizes round down to a
  // multiple of 16.
  int len = bits / 16;
  auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
  if (!buf) return -2;
  mp_int p1, q1, l;
  if (mp_init_multi(&p1, &q1, &l, nullptr) != MP_OKAY) {
    std::free(buf);
    return -2;
  }
  int r = -3;
  mp_set_l(key->e, e);
  // The chain stops at the first failing step and r stays -3. d is the inverse of e modulo lcm(p -
  // 1, q - 1), which exists because randomPrime admits only primes whose p - 1 shares no factor
  // with e.
  if (randomPrime(key->p, buf, len, key->e) == 0 && randomPrime(key->q, buf, len, key->e) == 0 &&
      mp_sub_d(key->p, 1, &p1) == MP_OKAY && mp_sub_d(key->q, 1, &q1) == MP_OKAY &&
      mp_lcm(&p1, &q1, &l) == MP_OKAY && mp_invmod(key->e, &l, key->d) == MP_OKAY &&
      mp_mul(key->p, key->q, key->N) == MP_OKAY && mp_mod(key->d, &p1, key->dP) == MP_OKAY &&
      mp_mod(key->d, &q1, key->dQ) == MP_OKAY && mp_invmod(key->q, key->p, key->qP) == MP_OKAY)
    r = 0;
  mp_clear_multi(&p1, &q1, &l, nullptr);
  // The buffer still holds the bytes of the last candidate prime.
  std::memset(buf, 0, static_cast<size_t>(len));
  std::free(buf);
  return r;
}

int dravo_rsa_exptmod(const DravoRsaKey* key, int isPrivate, const uint8_t* in, size_t length, uint8_t* out,
                      size_t* size) {
  if (!key || !in || !out || !size) return -1;
  size_t k = mp_ubin_size(key->N);
  if (k == 0) return -1;
  if (*size < k) {
    *size = k;
    return -1;
  }
  mp_int c, r, m1, m2, h;
  if (mp_init_multi(&c, &r, &m1, &m2, &h, nullptr) != MP_OKAY) return -1;
  int result = -1;
  bool ok = mp_from_ubin(&c, in, length) == MP_OKAY && mp_cmp(&c, key->N) != MP_GT;
  if (ok) {
    if (isPrivate) {
      // Recombines the two halves as m2 + q * (qP * (m1 - m2) mod p). With p = 11, q = 5, m1 = 2
      // and m2 = 3, qP is 9, h becomes -9 mod 11 = 2 and r is 13.
      ok = mp_exptmod(&c, key->dP, key->p, &m1) == MP_OKAY && mp_exptmod(&c, key->dQ, key->q, &m2) == MP_OKAY &&
           mp_sub(&m1, &m2, &h) == MP_OKAY && mp_mulmod(&h, key->qP, key->p, &h) == MP_OKAY &&
           mp_mul(&h, key->q, &r) == MP_OKAY && mp_add(&r, &m2, &r) == MP_OKAY;
    } else {
      ok = mp_exptmod(&c, key->e, key->N, &r) == MP_OKAY;
    }
  }
  if (ok) {
    size_t n = mp_ubin_size(&r);
    if (n <= k) {
      // Pads on the left: a result one byte shorter than N gets one zero byte in front.
      std::memset(out, 0, k - n);
      size_t written = 0;
      if (mp_to_ubin(&r, out + (k - n), n, &written) == MP_OKAY) {
        *size = k;
        result = 0;
      }
    }
  }
  mp_clear_multi(&c, &r, &m1, &m2, &h, nullptr);
  return result;
}
