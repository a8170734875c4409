// An independent Modbus RTU master (mbpoll) on the far end of a simulated
// serial line reads holding registers from a small slave built on the serial
// driver: its request must arrive as one frame that the driver's frame-end
// detection delimits, and the answer must leave as one whole, correct frame.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/regs/plc_reg.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "platform/platform.h"
#include "platform/serial_sim.h"
#include "serial_peer.h"
#include "support/devroot.h"
#include "support/tables.h"

// Plays the slave by hand while mbpoll runs as a child process on the far end of port 0's line.
// One loop polls the driver: received bytes collect in a frame, the driver's frame-end report
// triggers the checks and the answer, and the child's exit or a deadline ends the loop. What
// mbpoll printed comes back over a pipe and is checked last, so the test covers both the bytes on
// the line and the values the master decoded.
extern char** environ;

namespace {

class ModbusPeerTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    PLAT_ClockUseReal();  // a real peer keeps real time
    RCT_Init();
  }
};

TEST_F(ModbusPeerTest, MbpollReadsHoldingRegistersThroughAnRtuSlave) {
  if (access("/usr/bin/mbpoll", X_OK) != 0) GTEST_SKIP() << "mbpoll is not installed";
  ASSERT_EQ(SCI2_Init(0), 1);
  std::string peerPath = SerialSim_PeerPath("/dev/ttySP0");
  ASSERT_FALSE(peerPath.empty());
  VcommDrv& d = Vcomm_Drv[0];
  const uint8_t rtu[6] = {5, 0, 3, 0, 0, 0x33};  // 9,600 8N1, Modbus RTU framing
  ASSERT_EQ(d.Open(0, rtu), 1);

  const uint16_t holding[4] = {4660, 1000, 7, 31000};
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // Reference 1 counts from one, so it travels as register address 0, with a count of 4.
  std::vector<std::string> args = {"mbpoll", "-m", "rtu", "-a", "17", "-b", "9600", "-P", "none",
                                   "-t", "4", "-r", "1", "-c", "4", "-1", "-o", "3", peerPath};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/mbpoll", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Unless the parent gives up its write end, the read loop below never sees end of file.
  close(out[1]);

  std::vector<uint8_t> frame;
  int requests = 0;
  // Stays -1 until the child has been reaped, which the code after the loop relies on.
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    int c = d.CheckRx(0);
    if (c == 1) {
      frame.push_back(d.GetRx(0));
      continue;
    }
    if (c == 255) {
      // One request, delimited by the silence after it.
      ++requests;
      ASSERT_EQ(frame.size(), 8u);
      EXPECT_EQ(tables::RefCrc16(frame.data(), 6), frame[6] | frame[7] << 8);
      EXPECT_EQ(frame[0], 17);
      EXPECT_EQ(frame[1], 3);
      uint16_t first = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
      uint16_t count = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
      // Keeps the lookups below inside holding.
      ASSERT_LE(first + count, 4);
      std::vector<uint8_t> answer = {17, 3, static_cast<uint8_t>(2 * count)};
      for (uint16_t i = 0; i < count; ++i) {
        answer.push_back(static_cast<uint8_t>(holding[first + i] >> 8));
        answer.push_back(static_cast<uint8_t>(holding[first + i]));
      }
      uint16_t crc = tables::RefCrc16(answer);
      answer.push_back(static_cast<uint8_t>(crc));
      answer.push_back(static_cast<uint8_t>(crc >> 8));
      // In RTU framing PutTx only buffers; RtuTx then writes the whole frame, here 3 + 8 + 2 = 13
      // bytes.
      for (uint8_t b : answer) d.PutTx(0, b);
      EXPECT_EQ(d.RtuTx(0), static_cast<int>(answer.size()));
      frame.clear();
      continue;
    }
    // The 1 ms limit matters: a frame end is silence and wakes no poll, so CheckRx has to be
    // called again without new input.
    struct pollfd w = {*FileDesForMJ1, POLLIN, 0};
    poll(&w, 1, 1);
  }
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);

  EXPECT_EQ(requests, 1);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  for (uint16_t v : holding) EXPECT_NE(text.find(std::to_string(v)), std::string::npos) << text;
}

}  // namespace
