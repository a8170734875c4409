// The programming-command client on a scripted port: frames it stuffs, the
// replies it takes, its waits on the manual clock, and a port it may not take.
#include <deque>
#include <vector>

#include "comm/ocb.h"
#include "comm/talk.h"
#include "core/protocol/cmd.h"
#include "core/services/timer.h"
#include "data/dpram.h"
#include "data/mcmd.h"
#include "devices/vcomm.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"

namespace {

// The port driver's hooks carry no context argument, so the bytes they take and hand out live in
// these globals; SetUp clears them, so no test sees another's.
std::vector<uint8_t> g_stuffed;
std::deque<uint8_t> g_replies;
int g_intercept;

void setIntrcpt(int on) { g_intercept = on; }
void stuffRx(uint8_t b) { g_stuffed.push_back(b); }
// Hands out one scripted byte a call and answers 0 once the script is empty, which the client sees
// as a silent port.
int drainTx(uint8_t* b) {
  if (g_replies.empty()) return 0;
  *b = g_replies.front();
  g_replies.pop_front();
  return 1;
}

// Held in 64 bits because five seconds, 5000000000 ns, do not fit in 32.
uint64_t nowNs() {
  struct timespec ts;
  PLAT_ClockGetMonotonic(&ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

class McmdClient : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    Dpram_Init();
    Cmd_Init();
    port_ = std::make_unique<FakePort>(0);
    Vcomm_Drv[0].SetIntrcpt = setIntrcpt;
    Vcomm_Drv[0].StuffRx = stuffRx;
    Vcomm_Drv[0].DrainTx = drainTx;
    g_stuffed.clear();
    g_replies.clear();
    g_intercept = 0;
  }
  void TearDown() override {
    // Some tests end with the client still open; it has to close while the port and its hooks
    // exist.
    if (MCMD_IsOpen()) MCMD_Close();
    port_.reset();
    PanelTest::TearDown();
  }
  std::unique_ptr<FakePort> port_;
};

TEST_F(McmdClient, FramesCarryTheirCheckByteAndAnUnansweredCommandTimesOutAfterFiveSeconds) {
  ASSERT_EQ(MCMD_Init(5), 0);
  EXPECT_EQ(g_intercept, 1);
  uint8_t lock[4] = {5, 1, 232, 253};
  const uint64_t start = nowNs();
  EXPECT_EQ(MCMD_SendCmd(25, 4, lock, 4), MCMD_TIMEOUT);
  const uint64_t waited = nowNs() - start;
  // The check byte brings the frame's sum to 0 modulo 256: 25 + 4 + 5 + 1 + 232 + 253 = 520, which
  // leaves 8, and 256 - 8 = 248.
  EXPECT_EQ(g_stuffed, (std::vector<uint8_t>{25, 4, 5, 1, 232, 253, 248}));
  EXPECT_GE(waited, 5000000000ull);
  EXPECT_LT(waited, 5100000000ull);

  // A data-reply command waits as long.
  uint8_t version[8] = {5};
  EXPECT_EQ(MCMD_SendCmd(8, 1, version, sizeof version), MCMD_TIMEOUT);
  MCMD_Close();
  EXPECT_EQ(g_intercept, 0);
}

TEST_F(McmdClient, DataRepliesAreCheckedAndKeptInsideTheirDestination) {
  ASSERT_EQ(MCMD_Init(1), 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    int result;
    std::vector<uint8_t> stored;
  } cases[] = {
      // 255 + 3 + 1 + 2 + 3 = 264: check 0 - 8 = 248.
      {"good", {255, 3, 1, 2, 3, 248}, MCMD_DATA, {1, 2, 3, 0xEE}},
      {"bad check", {255, 3, 1, 2, 3, 247}, MCMD_BAD_CHECK, {1, 2, 3, 0xEE}},
      {"single byte", {15}, 15, {1, 0xEE, 0xEE, 0xEE}},
      // Six bytes for a room of four: the rest is never stored.
      {"too long", {255, 6, 1, 2, 3, 4, 5, 6, static_cast<uint8_t>(0 - (255 + 6 + 21))}, MCMD_OVERFLOW,
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same buffer carries the command's one byte out and the reply in, so a single-byte reply
    // leaves its 1 untouched. The client is told of four bytes; the last two are guards that an
    // overlong reply must not reach.
    uint8_t buffer[6] = {1, 0xEE, 0xEE, 0xEE, 0xEE, 0x55};
    g_replies.assign(c.reply.begin(), c.reply.end());
    EXPECT_EQ(MCMD_SendCmd(8, 1, buffer, 4), c.result);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), c.stored);
    EXPECT_EQ(buffer[4], 0xEE);
    EXPECT_EQ(buffer[5], 0x55);
  }
}

TEST_F(McmdClient, APortHeldByTheLadderIsLeftAlone) {
  ASSERT_EQ(Talk_Override(ProgrammingPort), 1);
  // Refused before the intercept is switched on; the same call succeeds after the release, so the
  // ladder's hold was the only obstacle.
  EXPECT_EQ(MCMD_Init(1), CFM_PORT_LADDER);
  EXPECT_EQ(g_intercept, 0);
  EXPECT_FALSE(MCMD_IsOpen());
  Talk_Release(ProgrammingPort);
  EXPECT_EQ(MCMD_Init(1), 0);
}

}  // namespace
