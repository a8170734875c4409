// Alarm file writer: every event the alarm manager queued becomes one CSV line
// in the configured file, through the alarm-file mailbox area. Each line opens
// the file (made with its header when new), writes and closes it again.
#include <algorithm>
#include <cstring>

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "data/alarm.h"
#include "data/cfm.h"
#include "data/media_writer.h"
#include "data/pgm_sections.h"
#include "data/scan_services.h"

namespace {

constexpr int LINE_BYTES = 512;
constexpr uint32_t JUNK_SEARCH = 65536;  // how far back junk a pull left is searched
constexpr char kHeader[] = "Date,Time,Event,Group,Alarm Name\r";
constexpr int HEADER_CHARS = sizeof kHeader - 1;  // 33
const uint8_t kByteOrderMark[2] = {0xFF, 0xFE};

uint8_t AlarmEventLog;     // a line is in progress
uint8_t OpenAlarmLogFile;  // the file is being opened for it
uint8_t WriteHeader;       // the file was created: its header is due
uint32_t HeaderFrom;       // bytes of the header (with its mark) the file holds
uint8_t AppendFlag;
uint8_t AlarmLogBuff[LINE_BYTES];
uint32_t AlarmLogLen;
uint8_t HeaderBuff[2 + 2 * HEADER_CHARS];

uint8_t PathMade;  // the line in progress has its file's path

// The path is made once a line: an opening repeated after a failure goes to
// the file the line began in (its date fields taken then), so a line held
// across midnight is not looked for in one file and written to another.
void prepare(MediaWriter& w) {
  if (PathMade) return;
  PathMade = 1;
  std::memcpy(w.path, CFAlarmFile.basePath, sizeof CFAlarmFile.basePath);
  w.path[sizeof CFAlarmFile.basePath] = '\0';
  ConvertMeta(w.path);
  const char* last = std::strrchr(w.path + 1, '\\');
  const size_t n = last ? static_cast<size_t>(last - w.path) : 0;
  std::memcpy(w.dir, w.path, n);
  w.dir[n] = '\0';
}

// The medium the file's path names: the stick's presence for B:, else the
// card's status (system register 175), so a file on the stick is written
// while the card is out and waits while the stick is.
bool onStick(const MediaWriter& w) { return CF_PathDrive(w.path) == FX_DRIVE_B; }
int16_t pendingRule(const MediaWriter& w) {
  if (onStick(w)) return Fx_MediumPresent(FX_DRIVE_B) ? -2 : CF_NOT_PRESENT;
  return MW_PendingSr175(w);
}
int16_t mediaRule(const MediaWriter& w) {
  if (onStick(w)) return Fx_MediumPresent(FX_DRIVE_B) ? 0 : CF_NOT_PRESENT;
  return MW_MediaSr175(w);
}

MediaWriter g_w = {&dpram.alarm, MW_ST_MKDIR_BUSY, 1, 0, 0, MW_BEGIN, {}, {}, {}, 0,
                   prepare, pendingRule, mediaRule, 0};

void status(uint16_t code) { MW_Status(g_w, code); }

uint8_t TailBuff[2 + 2 * HEADER_CHARS + LINE_BYTES];
uint8_t LineBreak;                      // the next event line starts with a CR of its own
uint8_t BreakBuff[2 + LINE_BYTES];      // that CR and the line

// The event line's write in flight: its bytes and the file's size before it.
// The line is held until a write of it succeeds; one that failed may still
// have reached the file whole (a medium found gone while the write was
// pending), which the next opening finds, so the line goes in once.
const uint8_t* SentLine;
uint32_t SentLen;
uint32_t SentAt;

// After an opening: the line in flight counts as written when the file holds
// its bytes where the write put them.
void checkSentLine() {
  if (!SentLen) return;
  CfFile& f = g_w.file;
  uint32_t got = 0;
  if (f.size >= SentAt + SentLen && _fxe_file_seek(&f, SentAt) == FX_SUCCESS &&
      _fxe_file_read(&f, TailBuff, SentLen, &got) == FX_SUCCESS && got == SentLen &&
      std::memcmp(TailBuff, SentLine, SentLen) == 0) {
    AlarmLogLen = 0;
    ALRM_FileLineWritten();
  }
  SentLen = 0;
  _fxe_file_relative_seek(&f, 0, 1);
}

// What a file of this writer starts with: the byte-order mark with 16-bit
// text, then the header line. Its length.
uint32_t headerBytes(uint8_t* out) {
  const bool wide = PGM_UnicodePresent;
  uint32_t h = 0;
  if (wide) {
    out[h++] = kByteOrderMark[0];
    out[h++] = kByteOrderMark[1];
  }
  for (int k = 0; k < HEADER_CHARS; ++k) {
    out[h++] = static_cast<uint8_t>(kHeader[k]);
    if (wide) out[h++] = 0;
  }
  return h;
}

// A file that holds only the start of the header (none of it, or the mark
// alone: the power went after its create) gets the rest of the header before
// the next line.
void completeHeader() {
  CfFile& f = g_w.file;
  const uint32_t h = headerBytes(HeaderBuff);
  uint32_t got = 0;
  if (WriteHeader || f.size >= h) return;
  if (f.size == 0 || (_fxe_file_seek(&f, 0) == FX_SUCCESS && _fxe_file_read(&f, TailBuff, f.size, &got) == FX_SUCCESS &&
                      got == f.size && std::memcmp(TailBuff, HeaderBuff, f.size) == 0)) {
    WriteHeader = 1;
    HeaderFrom = f.size;
  }
  _fxe_file_relative_seek(&f, 0, 1);
}

bool isUnit(const uint8_t* p, uint32_t unit, char c) {
  return p[0] == static_cast<uint8_t>(c) && (unit == 1 || p[1] == 0);
}

// A card pulled in the middle of a line's write may keep part of the line:
// the file, opened for appending, is cut back to its last whole line so the
// next line starts one of its own. Only a file that starts with this
// writer's header (and byte-order mark) is cut, and only a part that a line of
// its own could have left: shorter than a line and without an LF (these
// lines end with CR alone). What another writer left at the end (a PC's
// CR LF lines, a note without a line end) keeps every byte; when it does not
// end a line, the next line starts with a CR so that it stands on its own.
// Zeros after the last whole line are junk a pull left, cut however long.
void keepWholeLines() {
  CfFile& f = g_w.file;
  const uint32_t unit = PGM_UnicodePresent ? 2 : 1;
  const uint32_t size = f.size;
  LineBreak = 0;
  uint32_t got = 0;
  // The header as the file holds it.
  const uint32_t h = headerBytes(TailBuff);
  uint8_t start[sizeof TailBuff];
  const bool own = size >= h && _fxe_file_seek(&f, 0) == FX_SUCCESS &&
                   _fxe_file_read(&f, start, h, &got) == FX_SUCCESS && got == h && std::memcmp(start, TailBuff, h) == 0;
  // The last line end lies in the last LINE_BYTES bytes when the part after
  // it could be a cut line of this writer's.
  uint32_t from = size > LINE_BYTES ? size - LINE_BYTES : 0;
  from -= from % unit;
  if (WriteHeader || size == 0 || _fxe_file_seek(&f, from) != FX_SUCCESS ||
      _fxe_file_read(&f, TailBuff, size - from, &got) != FX_SUCCESS || got != size - from) {
    _fxe_file_relative_seek(&f, 0, 1);
    return;
  }
  uint32_t lineEnd = 0;  // just after the last CR; 0 none in the window
  bool lf = false;       // an LF after it
  for (uint32_t k = 0; k + unit <= got; k += unit) {
    if (isUnit(TailBuff + k, unit, '\r')) {
      lineEnd = from + k + unit;
      lf = false;
    } else if (isUnit(TailBuff + k, unit, '\n')) {
      lf = true;
    }
  }
  // Whether the file ends with a line feed (taken before the search below
  // reads other bytes into the buffer).
  const bool endsLf = got >= unit && size % unit == 0 && isUnit(TailBuff + got - unit, unit, '\n');
  // A pull can also leave a cluster of junk (zero units, which no line holds)
  // longer than a line after the last whole line: when the window holds no
  // line end but such junk, the last line end is looked for further back.
  bool junk = false;
  for (uint32_t k = 0; lineEnd == 0 && k + unit <= got; k += unit)
    junk = junk || (TailBuff[k] == 0 && (unit == 1 || TailBuff[k + 1] == 0));
  if (own && junk && !lf && from >= h) {
    const uint32_t lo = std::max<uint32_t>(h - unit, size > JUNK_SEARCH ? size - JUNK_SEARCH - (size - JUNK_SEARCH) % unit : 0);
    for (uint32_t end = from; end > lo && !lineEnd && !lf;) {
      const uint32_t begin = std::max<uint32_t>(lo, end > LINE_BYTES ? end - LINE_BYTES : 0);
      if (_fxe_file_seek(&f, begin) != FX_SUCCESS || _fxe_file_read(&f, TailBuff, end - begin, &got) != FX_SUCCESS ||
          got != end - begin)
        break;
      for (uint32_t k = got; k >= unit && !lineEnd && !lf; k -= unit) {
        if (isUnit(TailBuff + k - unit, unit, '\r')) lineEnd = begin + k;
        else if (isUnit(TailBuff + k - unit, unit, '\n')) lf = true;
      }
      end = begin;
    }
    if (lf) lineEnd = 0;
  }
  if (own && lineEnd >= h && !lf && lineEnd < size) {
    _fxe_file_truncate(&f, lineEnd);
  } else if (lineEnd != size && !(unit == 2 && size == 2 && TailBuff[0] == 0xFF && TailBuff[1] == 0xFE)) {
    // Another writer's end that is not a line end (an LF is one).
    LineBreak = !endsLf;
  }
  _fxe_file_relative_seek(&f, 0, 1);  // the next write goes at the end
}

// One opening step: 0, or an error code 11, 13, 14, 15.
int AlarmLogToFile_Open() {
  const int r = MW_OpenStep(g_w);
  if (r == 0 && g_w.state == MW_OPEN) {
    checkSentLine();
    completeHeader();
    keepWholeLines();
  }
  if (r != MW_CREATED) return r;
  SentLen = 0;  // a new file holds no line
  // A new file: its header is due; a 16-bit file starts with the byte-order
  // mark, after which the opening runs again and ends with the append open.
  WriteHeader = 1;
  HeaderFrom = PGM_UnicodePresent ? sizeof kByteOrderMark : 0;
  g_w.state = MW_WRITE;
  if (PGM_UnicodePresent) {
    MW_Send(g_w, kByteOrderMark, sizeof kByteOrderMark);
    status(MW_ST_SENT);
  }
  return 0;
}

// Posts data as the next write and reports it.
void sendLine(const void* data, uint32_t length) {
  g_w.state = MW_WRITE;
  MW_Send(g_w, data, length);
  status(MW_ST_SENT);
}

void AlarmLogToCF_Update() {
  if (OpenAlarmLogFile) {
    const int error = AlarmLogToFile_Open();
    if (error) {
      // A step that met the medium's loss leaves its code (1 to 5) shown.
      if (g_w.state == MW_WAIT_MEDIA) return;
      const bool full = MW_MediaFull(0) && error >= MW_ST_MKDIR && error <= MW_ST_CREATE;
      status(full ? MW_ST_FULL : static_cast<uint16_t>(error));
      return;
    }
    if (g_w.state != MW_OPEN) return;
    OpenAlarmLogFile = 0;
  }
  if (g_w.state == MW_CLOSE_DONE) {
    int16_t r;
    if (!Dpram_AreaDone(*g_w.area, &r)) {
      // Still pending: a medium gone meanwhile shows its code.
      r = g_w.pending ? g_w.pending(g_w) : -2;
      if (r >= 1 && r <= 7) status(static_cast<uint16_t>(r));
      return;
    }
    // The line is in the file already: a close that failed (the medium went
    // after the write) ends it too, or no later line would ever be written.
    status(r == 0 || r == 73 || r < 0 ? MW_ST_DONE : static_cast<uint16_t>(r));
    AlarmEventLog = 0;
    return;
  }
  if (MW_Send(g_w, nullptr, 0)) {
    if (g_w.state == MW_BEGIN) {  // restarted after a failure: open anew
      OpenAlarmLogFile = 1;
      AlarmLogToFile_Open();
    }
    return;
  }
  if (SentLen && g_w.state == MW_OPEN) {  // the line's write succeeded
    SentLen = 0;
    AlarmLogLen = 0;
    ALRM_FileLineWritten();
  }
  if (g_w.state == MW_OPEN && WriteHeader) {
    const uint32_t h = headerBytes(HeaderBuff);
    WriteHeader = 0;
    sendLine(HeaderBuff + HeaderFrom, h - HeaderFrom);
    return;
  }
  if (g_w.state == MW_OPEN && AlarmLogLen) {
    const uint32_t n = AlarmLogLen;
    SentAt = g_w.file.size;
    if (LineBreak) {
      const uint32_t unit = PGM_UnicodePresent ? 2 : 1;
      std::memset(BreakBuff, 0, unit);
      BreakBuff[0] = '\r';
      std::memcpy(BreakBuff + unit, AlarmLogBuff, n);
      LineBreak = 0;
      SentLine = BreakBuff;
      SentLen = n + unit;
      ALRM_FileLinePosted(SentAt + unit);
      sendLine(BreakBuff, n + unit);
      return;
    }
    SentLine = AlarmLogBuff;
    SentLen = n;
    ALRM_FileLinePosted(SentAt);
    sendLine(AlarmLogBuff, n);
    return;
  }
  MW_Close(g_w);
}

}  // namespace

void AlarmLogToCF_Start() {
  g_w.state = MW_BEGIN;
  // A line taken before the controller went idle whose write was not posted
  // yet is opened for anew and written, not closed unwritten.
  OpenAlarmLogFile = AlarmEventLog && AlarmLogLen ? 1 : 0;
  AppendFlag = 1;
}

void AlarmLogToCF_Stop() {}

void AlarmLogToCF_Scanner() {
  if (!CFAlarmFile.enable) return;
  g_w.statusReg = CFAlarmFile.statusReg;
  g_w.append = AppendFlag;
  if (!AlarmEventLog) {
    const int n = LoadAlarmEventsToBuffer(AlarmLogBuff);
    if (n == 0) {
      status(MW_ST_NONE);
      return;
    }
    AlarmLogLen = static_cast<uint32_t>(n);
    OpenAlarmLogFile = 1;
    AlarmEventLog = 1;
    PathMade = 0;
    // Its write was posted before a power-down: the opening looks whether
    // the file holds it where that write put it.
    if (ALRM_FileLineMaybeWritten(&SentAt)) {
      SentLine = AlarmLogBuff;
      SentLen = AlarmLogLen;
    }
  }
  AlarmLogToCF_Update();
}

void AlarmLogToCF_ResetState() {
  if (g_w.file.open) CF_Close(&g_w.file);
  g_w.file = CfFile{};
  g_w.state = MW_BEGIN;
  g_w.statusReg = 0;
  AlarmEventLog = OpenAlarmLogFile = WriteHeader = LineBreak = 0;
  HeaderFrom = 0;
  AppendFlag = 1;
  AlarmLogLen = 0;
  SentLen = 0;
  PathMade = 0;
}
