// The downloaded protocol-driver block (retained table 20) around a real
// driver image: the tests' memory driver is placed in the block by the
// target, everything else comes from the input. Byte 0: bit 0 two drivers
// (sharing image and set-up record), bit 1 block format 6; then per driver
// 24 bytes: device list offset and count, scan list offset and count, the
// seventh entry word and the driver's version (offsets count from the start
// of the rest); the rest holds the set-up record (first), device records and
// scan records. The manager starts the drivers and runs their scans; counts
// and offsets that lie must never read outside the block. Only the tests'
// own image is ever loaded: the input never reaches the image's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "comm/pmgr.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "devices/touch.h"
#include "devices/vcomm.h"
#include "fuzz_common.h"
#include "support/devroot.h"
#include "support/driver_image.h"

namespace {

std::vector<uint8_t> g_image;
uint8_t g_settings[6] = {5, 0, 3, 0, 0, 1};

int zero(int) { return 0; }
uint16_t count(int) { return 0; }
uint8_t getRx(int) { return 0; }
void flush(int) {}
uint8_t put(int, uint8_t b) { return b; }
int putn(int, const uint8_t*, int n) { return n; }
uint16_t puts(int, const char*) { return 0; }
int open(int, const uint8_t*) { return 1; }

void quietPorts() {
  for (int p = 0; p < VCOMM_PORTS; ++p) {
    VcommDrv& d = Vcomm_Drv[p];
    d = VcommDrv{};
    d.settings = g_settings;
    d.Open = open;
    d.CheckRx = zero;
    d.CountRx = count;
    d.GetRx = getRx;
    d.FlushRx = flush;
    d.FlushTx = flush;
    d.PutTx = put;
    d.PutnTx = putn;
    d.PutsTx = puts;
    d.RtuTx = zero;
  }
}

void setUp() {
  static DevRoot root;
  FuzzKeepRunning();
  PLAT_ClockUseManual(1000000000ull);
  Timer_Init(&fpga_port, 100);
  root.mkdirs("/dev/shm");
  g_image = DriverImage("memdrv");
  if (g_image.empty()) std::abort();  // the target would test nothing
  quietPorts();
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  const uint32_t n = (size >= 1 && (data[0] & 1)) ? 2 : 1;
  if (size < 1 + 24 * n) return 0;
  const uint32_t head = 16 + 32 * n, imageAt = head, restAt = head + static_cast<uint32_t>(g_image.size());
  const size_t rest = size - 1 - 24 * n;
  if (restAt + rest > NV_PROMGR_SIZE - NV_HDR) return 0;
  std::vector<uint8_t> block(restAt + rest, 0);
  put32(block, 0, static_cast<uint32_t>(block.size()));
  put32(block, 8, n);
  put32(block, 12, (data[0] & 2) ? 6 : 5);
  for (uint32_t d = 0; d < n; ++d) {
    const uint8_t* e = data + 1 + 24 * d;
    const size_t at = 16 + 32 * d;
    put32(block, at, imageAt);
    put32(block, at + 4, restAt);  // the image's end is the set-up record's start
    put32(block, at + 8, restAt + get32(e));
    put32(block, at + 12, get32(e + 4));
    put32(block, at + 16, restAt + get32(e + 8));
    put32(block, at + 20, get32(e + 12));
    put32(block, at + 24, get32(e + 16));
    block[at + 28] = e[20];
    block[at + 29] = e[21];
  }
  std::memcpy(block.data() + imageAt, g_image.data(), g_image.size());
  if (rest) std::memcpy(block.data() + restAt, data + 1 + 24 * n, rest);
  std::memset(promgr_table, 0, 64);
  std::memcpy(promgr_table, block.data(), block.size());
  NV_EditorFeatures |= 1u;
  SysReg(5) = 2;
  PMGR_Start();
  for (int k = 0; k < 6; ++k) {
    sysDTic += 1;
    PMGR_Scan();
    for (uint32_t d = 0; d < n; ++d) PMGR_TheLoop(static_cast<int>(d));
    PLAT_ClockAdvanceNs(10000000ull);
  }
  PmgrDrvInfo info[PMGR_DRIVERS];
  PMGR_GetDrvInfo(info, PMGR_DRIVERS);
  PMGR_Stop();
  std::memset(promgr_table, 0, 64);
  return 0;
}
