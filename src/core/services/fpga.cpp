// FPGA access, FPGA image and product identity.
#include "core/services/fpga.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "devices/fpga_config.h"
#include "devices/soc_bus.h"
#include "devices/vdr.h"
#include "platform/platform.h"

// Talks to the FPGA over an SPI register channel, programs it from an image file on the USB path,
// and looks up sign-on and model names in a constant table. Fpga_Init has to open the channel
// before register reads mean anything, since spi_data_RD_nWR hands its argument back while the
// channel is closed. FPGA_program calls FPGA_param to find where the file's text header ends,
// keeps the file in imageBuf during the SSPIEm call, and fpgaImage_read serves bytes from that
// buffer. The two Oem functions share one lookup keyed by a byte of crc_header.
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
// Borrowed from VDR_BmpGetMem and set only inside FPGA_program; null makes fpgaImage_read refuse
// every offset.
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

// Returns 0 before touching SPI when the JTAG id is not the expected one.
int Fpga_Init() {
  FPGA_JTAG_Id = FPGA_Get_JTAG_ID();
  if (!FPGA_Check()) return 0;
  spiSetup = {1, 0, 12, 2};
  spiCs = {1, 2};
  spiReady = spi_init(&spiSetup) != 0;
  std::printf("+FPGADEBUG: Initialize SPI...%s\n", spiReady ? "SUCCESS" : "FAILED");
  // Needs spiReady settled first: after a failed spi_init this read yields 0, and 0 is stored as
  // the mode.
  uint8_t mode = FPGA_GetMod();
  std::printf("+FPGADEBUG: FPGA Mode = %d\n", mode);
  plc_reg[REGW_FPGA_MODE] = mode;
  return spiReady ? 1 : 0;
}

int Fpga_Close() {
  // A second close, or one without a successful Fpga_Init, ends here and returns 0.
  if (!spiReady) return 0;
  spi_disable_cs(&spiCs);
  int ok = spi_close(&spiCs);
  spiSetup = {};
  spiCs = {};
  spiReady = false;
  return ok;
}

// Each access is a 4-byte header (1 for read or 2 for write, byte count, register high byte, low
// byte) followed by up to 4 data bytes, both under one chip select. A write returns value
// unchanged.
uint32_t spi_data_RD_nWR(uint32_t value, uint16_t reg, int count, int read) {
  if (!spiReady || count < 0) return value;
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
    // Data travels low byte first: received bytes 0x34, 0x12 with count 2 give 0x1234.
    for (int i = 0; i < count; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  }
  return value;
}

uint8_t FPGA_present() { return static_cast<uint8_t>(spi_data_RD_nWR(0, 1, 1, 1)); }
uint8_t FPGA_GetVer() { return static_cast<uint8_t>(spi_data_RD_nWR(0, 2, 1, 1)); }
uint8_t FPGA_GetMod() { return static_cast<uint8_t>(spi_data_RD_nWR(0, 5, 1, 1)); }

// Scans the first 512 bytes for CR LF pairs. The third one closes the line that ends in the
// version, the seventh closes the header; without seven the result is 0, though fpga_ver_file may
// already have changed.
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
      // Takes the three characters before the line end and skips non-digits: "042" gives 42, "V12"
      // gives 12.
      for (size_t k = i >= 3 ? i - 3 : 0; k < i; ++k)
        if (head[k] >= '0' && head[k] <= '9') v = v * 10 + (head[k] - '0');
      fpga_ver_file = v;
    } else if (pairs == 7) {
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
  // A file shorter than its header would make the size below negative.
  if (got < headerSize) {
    ::close(fd);
    imageBuf = nullptr;
    return 0;
  }
  FPGA_filesize = got - headerSize;
  std::printf("+FPGADEBUG: FPGA Programming..... %ld bytes\n", static_cast<long>(FPGA_filesize));
  int r = SSPIEm(kAlgorithmId);
  ::close(fd);
  imageBuf = nullptr;
  // Only a result of 2 from SSPIEm counts as success.
  return r == 2 ? 1 : 0;
}

// Offsets count from the first byte after the header. Outside the data, or with no buffer held,
// the caller gets 0xFF and a 0 result.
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

// ---- Product identity -------------------------------------------------------

namespace {

struct OemRow {
  uint16_t module;   // identity of the base I/O module in slot 0
  char name[21];     // 20-character sign-on name
  uint8_t modelIndex;
  uint8_t modelLength;
};

struct OemList {
  uint16_t model;
  OemRow rows[11];
};

struct OemGroup {
  OemList lists[2];
};

// Sign-on names per OEM group (code 0-5, code 128 = group 5), model number and
// base module. Rows without a name are unused.
const OemGroup OemInfo[6] = {
    {{{581, {{0, "Operator Panel OP7-A", 15, 5}, {1, "Operator Panel OP7-B", 15, 5},
             {2, "Operator Panel OP7-C", 15, 5}, {3, "Operator Panel OP7-D", 15, 5},
             {4, "Operator Panel OP7-E", 15, 5}, {21, "Operator Panel OP7-X", 15, 5}}},
      {582, {{0, "Operator Panel OP10A", 15, 5}, {1, "Operator Panel OP10B", 15, 5},
             {21, "Operator Panel OP10X", 15, 5}}}}},
    {{{581, {{0, "Control Station CS7A", 16, 4}, {1, "Control Station CS7B", 16, 4},
             {21, "Control Station CS7X", 16, 4}}},
      {582, {{0, "Control Station CS10", 16, 4}}}}},
    {{{581, {{0, "Machine HMI MH-7A", 12, 5}, {1, "Machine HMI MH-7B", 12, 5}}},
      {582, {{0, "Machine HMI MH-10A", 12, 6}}}}},
    {{{581, {{0, "Process Panel PP7A", 14, 4}, {1, "Process Panel PP7B", 14, 4}}},
      {582, {{0, "Process Panel PP10A", 14, 5}}}}},
    {{{581, {{0, "Field Terminal FT7A", 15, 4}, {1, "Field Terminal FT7B", 15, 4}}},
      {582, {{0, "Field Terminal FT10A", 15, 5}}}}},
    {{{581, {{0, "Smart Panel SP7-A", 12, 5}, {1, "Smart Panel SP7-B", 12, 5},
             {21, "Smart Panel SP7-X", 12, 5}}},
      {582, {{0, "Smart Panel SP10-A", 12, 6}}}}},
};

struct OemFound {
  const char* name;
  uint8_t index;
  uint8_t length;
};

// Falls back to "*Unknown*" with index 0 and length 9, so an unmatched unit still has a full model
// name to copy.
OemFound oemLookup(uint16_t model, uint16_t module) {
  OemFound f = {"*Unknown*", 0, 9};
  uint8_t code = crc_header[3];
  int group = code == 128 ? 5 : code <= 5 ? code : -1;
  if (group < 0) return f;
  for (const OemList& list : OemInfo[group].lists) {
    if (list.model != model) continue;
    for (const OemRow& row : list.rows) {
      // Unused rows are zero-filled and so carry module 0, which is also a real identity; the name
      // test keeps them from matching.
      if (row.name[0] == '\0' || row.module != module) continue;
      return {row.name, row.modelIndex, row.modelLength};
    }
  }
  return f;
}

}  // namespace

int Oem_GetSignon(char* destination, uint16_t model, uint16_t module) {
  OemFound f = oemLookup(model, module);
  std::snprintf(destination, 21, "%s", f.name);
  return static_cast<int>(std::strlen(destination));
}

// Writes at most 10 bytes, and a full 10-character name gets no terminator. For model 581, module
// 0 in group 0, index 15 and length 5 cut "OP7-A" out of "Operator Panel OP7-A".
int Oem_GetModel(char* destination, uint16_t model, uint16_t module) {
  OemFound f = oemLookup(model, module);
  size_t avail = std::strlen(f.name);
  size_t start = f.index < avail ? f.index : avail;
  size_t n = f.length < 10 ? f.length : 10;
  if (n > avail - start) n = avail - start;
  std::memcpy(destination, f.name + start, n);
  if (n < 10) destination[n] = '\0';
  return f.length;
}
