// Alarm manager.
#include "data/alarm.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/services/sys_services.h"
#include "core/tables/nvram.h"
#include "data/pgm_sections.h"
#include "data/sys_update.h"
#include "platform/platform.h"

// Turns trigger bits into alarms, lists the standing ones newest first, and records their events
// in a battery-backed log and a queue of CSV lines. ALRM_Init reads the alarm section and the
// stored log; ALRM_Update then runs each pass through step. Events go through logEvent, where
// NewLog opens a log change and CloseLog ends it and queues the line. The file writer takes a line
// with LoadAlarmEventsToBuffer, then reports it posted and later written.
CFAlarmFileConfig CFAlarmFile;
uint8_t AlmDwnldFlag;

namespace {

AlrmHooks g_hooks;

constexpr int WORDS = ALRM_MAX / 32;
constexpr int GROUPS = 16;
constexpr int FILE_QUEUE = 256;
constexpr uint32_t ENTRY_CODE = 32;      // link of entry i: 32 x (i + 1)
constexpr uint32_t NO_TEXT = 0xFFFFFFFFu;
constexpr int CSV_LINE_MAX = 512;
constexpr uint32_t REG_LOW = 1024, REG_HIGH = 0x10030FFFu;
constexpr uint32_t STRING_DATA = 8;      // string table after its block header
constexpr uint32_t FONT_MAP = 48;        // font table: character map offset and its twin
// Header bytes 16 to 23: a mark, then the sequence number of the oldest
// event whose line the alarm file may still lack. A header without the mark
// (written before the field existed) counts every stored event as written.
// Bytes 24 to 31: the sequence number of the line whose write was posted
// last, and the file offset that write put it at.
constexpr uint32_t FILE_MARK = 0x454C4946u;  // "FILE"

// AlarmCfg offsets.
constexpr uint32_t AC_TEXTS = 0, AC_TRIGGER = 2, AC_COUNT = 4, AC_OPTIONS = 5, AC_WIDE_COUNT = 24,
                   AC_OPTION_WORD = 26, AC_FILE_ENABLE = 28, AC_DATE = 30, AC_TIME = 31, AC_FILE_STATUS = 32,
                   AC_BASE_PATH = 36, AC_BASE_PATH_END = 168, AC_REMOTE_ACK = 168, AC_REMOTE_CLR = 172;
constexpr uint16_t OW_FILE = 0x0001, OW_REMOTE = 0x0002;

// One record per alarm number, standing or not. state goes through setState to keep g_busy in
// step; act names the alarm's entry in actList, whose index points back.
struct AlarmRec {
  uint16_t state;
  uint16_t grpMask;
  int16_t act;       // active entry index, -1 none
  uint32_t textOff;
  uint16_t number;
};

// A doubly linked list over a fixed table, with its free list.
struct List {
  AlarmAcb* table;
  int size;
  // top is the newest entry and end the oldest. All three are link codes, 0 for none; free entries
  // are chained through older alone.
  uint32_t top, end, free;
};

AlarmRec alarms[ALRM_MAX];
AlarmAcb actList[ALRM_MAX];
AlarmAcb logList[ALRM_LOG_MAX];
List g_act{actList, ALRM_MAX, 0, 0, 0};
List g_log{logList, ALRM_LOG_MAX, 0, 0, 0};
int histCnt;
// Alarms counted per group: ALRM_ACTIVE is in both counts, ALRM_ACKED only in actCnt,
// ALRM_RETURNED only in uackCnt, a cleared or normal alarm in neither. Each state change must
// adjust them, since statusWord reads nothing else.
uint16_t uackCnt[GROUPS], actCnt[GROUPS];
uint32_t alarmACKBuf[WORDS], alarmCLRBuf[WORDS];
uint32_t g_busy[WORDS];  // alarms not in state 0
uint32_t g_ackAsked[WORDS];  // acknowledges asked by other threads (atomic bits)
// Sequence numbers for both lists. Raising, logging and deleting each take one, so the numbers in
// the log have gaps.
uint32_t passCnt;
int alarmMax, numBytes;
uint8_t g_options;
const uint8_t* g_cfg;
uint32_t g_cfgRoom;
uint32_t g_remoteAck, g_remoteClr;
uint32_t logOff;
// 1 while the stored log is being changed, 0 once it is whole again; loadLog accepts only 0.
uint8_t hdrFlag;
int g_bbrCut = -1;
// The alarm file queue: each event's CSV line, made when it was logged.
struct QueuedLine {
  uint32_t seq;  // of the log entry
  uint16_t length;
  uint8_t bytes[CSV_LINE_MAX];
};
QueuedLine g_fileQueue[FILE_QUEUE];
// Ring positions of the next line in and the next line out. They are equal both when empty and
// when full, so AlmEvntCnt tells the two apart.
int AlmEvntToCFinptr, AlmEvntToCFoutptr, AlmEvntCnt;
// Lines not yet in the file start at this sequence number (kept in the log
// header, so that events still waiting for the medium at a power-down are
// queued again at the next start); the line the writer holds.
uint32_t g_fileNext;
uint32_t g_lineTaken;
bool g_requeueDone;  // the stored events were looked at since power-up
// The line whose write was posted last and where it went: after a power-down
// that line, queued again, may be in the file already.
uint32_t g_postedSeq, g_postedAt;
bool g_lineMaybeWritten;

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- Alarm section -------------------------------------------------------------

uint8_t cfgByte(uint32_t off) { return g_cfg && off < g_cfgRoom ? g_cfg[off] : 0; }
uint16_t cfgWord(uint32_t off) { return g_cfg && off + 2 <= g_cfgRoom ? UTIL_GetWord(g_cfg + off) : 0; }
uint32_t cfgDword(uint32_t off) { return g_cfg && off + 4 <= g_cfgRoom ? UTIL_GetDword(g_cfg + off) : 0; }

// 0 stands for no register. Without an IEC binding 1023 gives 0 and 1024 is kept; with one, the
// address is taken as it is.
uint32_t acceptedAddress(uint32_t a) {
  if (PlcReg_IecBound()) return a;
  return a >= REG_LOW && a <= REG_HIGH ? a : 0;
}

// ---- Strings ---------------------------------------------------------------------

const uint8_t* stringBase() { return string_table_bl + STRING_DATA; }
uint32_t stringLength() { return std::min(NvHdr_Length(string_table_bl), NV_STRING_BOUND); }

// Position of a text offset in the string table, or -1 outside.
int64_t textPos(uint32_t textOff) {
  if (!pPGM_Strings || textOff == NO_TEXT) return -1;
  const int64_t pos = static_cast<int64_t>(pPGM_Strings - stringBase()) + textOff;
  return pos < static_cast<int64_t>(stringLength()) ? pos : -1;
}

uint32_t charAt(int64_t pos, int unit) {
  const uint8_t* p = stringBase() + pos;
  return unit == 2 ? UTIL_GetWord(p) : *p;
}

// Group mask of the character in front of a text; 0 outside 1..16.
uint16_t groupOf(uint32_t textOff) {
  const int unit = PGM_UnicodePresent ? 2 : 1;
  // A text outside the table, or one at position 0 with nothing in front, turns negative here and
  // gets no group. With 16-bit texts, one at position 40 has its group at 38, and the value 3
  // there gives mask 0x0004.
  const int64_t pos = textPos(textOff) - unit;
  if (pos < 0) return 0;
  const uint32_t g = charAt(pos, unit) & 0xFFu;
  return g >= 1 && g <= 16 ? static_cast<uint16_t>(1u << (g - 1)) : 0;
}

// A zero mask shares index 0 with group 1. Counts go up and down through this same function, so
// they still balance.
int groupIndex(uint16_t mask) { return mask ? std::countr_zero(mask) : 0; }

// ---- Lists -------------------------------------------------------------------------

uint32_t codeOf(const List& l, const AlarmAcb* e) {
  return e ? static_cast<uint32_t>(e - l.table + 1) * ENTRY_CODE : 0;
}
// Null for 0, for a code that is no multiple of 32 and for one past the table, so walks end by
// themselves: 96 gives entry 2, 100 gives null.
AlarmAcb* at(const List& l, uint32_t code) {
  if (code == 0 || code % ENTRY_CODE || code / ENTRY_CODE > static_cast<uint32_t>(l.size)) return nullptr;
  return &l.table[code / ENTRY_CODE - 1];
}
const List* listOf(const AlarmAcb* e) {
  if (e >= actList && e < actList + ALRM_MAX) return &g_act;
  if (e >= logList && e < logList + ALRM_LOG_MAX) return &g_log;
  return nullptr;
}

// State 0 is what marks an entry unused. The old links are lost here, so a walk must fetch its
// next entry first.
void pushFree(List& l, AlarmAcb* e) {
  e->state = 0;
  e->newer = 0;
  e->older = l.free;
  l.free = codeOf(l, e);
}

AlarmAcb* takeFree(List& l) {
  AlarmAcb* e = at(l, l.free);
  if (e) l.free = e->older;
  return e;
}

// Free list in table order: entry 0 is taken first.
void chainFree(List& l, bool onlyUnused) {
  l.free = 0;
  for (int i = l.size - 1; i >= 0; --i)
    if (!onlyUnused || l.table[i].state == 0) pushFree(l, &l.table[i]);
}

// ---- Battery-backed log --------------------------------------------------------------

void bbrWrite(const uint8_t* source, uint32_t offset, uint16_t length) {
  if (g_bbrCut == 0) return;
  // With a limit of 2, two writes go out and the count stops at 0, which drops the rest until it
  // is set again.
  if (g_bbrCut > 0) --g_bbrCut;
  SYS_WriteCmd(source, offset, length);
}

// A slot lies exactly one link code past logOff: entry 2 has code 96 and is stored at logOff + 32
// + 64.
uint32_t ownOffset(const AlarmAcb* e) { return logOff + 32u + 32u * static_cast<uint32_t>(e - logList); }

// The links come first so that writeEntry can store newer alone with 4 bytes, or both links with
// 8, when only a neighbour changes. deserialise must keep the same offsets.
void serialise(const AlarmAcb* e, uint8_t* b) {
  UTIL_PutDword(b, e->newer);
  UTIL_PutDword(b + 4, e->older);
  UTIL_PutDword(b + 8, e->seq);
  UTIL_PutWord(b + 12, e->state);
  UTIL_PutWord(b + 14, e->grpMask);
  UTIL_PutDword(b + 16, e->textOff);
  std::memcpy(b + 20, e->stamp, 6);
  UTIL_PutWord(b + 26, e->index);
  UTIL_PutWord(b + 28, e->number);
}

void deserialise(const uint8_t* b, AlarmAcb* e) {
  e->newer = UTIL_GetDword(b);
  e->older = UTIL_GetDword(b + 4);
  e->seq = UTIL_GetDword(b + 8);
  e->state = UTIL_GetWord(b + 12);
  e->grpMask = UTIL_GetWord(b + 14);
  e->textOff = UTIL_GetDword(b + 16);
  std::memcpy(e->stamp, b + 20, 6);
  e->index = UTIL_GetWord(b + 26);
  e->number = UTIL_GetWord(b + 28);
}

// The first n stored bytes of an entry.
void writeEntry(const AlarmAcb* e, uint16_t n) {
  uint8_t b[ALRM_ENTRY_STORED];
  serialise(e, b);
  bbrWrite(b, ownOffset(e), n);
}

void writeHeader() {
  uint8_t h[32] = {};
  h[0] = hdrFlag;
  UTIL_PutWord(h + 2, static_cast<uint16_t>(logOff));
  UTIL_PutDword(h + 4, ALRM_LOG_MAGIC);
  UTIL_PutDword(h + 8, g_log.top);
  UTIL_PutDword(h + 12, g_log.end);
  UTIL_PutDword(h + 16, FILE_MARK);
  UTIL_PutDword(h + 20, g_fileNext);
  UTIL_PutDword(h + 24, g_postedSeq);
  UTIL_PutDword(h + 28, g_postedAt);
  bbrWrite(h, logOff, sizeof h);
}

bool logLinkOk(uint32_t link) { return link && link % ENTRY_CODE == 0 && link / ENTRY_CODE <= ALRM_LOG_MAX; }

// Reads the stored log back; false when anything is not whole.
bool loadLog() {
  uint8_t h[32];
  if (SYS_ReadCmd(h, logOff, sizeof h) != sizeof h) return false;
  const uint32_t newest = UTIL_GetDword(h + 8), oldest = UTIL_GetDword(h + 12);
  if (UTIL_GetDword(h + 4) != ALRM_LOG_MAGIC || h[0] != 0 || UTIL_GetWord(h + 2) != (logOff & 0xFFFFu) ||
      !logLinkOk(newest) || !logLinkOk(oldest))
    return false;
  // Walks from newest to oldest straight into logList. At each entry newer must name the one just
  // left, and the last must be the oldest the header names, so a broken chain is refused.
  uint32_t link = newest, previous = 0;
  for (int visited = 1; visited <= ALRM_LOG_MAX; ++visited) {
    LogicTickleWatchdog(0);
    AlarmAcb* e = at(g_log, link);
    uint8_t b[ALRM_ENTRY_STORED];
    if (!e || SYS_ReadCmd(b, ownOffset(e), sizeof b) != sizeof b) return false;
    deserialise(b, e);
    if (e->newer != previous || e->state < 1 || e->state > 5) return false;
    if (e->older == 0) {
      if (link != oldest) return false;
      g_log.top = newest;
      g_log.end = oldest;
      histCnt = visited;
      passCnt = at(g_log, newest)->seq + 1;
      const bool marked = UTIL_GetDword(h + 16) == FILE_MARK;
      g_fileNext = marked ? UTIL_GetDword(h + 20) : passCnt;
      g_postedSeq = marked ? UTIL_GetDword(h + 24) : passCnt - 1;
      g_postedAt = marked ? UTIL_GetDword(h + 28) : 0;
      // Newer events that were written and then deleted from the log: the
      // next event still counts after them.
      if (static_cast<int32_t>(g_fileNext - passCnt) > 0) passCnt = g_fileNext;
      return true;
    }
    if (!logLinkOk(e->older)) return false;
    previous = link;
    link = e->older;
  }
  return false;  // longer than the table: a loop
}

int formatLine(const AlarmAcb& e, uint8_t* buffer);

// The line is made now, with this program's texts and settings, so that an
// event still pending when another program is loaded keeps its own line.
void queueForFile(const AlarmAcb* e) {
  if (!CFAlarmFile.enable) return;
  if (AlmEvntCnt == FILE_QUEUE) {  // full: the oldest pending event gives way
    AlmEvntToCFoutptr = (AlmEvntToCFoutptr + 1) % FILE_QUEUE;
    --AlmEvntCnt;
  }
  QueuedLine& q = g_fileQueue[AlmEvntToCFinptr];
  q.seq = e->seq;
  q.length = static_cast<uint16_t>(formatLine(*e, q.bytes));
  AlmEvntToCFinptr = (AlmEvntToCFinptr + 1) % FILE_QUEUE;
  ++AlmEvntCnt;
}

// Unlinks an entry, storing only the neighbour links that change, and frees it. hdrFlag stays at
// 1, so the caller must end with CloseLog, or go on to NewLog as a full log does.
void DelLog(AlarmAcb* e) {
  e->seq = passCnt++;
  if (histCnt > 0) --histCnt;
  if (!hdrFlag) {
    hdrFlag = 1;
    writeHeader();
  }
  const uint32_t c = codeOf(g_log, e);
  AlarmAcb* newer = at(g_log, e->newer);
  AlarmAcb* older = at(g_log, e->older);
  if (g_log.top == c) {
    g_log.top = e->older;
    if (older) {
      older->newer = 0;
      writeEntry(older, 4);
    } else {
      g_log.end = 0;
    }
  } else if (g_log.end == c) {
    g_log.end = e->newer;
    if (newer) {
      newer->older = 0;
      writeEntry(newer, 8);
    }
  } else if (newer && older) {
    newer->older = e->older;
    writeEntry(newer, 8);
    older->newer = e->newer;
    writeEntry(older, 4);
  }
  // The hook runs while state and the entry's own links still stand, though its neighbours and the
  // list ends no longer lead to it.
  if (g_hooks.logEntryDeleted) g_hooks.logEntryDeleted(e);
  pushFree(g_log, e);
}

// Returns the new top entry with links and number set; the caller fills in the rest and passes it
// to CloseLog. Null only when nothing is free and the log has no oldest entry.
AlarmAcb* NewLog() {
  AlarmAcb* e = takeFree(g_log);
  if (!e) {  // full: the oldest entry makes room
    AlarmAcb* oldest = at(g_log, g_log.end);
    if (!oldest) return nullptr;
    DelLog(oldest);
    e = takeFree(g_log);
  }
  const uint32_t c = codeOf(g_log, e), former = g_log.top;
  e->newer = 0;
  e->older = former;
  // The flagged header goes out before the new entry and its back link, so a power-down part way
  // leaves a log that loadLog refuses instead of a half-linked one.
  hdrFlag = 1;
  g_log.top = c;
  if (!g_log.end) g_log.end = c;
  writeHeader();
  if (AlarmAcb* f = at(g_log, former)) {
    f->newer = c;
    writeEntry(f, 4);
  }
  e->seq = passCnt++;
  ++histCnt;
  return e;
}

// Ends a log change: the entry is stored in full first, and only then does the header go out with
// flag 0. Null closes after deletions.
void CloseLog(AlarmAcb* e) {
  if (e) {
    writeEntry(e, ALRM_ENTRY_STORED);
    queueForFile(e);
    // An event no file waits for needs no line after a power-down either.
    if (!CFAlarmFile.enable && AlmEvntCnt == 0) g_fileNext = e->seq + 1;
  }
  hdrFlag = 0;
  writeHeader();
}

void logEvent(uint16_t event, int i, const uint8_t* stamp) {
  AlarmAcb* e = NewLog();
  if (!e) return;
  e->state = event;
  e->textOff = alarms[i].textOff;
  e->grpMask = alarms[i].grpMask;
  e->number = alarms[i].number;
  // In a log entry index holds the low 16 bits of its storage offset; in an active entry it is the
  // alarm's table index, which alarmOf relies on.
  e->index = static_cast<uint16_t>(ownOffset(e));
  std::memcpy(e->stamp, stamp, 6);
  CloseLog(e);
}

// ---- Alarm states ------------------------------------------------------------------

void setState(int i, uint16_t state) {
  alarms[i].state = state;
  // ALRM_Update skips an alarm whose trigger and busy bit are both 0, so the bit must follow the
  // state. Alarm index 40 is bit 8 of word 1.
  const uint32_t bit = 1u << (i % 32);
  if (state) g_busy[i / 32] |= bit;
  else g_busy[i / 32] &= ~bit;
}

void decUack(int i) {
  uint16_t& n = uackCnt[groupIndex(alarms[i].grpMask)];
  if (n) --n;
}
void decAct(int i) {
  uint16_t& n = actCnt[groupIndex(alarms[i].grpMask)];
  if (n) --n;
}

void now(uint8_t* stamp) { LoadStamp(stamp, &SysReg(SR_CLOCK)); }

// Does nothing for an alarm without an entry, so a repeated call is harmless. The group counts are
// left to the caller, since which ones to lower depends on the state.
void DelAct(int i) {
  AlarmAcb* e = alarms[i].act >= 0 ? &actList[alarms[i].act] : nullptr;
  alarms[i].act = -1;
  if (!e) return;
  e->seq = passCnt++;
  const uint32_t c = codeOf(g_act, e);
  AlarmAcb* newer = at(g_act, e->newer);
  AlarmAcb* older = at(g_act, e->older);
  if (newer) newer->older = e->older;
  if (older) older->newer = e->newer;
  if (g_act.top == c) g_act.top = e->older;
  if (g_act.end == c) g_act.end = e->newer;
  pushFree(g_act, e);
}

void raise(int i) {
  setState(i, ALRM_ACTIVE);
  AlarmAcb* e = takeFree(g_act);  // one entry per alarm: never runs out
  if (!e) return;
  const uint32_t c = codeOf(g_act, e);
  e->newer = 0;
  e->older = g_act.top;
  if (AlarmAcb* f = at(g_act, g_act.top)) f->newer = c;
  g_act.top = c;
  if (!g_act.end) g_act.end = c;
  e->seq = passCnt++;
  const int g = groupIndex(alarms[i].grpMask);
  ++uackCnt[g];
  ++actCnt[g];
  e->state = ALRM_ACTIVE;
  e->index = static_cast<uint16_t>(i);
  e->number = alarms[i].number;
  e->textOff = alarms[i].textOff;
  e->grpMask = alarms[i].grpMask;
  // One clock reading serves the active entry and its log event, so both show the same time.
  now(e->stamp);
  alarms[i].act = static_cast<int16_t>(e - actList);
  logEvent(ALRM_EV_ALARM, i, e->stamp);
}

// An active alarm stays listed after the acknowledge, as its trigger has not gone off. A returned
// one was only waiting for it, so its entry goes and no event is logged.
void ackAlarm(int i) {
  switch (alarms[i].state) {
    case ALRM_ACTIVE: {
      setState(i, ALRM_ACKED);
      decUack(i);
      if (alarms[i].act < 0) return;
      AlarmAcb& e = actList[alarms[i].act];
      e.state = ALRM_ACKED;
      now(e.stamp);
      if (!(g_options & ALRM_OPT_NO_ACK_LOG)) logEvent(ALRM_EV_ACK, i, e.stamp);
      break;
    }
    case ALRM_RETURNED:
      DelAct(i);
      setState(i, ALRM_NORMAL);
      decUack(i);
      break;
    default: break;
  }
}

// An active or acknowledged alarm leaves the list but stays ALRM_CLEARED until its trigger goes
// off, which keeps step from raising it again at once. A returned alarm has no trigger to wait for
// and becomes normal. Only clearing an unacknowledged active alarm can log an event.
void clrAlarm(int i) {
  switch (alarms[i].state) {
    case ALRM_ACTIVE: {
      setState(i, ALRM_CLEARED);
      decUack(i);
      decAct(i);
      DelAct(i);
      if (!(g_options & ALRM_OPT_NO_CLR_LOG)) {
        uint8_t stamp[6];
        now(stamp);
        logEvent(ALRM_EV_CLEAR, i, stamp);
      }
      break;
    }
    case ALRM_ACKED:
      setState(i, ALRM_CLEARED);
      decAct(i);
      DelAct(i);
      break;
    case ALRM_RETURNED:
      setState(i, ALRM_NORMAL);
      DelAct(i);
      decUack(i);
      break;
    default: break;
  }
}

// The alarm an active-list entry belongs to, or -1.
int alarmOf(const AlarmAcb* e) {
  // A caller may hold a pointer to an entry freed or reused since. So it must be in the active
  // table and in use, and the alarm it names must point back at it.
  if (!e || listOf(e) != &g_act || e->state == 0) return -1;
  const int i = e->index;
  return i < alarmMax && alarms[i].act == e - actList ? i : -1;
}

// One remote bit array: word cache per 32 alarms of the pass.
struct Remote {
  uint32_t address;
  uint32_t* memory;
  void (*act)(int);
  // -1 forces a read at the first check. One read then serves 32 alarms, which relies on the pass
  // taking them in rising order.
  int word = -1;
  uint32_t bits = 0;
  void check(int i) {
    if (!address) return;
    if (i / 32 != word) {
      word = i / 32;
      bits = 0;
      // Alarm index 40 is in word 1, read from address + 32, at bit 8. A failed read counts as
      // bits off.
      if (!PlcReg_Get(&bits, address + 32u * static_cast<uint32_t>(word), 32)) bits = 0;
    }
    const uint32_t bit = 1u << (i % 32);
    // A bit acts once, when first seen on, and must be seen off again before it can act anew.
    if (!(bits & bit)) {
      memory[word] &= ~bit;
    } else if (!(memory[word] & bit)) {
      act(i);
      memory[word] |= bit;
    }
  }
};

// The trigger went off before an acknowledge. With ALRM_OPT_RETURN_LEAVES the alarm ends here;
// otherwise it stays listed and counted as unacknowledged until ackAlarm, clrAlarm or a new
// trigger takes it.
void returned(int i) {
  decAct(i);
  if (g_options & ALRM_OPT_RETURN_LEAVES) {
    DelAct(i);
    decUack(i);
    setState(i, ALRM_NORMAL);
    if (!(g_options & ALRM_OPT_NO_RTN_LOG)) {
      uint8_t stamp[6];
      now(stamp);
      logEvent(ALRM_EV_RETURN, i, stamp);
    }
    return;
  }
  setState(i, ALRM_RETURNED);
  if (alarms[i].act < 0) return;
  AlarmAcb& e = actList[alarms[i].act];
  e.state = ALRM_RETURNED;
  now(e.stamp);
  if (!(g_options & ALRM_OPT_NO_RTN_LOG)) logEvent(ALRM_EV_RETURN, i, e.stamp);
}

void step(int i, bool t, Remote& ack, Remote& clr) {
  switch (alarms[i].state) {
    case ALRM_NORMAL:
      if (t) raise(i);
      break;
    case ALRM_RETURNED:
      if (t) {
        // A trigger that comes back makes a new alarm: the old entry and its unacknowledged count
        // go first, then raise puts it on top with a new time and a new log event.
        DelAct(i);
        decUack(i);
        setState(i, ALRM_NORMAL);
        raise(i);
      } else {
        ack.check(i);
        clr.check(i);
      }
      break;
    case ALRM_ACKED:
      if (!t) {
        DelAct(i);
        decAct(i);
        setState(i, ALRM_NORMAL);
      } else {
        clr.check(i);
      }
      break;
    case ALRM_ACTIVE:
      if (!t) {
        returned(i);
      } else {
        // The acknowledge goes first, so when both remote bits come on together the clear finds
        // the alarm acknowledged and removes it without a clear event.
        ack.check(i);
        clr.check(i);
      }
      break;
    case ALRM_CLEARED:
      if (!t) setState(i, ALRM_NORMAL);
      break;
    default: setState(i, ALRM_ACKED); break;
  }
}

// Low half unacknowledged, high half active: group 3 has index 2 and so uses bits 2 and 18.
uint32_t statusWord() {
  uint32_t s = 0;
  for (int g = 0; g < GROUPS; ++g) {
    if (uackCnt[g]) s |= 1u << g;
    if (actCnt[g]) s |= 1u << (16 + g);
  }
  return s;
}

// Walk helpers over the entry's own list.
bool matches(const AlarmAcb* e, uint16_t grp, uint16_t stateMask) {
  return (e->grpMask & grp) && (e->state & stateMask);
}

}  // namespace

// ---- Interfaces ---------------------------------------------------------------------

int Alarm_Remote_AckClr_enable() {
  // Cleared first, so that each early return leaves remote control off.
  g_remoteAck = g_remoteClr = 0;
  if (!(cfgWord(AC_OPTION_WORD) & OW_REMOTE)) return 0;
  if (PlcReg_IecRuntime() && !PlcReg_IecBound()) return 0;
  g_remoteAck = acceptedAddress(cfgDword(AC_REMOTE_ACK));
  g_remoteClr = acceptedAddress(cfgDword(AC_REMOTE_CLR));
  return g_remoteAck || g_remoteClr;
}

namespace {

// Every alarm normal and no status bit standing: a program without alarms
// has no pass that would clear the old program's status bits.
void allNormal() {
  for (AlarmRec& a : alarms) a = AlarmRec{0, 0, -1, 0, 0};
  if (SysRegDword(SR_ALARM_STATUS) != 0) SysRegSetDword(SR_ALARM_STATUS, 0);
}

}  // namespace

// Order matters: the lists are emptied before loadLog fills one, and the file settings and texts
// are read before the requeue at the end, which formats lines with them. passCnt runs on from the
// previous program unless a stored log sets it.
void ALRM_Init() {
  alarmMax = 0;
  numBytes = 0;
  histCnt = 0;
  g_act.top = g_act.end = g_log.top = g_log.end = 0;
  g_options = 0;
  g_remoteAck = g_remoteClr = 0;
  CFAlarmFile = CFAlarmFileConfig{};
  AlmDwnldFlag = 0;
  std::memset(g_busy, 0, sizeof g_busy);
  // Every alarm starts normal, also those past the new program's count (the
  // web HMI looks any of the 2,048 up).
  allNormal();
  SYS_LoadAlarmRcb(0, 0);
  g_cfg = pPGM_Alarms;
  g_cfgRoom = 0;
  if (g_cfg) {
    const uint32_t length = std::min(NvHdr_Length(vkt_pgm_bl), NV_SCREEN_BOUND);
    const uint32_t at = static_cast<uint32_t>(g_cfg - vkt_pgm);
    // With the section at byte 1000 of a 5000-byte program, 4000 bytes may be read through g_cfg.
    g_cfgRoom = at < length ? length - at : 0;
  }
  if (!g_cfg || cfgByte(AC_COUNT) == 0) {
    g_cfg = nullptr;
    return;
  }
  g_options = cfgByte(AC_OPTIONS);
  Alarm_Remote_AckClr_enable();

  for (AlarmAcb& e : actList) e = AlarmAcb{};
  chainFree(g_act, false);
  for (AlarmAcb& e : logList) e.state = 0;

  logOff = SYS_AllocBBR();
  hdrFlag = 0;
  if (!loadLog()) {
    // A failed load may have filled some entries already, and chainFree takes only state 0 as
    // unused.
    for (AlarmAcb& e : logList) e.state = 0;
    g_log.top = g_log.end = 0;
    histCnt = 0;
    g_fileNext = passCnt;
    writeHeader();
  }
  chainFree(g_log, true);
  for (AlarmAcb& e : logList) e.index = static_cast<uint16_t>(ownOffset(&e));
  SYS_ExpandBBR(ALRM_LOG_BYTES);

  std::memset(uackCnt, 0, sizeof uackCnt);
  std::memset(actCnt, 0, sizeof actCnt);
  std::memset(alarmACKBuf, 0, sizeof alarmACKBuf);
  std::memset(alarmCLRBuf, 0, sizeof alarmCLRBuf);
  int count = cfgByte(AC_COUNT);
  // A count byte of 255 means that the wide field holds the count; smaller values count directly.
  if (count == 255) count = std::min<int>(cfgWord(AC_WIDE_COUNT), ALRM_MAX);
  // The text table must lie inside the alarm section, else the section is not used.
  const uint32_t texts = cfgWord(AC_TEXTS);
  if (count == 0 || texts + 4ull * static_cast<uint32_t>(count) > g_cfgRoom) {
    g_cfg = nullptr;
    return;
  }
  alarmMax = count;
  numBytes = std::min((alarmMax + 7) / 8, 256);
  if (cfgWord(AC_OPTION_WORD) & OW_FILE) {
    CFAlarmFile.enable = cfgByte(AC_FILE_ENABLE);
    CFAlarmFile.dateCode = cfgByte(AC_DATE);
    CFAlarmFile.timeCode = cfgByte(AC_TIME);
    CFAlarmFile.statusReg = acceptedAddress(cfgDword(AC_FILE_STATUS));
    // The path field ends where the remote registers begin.
    size_t n = 0;
    // The path ends at the first zero byte, after the field's 132 bytes, or one short of the
    // array's size, which leaves room for the terminator.
    while (n < sizeof CFAlarmFile.basePath - 1 && AC_BASE_PATH + n < AC_BASE_PATH_END && cfgByte(AC_BASE_PATH + n))
      CFAlarmFile.basePath[n] = static_cast<char>(cfgByte(AC_BASE_PATH + static_cast<uint32_t>(n))), ++n;
    CFAlarmFile.basePath[n] = '\0';
  }
  const uint32_t segment = stringLength() >= 4 ? UTIL_GetDword(stringBase()) : 0;
  bool cut = false;
  for (int i = 0; i < alarmMax; ++i) {
    const uint32_t off = cfgDword(texts + 4u * static_cast<uint32_t>(i));
    // The first dword of the string table bounds the offsets. With 5000 there and offsets 100,
    // 6000 and 200, the second and third alarms both get no text and no group, yet still run.
    if (off > segment) cut = true;  // the rest of the table is not set up
    AlarmRec& a = alarms[i];
    a = AlarmRec{};
    a.act = -1;
    a.number = static_cast<uint16_t>(i + 1);
    a.textOff = cut ? NO_TEXT : off;
    a.grpMask = cut ? 0 : groupOf(off);
  }
  SYS_LoadAlarmRcb(cfgWord(AC_TRIGGER), static_cast<uint32_t>(alarmMax));
  // Two equal offsets are taken as no character map. The flag makes formatLine look 16-bit
  // characters up in the map.
  if (pPGM_Fonts && PGM_FontsSize >= FONT_MAP + 8 &&
      UTIL_GetDword(pPGM_Fonts + FONT_MAP) != UTIL_GetDword(pPGM_Fonts + FONT_MAP + 4))
    AlmDwnldFlag = 1;
  // The first program with an alarm file since power-up: logged events whose
  // lines had not reached the file when the power went are queued again,
  // oldest first.
  if (!g_requeueDone && CFAlarmFile.enable) {
    g_requeueDone = true;
    // With g_fileNext at 41 and log numbers 38, 41 and 44, the last two are queued. The signed
    // difference keeps this right when the counter wraps past zero.
    if (AlmEvntCnt == 0)
      for (AlarmAcb* e = at(g_log, g_log.end); e; e = at(g_log, e->newer))
        if (static_cast<int32_t>(e->seq - g_fileNext) >= 0) queueForFile(e);
  }
}

void ALRM_Update() {
  for (int w = 0; w < WORDS; ++w) {
    // The exchange takes a word of requests and empties it in one step, so a request made
    // meanwhile waits for a later pass. This comes before the mode check, so these acknowledges
    // work outside run mode too.
    for (uint32_t asked = __atomic_exchange_n(&g_ackAsked[w], 0u, __ATOMIC_ACQ_REL); asked; asked &= asked - 1) {
      const int i = 32 * w + std::countr_zero(asked);
      if (i < alarmMax && alarms[i].act >= 0 && alarmOf(&actList[alarms[i].act]) == i) ackAlarm(i);
    }
  }
  if (alarmMax == 0 || SysReg(SR_MODE) != PLC_MODE_RUN) return;
  Remote ack{g_remoteAck, alarmACKBuf, ackAlarm};
  Remote clr{g_remoteClr, alarmCLRBuf, clrAlarm};
  const int words = (alarmMax + 31) / 32;
  for (int w = 0; w < words; ++w) {
    uint32_t t = UTIL_GetDword(alarmBuf + 4 * w);
    // Bits past the last alarm are masked off: with 40 alarms the second word keeps its low 8.
    if (w == words - 1 && alarmMax % 32) t &= (1u << (alarmMax % 32)) - 1u;
    // Trigger bits 0101 and busy bits 0110 give 0111, so three alarms are stepped. The rest are
    // normal without a trigger, where step would do nothing.
    for (uint32_t todo = t | g_busy[w]; todo; todo &= todo - 1) {
      const int bit = std::countr_zero(todo);
      step(32 * w + bit, (t >> bit) & 1u, ack, clr);
    }
  }
  const uint32_t s = statusWord();
  if (SysRegDword(SR_ALARM_STATUS) != s) SysRegSetDword(SR_ALARM_STATUS, s);
}

void ALRM_AckActAcb(AlarmAcb* entry) {
  const int i = alarmOf(entry);
  if (i >= 0) ackAlarm(i);
}

void ALRM_ClrActAcb(AlarmAcb* entry) {
  const int i = alarmOf(entry);
  if (i >= 0) clrAlarm(i);
}

void ALRM_AckActAll(uint16_t grpMask) {
  for (AlarmAcb* e = at(g_act, g_act.top); e;) {
    // Acknowledging a returned alarm frees its entry and reuses older for the free list, so the
    // next one is fetched first.
    AlarmAcb* older = at(g_act, e->older);
    if (e->grpMask & grpMask) ALRM_AckActAcb(e);
    e = older;
  }
}

void ALRM_ClrActAll(uint16_t grpMask) {
  for (AlarmAcb* e = at(g_act, g_act.top); e;) {
    AlarmAcb* older = at(g_act, e->older);
    if (e->grpMask & grpMask) ALRM_ClrActAcb(e);
    e = older;
  }
}

void ALRM_ClrLogAcb(AlarmAcb* entry) {
  if (!entry || listOf(entry) != &g_log || entry->state == 0) return;
  DelLog(entry);
  CloseLog(nullptr);
}

void ALRM_ClrLogAll(uint16_t grpMask) {
  if (!g_cfg) return;
  // Goes by table and not by link, as DelLog changes the links. The deletions share one flagged
  // header and one closing write.
  for (AlarmAcb& e : logList) {
    if (e.state && (e.grpMask & grpMask)) {
      DelLog(&e);
      LogicTickleWatchdog(0);
    }
  }
  CloseLog(nullptr);
}

AlarmAcb* ALRM_GetActPtr() { return at(g_act, g_act.top); }
AlarmAcb* ALRM_GetLogPtr() { return at(g_log, g_log.top); }

AlarmAcb* ALRM_Newer(const AlarmAcb* e) {
  const List* l = listOf(e);
  return l ? at(*l, e->newer) : nullptr;
}
AlarmAcb* ALRM_Older(const AlarmAcb* e) {
  const List* l = listOf(e);
  return l ? at(*l, e->older) : nullptr;
}

// e itself is tested first, so to go on from a hit pass its ALRM_Older. An entry fits when it
// shares a bit with each mask.
AlarmAcb* ALRM_GetNextAcb(AlarmAcb* e, uint16_t grp, uint16_t stateMask) {
  for (; e; e = ALRM_Older(e))
    if (matches(e, grp, stateMask)) return e;
  return nullptr;
}

AlarmAcb* ALRM_GetPrevAcb(AlarmAcb* e, uint16_t grp, uint16_t stateMask) {
  for (; e; e = ALRM_Newer(e))
    if (matches(e, grp, stateMask)) return e;
  return nullptr;
}

// Counts the group's entries newer than e, leaving e out, so the newest one gives 0.
int ALRM_GetAcbOff(AlarmAcb* e, uint16_t grp) {
  int n = 0;
  for (AlarmAcb* p = e ? ALRM_Newer(e) : nullptr; p; p = ALRM_Newer(p))
    if (p->grpMask & grp) ++n;
  return n;
}

// Moves n entries of the group, to older for positive n and to newer for negative. n = 0 returns e
// even outside the group; running off the list gives null.
AlarmAcb* ALRM_GetAcbPtr(AlarmAcb* e, int n, uint16_t grp) {
  while (e && n != 0) {
    e = n > 0 ? ALRM_Older(e) : ALRM_Newer(e);
    if (e && (e->grpMask & grp)) n += n > 0 ? -1 : 1;
  }
  return e;
}

int ALRM_GetGrpLen(AlarmAcb* e, uint16_t grp) {
  int n = 0;
  for (; e; e = ALRM_Older(e))
    if (e->grpMask & grp) ++n;
  return n;
}

int ALRM_GetLogLen(int* capacity) {
  if (capacity) *capacity = ALRM_LOG_MAX;
  return histCnt;
}

// The bytes are second, minute, hour, day, month and two-digit year, the order the formatting
// functions expect: 2024 is kept as 24.
void LoadStamp(uint8_t* stamp, const uint16_t* clock) {
  for (int k = 0; k < 5; ++k) stamp[k] = static_cast<uint8_t>(clock[k]);
  stamp[5] = static_cast<uint8_t>(clock[5] % 100);
}

int ALRM_DateText(char* out, int day, int month, int year, int code) {
  const char* name = month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
  const int yy = year % 100;
  int n = 0;
  switch (code) {
    case 1: n = std::sprintf(out, "%02d/%02d", month, day); break;
    case 2: n = std::sprintf(out, "%02d/%02d/%02d", month, day, yy); break;
    case 3: n = std::sprintf(out, "%02d/%02d/%04d", month, day, year); break;
    case 4: n = std::sprintf(out, "%02d-%3s", day, name); break;
    case 5: n = std::sprintf(out, "%02d-%3s-%02d", day, name, yy); break;
    case 6: n = std::sprintf(out, "%02d-%3s-%04d", day, name, year); break;
    case 7: n = std::sprintf(out, "%02d-%02d", day, month); break;
    case 8: n = std::sprintf(out, "%02d-%02d-%02d", day, month, yy); break;
    case 9: n = std::sprintf(out, "%02d-%02d-%04d", day, month, year); break;
    case 10: n = std::sprintf(out, "%02d-%02d", month, day); break;
    case 11: n = std::sprintf(out, "%02d-%02d-%02d", yy, month, day); break;
    case 12: n = std::sprintf(out, "%04d-%02d-%02d", year, month, day); break;
    default: out[0] = '\0'; break;
  }
  return n;
}

int ALRM_FormatDate(char* out, const uint8_t* dmy, int code) {
  // Two-digit years below 96 are in the 2000s: 95 gives 2095, 96 gives 1996.
  const int year = dmy[2] < 96 ? 2000 + dmy[2] : 1900 + dmy[2];
  return ALRM_DateText(out, dmy[0], dmy[1], year, code);
}

int ALRM_FormatTime(char* out, const uint8_t* stamp, int code) {
  const int second = stamp[0], minute = stamp[1], hour = stamp[2];
  // Hour 0 prints as 12 AM, 12 as 12 PM and 13 as 01 PM.
  const int h12 = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
  const char* half = hour >= 12 ? "PM" : "AM";
  int n = 0;
  switch (code) {
    case 1: n = std::sprintf(out, "%02d:%02d", hour, minute); break;
    case 2: n = std::sprintf(out, "%02d:%02d:%02d", hour, minute, second); break;
    case 3: n = std::sprintf(out, "%02d:%02d %2s", h12, minute, half); break;
    case 4: n = std::sprintf(out, "%02d:%02d:%02d %2s", h12, minute, second, half); break;
    default: out[0] = '\0'; break;
  }
  return n;
}

// Widens n bytes in place to little-endian units, so the buffer needs room for 2n. It works from
// the end, as a forward run would overwrite characters not yet read.
void ConvertSringToUnicode(uint8_t* buffer, int n) {
  n = std::clamp(n, 0, 130);
  for (int k = n - 1; k >= 0; --k) {
    buffer[2 * k + 1] = 0;
    buffer[2 * k] = buffer[k];
  }
}

int ALRM_GroupNumber(uint16_t grpMask) { return grpMask ? std::countr_zero(grpMask) + 1 : 16; }

// Copies up to max characters and adds a terminator, so out needs max + 1 units, of 16 bits when
// PGM_UnicodePresent is set. Codes below 4 end a text; an offset outside the table gives an empty
// one.
int ALRM_TextCopy(uint32_t textOff, void* out, int max) {
  const int unit = PGM_UnicodePresent ? 2 : 1;
  const int64_t pos = textPos(textOff);
  const int64_t length = stringLength();
  int n = 0;
  if (pos >= 0) {
    for (; n < max && pos + static_cast<int64_t>(n + 1) * unit <= length; ++n) {
      const uint32_t c = charAt(pos + static_cast<int64_t>(n) * unit, unit);
      if (c < 4) break;
      if (unit == 2) static_cast<uint16_t*>(out)[n] = static_cast<uint16_t>(c);
      else static_cast<char*>(out)[n] = static_cast<char>(c);
    }
  }
  if (unit == 2) static_cast<uint16_t*>(out)[n] = 0;
  else static_cast<char*>(out)[n] = '\0';
  return n;
}

// Takes the oldest line out of the queue and returns its length, 0 when none waits. buffer must
// have room for CSV_LINE_MAX bytes.
int LoadAlarmEventsToBuffer(uint8_t* buffer) {
  if (AlmEvntCnt == 0) return 0;
  const QueuedLine& q = g_fileQueue[AlmEvntToCFoutptr];
  std::memcpy(buffer, q.bytes, q.length);
  g_lineTaken = q.seq;
  // True when this very line was posted before but not confirmed, as when it was queued again
  // after a power-down.
  g_lineMaybeWritten = q.seq == g_postedSeq && static_cast<int32_t>(q.seq - g_fileNext) >= 0;
  AlmEvntToCFoutptr = (AlmEvntToCFoutptr + 1) % FILE_QUEUE;
  --AlmEvntCnt;
  return q.length;
}

namespace {

// The CSV line of a logged event (at most CSV_LINE_MAX bytes, CR included).
int formatLine(const AlarmAcb& e, uint8_t* buffer) {
  char head[64];
  int n = 0;
  if (CFAlarmFile.dateCode) {
    n += ALRM_FormatDate(head + n, e.stamp + 3, CFAlarmFile.dateCode);
    if (n) head[n++] = ',';
  }
  if (CFAlarmFile.timeCode) {
    const int k = ALRM_FormatTime(head + n, e.stamp, CFAlarmFile.timeCode);
    n += k;
    if (k) head[n++] = ',';
  }
  const char* event = e.state == ALRM_EV_ALARM ? "ALM" : e.state == ALRM_EV_ACK ? "ACK"
                      : e.state == ALRM_EV_CLEAR ? "CLR" : "RTN";
  n += std::sprintf(head + n, "%s,%02d,", event, ALRM_GroupNumber(e.grpMask));

  if (!PGM_UnicodePresent) {
    std::memcpy(buffer, head, static_cast<size_t>(n));
    // A head such as 03/05/24,14:07,ALM,03, takes 22 bytes and leaves up to 489 for the text. One
    // byte is kept back for the terminator, which the CR then replaces.
    n += ALRM_TextCopy(e.textOff, buffer + n, CSV_LINE_MAX - 1 - n);
    buffer[n++] = '\r';
    return n;
  }
  // 16-bit text: every character a little-endian unit, the CR included.
  std::memcpy(buffer, head, static_cast<size_t>(n));
  ConvertSringToUnicode(buffer, n);
  uint16_t text[CSV_LINE_MAX / 2];
  // Counted in characters: a 22-character head, 233 of text and the CR make 256 units, or 512
  // bytes.
  const int chars = ALRM_TextCopy(e.textOff, text, CSV_LINE_MAX / 2 - 1 - n);
  const uint32_t map = AlmDwnldFlag ? UTIL_GetDword(pPGM_Fonts + FONT_MAP) : 0;
  for (int k = 0; k < chars; ++k) {
    uint16_t c = text[k];
    if (AlmDwnldFlag && c >= 256) {
      // The map starts at character 256 with two bytes each, so 261 is looked up at map + 10. An
      // entry past the font section leaves the character as it is.
      const uint64_t at = static_cast<uint64_t>(map) + 2ull * (c - 256u);
      if (at + 2 <= PGM_FontsSize) c = UTIL_GetWord(pPGM_Fonts + at);
    }
    UTIL_PutWord(buffer + 2 * (n + k), c);
  }
  n += chars;
  UTIL_PutWord(buffer + 2 * n, '\r');
  return 2 * (n + 1);
}

}  // namespace

// number counts from 1 to ALRM_MAX, not to alarmMax; alarms past the program's count show the
// normal record left by allNormal. Without an active entry of its own, the alarm gets a stamp of
// zeros.
bool ALRM_WebLook(int number, ALRM_WebView* v) {
  if (number < 1 || number > ALRM_MAX) return false;
  const int i = number - 1;
  const AlarmRec& a = alarms[i];
  v->state = __atomic_load_n(&a.state, __ATOMIC_RELAXED);
  v->grpMask = __atomic_load_n(&a.grpMask, __ATOMIC_RELAXED);
  v->textOff = __atomic_load_n(&a.textOff, __ATOMIC_RELAXED);
  const int act = __atomic_load_n(&a.act, __ATOMIC_RELAXED);
  v->own = act >= 0 && act < ALRM_MAX && actList[act].index == i && actList[act].state != 0;
  if (v->own) std::memcpy(v->stamp, actList[act].stamp, 6);
  else std::memset(v->stamp, 0, 6);
  return true;
}

// Only sets a bit; ALRM_Update does the acknowledge, so the lists and the log are not changed from
// the asking thread. Number 40 is index 39, bit 7 of word 1, and repeated requests before a pass
// merge.
void ALRM_RequestAck(int number) {
  if (number < 1 || number > ALRM_MAX) return;
  const int i = number - 1;
  __atomic_fetch_or(&g_ackAsked[i / 32], 1u << (i % 32), __ATOMIC_ACQ_REL);
  PLAT_LoopWake();  // asked from the web HMI's thread
}

AlarmAcb* ALRM_GetLogOldest() { return at(g_log, g_log.end); }

uint8_t ALRM_Options() { return g_options; }
uint16_t ALRM_CfgWord(uint32_t offset) { return cfgWord(offset); }
// Gives a pointer into the program itself, not a copy, and null unless the whole range lies in the
// section.
const uint8_t* ALRM_CfgBytes(uint32_t offset, uint32_t n) {
  return g_cfg && static_cast<uint64_t>(offset) + n <= g_cfgRoom ? g_cfg + offset : nullptr;
}

void ALRM_SetHooks(const AlrmHooks& hooks) { g_hooks = hooks; }

// Goes back to the power-up state in memory, sequence counter included, without writing to the
// stored log. The hooks stay set, and both lists have no free entries until ALRM_Init chains them.
void ALRM_ResetState() {
  alarmMax = numBytes = histCnt = 0;
  allNormal();
  for (AlarmAcb& e : actList) e = AlarmAcb{};
  for (AlarmAcb& e : logList) e = AlarmAcb{};
  g_act.top = g_act.end = g_act.free = 0;
  g_log.top = g_log.end = g_log.free = 0;
  std::memset(uackCnt, 0, sizeof uackCnt);
  std::memset(actCnt, 0, sizeof actCnt);
  std::memset(alarmACKBuf, 0, sizeof alarmACKBuf);
  std::memset(alarmCLRBuf, 0, sizeof alarmCLRBuf);
  std::memset(g_busy, 0, sizeof g_busy);
  for (uint32_t& w : g_ackAsked) __atomic_store_n(&w, 0u, __ATOMIC_RELAXED);
  passCnt = 0;
  g_options = 0;
  g_cfg = nullptr;
  g_cfgRoom = 0;
  g_remoteAck = g_remoteClr = 0;
  logOff = 0;
  hdrFlag = 0;
  g_bbrCut = -1;
  AlmEvntToCFinptr = AlmEvntToCFoutptr = AlmEvntCnt = 0;
  g_fileNext = g_lineTaken = g_postedSeq = g_postedAt = 0;
  g_requeueDone = g_lineMaybeWritten = false;
  CFAlarmFile = CFAlarmFileConfig{};
  AlmDwnldFlag = 0;
}

void ALRM_FileLineWritten() {
  if (static_cast<int32_t>(g_lineTaken + 1 - g_fileNext) <= 0) return;
  g_fileNext = g_lineTaken + 1;
  // During an open log change no header is written here; the closing one carries the new number.
  if (g_cfg && !hdrFlag) writeHeader();
}

bool ALRM_FileLineMaybeWritten(uint32_t* offset) {
  if (g_lineMaybeWritten && offset) *offset = g_postedAt;
  return g_lineMaybeWritten;
}

// Noted in the header before the write is confirmed, so that after a power-down the same line is
// recognised and can be looked for at this offset.
void ALRM_FileLinePosted(uint32_t offset) {
  g_postedSeq = g_lineTaken;
  g_postedAt = offset;
  g_lineMaybeWritten = false;
  if (g_cfg && !hdrFlag) writeHeader();
}

void ALRM_CutBbrWrites(int n) { g_bbrCut = n; }
int ALRM_FileQueueCount() { return AlmEvntCnt; }
