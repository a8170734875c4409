// FPGA configuration over slave SPI.
#include "devices/fpga_config.h"

#include "core/services/fpga.h"
#include "devices/soc_bus.h"
#include "graphics/util.h"

namespace {

const SpiInit spi_init_s = {1, 0, 12, 1};
const SpiUsage spi_usage_s = {1, 1};

}  // namespace

int SPI_init() { return spi_init(&spi_init_s); }

int SPI_final() {
  spi_disable_cs(&spi_usage_s);
  return spi_close(&spi_usage_s);
}

uint32_t FPGA_Get_JTAG_ID() {
  if (!SPI_init()) return 0;
  uint8_t cmd[4] = {0x98, 0x00, 0x00, 0x00};
  uint8_t id[4] = {0, 0, 0, 0};
  spi_enable_cs(&spi_usage_s);
  spi_data_trans(spi_usage_s.port, cmd, 4, 0);
  spi_data_trans(spi_usage_s.port, id, 4, 1);
  spi_disable_cs(&spi_usage_s);
  SPI_final();
  return UTIL_GetDword(id);
}

// Until the programming engine is built: the algorithm identifier and the
// image's compression flag are checked and the whole image is read, but no
// configuration traffic is sent.
int SSPIEm(uint32_t algorithmId) {
  if (algorithmId != 0x10293847u) return 0;
  int32_t size = 0;
  if (!fpgaImage_size(&size) || size < 1) return 0;
  uint8_t b = 0;
  if (!fpgaImage_read(&b, 0) || b != 1) return 0;
  for (int32_t i = 1; i < size; ++i)
    if (!fpgaImage_read(&b, i)) return 0;
  return 2;
}
