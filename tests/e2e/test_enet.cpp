// The real controller on the Ethernet side, in a network namespace of the
// test's own: the PC tool's link on TCP 18501 and Modbus TCP with mbpoll.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/devroot.h"
#include "support/far_end.h"
#include "support/master_script.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;

// The I/O configuration: both module slots empty, the Ethernet module's
// block with every feature on and address 192.168.1.10.
std::vector<uint8_t> IoConfigWithEthernet(uint32_t address = 0xC0A8010Au) {
  netconfig::Records r;
  netconfig::Options(r, 0, (address & 0xFFFFFF00u) | 1);
  std::vector<uint8_t> block = netconfig::Block(r, address);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

std::vector<uint16_t> PollValues(const std::string& out) {
  std::vector<uint16_t> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t c = line.find("]:");
    if (line.rfind("[", 0) == 0 && c != std::string::npos) v.push_back(static_cast<uint16_t>(std::stoul(line.substr(c + 2))));
  }
  return v;
}

class EnetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  DevRoot root_;
};

TEST_F(EnetE2E, ToolDownloadsOverTcpAndModbusClientsReadAndWrite) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  pclient::Client& host = *client;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(host, {{0, tables::LadderBody({tables::END}, 0)}, {5, IoConfigWithEthernet()}}));
  ASSERT_EQ(host.writeRegister(0x6000, 16, {0x34, 0x12}), ACK);  // analogue output word 0

  std::string out;
  bool read = PanelProcess::waitFor([&] {
    return RunCommand({"mbpoll", "-m", "tcp", "-0", "-r", "0", "-c", "2", "-1", "-t", "4", "127.0.0.1"}, &out) == 0;
  });
  ASSERT_TRUE(read) << out << panel.output();
  std::vector<uint16_t> v = PollValues(out);
  ASSERT_EQ(v.size(), 2u) << out;
  EXPECT_EQ(v[0], 0x1234);

  // A write with mbpoll reaches the register file; the tool reads it back.
  ASSERT_EQ(RunCommand({"mbpoll", "-m", "tcp", "-o", "10", "-0", "-r", "10000", "-t", "4", "127.0.0.1", "4660", "22136"}, &out), 0)
      << out;
  auto back = host.readRegister(0x8000, 32);
  ASSERT_TRUE(back.has_value()) << host.lastError();
  EXPECT_EQ(*back, (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));

  EXPECT_EQ(host.getMode(), 2);
}

TEST_F(EnetE2E, MasterScriptGetsItsLinesAndAnFtpRestartCompletes) {
  using namespace std::string_literals;
  InstallFakeMasterScript(root_);
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  pclient::Client& host = *client;
  auto log = [&] { return root_.readText("/sim/master.log"); };
  // At start: the DNS server of each wired interface, with its zero.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return log().find("dnsSet_4_1_0.0.0.0\n\0"s) != std::string::npos; }))
      << log();
  EXPECT_NE(log().find("dnsSet_4_0_0.0.0.0\n\0"s), std::string::npos);

  // A new configuration: stopall, the files, startall.
  ASSERT_EQ(host.download(5, IoConfigWithEthernet()), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return log().find("stopall\n\0startall\n\0"s) != std::string::npos; }))
      << log();
  // (the file may be in the middle of its rewrite: read until it is whole)
  EXPECT_TRUE(PanelProcess::waitFor(
      [&] { return root_.readText("/opt/tarvel/main_conf") == "ftp0\nftp1\nftp2\nftp3\n"; }));
  // Applied once the interface holds the configured address.
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return root_.readText("/sim/net/eth0").find("address 192.168.1.10\n") != std::string::npos; }));

  // The new address of eth0 restarts the script's services of interface 0.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return log().find("stop0\n\0start0\n\0"s) != std::string::npos; }))
      << log();

  // An FTP restart of interface 0 through system register 156: the lines
  // without their zero.
  size_t before = log().size();
  ASSERT_EQ(host.writeRegister(3072 + 16 * 155, 16, {0x08, 0x00}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return log().size() > before; }));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return log().substr(before) == "stop0\nstart0\n"; })) << log().substr(before);
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    auto v = host.readRegister(3072 + 16 * 155, 16);
    return v && *v == std::vector<uint8_t>{0, 0};
  }));
  EXPECT_TRUE(root_.exists("/opt/tarvel/ftp/started1.txt"));
}

TEST_F(EnetE2E, RealInterfaceControlsInANamespaceOfItsOwn) {
  std::string out;
  VethPairs pairs({"eth0", "eth1"});
  FarEnd far;
  ASSERT_GT(far.pid(), 0);
  // eth0 and eth1 are veth ends here; their peers sit in the far namespace.
  for (int i = 0; i < 2; ++i) {
    std::string eth = "eth" + std::to_string(i), peer = "peer" + std::to_string(i);
    ASSERT_EQ(RunCommand({"ip", "link", "add", eth, "type", "veth", "peer", "name", peer}, &out), 0) << out;
    ASSERT_EQ(RunCommand({"ip", "link", "set", peer, "netns", std::to_string(far.pid())}, &out), 0) << out;
    ASSERT_EQ(far.run({"ip", "addr", "add", "192.168.1" + std::to_string(i) + ".20/24", "dev", peer}, &out), 0) << out;
    ASSERT_EQ(far.run({"ip", "link", "set", peer, "up"}, &out), 0) << out;
  }
  ASSERT_EQ(far.run({"ip", "link", "set", "lo", "up"}, &out), 0) << out;

  // No application yet: eth0 takes 192.168.10.10/24 from its address backup
  // in the battery-backed area.
  Bytes bb;
  bb.u32(0).u32(0x12345678u).u32(0xC0A80A0Au).u32(0xFFFFFF00u).u32(0).u32(0);
  std::vector<uint8_t> image(106495, 0);
  std::copy(bb.vec().begin(), bb.vec().end(), image.begin());
  root_.writeFile("/mnt/cfg/bbram.dta", image);
  ::setenv("PANEL_NETNS", "1", 1);
  PanelProcess panel(root_);
  ::unsetenv("PANEL_NETNS");
  ASSERT_FALSE(panel.registers().empty()) << panel.output();

  // The controller set the address on the real interface.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth0"}, &out);
    return out.find("192.168.10.10/24") != std::string::npos;
  })) << out << panel.output();

  // The tool reaches it from the far end through eth0, downloads the I/O
  // configuration with the Ethernet block and sets run mode; mbpoll reads a
  // register there.
  std::string pclient = std::string(PANEL_BINARY_DIR) + "/pclient";
  std::string ioFile = root_.path() + "/sim/io.bin";
  {
    std::vector<uint8_t> io = IoConfigWithEthernet(0xC0A80A0Au);
    root_.writeFile("/sim/io.bin", io);
  }
  std::string tool;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return far.run({pclient, "--timeout", "10000", "dorix:192.168.10.10", "download", "5", ioFile, "setmode", "2"},
                   &tool) == 0;
  }, 60)) << tool << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return far.run({"mbpoll", "-m", "tcp", "-0", "-r", "0", "-c", "1", "-1", "-t", "4", "192.168.10.10"}, &tool) == 0;
  }, 60)) << tool;

  // A pulled cable: the fallback address.
  ASSERT_EQ(far.run({"ip", "link", "set", "peer0", "down"}, &out), 0) << out;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth0"}, &out);
    return out.find("192.168.254.128/24") != std::string::npos;
  })) << out;
}

// dnsmasq as the DHCP server on the far end of eth0: the controller's
// supervisor takes the lease onto the real interface and into the registers
// its network configuration names.
TEST_F(EnetE2E, DhcpLeaseReachesTheInterfaceAndTheRegisters) {
  std::string out;
  VethPairs pairs({"eth0"});
  FarEnd far;
  ASSERT_GT(far.pid(), 0);
  ASSERT_EQ(RunCommand({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}, &out), 0) << out;
  ASSERT_EQ(RunCommand({"ip", "link", "set", "peer0", "netns", std::to_string(far.pid())}, &out), 0) << out;
  for (const char* a : {"192.168.10.20/24", "192.168.50.1/24"})
    ASSERT_EQ(far.run({"ip", "addr", "add", a, "dev", "peer0"}, &out), 0) << out;
  ASSERT_EQ(far.run({"ip", "link", "set", "peer0", "up"}, &out), 0) << out;
  ASSERT_EQ(far.run({"ip", "link", "set", "lo", "up"}, &out), 0) << out;
  // A veth end leaves the UDP checksum to a card that is not there; the
  // client reads whole frames, as from a wire, so the server's end fills it in.
  ASSERT_EQ(far.run({"ethtool", "-K", "peer0", "tx", "off"}, &out), 0) << out;

  // The server, in the far namespace (nsenter executes it in place: the pid is dnsmasq's).
  const std::string leases = root_.path() + "/sim/dnsmasq.leases";
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    std::string log = root_.path() + "/sim/dnsmasq.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::string ns = std::to_string(far.pid()), lf = "--dhcp-leasefile=" + leases;
    ::execlp("nsenter", "nsenter", "-t", ns.c_str(), "-n", "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
             "--port=0", "--interface=peer0", "--bind-interfaces", "--log-facility=-", "--log-dhcp",
             "--dhcp-range=192.168.50.100,192.168.50.100,255.255.255.0,10m", "--dhcp-option=3,192.168.50.1",
             lf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stopServer{server};

  Bytes bb;
  bb.u32(0).u32(0x12345678u).u32(0xC0A80A0Au).u32(0xFFFFFF00u).u32(0).u32(0);
  std::vector<uint8_t> image(106495, 0);
  std::copy(bb.vec().begin(), bb.vec().end(), image.begin());
  root_.writeFile("/mnt/cfg/bbram.dta", image);
  ::setenv("PANEL_NETNS", "1", 1);
  PanelProcess panel(root_);
  ::unsetenv("PANEL_NETNS");
  ASSERT_FALSE(panel.registers().empty()) << panel.output();

  // The configuration: DHCP on eth0, address, mask and router into R3000,
  // R3002 and R3004 (32 bits each).
  constexpr uint32_t kAddrReg = 1024 + 16 * 3000, kMaskReg = kAddrReg + 32, kGwReg = kAddrReg + 64;
  netconfig::Records r;
  r.rec({0x20000000u, 0, 0x200u | 1u << 29, 0, 0, 0, 16, 0, 16, kAddrReg, 32, kMaskReg, 32, kGwReg, 32});
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A80A0Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  root_.writeFile("/sim/io.bin", io.vec());
  std::string pclient = std::string(PANEL_BINARY_DIR) + "/pclient", tool;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return far.run({pclient, "--timeout", "10000", "dorix:192.168.10.10", "download", "5", root_.path() + "/sim/io.bin"},
                   &tool) == 0;
  }, 60)) << tool << panel.output();

  ASSERT_TRUE(PanelProcess::waitFor([&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth0"}, &out);
    return out.find("192.168.50.100/24") != std::string::npos;
  }, 60)) << out << root_.readText("/sim/dnsmasq.log");
  std::vector<uint16_t> regs;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    regs = panel.registers();
    return regs.size() > 3005 && regs[3000] == 0x3264;
  }, 30));
  EXPECT_EQ(regs[3001], 0xC0A8);  // 192.168.50.100, low half first
  EXPECT_EQ(regs[3002], 0xFF00);  // 255.255.255.0
  EXPECT_EQ(regs[3003], 0xFFFF);
  EXPECT_EQ(regs[3004], 0x3201);  // router 192.168.50.1
  EXPECT_EQ(regs[3005], 0xC0A8);
  EXPECT_NE(root_.readText("/sim/dnsmasq.leases").find("192.168.50.100"), std::string::npos);
  // The tool reaches the controller at its new address.
  EXPECT_EQ(far.run({pclient, "--timeout", "10000", "dorix:192.168.50.100", "setmode", "2"}, &tool), 0) << tool;
}

}  // namespace
