// Protocol-driver manager.
#pragma once

struct PmgrDrvInfo {
  char name[32];
  char version[16];
};

void PMGR_TheLoop(int driver);
void PMGR_Scan();
void PMGR_Start();
void PMGR_Stop();
void PMGR_GetDrvInfo(PmgrDrvInfo* records, int count);
// The dynamic scan lists of the page on display (8 descriptors), or null.
void PMGR_LoadDynamicScanListInfo(const void* descriptors);
