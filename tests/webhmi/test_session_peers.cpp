// Sessions and subscriptions of the web HMI driven by pages that misbehave,
// on the real controller in a network namespace of the test's own: python
// pages (web_client.py) with their own sessions, keys and cnonces.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

const std::string kOk = "{\"result\":[{\"error\":0}]}";
const std::string k301 = "{\"result\":[{\"error\":301,\"errorstring\":\"Address not found\"}]}";

class SessionPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    PrepareDigestCard(root_, "p{color:red}");
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(DigestCardServed(*panel_, root_, "p{color:red}")) << panel_->output();
  }
  // One command of the page whose state is in file `state`: its JSON answer.
  std::string page(const std::vector<std::string>& args, const char* state = "/a.json") {
    return WebClientPage(root_.host(state), "http://127.0.0.1", args);
  }
  // A new subscription of session `name`: its id.
  std::string subscription(const std::string& name, const char* state = "/a.json") {
    std::string id = Member(page({"call", name, "createsubscription"}, state), "subscriptionid");
    return id.size() > 2 ? id.substr(1, id.size() - 2) : "";
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

// One shared item per address: a page that asks for another page's data
// address as an alarm (or its alarm number as data, or a filter's key as an
// alarm) is refused, and the item stays what its holders subscribed, so they
// can still let it go and the controller stops watching it.
TEST_F(SessionPeers, AnAddressHeldAsOneKindIsRefusedAsAnotherAndStaysItsHoldersOwn) {
  ASSERT_EQ(page({"create", "a"}), "{\"sessionid\":\"00000001\"}") << panel_->output();
  ASSERT_EQ(page({"create", "b"}), "{\"sessionid\":\"00000002\"}");
  const std::string data = subscription("a"), alarms = subscription("a"), other = subscription("b");
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(page({"call", "a", "subscribedata", "subscriptionid=" + data, "address[]=R_300_0_INT16"}), kOk);
  EXPECT_EQ(page({"call", "a", "subscribealarm", "subscriptionid=" + alarms, "address[]=1"}), kOk);

  EXPECT_EQ(page({"call", "b", "subscribealarm", "subscriptionid=" + other, "address[]=R_300_0_INT16"}), k301);
  EXPECT_EQ(page({"call", "b", "subscribedata", "subscriptionid=" + other, "address[]=1"}), k301);
  // A filter's generated key is no alarm address either.
  const std::string filter = Member(page({"call", "a", "subscribefilter", "subscriptionid=" + alarms, "type[]=v:2"}),
                                    "serverhandle");
  ASSERT_EQ(filter, "\"\\/\\/F\\/00000001\"") << "JSON with its slashes escaped";
  EXPECT_EQ(page({"call", "b", "subscribealarm", "subscriptionid=" + other, "address[]=//F/00000001"}), k301);
  EXPECT_EQ(page({"call", "a", "unsubscribefilter", "subscriptionid=" + alarms, "serverhandle[]=//F/00000001"}), kOk);

  // The holders let their items go as the kind they subscribed.
  EXPECT_EQ(page({"call", "a", "unsubscribealarm", "subscriptionid=" + alarms, "address[]=1"}), kOk);
  EXPECT_EQ(page({"call", "b", "read", "address[]=R_300_0_INT16"}).find("\"error\":301"), std::string::npos)
      << "still held by page a";
  EXPECT_EQ(page({"delete", "a"}), "{}");
  EXPECT_EQ(Member(page({"call", "b", "read", "address[]=R_300_0_INT16"}), "result"),
            "[{\"value\":null,\"error\":301,\"errorstring\":\"Address not found\"}]")
      << "the deleted session's data address was released\n" << panel_->output();
  // Both kinds can be subscribed anew, as what they are.
  EXPECT_EQ(page({"call", "b", "subscribealarm", "subscriptionid=" + other, "address[]=1"}), kOk);
  EXPECT_EQ(page({"call", "b", "subscribedata", "subscriptionid=" + other, "address[]=R_300_0_INT16"}), kOk);
}


// A subscription that leaves (deleted, or its address unsubscribed) while its
// session's notification of a changed value waits, shared with the page's
// other subscriptions of that address, is no longer named in it.
TEST_F(SessionPeers, ASubscriptionThatLeavesIsNotNamedInTheNotificationWaitingForIt) {
  ASSERT_EQ(page({"create", "a"}), "{\"sessionid\":\"00000001\"}") << panel_->output();
  const std::string s1 = subscription("a"), s2 = subscription("a"), s3 = subscription("a");
  for (const std::string& sub : {s1, s2, s3})
    ASSERT_EQ(page({"call", "a", "subscribedata", "subscriptionid=" + sub, "address[]=R_300_0_INT16",
                    "address[]=R_301_0_INT16"}),
              "{\"result\":[{\"error\":0},{\"error\":0}]}");
  page({"publish", "a", "longpoll=false"});  // the first values
  ASSERT_EQ(page({"write", "a", "R_300_0_INT16", "7"}), kOk);
  ASSERT_EQ(page({"write", "a", "R_301_0_INT16", "8"}), kOk);
  // Both changes wait (a publish of at most 0 results takes none).
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return Member(page({"publish", "a", "longpoll=false&maxresults=0"}), "remaining") == "2"; }))
      << page({"publish", "a", "longpoll=false&maxresults=0"});
  EXPECT_EQ(page({"call", "a", "deletesubscription", "subscriptionid=" + s2}), "{}");
  EXPECT_EQ(page({"call", "a", "unsubscribedata", "subscriptionid=" + s1, "address[]=R_301_0_INT16"}), kOk);
  const std::string p = page({"publish", "a", "longpoll=false"});
  EXPECT_NE(p.find("\"subscriptionid\":[\"" + s1 + "\",\"" + s3 + "\"],\"address\":\"R_300_0_INT16\",\"value\":7"),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("\"subscriptionid\":[\"" + s3 + "\"],\"address\":\"R_301_0_INT16\",\"value\":8"),
            std::string::npos)
      << p;
}

}  // namespace
