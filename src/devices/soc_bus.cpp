// SoC SPI register drivers and the serial mode chains.
//
// Until the SSP register sequences are built, the ports exist only on the
// simulated device, where SSP1 carries the simulated FPGA; on the real device
// every call fails.
#include "devices/soc_bus.h"

#include <cstdio>

#include "graphics/util.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

namespace {

bool portOpen[4];

bool validPort(int port) { return port >= 1 && port <= 3; }

bool validCs(const SpiUsage* u) {
  if (!u || !validPort(u->port)) return false;
  if (u->port == 1) return u->cs == 1 || u->cs == 2;
  if (u->port == 2) return u->cs == 1 || u->cs == 3 || u->cs == 4;
  return u->cs == 1;
}

int selectCs(const SpiUsage* u, bool active) {
  if (!validCs(u) || !portOpen[u->port]) return 0;
  PLAT_SpiSelect(u->port, u->cs, active);
  return 1;
}

}  // namespace

int spi_init(const SpiInit* init) {
  if (!init || !validPort(init->port) || !PLAT_IsSimulated()) return 0;
  if (portOpen[init->port]) return 0;
  portOpen[init->port] = true;
  return 1;
}

int spi_enable_cs(const SpiUsage* usage) { return selectCs(usage, true); }
int spi_disable_cs(const SpiUsage* usage) { return selectCs(usage, false); }

int spi_data_trans(int port, uint8_t* buffer, int n, int read) {
  if (!validPort(port) || !portOpen[port] || !buffer || n < 0) return 0;
  if (!read && n > 4) return 0;
  for (int i = 0; i < n; ++i) {
    uint8_t in = PLAT_SpiTransfer(port, read ? 0xFF : buffer[i]);
    if (read) buffer[i] = in;
  }
  return 1;
}

int spi_close(const SpiUsage* usage) {
  if (!usage || !validPort(usage->port) || !portOpen[usage->port]) return 0;
  portOpen[usage->port] = false;
  return 1;
}

// The chains' output images live in the kernel file /proc/Ssp2_Out_Data (three
// 32-bit words). Until the pin-level shifting is built only the images are
// kept; nothing is shifted in.
uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain) {
  if (chain < 0 || chain > 2) return 0;
  uint8_t images[12] = {};
  if (FILE* f = PLAT_Fopen("/proc/Ssp2_Out_Data", "rb")) {
    size_t got = std::fread(images, 1, sizeof images, f);
    (void)got;
    std::fclose(f);
  }
  uint8_t* word = images + 4 * chain;
  UTIL_PutDword(word, (UTIL_GetDword(word) | set) & ~clear);
  if (FILE* f = PLAT_Fopen("/proc/Ssp2_Out_Data", "wb")) {
    std::fwrite(images, 1, sizeof images, f);
    std::fclose(f);
  }
  return 0;
}
