// CRC-16, FPGA access over the simulated SPI bus, the FPGA image file and the
// product identity.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/protocol/cmd.h"
#include "core/tables/crc.h"
#include "core/services/oem.h"
#include "devices/fpga.h"
#include "core/regs/plc_reg.h"
#include "core/run/reset.h"
#include "devices/soc_bus.h"
#include "platform/platform.h"
#include "sim/fpga_sim.h"
#include "support/devroot.h"
#include "support/tables.h"

namespace {

TEST(Crc16, CheckValueEmptyAndSplit) {
  EXPECT_EQ(crc16("123456789", 9), 0x4B37);
  EXPECT_EQ(crc16("", 0), 0xFFFF);

  // Every length around the eight-byte steps, every split point, against a
  // bit-by-bit reference.
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(300);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (uint32_t len = 0; len < buf.size(); len += (len < 40 ? 1 : 37)) {
    uint16_t whole = crc16(buf.data(), len);
    ASSERT_EQ(whole, tables::RefCrc16(buf.data(), len)) << len;
    for (uint32_t cut = 0; cut <= len; cut += 3)
      ASSERT_EQ(crc16_next(buf.data() + cut, len - cut, crc16(buf.data(), cut)), whole)
          << len << "/" << cut;
  }
}

class FpgaTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    SimFpga_Reset();
  }
  void TearDown() override {
    Fpga_Close();
    PanelTest::TearDown();
  }
};

TEST_F(FpgaTest, InitReadsIdentityModeAndRegisters) {
  SimFpga_SetReg(5, 3);
  ASSERT_EQ(Fpga_Init(), 1);
  EXPECT_EQ(FPGA_JTAG_Id, FPGA_JTAG_EXPECTED);
  EXPECT_EQ(FPGA_Check(), 1);
  EXPECT_EQ(plc_reg[54287], 3);
  EXPECT_EQ(FPGA_present(), 1);
  EXPECT_EQ(FPGA_GetVer(), SIM_FPGA_VERSION);

  // Multi-byte values travel least significant byte first over consecutive registers.
  spi_data_RD_nWR(0x11223344u, 204, 4, 0);
  EXPECT_EQ(SimFpga_GetReg(204), 0x44);
  EXPECT_EQ(SimFpga_GetReg(207), 0x11);
  EXPECT_EQ(spi_data_RD_nWR(0, 204, 4, 1), 0x11223344u);
  EXPECT_EQ(spi_data_RD_nWR(0, 205, 2, 1), 0x2233u);
  spi_data_RD_nWR(0xABCD, 3, 1, 0);  // one byte only
  EXPECT_EQ(SimFpga_GetReg(3), 0xCD);
  EXPECT_EQ(SimFpga_GetReg(4), 0);

  EXPECT_EQ(Fpga_Close(), 1);
  EXPECT_EQ(Fpga_Close(), 0);
  uint32_t frames = SimFpga_RegisterFrames();
  EXPECT_EQ(spi_data_RD_nWR(7, 2, 1, 1), 7u);  // closed channel: no transfer
  EXPECT_EQ(SimFpga_RegisterFrames(), frames);
}

TEST_F(FpgaTest, ResetClosesTheChannelAndForgetsTheDevice) {
  ASSERT_EQ(Fpga_Init(), 1);
  Panel_ResetState();
  EXPECT_EQ(FPGA_Check(), 0);
  uint32_t frames = SimFpga_RegisterFrames();
  EXPECT_EQ(spi_data_RD_nWR(7, 2, 1, 1), 7u);
  EXPECT_EQ(SimFpga_RegisterFrames(), frames);
  // SSP1 was given back: the next start opens it again.
  EXPECT_EQ(Fpga_Init(), 1);
}

TEST_F(FpgaTest, WrongIdentifierOpensNoChannel) {
  SimFpga_SetJtagId(0x809409C3u);
  EXPECT_EQ(Fpga_Init(), 0);
  EXPECT_EQ(FPGA_Check(), 0);
  EXPECT_EQ(SimFpga_IdReads(), 1u);
  EXPECT_EQ(SimFpga_RegisterFrames(), 0u);
  // SSP1 was left closed: it can be opened now.
  SpiInit s = {1, 0, 12, 2};
  SpiUsage u = {1, 2};
  EXPECT_EQ(spi_init(&s), 1);
  EXPECT_EQ(spi_init(&s), 0);
  EXPECT_EQ(spi_close(&u), 1);
}

std::string ImageHeader(int lines, const std::string& version) {
  std::string h;
  for (int i = 1; i <= lines; ++i) {
    h += "Header line " + std::to_string(i);
    if (i == 3) h += " version " + version;
    h += "\r\n";
  }
  return h;
}

// Bitstream: compression flag 1, then 1,938 uncompressed frames of 80 bytes.
std::string Bitstream() {
  std::string b(1, '\x01');
  for (int f = 0; f < 1938; ++f) b += std::string(1, '\x00') + std::string(80, '\x5A');
  return b;
}

TEST_F(FpgaTest, ImageHeaderAndProgramming) {
  std::string body = Bitstream();
  root_.writeText("/mnt/USB/qr7ef.hex", ImageHeader(7, "042") + body);
  ASSERT_EQ(FPGA_param(), 1);
  EXPECT_EQ(fpga_ver_file, 42);
  ASSERT_EQ(FPGA_program(), 1);
  EXPECT_EQ(FPGA_filesize, static_cast<int32_t>(body.size()));
  EXPECT_TRUE(SimFpga_Configured());

  // Files longer than the image buffer are cut at 204,800 bytes.
  root_.writeText("/mnt/USB/qr7ef.hex", ImageHeader(7, "007") + body + std::string(300000, 'x'));
  ASSERT_EQ(FPGA_program(), 1);
  EXPECT_EQ(FPGA_filesize, static_cast<int32_t>(FPGA_IMAGE_MAX - ImageHeader(7, "007").size()));

  // A bitstream the programming algorithm refuses is reported as a failure:
  // another compression flag, or one that ends before its last frame.
  root_.writeText("/mnt/USB/qr7ef.hex", ImageHeader(7, "001") + "\x02garbage");
  EXPECT_EQ(FPGA_program(), 0);
  root_.writeText("/mnt/USB/qr7ef.hex", ImageHeader(7, "001") + body.substr(0, 1000));
  EXPECT_EQ(FPGA_program(), 0);
}

TEST_F(FpgaTest, ImageHeaderMustEndWithin512Bytes) {
  root_.writeText("/mnt/USB/qr7ef.hex", ImageHeader(6, "010") + std::string(2000, 'x'));
  EXPECT_EQ(FPGA_param(), 0);
  EXPECT_EQ(FPGA_program(), 0);
  // Seven lines, but the seventh ends past byte 512.
  root_.writeText("/mnt/USB/qr7ef.hex",
                  ImageHeader(6, "010") + std::string(600, 'x') + "\r\n" + std::string(100, 'y'));
  EXPECT_EQ(FPGA_param(), 0);
  PLAT_Unlink("/mnt/USB/qr7ef.hex");
  EXPECT_EQ(FPGA_param(), 0);
}

TEST_F(FpgaTest, SignonAndModelByOemCode) {
  struct Case {
    uint8_t oem;
    uint16_t model, module;
    const char* signon;
    const char* name;
    int nameLen;
  } cases[] = {
      {0, 581, 0, "Operator Panel OP7-A", "OP7-A", 5},
      {0, 582, 21, "Operator Panel OP10X", "OP10X", 5},
      {128, 581, 1, "Smart Panel SP7-B", "SP7-B", 5},
      {0, 581, 99, "*Unknown*", "*Unknown*", 9},    // no row for the module
      {0, 600, 0, "*Unknown*", "*Unknown*", 9},     // no list for the model
      {6, 581, 0, "*Unknown*", "*Unknown*", 9},     // OEM code without a group
  };
  for (const Case& c : cases) {
    crc_header[3] = c.oem;
    char signon[24];
    std::memset(signon, '#', sizeof signon);
    EXPECT_EQ(Oem_GetSignon(signon, c.model, c.module), static_cast<int>(std::strlen(c.signon)));
    EXPECT_STREQ(signon, c.signon);
    char name[11] = {};
    std::memset(name, '#', 10);
    EXPECT_EQ(Oem_GetModel(name, c.model, c.module), c.nameLen);
    EXPECT_STREQ(name, c.name);
  }
}

}  // namespace
