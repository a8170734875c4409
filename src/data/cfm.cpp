// Media-file manager.
#include "data/cfm.h"

#include <cstdio>

alignas(8) uint8_t dnld_image[DNLD_IMAGE_SIZE];
uint32_t removeSafe;
uint8_t Sys_AutoLoad;
pthread_t RmFormatOpsThreadId, RmCopyOpsThreadId, RmDeleteOpsThreadId, RmDelFromObjOpsThreadId,
    RmDelAllOpsThreadId;
int CopyRet, DeleteRet;
uint8_t RmBlockDataCopy[RM_BLOCK_SIZE], RmBlockDataDelete[RM_BLOCK_SIZE];
uint8_t Sys_AppLoad, Sys_ALstmcInited;

void CFM_Open() {}
void CFM_TheLoop() {}
int CFM_IsBlkReady(int) { return 1; }

// Until the media manager exists no request can be queued.
int CFM_LoadReq(int, int, int, uintptr_t, uintptr_t) { return 0; }

int CFM_PollReq(int, uint16_t* result) {
  if (result) *result = 97;
  return 4;
}

void MakeErrStr(int result, char* textOut) {
  if (textOut) std::sprintf(textOut, "Error %d", result);
}

uint32_t Sys_CFinitTime;

namespace {
int g_dmemCorrupt;
}  // namespace

// The media state machine of the screen pass comes with the mailbox hooks.
void CFM_Init() {}
void CFM_Update() {}
int CFM_IsDmemCorrupt() { return g_dmemCorrupt; }
void CFM_SetDmemCorrupt(int on) { g_dmemCorrupt = on; }
