// The I/O modules' configuration records: the first byte chooses the module
// plugged into slot 0 (one of the kinds the controller knows, or a random
// identifier), the rest is the I/O configuration table's body. The table's
// records are matched against the slots as the scan's I/O set-up does, and
// the record of slot 0 is also given to the module alone; then the module's
// inputs and outputs are exchanged. A record that lies must be refused,
// never read past its length.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "devices/fpga.h"
#include "devices/io_api.h"
#include "devices/io_driver.h"
#include "fuzz_common.h"
#include "sim/fpga_sim.h"
#include "sim/io_sim.h"
#include "support/devroot.h"

namespace {

const uint16_t kKinds[] = {0xA60F, 0xA20F, 0x500F, 0x9F0F, 0x7F0E, 0xDF0E, 0xA40F, 0xA00F, 0x8F0F,
                           0x700F, 0x550E, 0xAE0F, 0x6E0F, 0x550F, 0x520F, 0x1F0F, 0xF800, 0xFA00};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

DevRoot* g_root;

void setUp() {
  static DevRoot root;
  g_root = &root;
  PLAT_ClockUseManual(1000000000ull);
  FuzzKeepRunning();
  ::mkdir(root.host("/sim").c_str(), 0755);
  ::mkdir(root.host("/sim/io").c_str(), 0755);
}

uint8_t send(uint8_t type, uint8_t* data, uint16_t count, uint16_t first = 0) {
  IoMessage m{};
  m.type = type;
  m.slot = 0;
  m.data = data;
  m.count = count;
  m.first = first;
  io_driver(&m);
  return m.status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 3 || size > NV_IOCONFIG_SIZE - NV_HDR) return 0;
  // Byte 0 picks the module; with kKindCount or more, bytes 1 and 2 are its id.
  uint16_t id = data[0] < kKindCount ? kKinds[data[0]] : static_cast<uint16_t>(data[1] | data[2] << 8);
  char text[64];
  std::snprintf(text, sizeof text, "id = 0x%04X\ndi = 0x5A\n", id);
  g_root->writeText("/sim/io/slot0", text);
  g_root->writeText("/sim/io/slot1", "id = 0xA60F\n");
  Fpga_Close();
  SimFpga_Reset();
  SimIo_Reset();
  SimIo_Load();
  IoApi_ResetState();
  PlcScan_ResetState();
  if (Fpga_Init() != 1) return 0;
  plc_reg[167] = FPGA_GetVer();

  const uint8_t* body = data + 3;
  const size_t n = size - 3;
  std::memset(io_config_bl, 0, NV_HDR);
  if (n) std::memcpy(io_config_bl + NV_HDR, body, n);
  NvHdr_Set(io_config_bl, crc16(body, n), static_cast<uint32_t>(n));
  IoConfig();

  // Slot 0's record alone, as the table gives it (its length word leads it).
  uint8_t record[1024] = {};
  uint16_t length = n >= 4 ? static_cast<uint16_t>(body[2] | body[3] << 8) : 0;
  if (length > n - (n >= 4 ? 4 : n)) length = static_cast<uint16_t>(n >= 4 ? n - 4 : 0);
  if (length > sizeof record) length = sizeof record;
  if (length) std::memcpy(record, body + 4, length);
  uint16_t ids[3] = {};
  get_io_info(ids);
  IoInit(ids, 3);
  send(IO_MSG_CONFIGURE, record, length);
  uint8_t io[256] = {};
  send(IO_MSG_START, nullptr, 0);
  for (int pass = 0; pass < 3; ++pass) {
    send(IO_MSG_GET_DI, io, 16);
    send(IO_MSG_PUT_DQ, io, 16);
    send(IO_MSG_GET_AI, io, 16);
    send(IO_MSG_PUT_AQ, io, 16);
    send(IO_MSG_SERVICE, nullptr, 0);
    PLAT_ClockAdvanceNs(10000000ull);
  }
  send(IO_MSG_STOP, nullptr, 0);
  Fpga_Close();
  return 0;
}
