// FTP clients against the server module and the web HMI's upload watcher
// beside it, as on a device whose FTP server rewrites the web project: the
// module run by the tests' harness on real loopback sockets, the watcher
// stepped as the main loop steps it.
#include "ftp_fixture.h"

#include <filesystem>

#include "net/port80.h"
#include "platform/platform.h"
#include "webhmi/dravo.h"

namespace {

class FtpFloodPeers : public FtpTest {
 protected:
  void TearDown() override {
    dravo_reset();  // the watcher's inotify handle and state
    FtpTest::TearDown();
  }
  // Steps of the upload watcher, each after a main-loop wait (which takes
  // the card's change events), as the main loop makes them; then every
  // descriptor is read again by the harness's passes, which make no wait.
  void watch(int n = 3) {
    for (int i = 0; i < n; ++i) {
      PLAT_MainLoopWait(1000);
      dravo_check_ftp_state();
    }
    PLAT_LoopNestedPass();
  }
  // A file sent over a passive data connection; the answer to its end.
  std::string store(const std::string& path, const std::string& bytes) {
    std::string pasv = ctl("PASV");
    if (pasv.rfind("227 ", 0) != 0) return pasv;
    int data = ConnectLoopback(30000);
    if (data < 0) return "no data connection";
    std::string opened = ctl("STOR " + path);
    if (opened != "150 File Open for Write \r\n") {
      ::close(data);
      return opened;
    }
    SendAll(data, bytes);
    ::close(data);
    return replies(1);
  }
};

// A project uploaded as the programming software does it: the old web root
// deleted, the new files stored, the end marker last; then the client
// closes its control connection (with or without QUIT) before the
// watcher's next step has seen the marker (the FTP server and the main loop
// run apart on the device). The marker is the watcher's to take: the web
// HMI starts again on the new project.
TEST_F(FtpFloodPeers, AClientLeavingRightAfterTheEndMarkerLeavesItToTheWatcher) {
  configure({{"op", "pw", ""}});
  root_.mkdirs("/mnt/USB0/Dravo/wwwroot");
  root_.mkdirs("/mnt/USB0/Dravo/config");
  root_.writeText("/mnt/USB0/Dravo/wwwroot/index.htm", "old");
  root_.writeText("/mnt/USB0/Dravo/config/DravoGlobal.cfg", "Authentication:Basic\n");
  dravo_reset();
  DravoHttp = 1;
  DravoServerState = DRAVO_STATE_START_REQUESTED;  // the web HMI is to run (no thread here)
  watch();
  ASSERT_EQ(dravoFtpStates, 2) << "the watcher does not watch the project";

  login("op", "pw");
  ASSERT_EQ(ctl("TYPE I"), "200 Type Binary \r\n");
  ASSERT_EQ(ctl("DELE Dravo/wwwroot/index.htm"), "250 File Deleted \r\n");
  ASSERT_EQ(ctl("RMD Dravo/wwwroot"), "250 Directory Deleted \r\n");
  watch();
  ASSERT_EQ(dravoFtpStates, 4) << "the watcher did not see the upload begin";
  ASSERT_EQ(DravoFtping.load(), 1);
  ASSERT_EQ(ctl("MKD Dravo/wwwroot").substr(0, 4), "200 ");
  ASSERT_EQ(store("Dravo/wwwroot/index.htm", "new"), "250 File Written \r\n");
  ASSERT_EQ(store("EndOfFTP.txt", ""), "250 File Written \r\n");
  ::close(fd_);
  fd_ = -1;
  ASSERT_TRUE(passUntil([] { return Ftp_ConnCnt(0) == 0; }));
  run(3);

  watch();
  EXPECT_EQ(DravoServerState.load(), DRAVO_STATE_START_REQUESTED) << "the web HMI stays stopped after the upload";
  EXPECT_EQ(DravoFtping.load(), 0);
  EXPECT_NE(dravoFtpStates, 4) << "the watcher still waits for the end of the upload";
  EXPECT_FALSE(root_.exists("/mnt/USB0/EndOfFTP.txt"));
  EXPECT_EQ(root_.readText("/mnt/USB0/Dravo/wwwroot/index.htm"), "new");
}

// Files of the project replaced in place (the web root stays, so the
// watcher sees no upload begin): the FTP server stops the web HMI itself
// for the transfer, and the end marker with the client's leaving (QUIT, or
// its close) starts it again.
TEST_F(FtpFloodPeers, FilesOfTheProjectReplacedInPlaceStartTheWebServerAgainAtTheEnd) {
  configure({{"op", "pw", ""}});
  root_.mkdirs("/mnt/USB0/Dravo/wwwroot");
  root_.writeText("/mnt/USB0/Dravo/wwwroot/index.htm", "old");
  dravo_reset();
  DravoHttp = 1;
  DravoServerState = DRAVO_STATE_START_REQUESTED;  // the web HMI is to run (no thread here)
  watch();
  ASSERT_EQ(dravoFtpStates, 2) << "the watcher does not watch the project";

  login("op", "pw");
  ASSERT_EQ(ctl("TYPE I"), "200 Type Binary \r\n");
  ASSERT_EQ(store("Dravo/wwwroot/index.htm", "new"), "250 File Written \r\n");
  watch();
  EXPECT_EQ(DravoServerState.load(), DRAVO_STATE_STOPPED) << "the web HMI runs while its project is rewritten";
  ASSERT_EQ(store("EndOfFTP.txt", ""), "250 File Written \r\n");
  ASSERT_EQ(ctl("QUIT"), "221 Logging Off \r\n");
  ::close(fd_);
  fd_ = -1;
  ASSERT_TRUE(passUntil([] { return Ftp_ConnCnt(0) == 0; }));
  run(3);
  watch();
  EXPECT_EQ(DravoServerState.load(), DRAVO_STATE_START_REQUESTED) << "the web HMI stays stopped after the upload";
  EXPECT_EQ(DravoFtping.load(), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/EndOfFTP.txt"));

  // The same by a client that closes without QUIT.
  DravoServerState = DRAVO_STATE_START_REQUESTED;
  login("op", "pw");
  ASSERT_EQ(ctl("TYPE I"), "200 Type Binary \r\n");
  ASSERT_EQ(store("Dravo/wwwroot/index.htm", "newer"), "250 File Written \r\n");
  EXPECT_EQ(DravoServerState.load(), DRAVO_STATE_STOPPED);
  ASSERT_EQ(store("EndOfFTP.txt", ""), "250 File Written \r\n");
  ::close(fd_);
  fd_ = -1;
  ASSERT_TRUE(passUntil([] { return Ftp_ConnCnt(0) == 0; }));
  run(3);
  watch();
  EXPECT_EQ(DravoServerState.load(), DRAVO_STATE_START_REQUESTED) << "the web HMI stays stopped after the upload";
  EXPECT_EQ(DravoFtping.load(), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/EndOfFTP.txt"));
  EXPECT_EQ(root_.readText("/mnt/USB0/Dravo/wwwroot/index.htm"), "newer");
}

// A client that asks for PASV again and again, each data connection made
// and never used, then one that is used: every data socket and listener of
// the earlier ones is gone, and the last one carries the file.
TEST_F(FtpFloodPeers, RepeatedPassiveModeLeavesNoDataSocketsBehind) {
  configure({{"op", "pw", ""}});
  root_.writeText("/mnt/USB0/a.txt", "abc");
  login("op", "pw");
  ASSERT_EQ(ctl("TYPE I"), "200 Type Binary \r\n");
  auto sockets = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
  };
  const int before = sockets();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(ctl("PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n") << i;
    int data = ConnectLoopback(30000);
    ASSERT_GE(data, 0) << i;
    run(2);
    ::close(data);
  }
  EXPECT_LE(sockets(), before + 2);
  EXPECT_LE(sockwait::BoundTo(30000).size(), 2u);  // the listener and the last one accepted
  ASSERT_EQ(ctl("PASV"), "227 Entering Passive Mode(127,0,0,1,117,48) \r\n");
  int data = ConnectLoopback(30000);
  ASSERT_GE(data, 0);
  EXPECT_EQ(ctl("RETR a.txt"), "150 File Opened \r\n");
  EXPECT_EQ(untilClosed(data), "abc");
  ::close(data);
  EXPECT_EQ(replies(1), "226 File Sent \r\n");
}

}  // namespace
