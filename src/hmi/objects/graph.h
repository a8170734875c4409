// Trend graph (screen-object type 10): its private record and what its three
// files (graph.cpp: create and drawing, graph_signal.cpp: events, sampling and
// history playback, graph_date.cpp: date helpers) share. The date/time pop-up
// (type 31) edits the history window of this record.
#pragma once

#include <cstdint>

#include "data/trendlog.h"
#include "data/trendread.h"
#include "hmi/objects/objdef.h"

struct RCB;

// Definition offsets.
constexpr int GD_BACK = 18, GD_FRAME = 20, GD_TITLE = 22, GD_TITLE_FLAGS = 26, GD_TITLE_FONT = 27, GD_PENS = 28,
              GD_CENTRE = 32, GD_LABEL = 36, GD_UNIT = 40, GD_AXIS_FONT = 41, GD_VDIV = 42, GD_HDIV = 43,
              GD_INTERVAL = 44, GD_POINTS = 46, GD_TRIGGER = 48, GD_TRIGGER_WIDTH = 50, GD_FLAGS = 51,
              GD_MIN = 52, GD_MAX = 56, GD_LEFT_TEXT = 60, GD_RIGHT_TEXT = 64, GD_PEN0 = 68;
constexpr int GD_PEN_SIZE = 8, GD_EXT_SIZE = 16;
// Extension block offsets.
constexpr int GE_FLAGS = 4, GE_LABEL_FONT = 8, GE_TIME_FONT = 9, GE_SCALE_FONT = 10, GE_BASE = 12;

// Graph flags.
constexpr uint8_t GF_BLOCK = 0x01, GF_RESUME = 0x02, GF_SCROLL = 0x04, GF_BATTERY = 0x08, GF_EXT = 0x10,
                  GF_BIPOLAR = 0x80;
// Extension flags.
constexpr uint32_t GX_GRID = 0x01, GX_INTERVAL_REG = 0x02, GX_LOG = 0x04, GX_KEYS = 0x08, GX_CURSOR = 0x10;
// Attributes.
constexpr uint32_t GA_FRAME = 0x004, GA_TIME_TEXTS = 0x010, GA_SCALE = 0x020, GA_CENTRE = 0x040,
                   GA_LABEL = 0x080, GA_TITLE = 0x800;

constexpr int GRAPH_MAX_PENS = 4;
constexpr int GRAPH_BLOCK = 15;                // values per pen in block mode
constexpr uint32_t GRAPH_RING_WORDS = 65542;   // largest ring: head and slots
constexpr uint16_t GRAPH_GAP = 0xFFFF;
constexpr int GRAPH_HIS_POINTS = 800;
constexpr int GRAPH_HEAD_WORDS = 6;

// Key panel: keys by index, dirty bits, modes, status bits.
enum : int { KEY_FFWD = 0, KEY_FWD = 1, KEY_PLAY = 2, KEY_PAUSE = 3, KEY_BACK = 4, KEY_FBACK = 5, KEY_OPEN = 6 };
constexpr uint8_t KD_FWD = 0x01, KD_BACK = 0x02, KD_FBACK = 0x04, KD_FFWD = 0x08, KD_PLAY = 0x10, KD_PAUSE = 0x20,
                  KD_OPEN = 0x40, KD_CURSOR = 0x80;
constexpr uint8_t PANEL_LIVE = 3, PANEL_HISTORY = 2;
constexpr uint8_t KS_UP = 0, KS_PRESSED = 1, KS_DISABLED = 2;
constexpr uint8_t HS_SAVED = 0x01, HS_NO_OLDER = 0x02, HS_NO_NEWER = 0x04, HS_LOADING = 0x08, HS_BUSY = 0x10,
                  HS_CURSOR_MOVED = 0x20, HS_REDRAW = 0x40;

// One point of the shared history buffer.
struct TrendHistPoint {
  uint8_t hour;    // 12-hour clock, 1 to 12
  uint8_t minute, second;
  uint8_t pm;
  int16_t pen[GRAPH_MAX_PENS];
  uint8_t day, month;
  uint16_t year;
};

// Dates and times as the helpers take them.
struct TrendDate {
  uint16_t year;
  uint8_t month, day;
};
struct TrendTime {
  uint8_t hour, minute, second;
};

struct GraphData {
  ObjData head;  // value area: the plot rectangle
  GdiRect title;
  // History window.
  uint16_t startYear;
  uint8_t startMonth, startDay, startHour, startMinute;
  uint16_t endYear;
  uint8_t startSecond, endMonth, endDay, endHour, endMinute, endSecond;
  GdiRect timeBand, valueBand;
  int16_t zeroY;
  RCB* trigger;
  RCB* pen[GRAPH_MAX_PENS];
  RCB* control;
  uint8_t running, firstUpdate, restartTimer, havePrev, noGap;
  uint16_t lastTick;
  uint32_t elapsed;   // 10-ms counts since the last sample
  uint32_t interval;  // 10-ms counts
  int16_t plotH, plotW;
  uint8_t phase[GRAPH_MAX_PENS];
  int16_t lastY[GRAPH_MAX_PENS];
  int16_t lastX;
  uint32_t bbrOffset;  // 0: no battery-backed copy
  int16_t columns;
  int16_t origin;      // memory column of the chart's first column: the chart scrolls as a ring
  uint32_t readIndex;  // block mode: 1 while a block waits
  uint32_t ringSize;
  int16_t tick;
  uint32_t ext;
  const uint8_t* extBlock;
  RCB* intervalLink;
  TrendLogRec* log;
  TrendReadRec* hist;
  uint8_t pens;
  uint8_t keyTopOverlay;
  uint16_t points;     // points per pen (definition)
  uint16_t ring[];     // head (6 words), then the pens' slots
};

extern TrendHistPoint HisData[GRAPH_HIS_POINTS];
extern uint8_t fHisUsed;

// Shared by the graph's files.
namespace graph {

inline uint16_t& writeIndex(GraphData* g) { return g->ring[0]; }
inline uint16_t& count(GraphData* g) { return g->ring[1]; }
inline uint16_t& slot(GraphData* g, int pen, uint32_t i) { return g->ring[GRAPH_HEAD_WORDS + pen * g->ringSize + i]; }
// Writes the ring's head (both copies) into the battery-backed area.
void saveHead(GraphData* g);
// Writes one slot into the battery-backed area.
void saveSlot(GraphData* g, int pen, uint32_t i);
// The sample scaled to a pixel height above the baseline (never 0 or 0xFFFF).
uint16_t scale(const uint8_t* def, const GraphData* g, int32_t v);
// Points of a history window (at most the history buffer).
int windowPoints(const GraphData* g);
// Sample interval in 10-ms counts from its value and the unit.
uint32_t intervalCounts(const uint8_t* def, uint32_t value);
// Window and key-panel drawing used by the events.
void drawKey(const uint8_t* def, GraphData* g, int key);
void keyPanelLive(GraphData* g);
// Merges a completed read of the history buffer's window.
uint16_t merge(const uint8_t* def, GraphData* g);
// Effective bottom of the chart and the key-row top.
int keyRowTop(const uint8_t* def);

}  // namespace graph

// Date and time helpers (graph_date.cpp).
uint32_t Conversion_to_UTC_Time_func(const TrendDate& date, const TrendTime& time);
// Whole days from 1 to 2 (a day less when hour 1 is later than hour 2); -1
// when 2 is before 1 or a month is outside 1 to 12.
int DateDiff(const TrendDate& d1, const TrendTime& t1, const TrendDate& d2, const TrendTime& t2);
// Hours from 1 to 2, -1 when 2 is not later on the same date; out gets the
// exact difference as hours, minutes and seconds.
int TimeDiff(const TrendDate& d1, const TrendTime& t1, const TrendDate& d2, const TrendTime& t2, TrendTime* out);
void ConvertMetaTrend(char* path, const TrendDate& date, const TrendTime& time);
// Days of a month (February 29 in a year divisible by 4).
int TrendDaysOfMonth(int month, int year);

// Program load: battery-backed rings are reserved once per program, in page
// order, inside the battery-backed area.
void GRAPH_InitRings();
void GRAPH_ReserveRing(const uint8_t* def);
// Module state back to its start (tests).
void GRAPH_ResetState();
// The playback's file and the point being summed cleared (GRAPH_ResetState
// calls it).
void GRAPH_SignalResetState();
