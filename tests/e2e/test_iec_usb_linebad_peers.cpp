// The IEC workbench on the USB device port of the real `panel` process when
// the gadget suspends under it: the runtime's serial link worked on the
// port's descriptor, whose number goes to the next file the controller opens
// once the port has closed it.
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
  auto exchange = [&](const t5link::Bytes& frame, size_t answer) {
    usbLink->send(t5link::Serial(frame));
    t5link::Bytes got;
    while (got.size() < answer) {
      int b = usbLink->receive(kHungMs);
      if (b < 0) break;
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

}  // namespace
