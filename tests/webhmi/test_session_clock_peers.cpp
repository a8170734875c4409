// Sessions of the web HMI on the real controller while the controller's
// clock is set under them: the page-inactivity time-out counts the time the
// page was inactive, also when the clock was set back.
#include "tests/webhmi/auth_peers.h"

namespace {

using SessionClockPeers = AuthPeers;

// A page that only polls is expired by its inactivity time-out (here one
// minute). A clock set back half an hour after its last activity does not
// give it that half hour on top: it goes once the time-out has passed after
// the change. The server takes the change at its first session pass after
// it, and its passes follow the controller's clock at their own pace, so the
// page goes some seconds after the minute: within five minutes of the
// change, never 30.
TEST_F(SessionClockPeers, AClockSetBackDoesNotKeepAnInactivePageAlive) {
  start("Authentication:Basic\nKeepAlive:600\nInactivityTimeOut:1\n", true);
  ASSERT_NO_FATAL_FAILURE(setClock(12));
  Session poller = session("polling-page");
  ASSERT_EQ(poller.id, "00000001") << panel_->output();
  ASSERT_EQ(Member(call("createsubscription", "", &poller), "subscriptionid").size(), 3u);  // page activity
  ASSERT_NO_FATAL_FAILURE(setClock(11, 30));
  const std::string expired = "Expiring session 00000001 due to session (inactivity) timeout";
  for (int second = 1; second <= 55; ++second) {
    ASSERT_NO_FATAL_FAILURE(tick());
    if (second % 10 == 0) {
      ASSERT_EQ(Member(call("publish", "longpoll=false", &poller), "remaining"), "0") << "after " << second << " s";
    }
  }
  EXPECT_EQ(panel_->output().find(expired), std::string::npos) << "still within its time-out\n" << panel_->output();
  for (int second = 56; second <= 300 && panel_->output().find(expired) == std::string::npos; ++second)
    ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->output().find(expired) != std::string::npos; }))
      << panel_->output();
  EXPECT_EQ(call("publish", "longpoll=false", &poller),
            "{\"error\":451,\"errorstring\":\"Requested session was not found\"}");
}

}  // namespace
