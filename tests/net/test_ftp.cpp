// The FTP server module on interface 0, run by the tests' own harness
// (Ftp_Init, then Ftp_Scan after each supervisor pass) on a temporary card
// with the real socket layer; python3's ftplib, lftp and curl as clients.
#include "ftp_fixture.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/services/timer.h"
#include "net/ftp.h"

namespace {

// Checks the FTP server's answers byte for byte, along with the files it leaves on the card and
// its own counters. A test first gives configure its users, or none for anonymous access, and then
// opens a control connection. ctl sends a command line and returns the reply, while run makes
// server passes where no reply is awaited. Transfers take a second connection, announced by PASV
// or PORT before the command that uses it. Idle times and the web server wait run on the
// controller's clock, which the tests advance or read. Real clients run as child processes against
// the same server.
TEST_F(FtpTest, LoginsAccessLevelsAndFixedAnswers) {
  // No users: anonymous, read only.
  configure();
  root_.writeText("/mnt/USB0/r.txt", "read me");
  ASSERT_EQ(open(), "220 Connection Ready \r\n");
  EXPECT_EQ(ctl("PWD"), "530 Not logged in \r\n");
  EXPECT_EQ(ctl("USER anonymous"), "331 Enter password \r\n");
  EXPECT_EQ(ctl("PASS guest@"), "230 Logged in \r\n");
  EXPECT_EQ(ctl("PWD"), "257 \"/\" is current Directory \r\n");
  // The access check comes before any look at the command's own state: RNTO gets 532 here although
  // no rename was begun, and so does RMD of a folder that does not exist.
  for (const char* c : {"STOR x", "APPE x", "DELE r.txt", "RNFR r.txt", "RNTO y", "RMD d", "MKD d", "XMKD d"})
    EXPECT_EQ(ctl(c), "532 Need account for storing files \r\n") << c;
  EXPECT_EQ(ctl("RETR r.txt"), "504 Only Image transfer allowed \r\n");  // type A after login
  EXPECT_EQ(ctl("TYPE E"), "504 Type Non ASCII or Binary \r\n");
  EXPECT_EQ(ctl("TYPE I"), "200 Type Binary \r\n");
  EXPECT_EQ(ctl("NOOP"), "200 NOOP Success \r\n");
  EXPECT_EQ(ctl("FEAT"), "500 Not Implemented \r\n");
  EXPECT_EQ(ctl("SIZE r.txt"), "550 Not Implemented \r\n");
  EXPECT_EQ(ctl("EPSV"), "502 Not Implemented \r\n");
  EXPECT_EQ(ctl("PORT 10,0,0,9,4,1"), "501 Port Fail \r\n");   // not the control connection's peer
  // Five numbers instead of six: the low byte of the port is missing.
  EXPECT_EQ(ctl("PORT 127,0,0,1,4"), "501 Port Fail \r\n");
  // Six numbers, but they make port 0, which nobody can listen on.
  EXPECT_EQ(ctl("PORT 127,0,0,1,0,0"), "501 Port Fail \r\n");
  // The last two numbers are the high and low byte of the port: 4 * 256 + 1 = 1025. Nothing
  // listens there, so the 200 means the address was taken, not that a connection was made.
  EXPECT_EQ(ctl("PORT 127,0,0,1,4,1"), "200 Port set \r\n");
  EXPECT_EQ(ctl("QUIT"), "221 Logging Off \r\n");
  NxFtpServer& s = FtpServer[0];
  EXPECT_EQ(s.refusedCommands, 9u);
  EXPECT_EQ(s.unknownCommands, 1u);

  // With users: anonymous is refused; an empty password takes any.
  Enet_Reset();
  EtnConfp = nullptr;
  // The second list holds the access levels in the order of the users: op has 0 and may write,
  // viewer has 1 and may only read, as the two MKD answers below show.
  configure({{"op", "pw", ""}, {"viewer", "", ""}}, {0, 1});
  ASSERT_EQ(open(), "220 Connection Ready \r\n");
  EXPECT_EQ(ctl("USER anonymous"), "331 Enter password \r\n");
  EXPECT_EQ(ctl("PASS x"), "530 Login Fail \r\n");
  // A failed login leaves the connection open, so the next USER goes over the same one.
  EXPECT_EQ(ctl("USER op"), "331 Enter password \r\n");
  EXPECT_EQ(ctl("PASS wrong"), "530 Login Fail \r\n");
  EXPECT_EQ(ctl("USER viewer"), "331 Enter password \r\n");
  EXPECT_EQ(ctl("PASS anything"), "230 Logged in \r\n");
  EXPECT_EQ(ctl("MKD d"), "532 Need account for storing files \r\n");
  // USER in a session already logged in starts a new login, and the rights change with it: the MKD
  // refused to viewer is carried out for op.
  EXPECT_EQ(ctl("USER op"), "331 Enter password \r\n");
  EXPECT_EQ(ctl("PASS pw"), "230 Logged in \r\n");
  EXPECT_EQ(ctl("MKD d"), "200 \"/d\" Directory Created \r\n");
  // The two failures are anonymous and op with the wrong password.
  EXPECT_EQ(FtpServer[0].failedLogins, 2u);
}

TEST_F(FtpTest, DirectoriesStayInsideTheCard) {
  configure({{"op", "pw", ""}});
  // The card's root is /mnt/USB0, so this file lies one level above it, where a path that climbs
  // out would arrive.
  root_.writeText("/mnt/secret.txt", "outside");
  ::mkdir(root_.host("/mnt/USB0/sub").c_str(), 0755);
  root_.writeText("/mnt/USB0/sub/a.txt", "a");
  login("op", "pw");
  struct Case {
    const char *command, *answer;
  } cases[] = {
      {"CWD ..", "550 Change Dir Fail \r\n"},
      {"CDUP", "550 Change Dir Fail \r\n"},
      {"CWD /../..", "250 \"/\" set successfully \r\n"},  // leading "/.." groups are dropped
      {"CWD sub/", "250 \"/sub\" set successfully \r\n"},
      {"PWD", "257 \"/sub\" is current Directory \r\n"},
      {"CWD ../..", "550 Change Dir Fail \r\n"},
      {"CDUP", "250 \"/\" set successfully \r\n"},
      {"CWD A:sub", "550 Change Dir Fail \r\n"},
      {"CWD nothere", "550 Change Dir Fail \r\n"},
      {"RNFR ../secret.txt", "550 Rename File not found \r\n"},
      {"RNTO x", "550 Rename failed \r\n"},
      {"DELE /../secret.txt", "550 Delete Failed \r\n"},
      {"DELE Z:ladder.pgm", "550 Delete Failed \r\n"},
      {"MKD ../out", "550 Directory Create failed \r\n"},
      {"RMD /..", "550 Delete Directory Fail \r\n"},
      {"MKD we\"ird", "200 \"/we\"\"ird\" Directory Created \r\n"},
      {"RNFR sub/a.txt", "350 Rename File From \r\n"},
      {"RNTO sub/b.txt", "250 File Renamed \r\n"},
      {"DELE sub/b.txt", "250 File Deleted \r\n"},
      {"RMD sub", "250 Directory Deleted \r\n"},
      {"TYPE I", "200 Type Binary \r\n"},
      {"RETR ../secret.txt", "550 File Open Fail \r\n"},
      {"RETR Z:ladder.pgm", "550 File Open Fail \r\n"},
      {"STOR A:x.bin", "550 File Open Failed \r\n"},
      {"NLST ../", "550 List bad Directory \r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ctl(c.command), c.answer) << c.command;
  // A refusal in the reply does not show that the disk was left alone, so the host's files are
  // looked at as well.
  EXPECT_EQ(root_.readText("/mnt/secret.txt"), "outside");
  EXPECT_FALSE(root_.exists("/mnt/out"));
  EXPECT_TRUE(root_.exists("/mnt/USB0/we\"ird"));
}

TEST_F(FtpTest, FtplibTransfersByteExactPassiveAndActive) {
  configure({{"op", "pw", ""}});
  std::string payload = RandomBytes(150000, 7);
  root_.writeText("/payload.bin", payload);
  // Each mode repeats the whole script. moved.bin is deleted at the end of a round, so that the
  // second round cannot pass on the first one's file.
  for (const char* mode : {"passive", "active"}) {
    BackgroundCommand peer({"python3", peerScript(), "127.0.0.1", "op", "pw", mode, root_.host("/payload.bin")});
    ASSERT_EQ(runPeer(peer), 0) << mode << "\n" << peer.output();
    const std::string& out = peer.output();
    bool passive = std::string(mode) == "passive";
    EXPECT_NE(out.find("pwd /\n"), std::string::npos) << out;
    // The final reply depends on who made the data connection: 226 after PASV, 250 after PORT. An
    // upload ends with 250 in both modes.
    EXPECT_NE(out.find(passive ? "226 File Sent" : "250 File Sent"), std::string::npos) << out;
    EXPECT_NE(out.find(passive ? "226 List End" : "250 List End"), std::string::npos) << out;
    EXPECT_NE(out.find("250 File Written"), std::string::npos) << out;
    EXPECT_NE(out.find("same True"), std::string::npos) << out;
    EXPECT_NE(out.find("names ['up.bin']"), std::string::npos) << out;
    EXPECT_NE(out.find("list -rw-rw-rw-  1 owner group 150000 "), std::string::npos) << out;
    EXPECT_NE(out.find(" up.bin\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pwd /sub\n"), std::string::npos) << out;
    EXPECT_NE(out.find("250 \"/\" set successfully"), std::string::npos) << out;
    EXPECT_EQ(root_.readText("/mnt/USB0/moved.bin"), payload) << mode;
    EXPECT_FALSE(root_.exists("/mnt/USB0/sub"));
    ::unlink(root_.host("/mnt/USB0/moved.bin").c_str());
  }
  EXPECT_EQ(Ftp_ConnCnt(0), 0);
  // The counter runs on over both modes: each uploads the payload and three bytes more, 2 * 150003
  // = 300006 in all.
  EXPECT_EQ(FtpServer[0].bytesReceived, 2u * (150000 + 3));
}

TEST_F(FtpTest, LftpAndCurlPutAndGetInBothModes) {
  configure({{"op", "pw", ""}});
  std::string payload = RandomBytes(80000, 11);
  root_.writeText("/src.bin", payload);
  // The server answers FEAT, EPSV and SIZE with errors, so lftp is told not to ask. One retry and
  // a 20 s timeout keep a fault from becoming a long wait.
  const std::string settings =
      "set ftp:use-feat no; set ftp:prefer-epsv no; set ftp:use-size no; set ftp:use-mdtm no; "
      "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; ";
  for (const char* passive : {"on", "off"}) {
    std::string back = root_.host(std::string("/back-") + passive + ".bin");
    BackgroundCommand lftp({"lftp", "-u", "op,pw", "-e",
                            settings + "set ftp:passive-mode " + passive + "; put " + root_.host("/src.bin") +
                                " -o l.bin; get l.bin -o " + back + "; cls -l l.bin; bye",
                            "ftp://127.0.0.1"});
    ASSERT_EQ(runPeer(lftp), 0) << passive << "\n" << lftp.output();
    EXPECT_EQ(root_.readText(std::string("/back-") + passive + ".bin"), payload) << passive;
    EXPECT_NE(lftp.output().find("-rw-rw-rw-"), std::string::npos) << lftp.output();
  }
  // l.bin stays on the card, since the curl downloads below fetch it.
  EXPECT_EQ(root_.readText("/mnt/USB0/l.bin"), payload);
  for (const char* port : {"", "-"}) {
    // (curl takes the SIZE answer 550 for a missing file: it asks no size)
    std::vector<std::string> get = {"curl", "-s", "-S", "--ftp-pasv", "--ignore-content-length", "-o",
                                    root_.host("/curl.bin"), "ftp://op:pw@127.0.0.1/l.bin"};
    std::vector<std::string> put = {"curl", "-s", "-S", "--ftp-pasv", "-T", root_.host("/src.bin"),
                                    "ftp://op:pw@127.0.0.1/c.bin"};
    // Index 3 holds --ftp-pasv in both lists. For active mode it becomes -P, and the dash goes in
    // behind it as its value, which tells curl to offer the address its control connection uses.
    if (*port) {
      get[3] = put[3] = "-P";
      get.insert(get.begin() + 4, port);
      put.insert(put.begin() + 4, port);
    }
    BackgroundCommand up(put);
    ASSERT_EQ(runPeer(up), 0) << up.output();
    EXPECT_EQ(root_.readText("/mnt/USB0/c.bin"), payload);
    BackgroundCommand down(get);
    ASSERT_EQ(runPeer(down), 0) << down.output();
    EXPECT_EQ(root_.readText("/curl.bin"), payload);
    ::unlink(root_.host("/curl.bin").c_str());
    ::unlink(root_.host("/mnt/USB0/c.bin").c_str());
  }
}

TEST_F(FtpTest, SilentClientIsDroppedOnTheFourthTick) {
  configure();
  login("anonymous", "x");
  EXPECT_EQ(Ftp_ConnCnt(0), 1);
  bool closed = false;
  for (int tick = 1; tick <= 3; ++tick) {
    // One tick is 60 s. The server sees the new time only in a pass, hence the run after each
    // advance.
    PLAT_ClockAdvanceNs(60000000000ull);
    run(2);
    ReadAvailable(fd_, &closed);
    EXPECT_FALSE(closed) << "tick " << tick;
    // The count starts at 240 and loses 60 a tick: 180, 120, 60. The fourth tick brings it to 0
    // and the client is dropped.
    EXPECT_EQ(FtpServer[0].clients[0].activity, 240u - 60u * static_cast<uint32_t>(tick));
  }
  PLAT_ClockAdvanceNs(60000000000ull);
  run(2);
  ReadAvailable(fd_, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(FtpServer[0].idleDisconnections, 1u);
  EXPECT_EQ(Ftp_ConnCnt(0), 0);
  // A command resets the count: three more ticks keep the next client.
  login("anonymous", "x");
  PLAT_ClockAdvanceNs(120000000000ull);
  run(2);
  EXPECT_EQ(ctl("NOOP"), "200 NOOP Success \r\n");
  // 120 s before the NOOP and 180 s after it make 300 s, more than the 240 allowed; the client
  // stays because the NOOP set the count back.
  PLAT_ClockAdvanceNs(180000000000ull);
  run(2);
  ReadAvailable(fd_, &closed);
  EXPECT_FALSE(closed);
}

TEST_F(FtpTest, WebProjectUploadStopsTheWebServerAndTheEndMarkerIsCleared) {
  configure({{"op", "pw", ""}});
  ::mkdir(root_.host("/mnt/USB0/Dravo").c_str(), 0755);
  login("op", "pw");
  EXPECT_EQ(ctl("TYPE I"), "200 Type Binary \r\n");
  // The port is 117 * 256 + 48 = 30000, the one connected to next.
  EXPECT_EQ(ctl("PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n");
  int data = ConnectLoopback(30000);
  ASSERT_GE(data, 0);
  // A web server thread that never stops: the wait ends after 5 s of the
  // controller's clock, not never.
  DravoThreadCreated = 1;
  DravoHttp = 1;
  DravoFtping = 0;
  DravoServerState = DRAVO_STATE_RUNNING;
  uint32_t before = _tx_time_get();
  EXPECT_EQ(ctl("STOR Dravo/index.htm"), "150 File Open for Write \r\n");
  uint32_t waited = _tx_time_get() - before;
  // The clock counts milliseconds here, so 5 s are 5000; the upper bound leaves 100 for the passes
  // around the wait.
  EXPECT_GE(waited, 5000u);
  EXPECT_LT(waited, 5100u);
  // Nobody took up the request to stop, so the state stays at requested, and the upload goes ahead
  // all the same.
  EXPECT_EQ(DravoServerState.load(), DRAVO_STATE_STOP_REQUESTED);
  EXPECT_EQ(DravoFtping.load(), 1);
  DravoThreadCreated = 0;
  SendAll(data, "<html></html>");
  ::close(data);
  EXPECT_EQ(replies(1), "250 File Written \r\n");
  EXPECT_EQ(root_.readText("/mnt/USB0/Dravo/index.htm"), "<html></html>");

  // The uploader's end marker: removed when its control connection goes,
  // and the upload flag cleared once the web server has stopped.
  DravoServerState = DRAVO_STATE_STOPPED;
  root_.writeText("/mnt/USB0/EndOfFTP.txt", "");
  ::close(fd_);
  fd_ = -1;
  run(3);
  EXPECT_FALSE(root_.exists("/mnt/USB0/EndOfFTP.txt"));
  EXPECT_EQ(DravoFtping.load(), 0);
  EXPECT_EQ(Ftp_ConnCnt(0), 0);
}

// An upload the card has no room for is reported failed, not written; the
// next one, with room back, is written whole.
TEST_F(FtpTest, UploadThatDoesNotFitIsReportedFailed) {
  configure({{"op", "pw", ""}});
  login("op", "pw");
  EXPECT_EQ(ctl("TYPE I"), "200 Type Binary \r\n");
  // The full card comes first, so the second round also shows that the session, the port and the
  // file name can be used again after a failure.
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "room");
    ASSERT_EQ(ctl("PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n");
    int data = ConnectLoopback(30000);
    ASSERT_GE(data, 0);
    EXPECT_EQ(ctl("STOR big.bin"), "150 File Open for Write \r\n");
    // Set only after the 150, so that the writing fails and not the opening.
    if (full) PLAT_FaultSet(PLAT_FAULT_DISK_FULL, 1);
    SendAll(data, RandomBytes(5000, 3));
    ::close(data);
    std::string end = replies(1);
    // Cleared only once the final reply is in; any earlier, the write might still find room.
    PLAT_FaultClear();
    EXPECT_EQ(end, full ? "550 File Write Failed \r\n" : "250 File Written \r\n");
  }
  EXPECT_EQ(root_.readText("/mnt/USB0/big.bin"), RandomBytes(5000, 3));
}

// The control connection read as the byte stream it is: a command split
// over segments, or several joined in one, is each answered once and in
// order; a line longer than the server takes is answered as unknown, and
// the commands behind it are served.
TEST_F(FtpTest, CommandsSplitOrJoinedByTcpAreEachAnsweredOnce) {
  configure({{"op", "pw", ""}});
  ASSERT_EQ(open(), "220 Connection Ready \r\n");
  // Each segment leaves at once, not held for the acknowledgement of the last.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A case gives the segments as sent and the full text of the answers. In the last one the line
  // end arrives in the second segment, after 3000 letters, and the overlong line still gets a
  // single 502.
  struct Case {
    std::vector<std::string> segments;
    const char* answers;
  } cases[] = {
      {{"USER op\r\nPASS pw\r\n"}, "331 Enter password \r\n230 Logged in \r\n"},
      {{"NO", "OP\r\n"}, "200 NOOP Success \r\n"},
      {{"NOOP\r", "\nTYPE I\r", "\n"}, "200 NOOP Success \r\n200 Type Binary \r\n"},
      {{"TYPE A\r\nPWD\r\nNOOP\n"}, "200 Type ASCII \r\n257 \"/\" is current Directory \r\n200 NOOP Success \r\n"},
      {{"PORT 127,0,0,", "1,4,1\r\n"}, "200 Port set \r\n"},
      {{"MKD " + std::string(3000, 'a'), "\r\nNOOP\r\n"}, "502 Not Implemented \r\n200 NOOP Success \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments[0].substr(0, 20));
    int lines = 0;
    // Counts the expected replies by their line ends, stepping two characters past each one found.
    for (const char* a = c.answers; (a = std::strstr(a, "\r\n")); a += 2) ++lines;
    std::string got;
    for (const std::string& segment : c.segments) {
      SendAll(fd_, segment);
      // The server has read the segment before the next one leaves.
      run(5);
      got += ReadAvailable(fd_);
    }
    // Some replies may have come in between the segments, so only the rest are waited for. The
    // passes and the read that follow would catch one reply too many.
    got += replies(lines - static_cast<int>(std::count(got.begin(), got.end(), '\n')));
    run(5);
    got += ReadAvailable(fd_);
    EXPECT_EQ(got, c.answers);
  }
}

// A passive data connection is the client's own: another host reaching the
// port first is closed without a byte, and the file goes to the client.
TEST_F(FtpTest, PassiveDataConnectionFromAnotherHostIsRefused) {
  configure({{"op", "pw", ""}});
  root_.writeText("/mnt/USB0/secret.bin", "card data");
  login("op", "pw");
  EXPECT_EQ(ctl("TYPE I"), "200 Type Binary \r\n");
  ASSERT_EQ(ctl("PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n");
  // The stranger, from 127.0.0.2.
  int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002u);
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(30000);
  to.sin_addr.s_addr = htonl(0x7F000001u);
  // This succeeds even though the server will refuse the stranger: the kernel completes the
  // connection for a listening socket before the program accepts it.
  ASSERT_EQ(::connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Lets the server deal with the stranger first, so that the real client finds the port still
  // open after a refusal.
  run(5);
  int data = ConnectLoopback(30000);
  ASSERT_GE(data, 0);
  EXPECT_EQ(ctl("RETR secret.bin", 2), "150 File Opened \r\n226 File Sent \r\n");
  bool closed = false;
  std::string got;
  got += untilClosed(data);
  EXPECT_EQ(got, "card data");
  closed = false;
  EXPECT_EQ(ReadAvailable(stranger, &closed), "");
  EXPECT_TRUE(closed);
  ::close(stranger);
  ::close(data);
}

}  // namespace
