// Media-file manager: executes media requests on the file API.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "core/services/tx_api.h"

// "CFI_REQUEST" and "CFI_RESPONSE": the media requests of the screen side and
// their answers, created at start-up.
extern TxQueue qcb_cfi, qcb_cfo;

constexpr uint32_t DNLD_IMAGE_SIZE = 6291456;
extern uint8_t dnld_image[DNLD_IMAGE_SIZE];
extern uint32_t removeSafe;
extern uint8_t Sys_AutoLoad;
// Set by the recovery screen's "AUTO LOAD": load the application from media.
extern uint8_t Sys_ManualLoadKey;
extern pthread_t RmFormatOpsThreadId, RmCopyOpsThreadId, RmDeleteOpsThreadId,
    RmDelFromObjOpsThreadId, RmDelAllOpsThreadId;
extern int CopyRet, DeleteRet;
// Request blocks of the media copy and delete workers.
constexpr int RM_BLOCK_SIZE = 1030;
extern uint8_t RmBlockDataCopy[RM_BLOCK_SIZE], RmBlockDataDelete[RM_BLOCK_SIZE];
// Automatic load of the application from media: requested, state machine reset.
extern uint8_t Sys_AppLoad, Sys_ALstmcInited;

// One client's request block: at most one request at a time.
struct CfmClient {
  int32_t state;      // CFM_STATE_*
  uint32_t slot;      // media slot: 0 A:, 1 B:, 2 internal flash
  uint32_t op;        // CfmOp
  uintptr_t argument1, argument2;
  int32_t result;     // CfmResult of the answer
};

constexpr int CFM_CLIENTS = 14;
// Block states.
constexpr int32_t CFM_STATE_IDLE = 0;
constexpr int32_t CFM_STATE_QUEUED = 1;
constexpr int32_t CFM_STATE_SENT = 2;
constexpr int32_t CFM_STATE_DONE = 4;
constexpr int32_t CFM_STATE_ORPHAN = 5;     // answer without request
constexpr int32_t CFM_STATE_CANCELLED = 6;  // cancelled in flight
// CFM_PollReq answers.
constexpr int CFM_PENDING = 2;
constexpr int CFM_COMPLETE = 4;
// Results the manager produces itself.
constexpr int CFM_MSG_LOST = 97;            // "Media task msg lost"
constexpr int CFM_SUSPENDED = 6;            // "Operation Suspended"
constexpr int CFM_SUSPENDING = 7;           // "WAIT - Suspending CF"

// Operations (CfmOp).
enum CfmOp : uint32_t {
  CFM_OP_OPEN = 0,
  CFM_OP_READ = 1,
  CFM_OP_WRITE = 2,
  CFM_OP_CLOSE = 3,
  CFM_OP_RENAME = 4,
  CFM_OP_DELETE = 5,
  CFM_OP_FORMAT = 6,
  CFM_OP_MKDIR = 7,
  CFM_OP_RMDIR = 8,
  CFM_OP_CHDIR = 9,
  CFM_OP_LIST = 10,
  CFM_OP_DELETE_LISTED = 11,
  CFM_OP_STATUS = 12,
  CFM_OP_SPACE = 13,
  CFM_OP_CSV_READ = 14,
  CFM_OP_CSV_WRITE = 15,
  CFM_OP_PGM_HEADER = 16,
  CFM_OP_PGM_VALIDATE = 17,
  CFM_OP_PGM_LOAD = 18,
  CFM_OP_PGM_RELEASE = 19,
  CFM_OP_PGM_SAVE = 20,
  CFM_OP_SAVE_CAPTURE = 21,
  CFM_OP_READ_IMAGE = 22,
  CFM_OP_COPY = 23,
  CFM_OP_WAIT = 24,
  CFM_OP_RECIPE = 25,
  CFM_OP_NOTHING = 26,
  CFM_OP_FW_LIST = 27,
  CFM_OP_MAIL_LIST = 28,  // the e-mail area's listing, into its own table
};

extern CfmClient* pUpdtCFCB;
extern CfmClient* pDpramCFCB;
extern CfmClient* pLoggerCFCB;
extern CfmClient* pDirCFCB;
extern CfmClient* pVidCFCB;
extern CfmClient* pReportCFCB;
extern CfmClient* pRecipeCFCB;
extern CfmClient* pAlarmCFCB;
extern CfmClient* pEmailCFCB;
extern CfmClient* pTrendCFCB;
extern CfmClient* pTrendReadCFCB;
extern CfmClient* pDravoTrendReadCFCB;
extern CfmClient* pDBGLoggerCFCB;
extern CfmClient* pLoadSDFirmwareCFCB;

// Media counters and state kept by CFM_Update.
struct CfmCounters {
  uint32_t freeKb, totalKb;
  int32_t status;
  uint32_t writes;   // media writes posted
  uint32_t spare;
};
extern CfmCounters cfm;

// Filled by CFM_GetParm.
struct CfmMediaParm {
  uint32_t freeKb, totalKb;
  int32_t status;
  uint32_t writes;
  int32_t selector;  // 0 A:, 1 B:, 2 internal flash
};

void CFM_Open();
// Back to before CFM_Open: no media state kept, every client block idle, no
// load request or start-up count, no media operation thread recorded.
void CFM_ResetState();

// What the media manager asks of higher modules; installed at start-up, a
// null hook does nothing (a file name's page number then reads 0).
struct CfmHooks {
  uint16_t (*currentPage)();  // the screen shown, for "%p" in file names
  void (*cardLost)();         // the media status check failed: the web HMI on the card stops
  void (*cardReady)();        // it succeeded: a stopped web HMI may start again
};
void CFM_SetHooks(const CfmHooks& hooks);
void CFM_TheLoop();
void CFM_LoadReq(CfmClient* block, int slot, uint32_t op, uintptr_t argument1, uintptr_t argument2);
// CFM_COMPLETE with *result stored, or CFM_PENDING.
int CFM_PollReq(CfmClient* block, int32_t* result);
void CFM_CancelReq(CfmClient* block);
int CFM_IsBlkReady(CfmClient* block);
int CFM_IsAllHalted();
// The display text of a result code, written into textOut (64 bytes).
void MakeErrStr(int result, char* textOut);
// Count of answered media requests since start-up.
extern uint32_t Sys_CFinitTime;

// Mailbox hooks: 0 refused (safe removal pending), 1 accepted.
int CFM_LoadDpramReq();
int CFM_LoadLoggerReq();
int CFM_LoadReportReq();
int CFM_LoadRecipeReq();
int CFM_LoadAlarmReq();
int CFM_LoadEmailReq();
int CFM_LoadTrendReq();
int CFM_LoadTrendReadReq();
int CFM_DravoLoadTrendReadReq();
int CFM_LoadDBGLoggerReq();

// Screen-pass hooks of the media manager and the download-buffer overwritten flag.
void CFM_Init();
void CFM_Update();
int CFM_GetParm(CfmMediaParm* parm);
int CFM_LoadSelect(const char* name);
// Expands the meta fields of a name held in a buffer of DPRAM_FILE_PATH_SIZE
// bytes (at most 511 characters result).
void ConvertMeta(char* name);
const char* StripEndSpaces(const char* text);
void CFM_ClearSafe();
int CFM_IsDmemCorrupt();
void CFM_SetDmemCorrupt(int on);
void CFM_LoadPgmException();
void CFM_LoadDatException();
