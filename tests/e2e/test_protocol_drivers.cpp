// A downloaded protocol driver in the real `panel` process: the host-built
// Modbus TCP test master (tests/drivers/tcpdrv.cpp) on a further Ethernet
// port reads a Modbus TCP server of the test into registers, through its
// static scan list and the dynamic list of the screen's page; the Modbus RTU
// test master (tests/drivers/rtudrv.cpp) on a serial port meets a slave that
// fails it, and the device goes offline and comes back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/pmgr.h"
#include "support/devroot.h"
#include "iec_download.h"
#include "support/driver_image.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/rtu_requests.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

// A Modbus TCP server on 127.0.0.1 that answers function 3 with 0x5000 plus
// the register address and function 1 with coils that are on at every
// address divisible by 3; it serves one connection at a time until stopped.
class HoldingServer {
 public:
  HoldingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      ::close(fd);
    }
  }
  void answer(int fd) {
    std::vector<uint8_t> in;
    while (!stop_) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.insert(in.end(), buf, buf + n);
      while (in.size() >= 12) {
        const uint16_t start = static_cast<uint16_t>(in[8] << 8 | in[9]);
        const uint8_t count = in[11];
        const bool coils = in[7] == 1;
        const uint8_t bytes = static_cast<uint8_t>(coils ? (count + 7) / 8 : 2 * count);
        std::vector<uint8_t> out = {in[0], in[1], 0, 0, 0, static_cast<uint8_t>(3 + bytes), in[6], in[7], bytes};
        if (coils) {
          out.resize(out.size() + bytes, 0);
          for (uint16_t k = 0; k < count; ++k)
            if ((start + k) % 3 == 0) out[9 + k / 8] = static_cast<uint8_t>(out[9 + k / 8] | 1 << (k % 8));
        }
        for (uint16_t k = 0; !coils && k < count; ++k) {
          const uint16_t v = static_cast<uint16_t>(0x5000 + start + k);
          out.push_back(static_cast<uint8_t>(v >> 8));
          out.push_back(static_cast<uint8_t>(v));
        }
        in.erase(in.begin(), in.begin() + 12);
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A read record: data address, the driver's type code, count, start.
struct Read {
  uint32_t address;
  uint8_t type, count;
  uint16_t start;
};

// The driver block: one driver image on the given port byte, one device
// (127.0.0.1 and the given port), the static records and the dynamic ones
// behind them. *dynamicOffset gets the descriptor's offset of the first
// dynamic record.
std::vector<uint8_t> DriverBlock(const std::vector<uint8_t>& image, uint8_t portByte, uint16_t devicePort,
                                 const std::vector<Read>& statics, const std::vector<Read>& dynamics,
                                 uint32_t* dynamicOffset) {
  Bytes cfg;
  cfg.u8(0).u8(portByte).u16(5).u32(0).u32(0).u32(0).u32(0).u16(0).u16(0).u32(0).u32(0).u32(0).u32(0).u16(0).u32(0);
  Bytes dev;
  dev.u32(0).u32(0x7F000001).fill(12, 0).u16(0).u16(0).u16(devicePort).u16(28);
  Bytes rec;
  for (const Read& r : statics)
    rec.u16(PMGR_REC_READ).u16(0).u32(r.address).u32(0).u16(22).u8(1).u8(r.type).u8(0).u8(r.count).u16(r.start).u16(0);
  // From the list start plus 20 per static record.
  *dynamicOffset = static_cast<uint32_t>(rec.size()) - 20 * static_cast<uint32_t>(statics.size());
  for (const Read& r : dynamics)
    rec.u16(PMGR_REC_READ).u16(0).u32(r.address).u32(0).u16(22).u8(1).u8(r.type).u8(0).u8(r.count).u16(r.start).u16(0);
  const uint32_t imageAt = 16 + 32, cfgAt = imageAt + static_cast<uint32_t>(image.size());
  const uint32_t devAt = cfgAt + static_cast<uint32_t>(cfg.size()), recAt = devAt + static_cast<uint32_t>(dev.size());
  const uint32_t size = recAt + static_cast<uint32_t>(rec.size());
  Bytes body;
  body.u32(size).u32(0).u32(1).u32(5);
  body.u32(imageAt).u32(cfgAt).u32(devAt).u32(1).u32(recAt).u32(static_cast<uint32_t>(statics.size())).u32(0)
      .u16(314).u16(0);
  body.raw(image).raw(cfg.vec()).raw(dev.vec()).raw(rec.vec());
  return body.vec();
}

// A screen program of one page whose dynamic scan lists (eight descriptors,
// indexed by port code) name the record for port code `code`.
std::vector<uint8_t> ScreenWithList(int code, uint32_t offset) {
  screens::Program program;
  screens::Page page;
  page.scanList = 0;
  program.pages = {page};
  const uint32_t at = static_cast<uint32_t>(screens::Build(program).size());
  program.pages[0].scanList = at;
  std::vector<uint8_t> body = screens::Build(program);
  Bytes lists;
  for (int pc = 0; pc < 8; ++pc) lists.u32(pc == code ? offset : 0).u32(pc == code ? 1 : 0).u32(0);
  body.insert(body.end(), lists.vec().begin(), lists.vec().end());
  return body;
}

// Downloads an empty program with the driver table (and a screen table when
// given) under the comm lock, the controller left in mode 0.
void DownloadDrivers(pclient::Client& host, const std::vector<uint8_t>& drivers,
                     const std::vector<uint8_t>* screens = nullptr) {
  tables::App app;
  LadderImage ladder = Ladder("END");
  ASSERT_EQ(host.setMode(0), ACK);
  ASSERT_EQ(host.commLock(1), ACK);
  ASSERT_EQ(host.download(0, tables::LadderBody(ladder.tokens, ladder.features() | 1u)), ACK);
  ASSERT_EQ(host.download(5, app.io), ACK);
  ASSERT_EQ(host.download(6, app.net), ACK);
  ASSERT_EQ(host.download(20, drivers), ACK);
  if (screens) {
    ASSERT_EQ(host.download(7, *screens), ACK);
  }
  ASSERT_EQ(host.commLock(0), ACK);
}

std::vector<uint8_t> TcpDriverImage() { return DriverImage("tcpdrv"); }

TEST(ProtocolDriversE2E, DriverOnAFurtherEthernetPortRunsThePagesList) {
  std::vector<uint8_t> image = TcpDriverImage();
  ASSERT_FALSE(image.empty());
  HoldingServer server;
  ASSERT_NE(server.port(), 0);

  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root.host("/sim/ttySP0");
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(peer, &link, &host), "");
  auto read32 = [&](uint32_t address) -> uint32_t {
    auto v = host->readRegister(address, 32);
    if (!v || v->size() != 4) return 0;
    return static_cast<uint32_t>((*v)[0] | (*v)[1] << 8 | (*v)[2] << 16 | (*v)[3] << 24);
  };

  // Port byte 0x21: the second block of channels of eth0, port code 5.
  uint32_t dynamicOffset = 0;
  // The driver finds the server through its device table.
  std::vector<uint8_t> drivers =
      DriverBlock(image, 0x21, server.port(), {{wordAddr(3100), 2, 2, 0}}, {{0x80000007u, 2, 2, 10}}, &dynamicOffset);
  const std::vector<uint8_t> screens = ScreenWithList(5, dynamicOffset);
  ASSERT_NO_FATAL_FAILURE(DownloadDrivers(*host, drivers, &screens));
  ASSERT_EQ(host->setMode(2), ACK);

  ASSERT_TRUE(PanelProcess::waitFor([&] { return read32(wordAddr(3100)) == 0x50015000u; }, 30))
      << std::hex << read32(wordAddr(3100));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read32(0x80000007u) == 0x500B500Au; }, 30))
      << std::hex << read32(0x80000007u);
}

// Scan records that name IEC variables of a running IEC application: coils
// land one per BOOL byte, and records into the 32-bit area move double words
// whatever the driver's type says for them.
class IecDriverE2E : public IecPanelE2E {};

TEST_F(IecDriverE2E, ScanRecordsExchangeIecVariables) {
  std::vector<uint8_t> image = TcpDriverImage();
  ASSERT_FALSE(image.empty());
  HoldingServer server;
  ASSERT_NE(server.port(), 0);
  t5img::App app;
  uint32_t unused = 0;
  std::vector<uint8_t> drivers = DriverBlock(image, 0x21, server.port(),
                                             {{t5img::VarLoc(0, 1), 1, 5, 0},      // five BOOLs, coils 0..4
                                              {t5img::VarLoc(2, 2), 3, 2, 20}},    // two DINTs, registers 20..23
                                             {}, &unused);
  // The program body ends with the feature word that enables the drivers.
  std::vector<uint8_t> bindings = t5img::Bindings({});
  Bytes tail;
  tail.u32(1).u32(0).u8(0);
  bindings.insert(bindings.end(), tail.vec().begin(), tail.vec().end());
  std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), bindings);
  panel_ = std::make_unique<PanelProcess>(root_);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
  const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  tables::App tables;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*client_, {{0, ladder}, {5, io}, {6, tables.net}, {20, drivers}}));

  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 3, 32) == 0x50175016; }, 30))
      << std::hex << read(2, 2, 32) << " " << read(2, 3, 32) << " " << read(0, 1, 8);
  EXPECT_EQ(read(2, 2, 32), 0x50155014);
  const int64_t bools[5] = {1, 0, 0, 1, 0};
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(read(0, 1 + k, 8), bools[k]) << "BOOL " << k;
  EXPECT_EQ(read(0, 6, 8), 0);  // the byte after the five stays as it was
}

// A Modbus RTU slave of the test's own on the far end of a serial line: it
// answers each request for holding registers with base + address, whole,
// with a bad CRC, or as half a frame followed by silence; or reads it and
// gives no answer.
class LineSlave {
 public:
  enum Mode { WHOLE, BAD_CRC, HALF, SILENT };
  explicit LineSlave(std::unique_ptr<pclient::Transport> line)
      : reader_(std::move(line), [this](const std::vector<uint8_t>& q) { answer(q); }, [this] { return present(); }) {}
  ~LineSlave() {
    reader_.askStop();
    { std::lock_guard<std::mutex> hold(m_); }  // a pause sees the stop, or waits already
    cv_.notify_all();
  }
  std::atomic<int> mode{WHOLE};
  std::atomic<uint16_t> base{0x7000};
  std::atomic<int> requests{0};
  std::atomic<int> unanswered{0};  // requests read in SILENT mode
  std::atomic<int> badAnswers{0};  // answers sent with a bad CRC
  // Leaves the line to another reader until resumed.
  void pause() {
    std::unique_lock<std::mutex> hold(m_);
    paused_ = true;
    cv_.wait(hold, [this] { return idle_; });
  }
  void resume() {
    {
      std::lock_guard<std::mutex> hold(m_);
      paused_ = false;
    }
    cv_.notify_all();
  }

 private:
  // Whether the slave reads the line: while paused it waits here, idle.
  bool present() {
    std::unique_lock<std::mutex> hold(m_);
    if (!paused_) return true;
    idle_ = true;
    cv_.notify_all();
    cv_.wait(hold, [this] { return !paused_ || reader_.stopping(); });
    idle_ = false;
    return false;
  }
  void answer(const std::vector<uint8_t>& q) {
    ++requests;
    // One mode for the whole request: the test may change it meanwhile.
    const int m = mode;
    if (m == SILENT) {
      ++unanswered;
      return;
    }
    std::vector<uint8_t> body = tables::RtuReadAnswer(q, base);
    if (m == BAD_CRC) {
      body.back() ^= 0x5A;
      ++badAnswers;
    }
    if (m == HALF) body.resize(body.size() / 2);
    reader_.line().send(body);
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool paused_ = false, idle_ = false;  // under m_
  RtuRequests reader_;
};

// The driver block of one serial driver image on logical port `port`: one
// device with its status registers at word `status`, a retry count, an
// offline time (10-ms ticks), and one read record of `count` holding
// registers from address 0 of station 1 into word `data`.
// With a block format above 5, options 0x10 and a suspend bit address the
// driver lends its port to the programming protocol while the bit is set.
std::vector<uint8_t> SerialDriverBlock(const std::vector<uint8_t>& image, uint8_t port, uint32_t status,
                                       uint16_t retries, uint32_t offline, uint32_t data, uint8_t count,
                                       uint32_t format = 5, uint16_t options = 0, uint32_t suspend = 0) {
  Bytes cfg;
  cfg.u8(0).u8(port).u16(5).u32(0).u32(0).u32(0).u32(0).u16(options).u16(retries).u32(0).u32(offline).u32(0)
      .u32(0).u16(0).u32(suspend);
  Bytes dev;
  dev.u32(wordAddr(status)).u32(0).fill(12, 0).u16(0).u16(0).u16(0).u16(28);
  Bytes rec;
  rec.u16(PMGR_REC_READ).u16(0).u32(wordAddr(data)).u32(0).u16(22).u8(1).u8(2).u8(0).u8(count).u16(0).u16(0);
  const uint32_t imageAt = 16 + 32, cfgAt = imageAt + static_cast<uint32_t>(image.size());
  const uint32_t devAt = cfgAt + static_cast<uint32_t>(cfg.size()), recAt = devAt + static_cast<uint32_t>(dev.size());
  Bytes body;
  body.u32(recAt + static_cast<uint32_t>(rec.size())).u32(0).u32(1).u32(format);
  body.u32(imageAt).u32(cfgAt).u32(devAt).u32(1).u32(recAt).u32(1).u32(0).u16(314).u16(0);
  body.raw(image).raw(cfg.vec()).raw(dev.vec()).raw(rec.vec());
  return body.vec();
}

// The RTU driver on port 1 reads its device until the device fails it: bad
// CRCs fail the device after its retries with the driver's frame error in
// status word 0 and the failing entry in word 1; once the offline time has
// passed on the controller's clock the device is tried again, and answers
// cut short end in the driver's time-out; a device that answers again comes
// back, its data read and its status cleared.
TEST(ProtocolDriversE2E, SerialDriverDeviceFailsGoesOfflineAndComesBack) {
  std::vector<uint8_t> image = DriverImage("rtudrv");
  ASSERT_FALSE(image.empty());
  DevRoot root;
  PanelProcess::Options options;
  options.manualClock = true;
  PanelProcess panel(root, options);
  PanelClockDriver clock(panel, 1000000);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &link, &host), "");
  std::string error;
  std::unique_ptr<pclient::Transport> line = pclient::Open(root.host("/sim/ttySP3"), &error);
  ASSERT_TRUE(line) << error;
  LineSlave slave(std::move(line));
  auto reg = [&](uint32_t word) -> int {
    auto v = host->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? (*v)[0] | (*v)[1] << 8 : -1;
  };

  constexpr int kFrameError = 98, kTimeout = 99;  // the test driver's codes
  ASSERT_NO_FATAL_FAILURE(DownloadDrivers(*host, SerialDriverBlock(image, 1, 300, 2, 100, 3100, 2)));
  ASSERT_EQ(host->setMode(2), ACK);

  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7000 && reg(3101) == 0x7001; }, 30))
      << std::hex << reg(3100) << " " << reg(3101) << " status " << reg(300);
  EXPECT_EQ(reg(300), 0);

  slave.mode = LineSlave::BAD_CRC;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(300) == kFrameError; }, 30)) << reg(300);
  EXPECT_EQ(reg(301), 0) << "the failing entry";
  // Counted by the answers sent bad: a request the slave had read just
  // before the mode changed may be one of them.
  EXPECT_GE(slave.badAnswers.load(), 3) << "the first try and two retries";

  slave.mode = LineSlave::HALF;
  slave.base = 0x7100;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(300) == kTimeout; }, 30)) << reg(300);
  EXPECT_EQ(reg(3100), 0x7000) << "nothing read from half frames";

  slave.mode = LineSlave::WHOLE;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7100 && reg(3101) == 0x7101; }, 30))
      << std::hex << reg(3100) << " status " << reg(300);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(300) == 0 && reg(301) == 0; }, 30)) << reg(300);
  EXPECT_TRUE(panel.running());
}

// A driver on the programming port that shares it with the programming
// protocol: while the program sets the suspend bit a programming tool talks
// to the controller over that port, and once the bit clears the driver has
// it back and reads its device again. The test's own link is the USB port.
TEST(ProtocolDriversE2E, SerialDriverLendsItsPortToAToolWhileSuspended) {
  std::vector<uint8_t> image = DriverImage("rtudrv");
  ASSERT_FALSE(image.empty());
  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root.host("/sim/ttyGS0"), &link, &host), "");
  auto reg = [&](pclient::Client& c, uint32_t word) -> int {
    auto v = c.readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? (*v)[0] | (*v)[1] << 8 : -1;
  };
  auto set = [&](uint32_t word, uint16_t v) {
    ASSERT_EQ(host->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  };

  ASSERT_NO_FATAL_FAILURE(
      DownloadDrivers(*host, SerialDriverBlock(image, 0, 300, 2, 100, 3100, 2, 6, 0x10, wordAddr(2500))));
  std::string error;
  std::unique_ptr<pclient::Transport> line = pclient::Open(root.host("/sim/ttySP0"), &error);
  ASSERT_TRUE(line) << error;
  LineSlave slave(std::move(line));
  ASSERT_EQ(host->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(*host, 3100) == 0x7000; }, 30)) << reg(*host, 3100);

  // The device falls silent before the port changes hands, and the driver's
  // last request goes unanswered: an answer to it that came after the
  // hand-over would reach the programming protocol as the start of a packet,
  // and with the long packet time-out this test's host asked for, the tool's
  // requests would be taken as that packet's data.
  slave.mode = LineSlave::SILENT;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return slave.unanswered > 0; }, 30));
  set(2500, 1);
  slave.pause();
  // The port speaks the programming protocol once its set-up says so.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel.sysReg(34) == 1; }, 30)) << panel.sysReg(34);
  std::unique_ptr<pclient::Transport> toolLink;
  std::unique_ptr<pclient::Client> tool;
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &toolLink, &tool), "") << "the tool on the driver's port\n"
                                                                          << panel.output();
  EXPECT_EQ(reg(*tool, 3101), 0x7001);
  ASSERT_EQ(tool->writeRegister(wordAddr(3100), 16, {0x34, 0x12}), ACK);
  EXPECT_EQ(reg(*host, 3100), 0x1234) << "the driver reads nothing while its port is lent";
  tool.reset();
  toolLink.reset();

  slave.base = 0x7200;
  slave.mode = LineSlave::WHOLE;
  slave.resume();
  set(2500, 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(*host, 3100) == 0x7200 && reg(*host, 3101) == 0x7201; }, 30))
      << std::hex << reg(*host, 3100) << " status " << reg(*host, 300);
  EXPECT_EQ(reg(*host, 300), 0);
}

}  // namespace
