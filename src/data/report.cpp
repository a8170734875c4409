// Reports: a triggered page of text lines with register fields, printed on a
// serial port borrowed from the serial layer or written to a file through the
// report mailbox area. One report at a time, one line per scan at the most.
#include <algorithm>
#include <cstring>

#include "comm/ocb.h"
#include "comm/talk.h"
#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "data/cfm.h"
#include "data/fld.h"
#include "data/media_writer.h"
#include "data/pgm_sections.h"
#include "data/scan_services.h"
#include "devices/vcomm.h"

namespace {

constexpr uint32_t REG_LOW = 1024, REG_HIGH = 0x10030FFFu;
constexpr int LAST_LINE = 240;     // line numbers 0..240
constexpr int LINE_CHARS = 131;    // buffer positions 0..130 before the line end
constexpr int FIELD_TEXT = 32;     // a number's text and its blanks on each side
constexpr int ENUM_CHARS = 40;
constexpr uint32_t REPORT_HEAD = 42;  // record up to the end of the output record
constexpr uint32_t LINE_RECORD = 8;
constexpr uint32_t FIELD_RECORD = 40, FIELD_RECORD_LREAL = 56;
constexpr uint8_t OUT_FILE = 4;
constexpr uint8_t PROTOCOL_STANDARD = 1;
constexpr uint16_t ST_INVALID_OUTPUT = 10;
constexpr uint16_t ST_PORT_BUSY = 11;
constexpr uint32_t TICKS_PER_MS = 10;

// Report record offsets.
constexpr uint32_t R_LINES = 2, R_TRIGGER = 4, R_STATUS = 8, R_FIELDS = 12, R_FIRST_LINE = 16, R_PATH_LENGTH = 20,
                   R_PATH = 24, R_OUT = 28;
// Output record offsets (from R_OUT).
constexpr uint32_t O_PAUSE = 3, O_PAGE = 6, O_SETTING0 = 10, O_FLAGS = 12, O_ENDING = 13;
constexpr uint8_t F_NO_EMPTY = 0x01, F_APPEND = 0x80;

// Field record offsets.
constexpr uint32_t D_FORMAT = 0, D_WIDTH = 1, D_DECIMALS = 2, D_BITS = 3, D_KIND = 4, D_REG = 8, D_MAX = 16, D_MIN = 20,
                   D_LMAX = 40, D_LMIN = 48;
enum Kind { K_NUMBER = 0, K_TEXT = 1, K_SECONDS = 2, K_ENUM = 3, K_TIME = 4 };
constexpr uint8_t KIND_MASK = 0x07, JUSTIFY_MASK = 0x18, JUSTIFY_CENTRE = 0x08, LEADING_ZEROS = 0x20;
constexpr uint8_t FORMAT_IP = 6, FORMAT_LREAL = 15;

const uint8_t* body;  // report table body, null when reports are not configured
uint32_t bodyLength;
uint16_t reportCount;

uint8_t PrintFlag, DocEnterFirst;
uint16_t IndxCount;  // up to the table's 16-bit report count
uint8_t trig_set[65536 / 8];
uint16_t ReportOffset;
const uint8_t* pPrinterData;  // output record of the current report
uint32_t pLineData, pObjData;  // offsets of the next line and field records
uint16_t lineCounter, lineRecords;
uint8_t AppendFlag, SerialFlag, finishing;
char BasePath[512];
uint8_t ReportMode[6];
char PrintBuff[256];
uint32_t pauseStart, pauseLength;
uint8_t everStarted;
// Where the line in flight began, and whether a failed write resumes there:
// a page appended to its file keeps the lines already written (a replaced
// page starts again in a new file).
struct Mark {
  uint32_t line, obj;
  uint16_t counter, records;
} sentMark;
uint8_t pageAppended, resumeAtMark;
uint8_t pathMade;  // BasePath holds the current page's expanded name
// The line in flight on a file and the file's size before it: a write that
// failed may have put all or part of it on the medium (a card pulled in the
// middle of the write, or before its answer came).
char inFlight[LINE_CHARS + 2];
uint32_t inFlightLength, inFlightAt;
uint8_t TailBuff[LINE_CHARS + 2];

void prepare(MediaWriter& w);
int16_t pendingRule(const MediaWriter& w);
int16_t mediaRule(const MediaWriter& w);
// A replaced report file takes its name only once the page is whole.
MediaWriter g_w = {&dpram.report, MW_ST_MKDIR, 0, 0, 0, MW_BEGIN, {}, {}, {}, 0, prepare, pendingRule, mediaRule, 1};

bool bMounted() { return Fx_MediumPresent(FX_DRIVE_B); }

int16_t pendingRule(const MediaWriter& w) {
  if (w.slot == 1) return bMounted() ? -2 : CF_NOT_PRESENT;
  return MW_PendingSr175(w);
}

int16_t mediaRule(const MediaWriter& w) {
  if (w.slot == 1) return bMounted() ? 0 : CF_NOT_PRESENT;
  return MW_MediaSr175(w);
}

bool accepted(uint32_t a) {
  if (PlcReg_IecBound()) return true;
  return a >= REG_LOW && a <= REG_HIGH;
}

uint32_t dword(uint32_t off) { return off + 4 <= bodyLength ? UTIL_GetDword(body + off) : 0; }
uint16_t word(uint32_t off) { return off + 2 <= bodyLength ? UTIL_GetWord(body + off) : 0; }
uint8_t byte(uint32_t off) { return off < bodyLength ? body[off] : 0; }
bool fits(uint64_t off, uint64_t n) { return off + n <= bodyLength; }

uint32_t reportAt(int i) { return dword(dword(4) + 4u * static_cast<uint32_t>(i)); }
uint32_t current() { return reportAt(ReportOffset); }
uint8_t outByte(uint32_t o) { return pPrinterData[o]; }
uint8_t outputCode() { return (outByte(O_FLAGS) >> 1) & 0x0F; }
uint16_t pageLength() { return UTIL_GetWord(pPrinterData + O_PAGE); }
bool crlf() { return outByte(O_ENDING) & 1; }

// ---- Table check -------------------------------------------------------------------

uint32_t fieldSize(uint32_t at) {
  return (byte(at + D_KIND) & KIND_MASK) == K_NUMBER && byte(at + D_FORMAT) == FORMAT_LREAL ? FIELD_RECORD_LREAL
                                                                                           : FIELD_RECORD;
}

// Every record a report reaches lies inside the table.
bool reportWhole(uint32_t r) {
  if (!fits(r, REPORT_HEAD)) return false;
  const uint16_t lines = word(r + R_LINES);
  const uint32_t first = dword(r + R_FIRST_LINE);
  if (!fits(first, static_cast<uint64_t>(lines) * LINE_RECORD)) return false;
  if (!fits(dword(r + R_PATH), byte(r + R_PATH_LENGTH))) return false;
  const uint32_t fieldWord = dword(r + R_FIELDS);
  uint32_t field = 0;
  bool fieldsKnown = false;
  for (uint16_t k = 0; k < lines; ++k) {
    const uint32_t rec = first + LINE_RECORD * k;
    const uint32_t length = byte(rec) ? byte(rec) - 1u : 0u;
    const uint32_t text = dword(rec + 4);
    if (!fits(text, length)) return false;
    for (uint32_t c = 0; c < length; ++c) {
      if (body[text + c] >= 32) continue;
      if (!fieldsKnown) {
        if (!fits(fieldWord, 4)) return false;
        field = dword(fieldWord);
        fieldsKnown = true;
      }
      if (!fits(field, FIELD_RECORD) || !fits(field, fieldSize(field))) return false;
      field += fieldSize(field);
    }
  }
  return true;
}

bool loadTable() {
  body = nullptr;
  reportCount = 0;
  bodyLength = std::min(NvHdr_Length(report_table), NV_REPORT_BOUND);
  const uint8_t* b = report_table + NV_HDR;
  if (bodyLength < 8 || b[0] != 1) return false;
  body = b;
  const uint16_t count = word(2);
  bool ok = count > 0 && fits(dword(4), 4ull * count);
  for (int i = 0; ok && i < count; ++i) ok = reportWhole(reportAt(i));
  if (ok && count == 1 && word(reportAt(0) + R_LINES) == 0) ok = false;  // one empty report: none
  if (!ok) {
    body = nullptr;
    return false;
  }
  reportCount = count;
  return true;
}

// ---- Registers -----------------------------------------------------------------------

int ReportPlcReg_Get(void* destination, uint32_t address, uint32_t bits) {
  return accepted(address) ? PlcReg_Get(destination, address, bits) : 0;
}

int ReportPlcReg_Set(uint32_t address, const void* source, uint32_t bits) {
  return accepted(address) ? PlcReg_Set(address, source, bits) : 0;
}

void status(uint16_t code) {
  const uint32_t reg = dword(current() + R_STATUS);
  if (reg) ReportPlcReg_Set(reg, &code, 16);
}

// ---- Output ----------------------------------------------------------------------------

void prepare(MediaWriter& w) {
  // The name is made once a page: an opening repeated after a failure goes
  // to the file the page began in (its clock and counter fields are not
  // taken again).
  if (!pathMade) {
    const uint32_t r = current();
    const uint32_t n = std::min<uint32_t>(byte(r + R_PATH_LENGTH), sizeof BasePath - 1);
    std::memcpy(BasePath, body + dword(r + R_PATH), n);
    BasePath[n] = '\0';
    ConvertMeta(BasePath);
    pathMade = 1;
  }
  std::memcpy(w.path, BasePath, sizeof BasePath);
  // A drive prefix chooses the medium; without one the previous stays.
  const char* p = w.path;
  if (p[0] && p[1] == ':') {
    const int drive = CF_PathDrive(p);
    if (drive >= 0) w.slot = static_cast<uint8_t>(drive);
  }
  const char* last = std::strrchr(p, '\\');
  size_t n2 = last ? static_cast<size_t>(last - p) : 0;
  if (n2 == 2 && p[1] == ':') n2 = 0;  // the backslash right after the drive colon
  std::memcpy(w.dir, p, n2);
  w.dir[n2] = '\0';
}

int ReportPort() { return outputCode(); }

int16_t ReportSend(const void* data, uint32_t length) {
  if (length && crlf()) ++length;  // the LF after the CR
  if (outputCode() != OUT_FILE) {
    const int port = ReportPort();
    const VcommDrv& d = Vcomm_Drv[port];
    g_w.state = MW_OPEN;
    if (length) {
      if (d.PutnTx) d.PutnTx(port, static_cast<const uint8_t*>(data), static_cast<uint8_t>(length));
      return 0;
    }
    return d.EmptyTx && !d.EmptyTx(port) ? 1 : 0;
  }
  if (length) {
    g_w.state = MW_WRITE;
    inFlightLength = std::min<uint32_t>(length, sizeof inFlight);
    std::memcpy(inFlight, data, inFlightLength);
    inFlightAt = g_w.file.size;  // the previous write is answered: the file ends there
  }
  const int busy = MW_Send(g_w, data, length);
  if (g_w.state == MW_BEGIN) {
    // Restarted after a failure: the output opens again and the page goes on
    // from the line that failed (appended) or from its start (replaced),
    // also when the failed line was its last.
    DocEnterFirst = 1;
    resumeAtMark = pageAppended;
    finishing = 0;
  }
  return static_cast<int16_t>(busy);
}

void ReportTimer(uint32_t length) {
  pauseStart = FPGA_GetFrt();
  pauseLength = length;
}
bool pauseOver() { return pauseLength == 0 || FPGA_GetFrt() - pauseStart >= pauseLength; }

uint8_t protocolOf(int port) {
  const VcommDrv& d = Vcomm_Drv[port];
  return d.settings ? d.settings[5] & 0x0F : 0;
}

int ReportClose(bool immediate) {
  if (outputCode() == OUT_FILE) {
    if (g_w.state == MW_CLOSE) {  // waiting to close
      if (!Dpram_Idle(g_w.area->toggle)) return 0;
      MW_Close(g_w);
      return 0;
    }
    if (g_w.state != MW_CLOSE_DONE) return 0;
    int16_t r;
    if (!Dpram_AreaDone(*g_w.area, &r)) return 0;
    // A close that could not put the page in place (the old report stays)
    // shows its answer; the report stays unfinished.
    if (r > 0) status(static_cast<uint16_t>(r));
    return r == 0 ? 1 : 0;
  }
  g_w.state = MW_CLOSE_DONE;
  const int port = ReportPort();
  if (!SerialFlag || protocolOf(port) == PROTOCOL_STANDARD) {
    SerialFlag = 0;
    return 1;
  }
  const VcommDrv& d = Vcomm_Drv[port];
  if (!immediate && d.EmptyTx && !d.EmptyTx(port)) return 0;
  Talk_Release(port);
  if (d.Open) d.Open(port, dorix_mode);
  SerialFlag = 0;
  return 1;
}

// Before an appended page goes on from the line whose write failed, what
// that write left at the file's end (the line whole or its start) is taken
// off, so the line is written once and whole. Only bytes that are exactly
// the line in flight, where it was to begin, go: a file that another writer
// changed meanwhile keeps every byte.
void keepWholeLines() {
  CfFile& f = g_w.file;
  const uint32_t size = f.size;
  uint32_t got = 0;
  if (size > inFlightAt && size - inFlightAt <= inFlightLength) {
    const uint32_t n = size - inFlightAt;
    if (_fxe_file_seek(&f, inFlightAt) == FX_SUCCESS && _fxe_file_read(&f, TailBuff, n, &got) == FX_SUCCESS &&
        got == n && std::memcmp(TailBuff, inFlight, n) == 0)
      _fxe_file_truncate(&f, inFlightAt);
  }
  _fxe_file_relative_seek(&f, 0, 1);  // the next write goes at the end
}

// First call of a report: opens its output; 0 once open, else the status code.
int openOutput() {
  const uint8_t code = outputCode();
  if (code < OUT_FILE) {
    const VcommDrv& d = Vcomm_Drv[code];
    if (!d.Open || !d.settings || protocolOf(code) > PROTOCOL_STANDARD || !Talk_Override(code)) return ST_PORT_BUSY;
    ReportMode[0] = outByte(O_SETTING0);
    ReportMode[1] = outByte(0);
    ReportMode[2] = outByte(1);
    ReportMode[3] = outByte(2);
    ReportMode[4] = static_cast<uint8_t>((outByte(O_FLAGS) >> 5) & 0x03);
    ReportMode[5] = 2;
    if (!d.Open(code, ReportMode)) {
      Talk_Release(code);  // the port stays free for its owner
      return ST_PORT_BUSY;
    }
    SerialFlag = 1;
    g_w.state = MW_OPEN;
    return 0;
  }
  if (code != OUT_FILE) return ST_INVALID_OUTPUT;
  g_w.append = AppendFlag;
  const int r = MW_OpenStep(g_w);
  if (r == MW_CREATED) pageAppended = 0;
  else if (r == 0 && g_w.state == MW_OPEN) pageAppended = 1;
  if (r > 0) return MW_MediaFull(g_w.slot) && r >= MW_ST_MKDIR && r <= MW_ST_CREATE ? MW_ST_FULL : r;
  return 0;
}

// ---- Lines ----------------------------------------------------------------------------

struct Line {
  char* out;
  int pos;
  void put(char c) {
    if (pos < LINE_CHARS) out[pos++] = c;
  }
  void put(const char* s, int n) {
    for (int k = 0; k < n; ++k) put(s[k]);
  }
};

uint8_t fieldType(uint8_t kind, uint8_t format) {
  switch (kind) {
    case K_NUMBER: return format == FORMAT_IP ? FLD_IP : format;
    case K_TEXT: return FLD_TEXT;
    case K_SECONDS: return FLD_SECTIMER;
    case K_ENUM: return FLD_ENUM;
    default: return FLD_TIME;
  }
}

void field(Line& line) {
  const uint32_t at = pObjData;
  pObjData += fieldSize(at);
  const uint8_t kind = byte(at + D_KIND) & KIND_MASK, format = byte(at + D_FORMAT);
  const uint8_t width = byte(at + D_WIDTH), decimals = byte(at + D_DECIMALS), bits = byte(at + D_BITS);
  const uint32_t reg = dword(at + D_REG);
  const uint8_t look = byte(at + D_KIND);
  char text[64] = {};
  FldDesc d{};
  d.type = fieldType(kind, format);
  d.len = width;
  d.decimals = decimals;
  d.flags = (look & LEADING_ZEROS) ? FLDF_LEADING_ZEROS : 0;
  d.max = dword(at + D_MAX);
  d.min = dword(at + D_MIN);
  d.text = text;
  d.textSize = sizeof text;

  if (d.type == FLD_TEXT) {
    uint8_t raw[256] = {};
    ReportPlcReg_Get(raw, reg, 8u * width);
    for (int k = 0; k < width; ++k) line.put(raw[k] < 32 ? ' ' : static_cast<char>(raw[k]));
    return;
  }
  if (d.type == FLD_TIME) {
    uint16_t words[3] = {};
    ReportPlcReg_Get(words, reg, 48);
    FLD_TimeUpdate(&d, words, 0);
    line.put(text, std::min<int>(static_cast<int>(strnlen(text, sizeof text)), width));
    return;
  }
  uint32_t value = 0;
  double lvalue = 0;
  if (bits == 64) {
    ReportPlcReg_Get(&lvalue, reg, 64);
  } else if (bits) {
    ReportPlcReg_Get(&value, reg, std::min<uint32_t>(bits, 32));
    if (d.type == FLD_SIGNED && (bits == 8 || bits == 16) && (value >> (bits - 1)) & 1u)
      value |= ~((1u << bits) - 1u);
  }
  bool straight = (look & LEADING_ZEROS) != 0;
  switch (d.type) {
    case FLD_ENUM: {
      uint16_t wide[ENUM_CHARS + 1] = {};
      d.table = FLD_EnumTable(d.min);
      d.wide = PGM_UnicodePresent;
      d.len = std::min<uint8_t>(width, ENUM_CHARS);
      d.text = reinterpret_cast<char*>(wide);
      d.textSize = sizeof wide;
      FLD_EnumUpdate(&d, value, 0);
      for (int k = 0; k < ENUM_CHARS; ++k) {
        const uint16_t c = d.wide ? wide[k] : static_cast<uint8_t>(reinterpret_cast<char*>(wide)[k]);
        if (!c) break;
        line.put(static_cast<char>(c & 0xFF));
      }
      return;
    }
    case FLD_IP: FLD_IPUpdate(&d, value, 0); straight = true; break;
    case FLD_SECTIMER: FLD_SecTimeUpdate(&d, value, 0); straight = true; break;
    case FLD_REAL:
    case FLD_REAL_EXP:
      d.len = static_cast<uint8_t>(width > decimals ? width - decimals : 0);
      FLD_FloatUpdate(&d, value, 0);
      break;
    case FLD_LREAL:
      d.len = static_cast<uint8_t>(width > decimals ? width - decimals : 0);
      std::memcpy(&d.lmax, body + at + D_LMAX, 8);
      std::memcpy(&d.lmin, body + at + D_LMIN, 8);
      FLD_LrealUpdate(&d, lvalue, 0);
      break;
    default: FLD_NumUpdate(&d, value, 0); break;
  }
  int n = std::min<int>(static_cast<int>(strnlen(text, sizeof text)), FIELD_TEXT);
  if (straight) {
    line.put(text, n);
    return;
  }
  // Placed by the justification.
  int lead = 0;
  while (lead < n && lead < FIELD_TEXT - 1 && text[lead] == ' ') ++lead;
  int blanks = lead ? lead : (n < width ? std::min(width - n, FIELD_TEXT) : 0);
  const char* rest = text + lead;
  const int length = n - lead;
  int before = 0;
  const uint8_t justify = look & JUSTIFY_MASK;
  if (justify == JUSTIFY_CENTRE) before = blanks - blanks / 2;
  else if (justify != 0) before = blanks;
  for (int k = 0; k < before; ++k) line.put(' ');
  line.put(rest, length);
  for (int k = before; k < blanks; ++k) line.put(' ');
}

// Builds line record k into PrintBuff; its length with the line end.
int buildLine(uint32_t rec) {
  Line line{PrintBuff, 0};
  const uint32_t length = byte(rec) ? byte(rec) - 1u : 0u;
  const uint32_t text = dword(rec + 4);
  for (uint32_t c = 0; c < length; ++c) {
    const uint8_t ch = body[text + c];
    if (line.pos >= LINE_CHARS) {
      // The line is full: the fields it cut off are passed over, so the
      // lines after it show their own fields.
      if (ch < 32) pObjData += fieldSize(pObjData);
    } else if (ch >= 32) {
      line.put(static_cast<char>(ch));
    } else {
      field(line);
    }
  }
  int n = line.pos;
  PrintBuff[n] = '\r';
  PrintBuff[n + 1] = '\n';
  return n + 1;
}

void sendLine(int n) { ReportSend(PrintBuff, static_cast<uint32_t>(n)); }

void finish() {
  finishing = 1;
  if (g_w.state == MW_OPEN) g_w.state = MW_CLOSE;
  if (!ReportClose(false)) return;
  status(MW_ST_DONE);
  PrintFlag = 0;
  lineCounter = 0;
  finishing = 0;
}

int ReportProcessReq() {
  const uint32_t r = current();
  if (DocEnterFirst) {
    if (!finishing) {
      pPrinterData = body + r + R_OUT;
      const uint32_t fieldWord = dword(r + R_FIELDS);
      pObjData = fits(fieldWord, 4) ? dword(fieldWord) : 0;
      pLineData = dword(r + R_FIRST_LINE);
      lineCounter = lineRecords = 0;
      AppendFlag = (outByte(O_FLAGS) & F_APPEND) ? 1 : 0;
      const uint32_t reg = dword(r + R_STATUS);
      g_w.statusReg = accepted(reg) ? reg : 0;
    }
    const int st = openOutput();
    if (st) {
      status(static_cast<uint16_t>(st));
      return 1;
    }
    if (outputCode() == OUT_FILE && g_w.state != MW_OPEN) return 1;
    DocEnterFirst = 0;
    everStarted = 1;
    if (resumeAtMark && pageAppended) {  // the file still holds the lines before the mark
      keepWholeLines();
      pLineData = sentMark.line;
      pObjData = sentMark.obj;
      lineCounter = sentMark.counter;
      lineRecords = sentMark.records;
    }
    resumeAtMark = 0;
  }
  // The previous transfer first (not while a file closes).
  if (g_w.state != MW_CLOSE && g_w.state != MW_CLOSE_DONE && ReportSend(nullptr, 0)) return 1;
  if (finishing) {
    finish();
    return PrintFlag;
  }
  if (DocEnterFirst) return 1;  // the output restarts
  const uint16_t page = std::min<uint16_t>(pageLength(), LAST_LINE + 1);
  const bool serial = outputCode() != OUT_FILE;
  if (serial && outByte(O_PAUSE) && lineCounter <= page && !pauseOver()) return 1;
  if (lineCounter > page) {
    finish();
    return PrintFlag;
  }
  if (lineCounter >= page) {  // lines 0 to P - 1 only
    finish();
    return PrintFlag;
  }
  const uint16_t lines = word(r + R_LINES);
  sentMark = Mark{pLineData, pObjData, lineCounter, lineRecords};
  if (lineCounter <= LAST_LINE && lineRecords < lines && word(pLineData + 2) == lineCounter) {
    const int n = buildLine(pLineData);
    sendLine(n);
    status(MW_ST_SENT);
    ReportTimer(static_cast<uint32_t>(outByte(O_PAUSE)) * TICKS_PER_MS);
    pLineData += LINE_RECORD;
    ++lineRecords;
    ++lineCounter;
  } else if (lineCounter <= LAST_LINE) {
    if (lineCounter < page && !(outByte(O_FLAGS) & F_NO_EMPTY)) {
      PrintBuff[0] = '\r';
      PrintBuff[1] = '\n';
      sendLine(1);
    }
    ++lineCounter;
  }
  if (lineCounter >= page) finish();
  return PrintFlag;
}

}  // namespace

void REPORT_Start() {
  loadTable();
  if (!body) return;
  IndxCount = 0;
  PrintFlag = 0;
  DocEnterFirst = 0;
  finishing = 0;
  g_w.state = MW_BEGIN;
}

void REPORT_Stop() {
  if (!body || !everStarted || !pPrinterData) return;
  if (outputCode() == OUT_FILE) {
    if (g_w.state == MW_CLOSE && Dpram_Idle(g_w.area->toggle)) MW_Close(g_w);
    return;
  }
  ReportClose(true);
}

void REPORT_Scanner() {
  if (!body) return;
  if (PrintFlag) {
    ReportProcessReq();
    return;
  }
  if (IndxCount == 0) {
    for (int i = 0; i < reportCount; ++i) {
      uint8_t bit = 0;
      ReportPlcReg_Get(&bit, dword(reportAt(i) + R_TRIGGER), 1);
      if (bit & 1u) trig_set[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      else trig_set[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
    }
  }
  const int i = IndxCount++;
  if (trig_set[i / 8] & (1u << (i % 8))) {
    ReportOffset = static_cast<uint16_t>(i);
    PrintFlag = 1;
    DocEnterFirst = 1;
    finishing = resumeAtMark = pathMade = 0;
    ReportProcessReq();
    trig_set[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
    const uint8_t zero = 0;
    ReportPlcReg_Set(dword(reportAt(i) + R_TRIGGER), &zero, 1);
  }
  if (IndxCount >= reportCount) IndxCount = 0;
}

void REPORT_ResetState() {
  // An unfinished page never replaces the file it was to replace.
  if (g_w.file.open && g_w.file.replaces[0]) CF_DropReplacement(&g_w.file, g_w.file.replaces);
  else if (g_w.file.open) CF_Close(&g_w.file);
  g_w.file = CfFile{};
  g_w.state = MW_BEGIN;
  g_w.slot = 0;
  body = nullptr;
  reportCount = 0;
  PrintFlag = DocEnterFirst = IndxCount = 0;
  std::memset(trig_set, 0, sizeof trig_set);
  pPrinterData = nullptr;
  SerialFlag = finishing = everStarted = 0;
  pageAppended = resumeAtMark = pathMade = 0;
  sentMark = Mark{};
  pauseLength = 0;
}
