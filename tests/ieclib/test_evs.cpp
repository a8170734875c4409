// Event server on TCP 9000 against real loopback clients.
#include <string>

#include "evs_fixture.h"

using t5ev::Event;

TEST_F(EvsTest, SizeOfTheRuntimeSettingsAndRoundedQueues) {
  EXPECT_EQ(T5Evs_GetMemorySize(runtimeSettings()), 209868u);
  EXPECT_EQ(T5Evs_GetMemorySize(T5EvsSettings{{1, 9, 0, 16}, 0, 1}), 44u + 8u * (1204u + 8u + 16u + 0u + 16u));
}

TEST_F(EvsTest, IdleFrameAtConnectAndAfterTwoSecondsQuiet) {
  openServer();
  t5ev::Socket c = client(T5EVS_PREF_APP | T5EVS_PREF_VAR);
  EXPECT_EQ(T5Evs1_Prefs(T5Evs_Client(mem, 0)), T5EVS_PREF_APP | T5EVS_PREF_VAR);
  pass(3000);  // 2,000 ms since the idle frame started: not more
  EXPECT_TRUE(c.drain().empty());
  pass(3001);
  std::vector<Event> ev = next(c);
  EXPECT_TRUE(isIdle(ev));
  EXPECT_EQ(ev[0].client, 1);
}

TEST_F(EvsTest, UnacknowledgedClientDroppedAfter3000msEventsKept) {
  openServer();
  t5ev::Socket c = client(T5EVS_PREF_APP);
  pass(1100);
  T5Evs_OnAppStart(mem, "Demo");
  std::vector<Event> ev = next(c);  // started at 1,100 ms
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 1);
  EXPECT_EQ(ev[0].sub, 5);
  EXPECT_EQ(text(ev[0]), "Demo");
  pass(4100);
  EXPECT_EQ(T5Evs_GetNbClient(mem), 1);
  pass(4101);
  EXPECT_EQ(T5Evs_GetNbClient(mem), 0);
  EXPECT_TRUE(c.closedByPeer(pump()));
  // The slot's queue still holds the event: the next client of the slot
  // receives it after its acknowledgement.
  EXPECT_GT(T5Evs1_QueueUsed(T5Evs_Client(mem, 0), 1), 0u);
  t5ev::Socket again = client(T5EVS_PREF_APP);
  ev = next(again);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].sub, 5);
  ASSERT_TRUE(again.send(t5ev::Ack(T5EVS_PREF_APP)));
  pass(now);
  EXPECT_EQ(T5Evs1_QueueUsed(T5Evs_Client(mem, 0), 1), 0u);
}

TEST_F(EvsTest, LostEventsReportedAsKindOneNotices) {
  openServer();
  t5ev::Socket c = client(T5EVS_PREF_APP | T5EVS_PREF_K2 | T5EVS_PREF_TRACE);
  uint8_t* cl = T5Evs_Client(mem, 0);
  // Queue 2 has no room with the runtime's settings: every kind 2 is lost.
  EXPECT_EQ(T5Evs_Event(mem, 2, 0, 0, nullptr), 1);
  EXPECT_EQ(T5Evs_Event(mem, 2, 0, 0, nullptr), 1);
  EXPECT_EQ(T5Evs1_QueueLost(cl, 2), 2);
  // Queue 1 (1,024 bytes) overflows with application events of 20 bytes.
  for (int i = 0; i < 60; ++i) T5Evs_OnAppStart(mem, "Application1");
  EXPECT_EQ(T5Evs1_QueueLost(cl, 1), 60 - 1024 / 24);
  pass(1100);
  std::vector<Event> ev = next(c);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, 1);
  EXPECT_EQ(ev[0].sub, 1);
  EXPECT_TRUE(ev[0].data.empty());
  EXPECT_EQ(ev[1].kind, 1);
  EXPECT_EQ(ev[1].sub, 2);
  EXPECT_EQ(ev[2].sub, 5);
  // After the acknowledgement the counts drop by what was reported.
  T5Evs_Event(mem, 2, 0, 0, nullptr);
  ASSERT_TRUE(c.send(t5ev::Ack(T5EVS_PREF_APP | T5EVS_PREF_K2)));
  pass(1100);
  EXPECT_EQ(T5Evs1_QueueLost(cl, 1), 0);
  EXPECT_EQ(T5Evs1_QueueLost(cl, 2), 1);
}

TEST_F(EvsTest, NinthConnectionClosedAtOnce) {
  openServer();
  std::vector<t5ev::Socket> clients;
  for (int i = 0; i < 9; ++i) clients.push_back(t5ev::Connect(T5EVS_PORT));
  pass(1000);
  EXPECT_EQ(T5Evs_GetNbClient(mem), 8);
  int idle = 0, closed = 0;
  for (auto& c : clients) {
    std::vector<uint8_t> f;
    if (c.frame(nullptr, &f, 50)) {
      std::vector<Event> ev;
      idle += t5ev::Parse(f, &ev) && isIdle(ev);
    } else {
      closed += c.closedByPeer(nullptr, 50);
    }
  }
  EXPECT_EQ(idle, 8);
  EXPECT_EQ(closed, 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(T5Evs1_State(T5Evs_Client(mem, i)), T5EVS_WAITACK);
}

TEST_F(EvsTest, TraceOf300CharactersSentAs255) {
  openServer();
  t5ev::Socket c = client(T5EVS_PREF_TRACE);
  T5Evs_Trace(mem, std::string(300, 'x').c_str());
  pass(1100);
  std::vector<Event> ev = next(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 8);
  EXPECT_EQ(ev[0].sub, 1);
  EXPECT_EQ(text(ev[0]), std::string(255, 'x'));
}

TEST_F(EvsTest, BadAcknowledgementsSendTheEventsAgain) {
  openServer();
  t5ev::Socket c = client(T5EVS_PREF_APP);
  T5Evs_OnAppStop(mem, "Demo");
  pass(1100);
  ASSERT_EQ(next(c).size(), 1u);
  // A header announcing more than the 1,024-byte buffer, with 30 bytes
  // behind it: the bytes are dropped and the same event comes again.
  std::vector<uint8_t> big(34, 0x55);
  big[0] = 'T';
  big[1] = '5';
  big[2] = 0x07;
  big[3] = 0xD0;
  ASSERT_TRUE(c.send(big));
  pass(1200);
  std::vector<Event> ev = next(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].sub, 6);
  // Not a frame at all; then a frame of another kind.
  ASSERT_TRUE(c.send({'X', 'Y', 0, 6, 18, 1, 0, 0, 0, 0}));
  pass(1300);
  EXPECT_EQ(next(c).size(), 1u);
  std::vector<uint8_t> other = t5ev::Ack(T5EVS_PREF_APP);
  other[4] = 19;
  ASSERT_TRUE(c.send(other));
  pass(1400);
  EXPECT_EQ(next(c).size(), 1u);
  EXPECT_EQ(T5Evs_GetNbClient(mem), 1);
  ASSERT_TRUE(c.send(t5ev::Ack(T5EVS_PREF_APP)));
  pass(1500);
  EXPECT_EQ(T5Evs1_QueueUsed(T5Evs_Client(mem, 0), 1), 0u);
}

TEST_F(EvsTest, AcknowledgementKeyAndFrameSize) {
  T5EvsSettings s = runtimeSettings();
  s.keys = 7;
  openServer(s);
  t5ev::Socket c = t5ev::Connect(T5EVS_PORT);
  ASSERT_TRUE(isIdle(next(c)));
  // A key no queue holds gives no preferences.
  ASSERT_TRUE(c.send(t5ev::Ack(0xFF, 8)));
  pass(1000);
  EXPECT_EQ(T5Evs1_Prefs(T5Evs_Client(mem, 0)), 0);
  pass(3001);
  ASSERT_TRUE(isIdle(next(c)));
  // Maximum frame 100: at most 100 bytes per frame, the rest follows.
  ASSERT_TRUE(c.send(t5ev::Ack(T5EVS_PREF_APP | T5EVS_PREF_NOACK, 7, 100)));
  pass(3001);
  for (int i = 0; i < 6; ++i) T5Evs_OnAppStart(mem, "Application");
  std::vector<uint8_t> f;
  int frames = 0, events = 0;
  while (c.frame(pump(), &f, 20)) {
    std::vector<Event> ev;
    ASSERT_TRUE(t5ev::Parse(f, &ev));
    EXPECT_LT(f.size(), 100u);
    ++frames;
    events += static_cast<int>(ev.size());
  }
  // With 0x20 the frames follow one another without acknowledgements.
  EXPECT_EQ(events, 6);
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(T5Evs1_QueueUsed(T5Evs_Client(mem, 0), 1), 0u);
}

TEST_F(EvsTest, QueueingRules) {
  T5EvsSettings s = runtimeSettings();
  s.port = 0;
  uint8_t block[1204 + 1024 + 8000 + 16000] = {};
  ASSERT_EQ(T5Evs1_Open(block, s), 0);
  std::vector<uint8_t> ack = t5ev::Ack(T5EVS_PREF_VAR | T5EVS_PREF_NOSTATIC);
  ASSERT_EQ(T5EvsFrm_GetAck(block, ack.data(), static_cast<uint32_t>(ack.size())), 1);
  std::vector<uint8_t> data(256, 1);
  EXPECT_EQ(T5Evs1_EventDT(block, 132, 2, 255, data.data(), 1, 2), 0);
  EXPECT_EQ(T5Evs1_EventDT(block, 132, 2, 256, data.data(), 1, 2), 1);  // length byte would wrap
  EXPECT_EQ(T5Evs1_QueueUsed(block, 3), 12u + 255u);
  EXPECT_EQ(T5Evs1_EventDT(block, 4, 255, 3, data.data(), 1, 2), 0);  // static: not wanted
  EXPECT_EQ(T5Evs1_EventDT(block, 8, 1, 3, data.data(), 1, 2), 0);    // kind not wanted
  EXPECT_EQ(T5Evs1_EventDT(block, 16, 1, 3, data.data(), 1, 2), 0);   // not wanted either
  EXPECT_EQ(T5Evs1_QueueUsed(block, 3), 12u + 255u);
  // Key 0 matches queue 1: the flags are taken whole.
  std::vector<uint8_t> k = t5ev::Ack(0x0F);
  EXPECT_EQ(T5EvsFrm_GetAck(block, k.data(), 9), 0);  // short
  EXPECT_EQ(T5EvsFrm_GetAck(block, k.data(), 10), 1);
  EXPECT_EQ(T5Evs1_Prefs(block), 0x0F);
  T5Evs1_Close(block);
}
