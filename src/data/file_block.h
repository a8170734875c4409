// File instructions of the ladder program (opcodes 248-254) and the media
// worker jobs (copy, delete, delete-all, format) they share with the media
// browser.
#pragma once

#include <cstdint>

#include "data/cfm.h"
#include "ladder/lad_routine.h"

// Status values of a file instruction beside the CfmResult codes.
constexpr int16_t FILE_ST_BUSY = -2;
constexpr int16_t FILE_ST_CHANNEL_BUSY = -3;
constexpr int16_t FILE_ST_UNPOWERED = -4;
constexpr int16_t FILE_ST_CMD_FAILED = 5;
constexpr int FILE_CHANNELS = 2;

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

// Frees the file channels; called on the first scan of a program.
void File_Init();
// position points at the opcode; advanced past the instruction. Returns 1 when
// the instruction's status is done.
uint8_t File_Access(LadderPos* position, uint8_t rung);
// The IEC copy and delete blocks: the instruction image (16-bit 249 copy or
// 253 delete, 16-bit channel, 32-bit status address, copy only a 32-bit 0,
// then each name as a 32-bit length in 16-bit words and its text) held in the
// block's instance, whose address owns the channel; the status goes to
// *status. Same answer as File_Access.
uint8_t File_AccessImage(const uint8_t* image, uint32_t bytes, uint8_t power, int32_t* status);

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
// 1 when an entry of the host directory other than "." and ".." matches the
// pattern after upper-casing.
int AnyFilePresentWithSuchPattern(const char* hostDir, const char* pattern);
// 1 when the host directory cannot be opened or holds only "." and "..".
int isDirectoryEmpty(const char* hostDir);
