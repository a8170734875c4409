// The command server on the real serial and USB device-port drivers, with
// hosts on pseudo-terminals: arbitration between two hosts and the packet
// size each host works with.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cmd_fixture.h"
#include "support/thread_state.h"
#include "devices/sci.h"
#include "devices/usb_serial.h"

namespace {

using pclient::Answer;

class CmdLinkTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    ResetProtocolState(root_);
    if (HasFatalFailure()) return;
    int serialFd = OpenPtyAt(root_.host("/dev/ttySP0"));
    int usbFd = OpenPtyAt(root_.host("/dev/ttyGS0"));
    ASSERT_GE(serialFd, 0);
    ASSERT_GE(usbFd, 0);
    ASSERT_EQ(SCI2_Init(0), 1);
    ASSERT_EQ(SCI4_Init(3), 1);
    Cmd_Init();
    auto pass = [] { Cmd_Check(); };
    serial_ = std::make_unique<PumpTransport>(serialFd, pass);
    usb_ = std::make_unique<PumpTransport>(usbFd, pass);
    serialHost_ = std::make_unique<pclient::Client>(*serial_, 0, 1);
    usbHost_ = std::make_unique<pclient::Client>(*usb_, 0, 1);
    serialHost_->setTimeout(300);
    usbHost_->setTimeout(300);
  }

  std::unique_ptr<PumpTransport> serial_, usb_;
  std::unique_ptr<pclient::Client> serialHost_, usbHost_;
};

TEST_F(CmdLinkTest, SecondHostIsToldTheLinkIsBusy) {
  ASSERT_EQ(usbHost_->commLock(1), pclient::ACK);
  EXPECT_EQ(Vcomm_Host, CMD_HOST_USB);

  // The serial host's write is discarded and answered 96, every time it sends.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(serialHost_->writeRegister(2048, 16, {0x34, 0x12}), pclient::BUSY);
    EXPECT_EQ(plc_reg[64], 0);
  }
  // The USB host's commands are unaffected.
  EXPECT_EQ(usbHost_->writeRegister(2048, 16, {0x78, 0x56}), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x5678);

  ASSERT_EQ(usbHost_->commLock(0), pclient::ACK);
  EXPECT_EQ(serialHost_->writeRegister(2048, 16, {0x34, 0x12}), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x1234);
  EXPECT_EQ(Vcomm_Host, CMD_HOST_SERIAL);
}

TEST_F(CmdLinkTest, UsbHostWorksWithShortSixtyFourBytePackets) {
  EXPECT_EQ(usbHost_->negotiate(1024), pclient::REFUSED);
  std::vector<uint8_t> body(150);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(usbHost_->download(6, body), pclient::ACK);

  // A size negotiated by the serial host does not change the USB host's packets.
  ASSERT_EQ(serialHost_->negotiate(1024), pclient::ACK);
  ASSERT_EQ(NegotiationFlag, 1);
  usb_->send(pclient::Frame(5, {1, 6}, 0));
  ASSERT_EQ(usb_->receive(300), pclient::ACK);
  ASSERT_EQ(usb_->receive(500), 255);
  EXPECT_EQ(usb_->receive(50), 64);  // short form, 64 bytes
  for (int i = 0; i < 64; ++i) ASSERT_EQ(usb_->receive(50), i);
}

// The client over TCP: a listener in the test carries the bytes between the
// connection and the programming port, running the command server meanwhile.
TEST_F(CmdTest, ClientTalksOverTcp) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);

  std::atomic<bool> done{false};
  FakePort& port = *port_;
  const pid_t client = ::gettid();
  std::thread server([&] {
    int c = accept(ls, nullptr, nullptr);
    while (c >= 0 && !done) {
      uint8_t buf[512];
      ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) port.rx.insert(port.rx.end(), buf, buf + n);
      Cmd_Check();
      while (!port.tx.empty()) {
        uint8_t b = port.tx.front();
        port.tx.pop_front();
        if (send(c, &b, 1, MSG_NOSIGNAL) != 1) break;
      }
      // Time moves while the client waits for an answer, never while the
      // machine is slow to run it.
      if (ThreadSleeps(client)) PLAT_ClockAdvanceNs(1000000u);
      usleep(100);
    }
    if (c >= 0) close(c);
  });
  // Ends the server thread however the test ends.
  struct Stop {
    std::atomic<bool>& done;
    std::thread& server;
    int ls;
    ~Stop() {
      done = true;
      shutdown(ls, SHUT_RDWR);
      server.join();
      close(ls);
    }
  } stop{done, server, ls};

  std::string error;
  auto tcp = pclient::Open("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), &error);
  ASSERT_TRUE(tcp) << error;
  pclient::Client host(*tcp, 0, 1);
  std::vector<uint8_t> body(200);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 5);
  EXPECT_EQ(host.getMode(), 0);
  EXPECT_EQ(host.download(6, body), pclient::ACK);
  auto up = host.upload(6);
  ASSERT_TRUE(up.has_value()) << host.lastError();
  EXPECT_EQ(*up, body);
}

}  // namespace
