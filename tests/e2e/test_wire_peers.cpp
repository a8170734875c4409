// What the real controller puts on the wire, read by tshark's dissectors.
// One `panel` in a network namespace of the test's own: eth0 and eth1 are
// veth ends whose peers sit in a far namespace with the test's servers and
// clients (dnsmasq for DHCP and DNS, mosquitto, an SMTP server, mbpoll,
// curl, the tests' own Modbus, SRTP, EtherNet/IP, EGD and BOOTP peers).
// dumpcap records both peers; tshark then lists every frame of the
// controller it finds malformed or flags as an error, and the fields each
// protocol fixes: transaction ids echoed, exception codes, lengths, time to
// live and type of service, and how the controller's TCP connections end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../net/eip_client.h"
#include "../net/srtp_client.h"
#include "support/devroot.h"
#include "support/email_e2e.h"
#include "support/far_end.h"
#include "support/mqtt_e2e.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/outside_peer.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "wire_capture.h"
#include "tests/webhmi/web_fixture.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;
using Rows = std::vector<std::vector<std::string>>;

constexpr uint32_t kOwn = 0xC0A80A0Au, kFar = 0xC0A80A14u;    // 192.168.10.10 and .20 (eth0)
constexpr uint32_t kOwn1 = 0xC0A80B0Au, kFar1 = 0xC0A80B14u;  // 192.168.11.10 and .20 (eth1)
const char* const kOwnText = "192.168.10.10";
const char* const kOwnText1 = "192.168.11.10";

// Register words of the configuration.
constexpr uint32_t kPingTarget = 3050, kPingResult = 3052;  // 32 bits each
constexpr uint32_t kProduced = 3200, kConsumed = 3300;      // EtherNet/IP areas (8 and 4 bytes); EGD's data
constexpr uint32_t kMailTrigger = 3400, kMailStatus = 3402;
constexpr uint32_t kHeadStatus = 3500, kHeadIn = 3510, kHeadOut = 3520;
constexpr uint16_t kSmtpPort = 2525;

// The I/O configuration. eth0: its address by DHCP, every service on, a ping
// target, EtherNet/IP areas, EGD exchange 44 sent to the far end every
// 100 ms, and an I/O scanner head at the far end's address with its MAC (the
// BOOTP server answers it). eth1: 192.168.11.10, Modbus on UDP only.
Msg IoConfig(const uint8_t headMac[6]) {
  netconfig::Records r0, r1;
  netconfig::Options(r0, 0x200);
  r0.rec({0x40000000u, 0, 0, 1000, 0, RegBit(kPingTarget), 32, RegBit(kPingResult), 32});
  r0.rec({0x10000002u, 0, 0, 0, 0, RegBit(kProduced), 8});
  r0.rec({0x10000000u, 0, 0, 0, 0, RegBit(kConsumed), 4});
  r0.b.u32(0x80000003u).u32(44).u32(kFar).u32(100).u32(0);
  r0.b.u32(RegBit(kProduced)).u32(8).u32(0).u32(0);
  netconfig::Options(r1, 0x2 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100);
  r1.rec({0x01000000u, 0x40000u, 1, 502, 0});
  Msg b0 = netconfig::Block(r0, kOwn), b1 = netconfig::Block(r1, kOwn1);
  Msg scanner(3088, 0);
  auto p32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) scanner[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  scanner[0] = 0x55, scanner[1] = 0xAA, scanner[4] = 1;
  p32(16, kFar);
  p32(20, RegBit(kHeadStatus));
  std::copy(headMac, headMac + 6, scanner.begin() + 24);
  p32(56, RegBit(kHeadIn));
  p32(60, RegBit(kHeadOut));
  Bytes io;
  for (auto& [id, data] : std::vector<std::pair<uint16_t, Msg>>{{0x00FF, {}}, {0x00FF, {}}, {64000, b0}, {64000, b1},
                                                                {0xCF01, scanner}}) {
    io.u16(id).u16(static_cast<uint16_t>(data.size())).raw(data);
    while (io.size() % 4) io.u8(0);
  }
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

// A Modbus application data unit: transaction, unit, PDU.
Msg Mbap(uint16_t tid, const Msg& pdu, uint8_t unit = 1) {
  Msg m = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, static_cast<uint8_t>((pdu.size() + 1) >> 8),
           static_cast<uint8_t>(pdu.size() + 1), unit};
  m.insert(m.end(), pdu.begin(), pdu.end());
  return m;
}

// An encapsulation message and its whole answer (header, then its length).
Msg Encap(int fd, const Msg& m) {
  Msg a = Exchange(fd, m, 24);
  if (a.size() < 24) return a;
  size_t want = 24 + eip::get16(a, 2);
  while (a.size() < want) {
    Msg more = Exchange(fd, {}, want - a.size());
    if (more.empty()) break;
    a.insert(a.end(), more.begin(), more.end());
  }
  return a;
}

// The rows' values of column c.
std::vector<std::string> Column(const Rows& rows, size_t c) {
  std::vector<std::string> v;
  for (const auto& r : rows) v.push_back(r[c]);
  return v;
}

std::string Show(const Rows& rows) {
  std::string s;
  for (const auto& r : rows) {
    for (const std::string& c : r) s += c + " | ";
    s += "\n";
  }
  return s;
}

// The controller's frames (those `fromUs` keeps) that tshark finds
// malformed or flags as an error.
Rows BadFrames(Capture& cap, const std::string& fromUs, const std::string& options) {
  return cap.fields(fromUs + " && (_ws.malformed || _ws.expert.severity == \"Error\")",
                    {"frame.number", "frame.protocols", "_ws.expert.message"}, options);
}

// The resets the controller sent where a FIN was due: on a connection it
// took (accepted or made) and had not closed yet. A reset is due only for a
// connection it never took (nothing listening) or for bytes that came after
// its FIN.
Rows UndueResets(Capture& cap) {
  Rows flags = cap.fields("tcp.flags.syn == 1 || tcp.flags.fin == 1 || tcp.flags.reset == 1",
                          {"frame.number", "tcp.stream", "ip.src", "tcp.flags.syn", "tcp.flags.fin", "tcp.flags.reset",
                           "tcp.srcport", "tcp.dstport"});
  std::set<std::string> taken, finished;
  Rows undue;
  for (const auto& f : flags) {
    const bool ours = f[2] == kOwnText || f[2] == kOwnText1;
    if (ours && f[3] == "1") taken.insert(f[1]);  // SYN or SYN-ACK
    if (ours && f[4] == "1") finished.insert(f[1]);
    if (ours && f[5] == "1" && taken.count(f[1]) && !finished.count(f[1])) undue.push_back(f);
  }
  return undue;
}

class WirePeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    // Only inside the test's own namespace: the pairs' names are deleted first.
    pairs_ = std::make_unique<VethPairs>(std::vector<std::string>{"eth0", "eth1"});
    for (const char* tool : {"tshark", "dumpcap", "dnsmasq", "mbpoll", "curl", "mosquitto_sub", "ethtool"}) {
      std::string out;
      if (RunCommand({"sh", "-c", std::string("command -v ") + tool}, &out) != 0)
        GTEST_SKIP() << tool << " is not installed";
    }
    if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
  }
  // eth<i> a veth end, its peer peer<i> in the far namespace on
  // 192.168.1<i>.20/24. Both ends fill in their checksums themselves, so
  // the frames read as they would from a wire.
  void addVeth(int i) {
    std::string out, eth = "eth" + std::to_string(i), peer = "peer" + std::to_string(i);
    ASSERT_EQ(RunCommand({"ip", "link", "add", eth, "type", "veth", "peer", "name", peer}, &out), 0) << out;
    ASSERT_EQ(RunCommand({"ip", "link", "set", peer, "netns", std::to_string(far_.pid())}, &out), 0) << out;
    ASSERT_EQ(RunCommand({"ethtool", "-K", eth, "tx", "off"}, &out), 0) << out;
    ASSERT_EQ(far_.run({"ip", "addr", "add", "192.168.1" + std::to_string(i) + ".20/24", "dev", peer}, &out), 0) << out;
    ASSERT_EQ(far_.run({"ip", "link", "set", peer, "up"}, &out), 0) << out;
    ASSERT_EQ(far_.run({"ethtool", "-K", peer, "tx", "off"}, &out), 0) << out;
  }
  // eth0 on 192.168.10.10 from its address backup; a card with the web
  // HMI's certificate and key for its HTTPS port.
  void prepareRoot() {
    Bytes bb;
    bb.u32(0).u32(0x12345678u).u32(kOwn).u32(0xFFFFFF00u).u32(0).u32(0);
    Msg image(106495, 0);
    std::copy(bb.vec().begin(), bb.vec().end(), image.begin());
    root_.writeFile("/mnt/cfg/bbram.dta", image);
    root_.insertCard();
    ASSERT_EQ(MakeCertificate(root_), "");
  }
  // A TCP connection from the far end to the controller.
  int farTcp(uint32_t to, uint16_t port) {
    int fd = -1;
    far_.inside([&] { fd = eip::ConnectFrom(INADDR_ANY, port, to); });
    return fd;
  }
  int farUdp(uint32_t at, uint16_t port) {
    int fd = -1;
    far_.inside([&] { fd = eip::Udp(at, port); });
    return fd;
  }
  // The programming tool on the link of eth0, from the far end; connected
  // again when the connection it had has gone (an address change ends it).
  pclient::Client& tool() {
    if (!host_ || !host_->readRegister(RegBit(kPingResult), 16)) {
      std::string error;
      PanelProcess::waitFor([&] {
        far_.inside([&] { error = pclient::Connect(std::string("dorix:") + kOwnText, &link_, &host_, kHungMs); });
        return error.empty();
      }, 60);
    }
    return *host_;
  }
  void write(uint32_t word, const Msg& v) { ASSERT_EQ(tool().writeRegister(RegBit(word), 8 * v.size(), v), ACK); }
  std::optional<Msg> read(uint32_t word, uint8_t bits) { return tool().readRegister(RegBit(word), bits); }

  DevRoot root_;
  std::unique_ptr<VethPairs> pairs_;
  FarEnd far_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(WirePeersE2E, EveryProtocolOnTheWireReadsSoundToTshark) {
  std::string out;
  ASSERT_GT(far_.pid(), 0);
  ASSERT_NO_FATAL_FAILURE(addVeth(0));
  ASSERT_NO_FATAL_FAILURE(addVeth(1));
  ASSERT_EQ(far_.run({"ip", "link", "set", "lo", "up"}, &out), 0) << out;
  ASSERT_EQ(far_.run({"ip", "-o", "link", "show", "peer0"}, &out), 0) << out;
  uint8_t farMac[6] = {};
  const size_t ether = out.find("link/ether ");
  ASSERT_NE(ether, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + ether + 11, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &farMac[0], &farMac[1], &farMac[2], &farMac[3],
                        &farMac[4], &farMac[5]),
            6)
      << out;

  const std::string capFile = root_.path() + "/sim/wire.pcapng", capLog = root_.path() + "/sim/dumpcap.log";
  Capture cap(far_, capFile, capLog, {"peer0", "peer1"});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText("/sim/dumpcap.log").find("Capturing on") != std::string::npos; }))
      << root_.readText("/sim/dumpcap.log");

  // The far end's servers: DHCP (one address to lease, the controller's
  // own) and DNS, an MQTT broker, an SMTP server.
  const std::string pid = std::to_string(far_.pid());
  Peer dnsmasq({"nsenter", "-t", pid, "-n", "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--interface=peer0",
                "--bind-interfaces", "--log-facility=-", "--no-resolv", "--no-hosts",
                "--dhcp-range=192.168.10.10,192.168.10.10,255.255.255.0,10m", "--address=/broker.test/192.168.10.20",
                "--dhcp-leasefile=" + root_.path() + "/sim/dnsmasq.leases"},
               "started");
  ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log();
  const std::string conf = root_.host("/mosquitto.conf");
  std::ofstream(conf) << "user root\nlistener 1883 192.168.10.20\nallow_anonymous true\n"
                      << "log_type error\nlog_type warning\nlog_type information\n";
  Peer broker({"nsenter", "-t", pid, "-n", "/usr/sbin/mosquitto", "-c", conf}, "running");
  ASSERT_TRUE(broker.ready()) << broker.log();
  std::unique_ptr<ScriptedSmtp> smtp;
  far_.inside([&] {
    smtp = std::make_unique<ScriptedSmtp>(
        kSmtpPort, [](size_t, const std::string& point, const std::string&) { return ScriptedSmtp::Plain(point); }, kFar);
  });
  ASSERT_TRUE(smtp && smtp->ok());
  // The far end takes BOOTP answers, EGD exchanges and class 1 data.
  int bootpHead = farUdp(kFar, 68), egdIn = farUdp(kFar, 18246), ioIn = farUdp(kFar, 2222);
  struct Close {
    std::vector<int> fds;
    ~Close() {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  } closeAll{{bootpHead, egdIn, ioIn}};

  // The controller: eth0 on 192.168.10.10 until the lease comes; names
  // resolved by the far end.
  ASSERT_NO_FATAL_FAILURE(prepareRoot());
  root_.mkdirs("/etc");
  root_.writeText("/etc/resolv.conf", "nameserver 192.168.10.20\n");
  PanelProcess::Options o;
  o.env = {"PANEL_NETNS=1"};
  PanelProcess panel(root_, o);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();

  // The tables, downloaded over the link on TCP 18501 from the far end.
  EmailSection mail;
  mail.server = kFar;
  mail.port = kSmtpPort;
  mail.statusReg = RegBit(kMailStatus);
  mail.recipients = {{"a@x.org", 1}};
  mail.messages = {{"Line one\r\n.dot line\r\nend", "Wire", "", 1, 0, RegBit(kMailTrigger), ""}};
  BrokerSpec mq;
  mq.addressKind = 2;
  mq.hostName = "broker.test";
  mq.plugin = FileBytes(PluginPath('a'));
  ASSERT_FALSE(mq.plugin.empty());
  using mqtt_e2e::Word;
  // A screen program: port 80 then serves the register pages.
  screens::Program screens;
  screens.pages = {screens::Page{}};
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
      tool(), {{0, tables::LadderBody({tables::END}, 0)},
               {7, screens::Build(screens)},
               {5, IoConfig(farMac)},
               {21, EmailMessagingBody(mail)},
               {33, MqttTable({mq}, Word(mqtt_e2e::kEnable), Word(mqtt_e2e::kStatus))}}))
      << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return root_.readText("/sim/dnsmasq.leases").find("192.168.10.10") != std::string::npos;
  }, 60)) << dnsmasq.log() << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth1"}, &out);
    return out.find("192.168.11.10/24") != std::string::npos;
  })) << out << panel.output();

  const Msg values = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_NO_FATAL_FAILURE(write(kProduced, values));
  ASSERT_NO_FATAL_FAILURE(write(kPingTarget, {20, 10, 168, 192}));
  ASSERT_NO_FATAL_FAILURE(write(mqtt_e2e::kValue, {42, 0}));
  ASSERT_NO_FATAL_FAILURE(write(mqtt_e2e::kEnable, {1, 0}));
  ASSERT_NO_FATAL_FAILURE(write(mqtt_e2e::kPublish, {1, 0}));
  ASSERT_NO_FATAL_FAILURE(write(kMailTrigger, {1, 0}));

  // Modbus TCP: mbpoll reads and writes; the tests' own client asks what
  // must be refused. Each answer echoes its request's transaction id.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return far_.run({"mbpoll", "-m", "tcp", "-0", "-1", "-o", "5", "-t", "4", "-r", "0", "-c", "4", kOwnText}, &out) == 0;
  }, 60)) << out << panel.output();
  ASSERT_EQ(far_.run({"mbpoll", "-m", "tcp", "-0", "-1", "-o", "5", "-t", "4", "-r", "10", kOwnText, "4660", "22136"},
                     &out),
            0)
      << out;
  struct ModbusCase {
    uint16_t tid;
    Msg pdu;
    uint8_t function, exception;  // what the answer carries (exception 0: none)
  };
  const std::vector<ModbusCase> modbus = {
      {0x0101, {0x03, 0x00, 0x00, 0x00, 0x02}, 0x03, 0},
      {0x0102, {0x41, 0x00, 0x00}, 0xC1, 1},                        // no such function
      {0x0103, {0x03, 0xFF, 0xF0, 0x00, 0x20}, 0x83, 2},            // past the last register
      {0x0104, {0x03, 0x00, 0x00, 0x00, 0x00}, 0x83, 3},            // quantity 0
      {0x0105, {0x10, 0x00, 0x0A, 0x00, 0x02, 0x02, 0x12, 0x34}, 0x90, 3},  // data shorter than the quantity
      {0x0106, {0x01, 0x00, 0x00, 0x00, 0x10}, 0x01, 0},
  };
  int mb = farTcp(kOwn, 502);
  for (const ModbusCase& c : modbus) {
    SCOPED_TRACE(c.tid);
    Msg a = Exchange(mb, Mbap(c.tid, c.pdu), 9);
    ASSERT_GE(a.size(), 9u) << panel.output();
    EXPECT_EQ(a[7], c.function);
    if (c.exception) {
      EXPECT_EQ(a[8], c.exception);
    }
    if (a.size() < 6u + (a[4] << 8 | a[5])) Exchange(mb, {}, 6u + (a[4] << 8 | a[5]) - a.size());
  }
  ::close(mb);
  // A header that promises more than ever comes: the server ends that
  // connection once the frame's deadline has passed (with a FIN: it has
  // read everything the client sent).
  mb = farTcp(kOwn, 502);
  Msg promise = Mbap(0x0107, {0x03, 0x00, 0x00, 0x00, 0x01});
  promise[5] = 20;
  timeval patience = {static_cast<time_t>(kHungSeconds), 0};
  ::setsockopt(mb, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::send(mb, promise.data(), promise.size(), MSG_NOSIGNAL);
  uint8_t none[16];
  EXPECT_EQ(::recv(mb, none, sizeof none, 0), 0) << "the connection was neither answered nor ended";
  ::close(mb);

  // Modbus UDP on eth1: a read and a request of no such function.
  int mbu = farUdp(kFar1, 0);
  std::map<uint16_t, Msg> udpAnswers;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    eip::SendTo(mbu, Mbap(0x0201, {0x03, 0x00, 0x00, 0x00, 0x02}), kOwn1, 502);
    eip::SendTo(mbu, Mbap(0x0202, {0x41}), kOwn1, 502);
    pollfd p{mbu, POLLIN, 0};
    ::poll(&p, 1, 200);
    for (const Msg& d : eip::Datagrams(mbu))
      if (d.size() >= 9) udpAnswers[static_cast<uint16_t>(d[0] << 8 | d[1])] = d;
    return udpAnswers.size() == 2;
  })) << panel.output();
  ::close(mbu);
  EXPECT_EQ(udpAnswers[0x0201][7], 0x03);
  EXPECT_EQ(udpAnswers[0x0202][7], 0xC1);
  EXPECT_EQ(udpAnswers[0x0202][8], 1);

  // SRTP: a read of four R words, then a request of no such service.
  int srtpFd = farTcp(kOwn, 18245);
  Msg a = Exchange(srtpFd, srtp::Request(1, 0x04, 8, 0, 4), 64);
  EXPECT_EQ(a.size(), 64u);
  Exchange(srtpFd, srtp::Request(2, 0x7E, 8, 0, 4), 56);
  ::close(srtpFd);

  // EtherNet/IP explicit messages: the answers and refusals of the
  // encapsulation and of the objects.
  int session = farTcp(kOwn, 44818);
  a = Encap(session, eip::Encap(0x65, {1, 0, 0, 0}));
  ASSERT_EQ(a.size(), 28u) << panel.output();
  const uint32_t handle = eip::get32(a, 4);
  auto withSession = [&](Msg m) {
    for (int k = 0; k < 4; ++k) m[4 + k] = static_cast<uint8_t>(handle >> (8 * k));
    return m;
  };
  a = Encap(session, eip::Encap(0x04));
  EXPECT_EQ(a.size(), 24u + 26u);
  a = Encap(session, eip::Encap(0x63));
  EXPECT_EQ(eip::get32(a, 8), 1u) << "ListIdentity is not served";
  a = Encap(session, eip::Encap(0x99));
  EXPECT_EQ(eip::get32(a, 8), 1u) << "an unknown command";
  struct CipCase {
    Msg request;
    uint8_t status;
  };
  const std::vector<CipCase> cip = {
      {eip::Cip(0x0E, 0x01, 0x01, 1), 0x00},            // the Identity's vendor
      {eip::Cip(0x0E, 0x04, 101, 3), 0x00},             // the production Assembly
      {eip::Cip(0x55, 0x01, 0x01), 0x08},               // no such service
      {eip::Cip(0x0E, 0x64, 0x01, 1), 0x16},            // no such class
      {eip::Cip(0x10, 0x04, 100, 3, {0xA1, 0xB2}), 0x13},  // too little data
  };
  for (const CipCase& c : cip) {
    SCOPED_TRACE(static_cast<int>(c.request[0]));
    a = Encap(session, withSession(eip::RR(c.request)));
    ASSERT_GE(a.size(), 44u) << panel.output();
    EXPECT_EQ(a[40], c.request[0] | 0x80);
    EXPECT_EQ(a[42], c.status);
  }
  // Class 1: T->O point-to-point to the far end every 50 ms.
  eip::Open fo;
  fo.otId = 0x31000001u;
  fo.toId = 0x32000002u;
  fo.toParams = 0x4000 | (8 + 2);
  fo.otParams = 0x4000 | (4 + 6);
  fo.toRpi = 50000;
  fo.otRpi = 1000000;
  fo.multiplier = 7;
  a = Encap(session, withSession(eip::RR(eip::ForwardOpen(fo))));
  ASSERT_GE(a.size(), 44u);
  EXPECT_EQ(a[42], 0) << "Forward Open refused";
  std::vector<Msg> io;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (auto& d : eip::Datagrams(ioIn)) io.push_back(d);
    return io.size() >= 3;
  })) << panel.output();
  eip::SendTo(ioIn, eip::OtDatagram(fo.otId, 1, 0, {0xA1, 0xB2, 0xC3, 0xD4}), kOwn, 2222);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kConsumed, 32) == Msg{0xA1, 0xB2, 0xC3, 0xD4}; }));
  Encap(session, withSession(eip::Encap(0x66)));
  ::close(session);

  // HTTP register pages: a read, a write, a file that is not there, a
  // request the server cannot read.
  const std::string base = std::string("http://") + kOwnText;
  EXPECT_EQ(far_.run({"curl", "-s", "--max-time", "30", base + "/readreg.htm;reg-R1;fmt-UINT"}, &out), 0) << out;
  EXPECT_NE(out.find("<body>"), std::string::npos) << out;
  EXPECT_EQ(far_.run({"curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}", "--data", "value=7",
                      base + "/writereg.htm;reg-R2;fmt-UINT"},
                     &out),
            0);
  EXPECT_EQ(out, "204");
  EXPECT_EQ(far_.run({"curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}", base + "/nothere.htm"},
                     &out),
            0);
  EXPECT_EQ(out, "404");
  // Requests the server cannot serve: a method it does not know, a URL
  // without a path.
  for (const std::string bad : {"PATCH / HTTP/1.0\r\n\r\n", "GET nopath HTTP/1.0\r\n\r\n"}) {
    int web = farTcp(kOwn, 80);
    a = Exchange(web, Msg(bad.begin(), bad.end()), 4096);
    ::close(web);
  }

  // The ping target answers; the BOOTP server answers the configured head.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto r = read(kPingResult, 32);
    return r && *r != Msg{0xFF, 0xFF, 0xFF, 0xFF};
  })) << panel.output();
  Msg boot(300, 0);
  boot[0] = 1, boot[1] = 1, boot[2] = 6, boot[4] = 0xB0, boot[7] = 0x07;
  std::copy(farMac, farMac + 6, boot.begin() + 28);
  Msg reply;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    eip::SendTo(bootpHead, boot, kOwn, 67);
    pollfd p{bootpHead, POLLIN, 0};
    ::poll(&p, 1, 200);
    for (const Msg& d : eip::Datagrams(bootpHead)) reply = d;
    return !reply.empty();
  })) << panel.output();
  EXPECT_EQ(Msg(reply.begin() + 16, reply.begin() + 20), (Msg{192, 168, 10, 20}));

  // The e-mail reaches the SMTP server; MQTT by the broker's name: the
  // controller's publish reaches a subscriber, a publish reaches it.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto s = smtp->sessions();
    return !s.empty() && s[0].delivered;
  }, 90)) << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    read(mqtt_e2e::kFirstScans, 16);  // the link kept busy
    return far_.run({"mosquitto_sub", "-h", "192.168.10.20", "-t", "panel/out/0", "-C", "1", "-W", "2"}, &out) == 0 &&
           out.find("v=42") != std::string::npos;
  }, 60)) << out << panel.output() << broker.log();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    far_.run({"mosquitto_pub", "-h", "192.168.10.20", "-t", "panel/in/0", "-q", "1", "-m", "77"}, &out);
    return read(mqtt_e2e::kReceived, 16) == Msg{77, 0};
  }, 60)) << out << panel.output();

  ASSERT_TRUE(cap.settle(far_, {kOwn, kOwn1}));
  ASSERT_EQ(cap.stop(), 0) << root_.readText("/sim/dumpcap.log");
  EXPECT_TRUE(panel.running()) << panel.output();

  // ---- What tshark reads ----------------------------------------------------
  // Checksums are checked as well: both veth ends fill them in.
  const std::string opts =
      "-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE -d tcp.port==2525,smtp";
  const std::string fromUs = "(ip.src == 192.168.10.10 || ip.src == 192.168.11.10 || ip.src == 0.0.0.0)";
  // No frame of the controller is malformed or flagged as an error.
  Rows bad = BadFrames(cap, fromUs, opts);
  EXPECT_TRUE(bad.empty()) << Show(bad);

  // Its TCP connections end with FIN. A reset is due only for a connection
  // it never took (nothing listening) or for bytes that came after its FIN.
  Rows undue = UndueResets(cap);
  EXPECT_TRUE(undue.empty()) << "resets where a FIN was due:\n" << Show(undue);

  // Time to live, don't-fragment and type of service as each socket's create
  // call sets them on what it sends: TCP servers by their port, clients by
  // the server's (the host's own segments, a SYN-ACK or a reset after the
  // close, are the host's).
  const std::map<std::string, std::pair<std::string, std::string>> tcpWant = {
      {"server 18501", {"128", "0"}}, {"server 502", {"128", "0"}}, {"server 18245", {"128", "0"}},
      {"server 44818", {"128", "0"}}, {"server 80", {"128", "1"}},  {"client 2525", {"128", "1"}},
      {"client 502", {"128", "1"}}};
  std::set<std::string> wrong;
  for (const auto& f : cap.fields(fromUs + " && tcp.len > 0 && !icmp", {"tcp.srcport", "tcp.dstport", "ip.ttl", "ip.flags.df", "ip.dsfield"})) {
    std::string key = tcpWant.count("server " + f[0]) && f[1] != "502" ? "server " + f[0] : "client " + f[1];
    if (f[4] != "0x00") wrong.insert(key + " type of service " + f[4]);
    auto w = tcpWant.find(key);
    if (w == tcpWant.end()) continue;  // MQTT: the library's own socket
    if (f[2] != w->second.first || f[3] != w->second.second)
      wrong.insert(key + ": time to live " + f[2] + ", don't fragment " + f[3]);
  }
  // Datagrams: EGD, Modbus UDP and class 1 fragment freely, BOOTP answers do
  // not; echo requests and DHCP messages carry their own IP headers.
  struct UdpWant {
    const char* filter;
    const char* ttl;
    const char* df;  // "" when the create call leaves it
  };
  const std::vector<UdpWant> udpWant = {{"udp.dstport == 18246", "128", "0"}, {"udp.srcport == 502", "128", "0"},
                                        {"udp.dstport == 2222", "128", "0"},  {"udp.srcport == 67", "128", "1"},
                                        {"udp.srcport == 68", "64", ""},      {"icmp.type == 8", "64", "1"}};
  for (const UdpWant& u : udpWant) {
    // (an ICMP error quoting a datagram holds a second IP header)
    const std::string only = std::string(u.filter).rfind("icmp", 0) == 0 ? "" : " && !icmp";
    Rows rows = cap.fields(fromUs + " && " + u.filter + only, {"ip.ttl", "ip.flags.df", "ip.dsfield"});
    if (rows.empty()) wrong.insert(std::string(u.filter) + ": none sent");
    for (const auto& f : rows)
      if (f[0] != u.ttl || (*u.df && f[1] != u.df) || f[2] != "0x00")
        wrong.insert(std::string(u.filter) + ": time to live " + f[0] + ", don't fragment " + f[1] + ", " + f[2]);
  }
  EXPECT_TRUE(wrong.empty()) << [&] {
    std::string s;
    for (const std::string& w : wrong) s += w + "\n";
    return s;
  }();
  // The echo request's own header: identification 0, 28 bytes; DHCP's from
  // 0.0.0.0: identification 0, 576 bytes with a UDP length of 556.
  for (const auto& f : cap.fields(fromUs + " && icmp.type == 8", {"ip.id", "ip.len", "icmp.checksum.status"}))
    EXPECT_EQ(f, (std::vector<std::string>{"0x0000", "28", "1"}));
  Rows dhcp = cap.fields("ip.src == 0.0.0.0 && dhcp", {"ip.id", "ip.len", "udp.length", "dhcp.option.dhcp"});
  ASSERT_GE(dhcp.size(), 2u);
  for (const auto& f : dhcp) EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 3), (std::vector<std::string>{"0x0000", "576", "556"}));

  // Modbus: each answer carries its request's transaction id, the
  // exception the request earns, and a length that counts what follows it.
  std::map<unsigned, std::vector<std::string>> mbAnswers;
  for (const auto& f : cap.fields("mbtcp && ip.src == 192.168.10.10",
                                  {"mbtcp.trans_id", "modbus.func_code", "modbus.exception_code", "mbtcp.len", "tcp.len"})) {
    EXPECT_EQ(std::stoul(f[3]) + 6, std::stoul(f[4])) << Show(Rows{f});
    mbAnswers[static_cast<unsigned>(std::stoul(f[0]))] = f;
  }
  for (const ModbusCase& c : modbus) {
    SCOPED_TRACE(c.tid);
    ASSERT_EQ(mbAnswers.count(c.tid), 1u);
    EXPECT_EQ(mbAnswers[c.tid][1], std::to_string(c.function & 0x7F));
    EXPECT_EQ(mbAnswers[c.tid][2], c.exception ? std::to_string(c.exception) : "");
  }
  Rows udpRows = cap.fields("mbudp && ip.src == 192.168.11.10 && !icmp",
                        {"mbtcp.trans_id", "modbus.exception_code", "mbtcp.len", "udp.length"});
  ASSERT_FALSE(udpRows.empty());
  for (const auto& f : udpRows) {
    EXPECT_EQ(f[1], f[0] == "514" ? "1" : "") << Show(Rows{f});
    EXPECT_EQ(std::stoul(f[2]) + 6 + 8, std::stoul(f[3])) << Show(Rows{f});
  }

  // EtherNet/IP: the sender context echoed, the status of each command and
  // each CIP service as tshark reads it.
  Rows encap = cap.fields("enip && tcp && ip.src == 192.168.10.10",
                          {"enip.command", "enip.status", "enip.context", "cip.genstat", "enip.length", "tcp.len"});
  std::vector<std::string> seen;
  for (const auto& f : encap) {
    EXPECT_EQ(std::stoul(f[4]) + 24, std::stoul(f[5])) << Show(Rows{f});
    EXPECT_NE(f[2].find("c2c3c4c5c6c7"), std::string::npos) << Show(Rows{f});  // ListIdentity's first two are its delay
    seen.push_back(f[0] + " " + f[1] + " " + f[3]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0x0065 0x00000000 ", "0x0004 0x00000000 ", "0x0063 0x00000001 ",
                                            "0x0099 0x00000001 ", "0x006f 0x00000000 0x00", "0x006f 0x00000000 0x00",
                                            "0x006f 0x00000000 0x08", "0x006f 0x00000000 0x16",
                                            "0x006f 0x00000000 0x13", "0x006f 0x00000000 0x00"}));
  // Class 1: the connection id the Forward Open gave, the registers.
  Rows classOne = cap.fields("udp.dstport == 2222 && ip.src == 192.168.10.10", {"enip.cpf.sai.connid", "cipio.data"});
  ASSERT_GE(classOne.size(), 3u);
  for (const auto& f : classOne) EXPECT_EQ(f, (std::vector<std::string>{"0x32000002", "1122334455667788"}));
  Rows egdRows = cap.fields("egd && ip.src == 192.168.10.10", {"egd.type", "egd.ver"});
  ASSERT_GE(egdRows.size(), 3u);
  for (const auto& f : egdRows) EXPECT_EQ(f, (std::vector<std::string>{"13", "1"}));

  // HTTP: one answer per request, in the order asked.
  EXPECT_EQ(Column(cap.fields("http.response && ip.src == 192.168.10.10", {"http.response.code"}), 0),
            (std::vector<std::string>{"200", "204", "404", "501", "400"}));
  // DNS: the broker's name asked of the far end, and answered to that query.
  Rows dnsq = cap.fields("dns && ip.src == 192.168.10.10", {"dns.flags.response", "dns.qry.name"});
  ASSERT_FALSE(dnsq.empty());
  EXPECT_EQ(dnsq[0], (std::vector<std::string>{"0", "broker.test"}));
  EXPECT_FALSE(cap.fields("dns.response_to && ip.src == 192.168.10.20", {"frame.number"}).empty());
  // SMTP: the session's commands in order; MQTT: connect, subscribe, publish.
  EXPECT_EQ(Column(cap.fields("smtp.req && ip.src == 192.168.10.10", {"smtp.req.command"}, opts), 0),
            (std::vector<std::string>{"EHLO", "AUTH", "", "", "MAIL", "RCPT", "DATA", "QUIT"}));
  std::set<std::string> mqtt;
  for (const auto& f : cap.fields("mqtt && ip.src == 192.168.10.10", {"mqtt.msgtype"})) mqtt.insert(f[0]);
  for (const char* type : {"1", "3", "8"}) EXPECT_TRUE(mqtt.count(type)) << "MQTT message type " << type;
}

// The web HMI server holds port 80 and its HTTPS port while no interface
// serves the register pages (no screen program here): a browser's requests
// over TLS, a client that speaks no TLS, and plain HTTP. tshark reads the
// TLS records (their contents stay sealed) and the TCP ends.
TEST_F(WirePeersE2E, WebHmiRecordsOverHttpsReadSoundToTshark) {
  std::string out;
  ASSERT_GT(far_.pid(), 0);
  ASSERT_NO_FATAL_FAILURE(addVeth(0));
  ASSERT_EQ(far_.run({"ip", "link", "set", "lo", "up"}, &out), 0) << out;
  const std::string capFile = root_.path() + "/sim/wire.pcapng", capLog = root_.path() + "/sim/dumpcap.log";
  Capture cap(far_, capFile, capLog);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText("/sim/dumpcap.log").find("Capturing on") != std::string::npos; }))
      << root_.readText("/sim/dumpcap.log");

  ASSERT_NO_FATAL_FAILURE(prepareRoot());
  PanelProcess::Options o;
  o.env = {"PANEL_NETNS=1"};
  PanelProcess panel(root_, o);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();

  const std::string https = std::string("https://") + kOwnText;
  auto curl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-k", "--max-time", "30", "-w", "%{http_code}"};
    for (const std::string& a : args) {
      if (a.find("://") != std::string::npos) argv.insert(argv.end(), {"-o", "/dev/null"});
      argv.push_back(a);
    }
    far_.run(argv, &out);
    return out;
  };
  // Without a project every page asks for credentials.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return curl({https + "/index.htm"}) == "401"; }, 60)) << out << panel.output();
  EXPECT_EQ(curl({"--http1.1", https + "/index.htm", https + "/other.htm"}), "401401") << "one kept connection";
  EXPECT_EQ(curl({std::string("http://") + kOwnText + "/index.htm"}), "401");
  // A client that speaks no TLS to the HTTPS port.
  int plain = farTcp(kOwn, 443);
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  Exchange(plain, Msg(get.begin(), get.end()), 4096);
  ::close(plain);
  // The HTTPS port still serves.
  EXPECT_EQ(curl({https + "/index.htm"}), "401");
  ASSERT_TRUE(cap.settle(far_, {kOwn}));
  ASSERT_EQ(cap.stop(), 0) << root_.readText("/sim/dumpcap.log");
  EXPECT_TRUE(panel.running()) << panel.output();

  const std::string fromUs = "ip.src == 192.168.10.10";
  Rows bad = BadFrames(cap, fromUs, "-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE");
  EXPECT_TRUE(bad.empty()) << Show(bad);
  Rows undue = UndueResets(cap);
  EXPECT_TRUE(undue.empty()) << "resets where a FIN was due:\n" << Show(undue);
  // TLS: the server's hellos and its sealed application data.
  EXPECT_GE(cap.fields(fromUs + " && tls.handshake.type == 2", {"frame.number"}).size(), 3u) << "no Server Hello";
  EXPECT_FALSE(cap.fields(fromUs + " && tls.app_data", {"frame.number"}).empty()) << "no application data";
  EXPECT_EQ(Column(cap.fields(fromUs + " && http.response", {"http.response.code"}), 0), (std::vector<std::string>{"401"}));
}

}  // namespace
