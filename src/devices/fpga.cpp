// FPGA access over SPI and the FPGA image on the installer medium.
#include "devices/fpga.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/regs/plc_reg.h"
#include "devices/fpga_config.h"
#include "devices/soc_bus.h"
#include "devices/vdr.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

// Gives register access to the FPGA over one SPI channel and feeds the FPGA's image to the
// programming engine. Fpga_Init must find the expected identifier before it opens the channel that
// spi_data_RD_nWR and the small register reads share. FPGA_program measures the text header, loads
// the file into imageBuf and runs SSPIEm, which pulls the bitstream back through fpgaImage_size
// and fpgaImage_read.
uint32_t FPGA_JTAG_Id;
int32_t FPGA_filesize;
int fpga_ver_file;

namespace {

constexpr uint32_t REGW_FPGA_MODE = 54287;
constexpr const char* kImagePath = "/mnt/USB/qr7ef.hex";
constexpr uint32_t kAlgorithmId = 271136839;  // 0x10293847

// Register-port channel: set while the channel is open.
SpiInit spiSetup;
SpiUsage spiCs;
bool spiReady;

int32_t headerSize;
// Non-null only inside FPGA_program; at other times fpgaImage_read fails.
uint8_t* imageBuf;

int openImage() {
  int fd = PLAT_Open(kImagePath, O_RDONLY);
  if (fd == 0) fd = PLAT_Open(kImagePath, O_RDONLY);  // keep descriptor 0 out of use
  return fd;
}

// Bytes read from the start of the image (0 on a read error).
size_t readFull(int fd, uint8_t* buf, size_t n) {
  ssize_t got = PLAT_ReadAll(fd, buf, n);
  return got < 0 ? 0 : static_cast<size_t>(got);
}

}  // namespace

int FPGA_Check() { return FPGA_JTAG_Id == FPGA_JTAG_EXPECTED ? 1 : 0; }

int Fpga_Init() {
  FPGA_JTAG_Id = FPGA_Get_JTAG_ID();
  if (!FPGA_Check()) return 0;
  spiSetup = {1, 0, 12, 2};
  spiCs = {1, 2};
  spiReady = spi_init(&spiSetup) != 0;
  PLAT_LogLimited("devices", "+FPGADEBUG: Initialize SPI...%s", spiReady ? "SUCCESS" : "FAILED");
  // With the channel closed this read returns 0, so a failed set-up still stores mode 0 in the
  // register word.
  uint8_t mode = FPGA_GetMod();
  PLAT_LogLimited("devices", "+FPGADEBUG: FPGA Mode = %d", mode);
  plc_reg[REGW_FPGA_MODE] = mode;
  return spiReady ? 1 : 0;
}

int Fpga_Close() {
  if (!spiReady) return 0;
  spi_disable_cs(&spiCs);
  int ok = spi_close(&spiCs);
  spiSetup = {};
  spiCs = {};
  spiReady = false;
  return ok;
}

void Fpga_ResetState() {
  Fpga_Close();
  FPGA_JTAG_Id = 0;
  FPGA_filesize = 0;
  fpga_ver_file = 0;
  headerSize = 0;
  imageBuf = nullptr;
}

uint32_t spi_data_RD_nWR(uint32_t value, uint16_t reg, int count, int read) {
  if (!spiReady || count < 0) return value;
  // The count also goes into the header, so it is cut to the size of data before either is built.
  // Reading one byte of register 5 sends 01 01 00 05.
  if (count > 4) count = 4;
  uint8_t header[4] = {static_cast<uint8_t>(read ? 1 : 2), static_cast<uint8_t>(count),
                       static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
  uint8_t data[4];
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  spi_enable_cs(&spiCs);
  spi_data_trans(spiCs.port, header, 4, 0);
  spi_data_trans(spiCs.port, data, count, read);
  spi_disable_cs(&spiCs);
  if (read) {
    value = 0;
    for (int i = 0; i < count; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  }
  return value;
}

uint8_t FPGA_present() { return static_cast<uint8_t>(spi_data_RD_nWR(0, 1, 1, 1)); }
uint8_t FPGA_GetVer() { return static_cast<uint8_t>(spi_data_RD_nWR(0, 2, 1, 1)); }
uint8_t FPGA_GetMod() { return static_cast<uint8_t>(spi_data_RD_nWR(0, 5, 1, 1)); }

int FPGA_param() {
  int fd = openImage();
  if (fd < 0) return 0;
  uint8_t head[512];
  size_t n = readFull(fd, head, sizeof head);
  ::close(fd);
  int pairs = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (head[i] != '\r' || head[i + 1] != '\n') continue;
    ++pairs;
    if (pairs == 3) {
      int v = 0;
      // The version is made of the digits among the last three characters of the third line;
      // others are skipped, so "V12" gives 12.
      for (size_t k = i >= 3 ? i - 3 : 0; k < i; ++k)
        if (head[k] >= '0' && head[k] <= '9') v = v * 10 + (head[k] - '0');
      fpga_ver_file = v;
    } else if (pairs == 7) {
      // The bitstream starts after the seventh CR LF: a CR at index 118 gives 120. That pair must
      // lie in the first 512 bytes, or the image is refused.
      headerSize = static_cast<int32_t>(i + 2);
      return 1;
    }
  }
  return 0;
}

int FPGA_program() {
  if (!FPGA_param()) return 0;
  int fd = openImage();
  if (fd < 0) return 0;
  VDR_BmpClrMem();
  imageBuf = VDR_BmpGetMem(FPGA_IMAGE_MAX);
  if (!imageBuf) {
    ::close(fd);
    return 0;
  }
  int32_t got = static_cast<int32_t>(readFull(fd, imageBuf, FPGA_IMAGE_MAX));
  if (got < headerSize) {
    ::close(fd);
    imageBuf = nullptr;
    return 0;
  }
  // Set before SSPIEm, which asks for the size during its own set-up. A file that ends with its
  // header gives 0, and the engine refuses that.
  FPGA_filesize = got - headerSize;
  PLAT_LogLimited("devices", "+FPGADEBUG: FPGA Programming..... %ld bytes", static_cast<long>(FPGA_filesize));
  int r = SSPIEm(kAlgorithmId);
  ::close(fd);
  imageBuf = nullptr;
  return r == 2 ? 1 : 0;
}

int fpgaImage_read(uint8_t* out, int32_t offset) {
  if (!imageBuf || offset < 0 || offset >= FPGA_filesize) {
    *out = 0xFF;
    return 0;
  }
  *out = imageBuf[headerSize + offset];
  return 1;
}

int fpgaImage_size(int32_t* out) {
  *out = FPGA_filesize;
  return 1;
}
