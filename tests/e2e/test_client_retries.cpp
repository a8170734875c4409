// The real controller's network clients when their peer is missing or
// refuses, in a network namespace of the test's own, on the manual clock: a
// failed attempt is tried again at the client's period, not on every pass of
// the main loop. Each test counts the attempts from outside (name queries
// at a name server of its own, connections at a server that refuses, SYN
// segments on the loopback wire) while the clock stands still and after each
// period.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/email_e2e.h"
#include "support/email_section.h"
#include "support/mqtt_table.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/outside_peer.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "support/wire_count.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;

uint32_t Word(uint32_t w) { return 1024u + 16u * w; }

// Register words of the MQTT table (the tests' plug-in, tests/plugins/mqtt_echo.cpp,
// uses 21000 on): its status block and enable bit.
constexpr uint32_t kMqttStatus = 21100, kMqttEnable = 21200;
// The e-mail message's trigger and status register (R10, R12).
constexpr uint32_t kMailTrigger = 0x8000 + 16 * 9, kMailStatus = 0x8000 + 16 * 11;
constexpr uint16_t kSmtpPort = 2525, kBrokerPort = 1883;

constexpr uint64_t kSecond = 1000000000ull;

// The thread ids of a process.
std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> ids;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return ids;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  ::closedir(d);
  return ids;
}

// The I/O configuration: both module slots empty and the Ethernet module's block.
Msg IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

// An SMTP server that refuses every session: "554" as its greeting, then
// the connection is closed.
ScriptedSmtp::Script Refusing() {
  return [](size_t, const std::string& point, const std::string&) {
    return point == "greeting" ? ScriptedSmtp::Act{"554 No service here\r\n", false, true} : ScriptedSmtp::Act{};
  };
}

class ClientRetriesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    root_.mkdirs("/etc");
    root_.writeText("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  }
  void TearDown() override {
    if (panel_) {
      EXPECT_EQ(panel_->output().find("ERROR: AddressSanitizer"), std::string::npos) << panel_->output();
    }
  }
  // Starts the controller on the manual clock (moving while the tables go
  // down), downloads the tables, puts it in run mode and holds the clock.
  void start(const std::vector<std::pair<uint8_t, Msg>>& tables) {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    std::vector<std::pair<uint8_t, Msg>> all = {{0, tables::LadderBody({tables::END}, 0)}};
    all.insert(all.end(), tables.begin(), tables.end());
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, all));
    clock_->setRate(0);
  }
  void set(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(Word(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }
  // Many main-loop passes on the held clock (a snapshot ends each).
  void passes(int n = 50) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  // Once the first attempt has been counted, many passes on the held clock
  // bring no other; each period of the clock then brings exactly one more.
  void expectOnePerPeriod(const std::function<int()>& attempts, uint64_t period, int periods = 2) {
    ASSERT_TRUE(PanelProcess::waitFor([&] { return attempts() >= 1; })) << panel_->output();
    ASSERT_NO_FATAL_FAILURE(passes());
    EXPECT_EQ(attempts(), 1) << "attempts while the clock stood still";
    for (int k = 2; k <= periods + 1; ++k) {
      // Half a period brings none; the rest of it brings the next attempt.
      panel_->advanceClock(period / 2);
      ASSERT_NO_FATAL_FAILURE(passes(20));
      EXPECT_EQ(attempts(), k - 1) << "half a period after attempt " << k - 1;
      panel_->advanceClock(period - period / 2 + kSecond);
      EXPECT_TRUE(PanelProcess::waitFor([&] { return attempts() >= k; })) << "attempt " << k << " never came";
      ASSERT_NO_FATAL_FAILURE(passes());
      EXPECT_EQ(attempts(), k) << "attempts in period " << k - 1;
    }
    EXPECT_TRUE(panel_->running()) << panel_->output();
  }
  static Msg Mqtt(BrokerSpec k) {
    k.plugin = FileBytes(PluginPath('a'));
    return MqttTable({k}, Word(kMqttEnable), Word(kMqttStatus));
  }
  static Msg Mail(const EmailSection& base) {
    EmailSection s = base;
    s.port = kSmtpPort;
    s.auth = 0;
    s.statusReg = kMailStatus;
    s.recipients = {{"a@x.org", 1}};
    s.messages = {{"Tank level high", "Alarm", "", 1, 0, kMailTrigger, ""}};
    return EmailMessagingBody(s);
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A broker given by a name that the name server does not know: the name is
// asked for once per 20 s connect wait, never again on the next pass.
TEST_F(ClientRetriesE2E, MqttBrokerNameNotFoundIsAskedForOncePerConnectWait) {
  NoSuchName dns;
  ASSERT_TRUE(dns.ok());
  BrokerSpec k;
  k.addressKind = 2;
  k.hostName = "broker.test";
  ASSERT_FALSE(FileBytes(PluginPath('a')).empty());
  ASSERT_NO_FATAL_FAILURE(start({{33, Mqtt(k)}}));
  set(kMqttEnable, 1);
  expectOnePerPeriod([&] { return dns.queries(); }, 20 * kSecond);
}

// A broker given by name: before the name server's answer, datagrams come
// from another address and from another port of the name server's address,
// naming another address where a listener counts the connections. The
// client connects only to the answer's address.
TEST_F(ClientRetriesE2E, MqttBrokerNameIsTakenOnlyFromTheNameServer) {
  DecoyNameServer dns(0x7F000001u, 0x7F000003u, Decoys::Senders);
  CountingListener decoy(0x7F000003u, kBrokerPort);
  ASSERT_TRUE(dns.ok() && decoy.ok());
  std::string conf = root_.host("/mosquitto.conf");
  std::ofstream(conf) << "user root\nlistener " << kBrokerPort << " 127.0.0.1\nallow_anonymous true\n";
  Peer broker(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf}, "running");
  ASSERT_TRUE(broker.ready()) << broker.log();
  BrokerSpec k;
  k.addressKind = 2;
  k.hostName = "broker.test";
  ASSERT_FALSE(FileBytes(PluginPath('a')).empty());
  ASSERT_NO_FATAL_FAILURE(start({{33, Mqtt(k)}}));
  set(kMqttEnable, 1);
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    auto s = host_->readRegister(Word(kMqttStatus) + 3, 1);
    return (s && !s->empty() && ((*s)[0] & 1)) || decoy.connections() > 0;
  })) << panel_->output();
  EXPECT_EQ(decoy.connections(), 0) << "connected to an address of a datagram that was not the answer";
  auto s = host_->readRegister(Word(kMqttStatus) + 3, 1);
  ASSERT_TRUE(s && !s->empty());
  EXPECT_EQ((*s)[0] & 1, 1) << "not connected to the broker of the answer";
  EXPECT_EQ(dns.queries(), 1);
}

// A message whose server refuses it (554 greeting), and one whose server's
// name is not known: its trigger stays set, and it is tried again once a
// minute (the client's 60 s time-out), not after every close.
TEST_F(ClientRetriesE2E, FailedMailIsTriedAgainOncePerMinute) {
  struct Case {
    const char* name;
    bool byName;
  } cases[] = {{"the server refuses", false}, {"the server's name is not known", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtp smtp(kSmtpPort, Refusing());
    NoSuchName dns;
    ASSERT_TRUE(smtp.ok() && dns.ok());
    EmailSection s;
    s.server = 0x7F000001u;
    if (c.byName) {
      s.options = 0x02;
      s.serverName = "mail.test";
      s.dnsServer = 0x7F000001u;
    }
    ASSERT_NO_FATAL_FAILURE(start({{5, IoConfig()}, {21, Mail(s)}}));
    ASSERT_EQ(host_->writeRegister(kMailTrigger, 16, {0x01, 0x00}), ACK);
    expectOnePerPeriod([&] { return c.byName ? dns.queries() : static_cast<int>(smtp.accepted()); }, 60 * kSecond);
    // The programming link went idle over the minutes of the clock: a new one.
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    auto status = host_->readRegister(kMailStatus, 32);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, (std::vector<uint8_t>{0, 0, 0, 0})) << "the failure is reported";
    auto trigger = host_->readRegister(kMailTrigger, 16);
    ASSERT_TRUE(trigger.has_value());
    EXPECT_EQ(*trigger, (std::vector<uint8_t>{1, 0})) << "the message is still to be sent";
    host_.reset();
    link_.reset();
    clock_.reset();
    panel_.reset();
  }
}

// The reconnect wait the MQTT library's network thread of process pid sits
// in, in seconds (0 while it sits in none): the thread waits in pselect on its
// wake-up pipe, and the wait's time is read from the thread's memory.
long ReconnectWaitSeconds(pid_t pid, pid_t* thread) {
  for (pid_t tid : Tasks(pid)) {
    if (tid == pid) continue;
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream call(task + "/syscall");
    long nr = -1;
    unsigned long args[6] = {};
    if (!(call >> nr) || nr != SYS_pselect6) continue;
    for (unsigned long& a : args) call >> std::hex >> a;
    struct timespec wait {};
    int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) continue;
    const bool read = args[4] != 0 && ::pread(mem, &wait, sizeof wait, static_cast<off_t>(args[4])) == sizeof wait;
    ::close(mem);
    // The library's loop waits 1 s at most while connected; only the
    // reconnect wait is longer.
    if (read && wait.tv_sec > 1) {
      *thread = tid;
      return static_cast<long>(wait.tv_sec);
    }
  }
  return 0;
}

// The signals thread tid of process pid blocks (SigBlk of its status).
std::string BlockedSignals(pid_t pid, pid_t tid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  return "";
}

// A broker that goes away after the connection came up: the MQTT library's
// network thread reconnects by itself, at the 20 s connect wait too, not
// every second. Its thread keeps the time of the host (the controller's
// clock does not drive it), so the test looks at the cause: the thread sits
// in a wait of 20 s with no connection request on the wire, and it blocks
// every signal, so signals that come to the process meanwhile (each snapshot
// is one) cannot cut that wait short.
TEST_F(ClientRetriesE2E, LostBrokerIsNotAskedAgainEverySecond) {
  SynCount syns(kBrokerPort);
  ASSERT_TRUE(syns.ok());
  std::string conf = root_.host("/mosquitto.conf");
  std::ofstream(conf) << "user root\nlistener " << kBrokerPort << " 127.0.0.1\nallow_anonymous true\n";
  auto broker = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf}, "running");
  ASSERT_TRUE(broker->ready()) << broker->log();
  ASSERT_NO_FATAL_FAILURE(start({{33, Mqtt(BrokerSpec{})}}));
  set(kMqttEnable, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto s = host_->readRegister(Word(kMqttStatus) + 3, 1);
    return s && !s->empty() && ((*s)[0] & 1);
  })) << panel_->output();
  int before = syns.count();
  broker.reset();  // the session ends and nobody listens any more
  pid_t loopThread = 0;
  long wait = 0;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (wait = ReconnectWaitSeconds(panel_->pid(), &loopThread)) != 0; }))
      << "no reconnect wait longer than a second";
  EXPECT_EQ(wait, 20);
  EXPECT_EQ(syns.count(), before) << "connection requests before the wait";
  // Every signal but those no thread can block: SIGKILL, SIGSTOP and the C
  // library's own two (32 and 33).
  const uint64_t blocked = std::strtoull(BlockedSignals(panel_->pid(), loopThread).c_str(), nullptr, 16);
  const uint64_t unblockable = (1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1)) | (1ull << 31) | (1ull << 32);
  EXPECT_EQ(blocked | unblockable, ~0ull) << std::hex << blocked;
  // A signal to the process goes to any of its threads that does not block
  // it (to another one while the control thread has one pending): here to
  // each thread but the control thread, a few times over.
  for (int i = 0; i < 10; ++i) {
    for (pid_t tid : Tasks(panel_->pid()))
      if (tid != panel_->pid()) ::syscall(SYS_tgkill, panel_->pid(), tid, SIGUSR1);
    ASSERT_NO_FATAL_FAILURE(passes(5));
  }
  EXPECT_EQ(syns.count(), before) << "connection requests after the loss";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
