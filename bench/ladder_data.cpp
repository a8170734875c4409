// Ladder data instructions next to the same work written directly in C++ in
// the same run: a 1,000-word block move, operations on a 512-byte bit string,
// a 1,023-position word shift, a 4,000-bit field shifted by 1,000 and number
// to text. Compare each BM_x with BM_x_Native.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/regs/plc_reg.h"
#include "ladder/ladder.h"
#include "platform/platform.h"
#include "support/ladder_asm.h"

namespace {

// Puts the registers in the same state for a ladder run and its native twin: all zero except words
// 2000 to 11999, which get a pattern computed from the word number. The native benchmarks pass
// just "END", since they need the data but scan no program.
void prepare(const std::string& source) {
  PLAT_ClockUseManual(1000000000ull);
  std::memset(plc_reg, 0, sizeof plc_reg);
  for (uint32_t w = 2000; w < 12000; ++w) plc_reg[w] = static_cast<uint16_t>(w * 2654435761u >> 7);
  LadderInstall(Ladder(source));
}

void scanRepeatedly(benchmark::State& state, const std::string& source) {
  prepare(source);
  for (auto _ : state) benchmark::DoNotOptimize(LadderScan());
}

// ---- 1,000-word block move ------------------------------------------------------------

void BM_BlockMove1000(benchmark::State& state) { scanRepeatedly(state, "BMOV R6000 R2000 #1000; END"); }
BENCHMARK(BM_BlockMove1000);

void BM_BlockMove1000_Native(benchmark::State& state) {
  prepare("END");
  for (auto _ : state) {
    // Source words 2000 to 2999 and target words 6000 to 6999 do not overlap, so copying upwards
    // is correct.
    for (uint32_t k = 0; k < 1000; ++k) plc_reg[6000 + k] = plc_reg[2000 + k];
    // Makes the compiler treat the registers as read here, so it cannot drop the stores or merge
    // passes.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlockMove1000_Native);

// ---- 512-byte bit string: 64 set, clear and test operations ------------------------------

constexpr int kBitOps = 64;
// One-based bit number in a string of 4096 bits. The step of 61 spreads the operations over bytes
// and bit positions: k = 0, 1, 2 give 1, 62, 123, and k = 63 gives 3844, so no bit is used twice.
inline uint32_t bitIndex(int k) { return 1u + static_cast<uint32_t>(k) * 61u % 4096u; }

void BM_BitString512(benchmark::State& state) {
  std::string src;
  char line[96];
  for (int k = 0; k < kBitOps; ++k) {
    std::snprintf(line, sizeof line, "LD R0.0; BITSTR %d 2 R3000 #%u #512; OUT R10.%d\n", 1 + k % 3, bitIndex(k),
                  k % 16);
    src += line;
  }
  plc_reg[0] = 1;
  scanRepeatedly(state, src + "END");
}
BENCHMARK(BM_BitString512);

void BM_BitString512_Native(benchmark::State& state) {
  prepare("END");
  uint8_t* bits = PlcRegBytes() + 6000;
  for (auto _ : state) {
    for (int k = 0; k < kBitOps; ++k) {
      // Back to a zero-based index: k = 1 gives 61, which is bit 5 of byte 7.
      uint32_t i = bitIndex(k) - 1;
      uint8_t mask = static_cast<uint8_t>(1u << (i & 7));
      bool flag = true;
      switch (1 + k % 3) {
        case 1: bits[i >> 3] |= mask; break;
        case 2: bits[i >> 3] &= static_cast<uint8_t>(~mask); break;
        default: flag = bits[i >> 3] & mask;
      }
      // Sixteen result bits serve 64 operations, so each bit is written four times a pass and
      // keeps the last result.
      uint16_t m = static_cast<uint16_t>(1u << (k % 16));
      plc_reg[10] = flag ? plc_reg[10] | m : plc_reg[10] & ~m;
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BitString512_Native);

// ---- Word shift by 1,023 positions over 2,000 words -------------------------------------

void BM_WordShift1023(benchmark::State& state) {
  plc_reg[0] = 1u << 5;  // direction up
  scanRepeatedly(state, "MSHIFT #2 R2000 #2000 #1023 R0.5 R100 R101; END");
}
BENCHMARK(BM_WordShift1023);

void BM_WordShift1023_Native(benchmark::State& state) {
  prepare("END");
  for (auto _ : state) {
    uint16_t fill = plc_reg[101];
    // Word 2977 is the first of the 1,023 words pushed out. It must be saved before the fill
    // below, which covers words 2000 to 3022.
    plc_reg[100] = plc_reg[2000 + 2000 - 1023];
    std::memmove(&plc_reg[2000 + 1023], &plc_reg[2000], (2000 - 1023) * 2);
    for (uint32_t k = 0; k < 1023; ++k) plc_reg[2000 + k] = fill;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WordShift1023_Native);

// ---- 4,000-bit field shifted by 1,000 ------------------------------------------------------

void BM_BitShift4000(benchmark::State& state) {
  plc_reg[0] = 1u << 5;
  scanRepeatedly(state, "MSHIFT #0 R2000.3 #4000 #1000 R0.5 R100.0 R0.6; END");
}
BENCHMARK(BM_BitShift4000);

// The plain C++ way: one bit at a time through a bit array.
void BM_BitShift4000_Native(benchmark::State& state) {
  prepare("END");
  uint8_t* b = PlcRegBytes();
  auto get = [b](uint32_t n) { return (b[n >> 3] >> (n & 7)) & 1u; };
  // Clears the bit, then ORs in v, which must be 0 or 1 or it would spill into neighbouring bits.
  auto put = [b](uint32_t n, unsigned v) {
    b[n >> 3] = static_cast<uint8_t>((b[n >> 3] & ~(1u << (n & 7))) | v << (n & 7));
  };
  // Bit 3 of word 2000, counted from the start of the register file.
  const uint32_t first = 2000 * 16 + 3;
  for (auto _ : state) {
    unsigned fill = get(6);
    put(100 * 16, get(first + 3000));
    // Runs from k = 3999 down to 1000, because the target lies above the source: going upwards
    // would read bits already overwritten.
    for (uint32_t k = 4000; k-- > 1000;) put(first + k, get(first + k - 1000));
    for (uint32_t k = 0; k < 1000; ++k) put(first + k, fill);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BitShift4000_Native);

// ---- Number to text ------------------------------------------------------------------------

void BM_NumberToText(benchmark::State& state) {
  std::string src;
  for (int k = 0; k < 16; ++k) src += "NUMSTR Y" + std::to_string(8000 + 16 * k) + " R" + std::to_string(2000 + k) +
                                      " #1 #2 #12 \"%ld\"\n";
  scanRepeatedly(state, src + "END");
}
BENCHMARK(BM_NumberToText);

void BM_NumberToText_Native(benchmark::State& state) {
  prepare("END");
  for (auto _ : state) {
    for (int k = 0; k < 16; ++k) {
      char buf[40];
      int32_t v = static_cast<int32_t>(plc_reg[2000 + k] | plc_reg[2001 + k] << 16);
      int n = std::snprintf(buf, sizeof buf, "%d", v);
      char* d = reinterpret_cast<char*>(PlcRegBytes()) + 8000 + 16 * k;
      // Inserts a point before the last two digits: "12345" has n = 5, so "123" is copied, the
      // point goes to position 3, and "45" follows with its terminating zero. The longest result
      // takes 13 bytes and fits the 16-byte slot.
      std::memcpy(d, buf, n - 2);
      d[n - 2] = '.';
      std::memcpy(d + n - 1, buf + n - 2, 3);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NumberToText_Native);

}  // namespace

BENCHMARK_MAIN();
