// Module driver: message statuses, digital inputs and outputs per module
// kind, the FPGA direct outputs, generic and fieldbus-slave modules, the
// configuration record's bounds and the calibration memory.
#include "devices/io_fixture.h"

#include <cstring>

#include "devices/io_analog.h"

namespace {

class IoDriverTest : public IoTest {
 protected:
  // A configuration record with the option word set.
  std::vector<uint8_t> record(uint16_t option = 0) {
    std::vector<uint8_t> r(176, 0);
    r[9] = static_cast<uint8_t>(option);
    r[10] = static_cast<uint8_t>(option >> 8);
    return r;
  }
  std::vector<uint8_t> inputs(int slot, uint16_t count = 4) {
    std::vector<uint8_t> d(4, 0xEE);
    EXPECT_EQ(send(IO_MSG_GET_DI, slot, d.data(), count), IO_OK);
    return d;
  }
  void outputs(int slot, std::vector<uint8_t> q) {
    q_ = std::move(q);
    EXPECT_EQ(send(IO_MSG_PUT_DQ, slot, q_.data(), static_cast<uint16_t>(q_.size())), IO_OK);
  }
  std::string out(int slot) {
    SimIo_Service(true);
    return root_.readText(slot ? "/sim/io/slot1.out" : "/sim/io/slot0.out");
  }
  std::vector<uint8_t> q_;
};

TEST_F(IoDriverTest, StatusOfMessages) {
  plug(0, "id = 0xA60F");
  identify();
  EXPECT_EQ(send(7, 0), IO_BAD_TYPE);
  EXPECT_EQ(send(15, 0), IO_BAD_TYPE);
  EXPECT_EQ(send(IO_MSG_QUERY, 3), IO_BAD_SLOT);
  EXPECT_EQ(send(IO_MSG_QUERY, 1), IO_NO_MODULE);
  EXPECT_EQ(send(IO_MSG_QUERY, 2), IO_NO_MODULE);
  uint8_t d[4] = {1, 2, 3, 4};
  EXPECT_EQ(send(IO_MSG_GET_DI, 1, d, 4), IO_NO_MODULE);
  EXPECT_EQ(d[0], 1) << "a rejected message changes nothing";
  // Sub-command 0 is answered without a module: nine bytes, ID 0x00FF.
  uint8_t cal[64] = {0};
  send(IO_MSG_CAL, 1, cal);
  EXPECT_EQ(msg_.replyLength, 9);
  EXPECT_EQ(cal[0], IO_NO_MODULE);
  EXPECT_EQ(cal[4] | cal[5] << 8, 309);
  EXPECT_EQ(cal[6] | cal[7] << 8, 0x00FF);
}

TEST_F(IoDriverTest, DigitalInputsPerModuleKind) {
  struct Case {
    std::string slot;
    uint16_t option;
    uint16_t count;
    std::vector<uint8_t> want;
  } cases[] = {
      // Inputs pull their pins low; counter inputs (points 9-12) read through the FPGA.
      {"id = 0xA60F\ndi = 0x0305", 0x0080, 2, {0x05, 0x03, 0xEE, 0xEE}},
      {"id = 0xA60F\ndi = 0x0000", 0x0000, 2, {0xFF, 0x0F, 0xEE, 0xEE}},  // all off, not inverted
      {"id = 0xA40F\ndi = 0x80F12305", 0x0080, 4, {0x05, 0x23, 0xF1, 0x00}},
      {"id = 0xA40F\ndi = 0x80000000", 0x0000, 4, {0xFF, 0xFF, 0xFF, 0x80}},  // input 32: port 1 bit 1 low
      {"id = 0x7F0E\ndi = 0x3", 0x0080, 4, {0x0C, 0, 0, 0}},  // never inverted
      {"id = 0xDF0E\ndi = 0x0A81", 0, 4, {0x7E, 0x0A, 0, 0}},  // the second byte comes inverted
      {"id = 0x500F\nstatus = 0x123456", 0, 4, {0x56, 0x34, 0x12, 0}},
  };
  for (const Case& c : cases) {
    SimIo_Reset();
    IoApi_ResetState();
    plug(0, c.slot);
    identify();
    ASSERT_EQ(configure(0, record(c.option)), IO_OK) << c.slot;
    EXPECT_EQ(inputs(0, c.count), c.want) << c.slot;
  }
}

TEST_F(IoDriverTest, InputsKeepTheirImageWhenTheModuleCannotBeRead) {
  plug(0, "id = 0xA60F\ndi = 0x01");
  identify();
  ASSERT_EQ(configure(0, record(0x0080)), IO_OK);
  EXPECT_EQ(inputs(0, 2)[0], 0x01);
  SimI2c_FailNext(0x40, 1);
  EXPECT_EQ(inputs(0, 2)[0], 0xEE);
  // A reloaded FPGA (another version) freezes the base module's inputs.
  SimFpga_SetReg(2, SIM_FPGA_VERSION + 1);
  EXPECT_EQ(inputs(0, 2)[0], 0xEE);
}

TEST_F(IoDriverTest, OutputsPerModuleKindReachTheModel) {
  struct Case {
    std::string slot;
    std::vector<uint8_t> q;
    std::string dq;
  } cases[] = {
      {"id = 0xA60F", {0x41, 0x00, 0x00, 0x60}, "dq = 0x60000041"},  // outputs 30, 31 by the FPGA
      {"id = 0xA00F", {0x83, 0x81, 0x00, 0x00}, "dq = 0x00008183"},  // output 2 by the FPGA
      {"id = 0x7F0E", {0x09}, "dq = 0x00000009"},
      {"id = 0xDF0E", {0x34, 0x12}, "dq = 0x00001234"},
  };
  for (const Case& c : cases) {
    SimIo_Reset();
    SimFpga_Reset();
    IoApi_ResetState();
    plug(0, c.slot);
    identify();
    ASSERT_EQ(configure(0, record()), IO_OK);
    outputs(0, c.q);
    EXPECT_NE(out(0).find(c.dq), std::string::npos) << c.slot << "\n" << out(0);
  }
}

TEST_F(IoDriverTest, FpgaDirectOutputWrittenOnlyOnChange) {
  plug(0, "id = 0x0100");  // row 0 is never probed; identified as given
  ids_[0] = 0x0100;
  ids_[1] = 0x00FF;
  IoInit(ids_, 2);
  ASSERT_EQ(configure(0, record()), IO_OK);
  outputs(0, {0, 0, 0, 0x20});
  uint32_t frames = SimFpga_RegisterFrames();
  outputs(0, {0, 0, 0, 0x20});
  EXPECT_EQ(SimFpga_RegisterFrames(), frames) << "same level, no write";
  outputs(0, {0, 0, 0, 0x00});
  outputs(0, {0, 0, 0, 0x20});
  EXPECT_EQ(SimFpga_RegisterFrames(), frames + 2);
  EXPECT_EQ(SimFpga_GetReg(64), 1);
}

TEST_F(IoDriverTest, ConfigurationFieldsPastTheRecordReadAsZero) {
  plug(0, "id = 0xA60F");
  identify();
  std::vector<uint8_t> full(200, 0xFF);
  full[9] = 0x80;
  full[10] = 0x00;
  ASSERT_EQ(send(IO_MSG_CONFIGURE, 0, full.data(), 12), IO_OK);
  EXPECT_EQ(tbl[0].option, 0x0080);
  EXPECT_EQ(tbl[0].outAssign, 0u) << "offset 32 lies past the 12 downloaded bytes";
  EXPECT_EQ(tbl[0].stopMask, 0);
}

TEST_F(IoDriverTest, GenericModuleHeaderAndService) {
  plug(1, "id = 0xAE0F\ndi = 0xA5\ngdi = 8\ngai = 1\ngdq = 8\ngaq = 1\nai1 = 0x1234\n");
  identify();
  ASSERT_EQ(ids_[1], 0xAE0F);
  ASSERT_EQ(configure(1, {}), IO_OK);
  ASSERT_EQ(send(IO_MSG_QUERY, 1), IO_OK);
  EXPECT_EQ(std::string(msg_.name, 8), "GENERIC1");
  EXPECT_EQ(msg_.di, 8);
  EXPECT_EQ(msg_.aq, 1);
  // Service: inputs into the area below the slot-1 images, outputs from there.
  uint8_t* dq = PlcReg_Ptr(10239 + 256, 8);
  ASSERT_NE(dq, nullptr);
  *dq = 0x3C;
  ASSERT_EQ(send(IO_MSG_SERVICE, 1), IO_OK);
  EXPECT_EQ(*PlcReg_Ptr(8191 + 256, 8), 0xA5);
  EXPECT_EQ(SimIo_MemByte(0x0E, 0), 1) << "run flag";
  EXPECT_NE(out(1).find("dq = 0x0000003C"), std::string::npos) << out(1);
  // A module that never gives its speed byte: configure gives up.
  SimI2c_ClearLog();
  SimI2c_FailNext(0x0E, 1000);
  EXPECT_NE(configure(1, {}), IO_OK);
  int headerReads = 0;
  for (const SimI2cRecord& r : log())
    if (r.addr == 0x0E && !r.read) ++headerReads;
  EXPECT_EQ(headerReads, 10);
}

// A generic module pulled while the controller serves it: one service pass
// costs a probe, not a thousand paced write attempts per memory write (which
// held the scan for seconds); its inputs keep their values, and once it is
// back the service runs again.
TEST_F(IoDriverTest, PulledGenericModuleDoesNotHoldTheScan) {
  const std::string module = "id = 0xAE0F\ndi = 0xA5\ngdi = 8\ngai = 1\ngdq = 8\ngaq = 1\n";
  plug(1, module);
  identify();
  ASSERT_EQ(configure(1, {}), IO_OK);
  ASSERT_EQ(send(IO_MSG_SERVICE, 1), IO_OK);
  uint8_t* di = PlcReg_Ptr(8191 + 256, 8);
  ASSERT_EQ(*di, 0xA5);
  plug(1, "");
  uint32_t before = SimI2c_Stats().transfers;
  send(IO_MSG_SERVICE, 1);
  EXPECT_LE(SimI2c_Stats().transfers - before, 2u);
  EXPECT_EQ(*di, 0xA5) << "inputs keep their values";
  plug(1, "id = 0xAE0F\ndi = 0x5A\ngdi = 8\ngai = 1\ngdq = 8\ngaq = 1\n");
  ASSERT_EQ(send(IO_MSG_SERVICE, 1), IO_OK);
  EXPECT_EQ(*di, 0x5A);
}

TEST_F(IoDriverTest, FieldbusSlaveStart) {
  plug(1, "id = 0x9F0F\n");
  identify();
  ASSERT_EQ(ids_[1], 0x9F0F);
  std::vector<uint8_t> rec(44, 0);
  auto put32 = [&](int off, uint32_t v) {
    for (int i = 0; i < 4; ++i) rec[static_cast<size_t>(off + i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 1024 + 16 * 3000);  // station value from a register
  put32(8, 16);                // input bits
  put32(24, 3);                // input words
  plc_reg[3000] = 255;
  SimIo_SetMemByte(0x1E, 252, 7);
  ASSERT_EQ(configure(1, rec), IO_OK);
  ASSERT_EQ(send(IO_MSG_START, 1), IO_OK);
  EXPECT_EQ(SimIo_MemByte(0x1E, 252), 7) << "station 255 leaves byte 252";
  EXPECT_EQ(SimIo_MemByte(0x1E, 254), 1) << "value-changed flag";
  EXPECT_EQ(SimIo_MemByte(0x1E, 4), 2);
  EXPECT_EQ(SimIo_MemByte(0x1E, 5), 3);
  EXPECT_EQ(SimIo_MemByte(0x1E, 0), 1) << "run";
  ASSERT_EQ(send(IO_MSG_QUERY, 1), IO_OK);
  EXPECT_EQ(msg_.di, 16);
  EXPECT_EQ(msg_.ai, 3);
  send(IO_MSG_STOP, 1);
  EXPECT_EQ(SimIo_MemByte(0x1E, 0), 0);
}

TEST_F(IoDriverTest, CalibrationConstantsStoredAndMarked) {
  plug(0, "id = 0xA60F");
  identify();
  ASSERT_EQ(configure(0, record()), IO_OK);
  EXPECT_EQ(tbl[0].flags & IO_FLAG_CAL_VALID, 0) << "erased memory: defaults";
  EXPECT_EQ(tbl[0].gains[1], 0x339D);
  uint8_t b[64] = {3, 0, 0x05, 0x00, 0x10, 0x00};  // channels 0, 2 and 20
  const uint16_t pairs[6] = {0x4000, 7, 0x4100, 9, 0x1111, 0x2222};
  for (int i = 0; i < 6; ++i) {
    b[6 + 2 * i] = static_cast<uint8_t>(pairs[i]);
    b[7 + 2 * i] = static_cast<uint8_t>(pairs[i] >> 8);
  }
  send(IO_MSG_CAL, 0, b);
  EXPECT_EQ(msg_.replyLength, 1);
  EXPECT_EQ(tbl[0].gains[0], 0x4000);
  EXPECT_EQ(tbl[0].offsets[2], 9);
  for (int k = 3; k < 16; ++k) EXPECT_NE(tbl[0].gains[k], 0x1111) << "mask bit 20 changes nothing";
  // Store on page 12 (the page configure loads), then pages past the memory.
  uint8_t store[64] = {4, 12};
  send(IO_MSG_CAL, 0, store);
  EXPECT_EQ(SimIo_MemByte(0xC6, 64) | SimIo_MemByte(0xC6, 65) << 8, IO_CAL_SIGNATURE);
  EXPECT_EQ(SimIo_MemByte(0xC6, 0) | SimIo_MemByte(0xC6, 1) << 8, 0x4000);
  SimI2c_ClearLog();
  for (uint8_t sub : {4, 5, 6}) {
    uint8_t far[64] = {sub, 16};
    send(IO_MSG_CAL, 0, far);
    EXPECT_EQ(msg_.replyLength, 1);
    EXPECT_EQ(far[0], 0);
  }
  for (const SimI2cRecord& r : log()) EXPECT_NE(r.addr & 0xF0, 0xD0) << "no write outside the memory";
  // A new configure loads the stored page.
  tbl[0].gains[0] = 1;
  ASSERT_EQ(configure(0, record()), IO_OK);
  EXPECT_EQ(tbl[0].gains[0], 0x4000);
  EXPECT_NE(tbl[0].flags & IO_FLAG_CAL_VALID, 0);
  uint8_t invalid[64] = {6, 12};
  send(IO_MSG_CAL, 0, invalid);
  EXPECT_EQ(SimIo_MemByte(0xC6, 64), 0);
  EXPECT_EQ(tbl[0].flags & IO_FLAG_CAL_VALID, 0);
}

}  // namespace
