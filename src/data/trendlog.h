// Trend log files: the trend CSV format and file names, the record a trend
// graph with file logging owns, and the writer that appends the graph's
// sample rows to the files on the card through the trend area of the
// mailbox. Only one trend file is written at a time in the whole system.
//
// Trend CSV file: lines end with a carriage return alone. A header line
// "Date,Time,Pen1,...,Pen<n>" is written when the writer creates the file
// (10 + 5n bytes); every data row has 23 + 7n bytes:
// "dd-mm-yyyy,hh:mm:ss AM,vvvvvv,vvvvvv\r" (12-hour clock, each pen "%06d").
// Files are <base>YY\YYMMDD.csv (daily) or <base>YY\MMDDhh.csv (hourly:
// graphs that sample in seconds).
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

constexpr int TREND_PENS = 4;
constexpr int TREND_RING_BYTES = 1024;
constexpr int TREND_PATH = 512;
constexpr int TREND_KEYS = 7;
constexpr uint8_t TREND_PERIOD_HOURLY = 2;  // the graph's interval unit "seconds"

// Row columns.
constexpr int TREND_COL_DAY = 0, TREND_COL_MONTH = 3, TREND_COL_YEAR = 6, TREND_COL_HOUR = 11,
              TREND_COL_MINUTE = 14, TREND_COL_SECOND = 17, TREND_COL_AMPM = 20, TREND_COL_PEN = 23;
constexpr int TrendRowLength(int pens) { return 23 + 7 * pens; }
constexpr int TrendHeaderLength(int pens) { return 10 + 5 * pens; }

// Writer states.
enum TrendWriterState : uint8_t {
  TLS_NOT_READY = 0, TLS_MKDIR = 1, TLS_MKDIR_WAIT = 2, TLS_APPEND = 3, TLS_APPEND_WAIT = 4, TLS_CREATE = 5,
  TLS_CREATE_WAIT = 6, TLS_OPEN = 7, TLS_WRITE = 11, TLS_WRITE_WAIT = 12, TLS_CLOSE = 13, TLS_CLOSE_WAIT = 14,
  TLS_ERROR = 15,
};

// One key of the graph's history panel.
struct TrendKey {
  GdiRect rect;   // inclusive
  uint16_t state; // 0 up, 1 pressed, 2 disabled
  uint16_t spare;
};

struct TrendHistPoint;

struct TrendLogRec {
  uint8_t active;        // a write cycle is under way
  uint8_t openPending;
  uint8_t headerNeeded;
  uint8_t armed;         // append to existing files
  uint8_t state;         // TrendWriterState
  uint8_t openCall;
  uint8_t pens;
  uint8_t period;        // the graph's interval unit: 2 hourly files, else daily
  int32_t raw[TREND_PENS];
  uint8_t second, minute, hour, day, month, year;  // of the newest sample; two-digit year
  char ring[TREND_RING_BYTES];
  uint16_t writeSlot;    // 1 .. R: the slot of the newest row
  uint16_t oldest;       // oldest pending row, 0 .. R - 1
  uint16_t formatted;
  uint16_t pending;      // bytes pending, at most R x row length
  uint32_t baseName;     // string offset of the base name
  uint16_t rowLength;
  uint16_t groupLeft;    // bytes left in the current write group
  uint32_t written;
  // The graph's key panel.
  TrendKey keys[TREND_KEYS];
  uint8_t dirty;
  uint8_t mode;          // 3 live, 2 history
  uint8_t cursorShown;
  uint16_t cursorX;
  uint8_t lastNav;
  uint8_t status;
  TrendHistPoint* his;
};

// Rows the ring holds.
inline int TrendRingRows(const TrendLogRec* r) { return r->rowLength ? TREND_RING_BYTES / r->rowLength : 0; }

extern uint8_t LogFileBusy;
extern char LogBasePath[TREND_PATH];
extern char LogDirPath[TREND_PATH];

// Arms the writer: it appends to existing files.
void TrendLogToCF_Start(TrendLogRec* rec);
// Called on every update of the graph: starts a write cycle when rows are
// pending and the writer is free, and runs one step of it.
int TrendLogToCF_Scanner(TrendLogRec* rec);
// Formats the newest sample at the write slot; the row length.
int LoadTrendEventsToBuffer(TrendLogRec* rec);
// Adds the newest sample to the ring: advances the write slot, formats the
// row and keeps the pending bytes, dropping the oldest row when full.
void TrendLog_AddSample(TrendLogRec* rec);

// Copies an application string (8-bit, or the low bytes of 16-bit texts),
// turning "/" into "\", up to a character of value 3 or less or max
// characters; the destination's end.
char* ConvertName(char* destination, const void* text, int max);

// Fields of a name expansion.
struct TrendStamp {
  int day, month, year, hour, minute, second;  // year: four digits or two
};
// Expands $D $M $Y $h $m $s (and $W with `week`) and $1u..$4u K (K zeros) in
// place, at most 511 characters; the path is rewritten only when something
// was expanded.
void Trend_ExpandName(char* path, const TrendStamp& stamp, bool week);
// Writer's form: date and hour from a row, minute and second from the clock.
void TrendLogExpandName(char* path, const char* row);

// Writer's module state back to its start (no write owns the files).
void TrendLog_ResetState();
