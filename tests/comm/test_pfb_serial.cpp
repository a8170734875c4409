// The IEC serial-port and serial Modbus blocks on a line port whose far end
// is the test, and the slave map read by mbpoll over a pseudo-terminal.
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/modapi.h"
#include "comm/modbus.h"
#include "comm/ocb.h"
#include "comm/talk.h"
#include "comm_fixture.h"
#include "devices/char_timer.h"
#include "ladder/ladder.h"
#include "devices/sci.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "platform/platform.h"
#include "platform/serial_sim.h"
#include "support/pfb_app.h"

extern char** environ;

namespace {

class PfbSerial : public CommTest {
 protected:
  void SetUp() override {
    CommTest::SetUp();
    port = std::make_unique<LinePort>(0);
    port->settings[5] = 0;
    ProgrammingPort = 3;
    SysBitSet(1, false);
    ASSERT_EQ(pfbapp::Start(), 0);
    v.db = pDB;
  }
  void TearDown() override {
    pfbapp::Stop();
    port.reset();
    CommTest::TearDown();
  }
  void call(T5FbHandler h, const std::vector<uint16_t>& ops) { h(0, v.db, nullptr, nullptr, ops.data()); }
  std::unique_ptr<LinePort> port;
  pfbapp::Db v;
};

// OPENCOMM: EN 1, PORT 1, BAUD 2, PARITY 3, DATABITS 4, STOPBITS 5,
// HANDSHAKE 6, PROTOCOL 7, FLAGS 8, DONE 2.
const std::vector<uint16_t> kOpen = {1, 1, 2, 3, 4, 5, 6, 7, 8, 2};

TEST_F(PfbSerial, OpenBuildsTheModeAndTransfersStayInsideTheArray) {
  const int32_t settings[] = {0, 9600, 2, 8, 1, 0, 3, 1};
  for (int k = 0; k < 8; ++k) v.setD(1 + k, settings[k]);
  v.b(1) = 1;
  call(t5pfb::OPENCOMM, kOpen);
  EXPECT_EQ(std::vector<uint8_t>({5, 2, 3, 0, 0, 0x13}), std::vector<uint8_t>(port->settings, port->settings + 6));
  EXPECT_EQ(1, v.b(2));
  EXPECT_EQ(3, t5protocol);

  // SENDCOMM: EN 1, PORT 1, COUNT INT 1, DATA 8-bit 10.. (3 declared), PROGRESS INT 2.
  v.b(10) = 'a', v.b(11) = 'b', v.b(12) = 'c', v.b(13) = 'X';
  v.setI(1, 5);
  v.setI(2, 0);
  call(t5pfb::SENDCOMM, {1, 1, 1, 10, 3, 2});
  EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c'}), port->take()) << "COUNT cut to the array";
  EXPECT_EQ(3, v.i16(2));
  // RCVCOMM into 20.. (2 declared).
  port->frame({7, 8, 9});
  v.setI(1, 2);
  v.setI(3, -1);
  v.b(22) = 0x55;
  call(t5pfb::RCVCOMM, {1, 1, 1, 20, 2, 3});
  EXPECT_EQ(2, v.i16(3));
  EXPECT_EQ(7, v.b(20));
  EXPECT_EQ(0x55, v.b(22));

  // EN FALSE closes nothing but makes DONE FALSE once the answer is 0.
  v.b(1) = 0;
  call(t5pfb::OPENCOMM, kOpen);
  EXPECT_EQ(0, v.b(2));
  // CLOSECOMM: EN 1, PORT 1, DONE 3.
  v.b(1) = 1;
  call(t5pfb::CLOSECOMM, {1, 1, 3});
  EXPECT_EQ(1, v.b(3));
}

TEST_F(PfbSerial, OpenFromRegistersChecksItsSettings) {
  // OPENCOMMREG: EN 1, SETTINGS INT 10.. (declared n), DONE 2.
  const int16_t s[] = {0, 5, 0, 3, 0, 0, 3, 0};
  for (int k = 0; k < 8; ++k) v.setI(10 + k, s[k]);
  v.b(1) = 1;
  v.b(2) = 7;
  call(t5pfb::OPENCOMMREG, {1, 10, 7, 2});
  EXPECT_EQ(7, v.b(2)) << "seven elements: nothing";
  v.setI(13, 4);  // data-bits code outside 2, 3
  call(t5pfb::OPENCOMMREG, {1, 10, 8, 2});
  EXPECT_EQ(0, v.b(2));
  EXPECT_EQ(0, port->settings[5]);
  v.setI(13, 3);
  call(t5pfb::OPENCOMMREG, {1, 10, 8, 2});
  EXPECT_EQ(1, v.b(2));
  EXPECT_EQ(5, port->settings[0]);
}

// MODBUSMAPSLAVE: type REAL, EN 1, PORT 1, SLAVE 1, SETTING 2, COILS 8-bit
// 10.. (8), INPUTS 20.. (8), HOLDING REAL 10.. (10), INREGS REAL 30.. (2), STATUS 3.
const std::vector<uint16_t> kSlave = {T5C_REAL, 1, 1, 1, 2, 10, 8, 20, 8, 10, 10, 30, 2, 3};

TEST_F(PfbSerial, SlaveMapPublishesTwoRegistersPerReal) {
  port->settings[5] = 0x03;  // Modbus RTU
  pfbapp::Inst s(t5pfb::MODBUSMAPSLAVE, v.db);
  v.setD(1, 0);
  v.setI(1, 17);
  v.setI(3, 99);
  v.b(1) = 0;
  s.run(v.db, kSlave);
  EXPECT_EQ(0, v.i16(3)) << "EN FALSE in the first call";
  for (int k = 0; k < 10; ++k) v.setR(10 + k, 1.5f * k);
  v.b(1) = 1;
  s.run(v.db, kSlave);
  auto ask = [&](const std::vector<uint8_t>& q) {
    port->frame(Rtu(q));
    s.run(v.db, kSlave);
    return port->take();
  };
  std::vector<uint8_t> answer = ask({17, 3, 0, 0, 0, 20});
  ASSERT_EQ(5u + 40u, answer.size());
  float third;
  uint8_t le[4] = {answer[3 + 4 * 3 + 1], answer[3 + 4 * 3], answer[3 + 4 * 3 + 3], answer[3 + 4 * 3 + 2]};
  std::memcpy(&third, le, 4);
  EXPECT_FLOAT_EQ(4.5f, third);
  EXPECT_EQ(Rtu({17, 0x83, 2}), ask({17, 3, 0, 0, 0, 21})) << "past the 20 registers";
  v.b(1) = 0;
  s.run(v.db, kSlave);

  // SLAVE 0 never starts the engine.
  pfbapp::Inst z(t5pfb::MODBUSMAPSLAVE, v.db);
  v.setI(1, 0);
  v.b(1) = 1;
  z.run(v.db, kSlave);
  port->frame(Rtu({0, 3, 0, 0, 0, 1}));
  z.run(v.db, kSlave);
  EXPECT_TRUE(port->take().empty());
}

// A second slave block on the port runs nothing while the first calls every
// cycle; once the first missed a whole cycle (an on-line change moved it),
// the second takes the role over and the engine answers from its map.
TEST_F(PfbSerial, ASlaveRoleWhoseBlockStoppedCallingGoesToTheNext) {
  port->settings[5] = 0x03;  // Modbus RTU
  // As kSlave, with holding registers from the REAL array at 20 and STATUS 4.
  const std::vector<uint16_t> other = {T5C_REAL, 1, 1, 1, 2, 10, 8, 20, 8, 20, 8, 30, 2, 4};
  pfbapp::Inst first(t5pfb::MODBUSMAPSLAVE, v.db), second(t5pfb::MODBUSMAPSLAVE, v.db);
  v.setD(1, 0);
  v.setI(1, 17);
  for (int k = 0; k < 10; ++k) v.setR(10 + k, 1.0f + k);
  for (int k = 0; k < 8; ++k) v.setR(20 + k, 100.0f + k);
  v.b(1) = 1;
  uint8_t* cycles = T5Db_Table(v.db, T5TB_STATUS) + T5ST_CYCLES;
  auto holding1 = [&](pfbapp::Inst& caller, const std::vector<uint16_t>& ops) {
    port->frame(Rtu({17, 3, 0, 2, 0, 2}));  // the second REAL
    caller.run(v.db, ops);
    std::vector<uint8_t> a = port->take();
    if (a.size() != 9u) return -1.0f;
    uint8_t le[4] = {a[4], a[3], a[6], a[5]};
    float f;
    std::memcpy(&f, le, 4);
    return f;
  };
  first.run(v.db, kSlave);
  v.setI(4, 99);
  second.run(v.db, other);
  EXPECT_EQ(0, v.i16(4)) << "the role is the first block's";
  EXPECT_FLOAT_EQ(2.0f, holding1(first, kSlave));
  UTIL_PutDword(cycles, UTIL_GetDword(cycles) + 1);
  second.run(v.db, other);
  EXPECT_FLOAT_EQ(2.0f, holding1(first, kSlave)) << "one cycle apart is still the first's";
  UTIL_PutDword(cycles, UTIL_GetDword(cycles) + 2);
  EXPECT_FLOAT_EQ(101.0f, holding1(second, other)) << "the first missed a whole cycle";
  v.b(1) = 0;
  second.run(v.db, other);
}

TEST_F(PfbSerial, MasterRefusesFunctionsItDoesNotKnow) {
  port->settings[5] = 0x03;
  // OLDUSERSMASTER: type INT, EN 1, PORT 1, SETTING 1, TRIG 2, REQ INT 10.. (6),
  // BITS 8-bit 30.. (8), REGS INT 20.. (4), STATUS 2.
  const std::vector<uint16_t> ops = {T5C_INT, 1, 1, 1, 2, 10, 6, 30, 8, 20, 4, 2};
  pfbapp::Inst m(t5pfb::OLDUSERSMASTER, v.db);
  const int16_t req[] = {5, 17, 0, 2, 0, 0};
  for (int k = 0; k < 6; ++k) v.setI(10 + k, req[k]);
  v.setI(2, 1234);
  v.b(1) = v.b(2) = 1;
  m.run(v.db, ops);
  EXPECT_EQ(1234, v.i16(2));
  EXPECT_TRUE(port->take().empty());
  // Function 3 with a count above REGS is cut to its 4 elements.
  v.setI(11, 3), v.setI(13, 9);
  m.run(v.db, ops);
  m.run(v.db, ops);
  EXPECT_EQ(Rtu({5, 3, 0, 0, 0, 4}), port->take());
}

// mbpoll reads the slave map over the simulated serial line.
class PfbMbpoll : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    PLAT_ClockUseReal();  // a real peer keeps real time
    RCT_Init();
    TalkInit();
    ASSERT_EQ(SCI2_Init(0), 1);
    peer = SerialSim_PeerPath("/dev/ttySP0");
    ASSERT_FALSE(peer.empty());
    ASSERT_EQ(pfbapp::Start(), 0);
    v.db = pDB;
  }
  void TearDown() override {
    pfbapp::Stop();
    TalkInit();
    PanelTest::TearDown();
  }
  std::string peer;
  pfbapp::Db v;
};

TEST_F(PfbMbpoll, ReadsARealArrayAsTwentyRegisters) {
  if (access("/usr/bin/mbpoll", X_OK) != 0) GTEST_SKIP() << "mbpoll is not installed";
  const int32_t settings[] = {0, 9600, 0, 8, 1, 0, 3, 0};
  for (int k = 0; k < 8; ++k) v.setD(1 + k, settings[k]);
  v.b(1) = 1;
  for (int k = 0; k < 10; ++k) v.setR(10 + k, 100.0f + k);
  v.setI(1, 17);
  pfbapp::Inst s(t5pfb::MODBUSMAPSLAVE, v.db);
  auto cycle = [&] {
    t5pfb::OPENCOMM(0, v.db, nullptr, nullptr, kOpen.data());
    s.run(v.db, kSlave);
    struct pollfd w = {*FileDesForMJ1, POLLIN, 0};
    poll(&w, 1, 1);
  };
  cycle();
  ASSERT_EQ(1, v.b(2)) << "the port opened in Modbus RTU";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {"/usr/bin/mbpoll", "-m", "rtu", "-a", "17", "-b", "9600", "-P", "none", "-t",
                                   "4:float", "-0", "-1", "-o", "2", "-r", "0", "-c", "10", peer};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  int status = -1;
  char buf[512];
  ssize_t n;
  // Serve the line until mbpoll ends: it gives up by its own time-out.
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    cycle();
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    std::this_thread::yield();
  }
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // Ten floats over twenty registers, the last at register 18.
  EXPECT_NE(text.find("[0]: \t100"), std::string::npos) << text;
  EXPECT_NE(text.find("[18]: \t109"), std::string::npos) << text;
  v.b(1) = 0;
  cycle();
}

}  // namespace
