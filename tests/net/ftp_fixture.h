// The FTP server module on interface 0, run by the tests' own harness
// (Ftp_Init, then Ftp_Scan after each supervisor pass) on a temporary card
// with the real socket layer.
#pragma once

#include "http_fixture.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "core/services/timer.h"
#include "net/ftp.h"

class FtpTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    InsertCard(root_);
    saved_ = {DravoHttp, DravoFtping, DravoServerState};
  }
  void TearDown() override {
    PLAT_FaultClear();
    if (fd_ >= 0) ::close(fd_);
    DravoThreadCreated = 0;
    NetTest::TearDown();
    DravoHttp = saved_[0];
    DravoFtping = saved_[1];
    DravoServerState = saved_[2];
  }
  // Interface 0 with FTP (HTTP off) and the given users, the module running.
  void configure(const std::vector<std::array<std::string, 3>>& users = {}, const std::vector<uint8_t>& levels = {}) {
    netconfig::Records r;
    netconfig::Options(r, 0x100);
    if (!users.empty()) r.users(users, 0x08000000u, levels);
    InstallNetBlocks(r, 0xC0A8010Au);
    SysReg(5) = 2;
    pass(4);
    Ftp_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl);
    run(2);
  }
  // One pass of the supervisor, the module and the software timers.
  void run(int n = 1) {
    for (int i = 0; i < n; ++i) {
      pass();
      Ftp_Scan(0);
      tx_timer_check();
    }
  }
  // A control connection; the greeting it got.
  std::string open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ConnectLoopback(21);
    return replies(1);
  }
  // Passes until done() holds after one (false only for a hung server).
  bool passUntil(const std::function<bool()>& done) { return StepUntil([this] { run(); }, done); }
  // Runs passes until n answer lines have come on fd.
  std::string awaitLines(int fd, int n) {
    std::string out;
    passUntil([&] {
      out += ReadAvailable(fd);
      return std::count(out.begin(), out.end(), '\n') >= n;
    });
    return out;
  }
  // What comes on fd until its sender closes it.
  std::string untilClosed(int fd) {
    std::string out;
    bool closed = false;
    passUntil([&] {
      out += ReadAvailable(fd, &closed);
      return closed;
    });
    return out;
  }
  std::string replies(int n) { return awaitLines(fd_, n); }
  std::string ctl(const std::string& command, int lines = 1) {
    SendAll(fd_, command + "\r\n");
    return replies(lines);
  }
  void login(const std::string& user, const std::string& password) {
    ASSERT_EQ(open(), "220 Connection Ready \r\n");
    ASSERT_EQ(ctl("USER " + user), "331 Enter password \r\n");
    ASSERT_EQ(ctl("PASS " + password), "230 Logged in \r\n");
  }
  int runPeer(BackgroundCommand& c) { return c.runWith([this] { run(); }); }
  std::string peerScript() const { return std::string(PANEL_SOURCE_DIR) + "/tests/net/peers/ftp_client.py"; }
  int fd_ = -1;
  std::array<uint8_t, 3> saved_{};
};

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, 0);
  for (char& c : s) c = static_cast<char>(g());
  return s;
}
