// Media-file manager.
#include "data/cfm.h"

#include <cstdio>
#include <cstring>

#include "core/files/cf_api.h"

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
  if (!textOut) return;
  // Texts of the file API's results; other codes by number.
  static const struct {
    int code;
    const char* text;
  } kTexts[] = {
      {CF_BAD_FORMAT, "Bad Format"},
      {CF_NOT_PRESENT, "Media Card Not Present"},
      {CF_INITIALIZING, "Media Card Initializing"},
      {CF_NO_FILE, "Specified file doesn't exist."},
      {CF_BAD_FILE, "Bad file."},
      {CF_FILE_OPEN, "Attempt to del/ren open file."},
      {CF_EXISTS, "Specified file already exists."},
      {CF_FORMATTING, "Formatting...please wait"},
      {CF_INVALID, "Invalid argument."},
      {CF_WRITE_FAILED, "Attempt to write failed."},
      {CF_DIR_CORRUPT, "Directory structure corrupt. "},
      {CF_READ_PAST, "Attempt to read past file."},
  };
  for (const auto& t : kTexts) {
    if (t.code == result) {
      std::strcpy(textOut, t.text);
      return;
    }
  }
  std::sprintf(textOut, "Error %d", result);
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
