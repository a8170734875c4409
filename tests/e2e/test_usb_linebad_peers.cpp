// The USB device port of the real `panel` process when its host goes away
// without a suspend: the gadget hangs its line up (here: the test's own
// pseudo-terminal, linked as the device, has its master closed). The loop must
// not spin on the dead line, a request the host left half-way must not hold
// the programming link, and the port must serve the host again once the
// gadget's line is back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/loop_trace.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

const char* const kSuspendFlag = "/sys/devices/platform/fsl-usb2-udc/gadget/suspended";

// The host end of a pseudo-terminal the test makes; its slave is the line
// the controller opens as /dev/ttyGS0.
class HostEnd : public pclient::Transport {
 public:
  HostEnd() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0 || ::ptsname_r(fd_, name, sizeof name) != 0) {
      close();
      return;
    }
    slave_ = name;
  }
  ~HostEnd() override { close(); }
  using pclient::Transport::send;
  const std::string& slave() const { return slave_; }
  // The host leaves: the line is hung up for whoever holds it.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      struct pollfd p = {fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }
  int receive(int timeoutMs) override {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    uint8_t b;
    return ::read(fd_, &b, 1) == 1 ? b : -1;
  }
  void discardInput() override {
    uint8_t sink[256];
    while (::read(fd_, sink, sizeof sink) > 0) {
    }
  }

 private:
  int fd_ = -1;
  std::string slave_;
};

class UsbLineBadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    root_.put(kSuspendFlag, "0\n");
    root_.mkdirs("/dev");
    host_ = std::make_unique<HostEnd>();
    ASSERT_FALSE(host_->slave().empty());
    plug(*host_);
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&netLink_, &net_), "");
  }
  // The gadget's line is now the slave of `end`.
  void plug(const HostEnd& end) {
    const std::string dev = root_.host("/dev/ttyGS0");
    ::unlink(dev.c_str());
    ASSERT_EQ(::symlink(end.slave().c_str(), dev.c_str()), 0);
  }
  // The controller's descriptors of the pseudo-terminal slave `name`.
  std::vector<int> heldLine(const std::string& name) const {
    std::vector<int> fds;
    const std::string dir = "/proc/" + std::to_string(panel_->pid()) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
      char seen[256] = {};
      if (::readlink((dir + std::to_string(fd)).c_str(), seen, sizeof seen - 1) > 0 && std::string(seen) == name)
        fds.push_back(fd);
    }
    return fds;
  }
  static pclient::Answer nodeId(pclient::Transport& t) {
    pclient::Client c(t, 0, 1);
    c.setTimeout(kHungMs);
    t.discardInput();
    return c.request(9, {}, true);
  }

  DevRoot root_;
  std::unique_ptr<HostEnd> host_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> netLink_;
  std::unique_ptr<pclient::Client> net_;
};

// The host leaves half-way through a request. The waits of the loop do not
// keep ending on the dead line, the network host is served at once, and a
// host on the gadget's next line is answered.
TEST_F(UsbLineBadE2E, AHungUpLineNeitherSpinsTheLoopNorHoldsTheLinkAndComesBack) {
  ASSERT_EQ(nodeId(*host_).kind, pclient::Answer::Packet) << "the USB host is served";
  const std::vector<int> fds = heldLine(host_->slave());
  ASSERT_EQ(fds.size(), 1u) << "the controller holds the USB line once";
  // Command, length 1 and no more.
  std::vector<uint8_t> half = pclient::Frame(26, {1}, 0);
  half.resize(2);
  ASSERT_TRUE(host_->send(half));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return net_->request(9, {}, true).is(pclient::BUSY); }))
      << "the half request holds the link";

  // The device path leads to the gadget's next line from now on; the host
  // leaves the one the controller holds.
  HostEnd back;
  ASSERT_FALSE(back.slave().empty());
  plug(back);
  ControlThreadTrace trace(panel_->pid(), root_.host("/sim/loop.strace"));
  ASSERT_TRUE(trace.waitsSeen(5));
  const size_t mark = trace.trace().size();
  host_->close();
  // The network host has the link long before the packet time-out (half a
  // second) could end the half request: the clock moves a hundredth of real
  // time.
  clock_ = std::make_unique<PanelClockDriver>(*panel_, 10000);
  // (A request that came before the controller looked at the line again is
  // still told the link is busy.)
  EXPECT_TRUE(PanelProcess::waitFor([&] { return net_->request(9, {}, true).kind == pclient::Answer::Packet; }))
      << "the host that hung up still holds the link";
  ASSERT_TRUE(trace.waitsSeen(mark + 200));
  trace.stop();
  const std::vector<std::string> t = trace.trace();
  size_t woken = 0, waits = 0;
  for (size_t i = mark; i < t.size(); ++i) {
    if (!IsWait(t[i])) continue;
    ++waits;
    woken += ReportsInput(t[i], fds[0]);
  }
  EXPECT_LE(woken, 4u) << woken << " of " << waits << " waits ended on the hung-up line";

  // The host comes back on the gadget's next line, and is served.
  clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return heldLine(back.slave()).size() == 1; }))
      << "the controller never opened the line again";
  EXPECT_EQ(nodeId(back).kind, pclient::Answer::Packet) << "the USB host is not served again";
}

}  // namespace
