// Start-up table check over full-size tables (MB/s of CRC); the controller's
// CRC over the same bytes beside a slice-by-16 CRC of the same polynomial
// (64-bit loads) and zlib's crc32 (another polynomial: a bound, not the same
// result); saving a large application image.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

struct Area {
  uint8_t* block;
  uint32_t body;
};

// Every table checked at start-up, filled to the largest body that both the
// check and config.pgm accept (the download areas hold 8 bytes less than
// several check bounds).
std::vector<Area> FullAreas() {
  return {{io_config_bl, NV_IOCONFIG_BOUND},      {ladder_bl, NV_LADDER_BOUND},
          {promgr_table_bl, NV_PROMGR_BOUND - 8}, {sms_table_bl, NV_SMS_BOUND - 8},
          {datalog_table, NV_DATALOG_BOUND - 8},  {copendnet_tbl, NV_CANOPEN_BOUND - 8},
          {report_table, NV_REPORT_BOUND - 8},    {recipe_tbl, NV_RECIPE_BOUND - 8},
          {login_tbl, NV_LOGIN_BOUND - 8},        {mqtt_tbl, NV_MQTT_BOUND - 8},
          {vkt_pgm_bl, NV_SCREEN_BOUND - 8},      {text_table_bl, NV_TEXT_BOUND - 8},
          {string_table_bl, NV_STRING_BOUND - 8}, {font_table_bl, NV_FONT_BOUND - 8}};
}

uint64_t FillFullApplication() {
  uint64_t bytes = 0;
  uint32_t seed = 1;
  for (const Area& a : FullAreas()) {
    for (uint32_t i = 0; i < a.body; ++i) a.block[NV_HDR + i] = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    bytes += a.body;
  }
  // Ladder tail: every feature table is checked.
  uint8_t* tail = ladder + NV_LADDER_BOUND - 9;
  UTIL_PutDword(tail, 0xBF);
  std::memset(tail + 4, 0, 5);
  // Screen program asks for fonts.
  UTIL_PutWord(vkt_pgm + 8, 24);
  UTIL_PutDword(vkt_pgm + 20, 1);
  for (const Area& a : FullAreas()) NvHdr_Set(a.block, crc16(a.block + NV_HDR, a.body), a.body);
  for (uint32_t n = 0; n < NV_BMP_SLOTS; ++n) {
    uint8_t* slot = bmp_table + n * NV_BMP_SLOT_SIZE;
    for (uint32_t i = 0; i < NV_BMP_SLOT_SIZE; ++i) slot[i] = static_cast<uint8_t>(i * 31 + n);
    UTIL_PutDword(rom_map_tbl + 8 * n, crc16(slot, NV_BMP_SLOT_SIZE));
    UTIL_PutDword(rom_map_tbl + 8 * n + 4, NV_BMP_SLOT_SIZE);
    bytes += NV_BMP_SLOT_SIZE;
  }
  UTIL_PutDword(rom_map_tbl + NV_MAP_TOTAL + 4, NV_BMP_TOTAL_BOUND);
  // Register-held tables.
  SysRegSetDword(15, 4);
  SysReg(25) = crc16(PlcRegBytes() + 2 * REGW_FORCE_TABLE, 4);
  SysRegSetDword(21, 80);
  SysReg(28) = crc16(PlcRegBytes() + 2 * REGW_SECURITY, 80);
  SysReg(61) = 1;
  SysReg(29) = 1;
  SysReg(5) = 0;
  return bytes;
}

void UseTempRoot() { static DevRoot root; }

// The classic one-byte-per-step table CRC (kept as a labelled figure).
uint16_t ByteTableCrc(const uint8_t* p, size_t n) {
  static uint16_t table[256];
  if (!table[1]) {
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t c = static_cast<uint16_t>(b);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
      table[b] = c;
    }
  }
  uint16_t crc = 0xFFFF;
  while (n--) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ *p++) & 0xFF]);
  return crc;
}

// Slice-by-16 of the same CRC: two little-endian 64-bit loads a step.
struct Slice16 {
  uint16_t t[16][256];
  Slice16() {
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t c = static_cast<uint16_t>(b);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
      t[0][b] = c;
    }
    for (unsigned b = 0; b < 256; ++b)
      for (int k = 1; k < 16; ++k) t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
  }
};

uint16_t Slice16Crc(const uint8_t* p, size_t n) {
  static const Slice16 s;
  uint32_t crc = 0xFFFF;
  while (n >= 16) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    a ^= crc;
    crc = s.t[15][a & 0xFF] ^ s.t[14][(a >> 8) & 0xFF] ^ s.t[13][(a >> 16) & 0xFF] ^ s.t[12][(a >> 24) & 0xFF] ^
          s.t[11][(a >> 32) & 0xFF] ^ s.t[10][(a >> 40) & 0xFF] ^ s.t[9][(a >> 48) & 0xFF] ^ s.t[8][a >> 56] ^
          s.t[7][b & 0xFF] ^ s.t[6][(b >> 8) & 0xFF] ^ s.t[5][(b >> 16) & 0xFF] ^ s.t[4][(b >> 24) & 0xFF] ^
          s.t[3][(b >> 32) & 0xFF] ^ s.t[2][(b >> 40) & 0xFF] ^ s.t[1][(b >> 48) & 0xFF] ^ s.t[0][b >> 56];
    p += 16;
    n -= 16;
  }
  while (n--) crc = (crc >> 8) ^ s.t[0][(crc ^ *p++) & 0xFF];
  return static_cast<uint16_t>(crc);
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every byte the start-up check covers, through one CRC function.
template <typename F>
uint64_t CrcAllTables(F crc, uint32_t* acc) {
  uint64_t bytes = 0;
  for (const Area& a : FullAreas()) {
    *acc += crc(a.block + NV_HDR, a.body);
    bytes += a.body;
  }
  for (uint32_t n = 0; n < NV_BMP_SLOTS; ++n) {
    *acc += crc(bmp_table + n * NV_BMP_SLOT_SIZE, NV_BMP_SLOT_SIZE);
    bytes += NV_BMP_SLOT_SIZE;
  }
  return bytes;
}

// The controller's CRC, the slice-by-16 reference and zlib's crc32 in turn
// over the same bytes, each timed on the thread's CPU clock.
void BM_CrcRatio(benchmark::State& state) {
  FillFullApplication();
  for (const Area& a : FullAreas())
    if (Slice16Crc(a.block + NV_HDR, a.body) != crc16(a.block + NV_HDR, a.body)) state.SkipWithError("CRCs differ");
  double ours = 0, ref = 0, z = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint32_t acc = 0;
    double t0 = CpuSeconds();
    bytes += CrcAllTables([](const uint8_t* p, uint32_t n) { return static_cast<uint32_t>(crc16(p, n)); }, &acc);
    double t1 = CpuSeconds();
    CrcAllTables([](const uint8_t* p, uint32_t n) { return static_cast<uint32_t>(Slice16Crc(p, n)); }, &acc);
    double t2 = CpuSeconds();
    CrcAllTables([](const uint8_t* p, uint32_t n) { return static_cast<uint32_t>(crc32(0, p, n)); }, &acc);
    double t3 = CpuSeconds();
    benchmark::DoNotOptimize(acc);
    ours += t1 - t0;
    ref += t2 - t1;
    z += t3 - t2;
  }
  double mb = static_cast<double>(bytes) / 1e6;
  state.counters["ours_MB/s"] = mb / ours;
  state.counters["slice16_MB/s"] = mb / ref;
  state.counters["zlib_crc32_MB/s"] = mb / z;
  state.counters["ratio"] = ours / ref;
  state.counters["ratio_zlib"] = ours / z;
}
BENCHMARK(BM_CrcRatio)->Unit(benchmark::kMillisecond);

void BM_NvramInitFullTables(benchmark::State& state) {
  UseTempRoot();
  uint64_t bytes = FillFullApplication();
  for (auto _ : state) {
    SysReg(4) = 0;
    benchmark::DoNotOptimize(nvram_init(0, 0, 0));
    if (SysReg(4) & 0x4004) state.SkipWithError("tables did not pass the check");
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_NvramInitFullTables)->Unit(benchmark::kMillisecond);

// The byte-table CRC alone: the old reference, slower than either above.
void BM_ByteTableCrcSameBytes(benchmark::State& state) {
  FillFullApplication();
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    uint32_t acc = 0;
    for (const Area& a : FullAreas()) {
      acc += ByteTableCrc(a.block + NV_HDR, a.body);
      bytes += a.body;
    }
    for (uint32_t n = 0; n < NV_BMP_SLOTS; ++n) {
      acc += ByteTableCrc(bmp_table + n * NV_BMP_SLOT_SIZE, NV_BMP_SLOT_SIZE);
      bytes += NV_BMP_SLOT_SIZE;
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ByteTableCrcSameBytes)->Unit(benchmark::kMillisecond);

// A large config.pgm: every table of the application at its largest.
void BM_SaveProgramLarge(benchmark::State& state) {
  UseTempRoot();
  FillFullApplication();
  // A unit past its first start: the save ends with the register image.
  if (!CrtAutoSaveRegFile()) state.SkipWithError("no register image");
  for (auto _ : state) {
    if (!SaveProgram()) state.SkipWithError("save failed");
  }
  struct stat st;
  if (PLAT_Stat("/mnt/cfg/config.pgm", &st) == 0)
    state.counters["config.pgm MB"] = static_cast<double>(st.st_size) / (1 << 20);
}
BENCHMARK(BM_SaveProgramLarge)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
