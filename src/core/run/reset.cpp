// The top layer knows every module: it resets them all, in one place.
#include "core/files/fx_layer.h"
#include "core/run/reset.h"

#include "comm/at_cmd.h"
#include "comm/canopen.h"
#include "comm/gsmgprs.h"
#include "comm/modapi.h"
#include "comm/modbus.h"
#include "comm/modem.h"
#include "comm/net_start.h"
#include "comm/ocb.h"
#include "comm/pmgr.h"
#include "comm/sms.h"
#include "comm/talk.h"
#include "core/base/run_state.h"
#include "core/files/cf_api.h"
#include "core/files/cf_csv.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_download.h"
#include "core/protocol/fxp.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/regs/sys_reg.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/run/power_down.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "core/tables/mac_id.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "core/tables/text_views.h"
#include "data/alarm.h"
#include "data/cfm.h"
#include "data/fw_update.h"
#include "data/mcmd.h"
#include "data/pgm_file.h"
#include "data/pgm_sections.h"
#include "data/recipe.h"
#include "data/scan_services.h"
#include "data/sys_update.h"
#include "data/trendlog.h"
#include "data/trendread.h"
#include "devices/char_timer.h"
#include "devices/fpga.h"
#include "devices/fpga_config.h"
#include "devices/io_api.h"
#include "devices/key_queue.h"
#include "devices/pxp.h"
#include "devices/sci.h"
#include "devices/soc_bus.h"
#include "devices/stills.h"
#include "devices/touch.h"
#include "devices/usb_serial.h"
#include "devices/vcomm.h"
#include "devices/vdr.h"
#include "devices/video_player.h"
#include "graphics/display.h"
#include "graphics/gdi_arc.h"
#include "graphics/gdi_dc.h"
#include "graphics/tty.h"
#include "hmi/objects/graph.h"
#include "hmi/objects/key.h"
#include "hmi/objects/note.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "iec/t5_log.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ladder/lad_decode.h"
#include "ladder/lad_pid.h"
#include "ladder/ladder.h"
#include "net/enet.h"
#include "net/mqtt.h"
#include "sysscreens/browser.h"
#include "sysscreens/login.h"
#include "sysscreens/menu.h"
#include "sysscreens/usrmgr.h"
#include "webhmi/dravo.h"

void Panel_ResetState() {
  // Threads of their own first: nothing may run on while the rest is cleared.
  dravo_ResetState();
  VIDPS_ResetState();
  // The register file, the tables and the services.
  PlcReg_ResetState();
  RegLink_ResetState();
  SysReg_ResetState();
  ProgramImage_ResetState();
  TextViews_ResetState();
  LadDecode_ResetState();
  Ladder_ResetState();
  PID_Reset();
  RTC_ResetState();
  RegImage_ResetState();
  MacId_ResetState();
  NV_ResetState();
  SYS_ResetState();
  BKP_ResetState();
  // A program-file connection, then the command client under it, give the
  // programming port back out of intercept mode while its record and driver
  // still stand.
  PGM_FileReset();
  MCMD_ResetState();
  // The scan, the loop and the command server.
  PlcScan_ResetState();
  NetStart_ResetState();
  MainLoop_ResetState();
  RunState_ResetState();
  Display_ResetState();
  Cmd_ResetState();
  CmdDownload_ResetState();
  CmdRegister_ResetState();
  // The protocols on the serial ports; the drivers give their reservations back.
  PMGR_Reset();
  OCB_ResetState();
  AT_ResetState();
  GSMGPRS_ResetState();
  SMS_ResetState();
  Modem_ResetState();
  Talk_ResetState();
  MOD_ResetState();
  ModApi_ResetState();
  CANOpen_ResetState();
  // The network services and their shared configuration; the IEC runtime
  // lets go of the serial descriptors it borrowed.
  mqtt_Reset();
  Enet_Reset();
  Corvane_Reset();
  T5VMLog_ResetSys();
  // The serial ports once nobody uses them: records, the USB port, SCI0..SCI3
  // (before the character timers they give back).
  Vcomm_ResetState();
  SCI4_ResetState();
  SCI_ResetState();
  // The SoC window and its drivers; the FPGA closes its SPI channel first.
  Fpga_ResetState();
  FpgaConfig_ResetState();
  GPIO_ResetState();
  SocBus_ResetState();
  TCH_ResetState();
  KEY_ResetState();
  VIDM_ResetState();
  RCT_ResetState();
  IoApi_ResetState();
  // The display: the frame buffer (it stops the composing engine it uses),
  // then the engine, the contexts on its pages and what draws on them.
  VDR_ResetState();
  PXP_ResetState();
  GDI_ResetState();
  GDI_ArcResetState();
  TTY_ResetState();
  // Media, logs and the screens.
  Recipe_ResetState();
  CFM_ResetState();
  FW_Reset();
  SYS_UpdateReset();
  CF_CsvResetState();
  // The file transfer closes its file before the file layer lets go of the drives.
  Fxp_ResetState();
  CF_ResetState();
  Fx_Reset();
  TrendLog_ResetState();
  TrendRead_ResetState();
  GRAPH_ResetState();
  ALOG_ResetState();
  ALM_ResetState();
  ASCKPD_ResetState();
  EDIT_ResetState();
  KPAD_ResetState();
  RSPop_ResetState();
  TRDPop_ResetState();
  KEY_ImageResetState();
  NOTE_Reset();
  OBJM_ResetState();
  PGM_ResetState();
  PgmSections_ResetState();
  ALRM_ResetState();
  ScanServices_ResetState();
  MENU_ResetState();
  MB_ResetState();
  LOGIN_ResetState();
  USRMGR_ResetState();
  BkRstr_ResetState();
  BOOT_ResetState();
  CALTCH_ResetState();
  CFD_ResetState();
  Clone_ResetState();
  WIFI_ResetState();
  T5PfbCtl_ResetState();
}
