// The supervisor: master-script lines, restart requests, cable and gateway.
#include "net_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "support/netconfig.h"

namespace {

void InstallBlock(const netconfig::Records& r, uint32_t ip) {
  std::vector<uint8_t> block = netconfig::Block(r, ip);
  Bytes io;
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block).u16(0xFFFF).u16(0xFFFF);
  std::memcpy(io_config_bl + NV_HDR, io.data(), io.size());
  NvHdr_Set(io_config_bl, crc16(io.data(), io.size()), static_cast<uint32_t>(io.size()));
  EtnConfp = io_config_bl + NV_HDR + 4;
}

class SupervisorTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    pipe_ = std::make_unique<MasterPipe>();
    ::mkdir(root_.host("/opt").c_str(), 0755);
    ::mkdir(root_.host("/opt/tarvel").c_str(), 0755);
    ::mkdir(root_.host("/opt/tarvel/ftp").c_str(), 0755);
  }
  void TearDown() override {
    pipe_.reset();
    NetTest::TearDown();
  }
  // Every byte the script received since the last call.
  std::string script() { return pipe_->take(); }
  std::string eth0() { return root_.readText("/sim/net/eth0"); }
  void setCable(bool in) {
    std::string t = eth0();
    size_t p = t.find("running ");
    ASSERT_NE(p, std::string::npos);
    t[p + 8] = in ? '1' : '0';
    root_.writeText("/sim/net/eth0", t);
    PLAT_NetRefresh(true);
  }
  std::unique_ptr<MasterPipe> pipe_;
};

using namespace std::string_literals;

TEST_F(SupervisorTest, ScriptLinesAreSentByteForByte) {
  netconfig::Records r;
  netconfig::Options(r, 0x80 /* no FTP */, 0xC0A80101u);
  InstallBlock(r, 0xC0A8010Au);
  pass(3);
  // At start: the DNS servers of both wired interfaces, with their zero;
  // the first configuration: stopall and startall with theirs.
  std::string s = script();
  EXPECT_NE(s.find("dnsSet_4_0_0.0.0.0\n\0"s), std::string::npos) << s;
  EXPECT_NE(s.find("dnsSet_4_1_0.0.0.0\n\0"s), std::string::npos) << s;
  EXPECT_NE(s.find("stopall\n\0startall\n\0"s), std::string::npos) << s;

  // An FTP restart of interface 0: the lines without their zero; done when
  // the script has made started1.txt again.
  root_.writeText("/opt/tarvel/ftp/started1.txt", "");
  SysReg(156) = ENET_RQ_FTP | ENET_RQ_MODBUS;
  pass();
  EXPECT_EQ(script(), "stop0\nstart0\n"s);
  EXPECT_FALSE(root_.exists("/opt/tarvel/ftp/started1.txt"));
  pass(3);
  EXPECT_EQ(SysReg(156), ENET_RQ_FTP | ENET_RQ_MODBUS);  // one request at a time
  root_.writeText("/opt/tarvel/ftp/started1.txt", "");
  pass();
  EXPECT_EQ(SysReg(156), ENET_RQ_MODBUS);
  pass();
  EXPECT_EQ(SysReg(156), 0);
  EXPECT_EQ(script(), "");
}

std::atomic<int> g_slices{0};
sem_t g_sliceSeen;
void CountSlice(int) {
  ++g_slices;
  sem_post(&g_sliceSeen);
}

// Whether thread `tid` of this process sleeps inside write().
bool BlockedInWrite(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (f >> nr) && nr == SYS_write;
}

// A script that lags fills its pipe, so the controller's write waits; time
// slices that come meanwhile interrupt it, and every line still arrives whole.
TEST_F(SupervisorTest, ScriptLinesSurviveTimeSlicesWhileThePipeIsFull) {
  int w = MasterScriptPipefd[1];
  std::string filler;
  for (char c[512]; ::write(w, std::memset(c, '#', sizeof c), sizeof c) > 0;) filler.append(c, sizeof c);
  ASSERT_NE(::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) & ~O_NONBLOCK), -1);
  ASSERT_EQ(PLAT_SetSignalHandler(SIGALRM, CountSlice), 0);
  g_slices = 0;
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const pthread_t control = pthread_self();
  ASSERT_EQ(sem_init(&g_sliceSeen, 0, 0), 0);
  const int done = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(done, 0);
  std::atomic<bool> finished{false};  // the passes are over: no write will wait
  std::string got;
  std::thread lagging([&] {
    // Three slices into the waiting write (the thread's sleep in write()
    // has no notice: looked at between yields), then the script reads.
    for (int k = 0; k < 3; ++k) {
      while (!BlockedInWrite(tid) && !finished) std::this_thread::yield();
      if (finished) break;
      pthread_kill(control, SIGALRM);
      while (sem_wait(&g_sliceSeen) != 0) {
      }
    }
    pollfd fds[2] = {{pipe_->fd(), POLLIN, 0}, {done, POLLIN, 0}};
    while ((fds[1].revents & POLLIN) == 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      got += pipe_->take();
    }
  });
  netconfig::Records r;
  netconfig::Options(r, 0x80 /* no FTP */, 0xC0A80101u);
  InstallBlock(r, 0xC0A8010Au);
  pass(3);
  finished = true;
  const uint64_t one = 1;
  ASSERT_EQ(::write(done, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  lagging.join();
  ::close(done);
  sem_destroy(&g_sliceSeen);
  PLAT_SetSignalHandler(SIGALRM, SIG_IGN);
  got += script();
  EXPECT_GT(g_slices, 0) << "the write never waited";
  ASSERT_EQ(got.substr(0, filler.size()), filler);
  got.erase(0, filler.size());
  EXPECT_NE(got.find("dnsSet_4_0_0.0.0.0\n\0"s), std::string::npos) << got;
  EXPECT_NE(got.find("dnsSet_4_1_0.0.0.0\n\0"s), std::string::npos) << got;
  EXPECT_NE(got.find("stopall\n\0startall\n\0"s), std::string::npos) << got;
}

TEST_F(SupervisorTest, FtpRestartGivesUpWhenTheScriptNeverAnswers) {
  netconfig::Records r;
  netconfig::Options(r, 0);
  InstallBlock(r, 0xC0A8010Au);
  pass(3);
  SysReg(156) = ENET_RQ_FTP;
  pass(2);
  EXPECT_EQ(SysReg(156), ENET_RQ_FTP);
  PLAT_ClockAdvanceNs(31000000000ull);
  pass(2);
  EXPECT_EQ(SysReg(156), 0);
}

TEST_F(SupervisorTest, FtpUserFilesSkipForgedLines) {
  netconfig::Records r;
  r.users({{"op", "secret", ""}, {"evil:0", "x\nroot:0", ""}});
  netconfig::Options(r, 0);
  InstallBlock(r, 0xC0A8010Au);
  pass(3);
  EXPECT_EQ(root_.readText("/opt/tarvel/ftp/newpwdfile1"), "op:secret\n");
  EXPECT_EQ(root_.readText("/opt/tarvel/ftp/newvsftpd.chroot_list1"), "op:1\n");
  EXPECT_EQ(root_.readText("/opt/tarvel/main_conf"), "ftp0\nftp1\nftp2\nftp3\n");
}

TEST_F(SupervisorTest, PulledCableTakesTheFallbackOnceAndGatewayWaitsForTheLink) {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  InstallBlock(r, 0xC0A8010Au);
  pass(3);
  EXPECT_NE(eth0().find("address 192.168.1.10\n"), std::string::npos) << eth0();
  // The gateway only once the link has been up for 2 s.
  EXPECT_NE(eth0().find("gateway 0.0.0.0\n"), std::string::npos) << eth0();
  PLAT_ClockAdvanceNs(2100000000ull);
  pass(2);
  EXPECT_NE(eth0().find("gateway 192.168.1.1\n"), std::string::npos) << eth0();

  setCable(false);
  pass();
  EXPECT_NE(eth0().find("address 192.168.254.128\n"), std::string::npos) << eth0();
  // Once: a changed address stays while the cable is out.
  std::string t = eth0();
  t.replace(t.find("address 192.168.254.128"), 23, "address 10.9.8.7");
  root_.writeText("/sim/net/eth0", t);
  PLAT_NetRefresh(true);
  pass(3);
  EXPECT_NE(eth0().find("address 10.9.8.7\n"), std::string::npos) << eth0();

  setCable(true);
  pass(2);
  EXPECT_NE(eth0().find("address 192.168.1.10\n"), std::string::npos) << eth0();
}

TEST_F(SupervisorTest, GatewayOutsideTheSubnetIsNotApplied) {
  netconfig::Records r;
  netconfig::Options(r, 0, 0x0A000001u);
  InstallBlock(r, 0xC0A8010Au);
  pass(3);
  PLAT_ClockAdvanceNs(3000000000ull);
  pass(3);
  EXPECT_NE(eth0().find("gateway 0.0.0.0\n"), std::string::npos) << eth0();
}

TEST_F(SupervisorTest, StatusWordCountsConnections) {
  netconfig::Records r;
  netconfig::Options(r, 0, 0, 0x8000, 0x8010);
  InstallBlock(r, 0xC0A8010Au);
  SysReg(5) = 2;
  pass(3);
  std::string error;
  auto a = pclient::Open("dorix:127.0.0.1", &error);
  auto b = pclient::Open("127.0.0.1:502", &error);
  ASSERT_TRUE(a && b) << error;
  pass(3);
  uint16_t w = plc_reg[(0x8010 - 1024) / 16];
  EXPECT_EQ(w & 0xFF, 2);
  EXPECT_EQ(w & 0x3100, 0x3100);  // link, 100 Mbit/s, full duplex
  EXPECT_EQ(plc_reg[(0x8000 - 1024) / 16], 493);
}

}  // namespace
