// Hooks of this group of lower modules, filled at start-up.
#include "core/run/seams.h"

#include "comm/canopen.h"
#include "comm/ocb.h"
#include "comm/pmgr.h"
#include "comm/talk.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_download.h"
#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/regs/reg_operand.h"
#include "core/regs/sys_reg.h"
#include "core/run/fault.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/services/sys_services.h"
#include "core/tables/mac_id.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/sys_update.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "iec/corvane_bind.h"
#include "iec/t5_reg_backup.h"
#include "ladder/lad_decode.h"
#include "net/dpr.h"
#include "net/enet.h"
#include "platform/platform.h"
#include "sysscreens/menu.h"
#include "webhmi/dravo.h"

namespace {

void installRegisters() {
  Corvane_InstallRegPort();

  PlcRegHooks reg{};
  reg.onlineChange = [] { return OLPMode != 0; };
  reg.screenSize = [](int* w, int* h) {
    *w = VDR_ScreenWidth();
    *h = VDR_ScreenHeight();
  };
  PlcReg_SetHooks(reg);

  RegLinkHooks link{};
  link.netConfig = [](int iface, RegLinkNetConfig* out) {
    DprConfiguration& c = Dpr_Configuration[iface];
    *out = {&c.ipAddress, &c.subnetMask, &c.gateway, &c.dnsServer,
            &c.dhcpEnabled, &c.protocolEnables, &c.addressOptions, &c.serviceOptions};
    return true;
  };
  link.webRunning = [] { return DravoServerState == DRAVO_STATE_RUNNING; };
  link.webUserLoggedIn = [] { return Dravo_UserLoggedIn() != 0; };
  link.alarmSample = [](uint32_t address, uint32_t bits) {
    dpram.sampleAddress = address;
    dpram.sampleBits = bits;
  };
  RegLink_SetHooks(link);

  SysReg_OnWrite(5, [](uint32_t v) { SetPlcMode(static_cast<uint8_t>(v)); });
  SysReg_OnWrite(29, [](uint32_t) { Plc_NetInit(); });
  SysReg_OnWrite(30, [](uint32_t) { Plc_NetInit(); });
  SysReg_OnWrite(34, [](uint32_t v) { Cmd_PortInit(static_cast<uint8_t>(v)); });
  SysReg_OnWrite(180, [](uint32_t v) { PGM_SetPopupMode(static_cast<int>(v)); });
  SysReg_OnWrite(183, [](uint32_t v) { TCH_BeepEnable(static_cast<int>(v)); });
  SysReg_OnWrite(185, [](uint32_t v) { TCH_ScreenSaver(static_cast<int>(v)); });
  SysReg_OnWrite(186, [](uint32_t v) { TCH_ScreenSaver(static_cast<int>(v)); });
}

// A start-up dialog runs its own small loop: the timers tick, keys and
// touches reach the dialog, and it is drawn until the operator answered.
void askAtStartUp(bool fullScreen, int dialog) {
  KEY_Init();
  OBJM_CreatePopup(pDC, fullScreen ? dialogFullObj : dialogObj, SetLoadState, dialog);
  // The dialog is removed here, as these dialogs do not remove themselves.
  while (!popupDone) {
    TimerISR();
    KEY_Check(OBJM_Keypress);
    OBJM_Update(pDC);
    // Waits for a touch or the next tick between passes, as the main loop
    // does: the dialog may stand for hours with nobody to answer it.
    if (!popupDone) PLAT_MainLoopWait(10000);
  }
  OBJM_DestroyPopup(pDC);
}

void installTables() {
  MacId_OnSet(Etn_SetMacId);

  NvHooks nv{};
  // The program's operand mode holds from now: a program put in place while
  // the controller runs (an on-line change, the stored one taken back) has
  // no first scan to take it, and the decoded form is built for it.
  nv.ladderKnown = [] {
    RegTokLen_16b = NV_Operands16b() ? 1 : 0;
    LadDecode_Install();
  };
  nv.stopProgram = [] { SetPlcMode(0); };
  nv.netTablesReset = Plc_NetInit;
  NV_SetHooks(nv);

  ProgramImageHooks program{};
  program.iecAbsent = [] {
    IoConfig();
    Corvane_SetRuntime(0);
  };
  program.iecLoaded = [] {
    T5_init = 0;
    Corvane_SetRuntime(1);
    Corvane_init();
    // An application the runtime refuses is no program the controller can
    // run: the user-program fault keeps every mode but 3 away until a new
    // program is downloaded (the runtime logged why).
    if (Corvane_InitRefused()) {
      SysReg(SR_STATUS) |= PLC_ST_USER_PROGRAM;
      if (SysReg(SR_MODE) != PLC_MODE_IDLE && SysReg(SR_MODE) != PLC_MODE_RUN_ANY) SetPlcMode(PLC_MODE_IDLE);
    }
    J1939_init_start = 1;
    CmdNetIoConfigUpdated = 1;
    NetIoConfig();
    J1939_init_start = 0;
  };
  program.iecStop = [] {
    __Exit();
    ClearCorvaneFlags(0);
  };
  program.iecDiscard = [] { DeleteCorvaneProgram(); };
  program.ladderLoaded = [] {
    nv_get_features();  // the program's own feature word and operand mode; decodes it
    Talk_ProgramChanged();  // the Modbus instructions' operands moved with the program
  };
  ProgramImage_SetHooks(program);

  BkpHooks bkp{};
  bkp.beepOff = [] { TCH_BeepOvrd(0); };
  bkp.closeScreen = [] { VDR_Close(pDC); };
  bkp.iecStore = t5_reg_store_backup;
  bkp.iecLoad = t5_reg_load_backup;
  BKP_SetHooks(bkp);

  RegImageHooks image{};
  image.askOperator = askAtStartUp;
  image.iecRetainDelete = [] { DelCorvaneRetentiveFile(); };
  RegImage_SetHooks(image);
}

void installServices() {
  SysServicesHooks sys{};
  sys.faultInstall = Fault_Install;
  sys.menuReset = MENU_ResetState;
  sys.displayStarted = [] {
    cfi_state = 0;
    cfdl_state = 0;
    PMGR_GetDrvInfo(SYS_DrvInfo, 4);
  };
  sys.defaultPort = OCB_DfltPortChange;
  SYS_SetHooks(sys);

  CF_OnFormatting([] { return RmFormatOpsThreadId != 0; });
}

}  // namespace

void Seams_InstallCore() {
  installRegisters();
  installTables();
  installServices();
}
