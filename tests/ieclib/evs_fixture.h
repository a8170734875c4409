// Fixture of the event-server tests: the runtime's server block (queues
// 1,024, 0, 8,000 and 16,000 bytes, keys 0) on TCP 9000 in the test's own
// network namespace, served on a manual millisecond clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ieclib/evs/t5_evs.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/t5_events.h"

// The server and its clients; mixed into the fixtures.
class EvsHost {
 public:
  static T5EvsSettings runtimeSettings() { return T5EvsSettings{{1024, 0, 8000, 16000}, 0, T5EVS_PORT}; }
  void openServer(const T5EvsSettings& s = runtimeSettings()) {
    mem = static_cast<uint8_t*>(std::calloc(1, T5Evs_GetMemorySize(s)));
    ASSERT_EQ(T5Evs_Open(mem, s), 0);
  }
  void closeServer() {
    if (!mem) return;
    T5Evs_Close(mem);
    std::free(mem);
    mem = nullptr;
  }
  // One service pass at `now` ms.
  void pass(uint32_t at) {
    now = at;
    T5Evs_Activate(mem, now);
  }
  t5ev::Pump pump() {
    return [this] { T5Evs_Activate(mem, now); };
  }
  // Next frame of a client, parsed.
  std::vector<t5ev::Event> next(t5ev::Socket& c) {
    std::vector<uint8_t> f;
    std::vector<t5ev::Event> ev;
    EXPECT_TRUE(c.frame(pump(), &f));
    EXPECT_TRUE(t5ev::Parse(f, &ev));
    return ev;
  }
  static bool isIdle(const std::vector<t5ev::Event>& ev) {
    return ev.size() == 1 && ev[0].kind == 8 && ev[0].sub == 0 && ev[0].data == std::vector<uint8_t>{9, 1, 1};
  }
  // A client connected and acknowledged with `prefs` (its idle frame read).
  t5ev::Socket client(uint8_t prefs) {
    t5ev::Socket c = t5ev::Connect(T5EVS_PORT);
    EXPECT_TRUE(c.open());
    EXPECT_TRUE(isIdle(next(c)));
    EXPECT_TRUE(c.send(t5ev::Ack(prefs)));
    pass(now);
    prefsOf[c.fd()] = prefs;
    return c;
  }
  // Acknowledges the last frame with the client's own preferences.
  void ack(t5ev::Socket& c) {
    EXPECT_TRUE(c.send(t5ev::Ack(prefsOf[c.fd()])));
    pass(now);
  }
  static std::string text(const t5ev::Event& e) { return std::string(e.data.begin(), e.data.end()); }

  uint8_t* mem = nullptr;
  uint32_t now = 1000;
  std::map<int, uint8_t> prefsOf;
};

class EvsTest : public PanelTest, public EvsHost {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OwnNetworkNamespace());
    PanelTest::SetUp();
  }
  void TearDown() override {
    closeServer();
    PanelTest::TearDown();
  }
};
