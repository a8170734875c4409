// SSP ports on the SoC register model: the set-up the FPGA needs, faults that
// stop or garble the bus, and the serial mode chains shifted through their pins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/fpga.h"
#include "devices/fpga_config.h"
#include "devices/soc_bus.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"
#include "sim/fpga_sim.h"
#include "sim/soc_model.h"
#include "support/devroot.h"

namespace {

// Window offsets of clock control and pin control.
constexpr uint32_t CLK_SSP1 = 0x280A0, CLKSEQ = 0x281D0;
constexpr uint32_t DOUT2 = 0x720, DOE2 = 0xB20, DOUT4 = 0x740;

class SspTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    SimFpga_Reset();
    SimSoc_Reset();
  }
  void TearDown() override {
    Fpga_Close();
    PanelTest::TearDown();
  }
  // The identifier read over the configuration port of SSP1 set up with mode.
  uint32_t readId(uint8_t mode) {
    SpiInit init = {1, mode, 12, 1};
    SpiUsage cs = {1, 1};
    if (!spi_init(&init)) return 0;
    uint8_t cmd[4] = {0x98, 0, 0, 0}, id[4] = {};
    spi_enable_cs(&cs);
    bool ok = spi_data_trans(1, cmd, 4, 0) && spi_data_trans(1, id, 4, 1);
    spi_disable_cs(&cs);
    spi_close(&cs);
    return ok ? uint32_t{id[0]} | id[1] << 8 | id[2] << 16 | uint32_t{id[3]} << 24 : 0;
  }
};

TEST_F(SspTest, SetUpReachesTheFpgaOnlyThroughAWorkingBlock) {
  ASSERT_EQ(Fpga_Init(), 1);
  EXPECT_EQ(FPGA_GetVer(), SIM_FPGA_VERSION);
  // Clock ungated from the crystal, chip selects driven high while released.
  EXPECT_EQ(PLAT_SocRead32(CLK_SSP1) & 0x800001FFu, 1u);
  EXPECT_EQ(PLAT_SocRead32(CLKSEQ) & 0x10u, 0x10u);
  EXPECT_EQ(PLAT_SocRead32(DOE2) & (1u << 15 | 1u << 5), 1u << 15 | 1u << 5);
  EXPECT_EQ(PLAT_SocRead32(DOUT2) & (1u << 15 | 1u << 5), 1u << 15 | 1u << 5);

  // A gated clock stops the bus: the transfer times out.
  uint32_t frames = SimFpga_RegisterFrames();
  PLAT_SocWrite32(CLK_SSP1 + 4, 0x80000000u);
  uint8_t b = 0;
  SpiUsage regPort = {1, 2};
  spi_enable_cs(&regPort);
  EXPECT_EQ(spi_data_trans(1, &b, 1, 1), 0);
  spi_disable_cs(&regPort);
  EXPECT_EQ(SimFpga_RegisterFrames(), frames);
  PLAT_SocWrite32(CLK_SSP1 + 8, 0x80000000u);
  EXPECT_EQ(FPGA_GetVer(), SIM_FPGA_VERSION);

  // A closed port gates its block; it opens again with a new set-up.
  ASSERT_EQ(Fpga_Close(), 1);
  EXPECT_EQ(spi_data_trans(1, &b, 1, 1), 0);
  ASSERT_EQ(Fpga_Init(), 1);
  EXPECT_EQ(FPGA_present(), 1);
}

// The mode bits reach the bus: the FPGA answers in mode 0 only.
TEST_F(SspTest, ClockModeOfTheSetUp) {
  EXPECT_EQ(readId(0), FPGA_JTAG_EXPECTED);
  for (uint8_t mode : {1, 2, 3}) EXPECT_NE(readId(mode), FPGA_JTAG_EXPECTED) << int{mode};
  EXPECT_EQ(readId(4), FPGA_JTAG_EXPECTED) << "only bits 0 and 1 are the mode";
}

TEST_F(SspTest, SerialChainsShiftTheirImagesOutAndBackIn) {
  EXPECT_EQ(Ssp2_Busy(), 0);
  EXPECT_EQ(Ssp2_Xch(0x1234, 0, 0), 0);
  EXPECT_EQ(SimSoc_ChainOutputs(0), 0x1234);
  // The chain shifts its former contents back in while the new image goes out.
  EXPECT_EQ(Ssp2_Xch(0x0001, 0x0030, 0), 0x1234);
  EXPECT_EQ(SimSoc_ChainOutputs(0), 0x1205);
  EXPECT_EQ(Ssp2_Xch(0xABCD, 0, 1), 0);
  EXPECT_EQ(Ssp2_Xch(0, 0, 1), 0xABCD);
  EXPECT_EQ(SimSoc_ChainOutputs(1), 0xABCD);
  EXPECT_EQ(SimSoc_ChainOutputs(0), 0x1205);
  // Chain 2 takes twelve bits and gives nothing back.
  EXPECT_EQ(Ssp2_Xch(0xF5A5, 0, 2), 0);
  EXPECT_EQ(SimSoc_ChainOutputs(2), 0x05A5);
  EXPECT_EQ(Ssp2_Busy(), 0);

  std::vector<uint8_t> images = root_.readFile("/proc/Ssp2_Out_Data");
  EXPECT_EQ(images, (std::vector<uint8_t>{0x05, 0x12, 0, 0, 0xCD, 0xAB, 0, 0, 0xA5, 0xF5, 0, 0}));
  EXPECT_EQ(root_.readText("/sim/ssp2_chains"), "chain 0 = 0x1205\nchain 1 = 0xABCD\nchain 2 = 0x05A5\n");
  EXPECT_EQ(Ssp2_Xch(0xFFFF, 0, 3), 0);
  EXPECT_EQ(root_.readFile("/proc/Ssp2_Out_Data"), images) << "chain 3 changes nothing";
  EXPECT_EQ(SimSoc_ChainOutputs(0), 0x1205);

  // A select held active shows as busy.
  PLAT_SocWrite32(DOUT4 + 4, 1u << 5);
  EXPECT_EQ(Ssp2_Busy(), 1);
  PLAT_SocWrite32(DOUT4 + 8, 1u << 5);
  EXPECT_EQ(Ssp2_Busy(), 0);
}

// The kernel file is absent: the images start from zero and the file is made.
TEST_F(SspTest, ChainImagesWithoutTheKernelFile) {
  PLAT_Unlink("/proc/Ssp2_Out_Data");
  EXPECT_EQ(Ssp2_Xch(0x8001, 0x0001, 1), 0);
  EXPECT_EQ(SimSoc_ChainOutputs(1), 0x8000);
  EXPECT_EQ(root_.readFile("/proc/Ssp2_Out_Data"), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
