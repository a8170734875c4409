// Trend read machine: one chunk per activation, 3 -> 4 -> 7 -> 11 -> 12 -> 13
// -> 14, then inactive with the chunk complete. Every chunk opens and closes
// the file, so no file stays open between passes of the playback.
#include "data/trendread.h"

#include <cstring>

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "data/dpram.h"

TrendReadRec HistReadConfig;
uint8_t TrendReadBuff[TREND_READ_BYTES];

namespace {

constexpr int16_t kPending = -2, kOccupied = -3;
constexpr int kRetryOpen = 14;

CfFile ReadFile;
CfFile* const pReadFile = &ReadFile;

uintptr_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int16_t post(uint8_t sub, uintptr_t w0, uintptr_t w1 = 0, uintptr_t w2 = 0, uintptr_t w3 = 0) {
  return Dpram_AreaPost(dpram.trendRead, sub, 0, w0, w1, w2, w3);
}

int16_t result() { return Dpram_AreaResult(dpram.trendRead); }

bool retried(int r) { return (r >= 1 && r <= 7) || r == kOccupied; }

bool mediaAway() { return !Fx_MediumPresent(FX_DRIVE_B) && SysReg(SR_MEDIA_STATUS) != 0; }

void giveUp(TrendReadRec* rec) {
  rec->requestLength = 0;
  rec->active = 0;
  rec->openPending = 0;
}

void retryFromOpen(TrendReadRec* rec) {
  rec->state = TRS_OPEN;
  rec->openPending = 1;
}

int openStep(TrendReadRec* rec, int otherwise);

// The file's bytes up to its last whole row: a cut in the middle of a write
// leaves part of a row at the end, which is never read. The header names the
// pens, so its length gives the row length.
uint32_t wholeRows(uint32_t size, uint32_t header) {
  if (header < static_cast<uint32_t>(TrendHeaderLength(1)) || (header - 10) % 5 != 0) return size;
  const uint32_t row = static_cast<uint32_t>(TrendRowLength(static_cast<int>(header - 10) / 5));
  if (size < header) return header;
  return size - (size - header) % row;
}

int abortStep(TrendReadRec* rec) {
  if (rec->state == TRS_ERROR) {
    if (pReadFile->open) {
      if (post(DPRAM_SUB_CLOSE, ptr(pReadFile)) != kOccupied) rec->state = TRS_CLOSE_WAIT;
      return 1;
    }
    if (mediaAway()) return 1;
  } else if (result() == kPending) {
    return 1;
  }
  rec->openPending = 1;
  rec->state = TRS_OPEN;
  openStep(rec, 0);
  return 1;
}

int openStep(TrendReadRec* rec, int otherwise) {
  rec->openCall = 1;
  switch (rec->state) {
    case TRS_OPEN:
      if (post(DPRAM_SUB_OPEN, ptr(pReadFile), ptr(rec->path), 0) == kOccupied) {
        rec->openPending = 1;
        rec->lastResult = kOccupied;
        return kRetryOpen;
      }
      rec->state = TRS_OPEN_WAIT;
      return 0;
    case TRS_OPEN_WAIT: {
      int16_t r = result();
      if (r == kPending) return 0;
      if (r == CF_OK || r == CF_EXISTS) {
        rec->size = wholeRows(pReadFile->size, rec->headerLength);
        uint32_t offset = rec->offset;
        if (rec->seekFromEnd) {
          offset = rec->size < offset ? rec->headerLength : rec->size - offset;
          rec->seekFromEnd = 0;
        } else if (rec->startOfFile) {
          offset = rec->headerLength;
          rec->startOfFile = 0;
        }
        if (offset > rec->size)
          offset = static_cast<uint32_t>(rec->headerLength) + rec->requestLength < rec->size
                       ? rec->size - rec->requestLength
                       : rec->headerLength;
        rec->offset = rec->offsetUsed = offset;
        _fxe_file_seek(pReadFile, offset);
        rec->state = TRS_POSITIONED;
        return 0;
      }
      rec->lastResult = r;
      if (retried(r)) retryFromOpen(rec);
      else giveUp(rec);
      return kRetryOpen;
    }
    case TRS_ERROR: case TRS_ERROR2: return abortStep(rec), 0;
    default: return otherwise;
  }
}

int readStep(TrendReadRec* rec) {
  switch (rec->state) {
    case TRS_READ: {
      // Nothing past the last whole row.
      const uint32_t room = rec->size > rec->offsetUsed ? rec->size - rec->offsetUsed : 0;
      const uint32_t length = rec->requestLength < room ? rec->requestLength : room;
      if (post(DPRAM_SUB_READ, ptr(pReadFile), ptr(TrendReadBuff), length, ptr(&rec->transferred)) ==
          kOccupied) {
        rec->lastResult = kOccupied;
        retryFromOpen(rec);
        return 1;
      }
      rec->state = TRS_READ_WAIT;
      return 1;
    }
    case TRS_READ_WAIT: {
      int16_t r = result();
      if (r == kPending) return 1;
      if (r == CF_OK) {
        rec->state = TRS_CLOSE;
        return 0;
      }
      rec->lastResult = r;
      if (retried(r)) retryFromOpen(rec);
      else giveUp(rec);
      return 1;
    }
    case 0:
      if (mediaAway()) return 1;
      giveUp(rec);
      return 1;
    case TRS_ERROR: case TRS_ERROR2: return abortStep(rec);
    default: return 0;
  }
}

int update(TrendReadRec* rec) {
  if (!rec->active) return 0;
  if (rec->openPending) {
    if (openStep(rec, 0) != 0) return 0;
    if (rec->state != TRS_POSITIONED) return 0;
    rec->openPending = 0;
  }
  if (rec->state == TRS_CLOSE_WAIT) {
    int16_t r = result();
    if (r == kPending) return 0;
    // The chunk is in: a close that failed leaves nothing to retry.
    rec->requestLength = 0;
    rec->readComplete = 1;
    rec->active = 0;
    return 1;
  }
  if (readStep(rec) != 0) return 0;
  // A chunk positioned at the last whole row's end (a file of its header
  // alone, or the row after the last one) holds no rows: it completes with
  // none rather than reading into the file's end, which would give up the
  // playback with "Attempt to read past file.".
  if (rec->state == TRS_POSITIONED && rec->requestLength && rec->offsetUsed < rec->size) {
    rec->state = TRS_READ;
    readStep(rec);
    return 1;
  }
  if (rec->state == TRS_POSITIONED) rec->transferred = 0;
  rec->state = TRS_CLOSE;
  if (post(DPRAM_SUB_CLOSE, ptr(pReadFile)) != kOccupied) rec->state = TRS_CLOSE_WAIT;
  return 1;
}

}  // namespace

int TrendReadCF_Scanner(TrendReadRec* rec) {
  if (!rec) return 0;
  if (!rec->active && rec->requestLength) {
    rec->lastResult = 0;
    rec->state = TRS_OPEN;
    rec->openPending = 1;
    rec->active = 1;
  }
  return update(rec);
}

int16_t TrendReadCF_Open(CfFile* file, const char* path, uint32_t mode) {
  return post(DPRAM_SUB_OPEN, ptr(file), ptr(path), mode);
}
int16_t TrendReadCF_Close(CfFile* file) { return post(DPRAM_SUB_CLOSE, ptr(file)); }
int16_t TrendReadCF_Result() { return result(); }
int16_t TrendReadCF_GetStatus() {
  return Fx_MediumPresent(FX_DRIVE_B) ? 0 : static_cast<int16_t>(SysReg(SR_MEDIA_STATUS));
}

void TrendRead_ResetState() {
  HistReadConfig = TrendReadRec{};
  if (ReadFile.open) CF_Close(&ReadFile);
  ReadFile = CfFile{};
  std::memset(TrendReadBuff, 0, sizeof TrendReadBuff);
}
