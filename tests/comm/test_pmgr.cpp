// The protocol-driver manager with a driver image built for the host: the
// block is written as a download leaves it, the image is loaded from
// /dev/shm under the device root, and the register exchange runs through
// PMGR_Scan and PMGR_TheLoop.
#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "comm/ocb.h"
#include "comm/pmgr.h"
#include "comm_fixture.h"
#include "core/base/bytes.h"
#include "core/base/run_state.h"
#include "core/run/main_loop.h"
#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "devices/touch.h"
#include "devices/vcomm.h"
#include "libmodbus_slave.h"
#include "platform/platform.h"
#include "platform/serial_sim.h"
#include "support/driver_image.h"

// The test driver's controls (tests/drivers/memdrv.cpp).
struct MemDrv {
  uint16_t words[4][512];
  uint8_t bits[4][256];
  int initResult, readResult, writeResult;
  int controlResult[16];
  int reads, writes;
  int lastStart, lastCount;
  uint16_t lastData[256];
  int yieldReads;
  int statusResets;
  PmgrHostServices* host;
  int lastStation;            // station byte of the last read
  int inits;
  int waitReads;              // reads that run a pass through the host's Wait first
};

namespace {

constexpr uint32_t Reg(uint32_t word) { return 1024 + 16 * word; }
constexpr uint32_t Bit(uint32_t word, int b) { return Reg(word) + static_cast<uint32_t>(b); }
// External-register address of slot s, byte offset o.
constexpr uint32_t Ext(uint32_t slot, uint32_t offset = 0) { return 0x80000000u | offset << 15 | slot; }

struct Record {
  uint16_t flags;
  uint32_t address;
  uint8_t type, device, count;
  uint16_t start;
  uint32_t trigger = 0;
  uint16_t count16 = 0;
};

// Device records beyond the status register: flags (low nibble 2: a suspend
// bit in the record's tail) and a station register (byte 29 bit 0).
struct Device {
  uint32_t status = 0;
  uint16_t flags = 0;
  uint32_t suspend = 0, station = 0;  // station: the IPv4 address of an Ethernet device
  uint16_t port = 0;                   // Ethernet devices: TCP or UDP port
  uint8_t option = 0;                  // byte 29 beyond bit 0
  uint32_t alternative = 0;            // the value at 32 (byte 29 bit 1)
};

struct Driver {
  uint8_t port = 0;
  uint32_t status = 0, interval = 0, trigger = 0, offline = 0, triggerValue = 0, suspend = 0;
  uint16_t options = 0, retries = 0, version = 314;
  std::vector<uint32_t> deviceStatus = {0};  // status register per device
  std::vector<Device> devices;               // replaces deviceStatus when given
  std::vector<Record> records;
  std::vector<Record> dynamic;               // records of the page's dynamic list
  uint32_t* dynamicOffset = nullptr;         // receives the descriptor's offset
};

Bytes Block(const std::vector<Driver>& drivers, const std::vector<uint8_t>& image, uint32_t countField = 0,
            uint32_t format = 5) {
  const uint32_t n = static_cast<uint32_t>(drivers.size());
  Bytes body;
  uint32_t off = 16 + 32 * n;
  std::vector<uint32_t> words;
  Bytes tail;
  for (const Driver& d : drivers) {
    uint32_t imageAt = off + static_cast<uint32_t>(tail.size());
    tail.raw(image);
    uint32_t cfgAt = off + static_cast<uint32_t>(tail.size());
    Bytes cfg;
    cfg.u8(0).u8(d.port).u16(5).u32(0).u32(d.status).u32(d.interval).u32(0).u16(d.options).u16(d.retries)
        .u32(0).u32(d.offline).u32(d.trigger).u32(d.triggerValue).u16(0).u32(d.suspend);
    tail.raw(cfg.vec());
    uint32_t devAt = off + static_cast<uint32_t>(tail.size());
    std::vector<Device> devs = d.devices;
    if (devs.empty())
      for (uint32_t s : d.deviceStatus) devs.push_back({s});
    for (const Device& v : devs) {
      bool longer = v.suspend || (v.station && d.port < 4) || v.option;
      tail.u32(v.status).u32(v.station).fill(12, 0).u16(v.flags).u16(0).u16(v.port).u16(longer ? 36 : 28);
      if (longer)
        tail.u8(0).u8(static_cast<uint8_t>((v.station && d.port < 4 ? 1 : 0) | v.option)).u16(0)
            .u32(v.alternative ? v.alternative : v.suspend);
    }
    uint32_t recAt = off + static_cast<uint32_t>(tail.size());
    auto record = [&](const Record& r) {
      tail.u16(r.flags).u16(0).u32(r.address).u32(r.trigger).u16(22).u8(1).u8(r.type).u8(r.device).u8(r.count)
          .u16(r.start).u16(r.count16);
    };
    for (const Record& r : d.records) record(r);
    // Dynamic records: the descriptor counts from the list start plus 20 per static record.
    if (d.dynamicOffset)
      *d.dynamicOffset = off + static_cast<uint32_t>(tail.size()) - recAt - 20 * static_cast<uint32_t>(d.records.size());
    for (const Record& r : d.dynamic) record(r);
    words.insert(words.end(), {imageAt, cfgAt, devAt, static_cast<uint32_t>(devs.size()), recAt,
                               static_cast<uint32_t>(d.records.size()), 0, d.version});
  }
  uint32_t size = off + static_cast<uint32_t>(tail.size());
  body.u32(size).u32(0).u32(countField ? countField : n).u32(format);
  for (size_t k = 0; k < words.size(); k += 8) {
    for (int j = 0; j < 7; ++j) body.u32(words[k + j]);
    body.u16(static_cast<uint16_t>(words[k + 7])).u16(0);
  }
  body.raw(tail.vec());
  return body;
}

class Pmgr : public CommTest {
 protected:
  void SetUp() override {
    CommTest::SetUp();
    for (int p = 0; p < 2; ++p) ports[p] = std::make_unique<LinePort>(p);
    NV_EditorFeatures |= 1u;
    SysReg(5) = 2;
    image = DriverImage("memdrv");
    ASSERT_FALSE(image.empty());
  }
  void TearDown() override {
    PMGR_Stop();
    install(Bytes());
    for (void* h : handles) dlclose(h);
    for (auto& p : ports) p.reset();
    CommTest::TearDown();
  }
  void install(const Bytes& body) {
    std::memset(promgr_table, 0, 64);
    if (body.size()) std::memcpy(promgr_table, body.data(), body.size());
  }
  // The running instance of driver image i.
  MemDrv* drv(int i) {
    std::string path = PLAT_Path(("/dev/shm/drv" + std::to_string(i) + ".so").c_str());
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    handles.push_back(h);
    auto f = reinterpret_cast<MemDrv* (*)()>(dlsym(h, "memdrv_state"));
    return f ? f() : nullptr;
  }
  void cycle(int n = 1) {
    for (int k = 0; k < n; ++k) {
      sysDTic += 1;  // a 10-ms tick between passes
      PMGR_Scan();
      PMGR_TheLoop(0);
    }
  }
  std::unique_ptr<LinePort> ports[2];
  std::vector<uint8_t> image;
  std::vector<void*> handles;
};

TEST_F(Pmgr, DriverInformationAndBadBlocks) {
  Driver a, b;
  a.port = 1;
  b.port = 5;  // no record for it with four
  install(Block({a, b}, image));
  PmgrDrvInfo info[4];
  PMGR_GetDrvInfo(info, 4);
  EXPECT_STREQ(info[0].name, "(None Loaded)");
  EXPECT_STREQ(info[0].version, " ");
  EXPECT_STREQ(info[1].name, "Memory test driver");
  EXPECT_STREQ(info[1].version, "Version  3.14.0042");
  for (int k = 2; k < 4; ++k) EXPECT_STREQ(info[k].name, "(None Loaded)");
  struct stat st;
  ASSERT_EQ(PLAT_Stat("/dev/shm/drv0.so", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A count of 9 loads nothing.
  install(Block({a}, image, 9));
  PMGR_GetDrvInfo(info, 4);
  for (auto& r : info) EXPECT_STREQ(r.name, "(None Loaded)");
  PMGR_Start();
  EXPECT_EQ(PromgrDriversLoaded, 0);
}

TEST_F(Pmgr, ImageThatCannotBeWrittenStopsTheStart) {
  install(Block({Driver{}}, image));
  ASSERT_EQ(PLAT_Rmdir("/dev/shm"), 0);
  std::ofstream(PLAT_Path("/dev/shm")) << "not a folder";
  EXPECT_EQ(PMGR_Config(0), 0);
  PMGR_Start();
  EXPECT_EQ(PromgrDriversLoaded, 0);
  EXPECT_EQ(PMGR_DriverState(0), PMGR_STOPPED);
}

// A driver image whose write, sync or rename fails, or that meets a full
// disk, is reported (0) and the image file in place stays whole.
TEST_F(Pmgr, DriverImageWriteFaultsKeepTheOldImage) {
  install(Block({Driver{}}, image));
  ASSERT_EQ(PMGR_Config(0), 1);
  const std::vector<uint8_t> old = root_.readFile("/dev/shm/drv0.so");
  ASSERT_FALSE(old.empty());
  const struct {
    int kind, nth;
  } faults[] = {{PLAT_FAULT_WRITE, 1}, {PLAT_FAULT_SYNC, 1}, {PLAT_FAULT_RENAME, 1}, {PLAT_FAULT_DISK_FULL, 1}};
  for (const auto& f : faults) {
    SCOPED_TRACE(testing::Message() << "fault " << f.kind);
    PLAT_FaultSet(f.kind, f.nth);
    int r = PMGR_Config(0);
    PLAT_FaultClear();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(root_.readFile("/dev/shm/drv0.so"), old);
    EXPECT_FALSE(root_.exists("/dev/shm/drv0.so.tmp"));
  }
  EXPECT_EQ(PMGR_Config(0), 1);
}

TEST_F(Pmgr, HostTimers) {
  uint16_t t[PMGR_TIMERS];
  for (auto& x : t) x = CreateTimer();
  EXPECT_EQ(t[31], 31);
  WriteTimer(0, 500);
  EXPECT_EQ(CreateTimer(), 0);  // all in use: timer 0 again, restarted
  EXPECT_EQ(ReadTimer(0), 0);
  // Times past the 16-bit tick count hold the longest time rather than wrap
  // to a short one; a negative time is no time.
  const struct { int ms, ticks; } cases[] = {{1, 1},           {10, 1},           {11, 2},  {0, 0},
                                             {655350, 65535},  {655351, 65535},   {700000, 65535},
                                             {0x7FFFFFFF, 65535}, {-10, 0},       {-1, 0}};
  for (auto c : cases) {
    WriteTimer(3, c.ms);
    EXPECT_EQ(ReadTimer(3), c.ticks) << c.ms;
  }
  WriteTimer(3, 100);
  sysDTic += 4;
  EXPECT_EQ(ReadTimer(3), 6);
  EXPECT_EQ(ReadTimer(40), 0);
  SysReg(5) = 3;  // not running: the timer closes
  EXPECT_EQ(ReadTimer(3), 0);
  SysReg(5) = 2;
  WriteTimer(3, 100);
  EXPECT_EQ(ReadTimer(3), 0);
}

TEST_F(Pmgr, PortClashAndPutTxSlot) {
  install(Block({Driver{}, Driver{}}, image));
  PmgrDrvInfo info[4];
  PMGR_GetDrvInfo(info, 4);  // loads the images before the start
  drv(0)->controlResult[2] = 2;
  PMGR_Start();
  EXPECT_EQ(PromgrDriversLoaded, 1);
  EXPECT_EQ(PMGR_DriverState(0), PMGR_PASS_REQUESTED);
  EXPECT_EQ(PMGR_DriverState(1), PMGR_STOPPED);  // port 0 is taken
  EXPECT_NE(PMGR_Host(0)->PutTx, Vcomm_Drv[0].PutTx);
  PMGR_Host(0)->PutTx(0, 0x55);
  EXPECT_EQ(ports[0]->take(), std::vector<uint8_t>{0x55});
  EXPECT_EQ(Talk_Override(0), 0);  // reserved for the driver
  PMGR_Stop();
  EXPECT_EQ(Talk_Override(0), 1);
}

TEST_F(Pmgr, ReadChangeOfValueAndTriggeredEntries) {
  Driver d;
  d.deviceStatus = {Reg(300)};
  d.status = Reg(310);
  d.records = {
      {PMGR_REC_READ, Reg(100), 2, 0, 4, 10},                            // read only
      {PMGR_REC_READ | PMGR_REC_COV, Reg(110), 2, 0, 4, 20},             // both ways
      {PMGR_REC_READ | PMGR_REC_TRIGGER, Reg(120), 2, 0, 2, 30, Bit(130, 0)},
      {PMGR_REC_READ | PMGR_REC_COV, Bit(140, 3), 1, 0, 10, 0},          // bits from bit 3
  };
  install(Block({d}, image));
  PMGR_GetDrvInfo(nullptr, 0);
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  ASSERT_NE(m, nullptr);
  for (int k = 0; k < 4; ++k) m->words[0][10 + k] = static_cast<uint16_t>(k + 1);
  for (int k = 0; k < 4; ++k) m->words[0][20 + k] = static_cast<uint16_t>(0x100 + k);
  m->words[0][30] = 0xAAAA;
  m->bits[0][2] = 1;
  PMGR_Start();
  ASSERT_EQ(PMGR_DriverState(0), PMGR_PASS_REQUESTED);
  cycle(3);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[100 + k], k + 1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[110 + k], 0x100 + k);
  EXPECT_EQ(plc_reg[140], 1u << (3 + 2));
  EXPECT_EQ(m->writes, 0);
  EXPECT_EQ(plc_reg[120], 0xAAAA);  // read once, then waits for its trigger
  EXPECT_EQ(PMGR_EntryState(0, 2), PMGR_E_TRIGGER_WAIT);
  m->words[0][30] = 0xBBBB;

  // The program changes word 2 of the both-ways block and one bit: each is
  // written alone and the next reads leave them.
  plc_reg[112] = 0xBEEF;
  cycle(2);
  EXPECT_EQ(m->words[0][22], 0xBEEF);
  EXPECT_EQ(m->lastStart, 22);
  EXPECT_EQ(m->lastCount, 1);
  plc_reg[140] |= 1u << 3;
  cycle(3);
  EXPECT_EQ(m->bits[0][0], 1);
  EXPECT_EQ(plc_reg[112], 0xBEEF);
  EXPECT_EQ(plc_reg[140], (1u << 3) | (1u << 5));
  // A change in the device reaches the register when the program left it.
  m->words[0][23] = 0x7777;
  cycle(3);
  EXPECT_EQ(plc_reg[113], 0x7777);

  // The triggered read runs once and the host clears the trigger bit.
  EXPECT_EQ(plc_reg[120], 0xAAAA);
  plc_reg[130] = 1;
  cycle(3);
  EXPECT_EQ(plc_reg[120], 0xBBBB);
  EXPECT_EQ(plc_reg[130], 0);
  // Status block: statistic and the driver's two words; a negative word 1 resets.
  EXPECT_GT(plc_reg[312], 0);  // the driver's read count as of the last scan
  EXPECT_LE(plc_reg[312], m->reads);
  plc_reg[311] = 0x8000;
  cycle();
  EXPECT_EQ(m->statusResets, 1);
}

TEST_F(Pmgr, SoftErrorsRetryAndAFailedDeviceComesBack) {
  Driver d;
  d.deviceStatus = {Reg(300)};
  d.offline = 1000;
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 1, 0}, {PMGR_REC_READ, Reg(101), 2, 0, 1, 1}};
  install(Block({d}, image));
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  ASSERT_NE(m, nullptr);
  PMGR_Start();
  // Result 7: shown in status word 0, tried again every pass, device stays.
  m->readResult = 7;
  cycle(3);
  EXPECT_EQ(plc_reg[300], 7);
  EXPECT_EQ(PMGR_EntryState(0, 0), PMGR_E_READ);
  EXPECT_EQ(PMGR_DeviceState(0, 0), PMGR_DEV_OK);
  int before = m->reads;
  cycle();
  EXPECT_GT(m->reads, before);
  m->readResult = 0;
  m->words[0][0] = 5;
  cycle(2);
  EXPECT_EQ(plc_reg[100], 5);
  EXPECT_EQ(plc_reg[300], 0);

  // A hard error without retries fails the device: error and entry index
  // shown, the device goes offline and is no longer read.
  m->readResult = 99;
  cycle(4);
  EXPECT_EQ(plc_reg[300], 99);
  EXPECT_EQ(plc_reg[301], 0);
  EXPECT_EQ(PMGR_DeviceState(0, 0), PMGR_DEV_OFFLINE);
  before = m->reads;
  cycle(3);
  EXPECT_EQ(m->reads, before);
  // The program clears status word 0: back on the next scan.
  m->readResult = 0;
  m->words[0][0] = 6;
  plc_reg[300] = 0;
  cycle(3);
  EXPECT_EQ(PMGR_DeviceState(0, 0), PMGR_DEV_OK);
  EXPECT_EQ(plc_reg[100], 6);
}

TEST_F(Pmgr, YieldResumesAtTheSameEntry) {
  Driver d;
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 1, 0}, {PMGR_REC_READ, Reg(101), 2, 0, 1, 1}};
  install(Block({d}, image));
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  m->words[0][0] = 1;
  m->words[0][1] = 2;
  m->yieldReads = 2;
  PMGR_Start();
  PMGR_Scan();
  PMGR_TheLoop(0);
  PMGR_TheLoop(0);
  EXPECT_EQ(m->reads, 0);
  EXPECT_EQ(PMGR_DriverState(0), PMGR_PASS_RUNNING);
  PMGR_TheLoop(0);
  EXPECT_EQ(m->reads, 2);
  EXPECT_EQ(PMGR_DriverState(0), PMGR_LIST_WALKED);
  PMGR_Scan();
  EXPECT_EQ(plc_reg[100], 1);
  EXPECT_EQ(plc_reg[101], 2);
}

// The program takes the device off-line (status word 0 non-zero) while the
// driver has a request out: the driver is called until it ends that request,
// and the device is read again once the program clears the word, instead of
// the walk waiting for ever on a request the host no longer calls.
TEST_F(Pmgr, ADeviceTakenOffLineWithARequestOutIsReadAgain) {
  Driver d;
  d.deviceStatus = {Reg(300)};
  d.offline = 1000;
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 1, 0}, {PMGR_REC_READ, Reg(101), 2, 0, 1, 1}};
  install(Block({d}, image));
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  ASSERT_NE(m, nullptr);
  m->yieldReads = 1000;
  PMGR_Start();
  cycle(2);
  plc_reg[300] = 1;
  cycle(3);
  EXPECT_EQ(m->reads, 0);
  m->yieldReads = 0;
  m->words[0][0] = 0x11;
  m->words[0][1] = 0x22;
  cycle(3);
  EXPECT_EQ(plc_reg[100], 0x11) << "the request out ended and its answer is good";
  plc_reg[300] = 0;
  cycle(6);
  EXPECT_EQ(plc_reg[101], 0x22);
  EXPECT_EQ(PMGR_DeviceState(0, 0), PMGR_DEV_OK);
}

// A driver whose read runs a pass of the main loop (Wait) in which the page
// changes and its dynamic list is rebuilt: the call's answer belongs to a
// record that is gone and never lands in the entry that took its place.
TEST_F(Pmgr, AnAnswerWaitedForAcrossAPageChangeIsDropped) {
  static bool s_done;
  static std::vector<uint8_t> s_pageB;
  uint32_t dynOff = 0;
  Driver d;
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 1, 0}};
  d.dynamic = {{PMGR_REC_READ, Ext(7), 2, 0, 2, 40}, {PMGR_REC_READ, Ext(8), 2, 0, 2, 50}};
  d.dynamicOffset = &dynOff;
  install(Block({d}, image));
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  ASSERT_NE(m, nullptr);
  m->words[0][40] = 0x4040;
  m->words[0][50] = 0x5050;
  auto page = [&](uint32_t offset) {
    Bytes desc;
    for (int pc = 0; pc < 8; ++pc) desc.u32(pc == 0 ? offset : 0).u32(pc == 0 ? 1 : 0).u32(0);
    return desc.vec();
  };
  s_done = false;
  s_pageB = page(dynOff + 22);  // the second record (22 bytes each)
  struct Restore {
    ~Restore() { RunState_SetSubLoop(MainLoop_NestedPass); }
  } restore;
  // The nested pass: changes the page once, inside the read of the record from 40.
  RunState_SetSubLoop([] {
    const PmgrHostServices* h = PMGR_Host(0);
    if (s_done || !h->scan || (h->scan[18] | h->scan[19] << 8) != 40) return;
    s_done = true;
    PMGR_LoadDynamicScanListInfo(s_pageB.data());
    PMGR_Scan();
  });
  PMGR_Start();
  const std::vector<uint8_t> pageA = page(dynOff);
  PMGR_LoadDynamicScanListInfo(pageA.data());
  m->waitReads = 1000;
  cycle(4);
  ASSERT_TRUE(s_done);
  uint16_t v = 0;
  ASSERT_EQ(PlcReg_Get(&v, Ext(8), 16), 1);
  EXPECT_NE(v, 0x4040) << "the old record's answer in the new one";
  cycle(4);
  ASSERT_EQ(PlcReg_Get(&v, Ext(8), 16), 1);
  EXPECT_EQ(v, 0x5050);
  m->waitReads = 0;
}

// A list whose buffers pass the driver's 32 KB, or whose register area does
// not resolve, keeps the driver stopped; the downloaded block never changes.
TEST_F(Pmgr, RefusedListsAndAnUnchangedBlock) {
  Driver big;
  big.records = {{PMGR_REC_READ, Reg(1984), 2, 0, 0, 0, 0, 8192}, {PMGR_REC_READ, Reg(1984), 2, 0, 1, 0}};
  Driver outside;
  outside.port = 1;
  outside.records = {{PMGR_REC_READ, Reg(PLC_REG_WORDS - 2), 2, 0, 4, 0}};
  Driver good;
  good.port = 1;
  good.records = {{PMGR_REC_READ | PMGR_REC_COV, Reg(100), 2, 0, 4, 0}};
  // Status registers and the trigger value are words: a bit address inside a
  // word names none.
  Driver oddBlock = good, oddDevice = good, oddTrigger = good;
  oddBlock.status = Bit(3000, 8);
  oddDevice.deviceStatus = {Bit(3010, 8)};
  oddTrigger.trigger = Bit(3020, 0);
  oddTrigger.triggerValue = Bit(3021, 8);
  for (const auto& [bad, what] :
       {std::pair{big, "32 KB"}, std::pair{outside, "register area"}, std::pair{oddBlock, "status block in a word"},
        std::pair{oddDevice, "device status in a word"}, std::pair{oddTrigger, "trigger value in a word"}}) {
    install(Block({bad}, image));
    PMGR_Start();
    EXPECT_EQ(PMGR_DriverState(0), PMGR_STOPPED) << what;
    PMGR_Stop();
  }
  Bytes body = Block({good}, image);
  install(body);
  PMGR_Start();
  ASSERT_EQ(PMGR_DriverState(0), PMGR_PASS_REQUESTED);
  plc_reg[101] = 9;
  cycle(4);
  PMGR_Stop();
  EXPECT_EQ(std::memcmp(promgr_table, body.data(), body.size()), 0);
}

// Dynamic scan lists: the page names records behind the static ones; their
// data live in the external-register slots, which the program reads and
// writes; another page replaces them and a page without a list leaves only
// the static entries.
TEST_F(Pmgr, DynamicListsFollowThePage) {
  uint32_t dynOff = 0;
  Driver d;
  d.deviceStatus = {Reg(300)};
  d.offline = 1000;
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 1, 0}};
  d.dynamic = {{PMGR_REC_READ, Ext(7), 2, 0, 2, 40}, {PMGR_REC_READ | PMGR_REC_COV, Ext(8), 2, 0, 2, 50}};
  d.dynamicOffset = &dynOff;
  install(Block({d}, image));
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  ASSERT_NE(m, nullptr);
  m->words[0][40] = 0x4040;
  m->words[0][41] = 0x4141;
  m->words[0][50] = 0x5050;
  PMGR_Start();
  cycle(2);
  EXPECT_EQ(PMGR_EntryCount(0), 1u);  // no page yet

  auto page = [&](uint32_t offset, uint32_t count) {
    Bytes desc;
    for (int pc = 0; pc < 8; ++pc) desc.u32(pc == 0 ? offset : 0).u32(pc == 0 ? count : 0).u32(0);
    PMGR_LoadDynamicScanListInfo(desc.data());
  };
  page(dynOff, 2);
  cycle(4);
  ASSERT_EQ(PMGR_EntryCount(0), 3u);
  uint16_t v[2] = {};
  ASSERT_EQ(PlcReg_Get(v, Ext(7), 32), 1);
  EXPECT_EQ(v[0], 0x4040);
  EXPECT_EQ(v[1], 0x4141);
  EXPECT_EQ(Ext_Obj_Comm_Status[7][2], 0);
  // The program writes the both-ways slot: only that word goes out.
  uint16_t w = 0xCAFE;
  ASSERT_EQ(PlcReg_Set(Ext(8, 2), &w, 16), 1);
  cycle(3);
  EXPECT_EQ(m->words[0][51], 0xCAFE);
  EXPECT_EQ(m->lastStart, 51);
  EXPECT_EQ(m->lastCount, 1);
  // A failing device marks every slot that a screen linked to its port and station.
  Ext_Obj_Comm_Status[7][0] = 0;
  Ext_Obj_Comm_Status[7][1] = 1;
  m->readResult = 99;
  cycle(2);
  EXPECT_EQ(Ext_Obj_Comm_Status[7][2], 1);
  m->readResult = 0;

  page(0, 0);  // a page without a list
  cycle(2);
  EXPECT_EQ(PMGR_EntryCount(0), 1u);
  plc_reg[300] = 0;  // brings the device back
  page(dynOff, 1);
  cycle(4);
  EXPECT_EQ(PMGR_EntryCount(0), 2u);
  v[0] = 0;
  ASSERT_EQ(PlcReg_Get(v, Ext(7), 16), 1);
  EXPECT_EQ(v[0], 0x4040);
}

// A page whose descriptor names a huge dynamic count (one that wraps the
// sum with the static count) gets no dynamic list, and building it writes no
// entry past the driver's own: the next driver reads on.
TEST_F(Pmgr, AHugeDynamicCountIsRefusedWithoutOverrun) {
  uint32_t dynOff = 0;
  Driver a, b;
  a.records = {{PMGR_REC_READ, Reg(100), 2, 0, 1, 0}};
  for (int k = 0; k < 600; ++k) a.dynamic.push_back({PMGR_REC_READ, Ext(7), 2, 0, 1, 40});
  a.dynamicOffset = &dynOff;
  b.port = 1;
  b.records = {{PMGR_REC_READ, Reg(200), 2, 0, 1, 0}};
  install(Block({a, b}, image));
  PmgrDrvInfo info[2];
  PMGR_GetDrvInfo(info, 2);
  MemDrv* m = drv(1);
  ASSERT_NE(m, nullptr);
  m->words[0][0] = 0x1234;
  PMGR_Start();
  Bytes desc;
  for (int pc = 0; pc < 8; ++pc) desc.u32(pc == 0 ? dynOff : 0).u32(pc == 0 ? 0xFFFFFFFFu : 0).u32(0);
  PMGR_LoadDynamicScanListInfo(desc.data());
  for (int k = 0; k < 4; ++k) {
    sysDTic += 1;
    PMGR_Scan();
    PMGR_TheLoop(0);
    PMGR_TheLoop(1);
  }
  EXPECT_EQ(PMGR_EntryCount(0), 1u);
  EXPECT_EQ(PMGR_EntryCount(1), 1u);
  EXPECT_EQ(plc_reg[200], 0x1234) << "the second driver's entry is its own";
}

// A driver on each kind of port: serial port 0, the Ethernet port 4 and the
// further Ethernet ports (port byte with 0x20, 0x40 or 0x80: the low nibble
// plus 4, 6 or 8) find their dynamic lists under their port code; port code
// 8 and above has none.
TEST_F(Pmgr, DriversOnEveryKindOfPortGetTheirPagesLists) {
  struct Case {
    uint8_t portByte;
    int code;  // -1: no dynamic list
  } cases[] = {{0, 0}, {4, 4}, {0x21, 5}, {0x40, 6}, {0x41, 7}, {0x80, -1}};
  const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
  std::vector<Driver> drivers(n);
  std::vector<uint32_t> offsets(n);
  for (int i = 0; i < n; ++i) {
    drivers[i].port = cases[i].portByte;
    drivers[i].records = {{PMGR_REC_READ, Reg(100 + 4 * i), 2, 0, 1, 0}};
    drivers[i].dynamic = {{PMGR_REC_READ, Ext(10 + i), 2, 0, 2, 40}};
    drivers[i].dynamicOffset = &offsets[i];
  }
  install(Block(drivers, image));
  PMGR_Start();
  for (int i = 0; i < n; ++i) ASSERT_NE(PMGR_DriverState(i), PMGR_STOPPED) << i;
  Bytes desc;
  for (int pc = 0; pc < 8; ++pc) {
    int d = -1;
    for (int i = 0; i < n; ++i)
      if (cases[i].code == pc) d = i;
    desc.u32(d >= 0 ? offsets[d] : 0).u32(d >= 0 ? 1 : 0).u32(0);
  }
  PMGR_LoadDynamicScanListInfo(desc.data());
  for (int k = 0; k < 4; ++k) {
    sysDTic += 1;
    PMGR_Scan();
    for (int i = 0; i < n; ++i) PMGR_TheLoop(i);
  }
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(int(cases[i].portByte));
    const bool listed = cases[i].code >= 0;
    EXPECT_EQ(PMGR_EntryCount(i), listed ? 2u : 1u);
    EXPECT_EQ(Ext_Obj_Comm_Status[10 + i][2], listed ? 0 : 1);  // the record was read
  }
}

// Ethernet drivers find their own devices through config word 16 of the
// configuration they receive: address, port (or the alternative value with
// byte 29 bit 1), option byte and marker, ended by a zero entry. The
// downloaded block is left as it came; a serial driver's word 16 is its own.
TEST_F(Pmgr, EthernetDriversGetTheirDeviceTables) {
  Driver a, b, serial;
  a.port = 4;
  a.devices = {{0, 0, 0, 0x7F000001, 502}, {0, 0, 0, 0x0A000002, 503, 0x02, 40000}};
  a.records = {{PMGR_REC_READ, Reg(100), 2, 1, 1, 0}};
  b.port = 0x21;
  b.devices = {{0, 0, 0, 0xC0A80001, 1502, 0x04}};
  b.records = {{PMGR_REC_READ, Reg(110), 2, 0, 1, 0}};
  serial.port = 0;
  serial.records = {{PMGR_REC_READ, Reg(120), 2, 0, 1, 0}};
  Bytes body = Block({a, b, serial}, image);
  install(body);
  PMGR_Start();
  for (int i = 0; i < 3; ++i) ASSERT_NE(PMGR_DriverState(i), PMGR_STOPPED) << i;
  ASSERT_EQ(std::memcmp(promgr_table, body.data(), body.size()), 0);

  const PmgrEthDevice* ta = PMGR_DevTable(drv(0)->host->config);
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(ta[0].address, 0x7F000001u);
  EXPECT_EQ(ta[0].port, 502u);
  EXPECT_EQ(ta[0].option, 0);
  EXPECT_EQ(ta[0].marker, PMGR_DEVTABLE_MARKER);
  EXPECT_EQ(ta[1].address, 0x0A000002u);
  EXPECT_EQ(ta[1].port, 40000u);
  EXPECT_EQ(ta[1].option, 0x02);
  EXPECT_EQ(ta[1].alternative, 40000u);
  EXPECT_EQ(ta[2].address, 0u);
  EXPECT_EQ(ta[2].marker, 0);
  // The rest of the configuration is the driver's own, as downloaded; the
  // current device is that of the first scan entry.
  EXPECT_EQ(drv(0)->host->config[1], 4);
  ASSERT_NE(drv(0)->host->device, nullptr);
  EXPECT_EQ(UTIL_GetDword(drv(0)->host->device + 4), 0x0A000002u);
  const PmgrEthDevice* tb = PMGR_DevTable(drv(1)->host->config);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb[0].address, 0xC0A80001u);
  EXPECT_EQ(tb[0].port, 1502u);
  EXPECT_EQ(tb[0].option, 0x04);
  EXPECT_EQ(tb[1].address, 0u);
  EXPECT_EQ(ta[0].address, 0x7F000001u);  // the second table did not replace the first
  EXPECT_EQ(PMGR_DevTable(drv(2)->host->config), nullptr);
}

// A page whose list does not fit the driver's 32 KB is refused whole.
TEST_F(Pmgr, DynamicListThatDoesNotFitIsRefused) {
  uint32_t dynOff = 0;
  Driver d;
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 0, 0, 0, 4000}};
  d.dynamic = {{PMGR_REC_READ, Ext(1), 2, 0, 0, 0, 0, 4500}};
  d.dynamicOffset = &dynOff;
  install(Block({d}, image));
  PMGR_Start();
  ASSERT_EQ(PMGR_DriverState(0), PMGR_PASS_REQUESTED);
  Bytes desc;
  desc.u32(dynOff).u32(1).u32(0).fill(84, 0);
  PMGR_LoadDynamicScanListInfo(desc.data());
  cycle(2);
  EXPECT_EQ(PMGR_EntryCount(0), 1u);
  EXPECT_NE(PMGR_DriverState(0), PMGR_STOPPED);
}

// Block format 6: a driver's suspend bit lends its serial port back to the
// programming protocol and takes it again when it clears; a device's
// suspend bit only stops that device's entries.
TEST_F(Pmgr, SuspendBitsAndPortHandOver) {
  Driver d;
  d.options = 0x10;
  d.suspend = Bit(130, 2);
  d.devices = {{0, 0x0002, Bit(131, 0)}, {}};
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 1, 0}, {PMGR_REC_READ, Reg(101), 2, 1, 1, 0}};
  install(Block({d}, image, 0, 6));
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  ASSERT_NE(m, nullptr);
  m->words[0][0] = 1;
  m->words[1][0] = 2;
  PMGR_Start();
  ASSERT_EQ(PMGR_DriverState(0), PMGR_PASS_REQUESTED);
  ports[0]->settings[5] = 0x03;  // the driver runs its protocol on the port
  cycle(3);
  EXPECT_EQ(plc_reg[100], 1);
  EXPECT_EQ(plc_reg[101], 2);

  // Device 0 suspended: its entry rests, device 1 goes on.
  plc_reg[131] = 1;
  m->words[0][0] = 10;
  m->words[1][0] = 20;
  cycle(3);
  EXPECT_EQ(plc_reg[100], 1);
  EXPECT_EQ(plc_reg[101], 20);
  plc_reg[131] = 0;

  // The driver's suspend bit: the port is re-opened for programming and free.
  plc_reg[130] = 1 << 2;
  cycle();
  EXPECT_EQ(port_switch[0], 1);
  EXPECT_EQ(PMGR_DriverState(0), PMGR_STOPPED);
  EXPECT_EQ(ports[0]->settings[5] & 0x0F, dorix_mode[5] & 0x0F);
  EXPECT_EQ(TalkOverride[0], 0);
  int reads = m->reads;
  cycle(3);
  EXPECT_EQ(m->reads, reads);
  // Cleared: reserved again, init called again, exchanging.
  int inits = m->inits;
  plc_reg[130] = 0;
  cycle(3);
  EXPECT_EQ(port_switch[0], 0);
  EXPECT_EQ(TalkOverride[0], 1);
  EXPECT_EQ(m->inits, inits + 1);
  EXPECT_EQ(plc_reg[100], 10);
}

// Station selection: device 0 names a station register; the entries run
// with that station, and only when it equals the captured trigger value.
TEST_F(Pmgr, StationFromRegisterSelectedByTriggerValue) {
  Driver d;
  d.trigger = Bit(140, 0);
  d.triggerValue = Reg(141);
  d.devices = {{0, 0, 0, Reg(142)}};
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 1, 0}};
  Bytes body = Block({d}, image);
  install(body);
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  ASSERT_NE(m, nullptr);
  m->words[0][0] = 0x55;
  PMGR_Start();
  plc_reg[141] = 3;
  plc_reg[142] = 5;  // another station
  plc_reg[140] = 1;
  cycle(3);
  EXPECT_EQ(m->reads, 0);
  EXPECT_EQ(plc_reg[140], 0);  // the pass ended all the same
  plc_reg[142] = 3;
  plc_reg[140] = 1;
  cycle(3);
  EXPECT_EQ(m->reads, 1);
  EXPECT_EQ(m->lastStation, 3);
  EXPECT_EQ(plc_reg[100], 0x55);
  PMGR_Stop();
  EXPECT_EQ(std::memcmp(promgr_table, body.data(), body.size()), 0);  // the copy carried the station
}

// A text entry (kind 7) writes the whole text that changed.
TEST_F(Pmgr, TextEntryWritesTheWholeChangedText) {
  Driver d;
  d.records = {{PMGR_REC_READ | PMGR_REC_COV, Reg(200), 2, 0, 86, 100, 0, 0x0700}};
  install(Block({d}, image));
  PmgrDrvInfo info[1];
  PMGR_GetDrvInfo(info, 1);
  MemDrv* m = drv(0);
  ASSERT_NE(m, nullptr);
  PMGR_Start();
  cycle(3);
  plc_reg[200 + 50] = 'x';
  cycle(3);
  EXPECT_EQ(m->lastStart, 100 + 43);
  EXPECT_EQ(m->lastCount, 43);
  EXPECT_EQ(m->words[0][150], 'x');
}

// A driver image that is a Modbus RTU master, working only through the
// host's port services, polls a libmodbus slave on the far end of port 0.
class PmgrPeer : public CommTest {};

TEST_F(PmgrPeer, DriverPollsALibmodbusSlaveThroughTheHostPort) {
  PLAT_ClockUseReal();
  RCT_Init();
  fRun = 0;
  ASSERT_EQ(SCI2_Init(0), 1);
  std::string peer = SerialSim_PeerPath("/dev/ttySP0");
  LibmodbusSlave slave(peer, 1);  // the records' station byte
  std::vector<uint8_t> image = DriverImage("rtudrv");
  ASSERT_FALSE(image.empty());
  Driver d;
  d.deviceStatus = {Reg(300)};
  d.records = {{PMGR_REC_READ, Reg(100), 2, 0, 4, 2}};
  Bytes body = Block({d}, image);
  std::memcpy(promgr_table, body.data(), body.size());
  NV_EditorFeatures |= 1u;
  SysReg(5) = 2;
  PMGR_Start();
  ASSERT_EQ(PMGR_DriverState(0), PMGR_PASS_REQUESTED);
  // Passes until the driver has read all four registers; each pass waits for
  // the slave's bytes on the line (at most 1 ms), so the bound is generous.
  for (int pass = 0; pass < 30000 && plc_reg[103] != 0x1005; ++pass) {
    ++sysDTic;
    PMGR_Scan();
    PMGR_TheLoop(0);
    struct pollfd w = {*FileDesForMJ1, POLLIN, 0};
    poll(&w, 1, 1);
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[100 + k], 0x1002 + k);
  EXPECT_EQ(plc_reg[300], 0);
  EXPECT_GT(slave.requests, 0);
  PMGR_Stop();
  std::memset(promgr_table, 0, 64);
  NV_EditorFeatures &= ~1u;
}

}  // namespace
