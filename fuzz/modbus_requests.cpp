// Modbus requests of any form on the real UDP server path: MBAP headers with
// lying lengths, any function code, quantities 0 and 65535, wrong byte
// counts. Nothing may be read or written past a frame or a register area.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/emodbus.h"
#include "net/enet.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/netconfig.h"

namespace {

int g_client = -1;

void setUp() {
  static DevRoot root;
  ::setenv("PANEL_PORT_BASE", "47000", 1);
  PLAT_NetInit();
  PLAT_ClockUseManual(1000000000ull);
  Timer_Init(&fpga_port, 100);
  // A UDP Modbus server on interface 0, the controller running.
  netconfig::Records r;
  netconfig::Options(r, 0);
  r.rec({0x01000000u, 0x40000u, 1, 502, 0});
  std::vector<uint8_t> block = netconfig::Block(r, 0x7F000001u);
  Bytes io;
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block).u16(0xFFFF).u16(0xFFFF);
  std::memcpy(io_config_bl + NV_HDR, io.data(), io.size());
  NvHdr_Set(io_config_bl, crc16(io.data(), io.size()), static_cast<uint32_t>(io.size()));
  EtnConfp = io_config_bl + NV_HDR + 4;
  SysReg(5) = 2;
  for (int i = 0; i < 4; ++i) EnetMain(0);
  g_client = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(PLAT_NetPort(502));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(g_client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The server must answer, or the target would test nothing.
  const uint8_t status[] = {0, 1, 0, 0, 0, 2, 1, 7};
  ::send(g_client, status, sizeof status, 0);
  for (int i = 0; i < 3; ++i) Modbus_Scan(0);
  uint8_t b[16];
  if (::recv(g_client, b, sizeof b, MSG_DONTWAIT) != 9) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setUp();
    ready = true;
  }
  if (size == 0 || size > 1400) return 0;
  ::send(g_client, data, size, 0);
  for (int i = 0; i < 3; ++i) Modbus_Scan(0);
  uint8_t b[2048];
  while (::recv(g_client, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
  return 0;
}
