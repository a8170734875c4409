// SCADA methods: history reads, filter queries queued for their worker,
// filter subscriptions and acceptalarm without a subscription.
#include "tests/webhmi/proto_fixture.h"
#include "webhmi/server/dravo_comm.h"

namespace {

// Each test starts with a session and one subscription made in it, in that order because the
// subscription is created through the session. Queries go through queryFilter and answerOn instead
// of post, since their answer comes only after the worker has run.
class Scada : public ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    s_ = createSession();
    sub_ = createSubscription(s_);
  }
  // A queryfilter posted on a connection of its own, left open for its answer.
  DravoConnection* queryFilter(const std::string& body) {
    DravoConnection* c = open();
    feed(c, postText("queryfilter", body, authorization() + s_.next()));
    return c;
  }
  // The answer the worker sends to c.
  std::string answerOn(DravoConnection* c) {
    // Polls once a millisecond, at most 20000 times, so about 20 seconds. If nothing has been
    // queued by then, the loop just ends and the caller's comparison fails.
    for (int i = 0; i < 20000 && dravo_comm_queued(c) == 0; ++i) PLAT_SleepHostNs(1000000);
    return BodyOf(sent(c));
  }
  Session s_;
  std::string sub_;
};

TEST_F(Scada, ReadHistoryHasNoCallbackHere) {
  EXPECT_EQ(Member(post("readhistory", addresses({"R_1_0_INT16"}) + "&starttime=1715940000000", &s_), "error"),
            "510");
}

// The worker is started only after the fifth request, so the first four are certain to be waiting
// when the count is read and the fifth is turned away at once with 302.
TEST_F(Scada, QueriesWaitForTheWorkerAFifthIsRefusedAndEachGetsItsAnswer) {
  // Form-encoded: %5B%5D is [] and %3A is a colon, so the first body reads type[]=v:3. The second
  // has a PenCount[] value without a colon, which is accepted into the queue and answered with 467
  // only by the worker.
  const std::string bodies[] = {"type%5B%5D=v%3A3", "type%5B%5D=v%3A1&PenCount%5B%5D=nocolon",
                                "type%5B%5D=v%3A2&what%5B%5D=v%3Aalarm", "type%5B%5D=v%3A2"};
  std::vector<DravoConnection*> waiting;
  for (const std::string& b : bodies) {
    waiting.push_back(queryFilter(b));
    EXPECT_EQ(sent(waiting.back()), "") << "answered by the worker, later";
  }
  EXPECT_EQ(dravo_engine_query_filter_waiting(), 4);
  EXPECT_EQ(Member(post("queryfilter", "type%5B%5D=v%3A3", &s_), "error"), "302");
  dravo_engine_start_deferred_query_filter_threads();
  EXPECT_EQ(answerOn(waiting[0]), "{\"result\":[]}");
  EXPECT_EQ(answerOn(waiting[1]),
            "{\"result\":[{\"error\":467,\"errorstring\":\"Invalid syntax of filter parameters\"}]}");
  EXPECT_EQ(answerOn(waiting[2]), "{\"result\":[]}") << "an empty alarm log";
  EXPECT_EQ(answerOn(waiting[3]), "{\"result\":[]}") << "no second term";
  EXPECT_EQ(dravo_engine_query_filter_waiting(), 0);
  // Stopped before the next query is sent, so that one stays queued and can be counted.
  dravo_engine_stop_deferred_query_filter_threads();
  // Requests still queued when the worker stops are freed with the queue.
  queryFilter("type%5B%5D=v%3A3");
  EXPECT_EQ(dravo_engine_query_filter_waiting(), 1);
  dravo_engine_stop_deferred_query_filter_threads();
  EXPECT_EQ(dravo_engine_query_filter_waiting(), 0);
}

TEST_F(Scada, FilterSubscriptionsHandOutHandlesAndNeverNotify) {
  const std::string body = "subscriptionid=" + sub_ + "&type%5B%5D=v%3A1&interval=5";
  // The same body sent twice gets two handles, 00000001 and 00000002: equal filters are not
  // merged.
  EXPECT_EQ(post("subscribefilter", body, &s_), "{\"serverhandle\":\"\\/\\/F\\/00000001\"}");
  EXPECT_EQ(post("subscribefilter", body, &s_), "{\"serverhandle\":\"\\/\\/F\\/00000002\"}");
  EXPECT_EQ(Member(post("subscribefilter", "subscriptionid=99&type%5B%5D=v%3A1", &s_), "error"), "459");
  // The filter value is 1 instead of v:1, and here the syntax error comes back in the direct
  // answer.
  EXPECT_EQ(Member(post("subscribefilter", "subscriptionid=" + sub_ + "&type%5B%5D=1", &s_), "error"), "467");
  EXPECT_EQ(post("publish", "longpoll=false", &s_).find("\"type\":1,"), std::string::npos);
  // The first handle is held, the second was never handed out; results follow the order of the
  // request.
  const std::string handles = "subscriptionid=" + sub_ + "&" + array("serverhandle", {"//F/00000001", "//F/00000009"});
  EXPECT_EQ(post("unsubscribefilter", handles, &s_),
            "{\"result\":[{\"error\":0},{\"error\":460,\"errorstring\":\"Subscribed data item not found\"}]}");
  // Sent again, the first handle is gone too, so the list now opens with 460. The 13 characters
  // compared are exactly that opening.
  EXPECT_EQ(Member(post("unsubscribefilter", handles, &s_), "result").substr(0, 13), "[{\"error\":460");
  EXPECT_EQ(Member(post("unsubscribefilter", "subscriptionid=77", &s_), "error"), "459");
}

// Both addresses get their own 301 entry, as this test subscribes no alarm.
TEST_F(Scada, AcceptAlarmOfANumberNoSubscriptionHoldsIs301) {
  EXPECT_EQ(post("acceptalarm", addresses({"3", "H_3"}), &s_),
            "{\"result\":[{\"error\":301,\"errorstring\":\"Address not found\"},"
            "{\"error\":301,\"errorstring\":\"Address not found\"}]}");
}

}  // namespace
