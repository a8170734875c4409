// SP5 slave stack against a master written apart from it, over a raw
// pseudo-terminal; and the runtime's own master side against its slave.
#include <gtest/gtest.h>

#include <poll.h>

#include "core/regs/plc_reg.h"
#include "devices/sci.h"
#include "iec/comm/t5_cs.h"
#include "iec/comm/t5_sp5.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/sp5_peer.h"
#include "support/t5_link.h"

namespace {

using t5link::Be16;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using sp5peer::Frame;

constexpr uint16_t kAddress = 5;

class Sp5Test : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    fd = pty.slave;
    FileDesForMJ1 = &fd;
    SysReg(163) = 0;
  }
  t5link::Pty pty;
  int fd = -1;
};

// The transport slave alone: every delivered message is counted; an owner
// answers each with the bytes of `answer`.
class TransportTest : public Sp5Test {
 protected:
  void SetUp() override {
    Sp5Test::SetUp();
    ASSERT_EQ(T5SP5Tls_Open(&tl, 0, kAddress, "x"), 1);
  }
  void TearDown() override {
    T5SP5Tls_Close(&tl);
    Sp5Test::TearDown();
  }
  void pass() {
    uint8_t buf[T5SP5_MAXDATA];
    uint8_t service = 0;
    uint16_t n = T5SP5Tls_Listen(&tl, sizeof buf, buf, &service);
    if (!n) return;
    ++delivered;
    last.assign(buf, buf + n);
    T5SP5Tls_Send(&tl, static_cast<uint16_t>(answer.size()), answer.data());
  }
  sp5peer::Master master() {
    return sp5peer::Master(pty.master, [this] { pass(); });
  }
  static inline T5Sp5Tl tl;
  int delivered = 0;
  Bytes last, answer = {'o', 'k'};
};

TEST_F(TransportTest, RequestsAnswersRepetitionsAndBadFrames) {
  auto m = master();
  auto a = m.request({kAddress, 'Q', 1, 9, 0, {1, 2, 3}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 'A');
  EXPECT_EQ(a->service, 9);
  EXPECT_EQ(a->data, answer);
  EXPECT_EQ(last, (Bytes{1, 2, 3}));
  // The same sequence number again: the stored answer, nothing delivered.
  auto again = m.request({kAddress, 'Q', 1, 9, 0, {1, 2, 3}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, answer);
  EXPECT_EQ(delivered, 1);
  // A header announcing 1,025 bytes is dropped; the frame after it counts.
  m.sendRaw(sp5peer::EncodeRaw({kAddress, 'Q', 2, 9, 0, {}}, 1025));
  auto next = m.request({kAddress, 'Q', 3, 9, 0, {7}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 3);
  EXPECT_EQ(delivered, 2);
  // A bad CRC is answered with '?'; another address gets nothing.
  m.sendRaw(sp5peer::EncodeRaw({kAddress, 'Q', 4, 9, 0, {1}}, 1, true));
  auto nak = m.receive();
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->type, '?');
  EXPECT_TRUE(nak->data.empty());
  m.send({kAddress + 1, 'Q', 5, 9, 0, {1}});
  EXPECT_FALSE(m.receive(100));
  EXPECT_EQ(delivered, 2);
}

TEST_F(TransportTest, LongMessagesTravelInFragments) {
  answer.resize(600);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
  auto m = master();
  auto first = m.request({kAddress, 'S', m.nextSeq(), 4, 0, {9}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fragment, 1);
  EXPECT_EQ(first->data.size(), 240u);
  auto second = m.request({kAddress, 'N', m.nextSeq(), 4, 2, {}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fragment, 2);
  EXPECT_EQ(second->data.size(), 240u);
  auto third = m.request({kAddress, 'N', m.nextSeq(), 4, 3, {}});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->fragment, 3 | 0x80);
  EXPECT_EQ(third->data.size(), 120u);
  // Out of order: rejected.
  auto bad = m.request({kAddress, 'N', m.nextSeq(), 4, 3, {}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->type, 'p');
  // A 'Q' request is never fragmented; a 700-byte message goes in pieces.
  Bytes big(700);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 3);
  answer = {1, 2};
  EXPECT_EQ(m.message(kAddress, big, true, 5), answer);
  EXPECT_EQ(last, big);
}

class Sp5ServerTest : public Sp5Test {
 protected:
  void SetUp() override {
    Sp5Test::SetUp();
    T5CS_Open(&cs, T5CsSettings{0, kAddress, "x"});
  }
  void TearDown() override {
    T5CS_Close(&cs);
    Sp5Test::TearDown();
  }
  void pass() {
    T5CS_Activate(&cs);
    uint16_t slot = 0;
    if (uint16_t kind = T5CS_GetQuestion(&cs, &slot)) {
      lastKind = kind;
      T5CS_SendRC(&cs, slot, 0);
      T5CS_ReleaseQuestion(&cs, slot);
    }
  }
  sp5peer::Master master() {
    return sp5peer::Master(pty.master, [this] { pass(); });
  }
  // One file-transfer message; its answer.
  Bytes f5(sp5peer::Master& m, uint8_t op, const std::string& name, const Bytes& params,
           const std::string& password = "") {
    Bytes pw(8, 0);
    std::copy(password.begin(), password.end(), pw.begin());
    Bytes msg = Cat({{'F', '5', op}, pw, {static_cast<uint8_t>(name.size())}, Bytes(name.begin(), name.end()), params});
    auto a = m.message(kAddress, msg, true, 1);
    return a ? *a : Bytes{};
  }
  static inline T5CommServer cs;
  uint16_t lastKind = 0;
};

TEST_F(Sp5ServerTest, WorkbenchFramesGoToTheOwnerThroughSlotOne) {
  EXPECT_EQ(cs.slots[0].flags, T5CSF_SP5 | T5CSF_OPEN);
  auto m = master();
  auto check = m.message(kAddress, t5link::Frame(T5CSRQ_CHECK, Cat({Be16(1), Be32(0), Be32(0)})), false, 3);
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, (Bytes{'T', '5', 0, 3, T5CSRQ_CHECK, 0, 0}));
  auto stop = m.message(kAddress, t5link::Frame(T5CSRQ_STOP, {0, 0, 0}), false, 4);
  ASSERT_TRUE(stop);
  EXPECT_EQ(lastKind, T5CSRQ_STOP);
  EXPECT_EQ(*stop, (Bytes{'T', '5', 0, 3, T5CSRQ_STOP, 0, 0}));
}

TEST_F(Sp5ServerTest, FileTransferWritesResumesAndReads) {
  auto m = master();
  Bytes content(1500);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + 1);
  Bytes part1(content.begin(), content.begin() + 1000), part2(content.begin() + 1000, content.end());
  EXPECT_EQ(f5(m, 2, "t5.rsc", {}, "x"), (Bytes{'F', '5', 2, 1}));  // wrong password
  Bytes open = f5(m, 2, "t5.rsc", {});
  ASSERT_EQ(open.size(), 12u);
  EXPECT_EQ(Bytes(open.begin() + 4, open.end()), Cat({Be32(0), Be32(0xFFFFFFFF)}));
  EXPECT_EQ(f5(m, 6, "t5.rsc", Cat({Be32(0), Be16(1000), part1})), (Bytes{'F', '5', 6, 0}));
  // Interrupted: opening again reports what the slave already holds.
  open = f5(m, 2, "t5.rsc", {});
  EXPECT_EQ(Bytes(open.begin() + 4, open.end()), Cat({Be32(1000), Be32(t5link::TransferCrc(part1))}));
  EXPECT_EQ(f5(m, 6, "t5.rsc", Cat({Be32(1000), Be16(500), part2})), (Bytes{'F', '5', 6, 0}));
  EXPECT_EQ(f5(m, 4, "t5.rsc", Cat({Be32(1500), Be32(1)})), (Bytes{'F', '5', 4, 4}));  // wrong CRC
  Bytes done = f5(m, 4, "t5.rsc", Cat({Be32(1500), Be32(t5link::TransferCrc(content))}));
  EXPECT_EQ(done, Cat({{'F', '5', 4, 0}, Be32(1500), Be32(t5link::TransferCrc(content))}));
  EXPECT_EQ(root_.readFile("/t5.rsc"), content);
  // Reading: the answer of a block must stay within 1,024 bytes.
  Bytes ropen = f5(m, 1, "t5.rsc", Be32(100));
  EXPECT_EQ(ropen, Cat({{'F', '5', 1, 0}, Be32(1500), Be32(t5link::TransferCrc(Bytes(content.begin(), content.begin() + 100)))}));
  EXPECT_EQ(f5(m, 5, "t5.rsc", Cat({Be32(0), Be16(1015)})), (Bytes{'F', '5', 5, 3}));
  EXPECT_EQ(f5(m, 5, "t5.rsc", Cat({Be32(0), Be16(1014)})).size(), 1024u);
  EXPECT_EQ(f5(m, 5, "t5.rsc", Cat({Be32(1400), Be16(101)})), (Bytes{'F', '5', 5, 3}));
  Bytes block = f5(m, 5, "t5.rsc", Cat({Be32(1000), Be16(500)}));
  EXPECT_EQ(block, Cat({{'F', '5', 5, 0}, Be32(1000), Be16(500), part2}));
  EXPECT_EQ(f5(m, 3, "other", {}), (Bytes{'F', '5', 3, 2}));
  EXPECT_EQ(f5(m, 3, "t5.rsc", {}).size(), 12u);
  EXPECT_EQ(f5(m, 5, "t5.rsc", Cat({Be32(0), Be16(1)})), (Bytes{'F', '5', 5, 2}));
  EXPECT_EQ(f5(m, 1, "/mnt/cfg/ladder.pgm", Be32(0)), (Bytes{'F', '5', 1, 4}));
}

TEST_F(Sp5Test, RuntimeMasterFetchesAndSendsFilesThroughTheSlave) {
  Bytes content(2500);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ 0x5A);
  root_.writeFile("/t5.rbm", content);
  static T5Sp5Tl slave, masterTl;
  static T5Sp5Ft slaveFt, masterFt;
  ASSERT_EQ(T5SP5Ftls_Open(&slave, &slaveFt, "pw", 0, kAddress, "x"), 1);
  T5SP5Ftlm_Open(&masterTl, &masterFt, "pw", T5SP5_SFRAMES, kAddress, "x", 500, 3);
  masterTl.dl.frm.port = pty.master;
  // Until the master has its outcome. Each side moves only on what the other
  // sent (the clock stands), and the pseudo-terminal hands bytes across in
  // the kernel's own time: between passes the test waits for bytes on either
  // end, and a link where none come for the hung bound ends it.
  auto run = [&] {
    int r = 0;
    for (;;) {
      uint8_t buf[T5SP5_MAXDATA], service;
      T5SP5Ftls_Listen(&slave, &slaveFt, sizeof buf, buf, &service);
      r = T5SP5Ftlm_GetAnswer(&masterTl, &masterFt, 1);
      if (r != 0) return r;
      pollfd p[2] = {{pty.master, POLLIN, 0}, {pty.slave, POLLIN, 0}};
      if (::poll(p, 2, kHungMs) <= 0) return r;
    }
  };
  ASSERT_EQ(T5SP5Ftlm_RcvFile(&masterTl, &masterFt, "t5.rbm", "copy.rbm", 1), 1);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(root_.readFile("/copy.rbm"), content);
  ASSERT_EQ(T5SP5Ftlm_SendFile(&masterTl, &masterFt, "copy.rbm", "t5.rfn", 1), 1);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(root_.readFile("/t5.rfn"), content);
  ASSERT_EQ(T5SP5Ftlm_RcvFile(&masterTl, &masterFt, "missing.bin", "none.bin", 1), 1);
  EXPECT_EQ(run(), 2);
  T5SP5Ftls_Close(&slave, &slaveFt);
  T5SP5Ftlm_Close(&masterTl, &masterFt);
}

}  // namespace
