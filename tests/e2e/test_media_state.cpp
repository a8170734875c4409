// The media registers of the real `panel` process, read over the programming
// protocol while the simulated card goes in, is suspended and is pulled.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

// Puts a fake card under a private device root, starts the controller on it and polls system
// registers over one protocol link until they show the expected state. The card must be in before
// the process starts; the test then suspends, pulls and reinserts it, in that order. Addresses
// count bits, 16 to a register, so register 175 is at 3072 + 16 * 174 = 5856.
constexpr uint32_t srAddr(int n) { return 3072u + 16u * static_cast<uint32_t>(n - 1); }

class MediaStateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    insertCard();
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::string peer = root_.host("/sim/ttySP0");
    ASSERT_EQ(ConnectPort(peer, &link_, &host_), "");
  }
  // Results of mkdir are ignored, so directories left from an earlier call do not matter and the
  // card can go in again.
  void insertCard() {
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev"}) ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/dev/mmcblk0p1", "");
  }
  void pullCard() {
    ::unlink(root_.host("/dev/mmcblk0p1").c_str());
    ::rmdir(root_.host("/sys/block/mmcblk0").c_str());
  }
  // Joins the bytes low first (0x34, 0x12 gives 0x1234); a failed or short read gives -1, so
  // polling just tries again.
  long sr(int n, uint8_t bits = 16) {
    auto v = host_->readRegister(srAddr(n), bits);
    if (!v || v->size() < bits / 8u) return -1;
    long r = 0;
    for (size_t i = 0; i < bits / 8u; ++i) r |= static_cast<long>((*v)[i]) << (8 * i);
    return r;
  }
  bool until(int n, long value, double seconds = 15) {
    return PanelProcess::waitFor([&] { return sr(n) == value; }, seconds);
  }

  DevRoot root_;
  // Members are destroyed in reverse order: client, link, process, then the root.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(MediaStateE2E, RegistersFollowTheCardThroughSafeRemoval) {
  struct statvfs sv;
  ASSERT_EQ(::statvfs(root_.host("/mnt/USB0").c_str(), &sv), 0);
  // Dividing first gives whole KB per block: 4096-byte blocks count 4 each.
  const long totalKb = static_cast<long>(sv.f_blocks * (sv.f_bsize / 1024u));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 0 && sr(178, 32) == totalKb; }))
      << sr(175) << " " << sr(178, 32) << " " << totalKb;
  EXPECT_GT(sr(176, 32), 0);

  ASSERT_EQ(host_->writeRegister(srAddr(174), 16, {1, 0}), pclient::ACK);
  EXPECT_TRUE(until(174, 3)) << sr(174);
  // Read once, without waiting: 175 must already be 6 when 174 shows 3.
  EXPECT_EQ(sr(175), 6);
  EXPECT_EQ(sr(178, 32), 0);
  pullCard();
  EXPECT_TRUE(until(175, 2)) << sr(175);

  insertCard();
  ASSERT_EQ(host_->writeRegister(srAddr(174), 16, {0, 0}), pclient::ACK);
  EXPECT_TRUE(until(175, 0)) << sr(175);
  EXPECT_EQ(sr(174), 0);
}

}  // namespace
