// The IEC workbench's link to the real `panel`: handed over by command 38
// on TCP 18501 or the serial port, then a client on TCP 1100 (or the serial
// line) stops, starts, loads code, reads objects and transfers files, and
// malformed frames leave the controller serving and scanning.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tool_host.h"

namespace {

using t5link::Be16;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using t5link::Frame;
using t5link::Rc;
using t5link::Text;
using t5link::VmRequest;

constexpr uint8_t ACK = pclient::ACK;

// An application whose program adds 1 to INT 2 every cycle.
t5img::App Counting(const std::string& name) {
  t5img::App app;
  app.name = name;
  app.init16 = {{2, 0}, {3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};
  return app;
}

class IecLinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  }
  // INT 2 read through the VM request server (-1 when refused).
  static int counter(t5link::Client& c) { return t5link::ReadInt(c, 2); }
  DevRoot root_;
};

TEST_F(IecLinkE2E, WorkbenchOverTcp) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  pclient::Client& host = *client;
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(host, t5img::AppBlock(t5img::Image(Counting("First")), t5img::Bindings({}))));
  EXPECT_TRUE(host.request(38, {}).is(ACK)) << host.lastError();

  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(1100); })) << panel.output();
  EXPECT_EQ(t5link::Discover("disc"), "disc:1100,9000,T5");
  ASSERT_TRUE(wb.send(VmRequest(1, 1, {})));
  EXPECT_EQ(wb.readFrame(), Frame(1, {1, 0, 0, 6, 0x23, 0x28, 0, 0, 0, 0}));
  int a = counter(wb);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return counter(wb) > a; }));

  // Stop, start, and a new code downloaded after a stop.
  ASSERT_TRUE(wb.send(Frame(5, {0, 0, 0})));
  EXPECT_EQ(wb.readFrame(), Rc(5, 0));
  EXPECT_EQ(counter(wb), -1);
  Bytes code = t5img::Image(Counting("Second"));
  auto load = [&](uint8_t kind, const Bytes& data) {
    return Frame(kind, Cat({{1}, Be32(static_cast<uint32_t>(data.size())), Text("Second"), data}));
  };
  ASSERT_TRUE(wb.send(load(2, {})));
  EXPECT_EQ(wb.readFrame(), Rc(2, 0));
  for (size_t at = 0; at < code.size(); at += 900) {
    Bytes piece(code.begin() + at, code.begin() + std::min(code.size(), at + 900));
    ASSERT_TRUE(wb.send(load(3, piece)));
    ASSERT_EQ(wb.readFrame(), Rc(3, 0));
  }
  ASSERT_TRUE(wb.send(load(4, {})));
  EXPECT_EQ(wb.readFrame(), Rc(4, 0));
  ASSERT_TRUE(wb.send(VmRequest(2, 2, {1, 1, 0, 0})));
  EXPECT_EQ(wb.readFrame(), Frame(1, Cat({{2, 0, 0, 12, 1, 1, 0, 0, 6}, Text("Second")})));
  ASSERT_TRUE(wb.send(Frame(5, {0, 0, 0})));
  EXPECT_EQ(wb.readFrame(), Rc(5, 0));
  ASSERT_TRUE(wb.send(Frame(6, Cat({{1, 0}, Text("Second")}))));
  EXPECT_EQ(wb.readFrame(), Rc(6, 0));

  // Files in the runtime's folder, and none outside it.
  Bytes content(2000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31);
  auto ft = [&](uint8_t sub, const Bytes& params) {
    EXPECT_TRUE(wb.send(Frame(19, Cat({{sub}, params}))));
    auto f = wb.readFrame();
    return f ? *f : Bytes{};
  };
  EXPECT_EQ(ft(1, Cat({Be32(2000), Text("notes.bin")}))[6], 0);
  for (size_t at = 0; at < content.size(); at += 700) {
    Bytes piece(content.begin() + at, content.begin() + std::min(content.size(), at + 700));
    EXPECT_EQ(ft(2, Cat({Be16(static_cast<uint16_t>(piece.size())), piece}))[6], 0);
  }
  Bytes closed = ft(3, {});
  EXPECT_EQ(Bytes(closed.begin() + 8, closed.end()), Be32(t5link::TransferCrc(content)));
  EXPECT_EQ(root_.readFile("/notes.bin"), content);
  EXPECT_EQ(ft(4, Text("/mnt/cfg/ladder.pgm"))[6], 5);
  EXPECT_EQ(ft(1, Cat({Be32(1), Text("/mnt/cfg/ladder.pgm")}))[6], 2);

  // Malformed frames from another client leave the link serving.
  {
    t5link::Client bad;
    ASSERT_TRUE(bad.connect(1100));
    std::mt19937 rng(2718);
    Bytes junk(3000);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    bad.send(junk);
    bad.send({'T', '5', 0xFF, 0xFF});
    bad.send({0, 1, 0, 5, 0, 3, 1, 2, 3});
    bad.send(Frame(99, {}));
    bad.send(VmRequest(9, 2, {200, 10, 0}));
    bad.send(Frame(1, {1, 2, 0xFF, 0xFF}));
    bad.send(Frame(19, {2, 0xFF, 0xFF}));
    bad.send(Frame(3, {1, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}));
    // The end of its stream after them: the server has read all of it once it closes.
    ::shutdown(bad.fd(), SHUT_WR);
    EXPECT_TRUE(bad.closedByPeer()) << panel.output();
  }
  int b = counter(wb);
  ASSERT_GE(b, 0) << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return counter(wb) > b; }));
  EXPECT_TRUE(panel.running());

  // The maker's magic at a frame start gives the link back.
  ASSERT_TRUE(wb.send({0x48, 0x52, 0, 0}));
  EXPECT_TRUE(wb.closedByPeer());
  EXPECT_EQ(host.getMode(), 2);
}

// A request of kind 0 is answered with RC 1 and its slot released: the
// client that sent it and every other client are served afterwards.
TEST_F(IecLinkE2E, ARequestOfKindZeroIsAnsweredAndStopsNoClient) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client, t5img::AppBlock(t5img::Image(Counting("Zero")), t5img::Bindings({}))));
  EXPECT_TRUE(client->request(38, {}).is(ACK)) << client->lastError();
  t5link::Client first, second;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return first.connect(1100); })) << panel.output();
  ASSERT_TRUE(second.connect(1100));
  const Bytes check = Frame(21, Be16(1));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(first.send(Frame(0, {})));
    ASSERT_EQ(first.readFrame(), Rc(0, 1)) << "round " << round << panel.output();
    ASSERT_TRUE(second.send(check));
    ASSERT_EQ(second.readFrame(), Rc(21, 0)) << "round " << round;
    ASSERT_TRUE(first.send(check));
    ASSERT_EQ(first.readFrame(), Rc(21, 0)) << "round " << round;
  }
  EXPECT_GE(counter(second), 0) << "VM requests are served too";
}

TEST_F(IecLinkE2E, WorkbenchOverTheSerialPort) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root_.host("/sim/ttySP0");
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectPort(peer, &link, &client), "");
  pclient::Client& host = *client;
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(host, t5img::AppBlock(t5img::Image(Counting("Serial")), t5img::Bindings({}))));
  EXPECT_TRUE(host.request(38, {}).is(ACK)) << host.lastError();
  EXPECT_EQ(t5link::Discover("disc"), "disc:0,9000,T5");
  auto exchange = [&](const Bytes& frame, size_t answer) {
    link->send(t5link::Serial(frame));
    Bytes got;
    while (got.size() < answer) {
      int b = link->receive(kHungMs);
      if (b < 0) break;
      got.push_back(static_cast<uint8_t>(b));
    }
    return got;
  };
  EXPECT_EQ(exchange(Frame(5, {0, 0, 0}), 9), t5link::Serial(Rc(5, 0)));
  EXPECT_EQ(exchange(Frame(6, Cat({{1, 0}, Text("Serial")})), 9), t5link::Serial(Rc(6, 0)));
  EXPECT_EQ(exchange(VmRequest(1, 1, {}), 17), t5link::Serial(Frame(1, {1, 0, 0, 6, 0x23, 0x28, 0, 0, 0, 0})));
  // Given back: the programming protocol answers on the port again.
  link->send({0x48, 0x52, 0, 0});
  host.setTimeout(2000);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return host.getMode() == 2; }, 30)) << panel.output();
}

}  // namespace
