// Target layer: sockets on loopback, the serial programming port on a
// pseudo-terminal, the local clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "comm/modapi.h"
#include "comm/ocb.h"
#include "core/protocol/cmd.h"
#include "iec/corvane.h"
#include "iec/target/t5_rtclk.h"
#include "iec/target/t5_serial.h"
#include "iec/target/t5_socket.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"
#include "support/netns.h"
#include "support/t5_link.h"

namespace {

// The directory stream being read has a descriptor of its own, so each result is one too high.
// Compare two results with each other; never read one as an absolute number.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The tests bind fixed port numbers, which could collide with other programs on a shared loopback.
// The skip in SetUp also keeps the test body from running.
class SocketTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  }
};

TEST_F(SocketTest, ListenerOnABusyPortLeavesNoDescriptor) {
  T5Socket a = -1, b = -1;
  ASSERT_EQ(T5Socket_CreateListeningSocket(17000, 4, &a, nullptr), 0);
  // Counted after the first listener is open, so that any difference later comes from the refused
  // calls alone.
  int before = OpenDescriptors();
  EXPECT_EQ(T5Socket_CreateListeningSocket(17000, 4, &b, nullptr), 1);
  EXPECT_EQ(b, T5_INVSOCKET);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(T5Socket_CreateListeningSocketOn(17001, 4, "not-an-address", &b), 1);
  EXPECT_EQ(OpenDescriptors(), before);
  T5Socket_CloseSocket(a);
}

TEST_F(SocketTest, PeerCloseIsAFailureAndSendWaitsForTheConnection) {
  T5Socket l = -1, c = -1;
  ASSERT_EQ(T5Socket_CreateListeningSocket(17002, 1, &l, nullptr), 0);
  // 9 is neither 0 nor 1: the check for 0 further down passes only if one of the calls in between
  // has written the flag.
  uint8_t pending = 9, failed = 9;
  ASSERT_EQ(T5Socket_CreateConnectedSocket("127.0.0.1", 17002, &c, &pending), 0);
  T5Socket s = -1;
  // Accept returns -1 while no connection is ready, so it is polled, with the number of tries
  // bounded so that a fault ends in a failed assertion and not in a hang.
  for (int i = 0; i < 1000 && s == -1; ++i) {
    s = T5Socket_Accept(l, nullptr);
    if (s == -1) usleep(100);
  }
  ASSERT_NE(s, -1);
  for (int i = 0; i < 1000 && T5Socket_CheckPendingConnect(c, &failed); ++i) usleep(100);
  EXPECT_EQ(T5Socket_Send(c, 3, "abc", &failed), 3);
  uint8_t buf[8];
  uint16_t got = 0;
  for (int i = 0; i < 1000 && !got; ++i) got = T5Socket_Receive(s, sizeof buf, buf, &failed);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(failed, 0);
  T5Socket_CloseSocket(c);
  // Both start at the opposite of what is expected after the close, so the final checks can't pass
  // on values left from the first transfer.
  got = 1;
  failed = 0;
  for (int i = 0; i < 1000 && !failed; ++i) {
    got = T5Socket_Receive(s, sizeof buf, buf, &failed);
    usleep(100);
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(got, 0);
  T5Socket_CloseSocket(s);
  T5Socket_CloseSocket(l);
  // A listener whose queue is full leaves new connections pending: nothing
  // is sent on them and no byte count is reported.
  T5Socket full = -1;
  // Nobody accepts on this listener. With a backlog of 0 Linux still completes a connection or so,
  // hence the loop opens clients until one stays pending.
  ASSERT_EQ(T5Socket_CreateListeningSocket(17003, 0, &full, nullptr), 0);
  std::vector<T5Socket> clients;
  T5Socket waiting = -1;
  for (int i = 0; i < 8 && waiting == -1; ++i) {
    T5Socket k = -1;
    ASSERT_EQ(T5Socket_CreateConnectedSocket("127.0.0.1", 17003, &k, &pending), 0);
    clients.push_back(k);
    usleep(2000);
    // A result of 1 with failed at 0 means still connecting; the 2 ms before it are ample for a
    // loopback handshake that is going to complete.
    if (T5Socket_CheckPendingConnect(k, &failed) == 1 && failed == 0) waiting = k;
  }
  ASSERT_NE(waiting, -1);
  EXPECT_EQ(T5Socket_Send(waiting, 3, "abc", &failed), 0);
  EXPECT_EQ(failed, 0);
  for (T5Socket k : clients) T5Socket_CloseSocket(k);
  T5Socket_CloseSocket(full);
}

TEST_F(SocketTest, Datagrams) {
  uint8_t addr[T5_ADDR_SIZE];
  // The port in the text wins over the argument: 17005 is expected, not 1.
  T5Socket_UdpAddrMake(addr, "127.0.0.1:17005", 1);
  sockaddr_in a;
  std::memcpy(&a, addr, sizeof a);
  EXPECT_EQ(ntohs(a.sin_port), 17005);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
  // 15 characters and 60 blanks make 75. The 17009 in the text is then ignored and the argument
  // 17005 is used.
  std::string longText = "127.0.0.1:17009" + std::string(60, ' ');
  T5Socket_UdpAddrMake(addr, longText.c_str(), 17005);
  std::memcpy(&a, addr, sizeof a);
  EXPECT_EQ(ntohs(a.sin_port), 17005);  // the port part is read only in short texts
  T5Socket rx = -1, tx = -1;
  ASSERT_EQ(T5Socket_UdpCreate(17005, &rx), 0);
  // Port 0 asks for no particular port, so the reply below can reach tx only through the sender
  // address that the receive stored in from.
  ASSERT_EQ(T5Socket_UdpCreate(0, &tx), 0);
  T5Socket_UdpAddrMake(addr, "127.0.0.1", 17005);
  EXPECT_EQ(T5Socket_UdpSendTo(tx, addr, "ping", 4), 0);
  uint8_t buf[16], from[T5_ADDR_SIZE] = {};
  uint16_t n = 0;
  for (int i = 0; i < 1000 && !n; ++i) n = T5Socket_UdpRecvFrom(rx, buf, sizeof buf, from);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
  EXPECT_EQ(T5Socket_UdpSendTo(rx, from, "pong", 4), 0);
  n = 0;
  for (int i = 0; i < 1000 && !n; ++i) n = T5Socket_UdpRecvFrom(tx, buf, sizeof buf, nullptr);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(T5Socket_UdpSendTo(-1, addr, "x", 1), 1);
  T5Socket_CloseSocket(rx);
  T5Socket_CloseSocket(tx);
}

using T5SerialTest = PanelTest;

TEST_F(T5SerialTest, FrameStartWaitsForFourBytesAndWatchesTheLink) {
  DevRoot root;
  t5link::Pty pty;
  FakePort port(0);
  ProgrammingPort = 0;
  Vcomm_Host = CMD_HOST_SERIAL;
  T5SerialPort p = pty.slave;
  uint8_t buf[8];
  pty.write({'T', '5', 0});
  new_serial_packet = 1;
  // Three bytes don't make a frame start: nothing is delivered and the flag stays set. The three
  // are not lost, since the next call returns all four.
  EXPECT_EQ(T5Serial_Receive(&p, 4, buf), 0);
  EXPECT_EQ(new_serial_packet, 1);
  pty.write({4});
  EXPECT_EQ(T5Serial_Receive(&p, 4, buf), 4);
  EXPECT_EQ(t5_rcv, 1);
  // Inside a frame the same bytes are data.
  pty.write({0x48, 0x52});
  EXPECT_EQ(T5Serial_Receive(&p, 4, buf), 2);
  EXPECT_EQ(p, pty.slave);
  int opens = port.opens;
  // These two are set to the opposite of what the switch must leave, so the checks below show that
  // Receive changed them.
  is_t5protocol = 1;
  IsCommMode_Dorix = 0;
  pty.write({0x48, 0x52, 0, 0});
  new_serial_packet = 1;
  EXPECT_EQ(T5Serial_Receive(&p, 4, buf), 0);
  EXPECT_EQ(p, -1);
  EXPECT_EQ(IsCommMode_Dorix, 1);
  EXPECT_EQ(is_t5protocol, 0);
  EXPECT_EQ(t5_rcv, 0);
  EXPECT_EQ(port.opens, opens + 1);
  EXPECT_EQ(port.settings[0], 5);
  EXPECT_EQ(port.settings[5] & 0x0F, 1);
  EXPECT_EQ(t5runtime_modbusinit, 1);
}

TEST_F(T5SerialTest, SendWritesEveryByte) {
  t5link::Pty pty;
  T5SerialPort p = pty.slave;
  EXPECT_EQ(T5Serial_Send(&p, 5, "hello"), 5);
  usleep(1000);
  EXPECT_EQ(pty.readAll(), (t5link::Bytes{'h', 'e', 'l', 'l', 'o'}));
  T5SerialPort closed = -1;
  EXPECT_EQ(T5Serial_Send(&closed, 1, "x"), 0);
  T5Serial_Close(&p);
  EXPECT_EQ(T5Serial_IsValid(&p), 0);
  EXPECT_NE(::fcntl(pty.slave, F_GETFD), -1);  // the driver's descriptor stays open
}

// The read end of a full pipe, emptied by a page from a signal handler.
int g_drainFd = -1;
// Nothing else reads the pipe while the send is waiting. Without this read, the repeated write
// would block forever.
void DrainAPage(int) {
  char sink[4096];
  ssize_t got = ::read(g_drainFd, sink, sizeof sink);
  (void)got;
}

// A write that a signal interrupts before it took its byte (as the
// time-slice signal, installed without restart, does to the control
// thread) is made again: no byte of the data is lost.
TEST_F(T5SerialTest, SendMakesAgainAWriteASignalInterrupted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // 256 divides a 4096-byte page evenly (16 writes), so the pipe fills to its last byte. A
  // leftover gap could take the three test bytes without any wait.
  const char fill[256] = {};
  while (::write(fds[1], fill, sizeof fill) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);  // full and blocking: the next write waits
  g_drainFd = fds[0];
  struct sigaction drain {}, old {};
  drain.sa_handler = DrainAPage;
  sigemptyset(&drain.sa_mask);
  // With SA_RESTART the kernel would resume the write itself, and the repeat in T5Serial_Send
  // would not be exercised.
  drain.sa_flags = 0;  // no restart
  ASSERT_EQ(::sigaction(SIGUSR2, &drain, &old), 0);
  // Signals the writer once, while it waits in its write: the kernel shows
  // the thread's system call (its number, then the descriptor) in its task's
  // "syscall" file.
  const std::string callFile = "/proc/self/task/" + std::to_string(::gettid()) + "/syscall";
  // If the file can't be read, the signal would never be sent and the send would hang, so the test
  // stops here.
  ASSERT_EQ(::access(callFile.c_str(), R_OK), 0) << callFile;
  // For system call 1 and descriptor 6 this gives "1 0x6 ". The closing blank keeps 0x6 from
  // matching 0x60.
  const std::string inWrite = std::to_string(SYS_write) + " 0x" + [&] {
    char h[16];
    std::snprintf(h, sizeof h, "%x", fds[1]);
    return std::string(h);
  }() + " ";
  std::atomic<bool> done{false};
  // pthread_self is evaluated here, in the creating thread, so writer names the thread that will
  // call T5Serial_Send and not the new one.
  std::thread signaller([&, writer = ::pthread_self()] {
    while (!done) {
      std::ifstream f(callFile);
      std::string now;
      std::getline(f, now);
      if (now.rfind(inWrite, 0) == 0) {
        ::pthread_kill(writer, SIGUSR2);
        return;
      }
      std::this_thread::yield();
    }
  });
  T5SerialPort p = fds[1];
  const uint16_t sent = T5Serial_Send(&p, 3, "abc");
  done = true;
  // Joined before the old action is restored: a signal arriving after that could meet the default
  // action of SIGUSR2, which ends the process.
  signaller.join();
  ::sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(sent, 3);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string tail;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) tail.append(buf, static_cast<size_t>(n));
  // The size test keeps the subtraction from wrapping below zero when fewer than three bytes were
  // read.
  EXPECT_EQ(tail.substr(tail.size() >= 3 ? tail.size() - 3 : 0), "abc");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Local time is set to UTC for each test, so the fields given to setWallClock through timegm are
// the ones the clock functions should report.
class ClockTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer from getenv. hadTz separately
    // tells an unset TZ from an empty one.
    if (tz) oldTz = tz;
    hadTz = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz) setenv("TZ", oldTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    PanelTest::TearDown();
  }
  // struct tm counts years from 1900 and months from 0, so 2021 and 4 become 121 and 3. ms must
  // stay below 1000 to give valid microseconds.
  static void setWallClock(int y, int mo, int d, int h, int mi, int s, int ms) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    timeval tv{timegm(&t), ms * 1000};
    ASSERT_EQ(PLAT_SetTimeOfDay(&tv), 0);
  }
  std::string oldTz;
  bool hadTz = false;
};

TEST_F(ClockTest, StampsAndTexts) {
  // Year in the high 16 bits, then a byte each for month and day: 2021 is 0x07E5, 4 is 0x04, 12 is
  // 0x0C.
  EXPECT_EQ(T5RtClk_DateOf(2021, 4, 12), 0x07E5040Cu);
  setWallClock(2021, 4, 11, 13, 5, 9, 250);  // a Sunday
  EXPECT_EQ(T5RtClk_GetCurDateStamp(), 0x07E5040Bu);
  // The stamp lies between two readings of the wall clock around it.
  auto msOfDay = [] {
    timeval tv{};
    PLAT_GetTimeOfDay(&tv);
    // Milliseconds since midnight UTC: 13:05:09.250 gives 47109 s, thus 47109250.
    return static_cast<uint32_t>((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000);
  };
  uint32_t before = msOfDay();
  uint32_t t = T5RtClk_GetCurTimeStamp();
  uint32_t after = msOfDay();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
  char text[32];
  EXPECT_EQ(T5RtClk_GetString(2, text), 6);
  EXPECT_STREQ(text, "Sunday");
  EXPECT_EQ(T5RtClk_GetString(0, text), 10);
  EXPECT_STREQ(text, "2021/04/11");
  // The second may turn over while the text is made, so it may match the reading before or the one
  // after.
  uint32_t s0 = msOfDay() / 1000;
  EXPECT_EQ(T5RtClk_GetString(1, text), 8);
  uint32_t s1 = msOfDay() / 1000;
  auto hms = [](uint32_t s) {
    char b[16];
    std::snprintf(b, sizeof b, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    return std::string(b);
  };
  EXPECT_TRUE(text == hms(s0) || text == hms(s1)) << text;
  T5DateStamp d = 0;
  uint8_t flag = 9;
  T5RtClk_GetCurDateTimeStamp(0, &d, nullptr, &flag);
  EXPECT_EQ(d, 0x07E5040Bu);
  EXPECT_EQ(flag, 0);
}

}  // namespace
