// PLC scan and run modes.
#include "core/plc_scan.h"

#include "core/plc_reg.h"

uint8_t OLPMode;

// Mode change: the fault mask admits only mode 3; values above 4 are ignored.
void SetPlcMode(uint8_t mode) {
  if ((SysReg(4) & 0x090F) && mode != 3) mode = 0;
  if (mode > 4) return;
  if (mode != 2) OLPMode = 0;
  SysReg(5) = mode;
}

void Plc_NetInit() {}

// Until the I/O configuration check is built: nothing to compare.
int IoConfig() { return 0; }

void NetConfig() { Plc_NetInit(); }
