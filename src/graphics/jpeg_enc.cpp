// JPEG encoder: baseline sequential DCT, Huffman coding, 8-bit samples, one
// fixed quality, 4:4:4 sampling, no restart intervals. Integer arithmetic
// throughout: fixed-point colour conversion, a fixed-point AAN forward DCT
// and one reciprocal multiplication per coefficient. The state is static;
// calls do not overlap.
#include "graphics/jpeg_enc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct HuffCode {
  uint8_t length;
  uint16_t code;
};

// ---- Constant tables ----------------------------------------------------------
// Position in zigzag order of each natural-order index.
constexpr uint8_t zigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

constexpr uint8_t std_luminance_qt[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

constexpr uint8_t std_chrominance_qt[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Huffman specifications: counts of code lengths 1 to 16 at indices 1 to 16.
constexpr uint8_t std_dc_luminance_nrcodes[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t std_dc_luminance_values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t std_dc_chrominance_nrcodes[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t std_dc_chrominance_values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t std_ac_luminance_nrcodes[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t std_ac_luminance_values[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
constexpr uint8_t std_ac_chrominance_nrcodes[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t std_ac_chrominance_values[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

// Scale factors of the AAN DCT: 16384 x s(row) x s(column), s(0) = 1,
// s(k) = cos(k pi / 16) x sqrt 2.
struct AanScales {
  uint16_t v[64];
  AanScales() {
    double s[8];
    s[0] = 1.0;
    for (int k = 1; k < 8; ++k) s[k] = std::cos(k * M_PI / 16) * std::sqrt(2.0);
    for (int i = 0; i < 64; ++i) v[i] = static_cast<uint16_t>(std::lround(16384.0 * s[i / 8] * s[i % 8]));
  }
};
const AanScales aanscales;

// ---- Module state ---------------------------------------------------------------
uint8_t* dstBuf;
uint32_t dstSize;
uint32_t dstIndex;
bool dstFull;  // a byte did not fit: the call returns 0
uint32_t bitAcc;  // pending bits, the newest lowest
int bitCount;     // number of pending bits (0 to 7 between calls)
int Ximage, Yimage;
const uint16_t* srcBuf;
int Format;

uint8_t DQTinfo[134];
uint8_t DHTinfo[420];
uint8_t SOF0info[19];
int32_t YDU[64], CbDU[64], CrDU[64];
int16_t DU_DCT[64], DU[64];
int32_t fdtbl_Y[64], fdtbl_Cb[64];
// Reciprocals of the divisors: (x * recip) >> kRecipShift equals x / d for
// every x below 2^18, so quantising needs no division.
constexpr int kRecipShift = 31;
uint64_t recip_Y[64], recip_Cb[64];
HuffCode YDC_HT[12], CbDC_HT[12], YAC_HT[256], CbAC_HT[256];

// ---- Output --------------------------------------------------------------------------
void putByte(uint8_t b) {
  if (dstIndex < dstSize) dstBuf[dstIndex++] = b;
  else dstFull = true;
}

void putBytes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) putByte(p[i]);
}

// Bits go most significant first; each completed 0xFF byte is followed by a
// stuffed 0x00.
void writebits(uint32_t code, int length) {
  bitAcc = (bitAcc << length) | (code & ((1u << length) - 1));
  bitCount += length;
  while (bitCount >= 8) {
    bitCount -= 8;
    uint8_t b = static_cast<uint8_t>(bitAcc >> bitCount);
    putByte(b);
    if (b == 0xFF) putByte(0x00);
  }
  bitAcc &= (1u << bitCount) - 1;
}

void writeHuff(const HuffCode& h) { writebits(h.code, h.length); }

// Bit count of a coefficient (0 for 0) and its bits: the value itself when
// positive, value + 2^count - 1 when negative.
int category(int v) {
  unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
  return a == 0 ? 0 : 32 - __builtin_clz(a);
}
uint32_t bitcode(int v, int count) {
  return static_cast<uint32_t>(v < 0 ? v + (1 << count) - 1 : v) & ((1u << count) - 1);
}

// ---- Segments -----------------------------------------------------------------------------
void write_APP0info() {
  static const uint8_t app0[18] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00,
                                   0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  putBytes(app0, sizeof app0);
}

void write_DQTinfo() { putBytes(DQTinfo, sizeof DQTinfo); }

void write_SOF0info() { putBytes(SOF0info, sizeof SOF0info); }

void write_DHTinfo() { putBytes(DHTinfo, sizeof DHTinfo); }

void write_SOSinfo() {
  static const uint8_t sos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                  0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  putBytes(sos, sizeof sos);
}

// ---- Tables -----------------------------------------------------------------------------------
void set_quant_table(const uint8_t* table, int scale, uint8_t* out) {
  for (int i = 0; i < 64; ++i) {
    int q = (table[i] * scale + 50) / 100;
    if (q <= 0) q = 1;
    if (q > 255) q = 255;
    out[zigzag[i]] = static_cast<uint8_t>(q);
  }
}

void set_DQTinfo() {
  DQTinfo[0] = 0xFF;
  DQTinfo[1] = 0xDB;
  DQTinfo[2] = 0x00;
  DQTinfo[3] = 132;
  DQTinfo[4] = 0x00;
  set_quant_table(std_luminance_qt, 50, DQTinfo + 5);
  DQTinfo[69] = 0x01;
  set_quant_table(std_chrominance_qt, 50, DQTinfo + 70);
}

void set_DHTinfo() {
  uint8_t* p = DHTinfo;
  *p++ = 0xFF;
  *p++ = 0xC4;
  *p++ = 0x01;  // length 418
  *p++ = 0xA2;
  auto table = [&](uint8_t classId, const uint8_t* counts, const uint8_t* values, size_t n) {
    *p++ = classId;
    std::memcpy(p, counts + 1, 16);
    p += 16;
    std::memcpy(p, values, n);
    p += n;
  };
  table(0x00, std_dc_luminance_nrcodes, std_dc_luminance_values, 12);
  table(0x10, std_ac_luminance_nrcodes, std_ac_luminance_values, 162);
  table(0x01, std_dc_chrominance_nrcodes, std_dc_chrominance_values, 12);
  table(0x11, std_ac_chrominance_nrcodes, std_ac_chrominance_values, 162);
}

// Canonical codes, indexed by the value.
void compute_Huffman_table(const uint8_t* counts, const uint8_t* values, HuffCode* out) {
  uint32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < counts[len]; ++i) {
      out[values[k]].length = static_cast<uint8_t>(len);
      out[values[k]].code = static_cast<uint16_t>(code);
      ++k;
      ++code;
    }
    code <<= 1;
  }
}

void init_Huffman_tables() {
  std::memset(YDC_HT, 0, sizeof YDC_HT);
  std::memset(CbDC_HT, 0, sizeof CbDC_HT);
  std::memset(YAC_HT, 0, sizeof YAC_HT);
  std::memset(CbAC_HT, 0, sizeof CbAC_HT);
  compute_Huffman_table(std_dc_luminance_nrcodes, std_dc_luminance_values, YDC_HT);
  compute_Huffman_table(std_ac_luminance_nrcodes, std_ac_luminance_values, YAC_HT);
  compute_Huffman_table(std_dc_chrominance_nrcodes, std_dc_chrominance_values, CbDC_HT);
  compute_Huffman_table(std_ac_chrominance_nrcodes, std_ac_chrominance_values, CbAC_HT);
}

void prepare_quant_tables() {
  for (int i = 0; i < 64; ++i) {
    fdtbl_Y[i] = std::max(1, (aanscales.v[i] * DQTinfo[5 + zigzag[i]] + 1024) >> 11);
    fdtbl_Cb[i] = std::max(1, (aanscales.v[i] * DQTinfo[70 + zigzag[i]] + 1024) >> 11);
    recip_Y[i] = ((uint64_t{1} << kRecipShift) + static_cast<uint64_t>(fdtbl_Y[i]) - 1) / static_cast<uint64_t>(fdtbl_Y[i]);
    recip_Cb[i] = ((uint64_t{1} << kRecipShift) + static_cast<uint64_t>(fdtbl_Cb[i]) - 1) / static_cast<uint64_t>(fdtbl_Cb[i]);
  }
}

void init_all() {
  set_DQTinfo();
  set_DHTinfo();
  init_Huffman_tables();
  prepare_quant_tables();
  dstIndex = 0;
  dstFull = false;
}

// ---- Coding ---------------------------------------------------------------------------------------
// 8 x 8 pixels to Y, Cb and Cr (16.16 fixed point, shifts rounding toward
// minus infinity, no chroma offset: the level shift is folded in); the
// channels are widened by shifting, without replicating low bits.
void RGBtoMCU(int x, int y) {
  bool rgb565 = Format == JPEG_FMT_RGB565;
  int k = 0;
  for (int r = 0; r < 8; ++r) {
    const uint16_t* row = srcBuf + static_cast<size_t>(y + r) * Ximage + x;
    uint32_t R[8], G[8], B[8];
    for (int c = 0; c < 8; ++c) {
      uint32_t p = row[c];
      R[c] = rgb565 ? (p >> 8 & 0xF8) : (p >> 7 & 0xF8);
      G[c] = rgb565 ? (p >> 3 & 0xFC) : (p >> 2 & 0xF8);
      B[c] = p << 3 & 0xF8;
    }
    // The colour tables' entries are these products: multiplying directly
    // gives the same values and lets the eight pixels go together.
    for (int c = 0; c < 8; ++c, ++k) {
      int32_t r8 = static_cast<int32_t>(R[c]), g8 = static_cast<int32_t>(G[c]), b8 = static_cast<int32_t>(B[c]);
      YDU[k] = ((19595 * r8 + 38470 * g8 + 7471 * b8) >> 16) - 128;
      CbDU[k] = (-11058 * r8 - 21708 * g8 + 32768 * b8) >> 16;
      CrDU[k] = (32768 * r8 - 27438 * g8 - 5328 * b8) >> 16;
    }
  }
}

// (x * c + 0x8000) >> 16; every product of the DCT stays below 2^31.
inline int32_t mul(int32_t x, int32_t c) { return (x * c + 0x8000) >> 16; }

// One 8-point AAN pass along k of d[k * 8 + lane], for the 8 lanes at once.
void aanPass(int32_t* d) {
  constexpr int32_t C4 = 46341, C6 = 25080, C2mC6 = 35468, C2pC6 = 85627;
  for (int l = 0; l < 8; ++l) {
    int32_t t0 = d[l] + d[56 + l], t7 = d[l] - d[56 + l];
    int32_t t1 = d[8 + l] + d[48 + l], t6 = d[8 + l] - d[48 + l];
    int32_t t2 = d[16 + l] + d[40 + l], t5 = d[16 + l] - d[40 + l];
    int32_t t3 = d[24 + l] + d[32 + l], t4 = d[24 + l] - d[32 + l];
    int32_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    d[l] = t10 + t11;
    d[32 + l] = t10 - t11;
    int32_t z1 = mul(t12 + t13, C4);
    d[16 + l] = t13 + z1;
    d[48 + l] = t13 - z1;
    t10 = t4 + t5;
    t11 = t5 + t6;
    t12 = t6 + t7;
    int32_t z5 = mul(t10 - t12, C6);
    int32_t z2 = mul(t10, C2mC6) + z5;
    int32_t z4 = mul(t12, C2pC6) + z5;
    int32_t z3 = mul(t11, C4);
    int32_t z11 = t7 + z3, z13 = t7 - z3;
    d[40 + l] = z13 + z2;
    d[24 + l] = z13 - z2;
    d[8 + l] = z11 + z4;
    d[56 + l] = z11 - z4;
  }
}

void transpose(int32_t* d) {
  for (int r = 0; r < 8; ++r)
    for (int c = r + 1; c < 8; ++c) std::swap(d[r * 8 + c], d[c * 8 + r]);
}

// Arai-Agui-Nakajima forward DCT on rows, then columns, in 32-bit integers;
// the output is the DCT scaled by 8 x s(row) x s(column), which the divisors
// remove. The row pass runs on the transposed block so that both passes work
// on eight lanes at once.
void FDCT(int32_t* d) {
  transpose(d);
  aanPass(d);  // rows
  transpose(d);
  aanPass(d);  // columns
}

// Rounds half away from zero: (v + d/2) / d, and -((d/2 - v) / d) below 0.
void Quantize(const int32_t* block, int16_t* out, const int32_t* divisors, const uint64_t* recips) {
  for (int i = 0; i < 64; ++i) {
    int32_t v = block[i], h = divisors[i] >> 1;
    uint64_t mag = static_cast<uint64_t>(v >= 0 ? v + h : h - v);
    int32_t q = static_cast<int32_t>((mag * recips[i]) >> kRecipShift);
    DU_DCT[i] = static_cast<int16_t>(v >= 0 ? q : -q);
  }
  for (int i = 0; i < 64; ++i) out[zigzag[i]] = DU_DCT[i];
}

// Bit i set when coefficient i is not 0. Four 16-bit coefficients at a time:
// a lane's top bit after the add is set exactly when the lane is not 0, and
// one multiplication gathers the four top bits.
uint64_t nonZeroBits(const int16_t* du) {
  uint64_t bits = 0;
  for (int i = 0; i < 64; i += 4) {
    uint64_t w;
    std::memcpy(&w, du + i, sizeof w);
    constexpr uint64_t kLow15 = 0x7FFF7FFF7FFF7FFFull;
    uint64_t top = (((w & kLow15) + kLow15) | w) >> 15 & 0x0001000100010001ull;
    uint64_t four = (top * ((1ull << 48) | (1ull << 33) | (1ull << 18) | (1ull << 3))) >> 48 & 0xF;
    bits |= four << i;
  }
  return bits;
}

void EncodeMCU(int32_t* block, const int32_t* divisors, const uint64_t* recips, int16_t* dc,
               const HuffCode* dcTable, const HuffCode* acTable) {
  FDCT(block);
  Quantize(block, DU, divisors, recips);
  int diff = DU[0] - *dc;
  *dc = DU[0];
  if (diff == 0) {
    writeHuff(dcTable[0]);
  } else {
    int cat = category(diff);
    writeHuff(dcTable[cat]);
    writebits(bitcode(diff, cat), cat);
  }
  // The non-zero AC coefficients as bits, walked lowest first.
  uint64_t nonZero = nonZeroBits(DU) & ~uint64_t{1};
  if (nonZero == 0) {
    writeHuff(acTable[0x00]);  // EOB
    return;
  }
  int last = 0;
  while (nonZero) {
    int i = __builtin_ctzll(nonZero);
    nonZero &= nonZero - 1;
    int zeros = i - last - 1;
    for (; zeros >= 16; zeros -= 16) writeHuff(acTable[0xF0]);  // ZRL
    int cat = category(DU[i]);
    writeHuff(acTable[(zeros << 4) + cat]);
    writebits(bitcode(DU[i], cat), cat);
    last = i;
  }
  if (last != 63) writeHuff(acTable[0x00]);
}

void Encoder() {
  int16_t dcY = 0, dcCb = 0, dcCr = 0;
  for (int y = 0; y < Yimage && !dstFull; y += 8)
    for (int x = 0; x < Ximage; x += 8) {
      RGBtoMCU(x, y);
      EncodeMCU(YDU, fdtbl_Y, recip_Y, &dcY, YDC_HT, YAC_HT);
      EncodeMCU(CbDU, fdtbl_Cb, recip_Cb, &dcCb, CbDC_HT, CbAC_HT);
      EncodeMCU(CrDU, fdtbl_Cb, recip_Cb, &dcCr, CbDC_HT, CbAC_HT);
    }
}

}  // namespace

uint32_t JpegCompress(uint8_t* dst, uint32_t size, const uint16_t* src, int width, int height, int format) {
  if (dst == nullptr || (src == nullptr && width > 0 && height > 0)) return 0;
  if (width < 0 || height < 0 || width % 8 != 0 || height % 8 != 0 || width > 0xFFFF || height > 0xFFFF)
    return 0;
  Ximage = width;
  Yimage = height;
  srcBuf = src;
  Format = format;
  dstBuf = dst;
  dstSize = size;
  init_all();
  static const uint8_t sof0[19] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0, 0, 0, 0, 0x03,
                                   0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  std::memcpy(SOF0info, sof0, sizeof sof0);
  SOF0info[5] = static_cast<uint8_t>(height >> 8);
  SOF0info[6] = static_cast<uint8_t>(height);
  SOF0info[7] = static_cast<uint8_t>(width >> 8);
  SOF0info[8] = static_cast<uint8_t>(width);
  putByte(0xFF);
  putByte(0xD8);
  write_APP0info();
  write_DQTinfo();
  write_SOF0info();
  write_DHTinfo();
  write_SOSinfo();
  bitAcc = 0;
  bitCount = 0;
  if (width > 0) Encoder();
  // Padding with one-bits, a whole 0xFF (stuffed) when the data ends on a
  // byte boundary.
  writebits(0xFF, 8 - bitCount);
  putByte(0xFF);
  putByte(0xD9);
  return dstFull ? 0 : dstIndex;
}
