// The serial programming line of the communication server over a raw
// pseudo-terminal: "T5" frames and Modbus RTU frames cut by their lengths
// and CRCs, answers with their CRCs, resynchronisation.
#include <gtest/gtest.h>

#include "core/regs/plc_reg.h"
#include "devices/sci.h"
#include "iec/comm/t5_cs.h"
#include "iec/corvane.h"
#include "link_fixture.h"

namespace {

using t5link::Bytes;
using t5link::Frame;
using t5link::Rtu;
using t5link::Serial;

class SerialLineTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    fd = pty.slave;
    FileDesForMJ1 = &fd;
    SysReg(163) = 0;
    T5CS_Open(&cs, T5CsSettings{0, 0, "DUMMY"});
    opened = true;
  }
  void TearDown() override {
    if (opened) T5CS_Close(&cs);
    PanelTest::TearDown();
  }
  // Passes until a question is held; its kind and (through `length`) size.
  uint16_t question(uint16_t* length = nullptr, int passes = 200) {
    for (int i = 0; i < passes; ++i) {
      T5CS_Activate(&cs);
      uint16_t slot = 0;
      if (uint16_t k = T5CS_GetQuestion(&cs, &slot)) {
        if (length) *length = T5CS_GetRequestLength(&cs, slot);
        return k;
      }
    }
    return 0;
  }
  void release() { T5CS_ReleaseQuestion(&cs, 1); }

  static inline T5CommServer cs;
  t5link::Pty pty;
  int fd = -1;
  bool opened = false;
};

TEST_F(SerialLineTest, RtuFramesCompleteAtTheLengthTheirCodesImply) {
  const std::vector<Bytes> frames = {
      Rtu({1, 3, 0, 0, 0, 2}),                      // read request: 8
      Rtu({1, 3, 2, 0x12, 0x34}),                   // read answer with 2 bytes: 7
      Rtu({1, 3, 6, 1, 2, 3, 4, 5, 6}),             // read answer with 6 bytes: 11
      Rtu({1, 4, 0, 0}),                            // the shortest form: 6
      Rtu({1, 16, 0, 0, 0, 2, 4, 1, 2, 3, 4}),      // write multiple: 13
      Rtu({1, 16, 0, 0, 0, 2}),                     // its answer: 8
      Rtu({1, 6, 0, 1, 0, 3}),                      // 8
      Rtu({1, 43, 14, 1, 0}),                       // 7
  };
  EXPECT_EQ(cs.slots[0].flags, T5CSF_SERIAL | T5CSF_OPEN);
  for (const Bytes& f : frames) {
    pty.write(f);
    uint16_t length = 0;
    EXPECT_EQ(question(&length), T5CSRQ_MODBUS) << f.size();
    EXPECT_EQ(length, f.size());
    release();
  }
}

TEST_F(SerialLineTest, FrameArrivingByteByByteCompletes) {
  Bytes f = Serial(Frame(T5CSRQ_STOP, {0, 0, 'H', 'R', 0}));  // "HR" inside is data
  for (uint8_t b : f) {
    pty.write({b});
    for (int i = 0; i < 2; ++i) T5CS_Activate(&cs);
  }
  uint16_t length = 0;
  EXPECT_EQ(question(&length), T5CSRQ_STOP);
  EXPECT_EQ(length, f.size());
}

TEST_F(SerialLineTest, BadFramesDrainThePort) {
  Bytes good = Serial(Frame(T5CSRQ_START, {1, 0, 0}));
  Bytes bad = good;
  bad.at(bad.size() - 1) ^= 1;
  pty.write(t5link::Cat({bad, good}));
  EXPECT_EQ(question(), 0);
  pty.write({1, 0x63, 0, 0});  // no such function code
  pty.write(good);
  EXPECT_EQ(question(), 0);
  pty.write(good);
  EXPECT_EQ(question(), T5CSRQ_START);
}

TEST_F(SerialLineTest, AnswersCarryTheirCrcInTheFramesOrder) {
  pty.write(Rtu({7, 3, 0, 0, 0, 1}));
  ASSERT_EQ(question(), T5CSRQ_MODBUS);
  uint8_t* a = T5CS_GetAnswerFrameBuffer(&cs, 1);
  ASSERT_NE(a, nullptr);
  Bytes answer = {7, 3, 2, 0x12, 0x34};
  std::copy(answer.begin(), answer.end(), a);
  T5CS_SendAnswerFrame(&cs, 1, static_cast<uint16_t>(answer.size()));
  release();
  auto pump = [&] { T5CS_Activate(&cs); };
  EXPECT_EQ(pty.read(7, pump), Rtu(answer));
  pty.write(Serial(Frame(T5CSRQ_STOP, {0, 0, 0})));
  ASSERT_EQ(question(), T5CSRQ_STOP);
  T5CS_SendRC(&cs, 1, 0);
  release();
  EXPECT_EQ(pty.read(9, pump), Serial({'T', '5', 0, 3, T5CSRQ_STOP, 0, 0}));
}

// A client that does not read: an answer stays partly sent, and the
// request that comes meanwhile waits on the line until the answer has gone
// (served at once, its answer could not be queued and would be lost).
TEST_F(SerialLineTest, ARequestWaitsWhileTheAnswerBeforeItIsOnItsWay) {
  // Answers of 1,000 bytes until the line takes no more.
  Bytes filler(1000, 0);
  filler[0] = 'T';
  filler[1] = '5';
  filler[2] = (1000 - 4) >> 8;
  filler[3] = (1000 - 4) & 0xFF;
  filler[4] = T5CSRQ_VMREQ;
  size_t queued = 0;
  for (int k = 0; k < 1000 && !(cs.slots[0].flags & T5CSF_SENDING); ++k) {
    pty.write(Serial(Frame(T5CSRQ_STOP, {0, 0, 0})));
    ASSERT_EQ(question(), T5CSRQ_STOP) << k;
    uint8_t* a = T5CS_GetAnswerFrameBuffer(&cs, 1);
    ASSERT_NE(a, nullptr);
    std::copy(filler.begin(), filler.end(), a);
    T5CS_SendAnswerFrame(&cs, 1, static_cast<uint16_t>(filler.size()));
    release();
    T5CS_Activate(&cs);
    queued += filler.size() + 2;
  }
  ASSERT_TRUE(cs.slots[0].flags & T5CSF_SENDING);
  // A check request (answered by the server itself) while the answer waits.
  const Bytes rc = Serial({'T', '5', 0, 3, T5CSRQ_CHECK, 0, 0});
  pty.write(Serial(Frame(T5CSRQ_CHECK, {0, 1})));
  EXPECT_EQ(question(nullptr, 20), 0);
  // Read: every answer arrives, the check's last.
  Bytes got;
  for (int i = 0; i < 20000 && got.size() < queued + rc.size(); ++i) {
    T5CS_Activate(&cs);
    uint16_t slot = 0;
    T5CS_GetQuestion(&cs, &slot);
    Bytes more = pty.readAll();
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(got.size(), queued + rc.size());
  EXPECT_EQ(Bytes(got.end() - static_cast<long>(rc.size()), got.end()), rc);
}

}  // namespace
