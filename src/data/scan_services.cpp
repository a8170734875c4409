// Scan-time data services. Without their tables' services nothing is logged.
#include "data/scan_services.h"

#include <cstdio>
#include <cstring>

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "data/dpram.h"


// ---- Debug log ----------------------------------------------------------------

DbgLogCfg DbgLog;

namespace {

constexpr int16_t PENDING = -2;
constexpr uint32_t OPEN_APPEND = 1;
constexpr uint32_t OPEN_CREATE = 8;
constexpr uint32_t SPACE_ROUNDING = 50;
// Writer states.
enum : int {
  DL_WAIT_MEDIA = 0, DL_CHECK = 1, DL_MKDIR = 2, DL_MKDIR_DONE = 3, DL_OPEN = 4, DL_OPEN_DONE = 5,
  DL_CREATE = 6, DL_CREATE_DONE = 7, DL_WRITE = 12, DL_WRITE_DONE = 13, DL_CLOSE = 14,
  DL_CLOSE_DONE = 15, DL_DROP = 16, DL_DROP_DONE = 17,
};

char DbgLogBuf[DBGLOG_BUFFER_SIZE];
uint32_t Dbglog_len;
int DLogFileWriteState;
int16_t DLogStatus;
char Dfilename[32];
CfFile LogFile;
uint32_t LogFileWriteActual;

uint16_t maskValue() {
  if (DbgLog.maskAddress == 0) return DBGLOG_DEFAULT_MASK;
  uint16_t v = 0;
  PlcReg_Get(&v, DbgLog.maskAddress, 16);
  return v;
}

void makeName() {
  const uint16_t year = SysReg(SR_CLOCK_YEAR), month = SysReg(SR_CLOCK_MONTH), day = SysReg(SR_CLOCK_DAY);
  std::snprintf(Dfilename, sizeof Dfilename, "\\DEBUG\\dlog_%02d%02d%02d.log", year % 100,
                month % 100, day % 100);
}

// The common rule for an answer that is neither done nor pending.
void failed(int16_t r) {
  if (r >= 1 && r <= 7) {
    DLogStatus = r;
    if (r <= 5) DLogFileWriteState = DL_WAIT_MEDIA;
  } else {
    DLogFileWriteState = DL_DROP;
  }
}

// A posted call: pending moves on to next, anything else is a failure.
void posted(int16_t r, int next) {
  if (r == PENDING) DLogFileWriteState = next;
  else failed(r);
}

uint8_t DLogTailBuf[DBGLOG_BUFFER_SIZE];

// A card pulled in the middle of a write may keep the start of the text in
// flight, which stays in the buffer and goes in again. So a day's file that
// does not end with a line's end is cut back where that start begins: the
// shortest tail that follows a line's end (or fills the file) and is exactly
// the start of the buffered text. Any other tail (another writer's text)
// keeps every byte; so does a file ending with a whole line, which cannot be
// told from a line written before.
void keepWholeLines() {
  const uint32_t size = LogFile.size;
  uint32_t got = 0;
  if (size > 0 && Dbglog_len > 1 && _fxe_file_seek(&LogFile, size - 1) == FX_SUCCESS &&
      _fxe_file_read(&LogFile, DLogTailBuf, 1, &got) == FX_SUCCESS && got == 1 && DLogTailBuf[0] != '\n') {
    const uint32_t look = size < Dbglog_len - 1 ? size : Dbglog_len - 1;
    const uint32_t from = size - look;
    if (_fxe_file_seek(&LogFile, from) == FX_SUCCESS &&
        _fxe_file_read(&LogFile, DLogTailBuf, look, &got) == FX_SUCCESS && got == look) {
      for (uint32_t n = 1; n <= look; ++n) {
        const uint32_t at = look - n;  // the tail's first byte in DLogTailBuf
        const bool lineStart = at == 0 ? from == 0 : DLogTailBuf[at - 1] == '\n';
        if (lineStart && std::memcmp(DLogTailBuf + at, DbgLogBuf, n) == 0) {
          _fxe_file_truncate(&LogFile, size - n);
          break;
        }
      }
    }
  }
  _fxe_file_relative_seek(&LogFile, 0, 1);  // the next write goes at the end
}

// A result poll: done runs onDone, pending waits.
template <typename F>
void collected(F onDone) {
  const int16_t r = CFDBGL_Result();
  if (r == PENDING) return;
  if (r == CF_OK) onDone();
  else failed(r);
}

void writerStep() {
  switch (DLogFileWriteState) {
    case DL_WAIT_MEDIA:
      DLogStatus = CFDBGL_GetStatus();
      if (DLogStatus == 0) DLogFileWriteState = DL_DROP;
      break;
    case DL_CHECK: {
      const int16_t st = CFDBGL_GetStatus();
      if (st == 0) {
        DLogStatus = 0;
        DLogFileWriteState = Dbglog_len ? DL_MKDIR : DL_DROP;
        // A step with text waiting, and the steps that close the file after a write.
  if (Dbglog_len || DLogFileWriteState >= DL_WRITE_DONE) writerStep();  // runs on within the same call
      } else if (st >= 1 && st <= 5) {
        DLogStatus = st;
        DLogFileWriteState = DL_WAIT_MEDIA;
      } else if (st == 6 || st == 7) {
        DLogStatus = st;
      } else {
        DLogFileWriteState = DL_DROP;
      }
      break;
    }
    case DL_MKDIR: posted(CFDBGL_MakeDir(0, "\\DEBUG"), DL_MKDIR_DONE); break;
    case DL_MKDIR_DONE: {
      const int16_t r = CFDBGL_Result();
      if (r == PENDING) break;
      if (r == CF_OK || r == CF_EXISTS) DLogFileWriteState = DL_OPEN;
      else failed(r);
      break;
    }
    case DL_OPEN:
      makeName();
      posted(CFDBGL_Open(&LogFile, Dfilename, OPEN_APPEND), DL_OPEN_DONE);
      break;
    case DL_OPEN_DONE: {
      const int16_t r = CFDBGL_Result();
      if (r == PENDING) break;
      if (r == CF_OK) {
        keepWholeLines();
        DLogFileWriteState = DL_WRITE;
      } else if (r == CF_NO_FILE) {
        DLogFileWriteState = DL_CREATE;
      } else {
        failed(r);
      }
      break;
    }
    case DL_CREATE:
      makeName();
      posted(CFDBGL_Open(&LogFile, Dfilename, OPEN_CREATE), DL_CREATE_DONE);
      break;
    case DL_CREATE_DONE: collected([] { DLogFileWriteState = DL_WRITE; }); break;
    case DL_WRITE:
      LogFileWriteActual = 0;
      posted(CFDBGL_Write(&LogFile, DbgLogBuf, Dbglog_len, &LogFileWriteActual), DL_WRITE_DONE);
      break;
    case DL_WRITE_DONE:
      collected([] {
        // Exactly the bytes written leave the buffer; the rest moves to the front.
        const uint32_t n = LogFileWriteActual < Dbglog_len ? LogFileWriteActual : Dbglog_len;
        std::memmove(DbgLogBuf, DbgLogBuf + n, Dbglog_len - n);
        Dbglog_len -= n;
        DLogFileWriteState = DL_CLOSE;
      });
      break;
    case DL_CLOSE: posted(CFDBGL_Close(&LogFile), DL_CLOSE_DONE); break;
    case DL_CLOSE_DONE: collected([] { DLogFileWriteState = DL_CHECK; }); break;
    case DL_DROP:
      if (LogFile.open) posted(CFDBGL_Close(&LogFile), DL_CLOSE_DONE);
      else DLogFileWriteState = DL_CHECK;
      break;
    case DL_DROP_DONE:
      if (CFDBGL_Result() != PENDING) DLogFileWriteState = DL_CHECK;
      break;
    default: DLogFileWriteState = DL_WAIT_MEDIA; break;
  }
}

// Set when the card is in use and not empty: the used percentage (none
// below a total of 50 kB) and the free space both non-zero.
void spaceStatus() {
  uint32_t total = 0, free = 0;
  CFDBGL_GetFreeSpace(0, &total, &free);
  const uint32_t divisor = (total + SPACE_ROUNDING) / 100u;
  const uint32_t used = total < SPACE_ROUNDING || divisor == 0 ? 0 : (total - free) / divisor;
  if (used != 0 && free != 0) DLogStatus = -1;
}

void writeStatus() {
  if (DbgLog.maskAddress == 0) return;
  uint16_t v = static_cast<uint16_t>(DLogStatus);
  PlcReg_Set(DbgLog.maskAddress + 16u, &v, 16);
}

}  // namespace

int DBG_WriteLog(uint16_t mask, const char* text) {
  if (!DbgLog.enable || SysReg(SR_MODE) != PLC_MODE_RUN) return DBGLOG_DISABLED;
  if ((mask & maskValue()) == 0) return DBGLOG_MASKED;
  const size_t n = text ? std::strlen(text) : 0;
  if (n == 0 || n + 2 + Dbglog_len >= DBGLOG_BUFFER_SIZE) return DBGLOG_FULL;
  std::memcpy(DbgLogBuf + Dbglog_len, text, n);
  DbgLogBuf[Dbglog_len + n] = '\r';
  DbgLogBuf[Dbglog_len + n + 1] = '\n';
  Dbglog_len += static_cast<uint32_t>(n + 2);
  return DBGLOG_STORED;
}

void DLOG_Update() {
  if (!DbgLog.enable) return;
  if (maskValue() == 0) {
    // Logging off: the text goes, and an open file is closed.
    Dbglog_len = 0;
    const int st = DLogFileWriteState;
    if (st != DL_DROP && st != DL_DROP_DONE && st != DL_CLOSE_DONE)
      DLogFileWriteState = LogFile.open ? DL_CLOSE : DL_CHECK;
    if (LogFile.open || DLogFileWriteState == DL_CLOSE_DONE || DLogFileWriteState == DL_DROP_DONE)
      writerStep();
    return;
  }
  // A step with text waiting, and the steps that close the file after a write.
  if (Dbglog_len || DLogFileWriteState >= DL_WRITE_DONE) writerStep();
  spaceStatus();
  writeStatus();
}

void DLOG_Reset() {
  Dbglog_len = 0;
  DLogFileWriteState = DL_WAIT_MEDIA;
  DLogStatus = 0;
  if (LogFile.open) CF_Close(&LogFile);
  LogFile = CfFile{};
  LogFileWriteActual = 0;
}

uint32_t DLOG_Buffered() { return Dbglog_len; }

void ScanServices_ResetState() {
  DbgLog = DbgLogCfg{};
  DLOG_Reset();
  LOG_ResetState();
  REPORT_ResetState();
  AlarmLogToCF_ResetState();
}
const char* DLOG_Text() { return DbgLogBuf; }
