// External variables of a redundant pair when the producers' clocks go back:
// the real `panel` consumes event 1 from two event servers of the test's own
// (scripted producers on loopback), time-arbitrated. At the end of summer
// time, or a clock set back on both, every event both send is older than the
// last one taken from the other; the pair must go on delivering, not hold
// the value until the old time comes round again.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_events.h"
#include "support/t5_image.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t kDint = 2, kInt = 11;
constexpr uint8_t kValue = 1, kStatus = 2;
constexpr uint32_t kDate = 2026u << 16 | 10u << 8 | 25u;  // 25 October 2026

// Milliseconds of the day of hh:mm:ss.ms.
constexpr uint32_t At(uint32_t h, uint32_t m, uint32_t s, uint32_t ms = 0) {
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

t5ev::Event Static(uint16_t number, int32_t value, uint32_t time) {
  const auto u = static_cast<uint32_t>(value);
  return t5ev::Event{4, 255, 0, kDate, time,
                     t5ev::StaticData(number, kDint, 9,
                                      {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                                       static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)})};
}

// A scripted producer: the connection starts with an answer of the
// producer's, and every 14-byte request of the consumer is owed one more.
// An owed answer is the next frame the test queued; the consumer's clock
// stands, so its wait for an answer never ends the connection.
class Producer {
 public:
  explicit Producer(t5ev::Socket s) : s_(std::move(s)) {
    t_ = std::thread([this] { run(); });
  }
  ~Producer() {
    stop_ = true;
    t_.join();
  }
  bool open() const { return s_.open(); }
  void queue(const std::vector<t5ev::Event>& events) {
    std::lock_guard<std::mutex> l(m_);
    frames_.push_back(t5ev::Frame(events));
  }
  // Frames queued and not yet sent.
  size_t waiting() {
    std::lock_guard<std::mutex> l(m_);
    return frames_.size();
  }

 private:
  void run() {
    size_t received = 0, owed = 1;
    while (!stop_) {
      pollfd p{s_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        uint8_t buf[256];
        const ssize_t n = ::recv(s_.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return;
        if (n > 0) received += static_cast<size_t>(n);
      }
      for (; received >= 14; received -= 14) ++owed;
      if (!owed) continue;
      std::vector<uint8_t> f;
      {
        std::lock_guard<std::mutex> l(m_);
        if (!frames_.empty()) {
          f = frames_.front();
          frames_.erase(frames_.begin());
        }
      }
      if (f.empty()) continue;
      if (!s_.send(f)) return;
      --owed;
    }
  }

  t5ev::Socket s_;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> frames_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

class IecExtVarClockJumpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  }
  // The consumer on a clock of the test's: it runs for the download, then
  // stands.
  void startConsumer(const t5img::App& app) {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &tool_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*tool_, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
    clock_->setRate(0);
  }
  int64_t dint(uint32_t index) { return static_cast<int32_t>(ReadIecBytes(*tool_, 2, index, 32)); }
  // The consumer's open connection to a producer's listener (one it closed
  // already passed over), or none yet.
  static t5ev::Socket take(t5ev::Listener& l) {
    t5ev::Socket s = l.accept(nullptr, 1);
    if (!s.open()) return s;
    uint8_t byte;
    const ssize_t got = ::recv(s.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) s.close();
    return s;
  }
  // The consumer's connections to both producers: its clock moves half a
  // second at a look until both have come (it connects 3 s after its start,
  // and both connections are opened in the same pass).
  void acceptBoth(t5ev::Listener& a, t5ev::Listener& b, t5ev::Socket* sa, t5ev::Socket* sb) {
    PanelProcess::waitFor([&] {
      if (!sa->open()) *sa = take(a);
      if (!sb->open()) *sb = take(b);
      if (sa->open() && sb->open()) return true;
      panel_->advanceClock(500000000);
      return false;
    });
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> tool_;
};

// Both producers deliver event 1 into DINT 2; the first also event 2 into
// DINT 4, which has no partner and so is never arbitrated: its arrival shows
// that what the first sent before it has been taken.
TEST_F(IecExtVarClockJumpE2E, PairGoesOnWhenBothProducersClocksGoBack) {
  t5ev::Listener a, b;
  t5img::App app;
  app.init16 = {{1, 99}, {3, 99}};
  t5img::EaxTables(app, {{.port = a.port(),
                          .flags = 0x10,
                          .vars = {{kInt, kStatus, 1}, {kDint, kValue, 2, 1}, {kDint, kValue, 4, 2}}},
                         {.port = b.port(), .flags = 0x20, .vars = {{kInt, kStatus, 3}, {kDint, kValue, 2, 1}}}});
  ASSERT_NO_FATAL_FAILURE(startConsumer(app));
  t5ev::Socket sa, sb;
  acceptBoth(a, b, &sa, &sb);
  Producer pa(std::move(sa)), pb(std::move(sb));
  ASSERT_TRUE(pa.open() && pb.open()) << panel_->output();
  // The consumer's value once the producer's queued frame has gone.
  auto after = [&](Producer& p, const std::vector<t5ev::Event>& events) {
    p.queue(events);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return p.waiting() == 0; })) << "the consumer asks for nothing";
  };
  auto until = [](const std::function<bool()>& p) { return PanelProcess::waitFor(p); };

  // Summer time: both deliver, the second a little after the first.
  after(pa, {Static(1, 10, At(2, 59, 58))});
  ASSERT_TRUE(until([&] { return dint(2) == 10; })) << dint(2);
  after(pb, {Static(1, 11, At(2, 59, 59))});
  ASSERT_TRUE(until([&] { return dint(2) == 11; })) << dint(2);

  // 03:00 summer time is 02:00 winter time: both clocks go back an hour.
  after(pa, {Static(1, 12, At(2, 0, 0, 500)), Static(2, 0x55, At(2, 0, 0, 500))});
  ASSERT_TRUE(until([&] { return dint(4) == 0x55; })) << dint(4);
  EXPECT_EQ(dint(2), 12) << "the first producer's value after the change";
  after(pb, {Static(1, 13, At(2, 0, 1))});
  EXPECT_TRUE(until([&] { return dint(2) == 13; })) << "the second producer's value after the change: " << dint(2);

  // Arbitration holds on the new time: a value of the first older than the
  // second's last is passed over.
  after(pa, {Static(1, 14, At(2, 0, 0, 800)), Static(2, 0x66, At(2, 0, 0, 800))});
  ASSERT_TRUE(until([&] { return dint(4) == 0x66; })) << dint(4);
  EXPECT_EQ(dint(2), 13);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
