// Download, upload and verify of application tables.
#include "core/cmd_download.h"

#include "core/plc_scan.h"

uint8_t CmdNetIoConfigUpdated;

void NetIoConfig() {
  if (!CmdNetIoConfigUpdated) return;
  NetConfig();
  IoConfig();
  CmdNetIoConfigUpdated = 0;
}
