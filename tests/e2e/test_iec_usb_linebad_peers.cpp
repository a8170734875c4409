// The IEC workbench on the USB device port of the real `panel` process: the
// gadget suspends under it (the runtime's serial link worked on the port's
// descriptor, whose number goes to the next file the controller opens once
// the port has closed it), or it falls silent while the application holds
// the serial programming port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

const char* const kSuspendFlag = "/sys/devices/platform/fsl-usb2-udc/gadget/suspended";

// The controller with its USB link awake; tests start it as they need.
class UsbWorkbenchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    root_.put(kSuspendFlag, "0\n");
    ::signal(SIGPIPE, SIG_IGN);
  }
  // The controller's descriptors of the USB line.
  std::vector<int> usbLine() const {
    std::vector<int> fds;
    char target[256] = {};
    if (::readlink(root_.host("/dev/ttyGS0").c_str(), target, sizeof target - 1) <= 0) return fds;
    const std::string dir = "/proc/" + std::to_string(panel_->pid()) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
      char seen[256] = {};
      if (::readlink((dir + std::to_string(fd)).c_str(), seen, sizeof seen - 1) > 0 && std::string(seen) == target)
        fds.push_back(fd);
    }
    return fds;
  }
  // The controller's descriptor of its end of the loopback connection from
  // local port `port` to its programming link (18501), or -1.
  int acceptedAs(uint16_t port) const {
    std::ifstream tcp("/proc/" + std::to_string(panel_->pid()) + "/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string inode;
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream in(line);
      std::string sl, localAddr, remoteAddr, st, queues, timer, retr, uid, timeout, node;
      in >> sl >> localAddr >> remoteAddr >> st >> queues >> timer >> retr >> uid >> timeout >> node;
      if (localAddr == "0100007F:4845" && remoteAddr == want) inode = "socket:[" + node + "]";
    }
    if (inode.empty()) return -1;
    for (int fd = 0; fd < 1024; ++fd)
      if (fdTarget(fd) == inode) return fd;
    return -1;
  }
  std::string fdTarget(int fd) const {
    char seen[256] = {};
    const std::string path = "/proc/" + std::to_string(panel_->pid()) + "/fd/" + std::to_string(fd);
    return ::readlink(path.c_str(), seen, sizeof seen - 1) > 0 ? std::string(seen) : std::string();
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

// The gadget suspends under a workbench on the USB port. The next file the
// controller opens here is a programming tool's connection on TCP, which the
// runtime's link must neither read nor write. The workbench link ends with
// the line, and after the resume the USB host is served by the programming
// protocol.
TEST_F(UsbWorkbenchE2E, ASuspendEndsTheWorkbenchLinkAndItsDescriptorIsNoLongerUsed) {
  panel_ = std::make_unique<PanelProcess>(root_);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  std::unique_ptr<pclient::Transport> netLink, usbLink;
  std::unique_ptr<pclient::Client> net, usb;
  ASSERT_EQ(ConnectTool(&netLink, &net), "");
  t5img::App app;
  app.name = "Usb";
  app.init16 = {{2, 0}, {3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*net, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttyGS0"), &usbLink, &usb), "");
  ASSERT_TRUE(usb->request(38, {}).is(pclient::ACK)) << usb->lastError();
  // The hand-over flushes the line after its answer: a request that a busy
  // machine let arrive before that is asked again.
  auto exchange = [&](const t5link::Bytes& frame, size_t answer) {
    t5link::Bytes got;
    for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
      usbLink->send(t5link::Serial(frame));
      for (int b; got.size() < answer && (b = usbLink->receive(got.empty() ? 5000 : kHungMs)) >= 0;)
        got.push_back(static_cast<uint8_t>(b));
    }
    return got;
  };
  ASSERT_EQ(exchange(t5link::VmRequest(1, 1, {}), 17),
            t5link::Serial(t5link::Frame(1, {1, 0, 0, 6, 0x23, 0x28, 0, 0, 0, 0})))
      << "the workbench is served on the USB port";

  const std::vector<int> awake = usbLine();
  ASSERT_EQ(awake.size(), 2u);
  root_.writeText(kSuspendFlag, "1");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return usbLine().size() == 1; })) << "the port stayed open";
  const int held = usbLine()[0];
  const int closed = awake[0] == held ? awake[1] : awake[0];

  // A tool connects on TCP; its connection takes the number the USB line had
  // (connections that got another number are kept, so the next one moves on).
  std::vector<std::unique_ptr<pclient::Transport>> others;
  std::unique_ptr<pclient::Transport> tool;
  for (int attempt = 0; attempt < 8 && !tool; ++attempt) {
    std::string error;
    const int fd = pclient::ConnectTcp("127.0.0.1", "18501", &error);
    ASSERT_GE(fd, 0) << error;
    struct sockaddr_in local = {};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    auto conn = std::make_unique<pclient::DorixTransport>(fd);
    int taken = -1;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (taken = acceptedAs(ntohs(local.sin_port))) >= 0; }))
        << "the controller never took the connection";
    if (taken == closed) tool = std::move(conn);
    else others.push_back(std::move(conn));
  }
  if (!tool) GTEST_SKIP() << "no connection took descriptor " << closed;
  pclient::Client client(*tool, 0, 1);
  client.setTimeout(5000);
  for (int i = 0; i < 5; ++i) {
    pclient::Answer id = client.request(9, {}, true);
    ASSERT_EQ(id.kind, pclient::Answer::Packet) << "request " << i << " on the connection with the USB line's "
                                                << "old number went unanswered: " << client.lastError();
  }

  // The gadget resumes: the USB host talks the programming protocol again.
  root_.writeText(kSuspendFlag, "0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return usbLine().size() == 2; })) << "the port did not open again";
  usbLink->discardInput();
  usb->setTimeout(5000);
  EXPECT_EQ(usb->request(9, {}, true).kind, pclient::Answer::Packet) << "the USB host is not served after the resume";
}

// An application that opens the serial programming port (logical port 0)
// for Modbus RTU and runs a master on it: OPENCOMM(BOOL 1, DINT 1..8) ->
// BOOL 2; MODBUSDOREQUEST EN BOOL 6, TRIG BOOL 3, REQ INT 10..15 (station 9,
// read 2 registers at 0), DATA INT 20..21, STATUS INT 2, time-out INT 1.
t5img::App PortZeroMaster() {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 48;
  app.cycleTime = 10000;
  app.init8 = {{1, 1}, {6, 1}};
  app.init32 = {{1, 0}, {2, 9600}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 3}, {8, 0}};
  app.init16 = {{1, 30}, {10, 9}, {11, 3}, {12, 0}, {13, 2}, {14, 0}, {15, 0}};
  app.customFunctions = {"OPENCOMM"};
  app.classes = {{1, "MODBUSDOREQUEST"}};
  app.instances = {{1}};
  app.programs = {{{286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2, 287, 1, 10, 11, 6, 1, 1, 3, 10, 6, 20, 4, 2, 68}}};
  return app;
}

// A workbench on the USB port that falls silent for 65 s loses the link. The
// serial programming port was never handed to it: the application's Modbus
// master that holds that port goes on as before.
TEST_F(UsbWorkbenchE2E, ASilentWorkbenchOnUsbLeavesTheSerialPortToTheApplication) {
  PanelProcess::Options o;
  o.manualClock = true;
  panel_ = std::make_unique<PanelProcess>(root_, o);
  auto clock = std::make_unique<PanelClockDriver>(*panel_, 1000000);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  std::unique_ptr<pclient::Transport> netLink, usbLink;
  std::unique_ptr<pclient::Client> net, usb;
  ASSERT_EQ(ConnectTool(&netLink, &net), "");
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*net, t5img::AppBlock(t5img::Image(PortZeroMaster()), t5img::Bindings({}))));
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttyGS0"), &usbLink, &usb), "");
  // Variables are read and written by the USB host while it talks the
  // programming protocol.
  auto var = [&](uint32_t area, uint32_t index, uint8_t bits) { return ReadIecVar(*usb, area, index, bits); };
  auto setBool = [&](uint16_t index, bool on) {
    return usb->writeRegister(t5img::VarLoc(0, index), 8, {static_cast<uint8_t>(on)}) == pclient::ACK;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return var(0, 2, 8) == 1; })) << "port 0 never opened";
  std::string error;
  std::unique_ptr<pclient::Transport> line = pclient::Open(root_.host("/sim/ttySP0"), &error);
  ASSERT_TRUE(line) << error;
  line->discardInput();
  // One cycle of the master: TRIG off (STATUS back to 0), on; the test's
  // slave answers with two registers.
  auto cycle = [&](uint16_t v0, uint16_t v1) {
    EXPECT_TRUE(setBool(3, false));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return (var(1, 2, 16) & 0xFFFF) == 0; }));
    EXPECT_TRUE(setBool(3, true));
    std::vector<uint8_t> got;
    for (int b; got.size() < 8 && (b = line->receive(10000)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    if (got != tables::Rtu({9, 3, 0, 0, 0, 2})) return false;
    line->send(tables::Rtu({9, 3, 4, static_cast<uint8_t>(v0 >> 8), static_cast<uint8_t>(v0),
                            static_cast<uint8_t>(v1 >> 8), static_cast<uint8_t>(v1)}));
    return PanelProcess::waitFor([&] { return (var(1, 2, 16) & 0xFFFF) == 1; }) &&
           (var(1, 20, 16) & 0xFFFF) == v0 && (var(1, 21, 16) & 0xFFFF) == v1;
  };
  ASSERT_TRUE(cycle(0x1111, 0x2222)) << "the master works port 0";

  ASSERT_TRUE(usb->request(38, {}).is(pclient::ACK)) << usb->lastError();
  // The workbench says nothing for more than 65 s of the clock.
  clock->halt();
  panel_->advanceClock(uint64_t{66} * 1000000000u);
  clock = std::make_unique<PanelClockDriver>(*panel_, 1000000);
  usbLink->discardInput();
  usb->setTimeout(2000);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return usb->request(9, {}, true).kind == pclient::Answer::Packet; }))
      << "the link never came back from the silent workbench";
  usb->setTimeout(kHungMs);
  EXPECT_TRUE(cycle(0x3333, 0x4444)) << "the application's master lost port 0";
}

}  // namespace
