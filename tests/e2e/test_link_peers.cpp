// The real controller's programming link on TCP 18501 against tools that
// leave in the middle: a tool whose connection closes half-way through a
// download, an upload or a packet leaves the command server free for the
// next tool at once, not only when the packet time-out it asked for has
// gone by.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net_panel.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;
constexpr uint16_t kLongTimeoutMs = 65000;
static_assert(kLongTimeoutMs > 2 * kHungMs);

std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

class LinkPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> tool;
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link, &tool));
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
};

// A tool takes the comm lock with a packet time-out longer than the bound of
// a hung controller (the controller's clock goes no faster than the test's),
// stops half-way and its connection closes; the next tool is answered,
// downloads a whole table under the comm lock and puts the controller in
// run mode.
TEST_F(LinkPeersE2E, AToolThatLeavesMidCommandLeavesTheLinkToTheNext) {
  const Msg ladder = tables::LadderBody({tables::END}, 0);
  struct Case {
    const char* name;
    // The departing tool's steps on its own connection.
    void (*leave)(pclient::Client& tool, pclient::DorixTransport& link);
  } cases[] = {
      {"download after its first packet",
       [](pclient::Client& tool, pclient::DorixTransport&) {
         ASSERT_TRUE(tool.request(4, {0}).is(ACK));
         ASSERT_TRUE(tool.request(pclient::DATA, Msg(64, 0x11)).is(ACK));
       }},
      {"upload after its first packet, unacknowledged",
       [](pclient::Client& tool, pclient::DorixTransport&) {
         ASSERT_TRUE(tool.request(5, {0}).is(ACK));
         ASSERT_EQ(tool.readAnswer().kind, pclient::Answer::Packet);
       }},
      {"a packet whose bytes stop after its length",
       [](pclient::Client&, pclient::DorixTransport& link) {
         ASSERT_TRUE(link.sendPacket(0, 0, {9, 40}));
         ASSERT_TRUE(sockwait::ServerRead(link.fd(), 18501));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::unique_ptr<pclient::Transport> link;
      std::unique_ptr<pclient::Client> tool;
      ASSERT_EQ(ConnectTool(&link, &tool), "");
      ASSERT_EQ(tool->setMode(0), ACK);
      tool->setPacketTimeout(kLongTimeoutMs);
      ASSERT_EQ(tool->commLock(1), ACK);
      ASSERT_NO_FATAL_FAILURE(c.leave(*tool, static_cast<pclient::DorixTransport&>(*link)));
    }
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> next;
    ASSERT_EQ(ConnectTool(&link, &next), "") << panel_->output();
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*next, {{0, ladder}}));
    EXPECT_EQ(next->getMode(), 2);
  }
}

}  // namespace
