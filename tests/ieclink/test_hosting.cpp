// The runtime's request service over the real communication server: the
// hand-over by the programming protocol, start, stop and code loads from a
// TCP client, and the link supervision on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "comm/ocb.h"
#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "devices/sci.h"
#include "iec/comm/t5_cs.h"
#include "iec/corvane.h"
#include "iec/iec_fixture.h"
#include "iec/t5_vm.h"
#include "support/fake_port.h"
#include "support/t5_link.h"

namespace {

using t5link::Be16;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using t5link::Client;
using t5link::Discover;
using t5link::Frame;
using t5link::Rc;
using t5link::Serial;
using t5link::Text;
using t5link::VmRequest;
using t5link::Pty;

// Runs the runtime with a stored application and lets Corvane_Comm_service act as the clients'
// pump. Each wait for an answer therefore drives the same service that handles hand-over, requests
// and link supervision.
class HostingTest : public IecTest {
 protected:
  void SetUp() override {
    IecTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    app.name = "Host";
    app.init16 = {{1, 4321}};
    load(app);
  }
  // The application block goes into ladder and its CRC and length into the header ladder_bl. Both
  // must be in place before CorvaneStart, which takes the application from there; pDB is non-null
  // once it runs.
  void load(const t5img::App& a) {
    t5img::Body body = t5img::AppBlock(t5img::Image(a), t5img::Bindings({}));
    std::memcpy(ladder, body.data(), body.size());
    NvHdr_Set(ladder_bl, crc16(body.data(), static_cast<uint32_t>(body.size())), static_cast<uint32_t>(body.size()));
    ASSERT_EQ(CorvaneStart(), 1);
    ASSERT_NE(pDB, nullptr);
  }
  std::function<void()> service() {
    return [] { Corvane_Comm_service(); };
  }
  // The hand-over must come before the connect: until then the service does not serve the
  // workbench link, as the empty discovery answer in the first test shows.
  std::unique_ptr<Client> handOverEthernet() {
    T5_Connect_Ethernet();
    auto c = std::make_unique<Client>(service());
    EXPECT_TRUE(c->connect(T5CS_WORKBENCH_PORT));
    return c;
  }
  // The manual clock runs at 10,000 counts a second, so 30 s is 300,000 counts.
  void advanceSeconds(double s) { advanceCounts(static_cast<uint64_t>(s * 10000)); }

  t5img::App app;
};

TEST_F(HostingTest, EthernetHandOverStopStartAndRc) {
  EXPECT_EQ(Discover("disc", service()), "");  // still the maker's link: nothing served
  auto c = handOverEthernet();
  EXPECT_EQ(Discover("disc", service()), "disc:1100,9000,T5");
  ASSERT_TRUE(c->send(Frame(T5CSRQ_STOP, {0, 0, 0})));
  // Written out byte by byte to pin the format: "T5", length 3, then kind 5, a zero and return
  // code 0. The length leaves out the four header bytes.
  EXPECT_EQ(c->readFrame(), (Bytes{0x54, 0x35, 0x00, 0x03, 0x05, 0x00, 0x00}));
  EXPECT_EQ(pDB, nullptr);
  // With pDB already null there is nothing to stop, so the same request now returns 1.
  ASSERT_TRUE(c->send(Frame(T5CSRQ_STOP, {0, 0, 0})));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_STOP, 1));
  ASSERT_TRUE(c->send(Frame(T5CSRQ_START, Cat({{1, 0}, Text("Again")}))));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_START, 0));
  ASSERT_NE(pDB, nullptr);
  ASSERT_TRUE(c->send(Frame(T5CSRQ_START, Cat({{1, 0}, Text("Again")}))));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_START, 1));
  ASSERT_TRUE(c->send(Frame(T5CSRQ_START, {1, 0, 'x'})));  // its name never ends
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_START, 1));
  // These kinds are refused with return code 1 rather than left without an answer, so a client
  // does not wait in vain.
  for (uint8_t kind : {7, 8, 9}) {
    ASSERT_TRUE(c->send(Frame(kind, {0, 0, 0})));
    EXPECT_EQ(c->readFrame(), Rc(kind, 1));
  }
  ASSERT_TRUE(c->send(VmRequest(7, 1, {})));
  // 0x2328 is 9000, the same number the discovery answer carries. The 6 before it counts the six
  // bytes that follow.
  EXPECT_EQ(c->readFrame(), Cat({Frame(1, {7, 0, 0, 6, 0x23, 0x28, 0, 0, 0, 0})}));
}

TEST_F(HostingTest, CodeLoadAfterStopStartsTheNewApplication) {
  auto c = handOverEthernet();
  t5img::App next = app;
  next.name = "Loaded";
  Bytes code = t5img::Image(next);
  // The declared count is separate from the data so that a frame can announce more bytes than it
  // holds, as the one with 900 for 3 bytes does.
  auto loadFrame = [&](uint8_t kind, const Bytes& data, uint32_t declared) {
    return Frame(kind, Cat({{1}, Be32(declared), Text("Loaded"), data}));
  };
  // Refused while an application holds the code.
  ASSERT_TRUE(c->send(loadFrame(T5CSRQ_BEGINLOAD, {}, 0)));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_BEGINLOAD, 1));
  ASSERT_TRUE(c->send(Frame(T5CSRQ_STOP, {0, 0, 0})));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_STOP, 0));
  ASSERT_TRUE(c->send(loadFrame(T5CSRQ_BEGINLOAD, {}, 0)));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_BEGINLOAD, 0));
  // A count past the bytes present writes nothing.
  ASSERT_TRUE(c->send(loadFrame(T5CSRQ_LOAD, {1, 2, 3}, 900)));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_LOAD, 1));
  // Pieces of 700 bytes keep each frame well below the size the server drops. An image of 1,500
  // bytes would go as 700, 700 and 100.
  for (size_t at = 0; at < code.size(); at += 700) {
    Bytes piece(code.begin() + at, code.begin() + std::min(code.size(), at + 700));
    ASSERT_TRUE(c->send(loadFrame(T5CSRQ_LOAD, piece, static_cast<uint32_t>(piece.size()))));
    ASSERT_EQ(c->readFrame(), Rc(T5CSRQ_LOAD, 0));
  }
  ASSERT_TRUE(c->send(loadFrame(T5CSRQ_ENDLOAD, {}, 0)));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_ENDLOAD, 0));
  // The exact match also shows that the refused piece left nothing in the file. ENDLOAD itself
  // starts the application, as pDB and the name in the status table confirm.
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), code);
  ASSERT_NE(pDB, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(T5Db_Table(pDB, T5TB_STATUS) + T5ST_NAME), "Loaded");
}

// An on-line change loaded as "t5.upd" while the application runs, then
// CHANGE; STOP and HOTSTART resume the changed application.
TEST_F(HostingTest, ChangeLoadedWhileRunningThenStopAndHotStart) {
  auto c = handOverEthernet();
  t5img::App next = app;
  next.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += INT 3
  next.init16 = {{1, 4321}, {3, 1}};
  Bytes code = t5img::Image(next);
  auto loadFrame = [&](uint8_t kind, const Bytes& data) {
    // The leading 3 sends the data to t5.upd, where the 1 of the code load test leads to t5.cod.
    // Unlike that load, this one is accepted while an application runs.
    return Frame(kind, Cat({{3}, Be32(static_cast<uint32_t>(data.size())), Text("Host"), data}));
  };
  // INT n lies at byte offset 2 * n, so this is INT 1. 1234 differs from its start value 4321,
  // which makes a kept value distinguishable from a fresh start.
  UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 2, 1234);
  ASSERT_TRUE(c->send(loadFrame(T5CSRQ_BEGINLOAD, {})));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_BEGINLOAD, 0));
  ASSERT_TRUE(c->send(loadFrame(T5CSRQ_LOAD, code)));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_LOAD, 0));
  ASSERT_TRUE(c->send(loadFrame(T5CSRQ_ENDLOAD, {})));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_ENDLOAD, 0));
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.upd"), code);
  ASSERT_TRUE(c->send(Frame(T5CSRQ_CHANGE, Cat({{1, 0}, Text("Host")}))));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_CHANGE, 0));
  EXPECT_EQ(UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 2), 1234) << "kept";
  // INT 3 is set by hand so that the sum does not depend on how the change treats the new start
  // value. One cycle then takes INT 2 from 0 to 1.
  UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 6, 1);
  T5Def_Cycle(pCode, pDB, 5000);
  EXPECT_EQ(UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 4), 1) << "the new program runs";

  ASSERT_TRUE(c->send(Frame(T5CSRQ_STOP, {0, 0, 0})));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_STOP, 0));
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), code) << "the changed code is stored at stop";
  ASSERT_TRUE(c->send(Frame(T5CSRQ_HOTSTART, Cat({{0, 0}, Text("Host")}))));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_HOTSTART, 0));
  ASSERT_NE(pDB, nullptr);
  // A start from the initial values would give 4321 here; 1234 shows that the data came through
  // the stop and the hot start.
  EXPECT_EQ(UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 2), 1234);
  EXPECT_EQ(UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 4), 1);
  ASSERT_TRUE(c->send(Frame(T5CSRQ_HOTSTART, Cat({{0, 0}, Text("Host")}))));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_HOTSTART, 1)) << "an application runs";
}

TEST_F(HostingTest, SilenceGivesTheTcpLinkBackAndFramesKeepIt) {
  auto c = handOverEthernet();
  // Four gaps of 30 s add up to 120 s, more than the 65 s limit, so the link survives only because
  // each frame restarts the silence time.
  for (int i = 0; i < 4; ++i) {
    advanceSeconds(30);
    ASSERT_TRUE(c->send(VmRequest(1, 1, {})));
    ASSERT_TRUE(c->readFrame());
  }
  EXPECT_EQ(IsCommMode_Dorix, 0);
  // Exactly the limit still keeps the link and one count more ends it. The clock alone changes
  // nothing: the check is made in Corvane_Comm_service, so a call follows each step.
  advanceCounts(T5_LINK_SILENCE);
  Corvane_Comm_service();
  EXPECT_EQ(IsCommMode_Dorix, 0);
  advanceCounts(1);
  Corvane_Comm_service();
  EXPECT_EQ(IsCommMode_Dorix, 1);
  EXPECT_TRUE(c->closedByPeer());
  EXPECT_EQ(eth_conn, 0);
}

TEST_F(HostingTest, LinkMagicActsOnlyAtAFrameStart) {
  auto c = handOverEthernet();
  // "HR" inside a frame is data: the frame completes and is answered.
  ASSERT_TRUE(c->send(Frame(T5CSRQ_START, {1, 0, 'H', 'R', 0})));
  EXPECT_EQ(c->readFrame(), Rc(T5CSRQ_START, 1));
  EXPECT_EQ(IsCommMode_Dorix, 0);
  // The same two letters, 0x48 0x52, now stand where a frame would begin, so they end the link.
  ASSERT_TRUE(c->send({0x48, 0x52, 0, 0}));
  EXPECT_TRUE(c->closedByPeer());
  EXPECT_EQ(IsCommMode_Dorix, 1);
}

TEST_F(HostingTest, SerialHandOverAnswersWithCrcAndGivesThePortBack) {
  FakePort port(0);
  ProgrammingPort = 0;
  Pty pty;
  int fd = pty.slave;
  FileDesForMJ1 = &fd;
  SysReg(163) = 0;
  Vcomm_Host = CMD_HOST_SERIAL;
  is_t5protocol = 1;
  T5_Connect_Serial();
  EXPECT_EQ(Discover("disc", service()), "disc:0,9000,T5");
  pty.write(Serial(Frame(T5CSRQ_STOP, {0, 0, 0})));
  // Nine bytes are the 7-byte return code frame plus its 2-byte CRC.
  auto a = pty.read(9, service());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Serial(Rc(T5CSRQ_STOP, 0)));
  // Taken after the hand-over, so that only the reopening done when the port is given back is
  // counted.
  int opens = port.opens;
  pty.write({0x48, 0x52, 0x01, 0x02});
  for (int i = 0; i < 3; ++i) Corvane_Comm_service();
  EXPECT_EQ(IsCommMode_Dorix, 1);
  EXPECT_EQ(is_t5protocol, 0);
  EXPECT_EQ(port.opens, opens + 1);
  EXPECT_EQ(port.settings[0], 5);
  EXPECT_EQ(port.settings[5] & 0x0F, 1);
  // Handed over again, a silent workbench loses the port after 65 s.
  is_t5protocol = 1;
  T5_Connect_Serial();
  advanceCounts(T5_LINK_SILENCE + 1);
  Corvane_Comm_service();
  EXPECT_EQ(IsCommMode_Dorix, 1);
  EXPECT_EQ(is_t5protocol, 0);
  EXPECT_EQ(port.opens, opens + 2);
}

}  // namespace
