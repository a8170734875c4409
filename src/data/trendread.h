// Trend read-back: reads one chunk of rows out of a trend CSV file into
// TrendReadBuff through the trend-read area of the mailbox: open, position,
// read, close, one step per call. The read record also carries the history
// playback window of the trend graph that owns it.
#pragma once

#include <cstdint>

#include "data/trendlog.h"

struct CfFile;

constexpr int TREND_READ_BYTES = 1024;

// Read states.
enum TrendReadState : uint8_t {
  TRS_OPEN = 3, TRS_OPEN_WAIT = 4, TRS_POSITIONED = 7, TRS_READ = 11, TRS_READ_WAIT = 12, TRS_CLOSE = 13,
  TRS_CLOSE_WAIT = 14, TRS_ERROR = 15, TRS_ERROR2 = 16,
};

// Playback flags.
constexpr uint8_t TRF_ROWS_PENDING = 0x01, TRF_TAKE_START = 0x02, TRF_TAKE_END = 0x04, TRF_SEARCH_START = 0x20,
                  TRF_SEARCH_END = 0x40;

struct TrendReadRec {
  uint8_t active;
  uint8_t openPending;
  uint8_t state;
  uint8_t openCall;
  char path[TREND_PATH];
  uint16_t requestLength;  // bytes of the next chunk; non-zero starts the machine
  uint16_t readComplete;
  uint32_t offset;         // of the next chunk
  uint32_t offsetUsed;
  uint32_t size;           // found at the last open
  uint32_t transferred;    // by the last read
  // Playback window.
  uint16_t pointsLoaded;
  uint8_t seekFromEnd;
  uint8_t rowsPerRead;
  uint16_t firstIndex, lastIndex;
  int8_t direction;
  uint8_t headerLength;
  uint8_t startOfFile;
  uint8_t unused;
  uint16_t tick, timeout;
  uint16_t spinnerStep;
  int16_t handX, handY;
  uint8_t spinnerOn;
  uint8_t writeAtFirst;
  uint16_t filesLeft;
  uint8_t flags;
  uint8_t unused2;
  int32_t playError;
  uint16_t rowsPerPoint, rowsSummed, targetPoints, unused3;
  int16_t lastResult;      // 0 none
  int16_t lastShown;
};

extern TrendReadRec HistReadConfig;
extern uint8_t TrendReadBuff[TREND_READ_BYTES];

// Starts the machine when the record asks for a chunk, then runs one step;
// 1 when it did a step.
int TrendReadCF_Scanner(TrendReadRec* rec);

// Plain client calls of the trend-read area: -2 posted, -3 occupied.
int16_t TrendReadCF_Open(CfFile* file, const char* path, uint32_t mode);
int16_t TrendReadCF_Close(CfFile* file);
int16_t TrendReadCF_Result();
int16_t TrendReadCF_GetStatus();

void TrendRead_ResetState();
