// Alarms and alarm history for browser pages, on the real alarm manager of
// this process: alarms raised by trigger bits, acknowledged on the panel and
// from the web, texts in every language, the alarm log as a history query.
#include "tests/data/alarm_fixture.h"
#include "tests/webhmi/proto_fixture.h"
#include "webhmi/binding/dravo_alarm_history.h"
#include "webhmi/binding/dravo_alarm_texts.h"
#include "webhmi/binding/dravo_alarms.h"

namespace {

// Milliseconds since 1970 for the time ProtoTestOn::SetUp puts in the clock registers, so an event
// logged before a test moves the clock carries this value. Ten o'clock and 30 seconds is
// 1715940030000.
constexpr const char* kAt = "\"timestamp\":1715940000000";  // 2024-05-17 10:00:00 UTC
constexpr const char* k301 = "{\"error\":301,\"errorstring\":\"Address not found\"}";

// Each test drives two sides. Trigger bits and screen() change alarms on the controller side,
// while subscribe(), accept() and publish() send requests through the engine under one session and
// one subscription. After a change to an alarm already subscribed, serverPass() comes before
// publish(), because the pass is what notices the change and queues it.
class WebAlarms : public ProtoTestOn<AlarmTest> {
 protected:
  void SetUp() override {
    ProtoTestOn<AlarmTest>::SetUp();
    // The order matters: the subscription request is signed with the session's id and key. The
    // last publish discards its answer, so a test's first publish starts from an empty queue.
    s_ = createSession();
    sub_ = createSubscription(s_);
    publish();
  }
  void TearDown() override {
    // The history test sets the state to RUNNING. It is set to stopped before the base class takes
    // the server down, so the value does not carry over to the next test.
    DravoServerState = DRAVO_STATE_STOPPED;
    ProtoTestOn<AlarmTest>::TearDown();
  }
  // Alarms 1 "Pump" (group 1), 2 "Tank" (group 3), 3 and 4 spare, 5 "Valve"
  // (group 16), in two languages of equal text lengths.
  void loadTwoLanguages() {
    screens::AlarmSection s;
    s.alarms = {{1, "Pump"}, {3, "Tank"}, {1, "Aaaa"}, {1, "Bbbb"}, {16, "Valve"}};
    s.trigger = static_cast<uint16_t>(kTrigger);
    screens::Program p;
    p.languages = 2;
    p.pages = {screens::Page{}};
    p.alarms = screens::BuildAlarms(s);
    tables::App app;
    app.screen = screens::Build(p);
    screens::StringTable t =
        screens::Strings({{"Pump", "Tank", "Aaaa", "Bbbb", "Valve"}, {"Pomp", "Tonk", "Cccc", "Dddd", "Klepp"}});
    // Both languages share one set of offsets, so the segment length is half of what the leading
    // dword counts after its own 4 bytes. This is why the two text lists need equal lengths. The
    // byte just before each text takes the alarm's group: for "Klepp" that is 8 + segment +
    // offsets[4] - 1, set to 16.
    const size_t segment = (UTIL_GetDword(t.body.data()) - 4) / 2;
    for (size_t lang = 0; lang < 2; ++lang)
      for (size_t i = 0; i < s.alarms.size(); ++i) t.body[8 + lang * segment + t.offsets[i] - 1] = s.alarms[i].group;
    app.strings = t.body;
    tables::Install(app);
    SysReg(5) = 2;
    // The tables have to be installed before this, since the pass below starts the program from
    // its initial state and tests raise triggers right after returning.
    PGM_state = PGM_INIT;
    Dpram_Service();
    PGM_TheLoop();
  }
  // The method can be replaced because unsubscribealarm takes the same form body.
  std::string subscribe(const std::vector<std::string>& list, const char* method = "subscribealarm") {
    return post(method, "subscriptionid=" + sub_ + "&" + addresses(list), &s_);
  }
  // No subscription id is sent; the session alone tells which subscribed alarms may be accepted.
  std::string accept(const std::vector<std::string>& list) { return post("acceptalarm", addresses(list), &s_); }
  std::string publish() { return post("publish", "longpoll=false", &s_); }
  // The server pass's watch of one alarm and one history item.
  static void serverPass() {
    dravo_automatic_update_alarms_func();
    dravo_automatic_update_alarms_history_func();
  }
  // A history query run as the query-filter worker runs it; its answer.
  static std::string logQuery(const std::vector<DravoFilterTerm>& terms, uint32_t maximum = 0) {
    // The terms go in as a bare pointer, so every list ends with an empty term. A nonzero maximum
    // shrinks the answer buffer to force an overflow, and the result left in ctx then picks the
    // footer with the "more" flag. The text is copied out before the buffer is returned.
    DravoBuffer* content = dravo_engine_json_content();
    if (maximum) content->maximum = maximum;
    DravoResultContext ctx{DRAVO_CTX_FILTER_READ, content, 0, nullptr, nullptr, 0};
    dravo_engine_construct_json_result_header(content, 1);
    dravo_query_filter_cb(&ctx, nullptr, "", 0, terms.data());
    if (ctx.result == DRAVO_ERR_OVERFLOW) dravo_engine_construct_json_more_flag_footer(content, 1);
    else dravo_engine_construct_json_result_footer(content, 1);
    std::string json(reinterpret_cast<const char*>(content->data), content->length);
    dravo_buffer_return(content);
    return json;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  Session s_;
  std::string sub_;
};

TEST_F(WebAlarms, NumbersOutsideTheAlarmsAreRefusedAndANormalAlarmSubscribesSilently) {
  loadTwoLanguages();
  EXPECT_EQ(subscribe({"0", "2049", "abc", "000012", "2"}),
            std::string("{\"result\":[") + k301 + "," + k301 + "," + k301 + "," + k301 + ",{\"error\":0}]}");
  EXPECT_EQ(publish(), "{\"result\":[],\"remaining\":0}");
  // The four refused addresses left no entry behind; only alarm 2 is held.
  EXPECT_EQ(dravo_alarm_count(), 1);
}

TEST_F(WebAlarms, AnActiveAlarmIsToldWithItsTextsInEveryLanguageAndFollowsThePanel) {
  loadTwoLanguages();
  // The alarm is active before the subscription is made, so the first publish tells its state
  // without a server pass.
  trig(1, true);
  screen();
  EXPECT_EQ(subscribe({"1"}), "{\"result\":[{\"error\":0}]}");
  std::string first = publish();
  EXPECT_EQ(count(first, "\"type\":2"), 1u) << first;
  EXPECT_NE(first.find(std::string("\"address\":\"1\",\"state\":1,\"priority\":0,") + kAt +
                       ",\"eventtext\":{\"0\":\"Pump\",\"1\":\"Pomp\"}"),
            std::string::npos)
      << first;

  // Moving the clock shows that the timestamp follows the acknowledgement: 30 seconds add 30000 to
  // the alarm's own time.
  setClock(2024, 5, 17, 10, 0, 30);
  ALRM_AckActAcb(activeOf(1));  // on the panel
  serverPass();
  std::string acked = publish();
  EXPECT_NE(acked.find("\"state\":2,\"priority\":0,\"timestamp\":1715940030000"), std::string::npos) << acked;
  serverPass();
  EXPECT_EQ(publish(), "{\"result\":[],\"remaining\":0}") << "nothing changed";

  ALRM_ClrActAcb(activeOf(1));  // cleared and waiting for its trigger to drop
  serverPass();
  EXPECT_NE(publish().find("\"state\":0"), std::string::npos);
  // Clearing was already told as state 0 with the trigger still set. Its drop is published once
  // more, again as state 0.
  trig(1, false);
  screen();
  serverPass();
  std::string normal = publish();
  EXPECT_NE(normal.find("\"address\":\"1\",\"state\":0"), std::string::npos) << normal;
}

TEST_F(WebAlarms, AcceptIsCarriedOutByTheControlThreadForSubscribedAlarmsOnly) {
  loadTwoLanguages();
  trig(1, true);
  screen();
  subscribe({"1", "2"});
  publish();
  // Results stand in the order of the addresses. Alarm 7 is not subscribed and is refused, while
  // alarm 2 is subscribed but normal and still gets error 0, so that code does not mean something
  // was acknowledged.
  EXPECT_EQ(accept({"1", "7", "2"}), std::string("{\"result\":[{\"error\":0},") + k301 + ",{\"error\":0}]}");
  // Nothing moves on the server thread: the next alarm pass acknowledges.
  EXPECT_EQ(active(), (std::vector<std::pair<int, int>>{{1, ALRM_ACTIVE}}));
  screen();
  EXPECT_EQ(active(), (std::vector<std::pair<int, int>>{{1, ALRM_ACKED}}));
  // Alarm 2 has no active-list entry of its own: nothing was acknowledged for it.
  EXPECT_EQ(logEvents(), (std::vector<std::pair<int, int>>{{1, ALRM_EV_ACK}, {1, ALRM_EV_ALARM}}));
  serverPass();
  EXPECT_NE(publish().find("\"state\":2"), std::string::npos);

  post("unsubscribealarm", "subscriptionid=" + sub_ + "&" + addresses({"1"}), &s_);
  // The same alarm was accepted above; without its subscription it is now refused.
  EXPECT_EQ(accept({"1"}), std::string("{\"result\":[") + k301 + "]}");
  EXPECT_EQ(post("acceptalarm", "", &s_), "{\"result\":[]}");
}

TEST_F(WebAlarms, TextsArriveAsUtf8ThroughTheCharacterMapAndCutAtAFault) {
  // 16-bit texts: a capital U with diaeresis, characters 256 and 257 of the
  // font table's map, and an unpaired surrogate that ends the text.
  screens::Body fonts(68, 0);
  UTIL_PutDword(fonts.data(), 1);
  // Byte 48 holds the position of the character map, 64. Its two words stand for characters 0x0100
  // and 0x0101 and fill the body to its 68 bytes.
  UTIL_PutDword(fonts.data() + 48, 64);
  UTIL_PutWord(fonts.data() + 64, 0x00C9);
  UTIL_PutWord(fonts.data() + 66, 0x20AC);
  screens::AlarmSection s;
  s.alarms = {{1, "\xDC#$"}, {1, "Ab%cd"}};
  load(s, true, {}, [](screens::Body& strings) {
    // The marks #, $ and % are swapped for 16-bit values that the narrow literals above cannot
    // hold. The walk skips the 8 bytes ahead of the texts and goes word by word, and k + 1 keeps
    // the last read inside the body.
    for (size_t k = 8; k + 1 < strings.size(); k += 2) {
      const uint16_t c = UTIL_GetWord(strings.data() + k);
      if (c == '#') UTIL_PutWord(strings.data() + k, 0x0100);
      if (c == '$') UTIL_PutWord(strings.data() + k, 0x0101);
      if (c == '%') UTIL_PutWord(strings.data() + k, 0xD800);
    }
  }, fonts);
  trig(1, true);
  trig(2, true);
  screen();
  subscribe({"1", "2"});
  std::string p = publish();
  // U+00DC passes unchanged as C3 9C, while the two mapped characters come out as U+00C9 and
  // U+20AC. In the second text 0xD800 has no partner, so "cd" after it is lost.
  EXPECT_NE(p.find("\"eventtext\":{\"0\":\"\xC3\x9C\xC3\x89\xE2\x82\xAC\"}"), std::string::npos) << p;
  EXPECT_NE(p.find("\"eventtext\":{\"0\":\"Ab\"}"), std::string::npos) << p;

  // 8-bit texts: what is not printable ASCII arrives as the byte 0x80, escaped.
  subscribe({"1", "2"}, "unsubscribealarm");
  s.alarms = {{1, "Caf\xE9"}, {1, "Tank"}};
  load(s);
  trig(2, false);
  screen();
  // Both subscriptions were dropped before the new texts were loaded, so this one starts afresh
  // and is told with the 8-bit text.
  subscribe({"1"});
  p = publish();
  EXPECT_NE(p.find("\"eventtext\":{\"0\":\"Caf\\u0080\"}"), std::string::npos) << p;
}

TEST_F(WebAlarms, HistorySubscriptionsTellStateChangesAndDeletedLogEntries) {
  loadTwoLanguages();
  trig(5, true);
  screen();
  EXPECT_EQ(subscribe({"H_5", "H_0", "H_2049", "H", "H_12345"}),
            std::string("{\"result\":[{\"error\":0},") + k301 + "," + k301 + "," + k301 + "," + k301 + "]}");
  std::string first = publish();
  // A history item gives the alarm's group as its priority, 16 here, where a live alarm is told
  // with 0.
  EXPECT_NE(first.find(std::string("\"address\":\"H_5\",\"state\":4,\"priority\":16,") + kAt +
                       ",\"eventtext\":{\"0\":\"Valve\",\"1\":\"Klepp\"}"),
            std::string::npos)
      << first;

  ALRM_AckActAcb(activeOf(5));
  serverPass();
  EXPECT_NE(publish().find("\"address\":\"H_5\",\"state\":2,\"priority\":16"), std::string::npos);

  // The alarm log deletes the entry of the alarm event: the notice waits for
  // the server thread's pass.
  DravoServerState = DRAVO_STATE_RUNNING;
  AlarmAcb* alarmEvent = nullptr;
  // The acknowledgement is also in the log under number 5, so the event state is needed to find
  // the right entry.
  for (AlarmAcb* e = ALRM_GetLogPtr(); e; e = ALRM_Older(e))
    if (e->number == 5 && e->state == ALRM_EV_ALARM) alarmEvent = e;
  ASSERT_NE(alarmEvent, nullptr);
  ALRM_ClrLogAcb(alarmEvent);
  EXPECT_EQ(publish(), "{\"result\":[],\"remaining\":0}");
  serverPass();
  std::string deleted = publish();
  // The notice still carries the group, time and both texts, although the entry has left the log.
  EXPECT_NE(deleted.find(std::string("\"address\":\"H_5\",\"state\":0,\"priority\":16,") + kAt +
                         ",\"eventtext\":{\"0\":\"Valve\",\"1\":\"Klepp\"},\"display\":\"1\""),
            std::string::npos)
      << deleted;
}

TEST_F(WebAlarms, TheLogQueryAnswersOldestFirstWithEventCodesAndEndsWithMoreWhenFull) {
  loadTwoLanguages();
  trig(1, true);
  screen();
  // The first alarm keeps 10:00:00; the later events fall one second after it.
  setClock(2024, 5, 17, 10, 0, 1);
  ALRM_AckActAcb(activeOf(1));
  trig(1, false);
  trig(2, true);
  screen();
  ALRM_ClrActAcb(activeOf(2));
  const std::vector<DravoFilterTerm> alarmLog = {{"type[]", "v", "2"}, {"what[]", "v", "alarm"}, {}};
  std::string log = logQuery(alarmLog);
  // Events oldest first: alarm 1 (code 1), its acknowledge (2), alarm 2, its clear (0).
  const std::string order[] = {"\"state\":1,\"priority\":1,\"address\":\"ALARMS\",\"eventtext\":{\"0\":\"Pump\"",
                               "\"state\":2,\"priority\":1,\"address\":\"ALARMS\",\"eventtext\":{\"0\":\"Pump\"",
                               "\"state\":1,\"priority\":3,\"address\":\"ALARMS\",\"eventtext\":{\"0\":\"Tank\"",
                               "\"state\":0,\"priority\":3,\"address\":\"ALARMS\",\"eventtext\":{\"0\":\"Tank\""};
  size_t at = 0;
  for (const std::string& o : order) {
    // Each search starts behind the previous hit, so the loop proves the order and not just the
    // presence of the events.
    size_t found = log.find(o, at);
    ASSERT_NE(found, std::string::npos) << o << "\n" << log;
    at = found + 1;
  }
  // Dropping the trigger of the acknowledged alarm 1 adds no fifth event.
  EXPECT_EQ(count(log, "\"type\":2"), 4u);
  EXPECT_NE(log.find("{\"type\":2,\"timestamp\":1715940001000,\"state\":2"), std::string::npos) << log;

  // An answer that cannot take them all ends with "more".
  std::string cut = logQuery(alarmLog, 400);
  EXPECT_LT(count(cut, "\"type\":2"), 4u);
  EXPECT_NE(cut.find("],\"more\":\"true\"}"), std::string::npos) << cut;

  // Each list differs from the working one in a single point: no what[], "alarms" for "alarm",
  // type 3 for 2, "w" for "v". The answer is an empty result, not an error.
  for (const auto& terms : {std::vector<DravoFilterTerm>{{"type[]", "v", "2"}, {}},
                            std::vector<DravoFilterTerm>{{"type[]", "v", "2"}, {"what[]", "v", "alarms"}, {}},
                            std::vector<DravoFilterTerm>{{"type[]", "v", "3"}, {"what[]", "v", "alarm"}, {}},
                            std::vector<DravoFilterTerm>{{"type[]", "w", "2"}, {"what[]", "v", "alarm"}, {}}})
    EXPECT_EQ(logQuery(terms), "{\"result\":[]}");
}

TEST(AlarmPriority, IsTheHighestGroupBitCountedFromOne) {
  const std::pair<uint16_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {0x0014, 5}, {0x8000, 16}, {0x8001, 16}};
  // For 0x0014, bits 2 and 4 are set and the higher one gives 4 + 1 = 5. An empty mask gives 1,
  // the same as bit 0 alone.
  for (auto [mask, priority] : cases) EXPECT_EQ(dravo_alarm_priority(mask), priority) << mask;
}

TEST(AlarmState, WebCodesOfTheManagersStates) {
  // The index is the manager's state and the value its web code; no two states share a code.
  const uint32_t codes[] = {4, 5, 2, 1, 0, 3};
  for (uint32_t s = 0; s < 6; ++s) EXPECT_EQ(dravo_alarm_state(s), codes[s]) << s;
}

}  // namespace
