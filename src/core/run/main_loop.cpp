// Start-up and the main loop.
#include "core/run/main_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "comm/ocb.h"
#include "comm/pmgr.h"
#include "core/base/bytes.h"
#include "core/files/fx_layer.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_register.h"
#include "core/protocol/fxp.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/plc_scan.h"
#include "core/run/power_down.h"
#include "core/run/seams.h"
#include "core/services/oem.h"
#include "devices/fpga.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/cfg_files.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "devices/can.h"
#include "devices/char_timer.h"
#include "devices/io_api.h"
#include "devices/key_queue.h"
#include "devices/sci.h"
#include "devices/stills.h"
#include "devices/touch.h"
#include "devices/usb_serial.h"
#include "devices/vdr.h"
#include "devices/video_player.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/tty.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "net/enet.h"
#include "net/mqtt.h"
#include "platform/net_sim.h"
#include "platform/plat_log.h"
#include "platform/plat_slice.h"
#include "platform/platform.h"
#include "sim/io_sim.h"
#include "sim/reg_dump.h"
#include "webhmi/dravo.h"

int BIS;
volatile uint8_t Sliced;
volatile uint8_t Vint;
volatile int PowerdownSignal;
int tmp_errno;
char* pProduct;
pid_t WDmainPid;
uint8_t VID_DnldCell;

void (*ScreenSideWork)() = nullptr;
void (*DriverSlice)(int driver) = PMGR_TheLoop;

namespace {

constexpr const char* kMasterScript = "/opt/tarvel/MasterScript.sh";
constexpr GdiColor kWhite = 0xFFDF;  // the screens' white
constexpr uint16_t kNoModule = 0xFFFF;  // a module identity no sign-on row carries

volatile uint8_t g_driverBusy;  // bit i: the slice of driver i is on the stack
// Ticks of the running slice timer, and the count when the last pass began:
// a tick that came while a pass ran makes the next wait end at once.
volatile sig_atomic_t g_sliceTicks;
sig_atomic_t g_ticksSeen;
uint8_t g_passCounter;          // passes counted for the web HMI start
uint32_t g_passCountedAt;       // free-running count when passes were last counted
bool g_passCountStarted;
bool g_port80ForFault;          // port 80 went to the web HMI server for a faulted screen application
int g_port80Said = -1;          // the holder of port 80 last named on standard error
uint32_t g_cfiStorage[4];       // "CFI_REQUEST": one 4-word message
uint32_t g_cfoStorage[2];       // "CFI_RESPONSE": one 2-word message
uint32_t g_dnldCalls;           // calls of VID_DnldUpdate since the screen opened

bool recoveryActive() { return RecoverMode == 1 && ForceRecoveryDetectFlag == 0; }

// System bits derived from the status register at the start of every pass.
void deriveStatusBits() {
  uint16_t status = SysReg(SR_STATUS);
  SysBitSet(SB_IO_CONFIG_OK, (status & PLC_ST_IO_CONFIG) == 0);
  SysBitSet(SB_NETWORK_OK, (status & PLC_ST_NETWORK) == 0);
  bool forced = UTIL_GetWord(io_force) != 0 || UTIL_GetWord(io_force + 2) != 0;
  SysBitSet(SB_FORCING_ACTIVE, SysBit(SB_FORCING_ENABLED) && forced);
}

// System register 55: the status register without the network bits when the
// network is not configured.
void copyStatus() {
  uint16_t s = SysReg(SR_STATUS);
  if (SysReg(SR_NET_FLAGS) == 0) s &= static_cast<uint16_t>(~PLC_ST_NETWORK);
  SysReg(SR_STATUS_SHOWN) = s;
}

// Web HMI server state, one step. The control thread never waits for the
// web server: the server thread keeps its pass mutex to itself, and what the
// step shares with it (run state, thread and upload flags) is atomic; the
// upload watcher's state is the control thread's own.
void stepWebServer() {
  dravo_check_ftp_state();
  if (PlcReg_IecBound() && Cmd_Downloading) {
    dravo_request_stop();
  } else {
    switch (DravoServerState) {
      case 1:
        if (DravoUpdateNewIp == 1) {
          DravoServerState = 2;
          DravoUpdateNewIp = 0;
        }
        break;
      case 2:
        if (!DravoFtping && !DravoThreadCreated) {
          // The new server takes the address as it is now: a new-address
          // request still set (a card-ready start that went from 1 to 2
          // without passing here) would restart it at once, dropping the
          // clients of its first moments.
          DravoUpdateNewIp = 0;
          dravo_thread_create();  // marks the thread and state 3
        }
        break;
      case 4:
        if (DravoUpdateNewIp == 1) dravo_request_stop();
        break;
      default:
        break;
    }
  }
}

// Starts the maker's master script under a shell whose standard input is a pipe.
void startMasterScript() {
  MasterFilePresent = PLAT_Access(kMasterScript, F_OK);
  if (MasterFilePresent != 0) return;
  PLAT_System("killall MasterScript.sh");
  int fd = PLAT_MasterScriptStart(kMasterScript);
  if (fd == PLAT_MASTER_NO_PIPE) PLAT_LogLimited("start", "pipe: %s", std::strerror(errno));
  else if (fd == PLAT_MASTER_NO_FORK) PLAT_LogLimited("start", "FORK failed");
  MasterScriptPipefd[0] = -1;
  MasterScriptPipefd[1] = fd < 0 ? -1 : fd;
}

// The watchdog-scan thread, started with SIGALRM blocked.
void startWatchdogScan() {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t tid;
  if (pthread_create(&tid, nullptr, WatchdogScan, nullptr) == 0) {
    pthread_setname_np(tid, "WatchdogScan");
    pthread_detach(tid);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Download progress bar geometry.
int16_t barX() { return static_cast<int16_t>((VDR_ScreenWidth() - 295) / 2); }
int16_t barY() { return static_cast<int16_t>((VDR_ScreenHeight() - 43) / 2); }

void paintCell(int k, GdiColor colour) {
  int16_t x = static_cast<int16_t>(barX() + 7 + 36 * k), y = static_cast<int16_t>(barY() + 7);
  GDI_SetPen(pDC, 0, 1, 0);
  GDI_SetFillColor(pDC, colour);
  GDI_Rectangle(pDC, x, y, static_cast<int16_t>(x + 30), static_cast<int16_t>(y + 30));
}

GdiColor litColour() { return SYS_fGrayScale ? 0x0000 : 0x07E0; }

const char* tableName(int type) {
  switch (type) {
    case 0: return "Master Logic";
    case 5: return "I/O Config";
    case 7: return "Graphic Objects";
    case 8: return "String Objects";
    case 9: return "Bitmap Objects";
    case 10: return "Texttbl Objects";
    case 11: return "Fonts";
    case 20: return "Protocols";
    case 21: return "SMS Config";
    case 22: return "Data Log Config";
    case 23: return "CANOpen Config";
    case 24: return "Report Config";
    case 25: return "Recipe Config";
    case 29: return "Login Config";
    case 33: return "Mqtt Config";
    default: return nullptr;
  }
}

}  // namespace

// ---- one pass ----

void The_Loop() {
  g_ticksSeen = g_sliceTicks;
  Can_Isr();
  TimerISR();
  RctISR(0);
  if (!recoveryActive()) ExecutePMGR_Loop();
  deriveStatusBits();
  if (!Sys_AutoLoad && !recoveryActive()) PlcScan();
  OCB_Update();
  if (!Sliced) Cmd_Check();
  Dpram_Service();
  if (SYS_BattTest()) SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_BATTERY);
  else SysReg(SR_STATUS) |= PLC_ST_BATTERY;
  FxpMain(1);
  copyStatus();
  Datagram_Check();
  if (!Sliced) {
    // The slice timer, once armed, keeps running at the slice period: only
    // the screen side (Vint) lets its signal run a nested pass, and between
    // screen sides its tick starts the next pass (MainLoopWait). It stops in
    // mode 0 and while slicing is suppressed.
    if (SysReg(SR_MODE) != 0 && DntTmeSlc == 0) {
      // Marked before arming: a slice that fired first would find Vint 0 and
      // leave the whole screen side unsliced.
      Vint = 1;
      Enable_Interrupt(1);
    } else {
      Enable_Interrupt(0);
    }
    CFM_TheLoop();
    if (PGM_state != 2) PGM_TheLoop();
    if (ScreenSideWork) ScreenSideWork();
    Vint = 0;
    Sliced = 0;
  }
  if (!recoveryActive() && BIS != 2 && Corvane_RuntimeOn()) Corvane_Comm_service();
  EnetMain(Sliced);
  tx_timer_check();
  USBPortMon();
  TickleWatchdogReal();
  ModemCycle();
  if (PowerdownSignal) PowerDown();
}

void MainLoop_NestedPass() {
  // Whoever waits here looks for input: from now on every look asks.
  PLAT_LoopNestedPass();
  The_Loop();
}

void ExecutePMGR_Loop() {
  uint32_t count = UTIL_GetDword(promgr_table + 8);
  if (count == 0 || count > 8) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t version = UTIL_GetWord(promgr_table + 16 + 32 * i + 28);
    if (version <= 314 && Sliced) break;
    uint8_t bit = static_cast<uint8_t>(1u << i);
    if (!(g_driverBusy & bit)) {
      g_driverBusy = static_cast<uint8_t>(g_driverBusy | bit);
      DriverSlice(static_cast<int>(i));
      g_driverBusy = static_cast<uint8_t>(g_driverBusy & ~bit);
    }
    count = UTIL_GetDword(promgr_table + 8);
    if (count > 8) break;
  }
}

void TimerIRQ(int) {
  if (openPageExec == 1) ++ISRCountOnOpenPage;
  // Outside the screen side the tick is only counted: the next pass is due.
  g_sliceTicks = g_sliceTicks + 1;
  if (Vint == 0) return;
  const uint32_t period = SysReg(SR_TIME_SLICE);
  // The interrupted code holds a lock that the pass may need: come back soon.
  if (PLAT_SliceDeferred()) {
    PLAT_SetSliceTimer(period, 1);
    return;
  }
  Sliced = 1;
  tmp_errno = errno;
  PLAT_LoopNestedPass();
  const uint32_t start = FPGA_GetFrt();
  The_Loop();
  // A nested pass that took half a slice or more starts the slice afresh,
  // so the screen side still gets its share between two nested passes: the
  // tick that came meanwhile is dropped, or it would start the next nested
  // pass before the interrupted code ran again (a scan as long as the slice
  // kept the screen side, and the command server after it, from running).
  if (period != 0 && FPGA_GetFrt() - start >= period * 5u) PLAT_RestartSliceTimer(period);
  errno = tmp_errno;
}

void Enable_Interrupt(int on) { PLAT_SetSliceTimer(on == 1 ? SysReg(SR_TIME_SLICE) : 0); }

void* WatchdogScan(void*) {
  for (;;) {
    int left = 0;
    int fd = wdog;
    if (fd >= 0 && PLAT_WdGetTimeLeft(fd, &left) == 0 && left >= 400 && left <= 1000) {
      AutoSaveRegisters();
      // Nothing more to do until the watchdog resets the device.
      PLAT_WaitForever();
    }
    watchdogStModeStatus();
    PLAT_SleepNs(500000000);
  }
}

// ---- messages and screens ----

void VID_DnldMsg(int type) {
  VID_Update();
  const char* name = tableName(type);
  if (!name) return;
  SystemMsg(pDC, "LOADING PROGRAM", name);
  int16_t x = barX(), y = barY();
  GDI_SetPen(pDC, 1, 1, 0);
  GDI_SetFillColor(pDC, GDI_NONE);  // outline only
  GDI_Rectangle(pDC, x, y, static_cast<int16_t>(x + 296), static_cast<int16_t>(y + 44));
  for (int k = 0; k < 8; ++k) paintCell(k, k == 0 ? litColour() : kWhite);
  VID_DnldCell = 0;
  g_dnldCalls = 0;
}

void VID_DnldUpdate() {
  if (++g_dnldCalls % 10 != 0) return;
  TickleWatchdogReal();
  paintCell(VID_DnldCell, kWhite);
  VID_DnldCell = static_cast<uint8_t>((VID_DnldCell + 1) % 8);
  paintCell(VID_DnldCell, litColour());
  VID_WaitUpdate();
  VID_Update();
}

void VID_DnldHalted() {
  SystemMsg(pDC, "DOWNLOAD ABORTED", "Program/Graphics may be invalid");
  PGM_state = 6;
}

void Startup_SelfTestReport() {
  static const struct {
    uint16_t bit;
    const char* line1;
    const char* line2;
  } kItems[] = {
      {PLC_ST_STATIC_RAM, "Static RAM", "Memory Error"},
      {PLC_ST_BOOT_FLASH, "BIOS Flash", "Memory Error"},
      {PLC_ST_ENGINE_FLASH, "Engine Flash", "Memory Error"},
      {PLC_ST_USER_PROGRAM, "User Program", "Memory Error"},
      {PLC_ST_USER_GRAPHICS, "User Graphics", "Memory Error"},
      {PLC_ST_CLOCK_DEFAULT, "Real-Time-Clock", "Default Set"},
      {PLC_ST_IO_CONFIG, "I/O Module", "Config Error"},
      {PLC_ST_DUP_NET_ID, "Duplicate Network ID", "Network Disabled"},
      {PLC_ST_BATTERY, "Battery", "Missing or Low Voltage"},
  };
  if (SysReg(SR_STATUS_SHOWN) != 0) {
    for (const auto& item : kItems) {
      if (!(SysReg(SR_STATUS) & item.bit)) continue;
      TCH_Beep(BEEP_LONG);
      SystemMsg(pDC, item.line1, item.line2);
      Delay(300);
    }
    SystemMsg(pDC, pProduct, "*** Self-Test FAILED ***");
  } else {
    SystemMsg(pDC, pProduct, "*** Self-Test Passed ***");
  }
  SYS_Wait(30);
  TickleWatchdogReal();
}

// The web HMI start counts passes of the device's 10-ms slice. The loop
// sleeps between passes in mode 0, so a pass counts the slices that went by
// since the last one (at least itself); time spent in a download is not
// counted. Past 100 the count wraps as an 8-bit counter, never skipping the
// start.
namespace {
void countPass() {
  constexpr uint32_t kSliceCounts = 100;  // 10 ms in 100-us counts
  const uint32_t now = FPGA_GetFrt();
  if (Cmd_Downloading || !g_passCountStarted) {
    g_passCountedAt = now;
    g_passCountStarted = true;
    if (Cmd_Downloading) return;
  }
  const uint32_t slices = (now - g_passCountedAt) / kSliceCounts;
  g_passCountedAt += slices * kSliceCounts;
  const uint32_t add = slices ? slices : 1;
  if (g_passCounter <= 100 && g_passCounter + add > 100) g_passCounter = 101;
  else g_passCounter = static_cast<uint8_t>(g_passCounter + add);
}
}  // namespace

// ---- the process ----

void MainLoopPass() {
  The_Loop();
  mqttStateLoop();
  if (BIS == 2) return;
  // A faulted screen application gives port 80 to the web HMI server; once
  // the screen application runs again, port 80 goes where the network
  // configuration puts it (a download can end the fault with the
  // configuration already in place).
  if (PGM_state == PGM_FAULTED) {
    DravoHttp = 1;
    g_port80ForFault = true;
  } else if (g_port80ForFault && PGM_state == PGM_RUNNING && Enet_Port80ToPages()) {
    g_port80ForFault = false;
  }
  if (DravoHttp.load() != g_port80Said) {
    g_port80Said = DravoHttp;
    // A table holding no more than the empty default was never downloaded.
    const bool noScreens = NvHdr_Length(vkt_pgm_bl) <= sizeof graph_default;
    PLAT_Log("net", "port 80 (host port %u) goes to %s", PLAT_NetPort(80),
             DravoHttp == 1 ? (!g_port80ForFault ? "the web HMI: no HTTP register pages are configured"
                               : noScreens       ? "the web HMI: no screen program yet"
                                                 : "the web HMI: the screen program is faulted")
                            : "the HTTP register pages");
  }
  if (DravoHttp == 1 && g_passCounter > 100) {
    stepWebServer();
    return;
  }
  countPass();
}

int PanelMain(int argc, char** argv) {
  (void)argv;
  // Open-file limit.
  struct rlimit limit;
  if (PLAT_GetOpenFileLimit(&limit) != 0) {
    // The device's text with the line break its perror printed before the cause.
    PLAT_LogLimited("start", "Failed to get limit..\n: %s", std::strerror(errno));
    return -1;
  }
  limit.rlim_cur = 4096;
  if (PLAT_SetOpenFileLimit(&limit) != 0) {
    PLAT_LogLimited("start", "Failed to set limit..\n: %s", std::strerror(errno));
    return -1;
  }
  PLAT_Init();
  // Lower layers reach the modules above them through hooks set here.
  Seams_Install();
  // Half-written replacements a power cut left on internal flash.
  CfgFiles_RemoveLeftovers();
  // A closed pipe or socket is reported to its writer, never ends the controller.
  PLAT_SetSignalHandler(SIGPIPE, SIG_IGN);
  SIM_RegDumpInit();

  // Hardware, graphics, contexts, timers and queues.
  SYS_HardwareCheck();
  // Without a display the controller still scans and talks; it only says so.
  if (GDI_Init() != 1) PLAT_LogLimited("start", "No display: the frame buffer cannot be used");
  GPIOInit();
  pDC = GDI_GetDisplayDC();
  pMemDC = GDI_CreateDC(0, 1);
  pMem2DC = GDI_CreateDC(0, 4);
  pMem3DC = GDI_CreateDC(0, 5);
  GdiRect all = {0, 0, 32767, 32767};
  GDI_SetClipRect(pDC, &all, nullptr);
  Timer_Init(&fpga_port, 100);
  KEY_Init();
  KEY_SlideInit();

  // Mode of operation; the application and the retained registers.
  BIS = argc;
  if (argc == 2) {
    BootMode = 1;
    RegImage_NotLoaded();
  } else {
    if (argc == 1) PLAT_System("echo 0 > /proc/sys/kernel/printk");
    if (argc > 2) WatchDogDisable = 1;
    BootMode = 0;
    for (int i = 0; i < 10 && !LoadProgram(); ++i) {
    }
    for (int i = 0; i < 10 && !AutoLoadRegisters(); ++i) {
    }
  }
  // Queues, the time slice and the drive-statistics process.
  WDmainPid = PLAT_ProcessId();
  _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, g_cfiStorage, sizeof g_cfiStorage);
  _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, g_cfoStorage, sizeof g_cfoStorage);
  PLAT_SetSignalHandler(SIGALRM, TimerIRQ);
  pid_t stats = PLAT_ForkChild();
  if (stats == 0) {
    // A stored application has opened the IEC event server by now.
    PLAT_CloseInheritedSockets();
    BackTsk();
  }

  // Threads, the master script and the watchdog.
  if (KernelBuildNumber() > 3543) startWatchdogScan();
  VideoPlayStreamInit();
  startMasterScript();
  StartWatchdog();

  // Console, mailbox, FPGA, system services; sign-on.
  TTY_Allocate(pDC);
  Dpram_Init();
  Fpga_Init();
  int forced = SYS_Init(&pProduct, 0);
  SystemMsg(pDC, pProduct, "Self-test Running...");
  SysReg(SR_STATUS) = 0;
  SysReg(SR_PORT_SETUP) = 0;

  // Serial ports and menu options.
  Vcomm_Init();
  SCI0_Init(1);
  SCI2_Init(0);
  SCI3_Init(2);
  SCI4_Init(3);
  SCI1_Init(3);
  SYS_MenuOption(0, (SysReg(SR_OPTIONS) & SR164_GPIO0) ? 1 : 0);
  SYS_MenuOption(1, (SysReg(SR_OPTIONS) & SR164_GPIO1) ? 1 : 0);
  SYS_MenuOption2(SysReg(SR_OCB_PORT));

  // Table check, register file, network, battery, I/O.
  forced = nvram_init(forced, 0, 0);
  if (forced) SaveProgram();
  PlcInit(forced);
  NetConfig();
  TickleWatchdogReal();
  if (!SYS_BattTest()) SysReg(SR_STATUS) |= PLC_ST_BATTERY;
  IoConfig();
  // The sign-on and model name follow the base module in slot 0, known by
  // its identification row (an unknown or empty slot finds no name).
  static char signon[24];
  const int row = IoIdentIndex(IoIdList[0]);
  const uint16_t module = row < 0 ? kNoModule : static_cast<uint16_t>(row);
  Oem_GetSignon(signon, SysReg(SR_MODEL), module);
  pProduct = signon;
  Oem_GetModel(reinterpret_cast<char*>(&SysReg(SR_MODEL_NAME)), SysReg(SR_MODEL), module);
  copyStatus();
  TickleWatchdogReal();

  // Self-test result.
  Startup_SelfTestReport();

  // Auto-load request, command server, media manager, screens.
  if (SysReg(SR_OPTIONS) & SR164_AUTO_LOAD_RUN)
    Sys_AppLoad = (SysReg(SR_STATUS) & PLC_ST_APP_DAMAGED) || NvHdr_Length(ladder_bl) == 2 ? 1 : 0;
  OCB_Open();
  Cmd_Init();
  OCB_Init();
  deriveStatusBits();
  KEY_Flush();
  SysReg(SR_ALARM_SCREEN) = 0;
  SysReg(SR_SYSTEM_SCREEN) = 0;
  SYS_ResetRCBs(2);
  CFM_Open();
  PGM_InitRunCtrl();
  RCT_Init();
  SYS_LoadRCBs(0);
  PGM_state = (SysReg(SR_STATUS) & PLC_ST_USER_GRAPHICS) ? 1 : 4;
  PGM_Create(1);
  PGM_state = 4;

  // The saved run mode.
  uint8_t saved = static_cast<uint8_t>(SysReg(SR_MODE));
  SysReg(SR_MODE) = 0;
  REC_ScreenInit();
  SetPlcMode(saved);
  if (SysReg(SR_MODE) > 1) IoStart();

  // Auto-load-run from media.
  if ((SysReg(SR_OPTIONS) & SR164_AUTO_LOAD_RUN) && Sys_AppLoad == 1 && Sys_AutoLoad == 0) {
    Sys_AutoLoad = 1;
    Sys_ALstmcInited = 0;
    OBJM_DestroyPage();
    SysReg(SR_SYSTEM_SCREEN) = 0;
    SystemMsg(pDC, "Absent/Corrupt User Tables", "Initializing Auto-Load-Run...");
    Delay(200);
  }

  // Video manager, network ID of the installer, FPGA version, leftovers,
  // drives. The web HMI mutexes are initialised statically.
  VIDM_Init();
  if (BootMode) SysReg(SR_NET_ID) = 254;
  SysReg(SR_FPGA_VERSION) = FPGA_GetVer();
  FILE* eof = PLAT_Fopen("/mnt/USB0/EndOfFTP.txt", "r");
  if (eof) {
    std::fclose(eof);
    PLAT_System("rm /mnt/USB0/EndOfFTP.txt");
    PLAT_System("sync");
  }
  Cf_Check(0);
  Cf_Check(2);

  // The main loop.
  for (;;) {
    MainLoopPass();
    SIM_RegDumpService(plc_reg, sizeof plc_reg);
    SimIo_Service();
    MainLoopWait();
  }
}

namespace {
constexpr uint32_t kIdleWaitUs = 50000;  // mode 0: the longest slice period
}  // namespace

uint32_t MainLoopWaitBoundUs() {
  // Outside mode 0 the scan keeps the slice period; in mode 0 nothing asks
  // for a pass before the next timer but what can be waited on.
  uint32_t bound = SysReg(SR_MODE) != 0 ? uint32_t{SysReg(SR_TIME_SLICE)} * 1000u : kIdleWaitUs;
  if (bound == 0) bound = 1000;
  // With the slice timer running its tick ends the wait, a slice period after
  // the last: a tick that came during the pass makes the next pass due now,
  // and the bound only stands in for a tick that was missed.
  if (SysReg(SR_MODE) != 0 && PLAT_SliceTimerPeriodMs() != 0 &&
      PLAT_SliceTimerPeriodMs() == SysReg(SR_TIME_SLICE)) {
    if (g_sliceTicks != g_ticksSeen) return 0;
    bound += bound / 2;
  }
  const uint32_t now = FPGA_GetFrt();
  auto earlier = [&bound](uint32_t countsLeft) {
    uint32_t us = countsLeft * 100u;
    if (countsLeft <= bound / 100u && us < bound) bound = us;
  };
  // Timers that run out later; one whose time is already up needs no wake:
  // its owner sees it on the pass it next looks.
  for (const TimerSlot& t : Timer) {
    if (!t.running) continue;
    uint32_t gone = now - t.start;
    if (gone < t.period) earlier(t.period - gone);
  }
  for (TxTimer* t : TimerPtr) {
    if (!t || !t->active || t->remaining == 0) continue;
    uint64_t due = uint64_t{t->remaining} * 10u, gone = now - t->start;
    if (gone < due) earlier(static_cast<uint32_t>(due - gone));
  }
  for (const RctTimer& t : tmr) {
    if (t.state != 2) continue;
    uint32_t gone = now - t.stamp;
    earlier(t.countsLeft >= gone ? t.countsLeft - gone + 1 : 1);
  }
  return bound;
}

void MainLoopWait() { PLAT_MainLoopWait(MainLoopWaitBoundUs()); }

void MainLoop_ResetState() {
  Sliced = 0;
  Vint = 0;
  BIS = 1;
  PowerdownSignal = 0;
  g_driverBusy = 0;
  g_sliceTicks = 0;
  g_ticksSeen = 0;
  g_passCounter = 0;
  g_passCountStarted = false;
  g_port80ForFault = false;
  g_port80Said = -1;
  DriverSlice = PMGR_TheLoop;
  ScreenSideWork = nullptr;
}
