// SoC bus drivers and the I2C access layer against the module bus model:
// transfer kinds, byte orders, memory writes in blocks and paced bytes.
#include "devices/io_fixture.h"

#include <cstring>

#include "devices/soc_bus.h"
#include "platform/platform.h"

namespace {

// Makes SPI, serial-chain and I2C calls and judges them by what reached the simulated hardware:
// the transfer log, the model's memory bytes and files under the test root. The transfer tests
// plug a module described as text, make a call and pick its records by device address with to().
// Where records are counted the log is cleared first, since it also holds earlier transfers.
// Timing checks compare clock readings taken before and after a call.
class I2cTest : public IoTest {
 protected:
  // The transfers to addr since the log was cleared.
  std::vector<SimI2cRecord> to(uint8_t addr) {
    std::vector<SimI2cRecord> r;
    for (const SimI2cRecord& x : log())
      if (x.addr == addr) r.push_back(x);
    return r;
  }
};

TEST_F(I2cTest, SpiPortsAndSerialChains) {
  // The FPGA is itself reached through an SPI port, and a port opens only once, so it is closed
  // before port 3 is opened here.
  Fpga_Close();
  SpiInit s = {3, 0, 12, 1};
  EXPECT_EQ(spi_init(&s), 1);
  EXPECT_EQ(spi_init(&s), 0) << "a port opens once";
  uint8_t b[8] = {1, 2, 3, 4, 5};
  EXPECT_EQ(spi_data_trans(4, b, 1, 0), 0);
  EXPECT_EQ(spi_data_trans(3, b, 5, 0), 0) << "more than four bytes in one write";
  EXPECT_EQ(spi_data_trans(3, b, 4, 0), 1);
  SpiUsage u = {3, 1};
  EXPECT_EQ(spi_close(&u), 1);

  EXPECT_EQ(Ssp2_Xch(0x0F, 0, 0), 0);
  std::vector<uint8_t> before = root_.readFile("/proc/Ssp2_Out_Data");
  EXPECT_EQ(Ssp2_Xch(0xFF, 0, 3), 0);
  EXPECT_EQ(root_.readFile("/proc/Ssp2_Out_Data"), before) << "chain 3 changes nothing";
}

TEST_F(I2cTest, KernelCallFromBuild32LeavesTheRegisterWindowAlone) {
  // The FPGA's SPI port is already set up through the window.
  std::vector<uint8_t> window = root_.readFile("/sim/soc.bin");
  setBuild(32);
  EXPECT_EQ(i2c0_init(), 1);
  EXPECT_EQ(KernelBuild, 32);
  EXPECT_EQ(root_.readFile("/sim/soc.bin"), window);
  I2C0_ResetState();
  setBuild(21);
  EXPECT_EQ(i2c0_init(), 1);
  EXPECT_EQ(KernelBuild, 21);
  EXPECT_NE(root_.readFile("/sim/soc.bin"), window) << "the pins are set up through the window";
}

TEST_F(I2cTest, ReadsCopyExactlyTheBytesAsked) {
  plug(0, "id = 0xA60F\ndi = 0x05\n");
  ASSERT_EQ(I2C_init(400000), 1);
  uint8_t b[8];
  // The 0xAA fill makes a byte written past the three requested visible: b[3] and b[7] must still
  // hold it.
  std::memset(b, 0xAA, sizeof b);
  ASSERT_EQ(i2c_data_read(0x40, b, 3), 1);
  EXPECT_EQ(b[0], 0xFA);
  EXPECT_EQ(b[3], 0xAA);
  EXPECT_EQ(b[7], 0xAA);
  EXPECT_EQ(I2C_query(0x40), 0);
  EXPECT_EQ(I2C_query(0x42), 1) << "absent";
}

TEST_F(I2cTest, TransferKindsLengthsAndByteOrders) {
  plug(0, "id = 0xA60F\ndi = 0x05\n");
  const uint8_t src[4] = {0x12, 0x34, 0x56, 0x78};
  // Bit 0x100 keeps the buffer order. Kind 0x003 sends 12 34 as 34 12 while 0x103 sends 12 34, and
  // 0x006 reverses three bytes to 56 34 12 while 0x106 does not.
  struct Case {
    int kind;
    std::vector<uint8_t> bus;
  } writes[] = {
      {0x000, {0x12}},
      {0x001, {0x12, 0x34}},
      {0x003, {0x34, 0x12}},
      {0x103, {0x12, 0x34}},
      {0x105, {0x12, 0x34}},
      {0x006, {0x56, 0x34, 0x12}},
      {0x106, {0x12, 0x34, 0x56}},
      {0x008, {0x12, 0x34, 0x56}},
  };
  for (const Case& c : writes) {
    SimI2c_ClearLog();
    ASSERT_EQ(I2C_write_io(0xA6, src, c.kind), 0) << c.kind;
    std::vector<SimI2cRecord> r = to(0xA6);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(r[0].data, r[0].data + r[0].len), c.bus) << std::hex << c.kind;
  }
  // Expander 0x40 reads port 0 (inputs 1 and 3 on: 0xFA) and port 1 alternately.
  struct Read {
    // With di = 0x05 the bus delivers FA FF FA. Kind 0x002 swaps the first two into FF FA FA, and
    // 0x102 stores them as they came.
    int kind;
    std::vector<uint8_t> got;
  } reads[] = {
      {0x002, {0xFF, 0xFA, 0xFA}},  // first two swapped
      {0x102, {0xFA, 0xFF, 0xFA}},
      {0x405, {0xFA, 0xFF, 0xFA, 0xFF}},
      {0x008, {0xFA, 0xFF}},
  };
  for (const Read& c : reads) {
    uint8_t b[8] = {};
    ASSERT_EQ(I2C_read_io(0x40, b, c.kind), 0);
    EXPECT_EQ(std::vector<uint8_t>(b, b + c.got.size()), c.got) << std::hex << c.kind;
  }
  uint8_t b[2];
  EXPECT_EQ(I2C_read_io(0x42, b, 1), 1) << "no device";
}

TEST_F(I2cTest, BlockWritesAndReadsOfTheIdMemory) {
  plug(1, "id = 0x9F0F\n");
  std::vector<uint8_t> data(250);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  SimI2c_ClearLog();
  ASSERT_EQ(I2C_write_mem(data.data(), 0x1Eu << 16 | 0x0100, 250, I2C_MEM_BLOCK), 0);
  std::vector<SimI2cRecord> w = to(0x1E);
  ASSERT_EQ(w.size(), 3u);
  // Each transfer carries two offset bytes and at most 100 data bytes, so 250 bytes go out as 100,
  // 100 and 50, at offsets 0x100, 0x164 and 0x1C8.
  const int lens[3] = {102, 102, 52};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w[i].len, lens[i]);
    EXPECT_EQ(w[i].data[0] << 8 | w[i].data[1], 0x0100 + 100 * i);
  }
  EXPECT_EQ(SimIo_MemByte(0x1E, 0x0100 + 249), 249);

  std::vector<uint8_t> big(1024, 0x55);
  SimI2c_ClearLog();
  EXPECT_EQ(I2C_write_mem(big.data(), 0x1Eu << 16, 1024, I2C_MEM_BLOCK), I2C_MEM_BLOCK_FAILED);
  EXPECT_TRUE(to(0x1E).empty()) << "refused, nothing sent";

  uint8_t back[10];
  SimI2c_ClearLog();
  ASSERT_EQ(I2C_read_mem(back, 0x1Eu << 16 | 0x0105, 10, I2C_MEM_BLOCK), 0);
  EXPECT_EQ(back[0], 5);
  EXPECT_EQ(back[9], 14);
  // A read first writes its offset, high byte first, so the write records show the split: ten
  // bytes from 0x105 are fetched in steps of four, as 4, 4 and 2.
  std::vector<int> offsets;
  for (const SimI2cRecord& r : to(0x1E))
    if (!r.read) offsets.push_back(r.data[0] << 8 | r.data[1]);
  EXPECT_EQ(offsets, (std::vector<int>{0x105, 0x109, 0x10D}));
}

TEST_F(I2cTest, PacedByteWritesWaitOnTheClockAndGiveUp) {
  plug(0, "id = 0xA60F\n");
  const uint8_t src[3] = {1, 2, 3};
  uint32_t start = FPGA_GetFrt();
  // Calibration memory of the base module, one-byte offsets: 0xCA holds 0x6500-0x65FF.
  ASSERT_EQ(I2C_write_mem(src, 0x65FE, 3, I2C_MEM_DEV_100K), 0);
  EXPECT_EQ(SimIo_MemByte(0xCA, 0xFE), 1);
  EXPECT_EQ(SimIo_MemByte(0xCA, 0xFF), 2);
  // The device address is the offset shifted right by 7 with bit 0 cleared: 0x65FF gives 0xCA, and
  // the third byte at 0x6600 gives 0xCC, offset 0.
  EXPECT_EQ(SimIo_MemByte(0xCC, 0x00), 3) << "the device address carries the upper offset bits";
  EXPECT_GE(FPGA_GetFrt() - start, 30u) << "two 500 us waits per byte";

  // 5,000 failures outlast the 1,001 attempts, so no retry can succeed. The clock counts 100 us
  // units, which makes one 500 us wait 5 counts.
  SimI2c_FailNext(0xCA, 5000);
  start = FPGA_GetFrt();
  EXPECT_EQ(I2C_write_mem(src, 0x6500, 1, I2C_MEM_DEV_100K), I2C_MEM_NOT_WRITTEN);
  EXPECT_GE(FPGA_GetFrt() - start, 1000u * 5u) << "1,001 attempts, each after 500 us";
}

}  // namespace
