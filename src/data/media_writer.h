// The file side shared by the alarm file writer and reports: one text file on
// the removable medium written through the writer's own mailbox area, one
// request per scan at the most. The owner keeps the path and the data; this
// engine steps making the directory, opening (append or create), writing and
// the restart after a failure, and writes progress codes to a status register.
#pragma once

#include <cstdint>

#include "core/files/fx_layer.h"
#include "data/dpram.h"

// Writer states.
enum : int {
  MW_WAIT_MEDIA = 0, MW_BEGIN = 1, MW_MKDIR = 2, MW_APPEND = 3, MW_APPEND_DONE = 4, MW_CREATE = 5,
  MW_CREATE_DONE = 6, MW_OPEN = 7, MW_WRITE = 11, MW_WRITE_DONE = 12, MW_CLOSE = 13, MW_CLOSE_DONE = 14, MW_ERROR = 15,
  MW_ERROR_PENDING = 16,
};
// Status codes.
constexpr uint16_t MW_ST_NONE = 0;
constexpr uint16_t MW_ST_MKDIR_BUSY = 11;
constexpr uint16_t MW_ST_SENT = 12;
constexpr uint16_t MW_ST_MKDIR = 13;
constexpr uint16_t MW_ST_APPEND = 14;
constexpr uint16_t MW_ST_CREATE = 15;
constexpr uint16_t MW_ST_FULL = 18;
constexpr uint16_t MW_ST_DONE = 19;
// Open step answers besides 0 and a status code.
constexpr int MW_CREATED = -1;  // a new file was created (state MW_OPEN)

struct MediaWriter {
  DpramClientArea* area;
  uint16_t mkdirBusy;      // status when the first make-directory finds the area occupied
  uint8_t append;          // open an existing file for appending (else replace it)
  uint8_t slot;            // media slot of the requests
  uint32_t statusReg;      // PlcRegAddr written with 16 bits; 0 none
  int state;
  char path[512];          // expanded path of the file
  char dir[512];           // directory to make; empty for none
  CfFile file;
  uint32_t written;
  // Owner hooks: fills path, dir and slot at the start of an opening; the
  // result while a request is pending; the media status (0 ready).
  void (*prepare)(MediaWriter&);
  int16_t (*pending)(const MediaWriter&);
  int16_t (*mediaStatus)(const MediaWriter&);
  // A created file takes its name only when closed whole (the old one stays
  // until then).
  uint8_t replace;
};

void MW_Status(MediaWriter& w, uint16_t code);
// Stored result once served, else the owner's pending answer (-2 or a media code).
int16_t MW_Result(const MediaWriter& w);
// 1 to 7: the code goes to the status register, 1 to 5 wait for the medium;
// anything else restarts the opening.
void MW_Error(MediaWriter& w, int code);
// One step of the opening sequence: 0 (go on or wait), MW_CREATED, or the
// status code of a failed step (11, 13, 14, 15). Waiting for the medium it
// posts nothing and shows the medium's code until the medium is ready.
int MW_OpenStep(MediaWriter& w);
// One step of writing data (none: polls the previous write): 1 busy, 0 the
// caller may go on. Full medium writes 18 first.
int MW_Send(MediaWriter& w, const void* data, uint32_t length);
// The restart step of states 15 and 16: true when the opening may begin again
// (state MW_BEGIN).
bool MW_Restart(MediaWriter& w);
// Posts a close when the area is idle; state MW_CLOSE_DONE either way.
void MW_Close(MediaWriter& w);
// The medium-full test: system registers 176-179 (drive B: its own space);
// never true while no medium size is known.
bool MW_MediaFull(int slot);
// Used share of the medium in whole percent, 0 when the total is below 50 kB.
uint32_t MW_UsedPercent(uint32_t totalKb, uint32_t freeKb);
// The default answers of the owner hooks: media status of system register 175.
int16_t MW_PendingSr175(const MediaWriter& w);
int16_t MW_MediaSr175(const MediaWriter& w);
