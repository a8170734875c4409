// The FTP server module against clients that misbehave or overlap: several
// sessions at once, uploads cut short in each way a client can cut them,
// data connections that never come or close at once, and control lines no
// client should send. Raw sockets where the bytes matter; python3's ftplib
// where a real client shows it.
#include "ftp_fixture.h"

#include <netinet/tcp.h>

#include <cstring>

namespace {

// A socket listening on 127.0.0.1:port (for PORT's data connection).
int ListenLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001u);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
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
  // Passes until n answer lines have come on fd (or the passes run out).
  std::string await(int fd, int n, int maxPasses = 200) {
    std::string out;
    for (int k = 0; k < maxPasses; ++k) {
      run();
      out += ReadAvailable(fd);
      if (std::count(out.begin(), out.end(), '\n') >= n) break;
    }
    return out;
  }
  std::string say(int fd, const std::string& command, int lines = 1) {
    SendAll(fd, command + "\r\n");
    return await(fd, lines);
  }
  // PASV of the session with client number k, then its data connection.
  int passiveData(int fd, int k) {
    std::string want = "227 Entering Passive Mode(127,0,0,1,117," + std::to_string(48 + k) + ") \r\n";
    EXPECT_EQ(say(fd, "PASV"), want);
    int data = ConnectLoopback(static_cast<uint16_t>(30000 + k));
    extra_.push_back(data);
    run(3);
    return data;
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
      listener = ListenLoopback(40000);
      extra_.push_back(listener);
      ASSERT_EQ(say(a, "PORT 127,0,0,1,156,64"), "200 Port set \r\n");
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

}  // namespace
