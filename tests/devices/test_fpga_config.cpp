// FPGA configuration engine against the FPGA model: the embedded algorithm
// erases, programs, verifies and refreshes a generated image; header checks,
// compressed frames and loops on small algorithms of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "devices/fpga.h"
#include "devices/fpga_config.h"
#include "sim/fpga_sim.h"
#include "support/var_number.h"
#include "support/devroot.h"

namespace {

constexpr int kFrames = SIM_FPGA_FRAMES, kFrameBytes = SIM_FPGA_FRAME_BYTES;

// Image: flag byte 1, then per frame its compression byte and data; frames
// with long runs of 0xFF are stored compressed.
struct Image {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> frames;  // the 80 bytes each frame sends
  std::vector<size_t> starts;                 // where each frame's compression byte is
};

Image makeImage(uint32_t seed) {
  Image img;
  img.bytes.push_back(1);
  std::mt19937 rng(seed);
  for (int f = 0; f < kFrames; ++f) {
    std::vector<uint8_t> d(kFrameBytes);
    for (uint8_t& x : d) x = static_cast<uint8_t>(rng());
    if (f % 3 == 0) std::fill(d.begin() + 10, d.begin() + 70, 0xFF);
    for (uint8_t& x : d)
      if (f % 3 != 0 && x == 0xFF) x = 0xFE;
    img.frames.push_back(d);
    img.starts.push_back(img.bytes.size());
    if (f % 3 == 0) {
      img.bytes.push_back(1);
      for (int i = 0; i < kFrameBytes;) {
        if (d[i] == 0xFF) {
          int n = 0;
          while (i + n < kFrameBytes && d[i + n] == 0xFF) ++n;
          img.bytes.push_back(0xFF);
          AppendVarNumber(img.bytes, static_cast<uint32_t>(n));
          i += n;
        } else {
          img.bytes.push_back(d[i++]);
        }
      }
    } else {
      img.bytes.push_back(0);
      img.bytes.insert(img.bytes.end(), d.begin(), d.end());
    }
  }
  return img;
}

// The 638 frame bits the device keeps (the last byte's low two bits clear).
std::vector<uint8_t> kept(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> k = d;
  k.at(kFrameBytes - 1) &= 0xFC;
  return k;
}

// A header for a test algorithm.
std::vector<uint8_t> header(uint32_t id, uint8_t v0, uint8_t v1, uint8_t v2, uint8_t flag, bool goodSum = true) {
  std::vector<uint8_t> h = {0xA0, 'T', 0xA1, 0xA2, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0xA3, v0, v1, v2,
                            0xA4, 50, 0xA5, 2, 0xA6, 4, 0xA7, 0, 0xA9, flag};
  uint16_t sum = 0;
  for (uint8_t b : h) sum = static_cast<uint16_t>(sum + b);
  if (!goodSum) sum ^= 1;
  Append(h, {0xA8, static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum), 0x60});
  return h;
}

constexpr uint32_t kId = 0x10293847;

class FpgaConfigTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    SimFpga_Reset();
  }
  void TearDown() override {
    SSPIEm_SetAlgorithm(nullptr, 0);
    PanelTest::TearDown();
  }
  // Puts the image file on the installer medium (seven header lines first).
  void writeImage(const std::vector<uint8_t>& body) {
    ::mkdir(root_.host("/mnt").c_str(), 0755);
    ::mkdir(root_.host("/mnt/USB").c_str(), 0755);
    std::string head = "FPGA\r\nimage\r\n101\r\nx\r\nx\r\nx\r\nx\r\n";
    std::vector<uint8_t> f(head.begin(), head.end());
    Append(f, body);
    root_.writeFile("/mnt/USB/qr7ef.hex", f);
  }
  int run(std::vector<uint8_t> algo, const std::vector<uint8_t>& data) {
    algo_ = std::move(algo);
    SSPIEm_SetAlgorithm(algo_.data(), static_cast<int>(algo_.size()));
    writeImage(data);
    return FPGA_program();
  }
  std::vector<uint8_t> algo_;
};

TEST_F(FpgaConfigTest, ProgramsVerifiesAndRefreshesAGeneratedImage) {
  Image img = makeImage(7);
  writeImage(img.bytes);
  ASSERT_EQ(FPGA_program(), 1);  // the engine reached the algorithm's end (2)
  EXPECT_TRUE(SimFpga_Configured());
  EXPECT_EQ(SimFpga_FramesProgrammed(), static_cast<uint32_t>(kFrames));
  for (int f : {0, 1, 2, 999, kFrames - 1}) {
    std::vector<uint8_t> got(kFrameBytes);
    SimFpga_Frame(static_cast<uint32_t>(f), got.data());
    EXPECT_EQ(got, kept(img.frames[static_cast<size_t>(f)])) << f;
  }
  // The identification read still works afterwards (the channel was closed).
  EXPECT_EQ(FPGA_Get_JTAG_ID(), FPGA_JTAG_EXPECTED);
}

TEST_F(FpgaConfigTest, AFrameThatReadsBackWrongFails) {
  Image img = makeImage(8);
  writeImage(img.bytes);
  SimFpga_CorruptFrame(1234);
  EXPECT_EQ(FPGA_program(), 0);
  EXPECT_FALSE(SimFpga_Configured());
  EXPECT_EQ(SimFpga_FramesProgrammed(), static_cast<uint32_t>(kFrames));
}

// An image cut short, or one whose data does not decode, is refused before
// the algorithm erases the device: the configuration programmed before stays.
TEST_F(FpgaConfigTest, ADamagedImageLeavesTheDeviceAsItWas) {
  Image good = makeImage(9);
  writeImage(good.bytes);
  ASSERT_EQ(FPGA_program(), 1);
  ASSERT_TRUE(SimFpga_Configured());
  std::vector<uint8_t> badKind = good.bytes;
  badKind[good.starts[1000]] = 3;  // frame 1000 with compression byte 3
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"cut in frame 1000", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + static_cast<long>(good.starts[1000]) + 40)},
      {"cut before the last byte", std::vector<uint8_t>(good.bytes.begin(), good.bytes.end() - 1)},
      {"unknown compression", badKind},
      {"flag byte only", {1}},
  };
  for (const Case& c : cases) {
    writeImage(c.bytes);
    uint32_t bytes = SimFpga_ConfigBytes();
    EXPECT_EQ(FPGA_program(), 0) << c.what;
    EXPECT_EQ(SimFpga_ConfigBytes(), bytes) << c.what << ": nothing reached the configuration port";
    EXPECT_TRUE(SimFpga_Configured()) << c.what;
    std::vector<uint8_t> got(kFrameBytes);
    SimFpga_Frame(1500, got.data());
    EXPECT_EQ(got, kept(good.frames[1500])) << c.what;
  }
  // The good image still programs.
  writeImage(makeImage(10).bytes);
  EXPECT_EQ(FPGA_program(), 1);
  EXPECT_TRUE(SimFpga_Configured());
}

TEST_F(FpgaConfigTest, HeaderChecks) {
  const std::vector<uint8_t> end = {0x61};
  struct Case {
    std::vector<uint8_t> head;
    uint8_t dataFlag;
    int result;
  } cases[] = {
      {header(kId, 1, 0, 0, 1), 1, 1},
      {header(kId, 0, 9, 9, 1), 1, 1},
      {header(kId, 2, 0, 0, 1), 1, 0},       // newer than the engine
      {header(kId + 1, 1, 0, 0, 1), 1, 0},   // another algorithm
      {header(kId, 1, 0, 0, 1, false), 1, 0},  // checksum
      {header(kId, 1, 0, 0, 0), 1, 0},       // compression flag differs from the data
  };
  for (const Case& c : cases) {
    SimFpga_Reset();
    std::vector<uint8_t> a = c.head;
    a.insert(a.end(), end.begin(), end.end());
    EXPECT_EQ(run(a, {c.dataFlag, 0}), c.result);
    if (!c.result) {
      EXPECT_EQ(SimFpga_ConfigBytes(), 0u) << "no traffic after a refused header";
    }
  }
}

// Reads 40 bits and compares them with the data stream (the model answers
// 0xFF to an unknown command). Data bytes after the 4-byte command are counted
// by the model.
std::vector<uint8_t> verifyFive() {
  std::vector<uint8_t> a = header(kId, 1, 0, 0, 1);
  a.insert(a.end(), {0x10, 0x12, 32, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0x13, 40, 0x25, 0x1F, 0x61});
  return a;
}

TEST_F(FpgaConfigTest, CompressedRunsExpand) {
  EXPECT_EQ(run(verifyFive(), {1, 1, 0xFF, 0x05}), 1);
  EXPECT_EQ(run(verifyFive(), {1, 1, 0xFF, 0x04}), 0);  // data ends after four bytes
  EXPECT_EQ(run(verifyFive(), {1, 3, 0xFF, 0x05}), 0);  // no such frame kind
  EXPECT_EQ(run(verifyFive(), {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1);
}

TEST_F(FpgaConfigTest, LoopsAndRepeats) {
  // Poll command 0x4A: the model answers 0x80 (ready); expecting 0 never succeeds.
  auto poll = [](uint8_t expect) {
    return std::vector<uint8_t>{0x10, 0x12, 32, 0x22, 0x4A, 0xFF, 0xFF, 0xFF, 0x13, 8, 0x22, expect, 0x1F};
  };
  auto algo = [&](uint8_t op, uint8_t n, uint8_t expect) {
    std::vector<uint8_t> a = header(kId, 1, 0, 0, 1);
    a.push_back(op);
    a.push_back(n);
    std::vector<uint8_t> p = poll(expect);
    a.insert(a.end(), p.begin(), p.end());
    a.push_back(op == 0x43 ? 0x44 : 0x42);
    a.push_back(0x61);
    return a;
  };
  EXPECT_EQ(run(algo(0x43, 3, 0x00), {1}), 0);
  EXPECT_EQ(SimFpga_ConfigBytes(), 3u) << "three passes, one status byte each";
  SimFpga_Reset();
  EXPECT_EQ(run(algo(0x43, 3, 0x80), {1}), 1);
  EXPECT_EQ(SimFpga_ConfigBytes(), 1u) << "stops at the first success";
  SimFpga_Reset();
  EXPECT_EQ(run(algo(0x41, 4, 0x80), {1}), 1);
  EXPECT_EQ(SimFpga_ConfigBytes(), 4u);
  EXPECT_EQ(run(algo(0x41, 0, 0x80), {1}), 0) << "a zero count fails";
  // Unbalanced markers.
  std::vector<uint8_t> bad = algo(0x41, 2, 0x80);
  bad[bad.size() - 2] = 0x44;
  EXPECT_EQ(run(bad, {1}), 0);
}

}  // namespace
