// File-service mailbox between scan-time producers and the media side.
// Each area is owned by one side at a time through its two toggle bytes: idle
// while request equals acknowledge; a poster fills an idle area and flips the
// request; the server stores the result and then sets acknowledge = request.
// The mailbox stays inside the process, so its argument words hold native
// pointers; the file-operation area refers to its own buffers.
#pragma once

#include <cstdint>

#include "core/files/cf_csv.h"  // DpramFileReq
#include "platform/platform.h"

struct CfFile;

struct DpramToggle {
  uint8_t request;
  uint8_t acknowledge;
};

// Sub-operations of a client area.
enum DpramSubOp : uint8_t {
  DPRAM_SUB_STATUS = 0,
  DPRAM_SUB_SPACE = 1,
  DPRAM_SUB_MKDIR = 2,
  DPRAM_SUB_OPEN = 3,
  DPRAM_SUB_WRITE = 4,
  DPRAM_SUB_CLOSE = 5,
  DPRAM_SUB_READ = 6,
  DPRAM_SUB_LIST = 7,
};

// Operations of the file-operation area.
enum DpramFileOp : uint8_t {
  DPRAM_OP_READ = 0,
  DPRAM_OP_WRITE = 1,
  DPRAM_OP_RENAME = 2,
  DPRAM_OP_DELETE = 3,
  DPRAM_OP_FORMAT = 4,
  DPRAM_OP_COPY = 5,
};

// One producer's area. Word meanings follow the sub-operation: open {file,
// path, flags}, write {file, data, length, written count}, read {file, buffer,
// size, count read}, close {file}, make directory {path}, space {total, free}.
struct DpramClientArea {
  DpramToggle toggle;
  uint8_t subOp;
  uint8_t slot;      // 0 A:, 1 B:
  int32_t result;    // CfmResult once served
  uintptr_t word[4];
};

// Path rooms, terminator and any appended ".csv" included.
constexpr int DPRAM_READ_PATH_ROOM = 212;
constexpr int DPRAM_WRITE_PATH_ROOM = 200;
constexpr int DPRAM_FIRST_NAME_ROOM = 248;
constexpr int DPRAM_DELETE_NAME_ROOM = 252;
constexpr int DPRAM_SECOND_NAME_ROOM = 512;
constexpr int DPRAM_SAMPLE_BYTES = 256;
constexpr uint32_t DPRAM_ITEMS_SIZE = 65536;
constexpr uint8_t DPRAM_POLL = 0x80;           // flag of the CF_Dpram calls: poll only
constexpr uint8_t DPRAM_PROBE_FREE = 0;
constexpr uint8_t DPRAM_PROBE_OWNED = 2;

struct DpramFileArea {
  DpramToggle toggle;
  uint8_t op;        // DpramFileOp
  uint8_t slot;
  int32_t result;
  DpramFileReq request;                   // data -> data buffer, done -> done
  uint32_t done;
  char name[DPRAM_FILE_PATH_SIZE];        // first name of rename, copy, delete
  // Item table and names of an item request (the whole ladder instruction,
  // whose length is 16 bits): kept with the request, which the media side
  // may run after the program that held them was replaced.
  uint8_t items[DPRAM_ITEMS_SIZE];
};

struct DpramMailbox {
  // Register sampling for the alarm manager.
  DpramToggle sample;
  uint32_t sampleAddress;                 // PlcRegAddr; 0 = nothing to sample
  uint32_t sampleBits;
  uint8_t sampled[DPRAM_SAMPLE_BYTES];
  uint8_t fileData[DPRAM_FILE_DATA_SIZE]; // file-operation data; second names
  // Programming-port probe.
  DpramToggle probe;
  uint8_t probeNetId;
  uint8_t probeResult;
  DpramFileArea file;
  DpramClientArea logger, report, recipe, alarm, email, trend, trendRead, dravoTrendRead,
      dbgLogger;
};

extern DpramMailbox dpram;

void Dpram_Init();
// Sampling (not while a download runs) and the port probe; once per pass.
void Dpram_Service();

// Toggle rule.
inline bool Dpram_Idle(const DpramToggle& t) { return t.request == t.acknowledge; }
// A post from another thread (the web HMI's trend reads) wakes the control
// thread's loop, which serves the mailbox.
inline void Dpram_Post(DpramToggle& t) {
  t.request = t.acknowledge >= 2 ? 0 : static_cast<uint8_t>(1 - t.acknowledge);
  PLAT_LoopWake();
}
inline void Dpram_Ack(DpramToggle& t) { t.acknowledge = t.request; }

// A client area's post: -2 posted, -3 occupied (nothing written).
int16_t Dpram_AreaPost(DpramClientArea& area, uint8_t subOp, uint8_t slot, uintptr_t w0 = 0, uintptr_t w1 = 0,
                       uintptr_t w2 = 0, uintptr_t w3 = 0);
// True, with the stored result, once the area is idle.
bool Dpram_AreaDone(const DpramClientArea& area, int16_t* result);

// Copies a path turning '/' into '\', ending at the terminator or the first
// blank; null when room (at most 512, terminator included) runs out.
char* CF_DpramCopyPath(char* destination, const char* source, int room);

// File operations of ladder and IEC file blocks. flags: low bits media slot,
// DPRAM_POLL = poll only. -3 area occupied, -2 posted or pending, 86 a path or
// data that does not fit (nothing posted), else the result.
int16_t CF_DpramReadFile(int flags, DpramFileReq* request);
int16_t CF_DpramWriteFile(int flags, DpramFileReq* request);
int16_t CF_DpramRenameFile(int flags, const char* oldName, const char* newName);
int16_t CF_DpramCopyFile(int flags, const char* source, const char* destination);
int16_t CF_DpramDeleteFile(int flags, const char* name);
int16_t CF_DpramFormatCard(int flags);

// The result of a client area's last request: its stored result once the
// area is idle; while it is pending, -2 as long as a stick is open or the
// media status register is 0, else that status.
int16_t Dpram_AreaResult(const DpramClientArea& a);

// Data-log area (data logger and debug log) and the debug-log area.
int16_t CFDL_GetStatus();
int CFDL_GetFreeSpace(int ignored, uint32_t* totalKb, uint32_t* freeKb);
int16_t CFDL_MakeDir(int slot, const char* path);
int16_t CFDL_Open(CfFile* file, const char* path, uint32_t flags);
int16_t CFDL_Write(CfFile* file, const void* data, uint32_t length, uint32_t* written);
int16_t CFDL_Close(CfFile* file);
int16_t CFDL_Result();
int16_t CFDBGL_GetStatus();
int CFDBGL_GetFreeSpace(int ignored, uint32_t* totalKb, uint32_t* freeKb);
int16_t CFDBGL_MakeDir(int slot, const char* path);
int16_t CFDBGL_Open(CfFile* file, const char* path, uint32_t flags);
int16_t CFDBGL_Write(CfFile* file, const void* data, uint32_t length, uint32_t* written);
int16_t CFDBGL_Close(CfFile* file);
int16_t CFDBGL_Result();
