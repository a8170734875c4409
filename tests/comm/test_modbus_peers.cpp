// The serial Modbus instructions against independent peers over the serial
// driver and a pseudo-terminal: mbpoll as master polling the controller's
// slave, and a libmodbus RTU slave polled by the controller's master.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <modbus/modbus.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "comm/modapi.h"
#include "comm/talk.h"
#include "core/regs/plc_reg.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "ladder/ladder.h"
#include "platform/platform.h"
#include "platform/serial_sim.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "libmodbus_slave.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class ModbusPeers : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    PLAT_ClockUseReal();  // real peers keep real time
    RCT_Init();
    PlcReg_ClearWords(0, PLC_REG_WORDS - 1);
    TalkInit();
    ASSERT_EQ(SCI2_Init(0), 1);
    peer = SerialSim_PeerPath("/dev/ttySP0");
    ASSERT_FALSE(peer.empty());
  }
  void TearDown() override {
    TalkInit();
    PanelTest::TearDown();
  }
  // Installs a program that opens port 0 in Modbus RTU at the baud index and
  // runs the Modbus instruction given.
  void program(int baudIndex, const std::string& modbus) {
    LadderInstall(Ladder("LD R0.0; OP 132; TOK 0 " + std::to_string(baudIndex) +
                         " 3 0x3300; OUT R9.0; LD R0.1; OP 137; TOK 0; " + modbus + "; OUT R9.1; END"));
  }
  void scan() {
    ASSERT_EQ(LadderScan(), -1);
    struct pollfd w = {*FileDesForMJ1, POLLIN, 0};
    poll(&w, 1, 1);
  }
  bool scanUntil(const std::function<bool()>& done, int seconds = 5) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      scan();
      if (done()) return true;
    }
    return false;
  }
  // Runs a peer program to its end while the controller scans; its output.
  std::string run(std::vector<std::string> args, int* exitCode) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    int status = -1;
    auto end = Clock::now() + std::chrono::seconds(20);
    char buf[512];
    while (Clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      scan();
      ssize_t n;
      while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    }
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
  }
  std::string peer;
};

TEST_F(ModbusPeers, MbpollReadsAndWritesTheSlaveAtBothBaudRates) {
  if (access("/usr/bin/mbpoll", X_OK) != 0) GTEST_SKIP() << "mbpoll is not installed";
  const struct {
    int index;
    const char* baud;
    uint16_t value;
  } rates[] = {{5, "9600", 4660}, {9, "115200", 31000}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.baud);
    program(r.index, "TOK 17; TOK 0; REF R200 R300 R210");
    plc_reg[0] = 3;
    scan();
    ASSERT_EQ(plc_reg[9] & 3, 3);
    auto mbpoll = [&](std::vector<std::string> extra) {
      std::vector<std::string> a = {"/usr/bin/mbpoll", "-m", "rtu", "-a", "17", "-b", r.baud, "-P", "none",
                                    "-t", "4", "-0", "-1", "-o", "2"};
      a.insert(a.end(), extra.begin(), extra.end());
      int code;
      std::string text = run(a, &code);
      EXPECT_EQ(code, 0) << text;
      return text;
    };
    // Holding register 512 is written, 3000 reads the same word 1984.
    mbpoll({"-r", "512", peer, std::to_string(r.value)});
    EXPECT_EQ(plc_reg[1984], r.value);
    plc_reg[1985] = 77;
    std::string text = mbpoll({"-r", "3000", "-c", "2", peer});
    EXPECT_NE(text.find("[3000]: \t" + std::to_string(r.value)), std::string::npos) << text;
    EXPECT_NE(text.find("[3001]: \t77"), std::string::npos) << text;
    // Switched off: the port goes back and the slave stops.
    plc_reg[0] = 0;
    scan();
  }
}

TEST_F(ModbusPeers, MasterPollsALibmodbusSlave) {
  LibmodbusSlave slave(peer, 17);
  // Master: station operand 0, time-out 300 ms, control R200 (trigger bit
  // 0), command block R100, status R210.
  program(5, "TOK 0; TOK 3; REF R200 R100 R210");
  plc_reg[0] = 3;
  scan();
  auto cycle = [&](std::vector<uint16_t> command) {
    plc_reg[200] = 0;
    EXPECT_TRUE(scanUntil([] { return plc_reg[210] == 0; }));
    for (size_t k = 0; k < command.size(); ++k) plc_reg[100 + k] = command[k];
    plc_reg[200] = 1;
    EXPECT_TRUE(scanUntil([] { return plc_reg[210] != 0; }));
    return plc_reg[210];
  };
  EXPECT_EQ(cycle({17, 3, 2, 4, 8, 10}), MSTAT_DONE);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[1994 + k], 0x1002 + k);
  // The status stays while the trigger is held; no new request goes out.
  int before = slave.requests;
  for (int k = 0; k < 50; ++k) scan();
  EXPECT_EQ(slave.requests, before);
  EXPECT_EQ(plc_reg[210], MSTAT_DONE);

  plc_reg[2004] = 0xBEEF;
  plc_reg[2005] = 0x0042;
  EXPECT_EQ(cycle({17, 16, 40, 2, 8, 20}), MSTAT_DONE);
  EXPECT_EQ(slave.reg(40), 0xBEEF);
  EXPECT_EQ(slave.reg(41), 0x0042);

  EXPECT_EQ(cycle({17, 3, 0, 126, 8, 10}), 0x000A);
  EXPECT_EQ(cycle({17, 3, 150, 1, 8, 10}), 0x2002);  // exception 2
  EXPECT_EQ(cycle({18, 3, 0, 1, 8, 10}), MSTAT_TIMEOUT);  // nobody answers station 18
}

}  // namespace
