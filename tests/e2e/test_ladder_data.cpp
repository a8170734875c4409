// Data instructions in the real `panel` process: a ladder program downloaded
// over the programming protocol runs pointers and counted strings, the alarm
// list over many scans and a clock set, while the host writes inputs and
// reads register snapshots.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
const std::vector<uint8_t> kIoConfig = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};

std::vector<uint8_t> networkConfig() {
  std::vector<uint8_t> v(34, 0);
  v[6] = 0x40;
  return v;
}

constexpr const char* kProgram =
    // A counted string copied through pointers; a number stored at an odd
    // byte offset and printed into a counted string through pointers.
    "PTR R2500 Y4001 #0; PTR R2502 Y4101 #0; CSMOV R2500 R2502\n"
    "PTR R2504 Y4201 #0; LDID #-123456; PSTD R2504 #0; PTR R2506 Y4301 #0\n"
    "CSNUMC R2506 R2504 #1 #0 #12 \"%ld\"\n"
    // The alarm list: rung R2100.0, NEXT .1, PREV .2, REMOVE .3, ACK .4.
    "LD R2100.0; ALMLIST #4 #11 #1 R2300 R2400 R2100.1 R2100.2 R2100.3 R2100.4\n"
    // Clock set once when R2200.0 is set; the result in R2200.1.
    "LD R2200.0; CLKSET R2201; SETC R2200.1; LD R2200.0; RSTC R2200.0\n"
    "END";

uint32_t wordAddress(uint32_t word) { return 1024 + 16 * word; }

class LadderDataE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::string peer = root_.host("/sim/ttySP0");
    ASSERT_EQ(ConnectPort(peer, &link_, &host_), "");
  }

  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddress(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              ACK);
  }
  // Waits until a register snapshot satisfies pred; returns the last snapshot.
  std::vector<uint16_t> until(const std::function<bool(const std::vector<uint16_t>&)>& pred) {
    std::vector<uint16_t> regs;
    PanelProcess::waitFor(
        [&] {
          regs = panel_->registers();
          return !regs.empty() && pred(regs);
        });
    return regs;
  }
  static uint8_t byteOf(const std::vector<uint16_t>& regs, uint32_t byte) {
    uint16_t w = regs[byte / 2];
    return static_cast<uint8_t>(byte % 2 ? w >> 8 : w);
  }
  static std::string countedAt(const std::vector<uint16_t>& regs, uint32_t byte) {
    std::string s;
    for (uint32_t k = 0; k < byteOf(regs, byte + 1); ++k) s += static_cast<char>(byteOf(regs, byte + 2 + k));
    return s;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(LadderDataE2E, PointersCountedStringsAlarmListAndClockSet) {
  LadderImage image = Ladder(kProgram, true);
  ASSERT_NO_FATAL_FAILURE(DownloadTables(
      *host_, {{0, tables::LadderBody(image.tokens, image.features())}, {5, kIoConfig}, {6, networkConfig()}}));
  // Destination capacity 8 at byte 4001; source "HELLO" at byte 4101 (capacity 10).
  write(2000, 0x0800);
  write(2050, 0x0A00), write(2051, 'H' << 8 | 5), write(2052, 'L' << 8 | 'E'), write(2053, 'O' << 8 | 'L');
  ASSERT_EQ(host_->setMode(2), ACK);

  auto regs = until([](const std::vector<uint16_t>& r) { return countedAt(r, 4001) == "HELLO"; });
  ASSERT_FALSE(regs.empty());
  EXPECT_EQ(countedAt(regs, 4001), "HELLO");
  EXPECT_EQ(byteOf(regs, 4001), 8);
  EXPECT_EQ(byteOf(regs, 4301), 12);
  EXPECT_EQ(countedAt(regs, 4301), "-123456");
  EXPECT_EQ(regs[127 + 4] & 0x100, 0);  // no ladder error

  // Alarms 0 and 3 come on and stay counted once over many scans.
  write(2300, 0x100), write(2303, 0x100), write(2100, 1);
  regs = until([](const std::vector<uint16_t>& r) { return r[127 + 2] == 11; });
  EXPECT_EQ(regs[127 + 2], 11);
  write(2100, 1 | 2);  // NEXT
  regs = until([](const std::vector<uint16_t>& r) { return r[127 + 2] == 14; });
  EXPECT_EQ(regs[127 + 2], 14);
  EXPECT_EQ(regs[2300] & 0xC0FF, 0xC001);
  EXPECT_EQ(regs[2303] & 0x03FF, 0x0301);
  write(2100, 1 | 16);  // ACK alarm 3, then its condition goes and REMOVE clears it
  regs = until([](const std::vector<uint16_t>& r) { return r[2303] & 0x400; });
  write(2303, 0x0601);
  write(2100, 1 | 8);
  regs = until([](const std::vector<uint16_t>& r) { return r[127 + 2] == 11; });
  EXPECT_EQ(regs[127 + 2], 11);
  EXPECT_EQ(regs[2303], 0x0001);

  // Clock set: 25 March 2027 10:15:00; the clock registers follow on the
  // next scans with the weekday computed (Thursday = 5).
  const uint16_t record[7] = {0, 15, 10, 25, 3, 2027, 0};
  for (int k = 0; k < 7; ++k) write(2201 + k, record[k]);
  write(2200, 1);
  regs = until([](const std::vector<uint16_t>& r) { return r[127 + 49] == 2027 && r[127 + 48] == 3; });
  EXPECT_EQ(regs[2200], 2);  // set once, result true
  EXPECT_EQ(regs[127 + 45], 15);
  EXPECT_EQ(regs[127 + 46], 10);
  EXPECT_EQ(regs[127 + 47], 25);
  EXPECT_EQ(regs[127 + 50], 5);
  EXPECT_EQ(host_->getMode(), 2);
}

}  // namespace
