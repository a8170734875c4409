// The real controller's network applications, in a network namespace of the
// test's own: register pages and card files on port 80 with curl, the Wi-Fi
// module's command lines acted on by the stand-in master script and its
// Wi-Fi model, ASCII over TCP both ways with socat.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "support/devroot.h"
#include "support/master_script.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;

constexpr uint32_t kR1 = 0x8000;
uint32_t R(int n) { return kR1 + 16u * static_cast<uint32_t>(n - 1); }
constexpr int kTx = 100, kRx = 2000, kTrigger = 10, kAsciiStatus = 11, kWifiStatus = 50;

// The I/O configuration: both module slots empty, the Ethernet module's block
// (192.168.1.10, HTTP on, ASCII on port 2101) and the Wi-Fi record (client
// of "Plant_Net-1").
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x00800000u, 0, 2101, R(kTx), R(kTrigger), R(kRx), R(kAsciiStatus)});
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
  Bytes wifi;
  wifi.u16(0).u8(0).u8(0).u8(2).u8(0).u8(0).u16(0);
  for (int k = 0; k < 8; ++k) wifi.u32(0);
  wifi.u32(R(kWifiStatus));
  wifi.fill(64, 0).str("Plant_Net-1").fill(21, 0).str("pw.Secret").fill(23, 0).fill(32, 0).u32(0).fill(12, 0);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xEF02).u16(221).raw(wifi.vec()).fill(3, 0);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

class NetAppsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev", "/sys/devices", "/sys/devices/platform",
                          "/sys/devices/platform/fsl-ehci.0", "/sys/devices/platform/fsl-ehci.0/usb2",
                          "/sys/devices/platform/fsl-ehci.0/usb2/2-1", "/sim", "/sim/net"})
      ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/dev/mmcblk0p1", "");
    root_.writeText("/sys/devices/platform/fsl-ehci.0/usb2/2-1/idVendor", "1286\n");
    root_.writeText("/sys/devices/platform/fsl-ehci.0/usb2/2-1/idProduct", "2049\n");
    root_.writeText("/sim/net/mlan0", "address 10.1.2.3\nmask 255.255.255.0\nmac 00:50:43:0a:0b:0c\n");
    InstallFakeMasterScript(root_);
  }
  std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    last_ = RunCommand(argv, &out);
    return out;
  }
  // The controller with a one-screen application and HTTP on, serving a
  // 200 KB file from the card: the file's bytes in *big.
  void serveBigFile(PanelProcess& panel, std::string* big);
  DevRoot root_;
  int last_ = 0;
};

TEST_F(NetAppsE2E, PagesCardFilesWifiLinesAndAsciiOnTheRealProcess) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  pclient::Client& host = *client;
  // A screen program: a unit without one gives port 80 to the web HMI server.
  screens::Program program;
  program.pages = {screens::Page{}};
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
      host, {{0, tables::LadderBody({tables::END}, 0)}, {7, screens::Build(program)}, {5, IoConfig()}}));
  ASSERT_EQ(host.writeRegister(kR1, 16, {0xD2, 0x04}), ACK);  // 1234

  // The register pages on port 80.
  std::string page;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    page = curl({"http://127.0.0.1/readreg.htm;reg-R1;fmt-UINT"});
    return page == "<body>1234</body>\r\n";
  })) << page << panel.output();
  EXPECT_EQ(curl({"-w", "%{http_code}", "-d", "value=4660", "http://127.0.0.1/writereg.htm;reg-R2;fmt-HEX"}), "204");
  auto back = host.readRegister(R(2), 16);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<uint8_t>{0x60, 0x46}));

  // Card files: stored, read back, deleted.
  EXPECT_EQ(curl({"-w", "%{http_code}", "-X", "PUT", "-H", "Expect:", "--data-binary", "log line\n",
                  "http://127.0.0.1/notes.txt"}),
            "200");
  EXPECT_EQ(root_.readText("/mnt/USB0/notes.txt"), "log line\n");
  EXPECT_EQ(curl({"http://127.0.0.1/notes.txt"}), "log line\n");
  EXPECT_EQ(curl({"-w", "%{http_code}", "-X", "DELETE", "http://127.0.0.1/notes.txt"}), "200");
  EXPECT_FALSE(root_.exists("/mnt/USB0/notes.txt"));

  // Wi-Fi: the client line went to the master script and the model took it.
  auto log = [&] { return root_.readText("/sim/master.log"); };
  EXPECT_TRUE(PanelProcess::waitFor(
      [&] { return log().find("/opt/tarvel/wifi/wifi.sh stMode Plant_Net-1 pw.Secret\n") != std::string::npos; }))
      << log();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return root_.readText("/sim/wifi/state") == "stMode\n"; }));
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    auto s = host.readRegister(R(kWifiStatus), 16);
    return s && ((*s)[0] & 0x01);
  }));

  // ASCII over TCP: socat sends "ping" and waits for four bytes, which the
  // program's transmit block holds once the tool has written it.
  std::string out = root_.host("/socat.out");
  std::string socatOut;
  std::thread peer([&] {
    RunCommand({"socat", "-T", "20", "TCP:127.0.0.1:2101", "SYSTEM:printf ping; head -c 4 > " + out}, &socatOut);
  });
  bool got = PanelProcess::waitFor([&] {
    auto n = host.readRegister(R(kRx), 16);
    return n && (*n)[0] == 4;
  });
  auto data = host.readRegister(R(kRx + 2), 32);
  ASSERT_EQ(host.writeRegister(R(kTx), 16, {4, 0}), ACK);
  ASSERT_EQ(host.writeRegister(R(kTx + 2), 32, {'p', 'o', 'n', 'g'}), ACK);
  ASSERT_EQ(host.writeRegister(R(kTrigger), 16, {1, 0}), ACK);
  peer.join();
  ASSERT_TRUE(got) << socatOut;
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
  EXPECT_EQ(root_.readText("/socat.out"), "pong");
}

// A full download in type order, each table ending its own download (the
// screen application restarts between tables and is without screens until
// the screen program comes), leaves port 80 to what the I/O configuration
// selects: the register pages when it enables HTTP, else the web HMI server
// with its project on the card. No restart.
TEST_F(NetAppsE2E, AfterAFullDownloadPort80ServesWhatTheConfigurationSelects) {
  for (bool pages : {true, false}) {
    SCOPED_TRACE(pages ? "register pages on" : "register pages off");
    DevRoot root;
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev", "/mnt", "/mnt/USB0", "/mnt/USB0/Dravo",
                          "/mnt/USB0/Dravo/wwwroot"})
      ::mkdir(root.host(d).c_str(), 0755);
    root.writeText("/dev/mmcblk0p1", "");
    root.writeText("/mnt/USB0/Dravo/wwwroot/s.css", "p{color:red}");
    // The web project's one user: admin, password "secret" (Basic).
    root.mkdirs("/mnt/USB0/Dravo/config");
    root.writeText("/mnt/USB0/Dravo/config/DravoGlobal.cfg", "Authentication:Basic\n");
    root.writeText("/mnt/USB0/Dravo/config/security.cfg",
                   "Dravo\r\nadmin;fe20c56fc4c52dee902867909c156e87;Level1;Level1\r\n");
    PanelProcess panel(root);
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> client;
    ASSERT_EQ(ConnectTool(&link, &client), "");
    pclient::Client& host = *client;

    netconfig::Records r;
    netconfig::Options(r, pages ? 0 : 0x100, 0xC0A80101u);  // option 0x100: no HTTP
    std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
    Bytes io;
    io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
    io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
    io.u16(0xFFFF).u16(0xFFFF);
    screens::Program program;
    program.pages = {screens::Page{}};
    const tables::App app;
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> all = {
        {0, tables::LadderBody({tables::END}, 0)}, {5, io.vec()},       {6, app.net},  {7, screens::Build(program)},
        {8, app.strings},                           {10, app.texts},    {11, app.fonts}};
    for (const auto& [type, body] : all)
      ASSERT_EQ(host.download(type, body), ACK) << "table " << int{type} << ": " << host.lastError() << "\n"
                                                << panel.output();
    ASSERT_EQ(host.writeRegister(kR1, 16, {0xD2, 0x04}), ACK);  // 1234

    std::string got;
    const std::string url = pages ? "http://127.0.0.1/readreg.htm;reg-R1;fmt-UINT" : "http://127.0.0.1/s.css";
    const std::string want = pages ? "<body>1234</body>\r\n" : "p{color:red}";
    EXPECT_TRUE(PanelProcess::waitFor([&] { return (got = curl({"-u", "admin:secret", url})) == want; }, 90))
        << got << panel.output();
  }
}

void NetAppsE2E::serveBigFile(PanelProcess& panel, std::string* big) {
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  screens::Program program;
  program.pages = {screens::Page{}};
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
      *client, {{0, tables::LadderBody({tables::END}, 0)}, {7, screens::Build(program)}, {5, IoConfig()}}));
  big->assign(200000, 0);
  for (size_t i = 0; i < big->size(); ++i) (*big)[i] = static_cast<char>(i * 13 + i / 509);
  root_.writeText("/mnt/USB0/big.bin", *big);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return curl({"http://127.0.0.1/big.bin"}) == *big; })) << panel.output();
}

// A connection to port 80 opened without waiting for the handshake: small
// segments and a small window when slow (the server's packets are sized to
// the segment, and its send buffer stays small enough to fill).
pollfd ConnectForBigFile(bool slow) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (slow) {
    int small = 4096, segment = 536;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
  return {fd, POLLOUT, 0};
}

// `count` connections asking for the file. Each request goes once its
// connection is made.
std::vector<pollfd> AskForBigFile(int count, bool slow) {
  std::vector<pollfd> fds;
  for (int k = 0; k < count; ++k) fds.push_back(ConnectForBigFile(slow));
  return fds;
}

// Each connection's request sent once it is made, then what arrives read
// (at most `piece` bytes from a ready connection in turn) until every one
// has ended. A connection the server ends before a byte of its answer is
// asked again, as its client would: the server lets a connection whose
// request has not come for a second give way to those waiting, and a
// request sent while the listener's queue was full comes only with TCP's
// next retransmission (a second or more later).
void ReadEach(std::vector<pollfd>& fds, size_t piece, bool slow, std::vector<std::string>* got) {
  const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
  got->assign(fds.size(), "");
  std::vector<int> asked(fds.size(), 1);
  std::vector<char> b(piece);
  for (size_t open = fds.size(); open > 0;) {
    ASSERT_GT(::poll(fds.data(), fds.size(), sockwait::kBoundMs), 0) << "no progress; open: " << open;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      if (fds[k].events == POLLOUT) {
        ASSERT_EQ(::send(fds[k].fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        fds[k].events = POLLIN;
        continue;
      }
      ssize_t n = ::recv(fds[k].fd, b.data(), b.size(), 0);
      if (n > 0) {
        (*got)[k].append(b.data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      ::close(fds[k].fd);
      fds[k].fd = -1;
      if ((*got)[k].empty() && asked[k] < 5) {
        ++asked[k];
        fds[k] = ConnectForBigFile(slow);
        continue;
      }
      --open;
    }
  }
}

// A file of many segments asked for on many connections at once, each read
// slowly through a small window and small segments (so the server's sends
// are taken in part): every one gets the whole file, byte for byte, and is
// closed.
TEST_F(NetAppsE2E, ALargeFileArrivesWholeOnManySlowConnectionsAtOnce) {
  PanelProcess panel(root_);
  std::string big;
  ASSERT_NO_FATAL_FAILURE(serveBigFile(panel, &big));
  const std::string want = "HTTP/1.0 200 \r\nContent-Length: 200000\r\nContent-Type: text/plain\r\n\r\n" + big;
  std::vector<pollfd> fds = AskForBigFile(12, true);
  std::vector<std::string> got;
  ASSERT_NO_FATAL_FAILURE(ReadEach(fds, 1000, true, &got));
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].size(), want.size());
    EXPECT_TRUE(got[k] == want);
  }
}

// Far more connections opened at once than the listener's queue of 16 holds,
// each read at full speed: the requests past the queue are retried by their
// clients, and every connection gets the whole file and is closed.
TEST_F(NetAppsE2E, ALargeFileArrivesWholeOnManyConnectionsOpenedAtOnce) {
  PanelProcess panel(root_);
  std::string big;
  ASSERT_NO_FATAL_FAILURE(serveBigFile(panel, &big));
  const std::string want = "HTTP/1.0 200 \r\nContent-Length: 200000\r\nContent-Type: text/plain\r\n\r\n" + big;
  std::vector<pollfd> fds = AskForBigFile(64, false);
  std::vector<std::string> got;
  ASSERT_NO_FATAL_FAILURE(ReadEach(fds, 65536, false, &got));
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].size(), want.size());
    EXPECT_TRUE(got[k] == want);
  }
}

}  // namespace
