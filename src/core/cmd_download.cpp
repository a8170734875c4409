// Download, upload and verify of application tables.
#include "core/cmd_download.h"

#include "core/plc_scan.h"

uint8_t CmdNetIoConfigUpdated;
uint8_t Cmd_SS_Info[CMD_SS_INFO_SIZE];

void NetIoConfig() {
  if (!CmdNetIoConfigUpdated) return;
  NetConfig();
  IoConfig();
  CmdNetIoConfigUpdated = 0;
}
