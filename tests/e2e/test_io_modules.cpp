// Local I/O on the real `panel` process: a module is plugged into the
// simulated slot file, the PC tool downloads a matching I/O configuration,
// and the running controller exchanges inputs, outputs and analogue values
// with the module model. Each test runs on a kernel build below 32, where the
// controller drives the SoC's I2C0 registers, and on one from 32, where every
// transfer is a kernel call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
const std::vector<uint8_t> kLadder = {0x09, 0x00, 0xFF, 0xFF};

// Register words of the slot-0 images and the slot summary.
constexpr int kDiWord = 448, kDqWord = 576, kAiWord = 960;
constexpr int kSummaryWord = 127 + 64;  // system register 64
uint32_t bitAddress(int word) { return 1024u + 16u * static_cast<uint32_t>(word); }

// I/O list: {ID, length, record} per slot, records padded to 4 bytes.
std::vector<uint8_t> ioList(uint16_t slot0, const std::vector<uint8_t>& record0) {
  std::vector<uint8_t> b;
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  u16(slot0);
  u16(static_cast<uint16_t>(record0.size()));
  Append(b, record0);
  while (b.size() % 4) b.push_back(0);
  u16(0x00FF);
  u16(0);
  u16(64000);
  u16(0);
  return b;
}

// Base-module record: voltage inputs, inputs inverted (an input that is on reads 1).
std::vector<uint8_t> baseRecord() {
  std::vector<uint8_t> r(176, 0);
  r[9] = 0x80;
  return r;
}

// The simulated kernel's release text and the I2C road it selects.
struct Kernel {
  const char* name;
  const char* release;
  bool registers;
};
void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name; }
const Kernel kKernels[] = {
    {"Build25", "Linux panel 2.6.35.3-3525 #1 PREEMPT Sat Dec 12 00:00:00 UTC 2026 armv5tejl GNU/Linux", true},
    {"Build49", "Linux panel 2.6.35.3-3549 #1 PREEMPT Sat Dec 12 00:00:00 UTC 2026 armv5tejl GNU/Linux", false},
};

// I2C0's control register in the register window <root>/sim/soc.bin: master
// mode (bit 17) once the controller has set the block up, reset and clock
// gate (bits 31, 30) as it powers on.
constexpr uint32_t kI2cCtrl0 = 0x40000;

class IoModulesE2E : public ::testing::TestWithParam<Kernel> {
 protected:
  void plug(const std::string& text) {
    ::mkdir(root_.host("/sim/io").c_str(), 0755);
    root_.writeText("/sim/io/slot0", text);
  }

  void start() {
    root_.setUname(GetParam().release);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::string peer = root_.host("/sim/ttySP0");
    ASSERT_EQ(ConnectPort(peer, &link_, &host_), "");
  }

  // The road the module bus was reached by, seen in the register window.
  void expectRoad() {
    std::vector<uint8_t> w = root_.readFile("/sim/soc.bin");
    ASSERT_GE(w.size(), kI2cCtrl0 + 4);
    uint32_t ctrl0 = w[kI2cCtrl0] | w[kI2cCtrl0 + 1] << 8 | w[kI2cCtrl0 + 2] << 16 |
                     static_cast<uint32_t>(w[kI2cCtrl0 + 3]) << 24;
    if (GetParam().registers) EXPECT_EQ(ctrl0 & 0xC0020000u, 0x00020000u) << std::hex << ctrl0;
    else EXPECT_EQ(ctrl0 & 0xC0020000u, 0xC0000000u) << std::hex << ctrl0;
  }

  void download(const std::vector<uint8_t>& io) {
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, kLadder}, {5, io}}));
  }

  uint16_t reg(int word) {
    std::vector<uint16_t> r = panel_->registers();
    return word < static_cast<int>(r.size()) ? r[word] : 0xDEAD;
  }

  bool waitReg(int word, uint16_t value) {
    return PanelProcess::waitFor([&] { return reg(word) == value; });
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

INSTANTIATE_TEST_SUITE_P(Kernels, IoModulesE2E, ::testing::ValuesIn(kKernels),
                         [](const ::testing::TestParamInfo<Kernel>& i) { return std::string(i.param.name); });

// A fresh unit runs its default I/O configuration: the empty module slots
// and the Ethernet module in slot 2 match, so no I/O fault is reported.
TEST_P(IoModulesE2E, FreshUnitReportsNoIoFault) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint16_t> r = panel_->registers();
  EXPECT_EQ(r[127 + 4] & 0x40, 0) << "status " << r[127 + 4];
  EXPECT_NE(r[32] & 0x20, 0) << "system bit 6, I/O configuration valid";
  const uint8_t* s = reinterpret_cast<const uint8_t*>(r.data() + kSummaryWord) + 2;
  for (int slot = 0; slot < 2; ++slot, s += 24) {
    EXPECT_EQ(s[2], ' ') << slot;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 3), 11), "I/O: Empty ") << slot;
  }
  EXPECT_EQ(s[0] | s[1] << 8, 64000);
  EXPECT_EQ(s[2], ' ');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 3), 11), "I/O: KQM520");
}

TEST_P(IoModulesE2E, MatchingModuleExchangesInputsOutputsAndAnalogues) {
  plug("id = 0xA60F\ndi = 0x05\nai1 = 2048\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(ioList(0xA60F, baseRecord())));

  ASSERT_TRUE(PanelProcess::waitFor([&] { return (panel_->sysReg(4) & 0x40) == 0; }))
      << "status " << panel_->sysReg(4);
  std::vector<uint16_t> r = panel_->registers();
  const uint8_t* s = reinterpret_cast<const uint8_t*>(r.data() + kSummaryWord) + 2;
  EXPECT_EQ(s[0] | s[1] << 8, 0xA60F);
  EXPECT_EQ(s[2], ' ');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 3), 11), "I/O: BIO12B");
  EXPECT_EQ(s[14] | s[15] << 8, 12);  // digital inputs
  EXPECT_EQ(s[16] | s[17] << 8, 24);  // digital outputs
  EXPECT_EQ(s[18] | s[19] << 8, 12);  // analogue inputs
  EXPECT_EQ(s[20] | s[21] << 8, 14);  // analogue outputs
  EXPECT_EQ(s[22], 1);

  ASSERT_EQ(host_->setMode(2), ACK);
  // Inputs reach the input image; the SoC converter's count is calibrated
  // with the default gain: (2048 << 4) x 0x2243 >> 14.
  EXPECT_TRUE(waitReg(kDiWord, 0x0005)) << reg(kDiWord);
  EXPECT_TRUE(waitReg(kAiWord, 17542)) << reg(kAiWord);
  // A changed slot file reaches the running controller.
  plug("id = 0xA60F\ndi = 0x82\nai1 = 0\n");
  EXPECT_TRUE(waitReg(kDiWord, 0x0082)) << reg(kDiWord);
  EXPECT_TRUE(waitReg(kAiWord, 0)) << reg(kAiWord);

  // Outputs reach the model.
  ASSERT_EQ(host_->writeRegister(bitAddress(kDqWord), 16, {0x41, 0x00}), ACK);
  EXPECT_TRUE(PanelProcess::waitFor(
      [&] { return root_.readText("/sim/io/slot0.out").find("dq = 0x00000041") != std::string::npos; }))
      << root_.readText("/sim/io/slot0.out");
  expectRoad();
}

TEST_P(IoModulesE2E, UnknownModuleIsUnsupportedAndRefusesCalibration) {
  plug("id = 0x550E\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(ioList(0x550E, baseRecord())));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (panel_->sysReg(4) & 0x40) != 0; }));
  std::vector<uint16_t> r = panel_->registers();
  const uint8_t* s = reinterpret_cast<const uint8_t*>(r.data() + kSummaryWord) + 2;
  EXPECT_EQ(s[0] | s[1] << 8, 0x550E);
  EXPECT_EQ(s[2], '*');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 3), 11), "Unsupported");

  pclient::Answer a = host_->request(23, {0, 0});
  ASSERT_EQ(a.kind, pclient::Answer::Packet) << host_->lastError();
  EXPECT_EQ(a.data, (std::vector<uint8_t>{0x40}));
  expectRoad();
}

}  // namespace
