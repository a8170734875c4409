// An IEC application with a Modbus configuration downloaded into the real
// `panel` process: its client connection exchanges with a libmodbus server,
// and mbpoll reads and writes its server map through an MBSLAVETCP block; a
// configuration the device cannot hold is refused.
#include <gtest/gtest.h>

#include <modbus/modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/libmodbus_server.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/t5_mbconfig.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kServerPort = 15510, kSlavePort = 15511;

// libmodbus server in a thread of the test: holding registers 0x3000 + i.
class LibServer : public LibModbusServer {
 public:
  LibServer() : LibModbusServer(kServerPort, 0, 100) {
    for (int i = 0; i < 100; ++i) setReg(i, static_cast<uint16_t>(0x3000 + i));
  }
};

TEST(IecModbusE2E, ConfigurationExchangesAndMbslavetcpServesTheMap) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  DevRoot root;
  LibServer server;
  t5mbcfg::Config cfg;
  cfg.cnx = {{.id = 1, .port = kServerPort, .flags = 0x0001, .text = "127.0.0.1"},
             {.id = 2, .port = 1, .flags = 0x0100, .text = "map"}};
  cfg.reqs = {{.id = 1, .cnx = 1, .mode = 1, .period = 50, .fc = 3, .addr = 4, .count = 2, .timeout = 500, .dataLen = 4},
              {.id = 2, .cnx = 1, .mode = 3, .fc = 16, .addr = 50, .count = 1, .timeout = 500},
              {.id = 3, .cnx = 2, .fc = 3, .addr = 0, .count = 3, .dataLen = 6}};
  cfg.binds = {{.req = 1, .offset = 0, .width = 2, .type = 2, .index = 3},      // DINT 3 := registers 4, 5
               {.req = 2, .offset = 0, .type = 11, .index = 2, .role = 1},     // INT 2 -> register 50
               {.req = 3, .offset = 0, .type = 11, .index = 3, .role = 1},     // map 0 <- INT 3
               {.req = 3, .offset = 1, .type = 11, .index = 4, .role = 0}};    // map 1 -> INT 4
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.init8 = {{1, 1}};
  app.init16 = {{2, 777}};
  app.init32 = {{2, kSlavePort}};
  app.classes = {{1, "MBSLAVETCP"}};
  app.instances = {{1}};
  app.programs = {{{355, 3, 3, 1,        // INT 3 := INT 3 + 1 (the map's register 0 counts cycles)
                    287, 1, 3, 1, 2, 2,  // MBSLAVETCP(enable BOOL 1, port DINT 2, listening BOOL 2)
                    68}}};
  app.init16.push_back({1, 1});
  app.mbConfig = t5mbcfg::Entry(cfg);

  std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root.host("/sim/ttySP0");
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectPort(peer, &link, &client), "");
  const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  std::vector<uint8_t> net(34, 0);
  net[6] = 0x40;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*client, {{0, ladder}, {5, io}, {6, net}}));
  auto read = [&](uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*client, area, index, bits); };

  // The client: registers 4 and 5 high word first into DINT 3; INT 2 written once.
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2, 3, 32) == 0x30043005; }, 30)) << read(2, 3, 32);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return server.reg(50) == 777; }, 30)) << server.reg(50);

  // mbpoll through MBSLAVETCP: register 0 follows INT 3, a write reaches INT 4.
  auto mbpoll = [&](const std::string& args, const std::string& values = "") {
    std::string cmd = "mbpoll -m tcp -p " + std::to_string(kSlavePort) + " -0 -1 -o 5 " + args +
                      " 127.0.0.1 " + values + " 2>&1";
    std::string out;
    // Until the block's server takes connections: an answer or a write report.
    PanelProcess::waitFor([&] {
      out.clear();
      FILE* p = ::popen(cmd.c_str(), "r");
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
      return out.find("[") != std::string::npos || out.find("Written") != std::string::npos ||
             out.find("Illegal") != std::string::npos;
    }, 30);
    return out;
  };
  std::string got = mbpoll("-t 4 -r 0 -c 3");
  EXPECT_NE(got.find("[0]: \t"), std::string::npos) << got;
  EXPECT_EQ(got.find("[0]: \t0\n"), std::string::npos) << "register 0 carries the cycle count: " << got;
  // A "T5" frame of kind 0 from another client stops nobody.
  t5link::Client odd;
  ASSERT_TRUE(odd.connect(kSlavePort));
  ASSERT_TRUE(odd.send(t5link::Frame(0, {})));
  std::string wrote = mbpoll("-t 4 -r 1", "4242");
  EXPECT_NE(wrote.find("Written 1 references"), std::string::npos) << wrote;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(1, 4, 16) == 4242; }, 30)) << read(1, 4, 16);
  std::string refused = mbpoll("-t 4 -r 0 -c 4");
  EXPECT_NE(refused.find("Illegal data address"), std::string::npos) << refused;
}

// Peak resident memory of a process in kB (VmHWM), -1 when unknown.
long PeakKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A configuration whose minimum block size the device cannot hold: the
// application is refused before its database is allocated, at the download,
// at the switch to run (the user-program fault keeps the controller in mode
// 0) and at a workbench start or code load (RC 1), and the controller keeps
// answering.
TEST(IecModbusE2E, AConfigurationTheDeviceCannotHoldIsRefused) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  DevRoot root;
  t5mbcfg::Config cfg;
  cfg.minSize = 0x7FFFFFF0;
  cfg.cnx = {{.id = 1, .port = kServerPort, .text = "127.0.0.1"}};
  cfg.reqs = {{.id = 1, .cnx = 1, .mode = 1, .period = 50}};
  t5img::App app;
  app.name = "Huge";
  app.init16 = {{3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += INT 3
  app.mbConfig = t5mbcfg::Entry(cfg);
  const std::vector<uint8_t> code = t5img::Image(app);

  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  pclient::Client& host = *client;
  const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  std::vector<uint8_t> net(34, 0);
  net[6] = 0x40;
  ASSERT_NO_FATAL_FAILURE(
      DownloadTablesAndRun(host, {{0, t5img::AppBlock(code, t5img::Bindings({}))}, {5, io}, {6, net}}));
  ASSERT_EQ(host.getMode(), 0) << "nothing would run";
  EXPECT_EQ(panel.sysReg(4) & 0x0004, 0x0004) << "user-program fault";
  ASSERT_EQ(host.setMode(2), ACK);
  ASSERT_EQ(host.getMode(), 0);
  EXPECT_FALSE(root.exists("/t5.hot")) << "no database was saved";

  // The workbench's start and code load answer the runtime's refusal.
  using t5link::Cat;
  using t5link::Frame;
  auto rc = [](uint8_t kind, uint16_t code) { return Cat({{'T', '5', 0, 3, kind}, t5link::Be16(code)}); };
  EXPECT_TRUE(host.request(38, {}).is(ACK)) << host.lastError();
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(1100); })) << panel.output();
  ASSERT_TRUE(wb.send(Frame(6, Cat({{1, 0}, t5link::Text("Huge")}))));
  EXPECT_EQ(wb.readFrame(), rc(6, 1));
  auto load = [&](uint8_t kind, const std::vector<uint8_t>& data) {
    return Frame(kind, Cat({{1}, t5link::Be32(static_cast<uint32_t>(data.size())), t5link::Text("Huge"), data}));
  };
  ASSERT_TRUE(wb.send(load(2, {})));
  EXPECT_EQ(wb.readFrame(), rc(2, 0));
  for (size_t at = 0; at < code.size(); at += 900) {
    std::vector<uint8_t> piece(code.begin() + at, code.begin() + std::min(code.size(), at + 900));
    ASSERT_TRUE(wb.send(load(3, piece)));
    ASSERT_EQ(wb.readFrame(), rc(3, 0));
  }
  ASSERT_TRUE(wb.send(load(4, {})));
  EXPECT_EQ(wb.readFrame(), rc(4, 1));
  ASSERT_TRUE(wb.send(Frame(21, t5link::Be16(1))));
  EXPECT_EQ(wb.readFrame(), rc(21, 0)) << "the workbench server goes on answering";
  EXPECT_FALSE(root.exists("/t5.hot"));
  const long peak = PeakKb(panel.pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 512 * 1024) << "kB: the refused block was never allocated";
  EXPECT_TRUE(panel.running());
}

}  // namespace
