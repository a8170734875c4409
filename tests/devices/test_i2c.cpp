// SoC bus drivers and the I2C access layer against the module bus model:
// transfer kinds, byte orders, memory writes in blocks and paced bytes, on
// both roads to the bus (the I2C0 registers of the SoC model below kernel
// build 32, the kernel call from 32); faults of the register sequences.
#include "devices/io_fixture.h"

#include <cstring>
#include <string>

#include "devices/soc_bus.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

namespace {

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

// The same transfers on the last register build and the first kernel-call build.
class I2cRoadTest : public I2cTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    I2cTest::SetUp();
    setBuild(GetParam());
  }
  void TearDown() override {
    // The road taken: only the register road puts I2C0 in master mode.
    bool master = (PLAT_SocRead32(SOC_I2C0) & 0x20000u) != 0;
    EXPECT_EQ(master, GetParam() < 32);
    I2cTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, I2cRoadTest, ::testing::Values(31, 32),
                         [](const ::testing::TestParamInfo<int>& i) { return "Build" + std::to_string(i.param); });

TEST_F(I2cTest, SpiPortsAndSerialChains) {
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

TEST_P(I2cRoadTest, ReadsCopyExactlyTheBytesAsked) {
  plug(0, "id = 0xA60F\ndi = 0x05\n");
  ASSERT_EQ(I2C_init(400000), 1);
  uint8_t b[8];
  std::memset(b, 0xAA, sizeof b);
  ASSERT_EQ(i2c_data_read(0x40, b, 3), 1);
  EXPECT_EQ(b[0], 0xFA);
  EXPECT_EQ(b[3], 0xAA);
  EXPECT_EQ(b[7], 0xAA);
  EXPECT_EQ(I2C_query(0x40), 0);
  EXPECT_EQ(I2C_query(0x42), 1) << "absent";
  EXPECT_EQ(I2C_query(0x40), 0) << "a missing acknowledge leaves the bus ready";
}

TEST_P(I2cRoadTest, TransferKindsLengthsAndByteOrders) {
  plug(0, "id = 0xA60F\ndi = 0x05\n");
  const uint8_t src[4] = {0x12, 0x34, 0x56, 0x78};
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

TEST_P(I2cRoadTest, BlockWritesAndReadsOfTheIdMemory) {
  plug(1, "id = 0x9F0F\n");
  std::vector<uint8_t> data(250);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  SimI2c_ClearLog();
  ASSERT_EQ(I2C_write_mem(data.data(), 0x1Eu << 16 | 0x0100, 250, I2C_MEM_BLOCK), 0);
  std::vector<SimI2cRecord> w = to(0x1E);
  ASSERT_EQ(w.size(), 3u);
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
  std::vector<int> offsets;
  for (const SimI2cRecord& r : to(0x1E))
    if (!r.read) offsets.push_back(r.data[0] << 8 | r.data[1]);
  EXPECT_EQ(offsets, (std::vector<int>{0x105, 0x109, 0x10D}));
}

TEST_P(I2cRoadTest, PacedByteWritesWaitOnTheClockAndGiveUp) {
  plug(0, "id = 0xA60F\n");
  const uint8_t src[3] = {1, 2, 3};
  uint32_t start = FPGA_GetFrt();
  // Calibration memory of the base module, one-byte offsets: 0xCA holds 0x6500-0x65FF.
  ASSERT_EQ(I2C_write_mem(src, 0x65FE, 3, I2C_MEM_DEV_100K), 0);
  EXPECT_EQ(SimIo_MemByte(0xCA, 0xFE), 1);
  EXPECT_EQ(SimIo_MemByte(0xCA, 0xFF), 2);
  EXPECT_EQ(SimIo_MemByte(0xCC, 0x00), 3) << "the device address carries the upper offset bits";
  EXPECT_GE(FPGA_GetFrt() - start, 30u) << "two 500 us waits per byte";

  SimI2c_FailNext(0xCA, 5000);
  start = FPGA_GetFrt();
  EXPECT_EQ(I2C_write_mem(src, 0x6500, 1, I2C_MEM_DEV_100K), I2C_MEM_NOT_WRITTEN);
  EXPECT_GE(FPGA_GetFrt() - start, 1000u * 5u) << "1,001 attempts, each after 500 us";
}

// ---- I2C0 of the SoC model, driven register by register ----

// Window offsets and bits of I2C0 and its pins.
constexpr uint32_t SET = 4, CLR = 8;
constexpr uint32_t CTRL0 = SOC_I2C0, TIMING1 = SOC_I2C0 + 0x20, CTRL1 = SOC_I2C0 + 0x40;
constexpr uint32_t STAT = SOC_I2C0 + 0x50, DATA = SOC_I2C0 + 0xA0, MUXSEL7 = SOC_PINCTRL + 0x170;
constexpr uint32_t RUN = 1u << 29, ACK = 1u << 26, STOP = 1u << 20, START = 1u << 19, TRANSMIT = 1u << 16;
constexpr uint32_t DONE = 0x40, NAK_IRQ = 0x20, GOT_NAK = 1u << 28, ENGINE_BUSY = 1u << 9;

class I2cEngineTest : public I2cTest {
 protected:
  void SetUp() override {
    I2cTest::SetUp();
    setBuild(31);
    plug(0, "id = 0xA60F\ndi = 0x05\n");  // expander 0x40: port 0 reads 0xFA
    ASSERT_EQ(i2c0_init(), 1);
    SimI2c_ClearLog();
  }
  // One command: control bits (count included), the word to send first when
  // transmitting. True when the engine reports it done.
  bool command(uint32_t bits, uint32_t word = 0) {
    PLAT_SocWrite32(CTRL1 + CLR, DONE | NAK_IRQ);
    PLAT_SocWrite32(CTRL0 + CLR, 0x0779FFFFu);
    PLAT_SocWrite32(CTRL0 + SET, bits);
    if (bits & TRANSMIT) PLAT_SocWrite32(DATA, word);
    PLAT_SocWrite32(CTRL0 + SET, RUN);
    return (PLAT_SocRead32(CTRL1) & DONE) != 0;
  }
  bool nak() { return (PLAT_SocRead32(STAT) & GOT_NAK) != 0; }
  void clearNak() { PLAT_SocWrite32(CTRL1 + SET, GOT_NAK); }
};

// Each set-up step the driver takes is needed: without it the engine never
// completes, the driver reports the transfer failed after its polls, and no
// device sees anything; the driver's set-up mends it.
TEST_F(I2cEngineTest, SetUpStepsMissingStopTheBus) {
  struct Case {
    const char* fault;
    uint32_t reg;
    uint32_t value;
  } cases[] = {
      {"held in reset", CTRL0 + SET, 1u << 31},
      {"clock gated", CTRL0 + SET, 1u << 30},
      {"not master", CTRL0 + CLR, 0x20000},
      {"timing count 0", TIMING1, 0x00800000},
      {"clock line a GPIO pin", MUXSEL7 + SET, 0x30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    I2C_ResetState();
    ASSERT_EQ(I2C_query(0x40), 0);
    PLAT_SocWrite32(c.reg, c.value);
    SimI2c_ClearLog();
    EXPECT_EQ(i2c0_query(0x40, 1), 0);
    EXPECT_NE(PLAT_SocRead32(STAT) & ENGINE_BUSY, 0u) << "the command waits";
    EXPECT_TRUE(log().empty());
  }
  I2C_ResetState();
  EXPECT_EQ(I2C_query(0x40), 0);
}

// A command that reaches no listening device: bytes sent without a start,
// or into a read transaction, are not acknowledged; bytes received without an
// acknowledged read address are the idle line. No device sees any of it.
TEST_F(I2cEngineTest, BytesOutsideTheirTransactionReachNoDevice) {
  EXPECT_TRUE(command(TRANSMIT | STOP | 2, 0x0040));
  EXPECT_TRUE(nak()) << "no start: 0x40 is not taken as an address";
  EXPECT_NE(PLAT_SocRead32(CTRL1) & NAK_IRQ, 0u);
  clearNak();
  EXPECT_FALSE(nak());

  EXPECT_TRUE(command(TRANSMIT | START | 1, 0x41));  // read address, clock held
  EXPECT_FALSE(nak());
  EXPECT_TRUE(command(TRANSMIT | STOP | 1, 0x00));
  EXPECT_TRUE(nak()) << "a byte sent into a read transaction";
  clearNak();

  EXPECT_TRUE(command(ACK | STOP | 2));
  EXPECT_EQ(PLAT_SocRead32(DATA), 0xFFFFFFFFu) << "nobody sends";
  EXPECT_TRUE(command(TRANSMIT | START | 1, 0x40));  // write address
  EXPECT_TRUE(command(ACK | STOP | 2));
  EXPECT_EQ(PLAT_SocRead32(DATA) & 0xFFFFu, 0xFFFFu) << "a write transaction gives nothing to read";

  // Only the abandoned read and the write address reached the bus, and neither
  // moved a byte.
  std::vector<SimI2cRecord> r = log();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ack, 0);
  EXPECT_EQ(r[1].len, 0);
  EXPECT_EQ(r[1].read, 0);

  // The same read in its proper sequence.
  EXPECT_TRUE(command(TRANSMIT | START | 1, 0x41));
  EXPECT_TRUE(command(ACK | STOP | 2));
  EXPECT_EQ(PLAT_SocRead32(DATA) & 0xFFFFu, 0xFFFAu);
  EXPECT_EQ(PLAT_SocRead32(STAT) & (1u << 11), 0u) << "the stop released the bus";
}

// An unacknowledged byte stops the engine until the driver clears the status.
TEST_F(I2cEngineTest, NoAcknowledgeHoldsTheEngineUntilCleared) {
  EXPECT_TRUE(command(TRANSMIT | START | STOP | 1, 0x42));
  EXPECT_TRUE(nak()) << "nothing at 0x42";
  EXPECT_FALSE(command(TRANSMIT | START | STOP | 1, 0x40));
  EXPECT_NE(PLAT_SocRead32(STAT) & ENGINE_BUSY, 0u);
  ASSERT_EQ(log().size(), 1u);
  clearNak();
  EXPECT_NE(PLAT_SocRead32(CTRL1) & DONE, 0u) << "the waiting command ran";
  EXPECT_FALSE(nak());
  std::vector<SimI2cRecord> r = log();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].addr, 0x40);
  EXPECT_EQ(r[1].ack, 1);
}

// Received bytes come in words, least significant first; without the
// master's acknowledge the device gives only the first.
TEST_F(I2cEngineTest, ReceivedWordsAndTheMastersAcknowledge) {
  struct Case {
    uint32_t ack;
    uint32_t word;
  } cases[] = {{ACK, 0x00FAFFFAu}, {0, 0xFFFFFFFAu}};
  for (const Case& c : cases) {
    EXPECT_TRUE(command(TRANSMIT | START | 1, 0x41));
    EXPECT_TRUE(command(c.ack | STOP | 3));
    EXPECT_EQ(PLAT_SocRead32(DATA) & 0x00FFFFFFu, c.word & 0x00FFFFFFu) << c.ack;
  }
}

// A block reset in the middle of a write leaves the device as it was.
TEST_F(I2cEngineTest, ResetInsideATransactionCarriesNothingOut) {
  EXPECT_TRUE(command(TRANSMIT | START | 1, 0x40));
  EXPECT_TRUE(command(TRANSMIT | 2, 0x0000));  // both ports low, clock held
  PLAT_SocWrite32(CTRL0 + SET, 1u << 31);
  std::vector<SimI2cRecord> r = log();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ack, 0);
  EXPECT_EQ(r[0].len, 2);
  I2C_ResetState();
  uint8_t b[2];
  ASSERT_EQ(I2C_read_io(0x40, b, 1), 0);
  EXPECT_EQ(b[0] << 8 | b[1], 0xFAFF) << "the expander's latches kept";
}

}  // namespace
