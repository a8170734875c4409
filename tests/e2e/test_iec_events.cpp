// The real `panel` process with a downloaded IEC application that declares
// static events: a client of the event server on TCP 9000 receives them
// after its acknowledgement.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_events.h"
#include "support/t5_image.h"
#include "support/tool_host.h"

namespace {

// Builds an application image with one INT and one DINT bound to static events, downloads it over
// the simulated serial port, then reads the event server as a client. The exchange runs in
// lockstep: a frame is read and parsed, then acknowledged before the next read. The first frame
// has to hold a single idle event; the static events are collected from those after it.
constexpr uint8_t ACK = pclient::ACK;

TEST(IecEventsE2E, ClientOn9000ReceivesTheStaticEvents) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  t5img::App app;
  app.init16 = {{3, 1234}};
  app.init32 = {{2, 0x01020304}};
  app.staticEvents = t5img::StaticEvents({{11 /* INT */, 3, 40}, {2 /* DINT */, 2, 41}});
  std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));

  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root.host("/sim/ttySP0");
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(peer, &link, &host), "");
  const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  std::vector<uint8_t> net(34, 0);
  net[6] = 0x40;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host, {{0, ladder}, {5, io}, {6, net}}));

  t5ev::Socket c;
  // Retried because the connection may be refused until the downloaded application is being
  // served; each try replaces c.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (c = t5ev::Connect(9000)).open(); })) << panel.output();
  std::vector<uint8_t> f;
  std::vector<t5ev::Event> ev;
  ASSERT_TRUE(c.frame(nullptr, &f, 2000)) << panel.output();
  ASSERT_TRUE(t5ev::Parse(f, &ev));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 8);  // idle
  ASSERT_TRUE(c.send(t5ev::Ack(0x05)));
  std::vector<t5ev::Event> statics;
  // The two events may share a frame or come apart with others between them, so up to five frames
  // are read, each waited for at most 2 s.
  for (int frames = 0; frames < 5 && statics.size() < 2 && c.frame(nullptr, &f, 2000); ++frames) {
    ASSERT_TRUE(t5ev::Parse(f, &ev));
    for (const auto& e : ev)
      if (e.kind == 4 && e.sub == 255) statics.push_back(e);
    ASSERT_TRUE(c.send(t5ev::Ack(0x05)));
  }
  ASSERT_EQ(statics.size(), 2u) << panel.output();
  for (const auto& e : statics) {
    // Events may come in either order, so the low byte of the big-endian number picks the
    // expectation: 40 is INT 3 with 1234 = 0x04D2 in two bytes, otherwise DINT 2 with four.
    if (e.data[1] == 40)
      EXPECT_EQ(e.data, (std::vector<uint8_t>{0, 40, 11, 0, 3, 0x04, 0xD2}));
    else
      EXPECT_EQ(e.data, (std::vector<uint8_t>{0, 41, 2, 0, 2, 1, 2, 3, 4}));
  }
}

}  // namespace
