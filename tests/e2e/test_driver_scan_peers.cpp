// The protocol-driver manager's scan lists in the real `panel` process while
// the screen's page or the driver table changes under them: the host-built
// Modbus RTU test master (tests/drivers/rtudrv.cpp) reads a slave of the test
// on a serial line through a static record and the dynamic record of the
// first page.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kSlot = 7;  // the dynamic record's external-register slot
constexpr uint16_t kDynStart = 10;  // the dynamic record reads holding registers 10 and 11

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

// A Modbus RTU slave on the far end of the line: it answers each request for
// holding registers with base + address. Requests from kDynStart are held:
// unanswered (`dropDynamic`), or from the second one on kept until release()
// sends their answer late.
class ScanSlave {
 public:
  explicit ScanSlave(std::unique_ptr<pclient::Transport> line)
      : reader_(std::move(line), [this](const std::vector<uint8_t>& q) { take(q); },
                [this] {
                  sendReleased();
                  return true;
                }) {}
  std::atomic<uint16_t> base{0x7000};
  std::atomic<bool> dropDynamic{false};
  std::atomic<bool> dropStatic{false};
  std::atomic<int> staticRequests{0};
  std::atomic<int> dynamicRequests{0};
  std::atomic<bool> held{false};  // a dynamic request waits for release()
  void release() { release_ = true; }

 private:
  std::vector<uint8_t> answer(const std::vector<uint8_t>& q) const { return tables::RtuReadAnswer(q, base); }
  void sendReleased() {
    if (!late_.empty() && release_) {
      reader_.line().send(late_);
      late_.clear();
      held = false;
    }
  }
  void take(const std::vector<uint8_t>& q) {
    const bool dynamic = (q[2] << 8 | q[3]) >= kDynStart;
    if (!dynamic) {
      ++staticRequests;
      if (!dropStatic) reader_.line().send(answer(q));
    } else {
      ++dynamicRequests;
      if (!dropDynamic && dynamicRequests > 1 && late_.empty() && !release_) {
        late_ = answer(q);
        held = true;
      } else if (!dropDynamic) {
        reader_.line().send(answer(q));
      }
    }
  }

  std::vector<uint8_t> late_;  // the answer held (the reader's thread only)
  std::atomic<bool> release_{false};
  RtuRequests reader_;
};

// One driver on serial port 1 with one device (status words at `status`,
// `retries` retries, offline time 100 ticks): a static read of holding
// registers from 0 (`count` of them) into word `data`, and behind it a dynamic read of 10 and
// 11 into external slot kSlot. *dynamicOffset gets the descriptor's offset.
std::vector<uint8_t> DriverBlock(const std::vector<uint8_t>& image, uint32_t status, uint16_t retries, uint32_t data,
                                 uint32_t* dynamicOffset, uint8_t count = 2) {
  Bytes cfg;
  cfg.u8(0).u8(1).u16(5).u32(0).u32(0).u32(0).u32(0).u16(0).u16(retries).u32(0).u32(100).u32(0).u32(0).u16(0).u32(0);
  Bytes dev;
  dev.u32(wordAddr(status)).u32(0).fill(12, 0).u16(0).u16(0).u16(0).u16(28);
  Bytes rec;
  rec.u16(PMGR_REC_READ).u16(0).u32(wordAddr(data)).u32(0).u16(22).u8(1).u8(2).u8(0).u8(count).u16(0).u16(0);
  *dynamicOffset = static_cast<uint32_t>(rec.size()) - 20;
  rec.u16(PMGR_REC_READ).u16(0).u32(0x80000000u | kSlot).u32(0).u16(22).u8(1).u8(2).u8(0).u8(2).u16(kDynStart).u16(0);
  const uint32_t imageAt = 16 + 32, cfgAt = imageAt + static_cast<uint32_t>(image.size());
  const uint32_t devAt = cfgAt + static_cast<uint32_t>(cfg.size()), recAt = devAt + static_cast<uint32_t>(dev.size());
  Bytes body;
  body.u32(recAt + static_cast<uint32_t>(rec.size())).u32(0).u32(1).u32(5);
  body.u32(imageAt).u32(cfgAt).u32(devAt).u32(1).u32(recAt).u32(1).u32(0).u16(314).u16(0);
  body.raw(image).raw(cfg.vec()).raw(dev.vec()).raw(rec.vec());
  return body.vec();
}

// Two pages: the first names the dynamic record for port code 1, the second
// has no dynamic list.
std::vector<uint8_t> TwoPages(uint32_t offset) {
  screens::Program program;
  screens::Page first, second;
  second.index = 1;
  program.pages = {first, second};
  const uint32_t at = static_cast<uint32_t>(screens::Build(program).size());
  program.pages[0].scanList = at;
  std::vector<uint8_t> body = screens::Build(program);
  Bytes lists;
  for (int pc = 0; pc < 8; ++pc) lists.u32(pc == 1 ? offset : 0).u32(pc == 1 ? 1 : 0).u32(0);
  body.insert(body.end(), lists.vec().begin(), lists.vec().end());
  return body;
}

class DriverScanE2E : public ::testing::Test {
 protected:
  void start(uint64_t nsPerMs, uint16_t retries) {
    image_ = DriverImage("rtudrv");
    ASSERT_FALSE(image_.empty());
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, nsPerMs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    std::string error;
    std::unique_ptr<pclient::Transport> line = pclient::Open(root_.host("/sim/ttySP3"), &error);
    ASSERT_TRUE(line) << error;
    slave_ = std::make_unique<ScanSlave>(std::move(line));
    uint32_t offset = 0;
    const std::vector<uint8_t> drivers = DriverBlock(image_, 300, retries, 3100, &offset);
    const std::vector<uint8_t> screens = TwoPages(offset);
    tables::App app;
    LadderImage ladder = Ladder("END");
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->download(0, tables::LadderBody(ladder.tokens, ladder.features() | 1u)), ACK);
    ASSERT_EQ(host_->download(5, app.io), ACK);
    ASSERT_EQ(host_->download(6, app.net), ACK);
    ASSERT_EQ(host_->download(20, drivers), ACK);
    ASSERT_EQ(host_->download(7, screens), ACK);
    ASSERT_EQ(host_->commLock(0), ACK);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  void TearDown() override {
    slave_.reset();
    clock_.reset();
  }
  int reg(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? (*v)[0] | (*v)[1] << 8 : -1;
  }
  // The dynamic slot's first word (-1 when unreadable).
  int slot() {
    auto v = host_->readRegister(0x80000000u | kSlot, 16);
    return v && v->size() == 2 ? (*v)[0] | (*v)[1] << 8 : -1;
  }
  void showPage(uint16_t page) {
    ASSERT_EQ(host_->writeRegister(SR_ADDR(1), 16, {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)}),
              ACK);
  }

  DevRoot root_;
  std::vector<uint8_t> image_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  std::unique_ptr<ScanSlave> slave_;
};

// The dynamic record's device stops answering and its entry owns the
// device's retries; the page then changes to one without a dynamic list.
// The entry that owned the retries is gone, and the device's static record
// must go on reading rather than wait for it forever.
TEST_F(DriverScanE2E, RetriesOwnedByAVanishedDynamicEntryDoNotHoldTheDevice) {
  ASSERT_NO_FATAL_FAILURE(start(1000000, 60000));
  slave_->dropDynamic = true;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7000 && reg(3101) == 0x7001; }, 30))
      << std::hex << reg(3100) << " status " << reg(300);
  // A second dynamic request: the first one failed and its entry owns the retries.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return slave_->dynamicRequests >= 2; }, 60));
  slave_->base = 0x7100;
  ASSERT_NO_FATAL_FAILURE(showPage(2));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7100 && reg(3101) == 0x7101; }, 60))
      << std::hex << reg(3100) << " status " << reg(300) << " static requests " << slave_->staticRequests;
  EXPECT_EQ(reg(300), 0);
  EXPECT_TRUE(panel_->running());
}

// A dynamic read is out when the page changes; its answer comes after the
// change, while the walk has started over at the static record. The answer
// belongs to the vanished record: it must never land in the static record's
// registers, which go on reading their own block.
TEST_F(DriverScanE2E, AnAnswerOutAcrossAPageChangeNeverLandsInAnotherRecord) {
  // 1 ms of the controller's clock per 20 real ms: the driver's 1 s time-out
  // lasts far longer than the page change takes.
  ASSERT_NO_FATAL_FAILURE(start(50000, 3));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7000 && reg(3101) == 0x7001; }, 30))
      << std::hex << reg(3100) << " status " << reg(300);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return slot() == 0x700A; }, 30)) << "the first page's record reads";
  ASSERT_TRUE(PanelProcess::waitFor([&] { return slave_->held.load(); }, 30)) << "a dynamic request is out";
  ASSERT_NO_FATAL_FAILURE(showPage(2));
  // The slot shows its own (cleared) area once the second page's lists are built.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return slot() == 0; }, 30)) << std::hex << slot();
  // From here on only the late answer can change word 3100.
  slave_->dropStatic = true;
  const int before = slave_->staticRequests;
  slave_->release();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !slave_->held; }, 30));
  // The driver asks for the static block again only once the late answer is
  // taken in (its reads go one at a time).
  ASSERT_TRUE(PanelProcess::waitFor([&] { return slave_->staticRequests > before; }, 120))
      << "static requests " << slave_->staticRequests << " status " << reg(300);
  EXPECT_EQ(reg(3100), 0x7000) << std::hex << "the late answer carries 0x700A and 0x700B";
  EXPECT_EQ(reg(3101), 0x7001) << std::hex;
  EXPECT_TRUE(panel_->running());
}

// A new driver table downloaded while the controller runs and the driver
// reads: its static record now reads 100 registers into word 3200. The
// entries built from the old table must not run on with the new records
// (the new count read into the old buffers, the answer put at the old
// address); the driver runs the new table once the download ends.
TEST_F(DriverScanE2E, ADriverTableDownloadedWhileRunningTakesEffectWhole) {
  ASSERT_NO_FATAL_FAILURE(start(1000000, 3));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(3100) == 0x7000 && reg(3101) == 0x7001; }, 30))
      << std::hex << reg(3100) << " status " << reg(300);
  uint32_t offset = 0;
  const std::vector<uint8_t> drivers = DriverBlock(image_, 300, 3, 3200, &offset, 100);
  slave_->base = 0x7100;
  ASSERT_EQ(host_->commLock(1), ACK);
  ASSERT_EQ(host_->download(20, drivers), ACK);
  ASSERT_EQ(host_->commLock(0), ACK);
  EXPECT_EQ(panel_->sysReg(5), 2) << "the controller runs on";
  EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(3200) == 0x7100 && reg(3299) == 0x7163; }, 60))
      << std::hex << reg(3200) << " " << reg(3299) << " old " << reg(3100) << " status " << reg(300);
  slave_->base = 0x7200;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(3200) == 0x7200; }, 60)) << std::hex << reg(3200);
  EXPECT_NE(reg(3100), 0x7200) << "the old record's registers are no longer read";
  EXPECT_TRUE(panel_->running());
}

}  // namespace
