// Change events of a running application, delivered through the event server
// to loopback clients.
#include <cstring>
#include <string>

#include "evs_fixture.h"
#include "iec/t5_map.h"
#include "ieclib/ea/t5_ea.h"
#include "lib_fixture.h"

namespace {

// A decoded variable event. Number, type and index are filled in only for kind 4 with at least
// five data bytes; otherwise they stay 0 and rest holds the whole data.
struct VarEvent {
  uint8_t kind, sub;
  uint16_t number;
  uint8_t type;
  uint16_t index;
  std::vector<uint8_t> rest;  // value and what follows
};

class EaTest : public lib::LibTest, public EvsHost {
 protected:
  void TearDown() override {
    // The server goes before the application. closeServer() does nothing when no server was
    // opened, so this also holds for a test that failed early in begin().
    closeServer();
    lib::LibTest::TearDown();
  }
  // Application and server; clients connect and acknowledge, and a first
  // comparison pass takes their arrival.
  void begin(const std::function<void(t5img::App&)>& tweak = {}) {
    // The order matters: T5EA_Open needs the database that startLib() sets up and the server
    // memory that openServer() allocates.
    startLib(tweak);
    openServer();
    ASSERT_EQ(T5EA_Open(pCode, pDB, mem), 0);
  }
  void compare(uint32_t at) {
    // Finding changes only queues events; the service pass after it sends them. In this order a
    // change reaches the client within the same call.
    T5EA_ManageChangeEvents(pDB, mem);
    pass(at);
  }
  std::vector<VarEvent> events(t5ev::Socket& c) {
    std::vector<VarEvent> out;
    // Reads one frame, drops events of other kinds and acknowledges the frame at the end, so a
    // test that calls next() itself must also call ack().
    for (const t5ev::Event& e : next(c)) {
      if (e.kind != 4 && e.kind != 132) continue;
      VarEvent v{e.kind, e.sub, 0, 0, 0, e.data};
      if (e.kind == 4 && e.data.size() >= 5) {
        // The header is big-endian: two bytes of number, one of type, two of index. The value
        // starts at byte 5.
        v.number = static_cast<uint16_t>(e.data[0] << 8 | e.data[1]);
        v.type = e.data[2];
        v.index = static_cast<uint16_t>(e.data[3] << 8 | e.data[4]);
        v.rest.assign(e.data.begin() + 5, e.data.end());
      }
      out.push_back(v);
    }
    ack(c);
    return out;
  }
  // Values travel in events high byte first, so expected ones are built with this; le() builds the
  // bands, which registration takes low byte first.
  static std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
  }
  static std::vector<uint8_t> le(uint32_t v, size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  }
};

TEST_F(EaTest, RealBandsReportTheValueThatCrossedThem) {
  begin();
  t5ev::Socket c = client(T5EVS_PREF_VAR);
  compare(1000);
  setR(1, 10.0f);
  std::vector<uint8_t> band = le(tic::fbits(0.5f), 4);
  // The same 0.5 serves as the band in both directions. The new item is reported at the next
  // comparison without any change, and that makes 10.0 the reference.
  ASSERT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_REAL, 1, 0, band.data(), band.data(), 0), 1u);
  compare(1100);
  std::vector<VarEvent> ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].sub, 2);
  EXPECT_EQ(ev[0].number, 1);
  EXPECT_EQ(ev[0].type, T5C_REAL);
  EXPECT_EQ(ev[0].index, 1);
  EXPECT_EQ(ev[0].rest, be32(tic::fbits(10.0f)));
  // Both values are 0.4 away from 10.0, one above and one below, and so inside the band.
  for (float v : {10.4f, 9.6f}) {
    setR(1, v);
    compare(1200);
    EXPECT_TRUE(c.drain().empty()) << v;
  }
  // A difference equal to the band already counts: 10.5 - 10.0 is exactly 0.5 in binary floating
  // point.
  setR(1, 10.5f);
  compare(1300);
  ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rest, be32(tic::fbits(10.5f)));
  // 10.9 is 0.9 above the first value but only 0.4 above 10.5, so silence here proves that the
  // reference moved.
  setR(1, 10.9f);  // 10.5 is now the reference
  compare(1400);
  EXPECT_TRUE(c.drain().empty());
}

TEST_F(EaTest, SecondSubscriberGetsTheValueOnce) {
  begin();
  t5ev::Socket c1 = client(T5EVS_PREF_VAR);
  t5ev::Socket c2 = client(T5EVS_PREF_VAR);
  compare(1000);
  setD(2, 42);
  // The second argument is the client's number, counted from 1; no bands are given, so any other
  // value is a change.
  uint32_t item = T5EA_RegisterChangeEvent(pDB, 1, T5C_DINT, 2, 0, nullptr, nullptr, 0);
  ASSERT_EQ(item, 1u);
  compare(1100);
  ASSERT_EQ(events(c1).size(), 1u);
  // A second client on the same variable and number joins the existing item and gets its number
  // back, not a new one.
  EXPECT_EQ(T5EA_RegisterChangeEvent(pDB, 2, T5C_DINT, 2, 0, nullptr, nullptr, 0), item);
  EXPECT_EQ(T5EA_RegisterChangeEvent(pDB, 2, T5C_DINT, 2, 0, nullptr, nullptr, 0), 0u);  // twice
  compare(1200);
  // The late subscriber is sent the current value although it has not changed, and the first
  // client gets no repeat.
  std::vector<VarEvent> ev = events(c2);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rest, be32(42));
  EXPECT_TRUE(c1.drain().empty());
  compare(1300);
  EXPECT_TRUE(c2.drain().empty());
  // Both receive the next change; unsubscribing both frees the item.
  setD(2, 43);
  compare(1400);
  EXPECT_EQ(events(c1).size(), 1u);
  EXPECT_EQ(events(c2).size(), 1u);
  EXPECT_EQ(T5EA_UnregisterChangeEvent(pDB, 1, T5C_DINT, 2, 0), 0);
  // A client that is no longer subscribed gets 1, while the item lives on for the second client.
  EXPECT_EQ(T5EA_UnregisterChangeEvent(pDB, 1, T5C_DINT, 2, 0), 1);
  EXPECT_EQ(T5EA_UnregisterChangeEvent(pDB, 2, T5C_DINT, 2, 0), 0);
  EXPECT_EQ(T5EA_GetCount(pDB), 0);
}

TEST_F(EaTest, EnableEventsFalseStopsStaticEventsOnly) {
  // Each static event names a type, an index and the number it is reported under. It takes an item
  // at start, so the subscription further down becomes item 2.
  begin([](t5img::App& a) { a.staticEvents = t5img::StaticEvents({{T5C_DINT, 3, 77}}); });
  ASSERT_EQ(T5EA_GetCount(pDB), 1);
  setD(3, 5);
  t5ev::Socket c = client(T5EVS_PREF_VAR);
  compare(1000);  // the new client gets the static event
  std::vector<VarEvent> ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].sub, 255);
  EXPECT_EQ(ev[0].number, 77);
  EXPECT_EQ(ev[0].rest, be32(5));
  ASSERT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_DINT, 4, 0, nullptr, nullptr, 0), 2u);
  compare(1100);
  ASSERT_EQ(events(c).size(), 1u);
  // Operand words come result first, so BOOL 2 takes the result and BOOL 1 is the argument.
  set8(1, 0);
  call(156, {2, 1});  // ENABLEEVENTS(FALSE)
  setD(3, 6);
  setD(4, 7);
  compare(1200);
  // Both variables changed, but only the subscribed DINT 4 is reported; the change of DINT 3 is
  // held back, not lost, and arrives after events are enabled again.
  ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].sub, 2);
  EXPECT_EQ(ev[0].rest, be32(7));
  set8(1, 1);
  call(156, {2, 1});  // TRUE: the static value that changed meanwhile is sent
  compare(1300);
  ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].number, 77);
  EXPECT_EQ(ev[0].rest, be32(6));
}

TEST_F(EaTest, ClientWithoutStaticEventsAndDisconnectedSubscriber) {
  begin([](t5img::App& a) { a.staticEvents = t5img::StaticEvents({{T5C_INT, 3, 9}}); });
  t5ev::Socket c = client(T5EVS_PREF_VAR | T5EVS_PREF_NOSTATIC);
  compare(1000);
  EXPECT_TRUE(c.drain().empty());
  ASSERT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_INT, 5, 0, nullptr, nullptr, 0), 2u);
  compare(1100);
  ASSERT_EQ(events(c).size(), 1u);
  c.close();
  pass(1200);
  // Two changes are needed to see the cleanup through: the first is queued for a connection that
  // turns out to be closed, and the second comparison runs after that.
  set16(5, 9);
  compare(1300);  // queued; the send finds the connection closed
  set16(5, 10);
  compare(1400);
  // The subscriber's slot was freed: the subscribed item is gone, the
  // static one stays.
  EXPECT_EQ(T5EA_GetCount(pDB), 1);
  EXPECT_NE(T5EA_Item(pDB, 1)[T5EA_FLAGS] & T5EAF_STATIC, 0);
}

TEST_F(EaTest, LongStringsGoAsKind132ThenKind4Empty) {
  begin();
  t5ev::Socket c = client(T5EVS_PREF_VAR);
  compare(1000);
  // One string is too long for a single kind 4 event and one fits, so a single frame shows both
  // forms.
  setStr(1, std::string(255, 'a'));
  setStr(2, std::string(100, 'b'));
  ASSERT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_STRING, 1, 0, nullptr, nullptr, 0), 1u);
  ASSERT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_STRING, 2, 0, nullptr, nullptr, 0), 2u);
  compare(1100);
  std::vector<VarEvent> ev = events(c);
  ASSERT_EQ(ev.size(), 3u);  // items from the last to the first
  EXPECT_EQ(ev[0].kind, 4);
  EXPECT_EQ(ev[0].number, 2);
  // The length byte and 100 characters.
  ASSERT_EQ(ev[0].rest.size(), 101u);
  EXPECT_EQ(ev[0].rest[0], 100);
  EXPECT_EQ(ev[1].kind, 132);
  // Kind 132 has no number, type or index in front, so events() leaves all its data in rest.
  ASSERT_EQ(ev[1].rest.size(), 255u);  // length byte and 254 characters
  EXPECT_EQ(ev[1].rest[0], 254);
  EXPECT_EQ(ev[2].kind, 4);
  EXPECT_EQ(ev[2].number, 1);
  // The kind 4 event that follows identifies the variable of the long text; its own text is empty,
  // just a length byte of 0.
  EXPECT_EQ(ev[2].rest, std::vector<uint8_t>{0});
  // Same length, other characters: a change (CRC of the text).
  uint8_t* s = rec(2);
  // Skips the maximum and length bytes and replaces character 50 in place, so the length stays 100
  // and only the text differs.
  s[2 + 50] = 'c';
  compare(1200);
  EXPECT_EQ(events(c).size(), 1u);
}

TEST_F(EaTest, RegistrationLimitsAndRefusals) {
  begin();
  EXPECT_EQ(T5EA_RegisterChangeEvent(pDB, 9, T5C_DINT, 1, 0, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(T5EA_RegisterChangeEvent(pDB, 1, 6, 1, 0, nullptr, nullptr, 0), 0u);
  // The fixture has 32 variables per area, so index 500 does not exist.
  EXPECT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_DINT, 500, 0, nullptr, nullptr, 0), 0u);  // no such variable
  EXPECT_EQ(T5EA_UnregisterChangeEvent(pDB, 9, T5C_DINT, 1, 0), 1);
  // Client 0 registers static items. The same variable under a different number needs its own item
  // each time, which fills all 1024 with one variable.
  for (uint32_t i = 1; i <= 1024; ++i)
    ASSERT_EQ(T5EA_RegisterChangeEvent(pDB, 0, T5C_DINT, 1, static_cast<uint16_t>(i), nullptr, nullptr, 0), i);
  EXPECT_EQ(T5EA_RegisterChangeEvent(pDB, 0, T5C_DINT, 1, 1025, nullptr, nullptr, 0), 0u);
  // A full table refuses client subscriptions just as it refuses static items.
  EXPECT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_DINT, 2, 0, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(T5EA_UnregisterChangeEvent(pDB, 0, T5C_DINT, 1, 0), 0);
  // The removal above left room for one item, and the new one again gets the highest number, 1024.
  ASSERT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_DINT, 2, 0, nullptr, nullptr, 0), 1024u);
  // A subscribed item found first refuses the static removal.
  EXPECT_EQ(T5EA_UnregisterChangeEvent(pDB, 0, T5C_DINT, 2, 0), 1);
  // Closing drops the static items along with the subscribed one.
  T5EA_Close(pDB, mem);
  EXPECT_EQ(T5EA_GetCount(pDB), 0);
}

// Bands of the integer types: signed, and unsigned where a downward band
// larger than the last value never triggers.
TEST_F(EaTest, IntegerBands) {
  begin();
  t5ev::Socket c = client(T5EVS_PREF_VAR);
  compare(1000);
  // last is the value at registration, band the limit both up and down, next the value written
  // afterwards, and sent whether that step must be reported. From -5 with band 4, -9 is reported
  // and -8 is not.
  struct Case {
    uint8_t type;
    uint16_t index;
    uint32_t last, band, next;
    bool sent;
  };
  const Case cases[] = {
      {T5C_INT, 1, static_cast<uint16_t>(-5), 4, static_cast<uint16_t>(-9), true},
      {T5C_INT, 2, static_cast<uint16_t>(-5), 4, static_cast<uint16_t>(-8), false},
      {T5C_UINT, 3, 3, 5, 0, false},
      {T5C_UINT, 4, 3, 5, 8, true},
      {T5C_UINT, 5, 65535, 5, 65530, true},
      {T5C_SINT, 6, 127, 5, 128, false},  // a byte 0..255: 128 is not -128
  };
  for (const Case& k : cases) {
    if (k.type == T5C_SINT) set8(k.index, static_cast<uint8_t>(k.last));
    else set16(k.index, static_cast<uint16_t>(k.last));
    // The band has the width of its type: one byte for SINT, two for INT and UINT.
    std::vector<uint8_t> b = le(k.band, k.type == T5C_SINT ? 1 : 2);
    ASSERT_NE(T5EA_RegisterChangeEvent(pDB, 1, k.type, k.index, 0, b.data(), b.data(), 0), 0u);
  }
  compare(1100);
  // Every new item is reported once here, which makes each last value the reference for the second
  // comparison.
  EXPECT_EQ(events(c).size(), std::size(cases));
  for (const Case& k : cases) {
    if (k.type == T5C_SINT) set8(k.index, static_cast<uint8_t>(k.next));
    else set16(k.index, static_cast<uint16_t>(k.next));
  }
  compare(1200);
  std::vector<VarEvent> ev = events(c);
  for (const Case& k : cases) {
    bool got = false;
    // Each case has its own index, so the index alone tells which case an event belongs to.
    for (const VarEvent& e : ev) got |= e.index == k.index;
    EXPECT_EQ(got, k.sent) << int(k.index);
  }
}

TEST_F(EaTest, StatusInformationWithTheChanges) {
  begin([](t5img::App& a) {
    a.mapVsi = true;
    a.map = {{"V", T5C_DINT, 5, 1, 0, 0, 0x200}};
  });
  t5ev::Socket c = client(T5EVS_PREF_VAR | T5EVS_PREF_VSI);
  compare(1000);
  uint8_t* vsi = T5Map_GetVSI(pCode, T5Map_GetByIndex(pDB, pCode, T5C_DINT, 5));
  ASSERT_NE(vsi, nullptr);
  // The first two status words are sent after the value, high byte first; the third and fourth
  // become the event's date and time.
  UTIL_PutDword(vsi, 0x11223344);
  UTIL_PutDword(vsi + 4, 0x55667788);
  UTIL_PutDword(vsi + 8, 0x07EA0101);
  UTIL_PutDword(vsi + 12, 123456);
  setD(5, 9);
  ASSERT_EQ(T5EA_RegisterChangeEvent(pDB, 1, T5C_DINT, 5, 0, nullptr, nullptr, 0), 1u);
  compare(1100);
  std::vector<t5ev::Event> raw = next(c);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].date, 0x07EA0101u);
  EXPECT_EQ(raw[0].time, 123456u);
  // Skips the five header bytes, leaving the four of the value 9 and then the two status words.
  EXPECT_EQ(std::vector<uint8_t>(raw[0].data.begin() + 5, raw[0].data.end()),
            (std::vector<uint8_t>{0, 0, 0, 9, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  ack(c);
  // A value change alone carries no status words; a status change alone does.
  setD(5, 10);
  compare(1200);
  std::vector<VarEvent> ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rest, be32(10));
  // The value stays 10, so only the status word can cause this event. Its 12 bytes are the value's
  // 4 and the status words' 8.
  UTIL_PutDword(vsi + 4, 1);
  compare(1300);
  ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rest.size(), 12u);
}

TEST_F(EaTest, CloseFlushesAndTellsTheClients) {
  begin();
  t5ev::Socket c = client(T5EVS_PREF_VAR | T5EVS_PREF_APP);
  compare(1000);
  ASSERT_NE(T5EA_RegisterChangeEvent(pDB, 1, T5C_DINT, 2, 0, nullptr, nullptr, 0), 0u);
  // Calls the comparison without compare(), whose service pass would send the event before the
  // close.
  T5EA_ManageChangeEvents(pDB, mem);  // queued, not sent yet
  T5EA_Close(pDB, mem);
  pass(1100);
  std::vector<t5ev::Event> ev = next(c);
  // Only the closing notice arrives: the change still queued was discarded by T5EA_Close, not
  // delivered ahead of it.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 1);
  EXPECT_EQ(ev[0].sub, 9);
  EXPECT_EQ(T5EA_GetCount(pDB), 0);
}

}  // namespace
