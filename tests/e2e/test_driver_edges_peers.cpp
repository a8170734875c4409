// Protocol drivers of the real `panel` process against a Modbus RTU slave of
// the test's own that holds its answers back, while the program takes the
// device off-line, the run mode changes or the driver table is downloaded
// again. The host-built RTU test master (tests/drivers/rtudrv.cpp) reads on
// serial port 1, yielding between passes or waiting inside its call through
// the host's Wait.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/pmgr.h"
#include "core/regs/plc_reg.h"
#include "support/devroot.h"
#include "support/driver_image.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/rtu_requests.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

// A Modbus RTU slave on the far end of the line answering holding-register
// reads with base + address, or as `fault` says. While `hold` is set it keeps
// the answer of each request it reads (computed when released) until
// release() sends it.
class HoldingSlave {
 public:
  explicit HoldingSlave(std::unique_ptr<pclient::Transport> line)
      : reader_(std::move(line), [this](const std::vector<uint8_t>& q) { take(q); },
                [this] {
                  sendReleased();
                  return true;
                }) {}
  enum Fault { NONE, WRONG_STATION, WRONG_FUNCTION, EXCEPTION, FLOOD, SILENT };
  std::atomic<uint16_t> base{0x7000};
  std::atomic<int> fault{NONE};
  std::atomic<bool> hold{false};
  std::atomic<int> requests{0};
  std::atomic<int> held{0};  // requests waiting for release()
  void release() { release_ = true; }

 private:
  void sendReleased() {
    if (!late_.empty() && release_.exchange(false)) {
      reader_.line().send(tables::RtuReadAnswer(late_, base));
      late_.clear();
      held = 0;
    }
  }
  void take(const std::vector<uint8_t>& q) {
    ++requests;
    if (hold) {
      late_ = q;  // the last request held wins
      held = 1;
    } else {
      answer(q);
    }
  }

  void answer(const std::vector<uint8_t>& q) {
    std::vector<uint8_t> a = tables::RtuReadAnswer(q, base);
    a.resize(a.size() - 2);
    switch (fault.load()) {
      case SILENT: return;
      case WRONG_STATION: a[0] = static_cast<uint8_t>(a[0] + 1); break;
      case WRONG_FUNCTION: a[1] = 4; break;
      case EXCEPTION: a = {q[0], 0x83, 2}; break;
      case FLOOD: {
        // Far more than any answer, and a valid answer's bytes among them.
        std::vector<uint8_t> flood(600, 0x55);
        std::vector<uint8_t> good = tables::RtuReadAnswer(q, base);
        flood.insert(flood.begin() + 300, good.begin(), good.end());
        reader_.line().send(flood);
        return;
      }
      default: break;
    }
    reader_.line().send(tables::Rtu(a));
  }

  std::vector<uint8_t> late_;  // the request held (the reader's thread only)
  std::atomic<bool> release_{false};
  RtuRequests reader_;
};

// One RTU driver on serial port 1 (config byte 0 = `driverFlags`: bit 0 the
// read waits within the call) with one device whose status words are at word
// 300 (two retries, offline time 100 ticks), reading holding registers 0 and
// 1 of station 1 into words 3100 and 3101.
std::vector<uint8_t> DriverBlock(const std::vector<uint8_t>& image, uint8_t driverFlags) {
  Bytes cfg;
  cfg.u8(driverFlags).u8(1).u16(5).u32(0).u32(0).u32(0).u32(0).u16(0).u16(2).u32(0).u32(100).u32(0).u32(0).u16(0)
      .u32(0);
  Bytes dev;
  dev.u32(wordAddr(300)).u32(0).fill(12, 0).u16(0).u16(0).u16(0).u16(28);
  Bytes rec;
  rec.u16(PMGR_REC_READ).u16(0).u32(wordAddr(3100)).u32(0).u16(22).u8(1).u8(2).u8(0).u8(2).u16(0).u16(0);
  const uint32_t imageAt = 16 + 32, cfgAt = imageAt + static_cast<uint32_t>(image.size());
  const uint32_t devAt = cfgAt + static_cast<uint32_t>(cfg.size()), recAt = devAt + static_cast<uint32_t>(dev.size());
  Bytes body;
  body.u32(recAt + static_cast<uint32_t>(rec.size())).u32(0).u32(1).u32(5);
  body.u32(imageAt).u32(cfgAt).u32(devAt).u32(1).u32(recAt).u32(1).u32(0).u16(314).u16(0);
  body.raw(image).raw(cfg.vec()).raw(dev.vec()).raw(rec.vec());
  return body.vec();
}

class DriverEdgesE2E : public ::testing::Test {
 protected:
  void start(uint8_t driverFlags) {
    image_ = DriverImage("rtudrv");
    ASSERT_FALSE(image_.empty());
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    std::string error;
    std::unique_ptr<pclient::Transport> line = pclient::Open(root_.host("/sim/ttySP3"), &error);
    ASSERT_TRUE(line) << error;
    slave_ = std::make_unique<HoldingSlave>(std::move(line));
    drivers_ = DriverBlock(image_, driverFlags);
    tables::App app;
    LadderImage ladder = Ladder("END");
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, tables::LadderBody(ladder.tokens, ladder.features() | 1u)},
                                                    {5, app.io},
                                                    {6, app.net},
                                                    {20, drivers_}}));
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7000 && reg(3101) == 0x7001; }, 30))
        << std::hex << reg(3100) << " status " << reg(300);
  }
  void TearDown() override {
    slave_.reset();
    clock_.reset();
  }
  int reg(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? (*v)[0] | (*v)[1] << 8 : -1;
  }
  void set(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }

  DevRoot root_;
  std::vector<uint8_t> image_, drivers_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  std::unique_ptr<HoldingSlave> slave_;
};

// The program takes the device off-line (a non-zero status word 0) while the
// driver has its read out. The request in progress ends as the driver ends
// it, and once the program clears the word the device is read again: the
// driver's scan does not stop for good on the request the host left behind.
TEST_F(DriverEdgesE2E, ADeviceTakenOffLineWithARequestOutComesBack) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  slave_->hold = true;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return slave_->held == 1; }, 30)) << "a request is out";
  ASSERT_NO_FATAL_FAILURE(set(300, 1));
  ASSERT_EQ(reg(300), 1) << "a scan has seen the word";  // one more round trip: passes have run
  slave_->base = 0x7100;
  slave_->hold = false;
  slave_->release();
  ASSERT_NO_FATAL_FAILURE(set(300, 0));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7100 && reg(3101) == 0x7101; }, 30))
      << std::hex << reg(3100) << " status " << reg(300) << " requests " << slave_->requests;
  const int before = slave_->requests;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return slave_->requests > before + 2; }, 30)) << "the scan goes on";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A driver that waits for its answer inside its read, running the
// controller's passes through the host's Wait, while the tool downloads the
// driver table again in those very passes (the clock is held: the driver's
// time-out cannot end the read first). The driver's image must stay loaded
// under the call that is still running in it, and the driver, started again
// from the new table, reads on.
TEST_F(DriverEdgesE2E, AWaitingReadOutlivesADownloadOfItsDriver) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  slave_->hold = true;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return slave_->held == 1; }, 30)) << "a request is out";
  clock_->setRate(0);
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{20, drivers_}}));
  ASSERT_EQ(panel_->sysReg(5), 2) << panel_->output();
  slave_->base = 0x7200;
  slave_->hold = false;
  slave_->release();
  clock_->setRate(1);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7200 && reg(3101) == 0x7201; }, 30))
      << std::hex << reg(3100) << " status " << reg(300);
  EXPECT_EQ(reg(300), 0);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Answers that are not the answer: from another station, for another
// function, an exception, a flood of bytes, or none. The registers keep the
// last good values, the device's status word shows the driver's error once
// its retries are spent, and it is read again once it answers properly.
TEST_F(DriverEdgesE2E, BadAnswersNeverLandAndTheDeviceComesBack) {
  constexpr int kFrame = 98, kTimeout = 99;  // the test driver's codes
  const struct {
    HoldingSlave::Fault fault;
    int error;
  } cases[] = {{HoldingSlave::WRONG_STATION, kFrame},
               {HoldingSlave::WRONG_FUNCTION, kFrame},
               {HoldingSlave::EXCEPTION, 0x82},
               {HoldingSlave::FLOOD, kFrame},
               {HoldingSlave::SILENT, kTimeout}};
  ASSERT_NO_FATAL_FAILURE(start(0));
  uint16_t good = 0x7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    slave_->base = static_cast<uint16_t>(good + 0x0E00);
    slave_->fault = c.fault;
    EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(300) == c.error; }, 60)) << reg(300);
    EXPECT_EQ(reg(3100), good) << std::hex << reg(3100);
    EXPECT_EQ(reg(3101), good + 1) << std::hex << reg(3101);
    good = static_cast<uint16_t>(good + 0x100);
    slave_->base = good;
    slave_->fault = HoldingSlave::NONE;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == good && reg(3101) == good + 1; }, 60))
        << std::hex << reg(3100) << " status " << reg(300);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(300) == 0; }, 30)) << reg(300);
  }
  EXPECT_TRUE(panel_->running());
}

}  // namespace
