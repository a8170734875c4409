// Connections that live across the wrap of the free-running counter (2^32
// counts of 100 us, about 4.97 days): the real controller on the manual
// clock, moved to just before the wrap and then over it, keeps its TCP
// clients. Idle time-outs measure milliseconds since a client's last
// request; taken across the wrap they must come out as the half second that
// passed, not as weeks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds
constexpr uint16_t kModbus = 502;
constexpr uint32_t kR1 = 0x8000;   // bit address of R1

// Read holding register 0 with a transaction number.
std::vector<uint8_t> ReadReg0(uint8_t transaction) { return {0, transaction, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}; }

// The value in an answer to ReadReg0, or -1.
int Value(const std::optional<std::vector<uint8_t>>& a) {
  if (!a || a->size() != 11 || (*a)[7] != 3) return -1;
  return (*a)[9] << 8 | (*a)[10];
}

class CounterWrapE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    // The clock runs while the tool connects and loads the application (the
    // Ethernet module's block: Modbus TCP on 502) and a Modbus client is
    // answered, then stands still.
    PanelClockDriver drive(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    netconfig::Records recs;
    netconfig::Options(recs, 0, 0xC0A80101u);
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        *host_, {{0, tables::LadderBody({tables::END}, 0)},
                 {5, netconfig::IoTable(netconfig::Block(recs, 0xC0A8010Au))}}));
    ASSERT_EQ(host_->writeRegister(kR1, 16, {0x34, 0x12}), pclient::ACK);
    // A Modbus client, answered once the interface is up.
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      if (fd_ >= 0) ::close(fd_);
      fd_ = sockwait::ConnectLoopback(kModbus);
      return fd_ >= 0 && modbusRead(1) >= 0;
    })) << panel_->output();
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The counter of a scan that began after this call (system registers
  // 149-150, from the second of two snapshots); the clock stands still, so
  // it is the counter now.
  uint32_t counter() {
    EXPECT_FALSE(panel_->registers().empty());
    const std::vector<uint16_t> r = panel_->registers();
    EXPECT_GT(r.size(), 128u + 150u);
    return r.size() > 128u + 150u ? (r[127 + 149] | uint32_t{r[127 + 150]} << 16) : 0;
  }
  // A Modbus request on the open connection and the value it answered.
  int modbusRead(uint8_t transaction) {
    if (!sockwait::SendAll(fd_, ReadReg0(transaction))) return -2;
    return Value(sockwait::ReadExactly(fd_, 11));
  }
  // The tool's request over its TCP link: R1, or -1.
  int toolRead() {
    std::optional<std::vector<uint8_t>> v = host_->readRegister(kR1, 16);
    return v && v->size() == 2 ? ((*v)[0] | (*v)[1] << 8) : -1;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  int fd_ = -1;
};

TEST_F(CounterWrapE2E, TcpClientsStayConnectedOverTheWrap) {
  // Two seconds before the wrap (the jump there outlasts every idle time:
  // both clients connect again).
  ::close(fd_);
  host_.reset();
  link_.reset();
  const uint32_t now = counter();
  panel_->advanceClock(((uint64_t{1} << 32) - 20000 - now) * 100000);
  ASSERT_EQ(counter(), 0xFFFFFFFFu - 19999u);
  ASSERT_EQ(ConnectTool(&link_, &host_), "");
  ASSERT_EQ(toolRead(), 0x1234);
  fd_ = sockwait::ConnectLoopback(kModbus);
  ASSERT_GE(modbusRead(2), 0);

  // Half a second past the wrap: passes run (the snapshots of counter())
  // while neither client asks anything.
  panel_->advanceClock(2500 * kMs);
  ASSERT_LT(counter(), 10000u) << "the counter did not wrap";
  EXPECT_GE(modbusRead(3), 0) << "the Modbus connection was closed at the wrap";
  EXPECT_EQ(toolRead(), 0x1234) << "the programming link was dropped at the wrap";

  // The idle time-out still counts: a minute and more without a request
  // closes the Modbus connection.
  panel_->advanceClock(61000 * kMs);
  ASSERT_GT(counter(), 600000u);
  EXPECT_LT(modbusRead(4), 0);
}

}  // namespace
