// Run states, settings file and upload watcher of the web server, in-process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "core/regs/plc_reg.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "tests/webhmi/web_fixture.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "webhmi/dravo.h"

namespace {

// Busy for a few steps (no sleep: the two sides of a race meet within them).
void Spin(int n) {
  volatile int sink = 0;
  for (int i = 0; i < n; ++i) sink = i;
  (void)sink;
}

class WebHosting : public ::testing::Test {
 protected:
  void SetUp() override { dravo_reset(); }
  void TearDown() override {
    if (DravoThreadCreated) {
      dravo_request_stop();
      PanelProcess::waitFor([] { return DravoThreadCreated == 0; }, 30);
    }
    dravo_reset();
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) dravo_check_ftp_state();
  }
  DevRoot root_;
};

}  // namespace

TEST_F(WebHosting, SettingsExampleParsesAndALongerTextStopsAtItsEnd) {
  char text[] = "KeepAlive:0\nInactivityTimeOut:10\nAuthentication:Basic\n";
  ConnectionTimeOut = 5;
  dravo_update_global_config_parameters(text, static_cast<int>(sizeof text - 1));
  EXPECT_EQ(ConnectionTimeOut, 0);
  EXPECT_EQ(SessionTimeOut, 600);
  EXPECT_EQ(dravo_authentication_method, 1);
  char other[] = "Unknown:1\nAuthentication:Digest\nKeepAlive";
  dravo_update_global_config_parameters(other, static_cast<int>(sizeof other - 1));
  EXPECT_EQ(dravo_authentication_method, 2);
  EXPECT_EQ(ConnectionTimeOut, 0);
  // Times beyond the 16 bits of seconds hold at the longest; negative ones
  // count as 0 (the default).
  struct Case {
    const char* text;
    uint16_t keepAlive, inactivity;
  } cases[] = {
      {"KeepAlive:65535\nInactivityTimeOut:1092\n", 65535, 65520},
      {"KeepAlive:65536\nInactivityTimeOut:1093\n", 65535, 65535},
      {"KeepAlive:4294967297\nInactivityTimeOut:71582789\n", 65535, 65535},
      {"KeepAlive:99999999999999999999999\nInactivityTimeOut:153722867280912931\n", 65535, 65535},
      {"KeepAlive:-1\nInactivityTimeOut:-5\n", 0, 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    dravo_update_global_config_parameters(text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(ConnectionTimeOut, c.keepAlive) << c.text;
    EXPECT_EQ(SessionTimeOut, c.inactivity) << c.text;
  }
}

// Only the first 250 bytes of the settings file are read: a value the cut
// runs through is not taken cut short, one whose line ends at the cut is.
TEST_F(WebHosting, ASettingsValueCutByTheReadLimitIsNotTaken) {
  const std::string filler = "Comment:" + std::string(229, 'x') + "\n";  // 238 bytes
  ASSERT_EQ(filler.size(), 238u);
  struct Case {
    const char* what;
    std::string text;
    uint16_t keepAlive;
  } cases[] = {
      {"cut inside the value", filler + "KeepAlive:120\nInactivityTimeOut:5\n", 7},
      {"cut inside the key", filler + "Comment:1\nKeepAlive:120\n", 7},
      {"cut at the line end", filler + "KeepAlive:12\nInactivityTimeOut:5\n", 12},
      {"whole file of 250 bytes", filler + "KeepAlive:12", 12},
      {"short file", "KeepAlive:120\n", 120},
  };
  for (const Case& c : cases) {
    Put(root_, dravo_settings_path(), c.text);
    ConnectionTimeOut = 7;
    dravo_read_global_settings();
    EXPECT_EQ(ConnectionTimeOut, c.keepAlive) << c.what;
  }
}

TEST_F(WebHosting, StopWithoutThreadCompletesAtOnce) {
  DravoServerState = DRAVO_STATE_START_REQUESTED;
  dravo_request_stop();
  EXPECT_EQ(DravoServerState, DRAVO_STATE_STOPPED);
  // An upload that starts while the server is stopped is not held up.
  PLAT_Mkdir("/mnt/USB0", 0755);
  steps(101);
  EXPECT_EQ(dravoFtpStates, 3);
  PLAT_Mkdir("/mnt/USB0/Dravo", 0755);
  steps(1);
  EXPECT_EQ(DravoFtping, 1);
  EXPECT_EQ(DravoServerState, DRAVO_STATE_STOPPED);
  steps(3);
  EXPECT_EQ(dravoFtpStates, 4);
  Put(root_, "/mnt/USB0/EndOfFTP.txt", "");
  steps(1);
  EXPECT_EQ(DravoServerState, DRAVO_STATE_START_REQUESTED);
  EXPECT_EQ(DravoFtping, 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/EndOfFTP.txt"));
  EXPECT_EQ(dravoFtpStates, 0);
}

// A stop asked for just as the server thread ends (the main loop asks on
// every pass of an IEC download; so do the user manager, the card check and
// the fault handler) leaves the server stopped, never at "stop requested"
// with no thread left to carry it out: nothing would ever start it again.
// The thread's end comes at a different moment of the request each round.
TEST_F(WebHosting, AStopAskedForAsTheServerThreadEndsLeavesItStopped) {
  constexpr int kRounds = 20000;
  std::atomic<int> go{0}, ended{0};
  std::thread server([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (go.load() != r) std::this_thread::yield();
      Spin(r % 97);
      dravo_server_thread_ended();
      ended = r;
    }
  });
  int stuck = 0;
  for (int r = 1; r <= kRounds; ++r) {
    DravoThreadCreated = 1;  // a server thread on its way out
    DravoServerState = DRAVO_STATE_STOP_REQUESTED;
    go = r;
    Spin(r % 89);
    dravo_request_stop();
    while (ended.load() != r) std::this_thread::yield();
    stuck += DravoServerState != DRAVO_STATE_STOPPED || DravoThreadCreated != 0;
  }
  server.join();
  EXPECT_EQ(stuck, 0) << "rounds left at state " << int{DravoServerState.load()};
}

TEST_F(WebHosting, AbsentFolderSwitchesToWaitingAfter101PollsAndAgainAfterTwo) {
  steps(100);
  EXPECT_EQ(dravoFtpStates, 0);
  steps(1);
  EXPECT_EQ(dravoFtpStates, 3);
  PLAT_Mkdir("/mnt/USB0", 0755);
  PLAT_Mkdir("/mnt/USB0/Dravo", 0755);
  steps(1);
  Put(root_, "/mnt/USB0/EndOfFTP.txt", "");
  steps(1);
  EXPECT_EQ(dravoFtpStates, 0);
  PLAT_Rmdir("/mnt/USB0/Dravo");
  steps(1);
  EXPECT_EQ(dravoFtpStates, 3);  // the count of absent polls was kept
}

TEST_F(WebHosting, WatcherStopsOnWebRootDeletionOnly) {
  Put(root_, "/mnt/USB0/Dravo/wwwroot/index.htm", "x");
  Put(root_, "/mnt/USB0/Dravo/note.txt", "x");
  steps(3);
  ASSERT_EQ(dravoFtpStates, 2);
  DravoServerState = DRAVO_STATE_RUNNING;
  DravoThreadCreated = 1;  // a server thread as the watcher sees it
  ::unlink(root_.host("/mnt/USB0/Dravo/note.txt").c_str());
  steps(2);
  EXPECT_EQ(dravoFtpStates, 2);
  EXPECT_EQ(DravoServerState, DRAVO_STATE_RUNNING);
  ::unlink(root_.host("/mnt/USB0/Dravo/wwwroot/index.htm").c_str());
  ::rmdir(root_.host("/mnt/USB0/Dravo/wwwroot").c_str());
  steps(1);
  EXPECT_EQ(DravoServerState, DRAVO_STATE_STOP_REQUESTED);
  EXPECT_EQ(DravoFtping, 1);
  // The marker waits until the server has stopped.
  Put(root_, "/mnt/USB0/EndOfFTP.txt", "");
  steps(2);
  EXPECT_TRUE(root_.exists("/mnt/USB0/EndOfFTP.txt"));
  DravoServerState = DRAVO_STATE_STOPPED;
  DravoThreadCreated = 0;
  steps(1);
  EXPECT_FALSE(root_.exists("/mnt/USB0/EndOfFTP.txt"));
  EXPECT_EQ(DravoServerState, DRAVO_STATE_START_REQUESTED);
}

TEST_F(WebHosting, ServerThreadStartsWithSettingsServesAndStops) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  Put(root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", "KeepAlive:0\nInactivityTimeOut:10\nAuthentication:Basic\n");
  Put(root_, "/mnt/USB0/Dravo/wwwroot/index.htm", "hello");
  // MD5("admin:Dravo:secret")
  Put(root_, "/mnt/USB0/Dravo/config/security.cfg", "Dravo\r\nadmin;fe20c56fc4c52dee902867909c156e87;Level1;Level1\r\n");
  ConnectionTimeOut = SessionTimeOut = 0;
  DravoServerState = DRAVO_STATE_START_REQUESTED;
  dravo_thread_create();
  EXPECT_EQ(DravoThreadCreated, 1);
  ASSERT_TRUE(PanelProcess::waitFor([] { return DravoServerState == DRAVO_STATE_RUNNING; }, 60));
  EXPECT_EQ(ConnectionTimeOut, 60);
  EXPECT_EQ(SessionTimeOut, 600);
  EXPECT_EQ(dravo_authentication_method, 1);
  EXPECT_EQ(DravoServerStatus, 1);
  EXPECT_EQ(plc_reg[54288] & 0x4, 0x4);  // ESR17.3
  std::string out;
  EXPECT_EQ(RunCommand({"curl", "-s", "--max-time", "30", "-u", "admin:secret", "http://127.0.0.1/"}, &out), 0);
  EXPECT_EQ(out, "hello");
  dravo_request_stop();
  ASSERT_TRUE(PanelProcess::waitFor([] { return DravoThreadCreated == 0; }, 30));
  EXPECT_EQ(DravoServerState, DRAVO_STATE_STOPPED);
  EXPECT_EQ(DravoServerStatus, 0);
  EXPECT_EQ(plc_reg[54288] & 0x4, 0);
  EXPECT_NE(RunCommand({"curl", "-s", "--max-time", "5", "http://127.0.0.1/"}, &out), 0);
}

TEST_F(WebHosting, StopRequestedWhileStartingIsNotOverwritten) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  DravoServerState = DRAVO_STATE_START_REQUESTED;
  dravo_thread_create();
  dravo_request_stop();  // before the thread reaches its loop
  EXPECT_EQ(DravoServerState, DRAVO_STATE_STOP_REQUESTED);
  ASSERT_TRUE(PanelProcess::waitFor([] { return DravoThreadCreated == 0; }, 60));
  EXPECT_EQ(DravoServerState, DRAVO_STATE_STOPPED);
}
