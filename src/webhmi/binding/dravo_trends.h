// Trend history for browser pages: a filter query names up to four pens and
// a time range; the trend files on the card that cover the range are read
// chunk by chunk through the web trend-read area of the file-service mailbox
// and their samples averaged into frames, one data item per pen and frame.
#pragma once

#include <cstdint>

#include "core/files/fx_layer.h"
#include "webhmi/server/dravo_callbacks.h"

constexpr int DRAVO_TREND_PENS = 4;
constexpr int DRAVO_TREND_NAME = 512;
constexpr int DRAVO_TREND_CHUNK = 1024;
constexpr int DRAVO_TREND_REOPENS = 50;  // open attempts for one chunk

// Reader states.
enum : uint8_t {
  DRAVO_TR_IDLE = 0, DRAVO_TR_OPEN = 3, DRAVO_TR_OPEN_WAIT = 4, DRAVO_TR_READ = 7, DRAVO_TR_READ_WAIT = 12,
  DRAVO_TR_CLOSE = 13, DRAVO_TR_CLOSE_WAIT = 14, DRAVO_TR_ABORT = 15, DRAVO_TR_ABORT_WAIT = 16,
  DRAVO_TR_FAILED = 17
};
// Reader flags.
constexpr uint8_t DRAVO_TRF_ACTIVE = 0x01, DRAVO_TRF_OPEN_AGAIN = 0x02, DRAVO_TRF_OPENING = 0x04,
                  DRAVO_TRF_LAST_CHUNK = 0x10;

struct DravoTrendReadRec {
  uint32_t position;      // where the next chunk is read
  uint32_t positionUsed;  // where the last one was read
  uint32_t offset;        // bytes of the chunks done
  uint32_t size;          // of the file at its last open
  uint32_t bytesRead;
  uint16_t bytesToRead;   // non-zero starts the reader
  uint16_t dataReady;
  int16_t error;
  uint8_t state;
  uint8_t seekFromEnd, headerSize, headerFlag;
  char name[DRAVO_TREND_NAME];
  uint8_t flags;
  uint16_t opens;         // open attempts for the current chunk
};
extern DravoTrendReadRec* pDravoTrend_read_config;
extern CfFile DravoReadFile;
extern uint8_t DravoTrendReadBuff[DRAVO_TREND_CHUNK];

// Reads the terms of a trend query (after "type[]") and writes its items.
void dravo_access_trend_retentive_func(DravoResultContext* ctx, const DravoFilterTerm* terms);
// Seconds since 1970 of a line's 22-character time stamp, 0 when a field is
// out of range (the controller clock taken as UTC).
uint32_t dravo_convert_logtime_utc(const char* text);

// One step of the reader (starts it when bytes are asked for).
void DravoTrendReadCF_Scanner(DravoTrendReadRec* rec);
void DravoTrendReadCF_Update(uint16_t bytesToRead, DravoTrendReadRec* rec);
void DravoTrendReadFile_Open(DravoTrendReadRec* rec);
void DravoTrendReadFile_Abort(DravoTrendReadRec* rec);
// The web trend-read area: -2 posted, -3 occupied; the result (-2 pending).
int16_t DravoTrendReadCF_GetStatus();
int16_t DravoTrendReadCF_Open(CfFile* file, const char* name, uint32_t mode);
int16_t DravoTrendReadCF_Close(CfFile* file);
int16_t DravoTrendReadCF_Result();

// Query state and reader back to their start; an open file is closed.
void dravo_trends_reset();
