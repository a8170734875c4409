// IEC custom blocks next to their references: ARSORT of 10,000 DINTs next
// to std::sort; parse and write of a 1 MB XML document next to libxml2;
// INTTOASCII and REALTOASCII next to snprintf; MULTIROT of 10,000 elements
// by 9,999 next to one std::rotate.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_heap.h"
#include "ieclib/blocks/t5_pfbarray.h"
#include "ieclib/blocks/t5_pfbmath.h"
#include "ieclib/blocks/t5_pfbstr.h"
#include "ieclib/stdlib/t5_txb.h"
#include "ieclib/stdlib/t5_xml.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

// The count is also passed as a 16-bit operand in the ops arrays, so it cannot exceed 65,535.
constexpr uint32_t kN = 10000;
// DINT array at 100 .. 100 + kN - 1; scalars below.
constexpr uint16_t kArr = 100;

// One application serves every benchmark here that works on pDB, and calls after the first return
// at once. Table contents therefore carry over from one benchmark to the next, which is why each
// one writes its own operands before it times anything.
void startApp() {
  static DevRoot root;
  static bool started = false;
  if (started) return;
  started = true;
  t5img::App a;
  for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 64;
  // Must follow the loop, which would set this table back to 64 entries. The array ends at index
  // 10,099 and the table gets 10,108 entries.
  a.alloc[2] = a.init[2] = a.decl[2] = kArr + kN + 8;
  a.heap = 32 << 20;
  t5img::StartApp(t5img::Image(a));
}

// Valid only after startApp. The pointer counts bytes, so element i lies at 4 * i.
uint8_t* d32() { return T5Db_Table(pDB, T5TB_DATA32); }

// The fixed seed hands both sorts the same sequence in every run. The cast turns the upper half of
// the generator's range into negative numbers, so both signs are sorted.
std::vector<int32_t> Shuffled() {
  std::vector<int32_t> v(kN);
  std::mt19937 rng(2718);
  for (auto& x : v) x = static_cast<int32_t>(rng());
  return v;
}

void BM_ArSort(benchmark::State& s) {
  startApp();
  const auto src = Shuffled();
  const uint16_t ops[] = {T5C_DINT, kArr, kN, 1};
  for (auto _ : s) {
    s.PauseTiming();
    // The previous pass left the array in order, so without this refill later passes would time
    // sorted input. It stays outside the timing.
    std::memcpy(d32() + 4 * kArr, src.data(), 4 * kN);
    s.ResumeTiming();
    t5pfb::ARSORT(0, pDB, nullptr, nullptr, ops);
  }
}
BENCHMARK(BM_ArSort)->Unit(benchmark::kMicrosecond);

void BM_StdSort(benchmark::State& s) {
  const auto src = Shuffled();
  std::vector<int32_t> v;
  for (auto _ : s) {
    s.PauseTiming();
    v = src;
    s.ResumeTiming();
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_StdSort)->Unit(benchmark::kMicrosecond);

// About 1 MB of records with attributes, entities and text.
const std::string& Document() {
  // Built once, on first use and before the timed loops, so both XML benchmarks read identical
  // bytes.
  static std::string doc = [] {
    std::string d = "<?xml version=\"1.0\" standalone=\"yes\"?><log site=\"north &amp; east\">";
    // Stops at the first record that reaches 1,048,576 bytes. Record 3725, for example, gets the
    // time 12:02:05 and the value 794.725.
    for (int k = 0; d.size() < (1u << 20); ++k) {
      char rec[160];
      std::snprintf(rec, sizeof rec,
                    "<rec id=\"%d\" kind=\"a&amp;b\"><t>12:%02d:%02d</t><v>%d.%03d</v><note>x &lt; y</note></rec>",
                    k, k / 60 % 60, k % 60, k % 977, k % 1000);
      d += rec;
    }
    return d + "</log>";
  }();
  return doc;
}

void BM_XmlParseWrite(benchmark::State& s) {
  startApp();
  const std::string& doc = Document();
  T5Heap* heap = T5Db_Heap(pDB);
  size_t out = 0;
  for (auto _ : s) {
    const uint32_t root = T5XML_ParseText(pDB, doc.data(), static_cast<uint32_t>(doc.size()));
    const uint32_t txb = T5XS_Alloc(pDB, 32, nullptr);
    if (!root || !T5XML_WriteToXS(pDB, root, txb)) {
      s.SkipWithError("parse or write failed");
      break;
    }
    // Read before the heap is emptied, since the buffer goes with it.
    out = T5XS_GetLength(pDB, txb);
    // Freed blocks go back a few per operation: the document's heap is
    // emptied whole instead.
    T5Heap_FreeAll(heap);
    // T5Heap_FreeAll is given only the heap, so the object counts in the status table are set back
    // by hand to match it.
    UTIL_PutDword(T5Db_Table(pDB, T5TB_STATUS) + T5ST_XMLCOUNT, 0);
    UTIL_PutDword(T5Db_Table(pDB, T5TB_STATUS) + T5ST_TXBCOUNT, 0);
  }
  s.counters["bytes_out"] = static_cast<double>(out);
  // Counts the input once per pass although it is both parsed and written; the libxml2 row does
  // the same, so the two rates compare.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * doc.size()));
}
BENCHMARK(BM_XmlParseWrite)->Unit(benchmark::kMillisecond);

void BM_Libxml2ParseWrite(benchmark::State& s) {
  const std::string& doc = Document();
  size_t out = 0;
  for (auto _ : s) {
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "doc.xml", nullptr, 0);
    xmlChar* text = nullptr;
    int len = 0;
    xmlDocDumpMemory(d, &text, &len);
    out = static_cast<size_t>(len);
    xmlFree(text);
    xmlFreeDoc(d);
  }
  s.counters["bytes_out"] = static_cast<double>(out);
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * doc.size()));
}
BENCHMARK(BM_Libxml2ParseWrite)->Unit(benchmark::kMillisecond);

// IN at 1 (INT or REAL), DST USINT 10 (declared 40), DEC INT 3, WIDTH INT 4,
// PAD BOOL 5, OK BOOL 6.
void toAscii(benchmark::State& s, bool real) {
  startApp();
  UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 2 * 3, 2);
  UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 2 * 4, 12);
  T5Db_Table(pDB, T5TB_DATA8)[5] = 1;
  // These are table indices, not values, except 40, the declared size. The loop can thus change
  // the input in place and reuse the same operands.
  const uint16_t ops[] = {1, 10, 40, 3, 4, 5, 6};
  int32_t v = 0;
  for (auto _ : s) {
    ++v;
    if (real) {
      float f = static_cast<float>(v) / 7;
      std::memcpy(d32() + 4, &f, 4);
      t5pfb::REALTOASCII(0, pDB, nullptr, nullptr, ops);
    } else {
      // Only the low 16 bits are kept, so after 32,767 the input continues at -32,768; the
      // snprintf reference casts the same way.
      UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 2, static_cast<uint16_t>(v));
      t5pfb::INTTOASCII(0, pDB, nullptr, nullptr, ops);
    }
    benchmark::DoNotOptimize(T5Db_Table(pDB, T5TB_DATA8)[10]);
  }
}
void BM_IntToAscii(benchmark::State& s) { toAscii(s, false); }
void BM_RealToAscii(benchmark::State& s) { toAscii(s, true); }
BENCHMARK(BM_IntToAscii);
BENCHMARK(BM_RealToAscii);

void snprintfRef(benchmark::State& s, bool real) {
  char out[40];
  int32_t v = 0;
  for (auto _ : s) {
    ++v;
    // Two decimals match DEC above, so v = 1 gives 0.14 here, but no field width is asked for.
    if (real) std::snprintf(out, sizeof out, "%.2f", static_cast<double>(static_cast<float>(v) / 7));
    else std::snprintf(out, sizeof out, "%d", static_cast<int16_t>(v));
    benchmark::DoNotOptimize(out[0]);
  }
}
void BM_SnprintfInt(benchmark::State& s) { snprintfRef(s, false); }
void BM_SnprintfReal(benchmark::State& s) { snprintfRef(s, true); }
BENCHMARK(BM_SnprintfInt);
BENCHMARK(BM_SnprintfReal);

// SHIFTS INT 1 = 9,999, LEN DINT 1 = 10,000, DIR BOOL 1.
void BM_MultiRot(benchmark::State& s) {
  startApp();
  UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 2, 9999);
  UTIL_PutDword(d32() + 4, kN);
  T5Db_Table(pDB, T5TB_DATA8)[1] = 1;
  // The three 1s are index 1 in three different tables: SHIFTS in the 16-bit, LEN in the 32-bit
  // and DIR in the 8-bit one. LEN lies below the array, outside the rotated elements.
  const uint16_t ops[] = {T5C_DINT, 1, kArr, kN, 1, 1};
  for (auto _ : s) {
    t5pfb::MULTIROT(0, pDB, nullptr, nullptr, ops);
    benchmark::DoNotOptimize(d32()[4 * kArr]);
  }
}
BENCHMARK(BM_MultiRot)->Unit(benchmark::kMicrosecond);

void BM_StdRotate(benchmark::State& s) {
  std::vector<int32_t> v = Shuffled();
  for (auto _ : s) {
    // One step to the left puts 10,000 elements in the same order as 9,999 steps to the right. The
    // number of moves does not depend on the values, so the vector needs no refill between passes.
    std::rotate(v.begin(), v.begin() + 1, v.end());
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_StdRotate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
