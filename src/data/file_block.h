// File instructions (opcodes 248-254: the ladder's, decoded by File_Access in
// ladder/lad_media.h, and the IEC copy and delete blocks) on their two
// channels, and the media worker jobs (copy, delete, delete-all, format) they
// share with the media browser.
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"
#include "data/cfm.h"
#include "data/dpram.h"

// Status values of a file instruction beside the CfmResult codes.
constexpr int16_t FILE_ST_BUSY = -2;
constexpr int16_t FILE_ST_CHANNEL_BUSY = -3;
constexpr int16_t FILE_ST_UNPOWERED = -4;
constexpr int16_t FILE_ST_CMD_FAILED = 5;
constexpr int FILE_CHANNELS = 2;

// The file instructions' opcodes; copy and delete are the worker's job kinds too.
constexpr uint16_t FILE_OP_CSV_ITEMS = 248;
constexpr uint16_t FILE_OP_COPY = 249;
constexpr uint16_t FILE_OP_CSV_READ = 250;
constexpr uint16_t FILE_OP_CSV_WRITE = 251;
constexpr uint16_t FILE_OP_RENAME = 252;
constexpr uint16_t FILE_OP_DELETE = 253;
constexpr uint16_t FILE_OP_FORMAT = 254;

// Worker request record layout (RM_BLOCK_SIZE bytes).
constexpr int RM_KIND = 0;          // 16-bit RM_JOB_*
constexpr int RM_SOURCE = 2;        // device path, 512 bytes
constexpr int RM_DEST = 514;        // device path, 512 bytes
constexpr int RM_WILDCARD = 1026;
constexpr int RM_DRIVE = 1027;      // format: drive number
constexpr int RM_DRIVE_MASK = 1028; // drives the job occupies
constexpr int RM_PATH_SIZE = 512;
constexpr uint8_t RM_MASK_A = 4;
constexpr uint8_t RM_MASK_B = 2;
constexpr uint16_t RM_JOB_COPY = 249;
constexpr uint16_t RM_JOB_DELETE = 253;
constexpr uint16_t RM_JOB_DELETE_DIR = 4;
constexpr uint16_t RM_JOB_DELETE_ALL = 5;
constexpr uint16_t RM_JOB_FORMAT = 254;

extern uint8_t RmBlockDataDelAll[RM_BLOCK_SIZE], RmBlockDataDelFromObj[RM_BLOCK_SIZE],
    RmBlockDataFormat[RM_BLOCK_SIZE];
extern int DelAllRet, FormatRet;

constexpr int FILE_NAME_ROOM = RM_PATH_SIZE;

// Everything an instruction's record says, read at its scan.
struct FileInsn {
  const void* opcode;    // owner identity: the opcode or the block's image
  int32_t* iecStatus;    // an IEC block's status, else the register pair at status
  uint16_t op;           // FILE_OP_*
  uint32_t channel;
  PlcRegAddr status;
  char name[FILE_NAME_ROOM], second[FILE_NAME_ROOM];
  DpramFileReq request;  // CSV forms: the mailbox request
  bool csvRead;
  uint32_t bitAddress;   // single-bit read: its register bit
  // 248 read form.
  PlcRegAddr resetBit, indexReg;
  uint32_t perRecord;
  uint16_t firstIndex;
};

// Frees the file channels; called on the first scan of a program.
void File_Init();
// One scan of a decoded instruction on its channel: starts it on a free
// channel (refuse, when not 0, is the status it gets instead), polls it while
// it owns the channel, frees the channel when power goes. Writes the status
// (pair) and returns 1 when the status is 0 (done).
uint8_t File_Run(FileInsn& insn, uint8_t power, int16_t refuse);
// A name of at most max bytes, ending early at its terminator, into out
// (FILE_NAME_ROOM bytes; longer names are cut).
void File_CopyName(char* out, const uint8_t* text, uint32_t max);
// The IEC copy and delete blocks: the instruction image (16-bit 249 copy or
// 253 delete, 16-bit channel, 32-bit status address, copy only a 32-bit 0,
// then each name as a 32-bit length in 16-bit words and its text) held in the
// block's instance; the channel is owned by `owner` (null: the image's
// address); the status goes to *status. Same answer as File_Run.
uint8_t File_AccessImage(const uint8_t* image, uint32_t bytes, uint8_t power, int32_t* status,
                         const void* owner = nullptr);

// Body of the detached worker thread; request is one of the RmBlockData records.
void* RMBlockThreadFunc(void* request);
// Starts the worker on a filled record, detached, with SIGALRM and SIGPIPE
// blocked; the handle goes to *handle. False when the thread cannot start.
bool RMBlock_Start(uint8_t* record, pthread_t* handle);
// Drives (RM_MASK_*) the running jobs occupy.
uint8_t RMBlock_BusyDrives();
// Drives one job record occupies (0 when its job is not running).
uint8_t RMBlock_Mask(const uint8_t* record);
// Stops the copy and delete jobs of the file instructions that occupy a drive
// of the mask, signalling only their own children; their results become result.
void RMBlock_StopOn(uint8_t mask, int result);

// Pattern helpers.
void StrUpper(char* text);
// 1 when name matches pattern ('?' exactly one character, '*' any run).
int TestForMatchingFilename(const char* pattern, const char* name);
// 1 when an entry of the device directory other than "." and ".." matches
// the pattern after upper-casing.
int AnyFilePresentWithSuchPattern(const char* dir, const char* pattern);
// 1 when the device directory cannot be opened or holds only "." and "..".
int isDirectoryEmpty(const char* dir);
