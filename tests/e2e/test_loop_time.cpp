// The real controller keeps time however seldom its loop passes: on the
// manual clock, moved by the test in steps, what means time (the screen
// saver) falls due at its moment whether the controller passes once a second
// (an idle controller) or many times a tick (run mode).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint64_t kMs = 1000000;

class LoopTimeE2E : public ::testing::Test {
 protected:
  // A controller on a fresh root, its clock moving until the test halts it,
  // and the programming tool on its first serial port (whose answers need no
  // moving clock, unlike the USB port's).
  void start() {
    host_.reset();
    link_.reset();
    driver_.reset();
    panel_.reset();
    root_.reset();
    root_ = std::make_unique<DevRoot>();
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(*root_, options);
    driver_ = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_->host("/sim/ttySP0"), &link_, &host_), "");
  }

  // Stops the clock, then moves it a step: what the last answer left
  // waiting on the clock gets its moment.
  void halt() {
    driver_->halt();
    panel_->advanceClock(kMs);
  }

  // The manual clock, in nanoseconds.
  uint64_t clock() const {
    uint64_t ns = 0;
    int fd = ::open(root_->host("/sim/clock").c_str(), O_RDONLY);
    if (fd >= 0) {
      if (::pread(fd, &ns, sizeof ns, 0) != sizeof ns) ns = 0;
      ::close(fd);
    }
    return ns;
  }
  // Whether the backlight is off, as the last finished pass left it.
  bool dark() const { return root_->readText("/sys/class/backlight/mxs-bl/brightness") == "0"; }
  // Two register snapshots: the second is taken at the end of a pass that
  // started after the first, so after everything the test did before.
  bool passed() { return !panel_->registers().empty() && !panel_->registers().empty(); }

  void writeSys(int n, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(3072 + 16 * (n - 1), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              pclient::ACK)
        << host_->lastError();
  }

  std::unique_ptr<DevRoot> root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> driver_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(LoopTimeE2E, TheScreenSaverGoesDarkAtItsMinutesWhateverThePassRate) {
  struct Case {
    const char* what;
    bool run;
    int subSteps;  // clock steps in each second, each followed by a moment for passes
  } cases[] = {
      {"mode 0, one pass a second", false, 1},
      {"run mode, a pass every tick or so", true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    if (HasFatalFailure()) return;
    // The clock stands while the tool talks: the packet timers run out only
    // on a tool that stops sending, never on a slow one on a loaded machine.
    driver_->setRate(0);
    if (c.run) {
      LadderImage img = Ladder("END", true);
      tables::App app;
      DownloadTablesAndRun(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}});
      ASSERT_EQ(panel_->sysReg(5), 2);
    }
    // The saver of 5 minutes (system register 186, switched on by 185).
    writeSys(186, 5);
    writeSys(185, 1);
    halt();
    const uint64_t start = clock();
    ASSERT_TRUE(passed());
    ASSERT_FALSE(dark());
    uint64_t darkAt = 0;
    for (int s = 1; s <= 320 && darkAt == 0; ++s) {
      for (int k = 0; k < c.subSteps; ++k) {
        panel_->advanceClock(1000 * kMs / static_cast<uint64_t>(c.subSteps));
        if (c.subSteps > 1) ::usleep(100);
      }
      // Looked at every 10 s, and every second near the moment.
      if (s % 10 != 0 && s < 290) continue;
      ASSERT_TRUE(passed());
      if (dark()) darkAt = clock() - start;
    }
    // Dark within 2 % of 300 s (the step of the observation is 1 s).
    EXPECT_GE(darkAt, 294000 * kMs) << darkAt / kMs << " ms";
    EXPECT_LE(darkAt, 306000 * kMs) << darkAt / kMs << " ms";
  }
}

// Datagram entries age in 100-ms steps of the clock: one pass 400 ms after
// the last use frees an entry of three steps and keeps one of ten, however
// few passes ran in between.
TEST_F(LoopTimeE2E, DatagramsAgeByTheClockNotByThePasses) {
  start();
  if (HasFatalFailure()) return;
  driver_ = std::make_unique<PanelClockDriver>(*panel_, kMs);
  auto create = [&](uint8_t maxAge) {
    pclient::Answer a = host_->request(32, {maxAge, 0x34, 0x12, 100, 0});
    return a.kind == pclient::Answer::Packet && a.data.size() == 1 ? int{a.data[0]} : -1;
  };
  auto readable = [&](int index) {
    return host_->request(34, {static_cast<uint8_t>(index), 0x34, 0x12}).kind == pclient::Answer::Packet;
  };
  const int shortLived = create(3), longLived = create(10);
  ASSERT_GE(shortLived, 0);
  ASSERT_GE(longLived, 0);
  ASSERT_TRUE(readable(shortLived));
  ASSERT_TRUE(readable(longLived));
  halt();
  ASSERT_TRUE(passed());
  panel_->advanceClock(400 * kMs);
  ASSERT_TRUE(passed());
  driver_ = std::make_unique<PanelClockDriver>(*panel_, kMs);
  EXPECT_FALSE(readable(shortLived));
  EXPECT_TRUE(readable(longLived));
}

}  // namespace
