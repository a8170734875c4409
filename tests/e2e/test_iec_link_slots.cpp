// The IEC workbench link of the real `panel` against clients that take its
// eight slots and then say nothing, or send half a frame and stall: the
// workbench is refused while they are within the grace, and served once
// one of them has been silent past it (that one gives way, the others and
// a client with traffic keep theirs).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "iec/comm/t5_cs.h"
#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tool_host.h"

namespace {

using t5link::Be16;
using t5link::Bytes;
using t5link::Frame;
using t5link::Rc;

constexpr uint16_t kLink = 1100;

// A newcomer sending `request` is closed out by the controller (its
// connection reset as soon as it is accepted, or before it can send).
bool Refused(const Bytes& request) {
  int fd = sockwait::ConnectLoopback(kLink);
  if (fd < 0) return true;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  uint8_t b[64];
  bool refused = sockwait::Ready(fd, POLLIN) && ::recv(fd, b, sizeof b, 0) <= 0;
  ::close(fd);
  return refused;
}

t5img::App Idle() {
  t5img::App app;
  app.name = "Slots";
  app.init16 = {{2, 0}, {3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};
  return app;
}

TEST(IecLinkSlotsE2E, SilentAndStalledClientsGiveWayToTheWorkbenchOnlyPastTheGrace) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  ::signal(SIGPIPE, SIG_IGN);
  DevRoot root;
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root, o);
  auto clock = std::make_unique<PanelClockDriver>(panel, 1000000);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client, t5img::AppBlock(t5img::Image(Idle()), t5img::Bindings({}))));
  ASSERT_TRUE(client->request(38, {}).is(pclient::ACK)) << client->lastError();
  const Bytes check = Frame(21, Be16(1));
  t5link::Client live;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return live.connect(kLink); })) << panel.output();
  ASSERT_TRUE(live.send(check));
  ASSERT_EQ(live.readFrame(), Rc(21, 0)) << panel.output();
  clock->halt();

  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "half a frame" : "silent");
    // The seven other slots taken, each client accepted into one.
    std::vector<std::unique_ptr<t5link::Client>> hogs;
    for (int k = 0; k + 1 < T5CS_SLOTS; ++k) {
      hogs.push_back(std::make_unique<t5link::Client>());
      ASSERT_TRUE(hogs.back()->connect(kLink)) << k;
      if (stalled) {
        ASSERT_TRUE(hogs.back()->send(Bytes(check.begin(), check.begin() + 5)));
      }
      ASSERT_TRUE(live.send(check));
      ASSERT_EQ(live.readFrame(), Rc(21, 0)) << k;
    }
    // Within the grace the workbench is refused; the live client is served
    // after each second of it.
    for (uint32_t t = 0; t + 1000 <= T5CS_SILENCE_MS; t += 1000) {
      EXPECT_TRUE(Refused(check)) << t;
      panel.advanceClock(1000000000ull);
      ASSERT_TRUE(live.send(check));
      ASSERT_EQ(live.readFrame(), Rc(21, 0)) << t;
    }
    panel.advanceClock(1000000000ull);
    t5link::Client workbench;
    ASSERT_TRUE(workbench.connect(kLink));
    ASSERT_TRUE(workbench.send(check));
    EXPECT_EQ(workbench.readFrame(), Rc(21, 0)) << panel.output();
    int closed = 0;
    for (auto& h : hogs) closed += sockwait::ClosedNow(h->fd()) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(live.send(check));
    EXPECT_EQ(live.readFrame(), Rc(21, 0));
    hogs.clear();
    workbench.close();
    // The hang-ups free their slots before the next round.
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(live.send(check));
      ASSERT_EQ(live.readFrame(), Rc(21, 0));
    }
  }
}

}  // namespace
