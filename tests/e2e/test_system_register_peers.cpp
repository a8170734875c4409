// System registers written from the programming tool with values that
// misbehave: bits, bytes and writes that start inside a register, writes that
// run from one register into the next and writes from below that run into the
// system registers. What a register ends with stays in its limits, and a mode
// changed one bit at a time goes through the whole mode change.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

// END token, then a tail without feature flags.
const std::vector<uint8_t> kLadder = {0x09, 0x00, 0xFF, 0xFF};
// Three empty I/O slots.
const std::vector<uint8_t> kIoConfig = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};

constexpr uint32_t SrAddr(int n) { return 3072u + 16u * static_cast<uint32_t>(n - 1); }

class SystemRegisterPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, kLadder}, {5, kIoConfig}}));
  }

  uint16_t read16(uint32_t address) {
    auto v = host_->readRegister(address, 16);
    EXPECT_TRUE(v.has_value() && v->size() == 2) << host_->lastError();
    if (!v || v->size() != 2) return 0xDEAD;
    return static_cast<uint16_t>((*v)[0] | (*v)[1] << 8);
  }
  void write16(uint32_t address, uint16_t value) {
    ASSERT_EQ(host_->writeRegister(address, 16, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}), ACK);
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// Each case sets a register to a start value, then writes part of it (or
// across it); the register must end with `after`.
TEST_F(SystemRegisterPeers, PartialAndSpanningWritesLeaveEveryRegisterInItsLimits) {
  ASSERT_EQ(host_->setMode(0), ACK);
  constexpr uint16_t kKeep = 0xFFFF;  // start: as it is; after: unchanged
  struct Case {
    const char* what;
    int reg;          // register set first and checked after
    uint16_t start;   // its value before the write
    uint32_t address; // the write
    uint8_t bits;
    std::vector<uint8_t> bytes;
    uint16_t after;
  };
  const Case cases[] = {
      {"system screen 28, bit 0 set: 29 is above 28", 3, 28, SrAddr(3), 1, {1}, 28},
      {"system screen 24, bit 2 set: 28 is the limit", 3, 24, SrAddr(3) + 2, 1, {1}, 28},
      {"user screen, its high byte alone: 0xFF00 is above 1023", 1, 7, SrAddr(1) + 8, 8, {0xFF}, 7},
      {"user screen, its high byte 3 alone: 0x307 is 775", 1, 7, SrAddr(1) + 8, 8, {3}, 0x307},
      {"time slice 2, bit 1 cleared: 0 is below 2", 167, 2, SrAddr(167) + 1, 1, {0}, 2},
      {"time slice 2, bit 5 set: 34", 167, 2, SrAddr(167) + 5, 1, {1}, 34},
      {"saver delay 15, bit 3 cleared: 7", 186, 15, SrAddr(186) + 3, 1, {0}, 7},
      {"saver delay 7, bit 2 cleared: 3 is below 5", 186, 7, SrAddr(186) + 2, 1, {0}, 7},
      {"a 16-bit write from the middle of register 1 into register 2", 2, 5, SrAddr(1) + 8, 16, {0, 0xFF}, 5},
      {"a 32-bit write from word 127 into register 1", 1, 9, SrAddr(1) - 16, 32, {0, 0, 0xFF, 0xFF}, 9},
      {"a 16-bit write from the high byte of word 127 into register 1", 1, 9, SrAddr(1) - 8, 16, {0, 0xFF}, 9},
      {"a long write at register 9 over the read-only ladder length after it", 11, kKeep, SrAddr(9), 64,
       {1, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF}, kKeep},
      {"registers 9 and 10 in one 32-bit write", 10, 0, SrAddr(9), 32, {1, 0, 0x34, 0x12}, 0x1234},
      {"a bit of register 9", 9, 0, SrAddr(9) + 1, 1, {1}, 2},
      {"option bits: bit 5 of register 164", 164, 0, SrAddr(164) + 5, 1, {1}, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.start != kKeep) {
      ASSERT_NO_FATAL_FAILURE(write16(SrAddr(c.reg), c.start));
    }
    const uint16_t before = read16(SrAddr(c.reg));
    if (c.start != kKeep) {
      ASSERT_EQ(before, c.start) << "start value taken";
    }
    ASSERT_EQ(host_->writeRegister(c.address, c.bits, c.bytes), ACK);
    EXPECT_EQ(read16(SrAddr(c.reg)), c.after == kKeep ? before : c.after);
  }
  // Nothing of a refused write from below was stored in the word below either.
  ASSERT_NO_FATAL_FAILURE(write16(SrAddr(1) - 16, 0x1111));
  ASSERT_EQ(host_->writeRegister(SrAddr(1) - 16, 32, {0x22, 0x22, 0xFF, 0xFF}), ACK);
  EXPECT_EQ(read16(SrAddr(1) - 16), 0x1111);
  EXPECT_EQ(host_->getMode(), 0) << "no write above changed the mode";
}

// The mode register changed one bit at a time: the value it ends with is a
// mode, and reaching run mode starts I/O as every other mode change does
// (the internal bits, cleared when I/O starts, are cleared).
TEST_F(SystemRegisterPeers, ModeBitsWrittenOneAtATimeGoThroughTheModeChange) {
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_EQ(host_->getMode(), 0);
  // Bit 3 would make mode 8, bit 2 with bit 1 would make 6.
  ASSERT_EQ(host_->writeRegister(SrAddr(5) + 3, 1, {1}), ACK);
  EXPECT_EQ(read16(SrAddr(5)), 0);
  EXPECT_EQ(host_->getMode(), 0);

  constexpr uint32_t kT1 = 12288;  // first internal bit, cleared when I/O starts
  ASSERT_EQ(host_->writeRegister(kT1, 1, {1}), ACK);
  ASSERT_EQ(read16(kT1) & 1, 1);
  ASSERT_EQ(host_->writeRegister(SrAddr(5) + 1, 1, {1}), ACK);  // 0 -> 2
  EXPECT_EQ(host_->getMode(), 2);
  EXPECT_EQ(read16(kT1) & 1, 0) << "run mode reached without starting I/O";
  ASSERT_EQ(host_->writeRegister(SrAddr(5) + 2, 1, {1}), ACK);  // 2 -> 6: refused
  EXPECT_EQ(read16(SrAddr(5)), 2);
  ASSERT_EQ(host_->writeRegister(SrAddr(5) + 1, 1, {0}), ACK);  // 2 -> 0
  EXPECT_EQ(host_->getMode(), 0);
}

// The two option outputs of register 164 (bank 3 pin 14 and bank 2 pin 27 of
// the SoC's pin controller, whose output registers sit in the simulated
// register window) follow bits 0 and 1, whether the register is written as
// a word or one bit at a time.
TEST_F(SystemRegisterPeers, OptionOutputsFollowTheirOwnBitsOfRegister164) {
  auto outputs = [&] {
    std::vector<uint8_t> w = root_.readFile("/sim/soc.bin");
    auto dword = [&](size_t at) {
      return at + 4 <= w.size() ? static_cast<uint32_t>(w[at] | w[at + 1] << 8 | w[at + 2] << 16 |
                                                         static_cast<uint32_t>(w[at + 3]) << 24)
                                : 0u;
    };
    EXPECT_GE(w.size(), 0x744u) << "register window";
    return std::pair<bool, bool>{(dword(0x730) & 0x4000u) != 0, (dword(0x720) & 0x08000000u) != 0};
  };
  using Out = std::pair<bool, bool>;
  struct Step {
    const char* what;
    uint32_t address;
    uint8_t bits;
    std::vector<uint8_t> bytes;
    Out after;
  };
  const Step steps[] = {
      {"word 0", SrAddr(164), 16, {0, 0}, {false, false}},
      {"word 2: bit 1 alone", SrAddr(164), 16, {2, 0}, {false, true}},
      {"word 1: bit 0 alone", SrAddr(164), 16, {1, 0}, {true, false}},
      {"word 3: both", SrAddr(164), 16, {3, 0}, {true, true}},
      {"bit 0 cleared", SrAddr(164), 1, {0}, {false, true}},
      {"bit 1 cleared", SrAddr(164) + 1, 1, {0}, {false, false}},
      {"bit 0 set", SrAddr(164), 1, {1}, {true, false}},
      {"word 0x20: neither", SrAddr(164), 16, {0x20, 0}, {false, false}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(host_->writeRegister(s.address, s.bits, s.bytes), ACK);
    EXPECT_EQ(outputs(), s.after);
  }
}

}  // namespace
