// IEC application store: the six binding synchronisations on full row tables
// next to a plain loop of the same compares and copies; heap compaction next
// to memmove; a 60,000-variable database build and 10,000 symbol lookups next
// to memcpy and std::unordered_map.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "iec/corvane.h"
#include "iec/corvane_bind.h"
#include "iec/t5_db.h"
#include "iec/t5_heap.h"
#include "iec/t5_map.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

// An application whose binding fills every row table.
void LoadFullBinding() {
  static DevRoot root;
  // Both sync benchmarks call this. The second call returns at once and works on the registers,
  // variables and row tables as the first one left them.
  static bool done = false;
  if (done) return;
  done = true;
  PLAT_Mkdir("/mnt", 0755);
  PLAT_Mkdir("/mnt/cfg", 0755);
  t5img::App a;
  a.alloc[t5img::A8] = a.init[t5img::A8] = a.decl[t5img::A8] = 6000;
  a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = 1600;
  std::map<uint32_t, uint32_t> slots;
  uint32_t i8 = 1, i16 = 1;
  // Slots 1024 to 1343 and 5440 to 6463 take 16-bit variables, the others 8-bit ones: 320 + 1024 =
  // 1344 words and 5120 bits, which fit the 1600 and 6000 allocated above. Each kind counts its
  // own index from 1, so no two slots share a variable.
  for (uint32_t s = 0; s < 6464; ++s) {
    bool word = (s >= 1024 && s < 1344) || s >= 5440;
    slots[s] = word ? t5img::VarLoc(1, i16++) : t5img::VarLoc(0, i8++);
  }
  t5img::Body body = t5img::AppBlock(t5img::Image(a), t5img::Bindings(slots));
  std::memcpy(ladder, body.data(), body.size());
  // The header gets the CRC and length of the same bytes that were copied into ladder. Change the
  // image after this and the two no longer match, so both steps come before CorvaneStart.
  NvHdr_Set(ladder_bl, crc16(body.data(), static_cast<uint32_t>(body.size())),
            static_cast<uint32_t>(body.size()));
  CorvaneStart();
  SysReg(5) = 2;
}

void BM_SyncAllRows(benchmark::State& st) {
  LoadFullBinding();
  // The sum is read from the live entry counts after loading, so the output shows how many rows a
  // pass really covers.
  st.counters["rows"] = WordInputEntries + WordOutputEntries + BoolInputEntries +
                        BoolOutputEntries + WordSREntries + BoolSysEntries;
  for (auto _ : st) {
    CorvaneUpdateWordSRRegs();
    CorvaneUpdateBitSysRegs();
    CorvaneUpdateBitInputRegs();
    CorvaneUpdateWordInputRegs();
    CorvaneUpdateBitOutputRegs();
    CorvaneUpdateWordOutputRegs();
  }
}

// The same compares and copies over plain arrays of pointers.
struct PlainBit {
  uint8_t* reg;
  uint8_t* var;
  // on is the mask of the bit within the register byte; last is the variable's value after the
  // previous pass, which tells the two sides apart when they differ.
  uint8_t on, last;
};
struct PlainWord {
  uint16_t* reg;
  uint16_t* var;
  // The register's value after the previous pass, equal to the variable's at that point.
  uint16_t last;
};

void BM_SyncPlainLoop(benchmark::State& st) {
  LoadFullBinding();
  std::vector<PlainBit> bits;
  std::vector<PlainWord> words;
  // The rows' own pointers are taken over, so this loop works on the same registers and variables
  // as the synchronisations, with only the last values (starting at 0) kept apart.
  auto addBits = [&](VmDbRegRow* rows, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) bits.push_back({rows[i].reg, rows[i].var, rows[i].on, 0});
  };
  auto addWords = [&](VmDbRegRow* rows, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      words.push_back({reinterpret_cast<uint16_t*>(rows[i].reg),
                       reinterpret_cast<uint16_t*>(rows[i].var), 0});
  };
  addBits(VmDbBitSys_ptr, BoolSysEntries);
  addBits(VmDbBitInput_ptr, BoolInputEntries);
  addWords(VmDbWordInput_ptr, WordInputEntries);
  addBits(VmDbBitOutput_ptr, BoolOutputEntries);
  addWords(VmDbWordOutput_ptr, WordOutputEntries);
  for (uint32_t i = 0; i < WordSREntries; ++i)
    words.push_back({reinterpret_cast<uint16_t*>(VmDbWordSR_ptr[i].reg),
                     reinterpret_cast<uint16_t*>(VmDbWordSR_ptr[i].var), 0});
  for (auto _ : st) {
    for (PlainBit& b : bits) {
      uint8_t r = (*b.reg & b.on) != 0, v = *b.var != 0;
      // With 0/1 values, a difference means just one side has moved since the last pass. With last
      // 0, register bit 1 and variable 0, the variable is unchanged and takes the 1. If the
      // program then clears the variable, v is 0 and last is 1, so the register bit is cleared,
      // leaving the byte's other bits alone.
      if (r != v) {
        if (v == b.last) *b.var = r;
        else if (v) *b.reg |= b.on;
        else *b.reg &= static_cast<uint8_t>(~b.on);
      }
      b.last = *b.var;
    }
    for (PlainWord& w : words) {
      // Here the register is the side tested, and it wins if both have moved. With last 5,
      // register 5 and variable 9, the register becomes 9; with last 5, register 7 and variable 9,
      // the variable becomes 7.
      if (*w.reg != *w.var) {
        if (*w.reg == w.last) *w.reg = *w.var;
        else *w.var = *w.reg;
      }
      w.last = *w.reg;
    }
    benchmark::ClobberMemory();
  }
}

// 1,000 blocks of 32 bytes, every other one freed, then one compaction call.
void BM_HeapCompact32(benchmark::State& st) {
  std::vector<uint8_t> buf(1000 * 48 + 64);
  for (auto _ : st) {
    // Compaction uses up the gaps it is meant to close, so each pass needs a freshly fragmented
    // heap, built with the clock stopped.
    st.PauseTiming();
    T5Heap* h = T5Heap_CreateHeapBuffer(buf.data(), static_cast<uint32_t>(buf.size()), 0);
    for (int i = 0; i < 1000; ++i) T5Heap_Alloc(h, 32);
    // Relies on a new heap handing out handles 1 to 1000 in order; the odd ones go, leaving a gap
    // before each live block.
    for (uint32_t i = 1; i <= 1000; i += 2) T5Heap_Free(h, i);
    st.ResumeTiming();
    benchmark::DoNotOptimize(T5Heap_Compact(h, 32));
  }
}

// What those 32 passes move: 32 live blocks down by 32 bytes, with memmove.
void BM_HeapMemmove32(benchmark::State& st) {
  std::vector<uint8_t> buf(1000 * 32);
  for (auto _ : st) {
    // Source and target lie 32 bytes apart and are 32 bytes long, so they touch but do not
    // overlap: round 1 moves bytes 96-127 to 64-95.
    for (int i = 0; i < 32; ++i) std::memmove(&buf[64 * i], &buf[64 * i + 32], 32);
    benchmark::ClobberMemory();
  }
}

t5img::Body BigImage() {
  t5img::App a;
  // Indexes start at 1, so the highest, 60000, needs 60001 entries. It still fits the uint16_t
  // loop counter, whose limit is 65535.
  a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = 60001;
  for (uint16_t i = 1; i <= 60000; ++i) a.map.push_back({"Var" + std::to_string(i), 11, i});
  return t5img::Image(a);
}

void BM_BuildDatabase60k(benchmark::State& st) {
  // The image descriptor below only points into this buffer, so the buffer must outlive it; being
  // static, it is also built just once when the library calls the function again.
  static t5img::Body code = BigImage();
  T5CodeImage c{code.data(), static_cast<uint32_t>(code.size())};
  uint8_t header[T5_DBHEADER];
  T5VM_GetDBSize(c, header);
  std::vector<uint8_t> db(T5VM_GetTotalDBSize(header));
  st.counters["bytes"] = static_cast<double>(db.size());
  for (auto _ : st) {
    // Sizing, clearing and linking are part of the timed build. The order matters: the clear wipes
    // the previous pass's database, header included, so the header is copied back before the main
    // links are set, and the build comes last.
    T5VM_GetDBSize(c, header);
    std::memset(db.data(), 0, db.size());
    std::memcpy(db.data(), header, sizeof header);
    T5VM_BuildDBMainLinks(db.data(), static_cast<uint32_t>(db.size()));
    benchmark::DoNotOptimize(T5VM_BuildEx(c, db.data(), 1, 1));
  }
}

void BM_MemcpyDatabase60k(benchmark::State& st) {
  static t5img::Body code = BigImage();
  T5CodeImage c{code.data(), static_cast<uint32_t>(code.size())};
  uint8_t header[T5_DBHEADER];
  T5VM_GetDBSize(c, header);
  // Only the size of the database counts here; its contents are never built, and the copy moves
  // zero bytes.
  std::vector<uint8_t> a(T5VM_GetTotalDBSize(header)), b(a.size());
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
}

void BM_Lookup10k(benchmark::State& st) {
  static t5img::Body code = BigImage();
  T5CodeImage c{code.data(), static_cast<uint32_t>(code.size())};
  uint8_t header[T5_DBHEADER];
  T5VM_GetDBSize(c, header);
  static std::vector<uint8_t> db(T5VM_GetTotalDBSize(header));
  std::memcpy(db.data(), header, sizeof header);
  T5VM_BuildDBMainLinks(db.data(), static_cast<uint32_t>(db.size()));
  T5VM_BuildEx(c, db.data(), 1, 1);
  std::vector<std::string> names;
  // Every sixth name, VAR6 to VAR60000, so the lookups spread over the whole symbol table. The
  // strings are made before the loop to keep their construction out of the timing.
  for (int i = 1; i <= 10000; ++i) names.push_back("VAR" + std::to_string(i * 6));
  for (auto _ : st)
    for (const std::string& n : names) benchmark::DoNotOptimize(T5Map_GetBySymbol(db.data(), c, n.c_str()));
  // Beside the hash map of the same names, in turn: medians of three rounds
  // of thread CPU time.
  std::unordered_map<std::string, int> m;
  for (int i = 1; i <= 60000; ++i) m["VAR" + std::to_string(i)] = i;
  // Seconds and nanoseconds joined into milliseconds: 2 s and 500,000,000 ns give 2500. Thread
  // time leaves out periods when the thread is not running.
  auto cpuMs = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  double a[3], b[3];
  for (int r = 0; r < 3; ++r) {
    double t0 = cpuMs();
    for (const std::string& n : names) benchmark::DoNotOptimize(T5Map_GetBySymbol(db.data(), c, n.c_str()));
    // One reading ends the symbol lookups and starts the hash map's, so nothing falls between the
    // two measurements.
    double t1 = cpuMs();
    for (const std::string& n : names) benchmark::DoNotOptimize(m.find(n));
    a[r] = t1 - t0;
    b[r] = cpuMs() - t1;
  }
  // Sorting puts the median at index 1, so one disturbed round does not reach the counters. A
  // ratio above 1 means the symbol lookup is slower than the hash map.
  std::sort(a, a + 3);
  std::sort(b, b + 3);
  st.counters["lookup_ms"] = a[1];
  st.counters["map_ms"] = b[1];
  st.counters["ratio"] = a[1] / b[1];
}

void BM_UnorderedMapLookup10k(benchmark::State& st) {
  std::unordered_map<std::string, int> m;
  // Same 60,000 keys and same 10,000 queries as in BM_Lookup10k, so every find is a hit.
  for (int i = 1; i <= 60000; ++i) m["VAR" + std::to_string(i)] = i;
  std::vector<std::string> names;
  for (int i = 1; i <= 10000; ++i) names.push_back("VAR" + std::to_string(i * 6));
  for (auto _ : st)
    for (const std::string& n : names) benchmark::DoNotOptimize(m.find(n));
}

BENCHMARK(BM_SyncAllRows);
BENCHMARK(BM_SyncPlainLoop);
BENCHMARK(BM_HeapCompact32);
BENCHMARK(BM_HeapMemmove32);
BENCHMARK(BM_BuildDatabase60k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDatabase60k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapLookup10k)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which has to stand at global scope, hence after the unnamed namespace is closed.
BENCHMARK_MAIN();
