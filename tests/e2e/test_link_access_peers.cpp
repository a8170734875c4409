// The real controller's programming link on TCP 18501 under the access list
// that the application's security block carries: tools whose identity the
// list does not hold are refused until they pass a challenge on their own connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "dorix_frames.h"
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
using namespace dorixlink;
constexpr uint32_t kToolId = 0x51A7C0DEu, kOtherId = 0x00C0FFEEu, kUnflaggedId = 0x0BADF00Du,
                   kStrangerId = 0x12345678u;
constexpr uint32_t kRegister = 0x8000 + 16u * 200;  // register 201

void Put32(Msg& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// The 80-byte security block: entry 0's flags byte at 0 and identity at 4;
// entries 1 to 3 with their identities at 8 + 24 (i - 1) and flags bytes at
// 28 + 24 (i - 1).
Msg Security(uint8_t flags0) {
  Msg b(80, 0);
  b[0] = flags0;
  Put32(b, 4, kToolId);
  Put32(b, 8, kOtherId);
  b[28] = 0x10;
  Put32(b, 32, kUnflaggedId);
  b[52] = 0x00;
  return b;
}

class LinkAccessPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ::signal(SIGPIPE, SIG_IGN);
  }
  // The controller running with the given security block, downloaded by a
  // tool that carries the first identity of the list.
  void start(const Msg& security) {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &tool_), "");
    auto* dorix = dynamic_cast<pclient::DorixTransport*>(link_.get());
    ASSERT_NE(dorix, nullptr);
    dorix->id = kToolId;
    netconfig::Records r;
    netconfig::Options(r, 0, 0xC0A80101u);
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        *tool_, {{0, tables::LadderBody({tables::END}, 0)},
                 {5, netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au))},
                 {4, security}}));
    ASSERT_EQ(tool_->writeRegister(kRegister, 16, {0x11, 0x22}), ACK) << tool_->lastError();
    pclient::Answer node = tool_->request(9, {}, true);
    ASSERT_EQ(node.kind, pclient::Answer::Packet);
    Msg params{node.data.at(0)};
    Msg address = tool_->registerAddress(kRegister, 16);
    params.insert(params.end(), address.begin(), address.end());
    read_ = pclient::Frame(22, params, 0);
    tool_.reset();
    link_.reset();
  }
  // The kind of the answer to a register read from a new connection, and
  // whether it carries the register.
  int readAs(uint32_t id) {
    int fd = sockwait::ConnectLoopback(kDorix);
    if (fd < 0) return -1;
    std::optional<Reply> r = Ask(fd, Frame(read_, kKindData, 0, id));
    ::close(fd);
    if (!r) return -1;
    if (r->kind == kKindData) {
      EXPECT_EQ(r->data, pclient::Frame(255, {0x11, 0x22}, 0)) << std::hex << id;
    }
    return r->kind;
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> tool_;
  Msg read_;
};

// With the check in force (flag 0x10 on the first entry), identities whose
// entry has the flag are served; one listed without the flag and one not
// listed are refused, and a tool that passes the challenge is served until
// it logs out.
TEST_F(LinkAccessPeersE2E, AnAccessListInForceRefusesUnlistedIdentities) {
  ASSERT_NO_FATAL_FAILURE(start(Security(0x10)));
  EXPECT_EQ(readAs(kToolId), kKindData);
  EXPECT_EQ(readAs(kOtherId), kKindData);
  EXPECT_EQ(readAs(kUnflaggedId), kKindRejected) << "listed, its flag clear";
  EXPECT_EQ(readAs(kStrangerId), kKindRejected) << "not listed";
  EXPECT_EQ(readAs(0), kKindRejected) << "no identity";

  int fd = sockwait::ConnectLoopback(kDorix);
  ASSERT_GE(fd, 0);
  std::optional<Reply> c = Ask(fd, Frame({}, kKindChallenge, 0, kStrangerId));
  ASSERT_TRUE(c && c->kind == kKindData);
  uint32_t x = c->id ^ 0x05B1E7C4u;
  std::optional<Reply> a = Ask(fd, Frame({}, kKindAnswer, 0, (x << 16) | (x >> 16)));
  ASSERT_TRUE(a && a->kind == kKindData) << "the challenge answered";
  std::optional<Reply> r = Ask(fd, Frame(read_, kKindData, 0, kStrangerId));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, kKindData) << "served after the challenge";
  EXPECT_EQ(r->data, pclient::Frame(255, {0x11, 0x22}, 0));
  std::optional<Reply> out = Ask(fd, Frame({}, kKindLogout, 0, kStrangerId));
  ASSERT_TRUE(out && out->kind == kKindData);
  r = Ask(fd, Frame(read_, kKindData, 0, kStrangerId));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, kKindRejected) << "refused again after the logout";
  ::close(fd);
}

// Without the flag on the first entry the list is not in force: any
// identity is served.
TEST_F(LinkAccessPeersE2E, AnAccessListNotInForceServesEveryIdentity) {
  ASSERT_NO_FATAL_FAILURE(start(Security(0x00)));
  for (uint32_t id : {kToolId, kUnflaggedId, kStrangerId, 0u}) EXPECT_EQ(readAs(id), kKindData) << std::hex << id;
}

// A connection that passed the challenge is served; a second tool of an
// unlisted identity that connects meanwhile is refused (it was served on the
// first one's challenge), as is the first tool again once it has hung up
// and come back on a new connection.
TEST_F(LinkAccessPeersE2E, APassedChallengeLetsInOnlyItsOwnConnection) {
  ASSERT_NO_FATAL_FAILURE(start(Security(0x10)));
  int a = sockwait::ConnectLoopback(kDorix);
  ASSERT_GE(a, 0);
  std::optional<Reply> c = Ask(a, Frame({}, kKindChallenge, 0, kStrangerId));
  ASSERT_TRUE(c && c->kind == kKindData);
  uint32_t x = c->id ^ 0x05B1E7C4u;
  std::optional<Reply> r = Ask(a, Frame({}, kKindAnswer, 0, (x << 16) | (x >> 16)));
  ASSERT_TRUE(r && r->kind == kKindData) << "the challenge answered";
  r = Ask(a, Frame(read_, kKindData, 0, kStrangerId));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, kKindData) << "served after its challenge";

  EXPECT_EQ(readAs(kStrangerId), kKindRejected) << "another connection, no challenge of its own";
  int b = sockwait::ConnectLoopback(kDorix);
  ASSERT_GE(b, 0);
  r = Ask(b, Frame({}, kKindLogout, 0, kStrangerId));
  ASSERT_TRUE(r && r->kind == kKindData);
  ::close(b);
  r = Ask(a, Frame(read_, kKindData, 0, kStrangerId));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, kKindData) << "still served: the other connection's logout is its own";
  ::close(a);
  EXPECT_EQ(readAs(kStrangerId), kKindRejected) << "back on a new connection";
}

}  // namespace
