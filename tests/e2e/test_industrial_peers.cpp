// The real controller's SRTP and EtherNet/IP servers against clients that
// misbehave, in a network namespace of the test's own: a client that sends
// many requests at once and reads its answers only later, so that the
// controller's connections cannot take every answer at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../net/eip_client.h"
#include "../net/srtp_client.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/send_buffers.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;

uint32_t RegBit(uint32_t word) { return 0x8000 + 16 * word; }
constexpr uint16_t kSrtp = 18245, kEip = 44818;

// SRTP and EtherNet/IP on (unless the options switch them off), the
// EtherNet/IP areas at registers 200 (8 bytes produced) and 300 (4
// consumed).
std::vector<uint8_t> IoConfig(uint32_t options = 0) {
  netconfig::Records r;
  netconfig::Options(r, options, 0xC0A80101u);
  r.rec({0x10000002u, 0, 0, 0, 0, RegBit(200), 8});
  r.rec({0x10000000u, 0, 0, 0, 0, RegBit(300), 4});
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

// A connection to port on loopback whose receive buffer is small, so that
// what the client leaves unread soon backs up into the controller.
int SlowReader(uint16_t port) { return sockwait::ConnectLoopback(port, 4096); }

class IndustrialPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    // A connection the controller closes fails the next write with EPIPE
    // rather than ending the test process.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void start(uint32_t options = 0) {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(
        DownloadTablesAndRun(*client_, {{0, tables::LadderBody({tables::END}, 0)}, {5, IoConfig(options)}}));
    ASSERT_EQ(client_->writeRegister(RegBit(200), 64, {1, 2, 3, 4, 5, 6, 7, 8}), ACK);
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// Requests sent back to back by a client that reads nothing until the
// controller's side of the connection is full, then reads everything: every
// request is answered once, whole and in order (long SRTP reads of several
// packets included), and the writes among them are carried out.
TEST_F(IndustrialPeersE2E, AClientThatReadsLateGetsEveryAnswerWholeAndInOrder) {
  SmallSendBuffers small;
  ASSERT_TRUE(small.ok());
  ASSERT_NO_FATAL_FAILURE(start());
  Msg write = srtp::Request(0, 0x07, 8, 420, 1, 0xC0);
  srtp::put16(write, 48, 0xBEEF);
  struct Case {
    const char* name;
    uint16_t port;
    Msg request;  // the k-th request carries k in its sequence number or sender context
    int count;
    size_t answer;
  } cases[] = {
      // 4,096 bytes of the register area from word 0 (three packets each)
      {"SRTP long reads", kSrtp, srtp::Request(0, 0x04, 8, 0, 2048), 20, 56 + 4096},
      {"SRTP status", kSrtp, srtp::Request(0, 0x00), 400, 56},
      {"SRTP writes", kSrtp, write, 400, 56},
      {"EtherNet/IP Get of the produced Assembly", kEip, eip::RR(eip::Cip(0x0E, 4, 101, 3)), 400, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (fd = SlowReader(c.port)) >= 0; })) << panel_->output();
    if (c.port == kEip) {
      ASSERT_TRUE(sockwait::SendAll(fd, eip::Encap(0x65, {1, 0, 0, 0})));
      ASSERT_TRUE(sockwait::ReadExactly(fd, 28).has_value());
    }
    Msg all;
    for (int k = 0; k < c.count; ++k) {
      Msg r = c.request;
      if (c.port == kSrtp) srtp::put16(r, 2, static_cast<uint32_t>(k));
      else srtp::put32(r, 12, static_cast<uint32_t>(k));
      all.insert(all.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(sockwait::SendAll(fd, all));
    // The controller's side backs up; a few passes go by with it full.
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      std::optional<sockwait::Sock> e = sockwait::ServerEnd(fd, c.port);
      return e && e->txQueue > 0;
    }));
    for (int k = 0; k < 3; ++k) ASSERT_FALSE(panel_->registers().empty());
    for (int k = 0; k < c.count; ++k) {
      SCOPED_TRACE(k);
      std::optional<Msg> a = sockwait::ReadExactly(fd, c.answer);
      ASSERT_TRUE(a.has_value()) << "answers missing";
      if (c.port == kSrtp) {
        ASSERT_EQ((*a)[0], 3) << "not an acknowledgement";
        ASSERT_EQ(srtp::get16(*a, 2), static_cast<uint32_t>(k));
        ASSERT_EQ(srtp::get32(*a, 4), c.answer - 56);
        if (c.answer > 56) {
          EXPECT_EQ(Msg(a->begin() + 56 + 400, a->begin() + 56 + 408), (Msg{1, 2, 3, 4, 5, 6, 7, 8}));
        }
      } else {
        ASSERT_EQ(eip::get16(*a, 0), 0x6Fu);
        ASSERT_EQ(eip::get32(*a, 12), static_cast<uint32_t>(k));
        EXPECT_EQ(Msg(a->begin() + 44, a->end()), (Msg{1, 2, 3, 4, 5, 6, 7, 8}));
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(client_->readRegister(RegBit(420), 16), (Msg{0xEF, 0xBE}));
}

// A write whose text is longer than any text buffer (2,100 words of the
// register area, 4,200 bytes: within the area, past the 4,096 a buffer
// holds) is refused with one error, and its text is passed over: register
// data that happen to look like requests (here 75 header writes of 0xDEAD
// to R600) are never served. The request behind the text is.
TEST_F(IndustrialPeersE2E, ATextTooLongForABufferIsPassedOverNotServed) {
  ASSERT_NO_FATAL_FAILURE(start());
  Msg inner = srtp::Request(7, 0x07, 8, 600, 1, 0xC0);
  srtp::put16(inner, 48, 0xDEAD);
  Msg text;
  for (int k = 0; k < 75; ++k) text.insert(text.end(), inner.begin(), inner.end());
  ASSERT_EQ(text.size(), 4200u);
  Msg stream = srtp::Request(1, 0x07, 8, 500, 2100, 0x80, text);
  Msg status = srtp::Request(2, 0x00);
  stream.insert(stream.end(), status.begin(), status.end());

  int fd = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (fd = sockwait::ConnectLoopback(kSrtp)) >= 0; }))
      << panel_->output();
  ASSERT_TRUE(sockwait::SendAll(fd, stream));
  std::optional<Msg> error = sockwait::ReadExactly(fd, 56);
  ASSERT_TRUE(error.has_value()) << panel_->output();
  EXPECT_EQ((*error)[0], 5) << "not an error answer";
  EXPECT_EQ(srtp::get16(*error, 2), 1u);
  std::optional<Msg> answer = sockwait::ReadExactly(fd, 56);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)[0], 3);
  EXPECT_EQ(srtp::get16(*answer, 2), 2u) << "the text was served as requests";
  EXPECT_EQ(client_->readRegister(RegBit(600), 16), (Msg{0, 0}));
  EXPECT_EQ(client_->readRegister(RegBit(500), 16), (Msg{0, 0}));
  // Nothing else came: the next request is answered next.
  srtp::Send(fd, srtp::Request(3, 0x00));
  answer = sockwait::ReadExactly(fd, 56);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(srtp::get16(*answer, 2), 3u);
  ::close(fd);
}

// With SRTP and EtherNet/IP switched off, their ports still take
// connections (and pass over what comes): a client that leaves does not
// take the port with it, however many come and go.
TEST_F(IndustrialPeersE2E, APortSwitchedOffStaysOpenWhenItsClientsLeave) {
  ASSERT_NO_FATAL_FAILURE(start(0x02 | 0x40));
  for (uint16_t port : {kSrtp, kEip}) {
    SCOPED_TRACE(port);
    int fd = -1;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (fd = sockwait::ConnectLoopback(port)) >= 0; }))
        << panel_->output();
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(sockwait::SendAll(fd, srtp::Request(1, 0x00)));
      ::close(fd);
      // A pass after the hang-up: the request below crosses the controller
      // after the close did.
      ASSERT_TRUE(client_->readRegister(RegBit(200), 16).has_value());
      ASSERT_TRUE(client_->readRegister(RegBit(200), 16).has_value());
      fd = sockwait::ConnectLoopback(port);
      ASSERT_GE(fd, 0) << "connection " << k + 2 << " refused";
    }
    ::close(fd);
  }
}

}  // namespace
