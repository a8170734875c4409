// External-variable exchange against scripted remote event servers on
// loopback, served on a manual millisecond clock.
#include <optional>

#include "ieclib/eax/t5_eax.h"
#include "ieclib/stdlib/t5_vars.h"
#include "lib_fixture.h"
#include "support/t5_events.h"

namespace {

using t5ev::Event;

constexpr uint8_t kValue = 1, kStatus = 2, kCode = 3, kTime = 4;
constexpr uint16_t kRemoteNumber = 5;
// Local variables.
constexpr uint16_t kStatusInt = 1;  // INT: status number
constexpr uint16_t kValueDint = 2;  // DINT: remote value
constexpr uint16_t kCodeDint = 3;   // DINT: status code
constexpr uint16_t kTimeDint = 4;   // TIME: stamp of the event
constexpr uint16_t kBitUint = 2;    // UINT: status as bit 3

class EaxTest : public lib::LibTest {
 protected:
  void begin(const std::vector<t5img::EaxCnx>& cnx) {
    startLib([&](t5img::App& a) { t5img::EaxTables(a, cnx); });
  }
  // One connection with the usual records, to `port`.
  static t5img::EaxCnx single(uint16_t port, uint16_t flags = 0) {
    return {port, flags, "127.0.0.1",
            {{T5C_INT, kStatus, kStatusInt},
             {T5C_UINT, static_cast<uint8_t>(6 | (4 << 4)), kBitUint},
             {T5C_DINT, kValue, kValueDint, kRemoteNumber},
             {T5C_DINT, kCode, kCodeDint, kRemoteNumber},
             {T5C_TIME, kTime, kTimeDint, kRemoteNumber}}};
  }
  void pass(uint32_t at) {
    now = at;
    T5EAX_Activate(pCode, pDB, now);
  }
  t5ev::Pump pump() {
    return [this] { T5EAX_Activate(pCode, pDB, now); };
  }
  int16_t status() { return static_cast<int16_t>(v16(kStatusInt)); }
  // The remote's frame, then the request the exchange answers with.
  void serve(t5ev::Socket& remote, const std::vector<Event>& events) {
    ASSERT_TRUE(remote.send(t5ev::Frame(events)));
    std::vector<uint8_t> req;
    ASSERT_TRUE(remote.frame(pump(), &req));
    EXPECT_EQ(req, (std::vector<uint8_t>{'T', '5', 0, 10, 18, 0x45, 0, 0, 0, 0, 0, 0, 4, 0}));
  }
  static Event staticEvent(int32_t value, uint32_t time = 5000, uint32_t date = 0x07EA0C0C,
                           uint16_t number = kRemoteNumber) {
    uint32_t v = static_cast<uint32_t>(value);
    return Event{4, 255, 1, date, time,
                 t5ev::StaticData(number, T5C_DINT, 9,
                                  {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                   static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)})};
  }
  static Event idle() { return Event{8, 0, 1, 0, 0, {9, 1, 1}}; }
  // Connection accepted by the remote, first idle frame served.
  t5ev::Socket connected(t5ev::Listener& l) {
    t5ev::Socket r = l.accept(pump());
    EXPECT_TRUE(r.open());
    for (int i = 0; i < 20 && T5EAX_Status(pCode, pDB, 0) % 16 == T5EAXS_CONNECTING; ++i) pass(now);
    return r;
  }

  uint32_t now = 1000;
};

TEST_F(EaxTest, UnreachableRemoteIsClosedAndRetriedEveryThreeSeconds) {
  uint16_t port;
  {
    t5ev::Listener probe;
    port = probe.port();
  }
  begin({single(port)});
  for (int i = 0; i < 5; ++i) pass(1000);  // the refused attempt of the start
  EXPECT_EQ(status(), T5EAXS_CLOSED);
  EXPECT_EQ(v16(kBitUint), 1u << 3);
  EXPECT_EQ(d(kCodeDint), 1);
  t5ev::Listener remote(port);
  pass(4000);
  EXPECT_FALSE(remote.accept(nullptr, 5).open());
  pass(4001);  // 3,000 ms after the error
  t5ev::Socket r = remote.accept(pump());
  ASSERT_TRUE(r.open());
}

TEST_F(EaxTest, StatusFollowsTheRemoteAndForcedVariablesKeepTheirValue) {
  t5ev::Listener remote;
  begin({single(remote.port())});
  t5ev::Socket r = connected(remote);
  EXPECT_EQ(status(), T5EAXS_NODATA);
  serve(r, {idle()});
  EXPECT_EQ(status(), T5EAXS_NODATA);
  serve(r, {staticEvent(1234, 45000)});
  EXPECT_EQ(d(kValueDint), 1234);
  EXPECT_EQ(status(), T5EAXS_OK);
  EXPECT_EQ(v16(kBitUint), 0u);
  EXPECT_EQ(d(kCodeDint), 0);
  EXPECT_EQ(vt(kTimeDint), 45000u);
  // Remote application stopped: connected, no data.
  serve(r, {Event{1, 9, 1, 0, 0, {}}});
  EXPECT_EQ(status(), T5EAXS_NODATA);
  EXPECT_EQ(d(kCodeDint), 1);
  // A forced variable keeps its value; the others still follow.
  lock(kValueDint, t5lib::kLock32);
  serve(r, {staticEvent(99, 46000)});
  EXPECT_EQ(d(kValueDint), 1234);
  EXPECT_EQ(vt(kTimeDint), 46000u);
  EXPECT_EQ(status(), T5EAXS_OK);
  // Another number and another kind change nothing.
  serve(r, {staticEvent(7, 47000, 0x07EA0C0C, 6), Event{4, 2, 1, 0, 0, t5ev::StaticData(5, T5C_DINT, 9, {0, 0, 0, 8})}});
  EXPECT_EQ(vt(kTimeDint), 46000u);
}

TEST_F(EaxTest, OlderEventOfAPairIsIgnored) {
  t5ev::Listener a, b;
  t5img::EaxCnx first = single(a.port(), 0x10), second = single(b.port(), 0x20);
  begin({first, second});
  t5ev::Socket ra = a.accept(pump()), rb = b.accept(pump());
  ASSERT_TRUE(ra.open());
  ASSERT_TRUE(rb.open());
  for (int i = 0; i < 20; ++i) pass(now);
  EXPECT_EQ(T5EAX_Status(pCode, pDB, 0), T5EAXS_NODATA + 16 * T5EAXS_NODATA);
  serve(ra, {idle()});
  serve(rb, {idle()});
  serve(ra, {staticEvent(1, 5000)});
  EXPECT_EQ(d(kValueDint), 1);
  EXPECT_EQ(status(), T5EAXS_OK + 16 * T5EAXS_NODATA);
  EXPECT_EQ(d(kCodeDint), 2);  // the second is not in status 0
  serve(rb, {staticEvent(2, 4000)});  // older than the first's
  EXPECT_EQ(d(kValueDint), 1);
  serve(rb, {staticEvent(3, 6000)});
  EXPECT_EQ(d(kValueDint), 3);
  EXPECT_EQ(status(), 0);
  serve(ra, {staticEvent(4, 5500)});  // older than the second's
  EXPECT_EQ(d(kValueDint), 3);
}

// A pair whose second runtime's clock runs behind: passed over while the
// first delivers, taken once the first is lost (hung up, or its application
// stopped); the first, back, wins again with its newer stamps.
TEST_F(EaxTest, PairSwitchesOverToALateClockWhenTheOtherIsLost) {
  const struct {
    const char* what;
    bool hangUp;
  } cases[] = {{"hung up", true}, {"application stopped", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t5ev::Listener a, b;
    begin({single(a.port(), 0x10), single(b.port(), 0x20)});
    t5ev::Socket ra = a.accept(pump()), rb = b.accept(pump());
    ASSERT_TRUE(ra.open());
    ASSERT_TRUE(rb.open());
    for (int i = 0; i < 20; ++i) pass(now);
    serve(ra, {staticEvent(1, 50000)});
    serve(rb, {staticEvent(2, 40000)});
    EXPECT_EQ(d(kValueDint), 1);
    if (c.hangUp) {
      ra.close();
      for (int i = 0; i < 20 && status() % 16 != T5EAXS_CLOSED; ++i) pass(now);
      EXPECT_EQ(status(), T5EAXS_CLOSED);
    } else {
      serve(ra, {Event{1, 9, 1, 0, 0, {}}});
      EXPECT_EQ(status(), T5EAXS_NODATA);
    }
    serve(rb, {staticEvent(3, 40100)});
    EXPECT_EQ(d(kValueDint), 3) << "no switch-over";
    serve(rb, {staticEvent(4, 40200)});
    EXPECT_EQ(d(kValueDint), 4);
    if (!c.hangUp) {
      serve(ra, {staticEvent(5, 50100)});
      EXPECT_EQ(d(kValueDint), 5);
      serve(rb, {staticEvent(6, 40300)});
      EXPECT_EQ(d(kValueDint), 5);
    }
    t5img::StopApp();
  }
}

TEST_F(EaxTest, BadAnswersCloseTheConnection) {
  t5ev::Listener remote;
  begin({single(remote.port())});
  {
    t5ev::Socket r = connected(remote);
    ASSERT_TRUE(r.send({'X', 'Y', 0, 2, 18, 0}));
    EXPECT_TRUE(r.closedByPeer(pump()));
    EXPECT_EQ(status(), T5EAXS_CLOSED);
  }
  pass(now);
  pass(now + 3001);
  {
    // A header announcing more than the 1,024-byte buffer.
    t5ev::Socket r = connected(remote);
    ASSERT_TRUE(r.send({'T', '5', 0x04, 0x00}));
    EXPECT_TRUE(r.closedByPeer(pump()));
  }
  pass(now);
  pass(now + 3001);
  {
    // No whole answer within 3 s: timed out (3), then closed and opened again.
    t5ev::Socket r = connected(remote);
    ASSERT_TRUE(r.send({'T', '5', 0, 20, 18}));
    pass(now + 500);
    pass(now + 3001);
    EXPECT_EQ(status(), T5EAXS_TIMEOUT);
    pass(now + 1);
    EXPECT_TRUE(r.closedByPeer(nullptr));
    EXPECT_TRUE(remote.accept(pump()).open());
  }
}

TEST_F(EaxTest, AnswerCountsAreCheckedAgainstTheFrame) {
  t5ev::Listener remote;
  begin({single(remote.port())});
  // Two events announced, the second cut short: the first applies.
  std::vector<uint8_t> f = t5ev::Frame({staticEvent(11), staticEvent(12)});
  f.resize(f.size() - 3);
  f[2] = static_cast<uint8_t>((f.size() - 4) >> 8);
  f[3] = static_cast<uint8_t>(f.size() - 4);
  T5EAX_ProcessAnswer(pCode, pDB, 0, f.data(), static_cast<uint32_t>(f.size()));
  EXPECT_EQ(d(kValueDint), 11);
  // An event whose data is shorter than its value: ignored.
  Event shortData = staticEvent(13);
  shortData.data.resize(7);
  f = t5ev::Frame({shortData});
  T5EAX_ProcessAnswer(pCode, pDB, 0, f.data(), static_cast<uint32_t>(f.size()));
  EXPECT_EQ(d(kValueDint), 11);
  // A count of 255 over one event: the one applies, nothing is read past.
  f = t5ev::Frame({staticEvent(14)});
  f[5] = 255;
  T5EAX_ProcessAnswer(pCode, pDB, 0, f.data(), static_cast<uint32_t>(f.size()));
  EXPECT_EQ(d(kValueDint), 14);
}

TEST_F(EaxTest, TablesSizedFromTheCodeAndRecordsOutsideLeftUnattached) {
  t5img::EaxCnx c = single(1, 0);
  t5ev::Listener unused;
  begin({c, {unused.port(), 0, "127.0.0.1", {}}});
  EXPECT_EQ(T5Db_Alloc(pDB, T5TB_EAXCNX), 2);
  EXPECT_EQ(T5Db_Alloc(pDB, T5TB_EAXVAR), 5);
  // A connection without variables stays closed.
  pass(1000);
  pass(9000);
  EXPECT_EQ(UTIL_GetWord(T5EAX_Cnx(pDB, 1) + T5EAXC_STATE), T5EAX_CLOSED);
  EXPECT_FALSE(unused.accept(nullptr, 5).open());
  EXPECT_EQ(T5EAX_CanBuildHOT(pCode, pDB), 0);
  // A change with a third connection does not fit the running tables.
  t5img::App more = libApp();
  t5img::EaxTables(more, {c, c, c});
  t5img::Body img = t5img::Image(more);
  EXPECT_EQ(T5EAX_CanBuildHOT(view(img), pDB), 1);
  EXPECT_EQ(T5EAX_BuildHOT(view(img), pDB), 1);
  EXPECT_EQ(T5Db_Used(pDB, T5TB_EAXCNX), 2);
}

}  // namespace
