// Main loop: one pass, the time slice with its nested passes, driver slices,
// status bits, the web HMI stepping, the self-test report and the download
// progress screen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "comm/pmgr.h"
#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/reg_image.h"
#include "data/cfm.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "platform/media_sim.h"
#include "platform/plat_slice.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/panel_process.h"
#include "webhmi/dravo.h"

namespace {

// Driver slices seen, recorded without allocating (they run inside the
// SIGALRM handler too).
struct SliceRec {
  int driver;
  uint8_t sliced;
  int64_t atNs;
  bool inScan;  // a scan of the same thread was on the stack
};
SliceRec g_recs[4096];
std::atomic<int> g_nRecs{0};
int g_sliceErrno = 0;             // errno a driver slice leaves behind (0: untouched)
void (*g_onDriver0)() = nullptr;  // extra work inside driver 0's slice

int64_t realNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void recordSlice(int driver) {
  int n = g_nRecs.load();
  if (n < 4096) {
    g_recs[n] = {driver, Sliced, realNs(), PLAT_SliceDeferred()};
    g_nRecs = n + 1;
  }
  if (g_sliceErrno) errno = g_sliceErrno;
  if (driver == 0 && g_onDriver0) g_onDriver0();
}

int nested() {
  int n = 0;
  for (int i = 0; i < g_nRecs; ++i) n += g_recs[i].sliced;
  return n;
}

std::vector<int> drivers() {
  std::vector<int> v;
  for (int i = 0; i < g_nRecs; ++i) v.push_back(g_recs[i].driver);
  return v;
}

void setDrivers(const std::vector<uint16_t>& versions, uint32_t count) {
  std::memset(promgr_table, 0, 16 + 32 * 10);
  UTIL_PutDword(promgr_table + 8, count);
  for (size_t i = 0; i < versions.size(); ++i)
    UTIL_PutWord(promgr_table + 16 + 32 * i + 28, versions[i]);
}
void setDrivers(const std::vector<uint16_t>& versions) {
  setDrivers(versions, static_cast<uint32_t>(versions.size()));
}

int g_errnoSeen = 0;
int g_slicesBefore = -1;
// A screen side that sets errno, lets the slice timer interrupt it (touching
// errno in nothing it does meanwhile) and reads errno again.
void errnoScreen() {
  g_slicesBefore = nested();
  const int64_t end = realNs() + int64_t{kHungMs} * 1000000;
  errno = EDOM;
  while (nested() == g_slicesBefore && realNs() < end) {
  }
  g_errnoSeen = errno;
}

// The reload of the process's real-time interval timer, in ms, as the kernel
// holds it (a blocked signal leaves the next expiry unset, not the reload).
long reloadMs() {
  struct itimerval v;
  if (getitimer(ITIMER_REAL, &v) != 0) return -1;
  return static_cast<long>(v.it_interval.tv_sec * 1000 + v.it_interval.tv_usec / 1000);
}

std::vector<std::pair<std::string, std::string>> g_msgs;
void recordMsg(const char* a, const char* b) { g_msgs.emplace_back(a ? a : "", b ? b : ""); }

class MainLoopTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    SetKernelBuild(root_, 49);
    ASSERT_EQ(GDI_Init(), 1);
    pDC = GDI_GetDisplayDC();
    Bytes b;
    b.u16(9);
    std::memcpy(ladder, b.data(), 2);
    NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
    setDrivers({}, 0);
    struct sigaction sa = {};
    sa.sa_handler = TimerIRQ;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    g_nRecs = 0;
    g_sliceErrno = 0;
    g_onDriver0 = nullptr;
    DriverSlice = recordSlice;
    g_msgs.clear();
    SystemMsgListener = recordMsg;
  }
  // Run mode with a slice every millisecond, driver 0 calling onDriver0 in
  // each pass, and every handler entry counted.
  void everyMsWithDriver0(void (*onDriver0)()) {
    g_onDriver0 = onDriver0;
    setDrivers({400});
    SysReg(5) = PLC_MODE_RUN;
    SysReg(167) = 1;
    openPageExec = 1;
  }
  // Port 80 with the web HMI server, stopped and asked to start.
  void webServerStopped() {
    DravoHttp = 1;
    DravoServerState = 1;
    DravoUpdateNewIp = 1;
    DravoThreadCreated = 0;
    DravoFtping = 0;
  }
  void TearDown() override {
    // Ignored first, so that a tick already sent is dropped, not taken with
    // the default action (which ends the process); the kernel's timer is
    // stopped whatever the slice timer's marks say.
    signal(SIGALRM, SIG_IGN);
    PLAT_SetAlarmTimer(0);
    struct itimerval stop = {};
    setitimer(ITIMER_REAL, &stop, nullptr);
    signal(SIGALRM, SIG_DFL);
    PanelTest::TearDown();
  }
};

// The screen side of a run-mode pass is sliced: each slice that arrives runs
// one nested pass (its driver slices marked as sliced). The slice timer is
// armed once and keeps running at the configured period, through the screen
// side and after it: no pass arms or disarms it again. The slices are
// delivered by the test, in order.
TEST_F(MainLoopTest, EachSliceDuringTheScreenSideRunsOneNestedPassAndTheTimerRunsOn) {
  // The real timer's own signals must not add slices on a slow machine.
  // Ignored, not blocked: a blocked signal would go to another thread.
  signal(SIGALRM, SIG_IGN);
  struct Restore {
    ~Restore() { PLAT_SetAlarmTimer(0); }
  } restore;
  for (uint16_t period : {5, 20}) {
    SCOPED_TRACE(period);
    setDrivers({400});
    SysReg(5) = PLC_MODE_RUN;
    SysReg(167) = period;
    static int slices;
    static bool running;
    slices = 0;
    running = true;
    ScreenSideWork = [] {
      for (int i = 0; i < 3; ++i) {
        TimerIRQ(SIGALRM);
        ++slices;
        running = running && PLAT_SliceTimerPeriodMs() == SysReg(167) && reloadMs() == SysReg(167);
      }
    };
    g_nRecs = 0;
    The_Loop();
    EXPECT_EQ(slices, 3);
    EXPECT_TRUE(running) << "the timer runs at the configured period";
    EXPECT_EQ(nested(), 3) << "one nested pass per slice";
    EXPECT_EQ(drivers(), (std::vector<int>{0, 0, 0, 0})) << "the pass's own driver slice, then one per slice";
    EXPECT_EQ(g_recs[0].sliced, 0);
    EXPECT_EQ(Sliced, 0);
    EXPECT_EQ(Vint, 0);
    EXPECT_EQ(PLAT_SliceTimerPeriodMs(), period) << "still running after the screen side";
    EXPECT_EQ(reloadMs(), period);
  }
}

// A nested pass longer than the slice starts the slice afresh and drops the
// tick that came during it (held pending while the handler ran). Delivered
// as the handler returned, it started the next nested pass before the
// interrupted screen side ran again: a scan as long as the slice in every
// pass kept the screen side, and the command server after it, from running
// for good. The tick is raised by the test; the timer's own ticks are
// ignored, and a round the real timer's tick reaches too is tried again.
TEST_F(MainLoopTest, ALongNestedPassDropsTheTickThatCameDuringIt) {
  signal(SIGALRM, SIG_IGN);
  struct Restore {
    ~Restore() { PLAT_SetAlarmTimer(0); }
  } restore;
  everyMsWithDriver0([] { PLAT_ClockAdvanceNs(60000000ull); });  // longer than the slice
  SysReg(167) = 50;
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  bool dropped = false;
  for (int round = 0; round < 20 && !dropped; ++round) {
    g_nRecs = 0;
    Vint = 1;
    pthread_sigmask(SIG_BLOCK, &alarm, &old);  // as the handler has it
    raise(SIGALRM);
    TimerIRQ(SIGALRM);
    sigset_t pending;
    sigpending(&pending);
    dropped = !sigismember(&pending, SIGALRM);
    Vint = 0;
    PLAT_SetAlarmTimer(0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(nested(), 1);
  }
  openPageExec = 0;
  EXPECT_TRUE(dropped) << "the tick of the pass stays pending";
}

TEST_F(MainLoopTest, SliceKeepsTheErrnoOfTheInterruptedCode) {
  setDrivers({400});
  SysReg(5) = 2;
  SysReg(167) = 2;
  g_sliceErrno = EIO;
  ScreenSideWork = errnoScreen;
  The_Loop();
  ASSERT_GT(nested(), g_slicesBefore) << "a slice of the real timer came during the screen side";
  EXPECT_EQ(g_errnoSeen, EDOM);
}

// A tick of the running slice timer outside the screen side runs no pass
// and leaves the timer as it is; it makes the next wait end at once, since
// the pass it stands for is due, and the pass that follows takes it.
TEST_F(MainLoopTest, SliceOutsideTheScreenSideOnlyCountsItsTick) {
  // The test delivers the ticks; the real timer's are ignored (not blocked:
  // a blocked signal would go to another thread).
  signal(SIGALRM, SIG_IGN);
  struct Restore {
    ~Restore() { PLAT_SetAlarmTimer(0); }
  } restore;
  setDrivers({400});
  SysReg(5) = PLC_MODE_RUN;
  SysReg(167) = 10;
  openPageExec = 1;
  uint32_t before = ISRCountOnOpenPage;
  ASSERT_EQ(PLAT_SetSliceTimer(10), 0);
  Vint = 0;
  TimerIRQ(SIGALRM);
  EXPECT_EQ(reloadMs(), 10);
  EXPECT_EQ(PLAT_SliceTimerPeriodMs(), 10u);
  EXPECT_EQ(g_nRecs, 0);
  EXPECT_EQ(Sliced, 0);
  EXPECT_EQ(ISRCountOnOpenPage, before + 1);
  EXPECT_EQ(MainLoopWaitBoundUs(), 0u) << "the tick's pass is due";
  openPageExec = 0;
  The_Loop();
  EXPECT_GT(MainLoopWaitBoundUs(), 0u) << "the pass took the tick";
  EXPECT_EQ(PLAT_SliceTimerPeriodMs(), 10u);
}

TEST_F(MainLoopTest, SliceIsDeferredWhileTheInterruptedCodeHoldsALock) {
  setDrivers({400});
  SysReg(167) = 10;
  Vint = 1;
  {
    PLAT_NoSlice mark;
    TimerIRQ(SIGALRM);
    EXPECT_EQ(g_nRecs, 0);
    uint64_t left = PLAT_AlarmTimerLeftUs();
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 1000u);
    PLAT_SetAlarmTimer(0);
  }
  TimerIRQ(SIGALRM);
  EXPECT_EQ(nested(), 1);
  PLAT_SetAlarmTimer(0);
}

// A slice that arrives while a scan runs is put off until the scan ends: the
// slice handler finds the scan's mark and asks to come back, and no nested
// pass runs inside the scan. The scan is repeated until a slice has arrived
// during one, so the test does not depend on how long a scan takes.
TEST_F(MainLoopTest, SliceArrivingDuringAScanWaitsForItsEnd) {
  const uint32_t tokens = 1500000;  // a program of do-nothing opcodes far longer than a 1 ms slice
  for (uint32_t i = 0; i < tokens; ++i) UTIL_PutWord(ladder + 2 * i, 66);
  UTIL_PutWord(ladder + 2 * tokens, 9);
  NvHdr_Set(ladder_bl, crc16(ladder, 2 * tokens + 2), 2 * tokens + 2);
  setDrivers({400});
  SysReg(5) = PLC_MODE_RUN;
  SysReg(167) = 1;
  openPageExec = 1;  // every handler entry is counted
  bool arrivedDuringAScan = false;
  for (int round = 0; round < 200 && !arrivedDuringAScan; ++round) {
    g_nRecs = 0;
    Vint = 1;
    uint32_t entries = ISRCountOnOpenPage;
    PLAT_SetAlarmTimer(1);
    PlcScan();
    Vint = 0;
    PLAT_SetAlarmTimer(0);
    arrivedDuringAScan = ISRCountOnOpenPage != entries;
    for (int i = 0; i < g_nRecs; ++i) EXPECT_FALSE(g_recs[i].inScan) << "a nested pass ran inside the scan";
  }
  openPageExec = 0;
  ASSERT_TRUE(arrivedDuringAScan);
  // The put-off slice comes back and then runs its pass.
  g_nRecs = 0;
  Vint = 1;
  TimerIRQ(SIGALRM);
  Vint = 0;
  PLAT_SetAlarmTimer(0);
  EXPECT_GE(nested(), 1);
  EXPECT_EQ(SysReg(5), PLC_MODE_RUN);
}

// A slice that arrives while the register image is being saved (a mode
// changed from a screen saves in the screen side) is put off until the save
// ends: a nested pass inside it could run the power-down, whose own save
// would wait on the one it interrupted and give up, and switch off with no
// image saved. Saves are repeated until slices arrived during 20 of them.
volatile sig_atomic_t g_saving = 0;
std::atomic<int> g_passesInSave{0};
void lookForTheSave() {
  if (g_saving) ++g_passesInSave;
}

TEST_F(MainLoopTest, SliceArrivingDuringARegisterSaveWaitsForItsEnd) {
  root_.writeFile("/mnt/cfg/autoreg.dta", {});
  g_passesInSave = 0;
  everyMsWithDriver0(lookForTheSave);
  int savesWithASlice = 0;
  for (int round = 0; round < 200 && savesWithASlice < 20; ++round) {
    Vint = 1;
    const uint32_t entries = ISRCountOnOpenPage;
    PLAT_SetAlarmTimer(1);
    g_saving = 1;
    const int saved = AutoSaveRegisters();
    g_saving = 0;
    ASSERT_EQ(saved, 1);
    Vint = 0;
    PLAT_SetAlarmTimer(0);
    if (ISRCountOnOpenPage != entries) ++savesWithASlice;
  }
  openPageExec = 0;
  g_onDriver0 = nullptr;
  ASSERT_GT(savesWithASlice, 0);
  EXPECT_EQ(g_passesInSave, 0) << "a nested pass ran inside the save";
}

// A slice that arrives while a mount or unmount of the simulated media holds
// the mount table (the screen side mounting a medium) is put off until the
// table is let go: a nested pass that mounts or unmounts too (the USB
// monitor, a stick pulled) would wait on that hold for ever. The hold lasts
// until a slice has arrived.
volatile sig_atomic_t g_holdingMounts = 0;
std::atomic<int> g_passesInMountHold{0};
void lookForTheMountHold() {
  if (g_holdingMounts) ++g_passesInMountHold;
}
void holdMountsUntilASlice() {
  volatile uint32_t* const entries = &ISRCountOnOpenPage;
  const uint32_t before = *entries;
  g_holdingMounts = 1;
  while (*entries == before) {
  }
  g_holdingMounts = 0;
}

TEST_F(MainLoopTest, SliceArrivingWhileTheMountTableIsHeldWaitsForItsEnd) {
  g_passesInMountHold = 0;
  everyMsWithDriver0(lookForTheMountHold);
  PLAT_SimMountTableHook = holdMountsUntilASlice;
  for (int round = 0; round < 5; ++round) {
    Vint = 1;
    PLAT_SetAlarmTimer(1);
    EXPECT_EQ(PLAT_Umount2("/mnt/USB9", 0), -1);  // nothing mounted there
    Vint = 0;
    PLAT_SetAlarmTimer(0);
  }
  PLAT_SimMountTableHook = nullptr;
  openPageExec = 0;
  g_onDriver0 = nullptr;
  EXPECT_EQ(g_passesInMountHold, 0) << "a nested pass ran while the mount table was held";
}

// A slice that arrives inside an allocation or a release of the screen side
// is put off until it ends: the allocator's lock is not taken twice, and the
// nested pass allocates too (here in driver 0's slice). The screen side
// allocates, releases and computes in turn until 20 slices have been put
// off and 20 passes have run, or 2,000 slices have arrived.
std::atomic<uint32_t> g_passesAllocating{0};
void allocateInThePass() {
  auto* s = new std::string(300, 'p');
  if (s->size() == 300) ++g_passesAllocating;
  delete s;
}

TEST_F(MainLoopTest, SliceArrivingInsideAnAllocationWaitsForItsEnd) {
  g_passesAllocating = 0;
  everyMsWithDriver0(allocateInThePass);
  volatile uint32_t* const entries = &ISRCountOnOpenPage;
  const uint32_t before = *entries;
  auto putOff = [&] { return *entries - before - g_passesAllocating.load(); };
  std::string* ring[16] = {};
  size_t k = 0;
  Vint = 1;
  PLAT_SetSliceTimer(1);  // periodic: a pass does not stop it
  volatile uint32_t sink = 0;
  while (*entries - before < 2000 && (putOff() < 20 || g_passesAllocating.load() < 20)) {
    for (uint32_t j = 0; j < 500; ++j) sink = sink * 31 + j;
    delete ring[k % 16];
    ring[k % 16] = new std::string(100 + k % 400, 's');
    void* block = std::malloc(64 + k % 2048);
    static_cast<volatile char*>(block)[0] = 1;
    std::free(block);
    ++k;
  }
  Vint = 0;
  PLAT_SetAlarmTimer(0);
  for (std::string* s : ring) delete s;
  openPageExec = 0;
  g_onDriver0 = nullptr;
  EXPECT_GE(g_passesAllocating.load(), 20u);
  EXPECT_GE(putOff(), 20u) << "slices that arrived inside an allocation ran their pass there";
}

TEST_F(MainLoopTest, ScreenSideIsArmedOnlyOutsideIdleAndWhenSlicingIsAllowed) {
  struct Case {
    uint16_t mode;
    uint8_t dontSlice;
    bool armed;
  } cases[] = {{0, 0, false}, {2, 1, false}, {1, 0, true}, {2, 0, true}};
  static bool sawArmed;
  for (const Case& c : cases) {
    SysReg(5) = c.mode;
    SysReg(167) = 50;
    DntTmeSlc = c.dontSlice;
    sawArmed = false;
    ScreenSideWork = [] { sawArmed = Vint == 1 && PLAT_AlarmTimerLeftUs() > 0; };
    The_Loop();
    EXPECT_EQ(sawArmed, c.armed) << "mode " << c.mode << " dont " << int(c.dontSlice);
    // Armed, it runs on after the screen side; otherwise it is stopped.
    EXPECT_EQ(PLAT_SliceTimerPeriodMs(), c.armed ? 50u : 0u);
  }
  DntTmeSlc = 0;
  PLAT_SetAlarmTimer(0);
}

TEST_F(MainLoopTest, DriverSlicesStopAtTheFirstOlderDriverInsideASlice) {
  struct Case {
    std::vector<uint16_t> versions;
    uint32_t count;
    uint8_t sliced;
    std::vector<int> ran;
  } cases[] = {
      {{400, 300, 400}, 3, 0, {0, 1, 2}},
      {{400, 300, 400}, 3, 1, {0}},
      {{314, 400}, 2, 1, {}},
      {{315, 400}, 2, 1, {0, 1}},
      {{400, 400}, 0, 0, {}},
      {{400, 400, 400, 400, 400, 400, 400, 400, 400}, 9, 0, {}},
  };
  for (const Case& c : cases) {
    setDrivers(c.versions, c.count);
    g_nRecs = 0;
    Sliced = c.sliced;
    ExecutePMGR_Loop();
    Sliced = 0;
    EXPECT_EQ(drivers(), c.ran) << "count " << c.count << " sliced " << int(c.sliced);
  }
}

TEST_F(MainLoopTest, NestedPassNeverReentersARunningDriver) {
  setDrivers({400, 400, 400});
  static int depth;
  depth = 0;
  g_onDriver0 = [] {
    if (depth++ == 0) ExecutePMGR_Loop();
    --depth;
  };
  ExecutePMGR_Loop();
  EXPECT_EQ(drivers(), (std::vector<int>{0, 1, 2, 1, 2}));
}

// The scan is held while the auto-load-run sequence runs, and the scan and
// the protocol drivers are held in a recovery mode the start-up entered; a
// recovery forced from the screen keeps both running.
TEST_F(MainLoopTest, AutoLoadRunAndRecoveryModeHoldTheScan) {
  struct Flags {  // the scenario's flags, back to 0 however the test ends
    ~Flags() { Sys_AutoLoad = RecoverMode = ForceRecoveryDetectFlag = 0; }
  } restore;
  setDrivers({400});
  struct Case {
    uint8_t autoLoad, recover, forced;
    bool scans, drivers;
  } cases[] = {
      {0, 0, 0, true, true},
      {1, 0, 0, false, true},
      {0, 1, 0, false, false},
      {0, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "auto-load " << int(c.autoLoad) << ", recovery " << int(c.recover)
                                    << ", forced " << int(c.forced));
    PlcScan_ResetState();
    for (int b : {3, 4, 5}) SysBitSet(b, false);
    Sys_AutoLoad = c.autoLoad;
    RecoverMode = c.recover;
    ForceRecoveryDetectFlag = c.forced;
    g_nRecs = 0;
    The_Loop();
    EXPECT_EQ(SysBit(3), c.scans) << "the first scan sets the time-base bits";
    EXPECT_EQ(g_nRecs > 0, c.drivers);
  }
}

TEST_F(MainLoopTest, StatusBitsDerivedAtEveryPass) {
  struct Case {
    uint16_t status;
    bool forcing;
    uint16_t forcedIn, forcedOut;
    bool ioValid, netOk, forceActive;
  } cases[] = {
      {0x0000, false, 0, 0, true, true, false},
      {0x0040, false, 0, 0, false, true, false},
      {0x0010, false, 0, 0, true, false, false},
      {0x0080, false, 0, 0, true, false, false},
      {0x0020, true, 0, 0, true, false, false},
      {0x0000, true, 1, 0, true, true, true},
      {0x0000, true, 0, 2, true, true, true},
      {0x0000, false, 1, 1, true, true, false},
  };
  for (const Case& c : cases) {
    SysReg(4) = c.status;
    SysBitSet(12, c.forcing);
    UTIL_PutWord(io_force, c.forcedIn);
    UTIL_PutWord(io_force + 2, c.forcedOut);
    std::memset(io_force + 4, 0, 12);  // entries for word 0: harmless
    UTIL_PutWord(io_force + 6, 0xFFFF);
    UTIL_PutWord(io_force + 12, 0xFFFF);
    The_Loop();
    EXPECT_EQ(SysBit(6), c.ioValid) << c.status;
    EXPECT_EQ(SysBit(2), c.netOk) << c.status;
    EXPECT_EQ(SysBit(11), c.forceActive) << c.status;
  }
}

TEST_F(MainLoopTest, StatusCopyHidesNetworkFaultsWhenTheNetworkIsNotConfigured) {
  plc_reg[REGW_BATTERY_VOLTS] = 3300;
  SysReg(4) = 0x0090;
  SysReg(31) = 0;
  The_Loop();
  EXPECT_EQ(SysReg(55), 0);
  SysReg(31) = 1;
  The_Loop();
  EXPECT_EQ(SysReg(55), 0x0090);
  plc_reg[REGW_BATTERY_VOLTS] = 0;
  The_Loop();
  EXPECT_EQ(SysReg(4) & 0x1000, 0x1000) << "a failed battery test marks the status";
}

TEST_F(MainLoopTest, SelfTestReportShowsEachFaultThenTheVerdict) {
  static char product[24] = "Controller: 15.50";
  pProduct = product;
  SysReg(4) = 0x1000 | 0x0040 | 0x0008 | 0x4000 | 0x0020;
  SysReg(55) = SysReg(4);
  Startup_SelfTestReport();
  std::vector<std::pair<std::string, std::string>> failed = {
      {"Static RAM", "Memory Error"},
      {"User Graphics", "Memory Error"},
      {"I/O Module", "Config Error"},
      {"Battery", "Missing or Low Voltage"},
      {"Controller: 15.50", "*** Self-Test FAILED ***"},
  };
  EXPECT_EQ(g_msgs, failed);

  g_msgs.clear();
  SysReg(4) = 0x0001 | 0x0002 | 0x0004 | 0x0200 | 0x0010;
  SysReg(55) = SysReg(4);
  Startup_SelfTestReport();
  std::vector<std::pair<std::string, std::string>> all = {
      {"BIOS Flash", "Memory Error"},
      {"Engine Flash", "Memory Error"},
      {"User Program", "Memory Error"},
      {"Real-Time-Clock", "Default Set"},
      {"Duplicate Network ID", "Network Disabled"},
      {"Controller: 15.50", "*** Self-Test FAILED ***"},
  };
  EXPECT_EQ(g_msgs, all);

  g_msgs.clear();
  SysReg(4) = 0x0010;  // hidden from the copy: the network is not configured
  SysReg(55) = 0;
  Startup_SelfTestReport();
  std::vector<std::pair<std::string, std::string>> passed = {
      {"Controller: 15.50", "*** Self-Test Passed ***"}};
  EXPECT_EQ(g_msgs, passed);
}

TEST_F(MainLoopTest, WebServerIsSteppedOnceEnabledAndEnoughPassesRan) {
  webServerStopped();
  int passes = 0;
  while (DravoServerState == 1 && passes < 300) {
    MainLoopPass();
    ++passes;
  }
  ASSERT_EQ(DravoServerState, 2);
  EXPECT_GE(passes, 1);
  EXPECT_EQ(DravoUpdateNewIp, 0);

  // From now on every pass steps the server once.
  struct Step {
    const char* what;
    uint8_t state, newIp, ftping;
    bool iecDownload;  // a download while an IEC application runs
    uint8_t expected;
  } steps[] = {
      {"no server thread while an FTP upload runs", 2, 0, 1, false, 2},
      {"the server thread starts", 2, 0, 0, false, 3},
      {"running without a new address", 4, 0, 0, false, 4},
      {"a new address", 4, 1, 0, false, 0},
      {"a download while an IEC application runs stops the server", 4, 0, 0, true, 0},
  };
  for (const Step& st : steps) {
    DravoServerState = st.state;
    DravoUpdateNewIp = st.newIp;
    DravoFtping = st.ftping;
    Corvane_SetRuntime(st.iecDownload);
    corvane_variables_enumerateded = Cmd_Downloading = st.iecDownload;
    MainLoopPass();
    EXPECT_EQ(DravoServerState, st.expected) << st.what;
  }
  EXPECT_EQ(DravoThreadCreated, 1);
  Corvane_SetRuntime(0);
  corvane_variables_enumerateded = Cmd_Downloading = 0;
  DravoFtping = 0;
  // The thread started above ends on the stop request; wait for it, so that it
  // never outlives the test.
  dravo_ResetState();
  ASSERT_EQ(DravoThreadCreated, 0);

  // The boot installer never steps it.
  BIS = 2;
  DravoServerState = 1;
  DravoUpdateNewIp = 1;
  for (int i = 0; i < 300; ++i) MainLoopPass();
  EXPECT_EQ(DravoServerState, 1);
  EXPECT_EQ(DravoThreadCreated, 0);
  DravoHttp = 0;
  DravoUpdateNewIp = 0;
}

// The start waits for 100 slices of 10 ms, not for 100 passes of a loop that
// sleeps between them: a second of the clock counts them all, and a download's
// time does not.
TEST_F(MainLoopTest, TheWebServerStartCountsTheSlicesThatWentByNotThePasses) {
  webServerStopped();
  MainLoopPass();
  Cmd_Downloading = 1;
  advanceCounts(20000);  // 2 s of download
  MainLoopPass();
  Cmd_Downloading = 0;
  MainLoopPass();
  advanceCounts(9000);  // 90 slices: with the passes, 92 counted
  MainLoopPass();
  MainLoopPass();
  EXPECT_EQ(DravoServerState, 1) << "the download's time counted";
  advanceCounts(100000);
  MainLoopPass();  // past 100 at once, however large the step
  MainLoopPass();
  EXPECT_EQ(DravoServerState, 2);
  EXPECT_EQ(DravoUpdateNewIp, 0);
  DravoHttp = 0;
  DravoServerState = 1;
}

TEST_F(MainLoopTest, DownloadProgressScreen) {
  VID_DnldCell = 5;
  VID_DnldMsg(3);
  EXPECT_TRUE(g_msgs.empty()) << "no name, nothing shown";
  EXPECT_EQ(VID_DnldCell, 5);

  VID_DnldMsg(22);
  ASSERT_EQ(g_msgs.size(), 1u);
  EXPECT_EQ(g_msgs[0], std::make_pair(std::string("LOADING PROGRAM"), std::string("Data Log Config")));
  EXPECT_EQ(VID_DnldCell, 0);
  // Frame centred on 800 x 480 at (252, 218); cell k from x = 259 + 36k.
  auto cell = [](int k) { return GDI_GetPixel(pDC, 259 + 36 * k + 15, 240); };
  EXPECT_EQ(GDI_GetPixel(pDC, 252, 218), 0x0000);
  EXPECT_EQ(GDI_GetPixel(pDC, 547, 261), 0x0000);
  EXPECT_EQ(cell(0), 0x07E0);
  EXPECT_EQ(cell(1), 0xFFDF);
  for (int i = 0; i < 9; ++i) VID_DnldUpdate();
  EXPECT_EQ(VID_DnldCell, 0);
  VID_DnldUpdate();
  EXPECT_EQ(VID_DnldCell, 1);
  EXPECT_EQ(cell(0), 0xFFDF);
  EXPECT_EQ(cell(1), 0x07E0);
  SYS_fGrayScale = 1;
  for (int i = 0; i < 10; ++i) VID_DnldUpdate();
  EXPECT_EQ(cell(2), 0x0000) << "the lit cell is black on a grayscale display";
  SYS_fGrayScale = 0;
  for (int i = 0; i < 60; ++i) VID_DnldUpdate();
  EXPECT_EQ(VID_DnldCell, 0) << "the lit cell wraps after the eighth";

  g_msgs.clear();
  PGM_state = 4;
  VID_DnldHalted();
  ASSERT_EQ(g_msgs.size(), 1u);
  EXPECT_EQ(g_msgs[0],
            std::make_pair(std::string("DOWNLOAD ABORTED"), std::string("Program/Graphics may be invalid")));
  EXPECT_EQ(PGM_state, 6);
  PGM_state = 2;
}

TEST_F(MainLoopTest, DebugMessageBox) {
  GDI_SetPen(pDC, 0, 1, 0);
  GDI_SetFillColor(pDC, 0x001F);
  GDI_Rectangle(pDC, 0, 0, 800, 480);
  DebugMsg("W");
  EXPECT_EQ(GDI_GetPixel(pDC, 5, 110), 0xFFDF);
  EXPECT_EQ(GDI_GetPixel(pDC, 299, 139), 0xFFDF);
  EXPECT_EQ(GDI_GetPixel(pDC, 300, 139), 0x001F);
  EXPECT_EQ(GDI_GetPixel(pDC, 4, 120), 0x001F);
  int ink = 0;
  for (int y = 120; y < 130; ++y)
    for (int x = 10; x < 16; ++x) ink += GDI_GetPixel(pDC, x, y) == 0x0000;
  EXPECT_GT(ink, 5) << "the text is drawn in black at (10, 120)";
}

TEST_F(MainLoopTest, WatchdogScanSavesTheRegistersJustBeforeAReset) {
  root_.writeFile("/mnt/cfg/autoreg.dta", {});  // the image exists; the save fills it
  wdog = PLAT_WdOpen();
  ASSERT_GE(wdog, 0);
  PLAT_WdSetTimeout(wdog, 5);
  plc_reg[5000] = 0x1234;
  // The thread samples every half second of the (manual) clock, which its own
  // sleeps move: it saves once, when little time is left, and then waits.
  struct timespec t0;
  PLAT_ClockGetMonotonic(&t0);
  // Started as the controller starts it: without the slice signal, which
  // belongs to the control thread (the thread outlives the test).
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old);
  pthread_t tid;
  const int made = pthread_create(&tid, nullptr, WatchdogScan, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(made, 0);
  pthread_detach(tid);
  auto saved = [&] { return root_.readFile("/mnt/cfg/autoreg.dta").size() == 8 + PLC_REG_BYTES; };
  ASSERT_TRUE(PanelProcess::waitFor(saved, 30));
  struct timespec t1;
  PLAT_ClockGetMonotonic(&t1);
  int64_t elapsedMs = (int64_t{t1.tv_sec} - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  EXPECT_GE(elapsedMs, 4000) << "saved only once at most a second is left";
  EXPECT_LE(elapsedMs, 4600) << "saved before 400 ms are left";
  std::vector<uint8_t> image = root_.readFile("/mnt/cfg/autoreg.dta");
  EXPECT_EQ(UTIL_GetWord(&image[8 + 2 * 5000]), 0x1234);
  StopWatchdog();  // the thread has nothing more to do
}

TEST_F(MainLoopTest, KernelBuildNumberFromTheRevisionText) {
  struct Case {
    const char* rev;
    int build;
  } cases[] = {{"2.6.35.43", 3543}, {"2.6.35.44", 3544}, {"2.6.35.49", 3549}, {"", 0}};
  for (const Case& c : cases) {
    char text[10] = {};
    std::strncpy(text, c.rev, sizeof text - 1);
    std::memcpy(&plc_reg[REGW_KERNEL_REV], text, sizeof text);
    EXPECT_EQ(KernelBuildNumber(), c.build) << c.rev;
  }
}

}  // namespace
