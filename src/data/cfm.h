// Media-file manager: executes media requests on the file API.
#pragma once

#include <cstdint>
#include <pthread.h>

constexpr uint32_t DNLD_IMAGE_SIZE = 6291456;
extern uint8_t dnld_image[DNLD_IMAGE_SIZE];
extern uint32_t removeSafe;
extern uint8_t Sys_AutoLoad;
extern pthread_t RmFormatOpsThreadId, RmCopyOpsThreadId, RmDeleteOpsThreadId,
    RmDelFromObjOpsThreadId, RmDelAllOpsThreadId;
extern int CopyRet, DeleteRet;
// Request blocks of the media copy and delete workers.
constexpr int RM_BLOCK_SIZE = 1030;
extern uint8_t RmBlockDataCopy[RM_BLOCK_SIZE], RmBlockDataDelete[RM_BLOCK_SIZE];
// Automatic load of the application from media: requested, state machine reset.
extern uint8_t Sys_AppLoad, Sys_ALstmcInited;

void CFM_Open();
void CFM_TheLoop();
int CFM_IsBlkReady(int client);
int CFM_LoadReq(int client, int slot, int request, uintptr_t argument1, uintptr_t argument2);
int CFM_PollReq(int client, uint16_t* result);
void MakeErrStr(int result, char* textOut);
// Count of answered media requests since start-up.
extern uint32_t Sys_CFinitTime;
// Screen-pass hooks of the media manager and the download-buffer overwritten flag.
void CFM_Init();
void CFM_Update();
int CFM_IsDmemCorrupt();
void CFM_SetDmemCorrupt(int on);
