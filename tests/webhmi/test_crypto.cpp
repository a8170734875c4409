// MD5, Base64 and RSA against outside references (python, openssl).
#include <gtest/gtest.h>

#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/dravo_base64.h"
#include "core/base/dravo_md5.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/run_cmd.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_rsa.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// The buffer has one byte more than the digits need, and the resize cuts it off, so 16 digest
// bytes come back as exactly 32 characters.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s(2 * n + 1, '\0');
  dravo_util_hex_encode(p, static_cast<int>(n), s.data());
  s.resize(2 * n);
  return s;
}

// Hashes the data in two calls, so the state must carry a partly filled block from one to the
// other. `split` must not exceed the data's size, or the second length goes wrong. With 300 bytes
// split at 100, the first call leaves 36 bytes beyond a whole 64-byte block.
std::string md5Hex(const std::vector<uint8_t>& data, size_t split) {
  DravoMd5State s;
  uint8_t d[16];
  dravo_md5_init(&s);
  dravo_md5_process(&s, data.data(), static_cast<long>(split));
  dravo_md5_process(&s, data.data() + split, static_cast<long>(data.size() - split));
  EXPECT_EQ(dravo_md5_done(&s, d), 0);
  return Hex(d, 16);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

TEST(WebMd5, KnownDigestsAndRandomInputsMatchPythonAndOpenssl) {
  EXPECT_EQ(md5Hex({}, 0), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex({'a', 'b', 'c'}, 1), "900150983cd24fb0d6963f7d28e17f72");
  DevRoot root;
  std::mt19937 rng(7);
  // The lengths sit around MD5's padding limits: 55 bytes still fit one block with the marker byte
  // and the 8-byte length, 56 need a second block, and 119 (64 + 55) is the same limit one block
  // later.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 128u, 300u}) {
    std::vector<uint8_t> data(len);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    std::string file = root.host("/in.bin");
    root.writeFile("/in.bin", data);
    std::string py, ossl;
    ASSERT_EQ(RunCommand({"python3", "-c",
                          "import hashlib,sys;print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest())", file},
                         &py), 0);
    ASSERT_EQ(RunCommand({"openssl", "dgst", "-md5", "-r", file}, &ossl), 0);
    std::string ours = md5Hex(data, len / 3);
    EXPECT_EQ(ours, Trim(py)) << len;
    // With -r, openssl prints the digest first and the file name after it, so only the first 32
    // characters count.
    EXPECT_EQ(ours, ossl.substr(0, 32)) << len;
  }
}

TEST(WebBase64, EncodeAndDecodeMatchPython) {
  char text[16];
  size_t size = sizeof text;
  ASSERT_EQ(dravo_base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, text, &size), 0);
  EXPECT_STREQ(text, "YWJj");
  // The size goes in as the room, which must include the closing zero, and comes back as the
  // text's length without it: 5 in, 4 out.
  size = 5;
  ASSERT_EQ(dravo_base64_encode(reinterpret_cast<const uint8_t*>("ab"), 2, text, &size), 0);
  EXPECT_STREQ(text, "YWI=");
  EXPECT_EQ(size, 4u);
  size = 4;  // no room for the zero
  EXPECT_EQ(dravo_base64_encode(reinterpret_cast<const uint8_t*>("ab"), 2, text, &size), -2);
  EXPECT_EQ(size, 5u);

  // Malformed text gives -1: a letter after the padding, one padding sign too many, or a last
  // group short of four characters. Too little room gives -2 instead, as the three bytes of "YWJj"
  // show below.
  struct Bad {
    const char* text;
    int result;
  } bad[] = {{"YW=I", -1}, {"YQ===", -1}, {"YWJ", -1}, {"Y", -1}};
  for (const Bad& b : bad) {
    uint8_t out[16];
    size_t n = sizeof out;
    EXPECT_EQ(dravo_base64_decode(b.text, std::strlen(b.text), out, &n), b.result) << b.text;
  }
  uint8_t small[2];
  size_t n = sizeof small;
  EXPECT_EQ(dravo_base64_decode("YWJj", 4, small, &n), -2);

  DevRoot root;
  std::mt19937 rng(11);
  // Steps of 37 go through all three remainders by 3 (37 leaves 1, 74 leaves 2, 111 leaves 0), so
  // each form of padding occurs. From 74 bytes on, Python's text has more than one line.
  for (size_t len = 0; len <= 300; len += 37) {
    std::vector<uint8_t> data(len);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    root.writeFile("/in.bin", data);
    std::string py;
    ASSERT_EQ(RunCommand({"python3", "-c",
                          "import base64,sys;print(base64.encodebytes(open(sys.argv[1],'rb').read()).decode(),end='')",
                          root.host("/in.bin")}, &py), 0);
    // Python breaks lines every 76 characters: the decoder skips them.
    std::vector<uint8_t> back(len + 3);
    size_t bn = back.size();
    ASSERT_EQ(dravo_base64_decode(py.data(), py.size(), back.data(), &bn), 0) << len;
    back.resize(bn);
    EXPECT_EQ(back, data);
    // Room for the whole groups, one padded group and the zero: 37 bytes need 52 + 1, and this
    // gives 56.
    std::string enc(len / 3 * 4 + 8, '\0');
    size_t en = enc.size();
    ASSERT_EQ(dravo_base64_encode(data.data(), len, enc.data(), &en), 0);
    enc.resize(en);
    std::string flat;
    // Our encoder writes a single line, so Python's line ends must go before the two are compared.
    for (char c : py)
      if (c != '\n') flat += c;
    EXPECT_EQ(enc, flat);
  }
}

namespace {

// The spare byte keeps the buffer from being empty if the number's size is 0; it is left out of
// the hex.
std::string BnHex(const mp_int* n) {
  std::vector<uint8_t> b(dravo_rsa_bn_size(n) + 1);
  dravo_rsa_bn_write(n, b.data());
  return Hex(b.data(), dravo_rsa_bn_size(n));
}

}  // namespace

TEST(WebRsa, GeneratedKeyHoldsForPythonAndRoundTrips) {
  DravoRsaKey* k = dravo_rsa_alloc();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(dravo_rsa_make_key(k, 512, 65537), -1);
  EXPECT_EQ(dravo_rsa_make_key(k, 8192, 65537), -1);
  ASSERT_EQ(dravo_rsa_make_key(k, 1024, 65537), 0);
  EXPECT_EQ(dravo_rsa_bn_size(k->N), 128u);

  uint8_t m[128] = {0x01, 0x23, 0x45};
  m[127] = 0x99;
  uint8_t c[128], back[128];
  size_t cs = sizeof c, bs = sizeof back;
  // Mode 0 raises to the public exponent and mode 1 to the private one, which the Python script
  // confirms by doing both with pow.
  ASSERT_EQ(dravo_rsa_exptmod(k, 0, m, sizeof m, c, &cs), 0);
  ASSERT_EQ(dravo_rsa_exptmod(k, 1, c, cs, back, &bs), 0);
  EXPECT_EQ(std::memcmp(m, back, sizeof m), 0);

  // Python checks the key and our cipher text.
  std::string script =
      "import sys\nn,e,d,p,q,c,m=[int(x,16) for x in sys.argv[1:8]]\n"
      "assert n==p*q\nassert pow(m,e,n)==c\nassert pow(c,d,n)==m\n"
      "assert (e*d)%((p-1)*(q-1)//__import__('math').gcd(p-1,q-1))==1\nprint('ok')";
  std::string out;
  EXPECT_EQ(RunCommand({"python3", "-c", script, BnHex(k->N), BnHex(k->e), BnHex(k->d), BnHex(k->p), BnHex(k->q),
                        Hex(c, cs), Hex(m, sizeof m)}, &out), 0) << out;

  // N itself is accepted, N + 1 is refused; a short output reports the room.
  std::vector<uint8_t> n(128);
  dravo_rsa_bn_write(k->N, n.data());
  cs = sizeof c;
  EXPECT_EQ(dravo_rsa_exptmod(k, 0, n.data(), n.size(), c, &cs), 0);
  std::vector<uint8_t> n1 = n;
  // Adds one to a big-endian number: the carry moves left only while a byte wraps to 0, so an
  // ending of 12 ff becomes 13 00.
  for (int i = 127; i >= 0 && ++n1[static_cast<size_t>(i)] == 0; --i) {}
  cs = sizeof c;
  EXPECT_EQ(dravo_rsa_exptmod(k, 0, n1.data(), n1.size(), c, &cs), -1);
  cs = 127;
  EXPECT_EQ(dravo_rsa_exptmod(k, 0, m, sizeof m, c, &cs), -1);
  EXPECT_EQ(cs, 128u);
  dravo_rsa_free(k);
}

TEST(WebRsa, ShortRandomReadFailsKeyGenerationAndTheNonceSecret) {
  DevRoot root;
  DravoRsaKey* k = dravo_rsa_alloc();
  PLAT_FaultSet(PLAT_FAULT_RANDOM, 1);
  EXPECT_EQ(dravo_rsa_make_key(k, 1024, 65537), -3);
  PLAT_FaultSet(PLAT_FAULT_RANDOM, 1);
  EXPECT_EQ(dravo_auth_initialize(), -1);
  // This must come before the successful initialization below, since it shows that a failed one
  // leaves no secret behind.
  EXPECT_EQ(dravo_auth_nonce_secret(), nullptr);
  PLAT_FaultClear();
  EXPECT_EQ(dravo_auth_initialize(), 0);
  EXPECT_NE(dravo_auth_nonce_secret(), nullptr);
  // Four random bytes make eight hex digits, and the ninth byte holds the closing zero that strlen
  // relies on.
  uint8_t hex[9];
  EXPECT_EQ(dravo_sys_get_random_data(hex, 4, 1, 1), 0);
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(hex)), 8u);
  dravo_rsa_free(k);
}
