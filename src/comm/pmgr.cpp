// Protocol-driver manager. No driver is loaded until the manager is built.
#include "comm/pmgr.h"

#include <cstring>

void PMGR_TheLoop(int) {}
void PMGR_Scan() {}
void PMGR_Start() {}
void PMGR_Stop() {}

void PMGR_GetDrvInfo(PmgrDrvInfo* records, int count) {
  for (int i = 0; records && i < count; ++i) std::memset(&records[i], 0, sizeof records[i]);
}

// Loaded drivers keep no per-screen scan lists until the driver manager does.
void PMGR_LoadDynamicScanListInfo(const void*) {}
