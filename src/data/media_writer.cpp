// File side shared by the alarm file writer and reports.
#include "data/media_writer.h"

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"

namespace {

constexpr int16_t PENDING = -2;
constexpr int16_t OCCUPIED = -3;
constexpr uint32_t OPEN_APPEND = 1;
constexpr uint32_t OPEN_CREATE = 2;
constexpr uint32_t SPACE_ROUNDING = 50;

uintptr_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int16_t post(MediaWriter& w, uint8_t sub, uintptr_t w0, uintptr_t w1 = 0, uintptr_t w2 = 0, uintptr_t w3 = 0) {
  return Dpram_AreaPost(*w.area, sub, w.slot, w0, w1, w2, w3);
}

// Posts the open with the given flags: next state, or the failure's status code.
int postOpen(MediaWriter& w, uint32_t flags, int next, int failure) {
  if (post(w, DPRAM_SUB_OPEN, ptr(&w.file), ptr(w.path), flags) == PENDING) {
    w.state = next;
    return 0;
  }
  MW_Error(w, OCCUPIED);
  return failure;
}

int begin(MediaWriter& w) {
  w.state = MW_BEGIN;
  if (w.prepare) w.prepare(w);
  if (!w.dir[0]) {
    w.state = w.append ? MW_APPEND : MW_CREATE;
    return 0;
  }
  if (post(w, DPRAM_SUB_MKDIR, ptr(w.dir)) == PENDING) {
    w.state = MW_MKDIR;
    return 0;
  }
  MW_Error(w, OCCUPIED);
  return w.mkdirBusy;
}

}  // namespace

void MW_Status(MediaWriter& w, uint16_t code) {
  if (w.statusReg) PlcReg_Set(w.statusReg, &code, 16);
}

int16_t MW_Result(const MediaWriter& w) {
  int16_t r;
  if (Dpram_AreaDone(*w.area, &r)) return r;
  return w.pending ? w.pending(w) : PENDING;
}

void MW_Error(MediaWriter& w, int code) {
  if (code >= 1 && code <= 7) {
    MW_Status(w, static_cast<uint16_t>(code));
    if (code <= 5) w.state = MW_WAIT_MEDIA;
  } else {
    w.state = MW_ERROR;
  }
}

int MW_OpenStep(MediaWriter& w) {
  switch (w.state) {
    case MW_MKDIR: {
      const int16_t r = MW_Result(w);
      if (r == PENDING) return 0;
      if (r == CF_OK) w.state = MW_CREATE;  // a new directory holds no file
      else if (r == CF_EXISTS) w.state = w.append ? MW_APPEND : MW_CREATE;
      else {
        MW_Error(w, r);
        return MW_ST_MKDIR;
      }
      return 0;
    }
    case MW_APPEND: return postOpen(w, OPEN_APPEND, MW_APPEND_DONE, MW_ST_APPEND);
    case MW_APPEND_DONE: {
      const int16_t r = MW_Result(w);
      if (r == PENDING) return 0;
      if (r == CF_OK) w.state = MW_OPEN;
      else if (r == CF_EXISTS) w.state = w.append ? MW_OPEN : MW_CREATE;
      else if (r == CF_NO_FILE) w.state = MW_CREATE;
      else {
        MW_Error(w, r);
        return MW_ST_APPEND;
      }
      return 0;
    }
    case MW_CREATE:
      return postOpen(w, OPEN_CREATE | (w.replace ? CF_OPEN_REPLACE : 0), MW_CREATE_DONE, MW_ST_CREATE);
    case MW_CREATE_DONE: {
      const int16_t r = MW_Result(w);
      if (r == PENDING) return 0;
      if (r == CF_OK || r == CF_EXISTS) {
        w.state = MW_OPEN;
        return MW_CREATED;
      }
      MW_Error(w, r);
      if (r == CF_FILE_OPEN) w.state = MW_APPEND;  // append instead
      return MW_ST_CREATE;
    }
    case MW_ERROR:
    case MW_ERROR_PENDING:
      if (!MW_Restart(w)) return 0;
      return begin(w);
    case MW_WAIT_MEDIA: {
      // Nothing is posted while the medium is out: the status keeps its
      // code, and the request that met the medium's loss can still be
      // answered without the next one finding the area occupied.
      const int16_t s = w.mediaStatus ? w.mediaStatus(w) : 0;
      if (s) {
        MW_Status(w, static_cast<uint16_t>(s));
        return 0;
      }
      return begin(w);
    }
    default: return begin(w);
  }
}

int MW_Send(MediaWriter& w, const void* data, uint32_t length) {
  if (MW_MediaFull(w.slot)) MW_Status(w, MW_ST_FULL);
  switch (w.state) {
    case MW_WAIT_MEDIA: {
      const int16_t s = w.mediaStatus ? w.mediaStatus(w) : 0;
      if (s) MW_Status(w, static_cast<uint16_t>(s));
      else w.state = MW_ERROR;
      return 1;
    }
    case MW_WRITE:
      w.written = 0;
      if (post(w, DPRAM_SUB_WRITE, ptr(&w.file), ptr(data), length, ptr(&w.written)) == PENDING)
        w.state = MW_WRITE_DONE;
      else MW_Error(w, OCCUPIED);
      return 1;
    case MW_WRITE_DONE: {
      const int16_t r = MW_Result(w);
      if (r == PENDING) return 1;
      if (r == CF_OK) {
        w.state = MW_OPEN;
        return 0;
      }
      // A write the file refused (not the medium's state): its code is shown
      // before the output opens again.
      if (r > 7) MW_Status(w, static_cast<uint16_t>(r));
      MW_Error(w, r);
      return 1;
    }
    case MW_ERROR:
    case MW_ERROR_PENDING: MW_Restart(w); return 1;
    default: return 0;
  }
}

bool MW_Restart(MediaWriter& w) {
  // The owner's medium (a file on the stick does not wait for the card).
  const int16_t media = w.mediaStatus ? w.mediaStatus(w) : static_cast<int16_t>(SysReg(SR_MEDIA_STATUS));
  if (w.state == MW_ERROR && media != 0) return false;
  if (w.state == MW_ERROR_PENDING && !Dpram_Idle(w.area->toggle)) return false;
  w.state = MW_BEGIN;
  return true;
}

void MW_Close(MediaWriter& w) {
  if (Dpram_Idle(w.area->toggle)) post(w, DPRAM_SUB_CLOSE, ptr(&w.file));
  w.state = MW_CLOSE_DONE;
}

uint32_t MW_UsedPercent(uint32_t totalKb, uint32_t freeKb) {
  if (totalKb < SPACE_ROUNDING || freeKb >= totalKb) return 0;
  return (totalKb - freeKb) / ((totalKb + SPACE_ROUNDING) / 100u);
}

bool MW_MediaFull(int slot) {
  uint32_t free = SysRegDword(SR_MEDIA_FREE), total = SysRegDword(SR_MEDIA_TOTAL);
  // Drive B: is measured by its own file system.
  if (slot == 1 && CF_GetFreeSpace(FX_DRIVE_B, &total, &free) != CF_OK) total = free = 0;
  // No medium (no size known) is not a full one: its own code tells.
  if (total == 0) return false;
  return free == 0 || MW_UsedPercent(total, free) >= 100;
}

int16_t MW_PendingSr175(const MediaWriter&) {
  return SysReg(SR_MEDIA_STATUS) ? static_cast<int16_t>(SysReg(SR_MEDIA_STATUS)) : PENDING;
}

int16_t MW_MediaSr175(const MediaWriter&) { return static_cast<int16_t>(SysReg(SR_MEDIA_STATUS)); }
