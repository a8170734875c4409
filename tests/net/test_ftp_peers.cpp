// The FTP server module against clients that misbehave or overlap: several
// sessions at once, uploads cut short in each way a client can cut them,
// data connections that never come or close at once, and control lines no
// client should send. Raw sockets where the bytes matter; python3's ftplib
// where a real client shows it.
#include "ftp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>

#include "support/sock_wait.h"

namespace {

// A socket listening on 127.0.0.1 for PORT's data connection, on a port the
// kernel picks: a fixed one can still be held by an earlier connection of
// this namespace that took it as its own (TIME_WAIT). The PORT command for
// it in *command.
int ListenForPort(std::string* command) {
  int fd = sockwait::ListenLoopback(0, 4, SOCK_CLOEXEC);
  sockaddr_in a{};
  socklen_t l = sizeof a;
  if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return -1;
  const uint16_t port = ntohs(a.sin_port);
  *command = "PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
  return fd;
}

class FtpPeers : public FtpTest {
 protected:
  void TearDown() override {
    for (int fd : extra_)
      if (fd >= 0) ::close(fd);
    FtpTest::TearDown();
  }
  // A control connection of its own, greeted and logged in as op.
  int session() {
    int fd = ConnectLoopback(21);
    extra_.push_back(fd);
    EXPECT_EQ(await(fd, 1), "220 Connection Ready \r\n");
    EXPECT_EQ(say(fd, "USER op"), "331 Enter password \r\n");
    EXPECT_EQ(say(fd, "PASS pw"), "230 Logged in \r\n");
    EXPECT_EQ(say(fd, "TYPE I"), "200 Type Binary \r\n");
    return fd;
  }
  std::string await(int fd, int n) { return awaitLines(fd, n); }
  std::string say(int fd, const std::string& command, int lines = 1) {
    SendAll(fd, command + "\r\n");
    return await(fd, lines);
  }
  // PASV of the session with client number k, then its data connection;
  // with a small receive buffer, a download to it stays running while the
  // test reads little of it.
  int passiveData(int fd, int k, bool smallBuffer = false) {
    std::string want = "227 Entering Passive Mode(127,0,0,1,117," + std::to_string(48 + k) + ") \r\n";
    EXPECT_EQ(say(fd, "PASV"), want);
    int data = ConnectLoopback(static_cast<uint16_t>(30000 + k), 0x7F000001u, smallBuffer ? 4096 : 0);
    EXPECT_GE(data, 0);
    extra_.push_back(data);
    run(3);
    return data;
  }
  // Bytes of fd's control connection that the server has not read yet (its
  // end is a socket of this process too); -1 when there is none.
  static long unreadByServer(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return -1;
    for (const sockwait::Sock& s : sockwait::Sockets())
      if (!s.udp && s.local == 21 && s.remote == ntohs(a.sin_port)) return s.rxQueue;
    return -1;
  }
  std::vector<int> extra_;
};

// Uploads of two sessions overlapping: a PASV of the other session while an
// upload runs leaves its data still read and its end still answered.
TEST_F(FtpPeers, OverlappingUploadsEachEndWritten) {
  configure({{"op", "pw", ""}});
  for (bool firstActive : {false, true}) {
    SCOPED_TRACE(firstActive ? "first active" : "first passive");
    int a = session(), b = session();
    int aData = -1, listener = -1;
    if (firstActive) {
      std::string port;
      listener = ListenForPort(&port);
      ASSERT_GE(listener, 0);
      extra_.push_back(listener);
      ASSERT_EQ(say(a, port), "200 Port set \r\n");
    } else {
      aData = passiveData(a, 0);
    }
    EXPECT_EQ(say(a, "STOR a.bin"), firstActive ? "125 File Open for Write \r\n" : "150 File Open for Write \r\n");
    if (firstActive) {
      aData = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      extra_.push_back(aData);
      ASSERT_GE(aData, 0);
    }
    SendAll(aData, RandomBytes(20000, 1));
    run(20);
    // The second session's PASV while the first upload runs, then the first
    // upload's end.
    int bData = passiveData(b, 1);
    ::shutdown(aData, SHUT_WR);
    EXPECT_EQ(await(a, 1), "250 File Written \r\n");
    // The second session's upload, a new PASV of the first while it runs.
    EXPECT_EQ(say(b, "STOR b.bin"), "150 File Open for Write \r\n");
    SendAll(bData, RandomBytes(30000, 2));
    run(20);
    passiveData(a, 0);
    SendAll(bData, RandomBytes(1000, 3));
    ::shutdown(bData, SHUT_WR);
    EXPECT_EQ(await(b, 1), "250 File Written \r\n");
    EXPECT_TRUE(root_.readText("/mnt/USB0/a.bin") == RandomBytes(20000, 1));
    EXPECT_TRUE(root_.readText("/mnt/USB0/b.bin") == RandomBytes(30000, 2) + RandomBytes(1000, 3));
    EXPECT_EQ(say(a, "QUIT"), "221 Logging Off \r\n");
    EXPECT_EQ(say(b, "QUIT"), "221 Logging Off \r\n");
    run(5);
  }
}

// An upload cut short in any of the ways a client or the card can cut it
// leaves the old file whole (and nothing beside it); one that ends is put
// in its place whole, while a reader of the old file goes on reading it.
TEST_F(FtpPeers, CutUploadLeavesTheOldFileWhole) {
  configure({{"op", "pw", ""}});
  const std::string old = RandomBytes(9000, 5);
  enum Cut { kControlClosed, kQuit, kIdle, kNoDataConnection, kCardFull };
  struct Case {
    Cut cut;
    const char *name, *answer;  // the last answer the session gets, if any
  } cases[] = {
      {kControlClosed, "control closed", ""},
      {kQuit, "QUIT", "221 Logging Off \r\n"},
      {kIdle, "idle", ""},
      {kNoDataConnection, "no data connection", "550 File Open Failed \r\n"},
      {kCardFull, "card full", "550 File Write Failed \r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    root_.writeText("/mnt/USB0/app.bin", old);
    int a = session();
    if (k.cut == kNoDataConnection) {
      EXPECT_EQ(say(a, "PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n");
      // Commands wait at most 6 s for the PASV's connection, the STOR as
      // long for its data connection.
      SendAll(a, "STOR app.bin\r\n");
      run(3);
      PLAT_ClockAdvanceNs(6000000000ull);
      run(3);
      PLAT_ClockAdvanceNs(6000000000ull);
      EXPECT_EQ(await(a, 1), k.answer);
    } else {
      int data = passiveData(a, 0);
      EXPECT_EQ(say(a, "STOR app.bin"), "150 File Open for Write \r\n");
      if (k.cut == kCardFull) PLAT_FaultSet(PLAT_FAULT_DISK_FULL, 3);
      SendAll(data, RandomBytes(4000, 6));
      run(20);
      if (k.cut == kControlClosed) {
        // The data connection ends after the control connection is gone:
        // nobody is left to learn whether the file came whole.
        ::close(a);
        extra_[0] = -1;
        run(10);
        ::shutdown(data, SHUT_WR);
        run(10);
      } else if (k.cut == kQuit) {
        EXPECT_EQ(say(a, "QUIT"), k.answer);
      } else if (k.cut == kIdle) {
        for (int tick = 0; tick < 4; ++tick) {
          PLAT_ClockAdvanceNs(60000000000ull);
          run(3);
        }
        bool closed = false;
        passUntil([&] {
          ReadAvailable(a, &closed);
          return closed;
        });
        EXPECT_TRUE(closed);
      } else {
        ::shutdown(data, SHUT_WR);
        EXPECT_EQ(await(a, 1), k.answer);
        PLAT_FaultClear();
      }
    }
    run(5);
    EXPECT_TRUE(root_.readText("/mnt/USB0/app.bin") == old);
    EXPECT_FALSE(root_.exists("/mnt/USB0/app.bin~"));
    EXPECT_EQ(Ftp_ConnCnt(0), k.cut == kNoDataConnection || k.cut == kCardFull ? 1 : 0);
    for (int& fd : extra_)
      if (fd >= 0) ::close(fd);
    extra_.clear();
    run(5);
  }

  // A whole upload replaces the file, and a download of the old file begun
  // before it ends gets the old file whole.
  const std::string big = RandomBytes(400000, 8);
  root_.writeText("/mnt/USB0/app.bin", big);
  int reader = session(), writer = session();
  int readData = passiveData(reader, 0, true);  // the download is still running when the upload ends
  EXPECT_EQ(say(reader, "RETR app.bin"), "150 File Opened \r\n");
  int writeData = passiveData(writer, 1);
  EXPECT_EQ(say(writer, "STOR app.bin"), "150 File Open for Write \r\n");
  SendAll(writeData, RandomBytes(4000, 6));
  ::shutdown(writeData, SHUT_WR);
  EXPECT_EQ(await(writer, 1), "250 File Written \r\n");
  std::string got = untilClosed(readData);
  EXPECT_TRUE(got == big) << got.size();
  EXPECT_EQ(await(reader, 1), "226 File Sent \r\n");
  EXPECT_TRUE(root_.readText("/mnt/USB0/app.bin") == RandomBytes(4000, 6));
  EXPECT_FALSE(root_.exists("/mnt/USB0/app.bin~"));
}

// Ten sessions fill the server; the eleventh waits, unanswered, until one
// leaves. A flood of connections closed at once takes no slot for good and
// keeps no working session from its answers.
TEST_F(FtpPeers, MoreSessionsThanSlotsAndConnectCloseFloods) {
  configure({{"op", "pw", ""}});
  std::vector<int> sessions;
  for (int k = 0; k < 10; ++k) sessions.push_back(session());
  EXPECT_EQ(Ftp_ConnCnt(0), 10);
  int late = ConnectLoopback(21);
  extra_.push_back(late);
  ASSERT_GE(late, 0);
  run(50);
  EXPECT_EQ(ReadAvailable(late), "");
  EXPECT_EQ(say(sessions[3], "QUIT"), "221 Logging Off \r\n");
  EXPECT_EQ(await(late, 1), "220 Connection Ready \r\n");
  EXPECT_EQ(say(late, "USER op"), "331 Enter password \r\n");

  // Connections that close at once, some after half a line, in bursts that
  // the listen queue holds, with one slot free.
  EXPECT_EQ(say(sessions[0], "QUIT"), "221 Logging Off \r\n");
  for (int burst = 0; burst < 4; ++burst) {
    for (int k = 0; k < 12; ++k) {
      int fd = ConnectLoopback(21);
      if (k % 3 == 0) SendAll(fd, "USER o");
      ::close(fd);
    }
    EXPECT_EQ(say(sessions[1], "NOOP"), "200 NOOP Success \r\n");
    // Each is taken and let go in turn.
    uint32_t gone = 2u + 12u * static_cast<uint32_t>(burst + 1);
    passUntil([&] { return FtpServer[0].disconnections >= gone; });
    EXPECT_EQ(FtpServer[0].disconnections, gone);
  }
  EXPECT_EQ(say(sessions[9], "PWD"), "257 \"/\" is current Directory \r\n");
  EXPECT_EQ(Ftp_ConnCnt(0), 9);
  // The free slot is still there for the next session, and the server full
  // again once it has come.
  session();
  EXPECT_EQ(Ftp_ConnCnt(0), 10);
  EXPECT_EQ(FtpServer[0].disconnections, 2u + 48u);
}

// A client that asks for a file and reads nothing of it holds no other
// session up, and still gets the whole file once it reads.
TEST_F(FtpPeers, DownloadNobodyReadsHoldsNoOtherSession) {
  configure({{"op", "pw", ""}});
  const std::string file = RandomBytes(600000, 9);
  root_.writeText("/mnt/USB0/big.bin", file);
  root_.writeText("/mnt/USB0/small.txt", "small");
  int slow = session(), other = session();
  int data = passiveData(slow, 0, true);
  EXPECT_EQ(say(slow, "RETR big.bin"), "150 File Opened \r\n");
  run(200);
  // The other session lists, downloads and leaves meanwhile.
  int otherData = passiveData(other, 1);
  EXPECT_EQ(say(other, "RETR small.txt", 2), "150 File Opened \r\n226 File Sent \r\n");
  std::string got = untilClosed(otherData);
  EXPECT_EQ(got, "small");
  EXPECT_EQ(say(other, "QUIT"), "221 Logging Off \r\n");
  EXPECT_EQ(ReadAvailable(slow), "");  // still sending
  got = untilClosed(data);
  EXPECT_TRUE(got == file) << got.size();
  EXPECT_EQ(await(slow, 1), "226 File Sent \r\n");
}

// Control lines no client should send: bytes past the line buffer, NUL
// bytes, Telnet IAC sequences, bare line ends, and commands before login.
// Each gets its fixed answer (or none for an empty line) and the session
// goes on.
TEST_F(FtpPeers, ControlLinesNoClientShouldSend) {
  configure({{"op", "pw", ""}});
  int fd = ConnectLoopback(21);
  extra_.push_back(fd);
  ASSERT_EQ(await(fd, 1), "220 Connection Ready \r\n");
  struct Case {
    std::string bytes;
    const char* answers;
  } cases[] = {
      {"PWD\r\n", "530 Not logged in \r\n"},
      {"RETR /etc/passwd\r\n", "530 Not logged in \r\n"},
      {std::string("USER op\0junk\r\n", 14), "331 Enter password \r\n"},
      {"PASS pw\r\n", "230 Logged in \r\n"},
      {"\r\n\r\n\n\rNOOP\r\n", "200 NOOP Success \r\n"},
      {std::string("\0\0NOOP\r\nNOOP\r\n", 14), "200 NOOP Success \r\n"},
      {"\xff\xf4\xff\xf2" "ABOR\r\n", "502 Not Implemented \r\n"},
      {"\xff\xfb\x01NOOP\r\n", "502 Not Implemented \r\n"},
      {std::string(5000, 'N') + "\r\nPWD\r\n", "502 Not Implemented \r\n257 \"/\" is current Directory \r\n"},
      {"CWD " + std::string(2000, 'd') + "\r\n", "502 Not Implemented \r\n"},
      {"MKD " + std::string(600, 'd') + "\r\n", "550 Directory Create failed \r\n"},
      {"RNFR " + std::string(900, 'r') + "\r\n", "550 Rename File not found \r\n"},
      {"noop\n", "200 NOOP Success \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 12));
    SendAll(fd, c.bytes);
    int lines = static_cast<int>(std::count(c.answers, c.answers + std::strlen(c.answers), '\n'));
    std::string got = await(fd, lines);
    run(5);
    got += ReadAvailable(fd);
    EXPECT_EQ(got, c.answers);
  }
  EXPECT_EQ(say(fd, "PWD"), "257 \"/\" is current Directory \r\n");
}

// A PASV whose data connection does not come holds that session's next
// command (until the connection comes, or 6 s), never another session's
// commands or the download it has running.
TEST_F(FtpPeers, PassiveConnectionThatNeverComesHoldsOnlyItsOwnSession) {
  configure({{"op", "pw", ""}});
  const std::string file = RandomBytes(300000, 4);
  root_.writeText("/mnt/USB0/big.bin", file);
  int idle = session(), busy = session();
  int data = passiveData(busy, 1);
  EXPECT_EQ(say(busy, "RETR big.bin"), "150 File Opened \r\n");
  EXPECT_EQ(say(idle, "PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n");
  SendAll(idle, "NOOP\r\n");
  // The clock stands: the other session is answered, its file comes whole.
  EXPECT_EQ(say(busy, "NOOP"), "200 NOOP Success \r\n");
  EXPECT_EQ(say(busy, "PWD"), "257 \"/\" is current Directory \r\n");
  std::string got = untilClosed(data);
  EXPECT_TRUE(got == file) << got.size();
  EXPECT_EQ(await(busy, 1), "226 File Sent \r\n");
  EXPECT_EQ(ReadAvailable(idle), "");
  // Its own command is taken once its data connection comes.
  int idleData = ConnectLoopback(30000);
  extra_.push_back(idleData);
  EXPECT_EQ(await(idle, 1), "200 NOOP Success \r\n");
  // A second PASV never connected: its next command waits out the 6 s.
  EXPECT_EQ(say(idle, "PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n");
  // Held while the other session is answered: its line has reached the
  // server before the other's, and any answer to it has come back.
  SendAll(idle, "NOOP\r\n");
  ASSERT_TRUE(sockwait::Settled(idle, 21));
  EXPECT_EQ(say(busy, "NOOP"), "200 NOOP Success \r\n");
  ASSERT_TRUE(sockwait::Settled(idle, 21));
  EXPECT_EQ(ReadAvailable(idle), "");
  PLAT_ClockAdvanceNs(6000000000ull);
  EXPECT_EQ(await(idle, 1), "200 NOOP Success \r\n");
}

// A command that waits for its own data connection holds no other session:
// their uploads are read and answered, newcomers greeted, hang-ups noticed.
TEST_F(FtpPeers, CommandWaitingForItsDataConnectionHoldsNoOtherSession) {
  configure({{"op", "pw", ""}});
  int waiting = session(), uploader = session(), leaving = session();
  int data = passiveData(uploader, 1);
  EXPECT_EQ(say(uploader, "STOR up.bin"), "150 File Open for Write \r\n");
  // A PASV never connected, its hold over, then a LIST that waits 6 s.
  EXPECT_EQ(say(waiting, "PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n");
  PLAT_ClockAdvanceNs(6000000000ull);
  SendAll(waiting, "LIST\r\n");
  ASSERT_TRUE(sockwait::Settled(waiting, 21));
  ASSERT_TRUE(passUntil([&] { return unreadByServer(waiting) == 0; }));  // taken: it waits now
  // The clock stands while the others go on.
  SendAll(data, RandomBytes(30000, 12));
  ::shutdown(data, SHUT_WR);
  EXPECT_EQ(await(uploader, 1), "250 File Written \r\n");
  EXPECT_TRUE(root_.readText("/mnt/USB0/up.bin") == RandomBytes(30000, 12));
  int late = ConnectLoopback(21);
  extra_.push_back(late);
  EXPECT_EQ(await(late, 1), "220 Connection Ready \r\n");
  ::close(leaving);
  extra_[2] = -1;
  uint32_t before = FtpServer[0].disconnections;
  passUntil([&] { return FtpServer[0].disconnections != before; });
  EXPECT_EQ(FtpServer[0].disconnections, before + 1);
  EXPECT_EQ(ReadAvailable(waiting), "");
  PLAT_ClockAdvanceNs(6000000000ull);
  EXPECT_EQ(await(waiting, 1), "550 List fail \r\n");
}

// The card taken out while an upload runs: the upload is reported failed,
// and the card, put back, has the old file whole. A listing asked for
// while it is out fails; the session goes on.
TEST_F(FtpPeers, CardTakenOutDuringAnUpload) {
  configure({{"op", "pw", ""}});
  const std::string old = RandomBytes(5000, 21);
  root_.writeText("/mnt/USB0/app.bin", old);
  int a = session();
  int data = passiveData(a, 0);
  EXPECT_EQ(say(a, "STOR app.bin"), "150 File Open for Write \r\n");
  SendAll(data, RandomBytes(3000, 22));
  run(20);
  ::unlink(root_.host("/dev/mmcblk0p1").c_str());
  SendAll(data, RandomBytes(3000, 23));
  ::shutdown(data, SHUT_WR);
  EXPECT_EQ(await(a, 1), "550 File Write Failed \r\n");
  EXPECT_EQ(say(a, "NLST"), "550 List bad Directory \r\n");
  InsertCard(root_);
  EXPECT_TRUE(root_.readText("/mnt/USB0/app.bin") == old);
  EXPECT_FALSE(root_.exists("/mnt/USB0/app.bin~"));
  EXPECT_EQ(say(a, "PWD"), "257 \"/\" is current Directory \r\n");
}

// Two sessions whose commands wait for their active data connections in the
// same pass: each gets its own listing and its own answers.
TEST_F(FtpPeers, TwoCommandsWaitingForTheirDataConnectionsAtOnce) {
  configure({{"op", "pw", ""}});
  root_.writeText("/mnt/USB0/one.txt", "1");
  int a = session(), b = session();
  std::string portA, portB;
  int la = ListenForPort(&portA), lb = ListenForPort(&portB);
  ASSERT_GE(la, 0);
  ASSERT_GE(lb, 0);
  extra_.push_back(la);
  extra_.push_back(lb);
  ASSERT_EQ(say(a, portA), "200 Port set \r\n");
  ASSERT_EQ(say(b, portB), "200 Port set \r\n");
  // Both lines are there before the pass that takes them.
  SendAll(a, "NLST\r\n");
  SendAll(b, "NLST\r\n");
  EXPECT_EQ(await(a, 2), "125 Sending List \r\n250 List End \r\n");
  EXPECT_EQ(await(b, 2), "125 Sending List \r\n250 List End \r\n");
  for (int l : {la, lb}) {
    int d = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(d, 0);
    std::string got = untilClosed(d);
    EXPECT_EQ(got, "one.txt\r\n");
    ::close(d);
  }
}

// Two sessions uploading the same file at once: the second is refused while
// the first runs, and the first's file comes whole.
TEST_F(FtpPeers, SecondUploadOfTheSameFileWhileTheFirstRuns) {
  configure({{"op", "pw", ""}});
  int a = session(), b = session();
  int aData = passiveData(a, 0);
  EXPECT_EQ(say(a, "STOR same.bin"), "150 File Open for Write \r\n");
  SendAll(aData, RandomBytes(7000, 31));
  run(10);
  passiveData(b, 1);
  EXPECT_EQ(say(b, "STOR same.bin"), "550 File Open Failed \r\n");
  SendAll(aData, RandomBytes(7000, 32));
  ::shutdown(aData, SHUT_WR);
  EXPECT_EQ(await(a, 1), "250 File Written \r\n");
  EXPECT_TRUE(root_.readText("/mnt/USB0/same.bin") == RandomBytes(7000, 31) + RandomBytes(7000, 32));
  // Once it has ended, the second may.
  int bData = passiveData(b, 1);
  EXPECT_EQ(say(b, "STOR same.bin"), "150 File Open for Write \r\n");
  SendAll(bData, "second");
  ::shutdown(bData, SHUT_WR);
  EXPECT_EQ(await(b, 1), "250 File Written \r\n");
  EXPECT_EQ(root_.readText("/mnt/USB0/same.bin"), "second");
}

// An append to a file that another session is uploading would be lost when
// the upload takes the file's place, and an upload over a file being
// appended to would drop the append: either second command is refused
// while the first runs, and nothing the first wrote is lost.
TEST_F(FtpPeers, AppendAndUploadOfTheSameFileDoNotOverlap) {
  configure({{"op", "pw", ""}});
  for (bool appendFirst : {false, true}) {
    SCOPED_TRACE(appendFirst ? "APPE first" : "STOR first");
    root_.writeText("/mnt/USB0/log.txt", "old;");
    int a = session(), b = session();
    int aData = passiveData(a, 0);
    EXPECT_EQ(say(a, appendFirst ? "APPE log.txt" : "STOR log.txt"), "150 File Open for Write \r\n");
    SendAll(aData, "first;");
    passiveData(b, 1);
    EXPECT_EQ(say(b, appendFirst ? "STOR log.txt" : "APPE log.txt"), "550 File Open Failed \r\n");
    ::shutdown(aData, SHUT_WR);
    EXPECT_EQ(await(a, 1), "250 File Written \r\n");
    EXPECT_EQ(root_.readText("/mnt/USB0/log.txt"), appendFirst ? "old;first;" : "first;");
    // Once it has ended, the other may.
    int bData = passiveData(b, 1);
    EXPECT_EQ(say(b, "APPE log.txt"), "150 File Open for Write \r\n");
    SendAll(bData, "second;");
    ::shutdown(bData, SHUT_WR);
    EXPECT_EQ(await(b, 1), "250 File Written \r\n");
    EXPECT_EQ(root_.readText("/mnt/USB0/log.txt"), appendFirst ? "old;first;second;" : "first;second;");
    for (int& fd : extra_)
      if (fd >= 0) ::close(fd);
    extra_.clear();
    run(5);
  }
}

// A download that goes on for longer than the idle time is not dropped as
// idle while its data moves.
TEST_F(FtpPeers, LongDownloadIsNotIdle) {
  configure({{"op", "pw", ""}});
  const std::string file = RandomBytes(600000, 41);
  root_.writeText("/mnt/USB0/big.bin", file);
  int a = session();
  int data = passiveData(a, 0, true);
  EXPECT_EQ(say(a, "RETR big.bin"), "150 File Opened \r\n");
  std::string got;
  bool closed = false;
  // Five minutes of the controller's clock, a little of the file read in
  // each 30 s.
  for (int half = 0; half < 10; ++half) {
    PLAT_ClockAdvanceNs(30000000000ull);
    for (int n = 0; n < 20; ++n) {
      run();
      got += ReadAvailable(data, &closed);
    }
  }
  bool dropped = false;
  ReadAvailable(a, &dropped);
  EXPECT_FALSE(dropped);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), file.size());
  got += untilClosed(data);
  EXPECT_TRUE(got == file) << got.size();
  EXPECT_EQ(await(a, 1), "226 File Sent \r\n");
  EXPECT_EQ(FtpServer[0].idleDisconnections, 0u);
}

// A client that aborts its upload (ABOR, with or without the Telnet
// interrupt before it, then the data connection closed) is answered 502 for
// the ABOR as for any command the server lacks, and its upload is reported
// failed: the part that came never takes the old file's place.
TEST_F(FtpPeers, AbortedUploadIsNotReportedStored) {
  configure({{"op", "pw", ""}});
  const std::string old = RandomBytes(8000, 51);
  for (const std::string& abor : {std::string("\xff\xf4\xff\xf2" "ABOR\r\n"), std::string("abor\r\n")}) {
    SCOPED_TRACE(abor.size());
    root_.writeText("/mnt/USB0/app.bin", old);
    int a = session();
    int data = passiveData(a, 0);
    EXPECT_EQ(say(a, "STOR app.bin"), "150 File Open for Write \r\n");
    SendAll(data, RandomBytes(3000, 52));
    run(10);
    SendAll(a, abor);
    EXPECT_EQ(await(a, 1), "502 Not Implemented \r\n");
    ::shutdown(data, SHUT_WR);
    EXPECT_EQ(await(a, 1), "550 File Write Failed \r\n");
    EXPECT_TRUE(root_.readText("/mnt/USB0/app.bin") == old);
    EXPECT_FALSE(root_.exists("/mnt/USB0/app.bin~"));
    // The next upload is not taken for aborted.
    data = passiveData(a, 0);
    EXPECT_EQ(say(a, "STOR app.bin"), "150 File Open for Write \r\n");
    SendAll(data, "new");
    ::shutdown(data, SHUT_WR);
    EXPECT_EQ(await(a, 1), "250 File Written \r\n");
    EXPECT_EQ(root_.readText("/mnt/USB0/app.bin"), "new");
    EXPECT_EQ(say(a, "QUIT"), "221 Logging Off \r\n");
    for (int& fd : extra_)
      if (fd >= 0) ::close(fd);
    extra_.clear();
    run(5);
  }
}

// Two real clients (python3's ftplib) whose sessions overlap: the first's
// upload is answered and stored while the second lists and downloads, and
// the second's aborted upload leaves the file it was to replace whole.
TEST_F(FtpPeers, FtplibSessionsThatOverlap) {
  configure({{"op", "pw", ""}});
  root_.writeText("/mnt/USB0/keep.bin", std::string(5000, 'K'));
  BackgroundCommand peer({"/usr/bin/python3", std::string(PANEL_SOURCE_DIR) + "/tests/net/peers/ftp_overlap.py",
                          "127.0.0.1", "op", "pw"});
  ASSERT_EQ(runPeer(peer), 0) << peer.output();
  const std::string& out = peer.output();
  EXPECT_NE(out.find("names ['a.bin~', 'keep.bin']"), std::string::npos) << out;  // the upload beside its file
  EXPECT_NE(out.find("keep True"), std::string::npos) << out;
  EXPECT_NE(out.find("a 250 File Written"), std::string::npos) << out;
  EXPECT_NE(out.find("abort 502 Not Implemented"), std::string::npos) << out;
  EXPECT_NE(out.find("b 550 File Write Failed"), std::string::npos) << out;
  EXPECT_EQ(root_.readText("/mnt/USB0/a.bin"), std::string(40000, 'A'));
  EXPECT_EQ(root_.readText("/mnt/USB0/keep.bin"), std::string(5000, 'K'));
}


// The MTU of the test's own loopback for a while (the test runs in a
// network namespace of its own).
class LoopbackMtu {
 public:
  explicit LoopbackMtu(int mtu) : mtu_(mtu) {}
  ~LoopbackMtu() {
    if (old_ > 0) change(old_);
  }
  bool set() {
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &r) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) old_ = r.ifr_mtu;
    return ok && change(mtu_);
  }

 private:
  bool change(int mtu) {
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    r.ifr_mtu = mtu;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::ioctl(fd, SIOCSIFMTU, &r) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  int mtu_, old_ = 0;
};

// A listing longer than the connection takes at once (a folder of daily
// log files, a client that reads slowly) comes whole, each entry once, and
// only then is answered ended; another session is served meanwhile.
TEST_F(FtpPeers, LongListingsComeWholeToAClientThatReadsSlowly) {
  configure({{"op", "pw", ""}});
  ::mkdir(root_.host("/mnt/USB0/logs").c_str(), 0755);
  constexpr int kFiles = 2500;
  for (int k = 0; k < kFiles; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "/mnt/USB0/logs/DAY%05d.CSV", k);
    root_.writeText(name, "1,2\r\n");
  }
  // Segments of an Ethernet link, not loopback's 64 KB ones: the socket
  // buffers of a connection are as small as on a real network.
  LoopbackMtu mtu(1500);
  ASSERT_TRUE(mtu.set());
  int a = session(), other = session();
  EXPECT_EQ(say(a, "CWD logs"), "250 \"/logs\" set successfully \r\n");
  for (const char* command : {"NLST", "LIST"}) {
    SCOPED_TRACE(command);
    int data = passiveData(a, 0, true);
    SendAll(a, std::string(command) + "\r\n");
    EXPECT_EQ(say(other, "NOOP"), "200 NOOP Success \r\n");
    std::string got = untilClosed(data);
    EXPECT_EQ(await(a, 2), "150 Sending List \r\n226 List End \r\n");
    std::vector<std::string> names;
    for (size_t at = 0, end; (end = got.find("\r\n", at)) != std::string::npos; at = end + 2) {
      std::string line = got.substr(at, end - at);
      names.push_back(line.substr(line.rfind(' ') + 1));
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), static_cast<size_t>(kFiles)) << got.size();
    for (int k = 0; k < kFiles; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "DAY%05d.CSV", k);
      EXPECT_EQ(names[static_cast<size_t>(k)], name);
    }
  }
}

// Two uploads at once: the one whose client keeps its connection full does
// not hold the other's data unread (nor let its session go idle).
TEST_F(FtpPeers, AnUploadIsReadWhileAnotherKeepsItsConnectionFull) {
  configure({{"op", "pw", ""}});
  int a = session(), b = session();
  int aData = passiveData(a, 0), bData = passiveData(b, 1);
  EXPECT_EQ(say(a, "STOR a.bin"), "150 File Open for Write \r\n");
  EXPECT_EQ(say(b, "STOR b.bin"), "150 File Open for Write \r\n");
  ::fcntl(aData, F_SETFL, ::fcntl(aData, F_GETFL) | O_NONBLOCK);
  const std::string chunk(65536, 'a');
  size_t aSent = 0;
  auto topUp = [&] {
    for (ssize_t n; (n = ::send(aData, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) aSent += static_cast<size_t>(n);
  };
  topUp();
  SendAll(bData, RandomBytes(3000, 61));
  ::shutdown(bData, SHUT_WR);
  std::string bAnswer;
  // At most a minute of the controller's clock in which a stays busy.
  for (int tick = 0; tick < 5 && bAnswer.empty(); ++tick) {
    for (int n = 0; n < 2000 && bAnswer.empty(); ++n) {
      topUp();
      run();
      bAnswer += ReadAvailable(b);
    }
    PLAT_ClockAdvanceNs(60000000000ull);
  }
  EXPECT_EQ(bAnswer, "250 File Written \r\n");
  EXPECT_TRUE(root_.readText("/mnt/USB0/b.bin") == RandomBytes(3000, 61));
  ::shutdown(aData, SHUT_WR);
  EXPECT_EQ(await(a, 1), "250 File Written \r\n");
  EXPECT_EQ(root_.readText("/mnt/USB0/a.bin").size(), aSent);
}

}  // namespace
