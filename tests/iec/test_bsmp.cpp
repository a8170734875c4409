// Boolean sampling: counted and timed sampling, trigger edges, start and stop
// delays, a full buffer, commands, the big-endian replies, and indices that
// do not name a BOOL variable.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "iec/t5_bsmp.h"
#include "platform/platform.h"
#include "tic_fixture.h"

namespace {

using namespace tic;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{be16(p)} << 16 | be16(p + 2); }

class SamplingTest : public TicTest {
 protected:
  void SetUp() override {
    TicTest::SetUp();
    start(app({{RET}}));
  }
  // Configuration: flags, period, triggers, delays, variables.
  int configure(uint16_t flags, uint32_t period, uint16_t startTrig, uint16_t stopTrig, uint16_t startDelay,
                uint16_t stopDelay, std::vector<uint16_t> vars) {
    std::vector<uint16_t> s = {flags, static_cast<uint16_t>(period >> 16), static_cast<uint16_t>(period),
                               startTrig, stopTrig, startDelay, stopDelay, 0,
                               static_cast<uint16_t>(vars.size())};
    s.insert(s.end(), vars.begin(), vars.end());
    return T5VMBsmp_Set(pDB, 0, s.data(), static_cast<uint32_t>(s.size()));
  }
  // One cycle of the recorder at millisecond t.
  void at(uint32_t t) {
    UTIL_PutDword(status() + T5ST_CURTIME, t);
    T5VMBsmp_Activate(pDB);
  }
  struct Data {
    uint64_t count;
    uint16_t flags, fill;
    uint32_t date, time;
    std::vector<uint8_t> samples;
  };
  Data data() {
    uint8_t out[922];
    T5VMBsmp_GetData(pDB, 0, out);
    EXPECT_EQ(be16(out), 920);
    return {uint64_t{be32(out + 2)} << 32 | be32(out + 6), be16(out + 10), be16(out + 12), be32(out + 14),
            be32(out + 18), std::vector<uint8_t>(out + 22, out + 922)};
  }
  uint32_t t_ = 1000;
  void cycles(int n) {
    for (int i = 0; i < n; ++i) at(t_ += 10);
  }
};

TEST_F(SamplingTest, CountedFromTheFirstCycleUntilTheBufferIsFullOrRoundAgain) {
  v8(1) = 1;
  ASSERT_EQ(configure(0x000B, 0, 0, 0, 0, 0, {1, 2, 3}), 0);
  v8(3) = 1;
  cycles(899);
  v8(1) = 0;
  cycles(5);
  Data d = data();
  EXPECT_EQ(d.count, 900u);
  EXPECT_EQ(d.fill, 900);
  EXPECT_EQ(d.flags, 0x0000B | T5BSMP_FILLED | T5BSMP_STARTED);
  EXPECT_EQ(d.samples[0], 0x05);
  EXPECT_EQ(d.samples[899], 0x04);

  v8(1) = 1;
  ASSERT_EQ(configure(0x0003, 0, 0, 0, 0, 0, {1}), 0);
  cycles(900);
  v8(1) = 0;
  cycles(1);
  d = data();
  EXPECT_EQ(d.count, 901u);
  EXPECT_EQ(d.fill, 1);
  EXPECT_EQ(d.samples[0], 0) << "the 901st over the oldest";
  EXPECT_EQ(d.samples[1], 1);
  EXPECT_TRUE(d.flags & T5BSMP_FILLED);
  EXPECT_TRUE(d.flags & T5BSMP_SAMPLING);
}

TEST_F(SamplingTest, EdgesAndDelaysInCountedMode) {
  // A rising start trigger already true at configuration waits for its next rise.
  v8(4) = 1;
  ASSERT_EQ(configure(0x0001, 0, 4, 0, 0, 0, {1}), 0);
  cycles(3);
  EXPECT_EQ(data().count, 0u);
  v8(4) = 0;
  cycles(1);
  v8(4) = 1;
  cycles(1);
  EXPECT_EQ(data().count, 1u) << "sampled in the cycle that saw the edge";

  // Start delay 3: the first sample in the third cycle after the edge.
  ASSERT_EQ(configure(0x0001, 0, 4, 0, 3, 0, {1}), 0);
  v8(4) = 0;
  cycles(1);
  v8(4) = 1;
  cycles(1);  // the edge
  cycles(2);
  EXPECT_EQ(data().count, 0u);
  cycles(1);
  EXPECT_EQ(data().count, 1u);

  // Falling stop trigger with delay 5: exactly five more samples.
  v8(5) = 1;
  ASSERT_EQ(configure(0x0023, 0, 0, 5, 0, 5, {1}), 0);
  cycles(4);
  v8(5) = 0;
  cycles(1);  // the stop edge, sample 5
  cycles(10);
  Data d = data();
  EXPECT_EQ(d.count, 10u);
  EXPECT_FALSE(d.flags & T5BSMP_SAMPLING);
  EXPECT_NE(d.date, 0u) << "stop date recorded";

  // A stopped recorder needs a new configuration.
  T5VMBsmp_Ctl(pDB, 0, 1);
  cycles(3);
  EXPECT_EQ(data().count, 10u);
}

TEST_F(SamplingTest, TimedSamplingAndItsDelaysCountMilliseconds) {
  ASSERT_EQ(configure(0x0001, 100, 4, 0, 2, 0, {1}), 0);
  t_ = 5000;
  v8(4) = 1;
  at(t_);  // edge: 200 ms delay from here
  std::vector<uint32_t> taken;
  uint64_t last = 0;
  for (int i = 0; i < 20; ++i) {
    at(t_ += 30);
    if (data().count != last) taken.push_back(t_ - 5000);
    last = data().count;
  }
  // The delay ends at 210 ms; samples then every 100 ms or more on 30-ms cycles.
  EXPECT_EQ(taken, (std::vector<uint32_t>{330, 450, 570}));

  // Across midnight.
  ASSERT_EQ(configure(0x0003, 100, 0, 0, 0, 0, {1}), 0);
  UTIL_PutDword(status() + T5ST_CURTIME, 86399950);
  ASSERT_EQ(configure(0x0003, 100, 0, 0, 0, 0, {1}), 0);
  at(86399990);
  EXPECT_EQ(data().count, 0u);
  at(50);
  EXPECT_EQ(data().count, 1u);
}

TEST_F(SamplingTest, CommandsRepliesAndIndicesOutsideTheTable) {
  ASSERT_EQ(configure(0x0001, 0x00012345, 2, 3, 4, 5, {1, 2, 3, 4, 5, 6, 7, 1, 2}), 0);
  uint8_t s[32];
  T5VMBsmp_GetSettings(pDB, 0, s);
  const uint8_t expected[32] = {0, 30, 0, 1, 0, 1, 0x23, 0x45, 0, 4, 0, 5, 0, 2, 0, 3,
                                0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 1};
  EXPECT_EQ(std::vector<uint8_t>(s, s + 32), std::vector<uint8_t>(expected, expected + 32)) << "at most 8 taken";

  // Commands: start, stop with its date; reading while sampling stamps the read.
  ASSERT_EQ(configure(0x0001, 0, 0, 0, 0, 0, {1}), 0);
  T5VMBsmp_Ctl(pDB, 0, 1);
  cycles(2);
  EXPECT_EQ(data().count, 2u);
  timeval tv{1700000000, 0};
  PLAT_SetTimeOfDay(&tv);
  uint32_t first = data().date;
  tv.tv_sec += 3 * 86400;
  PLAT_SetTimeOfDay(&tv);
  EXPECT_EQ(data().date, first + 3) << "stamped by the read";
  T5VMBsmp_Ctl(pDB, 0, 0);
  tv.tv_sec += 86400;
  PLAT_SetTimeOfDay(&tv);
  EXPECT_EQ(data().date, first + 3) << "stopped: the stop's date stays";

  // An index outside the 8-bit table refuses the configuration.
  for (auto vars : {std::vector<uint16_t>{1, 8}, std::vector<uint16_t>{200}}) {
    ASSERT_EQ(configure(0x0003, 0, 0, 0, 0, 0, vars), 1);
    T5VMBsmp_GetSettings(pDB, 0, s);
    EXPECT_EQ(be16(s + 2), 0) << "record cleared";
    cycles(1);
    EXPECT_EQ(data().count, 0u);
  }
  EXPECT_EQ(configure(0x0003, 0, 9, 0, 0, 0, {1}), 1) << "start trigger";
  EXPECT_EQ(configure(0x0003, 0, 0, 8, 0, 0, {1}), 1) << "stop trigger";
}

}  // namespace
