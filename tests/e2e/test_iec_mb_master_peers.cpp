// The MBMASTERTCP block of an IEC program in the real `panel` process
// against a Modbus TCP server the test answers by hand, in a network
// namespace of the test's own and on the held manual clock: each request
// edge sends one request, and the answer the server gives (twice, wrong,
// oversized, late) decides the block's done and error outputs and DATA.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/hand_modbus.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/tool_host.h"
#include "iec_download.h"

namespace {

using Msg = std::vector<uint8_t>;
constexpr uint16_t kPort = 15530;
constexpr uint64_t kMs = 1000000ull;

uint16_t Tid(const Msg& q) { return static_cast<uint16_t>(q[0] << 8 | q[1]); }

Msg Answer(uint16_t tid, const Msg& pdu) {
  Msg a = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0,
           static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>(pdu.size() + 1), 1};
  a.insert(a.end(), pdu.begin(), pdu.end());
  return a;
}
// Answer to a read of two holding registers.
Msg Regs(uint16_t tid, uint16_t a, uint16_t b) {
  return Answer(tid, {3, 4, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), static_cast<uint8_t>(b >> 8),
                      static_cast<uint8_t>(b)});
}

class IecMbMasterPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ASSERT_TRUE(server_.ok());
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, kMs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    // MBMASTERTCP(INT DATA, connect BOOL 1, request BOOL 2, slave DINT 1,
    // function DINT 2, read address DINT 3, read count DINT 4, write
    // address DINT 5, write count DINT 6, DATA INT 10..25, 16 elements,
    // time-out TIME 1, server STRING 1, port DINT 7) -> connected BOOL 3,
    // done BOOL 4, error DINT 8; INT 6 counts the cycles.
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 32;
    app.strMax = {20};
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 2;
    app.init8 = {{1, 1}};
    app.init16 = {{1, 1}};
    app.init32 = {{1, 1}, {2, 3}, {3, 5}, {4, 2}, {5, 1}, {6, 1}, {7, kPort}};
    app.initTime = {{1, 500}};
    app.initStr = {{1, "127.0.0.1"}};
    app.classes = {{1, "MBMASTERTCP"}};
    app.instances = {{1}};
    app.programs = {{{355, 6, 6, 1,  // INT 6 := INT 6 + 1
                      287, 1, 17, 11, 1, 2, 1, 2, 3, 4, 5, 6, 10, 16, 1, 1, 7, 3, 4, 8, 68}}};
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, ladder));
    ASSERT_TRUE(server_.accept()) << "the block never connected\n" << panel_->output();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return var(0, 3, 8) == 1; })) << "not connected";
    clock_->halt();  // no step of the running clock comes after this
  }

  int64_t var(uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*client_, area, index, bits); }
  void setBool(uint32_t index, uint8_t v) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(0, index), 8, {v}), pclient::ACK);
  }
  void cycles(int n = 4) {
    int64_t from = var(1, 6, 16);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ((var(1, 6, 16) - from) & 0xFFFF) >= n; }));
  }
  int64_t done() { return var(0, 4, 8); }
  int64_t error() { return var(2, 8, 32); }
  int64_t data(uint32_t k) { return var(1, 10 + k, 16); }
  // A rising edge of the request input; the request the server takes.
  Msg ask() {
    setBool(2, 0);
    cycles(2);
    setBool(2, 1);
    return server_.request();
  }
  // Waits for the block to end the request: done, or the error expected.
  bool ended(int64_t err) {
    return PanelProcess::waitFor([&] { return err == 0 ? done() == 1 && error() == 0 : error() == err; });
  }

  DevRoot root_;
  HandModbusServer server_{0x7F000001u, kPort};
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// An answer whose header announces more than any answer can hold (or less
// than a unit and a function) is refused with 202; its body can no longer
// be told from the next answer, so the next request goes out on a new
// connection and its answer counts. A server that answers twice: the
// second copy never stands for the next request's answer.
TEST_F(IecMbMasterPeersE2E, AnAnswerThatCannotBeFramedCostsOnlyItsOwnRequest) {
  Msg q = ask();
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  EXPECT_EQ(Msg(q.begin() + 2, q.end()), (Msg{0, 0, 0, 6, 1, 3, 0, 4, 0, 2}));
  server_.send(Regs(Tid(q), 0x1111, 0x2222));
  ASSERT_TRUE(ended(0)) << error();
  EXPECT_EQ(data(0), 0x1111);
  EXPECT_EQ(data(1), 0x2222);

  const struct {
    const char* what;
    uint16_t length;  // announced in the header
    size_t body;      // bytes that follow it
  } cases[] = {{"announcing 300 bytes", 300, 300}, {"announcing one byte", 1, 40}};
  uint16_t good = 0x3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    q = ask();
    ASSERT_EQ(q.size(), 12u);
    Msg a = {q[0], q[1], 0, 0, static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length)};
    a.resize(6 + c.body, 0);
    server_.send(a);
    EXPECT_TRUE(ended(202)) << error();
    // The next request: on a new connection, answered and taken.
    setBool(2, 0);
    cycles(2);
    setBool(2, 1);
    ASSERT_TRUE(server_.accept()) << "the next request stayed on the spoilt connection";
    q = server_.request();
    ASSERT_EQ(q.size(), 12u);
    ++good;
    server_.send(Regs(Tid(q), good, 0x4444));
    EXPECT_TRUE(ended(0)) << error();
    EXPECT_EQ(data(0), good);
  }

  // Two copies of one answer: the first counts, the second is passed over.
  q = ask();
  ASSERT_EQ(q.size(), 12u);
  server_.send(Regs(Tid(q), 0x5555, 0x6666));
  server_.send(Regs(Tid(q), 0xBAD0, 0xBAD1));
  ASSERT_TRUE(ended(0)) << error();
  q = ask();
  ASSERT_EQ(q.size(), 12u);
  cycles();
  EXPECT_EQ(done(), 0) << "the second copy ended the next request";
  server_.send(Regs(Tid(q), 0x7777, 0x8888));
  EXPECT_TRUE(ended(0)) << error();
  EXPECT_EQ(data(0), 0x7777);
  EXPECT_EQ(data(1), 0x8888);
}

// A server that never answers: 128 once the time-out has passed on the
// clock, not before, and the connection carries the next request.
TEST_F(IecMbMasterPeersE2E, TheTimeOutIsCountedOnTheClock) {
  Msg q = ask();
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  cycles();
  panel_->advanceClock(500 * kMs);
  cycles();
  EXPECT_EQ(error(), 0) << "the time-out of 500 ms ended at 500 ms";
  EXPECT_EQ(done(), 0);
  panel_->advanceClock(1 * kMs);
  EXPECT_TRUE(ended(128)) << error();
  q = ask();
  ASSERT_EQ(q.size(), 12u) << "the next request did not come on the same connection";
  server_.send(Regs(Tid(q), 0x0102, 0x0304));
  EXPECT_TRUE(ended(0)) << error();
  EXPECT_EQ(data(1), 0x0304);
}

// Answers that do not say what was asked end the request with an error and
// leave DATA as it was: fewer or more registers than asked, an odd byte
// count, another function; an exception gives its code. A good answer
// counts again after each.
TEST_F(IecMbMasterPeersE2E, AnswersThatDoNotFitTheRequestLeaveDataAlone) {
  Msg q = ask();
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  server_.send(Regs(Tid(q), 0x1111, 0x2222));
  ASSERT_TRUE(ended(0)) << error();
  const struct {
    const char* what;
    Msg pdu;
    int64_t error;
  } cases[] = {
      {"one register of two", {3, 2, 0xBA, 0xD0}, 202},
      {"three registers of two", {3, 6, 0xBA, 0xD0, 0xBA, 0xD1, 0xBA, 0xD2}, 202},
      {"an odd byte count", {3, 3, 0xBA, 0xD0, 0xBA}, 202},
      {"another function", {4, 4, 0xBA, 0xD0, 0xBA, 0xD1}, 1},
      {"an exception", {0x83, 2}, 2},
  };
  uint16_t good = 0x1111;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    q = ask();
    ASSERT_EQ(q.size(), 12u);
    server_.send(Answer(Tid(q), c.pdu));
    EXPECT_TRUE(ended(c.error)) << error();
    EXPECT_EQ(done(), 0);
    EXPECT_EQ(data(0), good);
    EXPECT_EQ(data(1), 0x2222);
    EXPECT_EQ(data(2), 0) << "DATA past the count asked";
    q = ask();
    ASSERT_EQ(q.size(), 12u);
    ++good;
    server_.send(Regs(Tid(q), good, 0x2222));
    EXPECT_TRUE(ended(0)) << error();
    EXPECT_EQ(data(0), good);
  }
}

}  // namespace
