// File-service mailbox.
#include "data/dpram.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "comm/ocb.h"
#include "comm/talk.h"
#include "core/files/cf_api.h"
#include "core/files/cf_csv.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"

DpramMailbox dpram;

namespace {

constexpr int16_t DPRAM_BUSY = -2;
constexpr int16_t DPRAM_OCCUPIED = -3;
constexpr uint32_t DPRAM_TYPES = 10;  // value types 0-9 of the width table
constexpr int DPRAM_PATH_MAX = 512;

bool hasCsv(const char* p) { return std::strstr(p, ".csv") || std::strstr(p, ".CSV"); }

// Path into the request's field; for the ladder form of kind 1 ".csv" is
// appended when missing. False when it does not fit room.
bool storePath(char* field, const char* source, int room, bool ladderCsv) {
  char* end = CF_DpramCopyPath(field, source ? source : "", room);
  if (!end) return false;
  if (ladderCsv && !hasCsv(field)) {
    if (end - field + 5 > room) return false;
    std::memcpy(end, ".csv", 5);
  }
  return true;
}

uint32_t valueBytes(uint32_t type, uint32_t count) {
  return static_cast<uint32_t>((static_cast<uint64_t>(CF_TypeWidth(type)) * count / 8u) &
                               0xFFFFFFFFu);
}

// The item table and names of an item request into the area, so that the
// request no longer points into the program. False when they do not fit.
bool keepItems(DpramFileReq& q) {
  if (!q.descriptors) return true;
  if (!q.nameBase || q.descriptors < q.nameBase || q.nameSize > DPRAM_ITEMS_SIZE ||
      static_cast<uint32_t>(q.descriptors - q.nameBase) >= q.nameSize)
    return false;
  std::memcpy(dpram.file.items, q.nameBase, q.nameSize);
  q.descriptors = dpram.file.items + (q.descriptors - q.nameBase);
  q.nameBase = dpram.file.items;
  return true;
}

int16_t fileResult() { return static_cast<int16_t>(dpram.file.result); }

// The one poster step shared by every file operation after its arguments.
int16_t postFile(int flags, uint8_t op) {
  dpram.file.op = op;
  dpram.file.slot = static_cast<uint8_t>(flags & 0x7F);
  Dpram_Post(dpram.file.toggle);
  return DPRAM_BUSY;
}

// Client-area family, told once for every area.
int16_t areaStatus() {
  if (Fx_MediumPresent(FX_DRIVE_B)) return 0;
  return static_cast<int16_t>(SysReg(SR_MEDIA_STATUS));
}

int areaFreeSpace(uint32_t* totalKb, uint32_t* freeKb) {
  if (totalKb) *totalKb = SysRegDword(SR_MEDIA_TOTAL);
  if (freeKb) *freeKb = SysRegDword(SR_MEDIA_FREE);
  return 0;
}

int16_t areaResult(const DpramClientArea& a) {
  int16_t r;
  if (Dpram_AreaDone(a, &r)) return r;
  if (Fx_MediumPresent(FX_DRIVE_B)) return DPRAM_BUSY;
  if (SysReg(SR_MEDIA_STATUS) != 0) return static_cast<int16_t>(SysReg(SR_MEDIA_STATUS));
  return DPRAM_BUSY;
}

uintptr_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

int16_t Dpram_AreaPost(DpramClientArea& a, uint8_t sub, uint8_t slot, uintptr_t w0, uintptr_t w1,
                       uintptr_t w2, uintptr_t w3) {
  if (!Dpram_Idle(a.toggle)) return DPRAM_OCCUPIED;
  a.subOp = sub;
  a.slot = slot;
  a.word[0] = w0;
  a.word[1] = w1;
  a.word[2] = w2;
  a.word[3] = w3;
  // Posters may run on other threads: the words are out before the toggle.
  std::atomic_thread_fence(std::memory_order_release);
  Dpram_Post(a.toggle);
  return DPRAM_BUSY;
}

bool Dpram_AreaDone(const DpramClientArea& a, int16_t* result) {
  if (!Dpram_Idle(a.toggle)) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  if (result) *result = static_cast<int16_t>(a.result);
  return true;
}

void Dpram_Init() {
  dpram = DpramMailbox{};
  dpram.sample.request = 1;  // pending, with zeroed data
}

void Dpram_Service() {
  if (!Cmd_Downloading && dpram.sampleAddress != 0 && dpram.sampleBits != 0) {
    const uint32_t bits = dpram.sampleBits;
    const uint32_t bytes = ((bits + 7u) / 8u) & 0xFFFFu;
    if (bytes <= DPRAM_SAMPLE_BYTES) {
      if (Dpram_Idle(dpram.sample)) {
        std::memset(dpram.sampled, 0, sizeof dpram.sampled);
        PlcReg_Get(dpram.sampled, dpram.sampleAddress, bits);
      } else if (bits == 1) {
        // A bit that was 1 at any pass since the last hand-over stays 1.
        uint8_t now = 0;
        if (PlcReg_Get(&now, dpram.sampleAddress, 1) && (now & 1u)) dpram.sampled[0] |= 1u;
      } else {
        // Read through the checked path: an IEC variable may end before the
        // linked bits do, and its BOOL area keeps a byte a bit.
        uint8_t now[DPRAM_SAMPLE_BYTES] = {};
        if (PlcReg_Get(now, dpram.sampleAddress, bits))
          for (uint32_t i = 0; i < bytes; ++i) dpram.sampled[i] |= now[i];
      }
      Dpram_Post(dpram.sample);
    }
  }
  if (!Dpram_Idle(dpram.probe)) {
    const int claimed = Talk_Override(ProgrammingPort);
    if (claimed) Talk_Release(ProgrammingPort);
    dpram.probeResult = claimed && !TalkOpened(ProgrammingPort) ? DPRAM_PROBE_FREE : DPRAM_PROBE_OWNED;
    Dpram_Ack(dpram.probe);
  }
}

char* CF_DpramCopyPath(char* destination, const char* source, int room) {
  room = std::min(room, DPRAM_PATH_MAX);
  if (!destination || !source || room <= 0) return nullptr;
  int n = 0;
  for (; source[n] && source[n] != ' '; ++n) {
    if (n + 1 >= room) return nullptr;  // no place left for the terminator
    destination[n] = source[n] == '/' ? '\\' : source[n];
  }
  destination[n] = '\0';
  return destination + n;
}

int16_t CF_DpramReadFile(int flags, DpramFileReq* request) {
  DpramFileArea& f = dpram.file;
  if (flags & DPRAM_POLL) {
    if (!Dpram_Idle(f.toggle)) return DPRAM_BUSY;
    if (request) {
      const bool columns = request->form == DPRAM_FORM_COLUMNS_READ;
      // An item record comes whole; a read that found none delivers nothing
      // (its bytes would be what the buffer held for another request).
      uint32_t bytes = columns ? (f.done ? request->byteLength : 0u) : valueBytes(request->type, f.done);
      uint32_t bits = 0;  // bits of a part byte after the whole ones
      if (!columns && request->row >= 0 && request->type == CSV_TEXT) {
        // A text read whole is stored with its terminator, which goes too:
        // no tail of an older text stays behind it.
        bytes = f.done + (fileResult() == CF_OK ? 1 : 0);
      } else if (!columns && request->row != -1 && request->type == CSV_BIT) {
        // Bits are packed, 8 a byte: only the bits read change, never the
        // registers after them (a byte per bit reached past the block).
        bytes = f.done / 8;
        bits = f.done % 8;
      }
      // Never more than the data buffer holds or the caller's area takes.
      const uint32_t room = request->dataSize ? std::min(request->dataSize, DPRAM_FILE_DATA_SIZE)
                                              : DPRAM_FILE_DATA_SIZE;
      bytes = std::min(bytes, room);
      if (request->data) {
        std::memcpy(request->data, dpram.fileData, bytes);
        if (bits && bytes < room) {
          const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1u);
          request->data[bytes] = static_cast<uint8_t>((request->data[bytes] & ~mask) | (dpram.fileData[bytes] & mask));
        }
      }
      if (request->done) *request->done = f.done;
    }
    return fileResult();
  }
  if (!Dpram_Idle(f.toggle)) return DPRAM_OCCUPIED;
  if (!request || (request->form != DPRAM_FORM_COLUMNS_READ && request->type >= DPRAM_TYPES))
    return CF_INVALID;
  DpramFileReq q = *request;
  const bool ladderCsv = q.kind == 1 && q.form == DPRAM_FORM_COLUMNS_READ;
  if (!storePath(q.path, request->path, DPRAM_READ_PATH_ROOM, ladderCsv) || !keepItems(q)) return CF_INVALID;
  q.data = dpram.fileData;
  q.dataSize = DPRAM_FILE_DATA_SIZE;
  q.done = &f.done;
  // Items a short record does not reach read as 0, not as another request's bytes.
  if (q.form == DPRAM_FORM_COLUMNS_READ) std::memset(dpram.fileData, 0, std::min<uint32_t>(q.byteLength, DPRAM_FILE_DATA_SIZE));
  f.request = q;
  f.done = 0;
  return postFile(flags, DPRAM_OP_READ);
}

int16_t CF_DpramWriteFile(int flags, DpramFileReq* request) {
  DpramFileArea& f = dpram.file;
  if (flags & DPRAM_POLL) {
    if (!Dpram_Idle(f.toggle)) return DPRAM_BUSY;
    if (request && request->done) *request->done = f.done;
    return fileResult();
  }
  if (!Dpram_Idle(f.toggle)) return DPRAM_OCCUPIED;
  if (!request || (request->form != DPRAM_FORM_COLUMNS_WRITE && request->type >= DPRAM_TYPES))
    return CF_INVALID;
  const uint32_t bytes = request->form == DPRAM_FORM_COLUMNS_WRITE
                             ? request->byteLength
                             : valueBytes(request->type, request->count);
  if (bytes > DPRAM_FILE_DATA_SIZE || (bytes && !request->data)) return CF_INVALID;
  DpramFileReq q = *request;
  const bool ladderCsv = q.kind == 1 && q.form == DPRAM_FORM_COLUMNS_WRITE;
  if (!storePath(q.path, request->path, DPRAM_WRITE_PATH_ROOM, ladderCsv) || !keepItems(q)) return CF_INVALID;
  if (bytes) std::memcpy(dpram.fileData, request->data, bytes);
  q.data = dpram.fileData;
  q.dataSize = DPRAM_FILE_DATA_SIZE;
  q.done = &f.done;
  f.request = q;
  f.done = 0;
  return postFile(flags, DPRAM_OP_WRITE);
}

namespace {

int16_t twoNames(int flags, const char* first, const char* second, uint8_t op) {
  DpramFileArea& f = dpram.file;
  if (flags & DPRAM_POLL) return Dpram_Idle(f.toggle) ? fileResult() : DPRAM_BUSY;
  if (!Dpram_Idle(f.toggle)) return DPRAM_OCCUPIED;
  char* second_ = reinterpret_cast<char*>(dpram.fileData);
  if (!CF_DpramCopyPath(f.name, first ? first : "", DPRAM_FIRST_NAME_ROOM) ||
      !CF_DpramCopyPath(second_, second ? second : "", DPRAM_SECOND_NAME_ROOM))
    return CF_INVALID;
  return postFile(flags, op);
}

}  // namespace

int16_t CF_DpramRenameFile(int flags, const char* oldName, const char* newName) {
  return twoNames(flags, oldName, newName, DPRAM_OP_RENAME);
}

int16_t CF_DpramCopyFile(int flags, const char* source, const char* destination) {
  return twoNames(flags, source, destination, DPRAM_OP_COPY);
}

int16_t CF_DpramDeleteFile(int flags, const char* name) {
  DpramFileArea& f = dpram.file;
  if (flags & DPRAM_POLL) return Dpram_Idle(f.toggle) ? fileResult() : DPRAM_BUSY;
  if (!Dpram_Idle(f.toggle)) return DPRAM_OCCUPIED;
  if (!CF_DpramCopyPath(f.name, name ? name : "", DPRAM_DELETE_NAME_ROOM)) return CF_INVALID;
  return postFile(flags, DPRAM_OP_DELETE);
}

int16_t CF_DpramFormatCard(int flags) {
  DpramFileArea& f = dpram.file;
  if (flags & DPRAM_POLL) return Dpram_Idle(f.toggle) ? fileResult() : DPRAM_BUSY;
  if (!Dpram_Idle(f.toggle)) return DPRAM_OCCUPIED;
  return postFile(flags, DPRAM_OP_FORMAT);
}

int16_t Dpram_AreaResult(const DpramClientArea& a) { return areaResult(a); }

int16_t CFDL_GetStatus() { return areaStatus(); }
int CFDL_GetFreeSpace(int, uint32_t* totalKb, uint32_t* freeKb) {
  return areaFreeSpace(totalKb, freeKb);
}
int16_t CFDL_MakeDir(int slot, const char* path) {
  return Dpram_AreaPost(dpram.logger, DPRAM_SUB_MKDIR, static_cast<uint8_t>(slot), ptr(path), 0, 0, 0);
}
int16_t CFDL_Open(CfFile* file, const char* path, uint32_t flags) {
  return Dpram_AreaPost(dpram.logger, DPRAM_SUB_OPEN, 0, ptr(file), ptr(path), flags, 0);
}
int16_t CFDL_Write(CfFile* file, const void* data, uint32_t length, uint32_t* written) {
  return Dpram_AreaPost(dpram.logger, DPRAM_SUB_WRITE, 0, ptr(file), ptr(data), length, ptr(written));
}
int16_t CFDL_Close(CfFile* file) {
  return Dpram_AreaPost(dpram.logger, DPRAM_SUB_CLOSE, 0, ptr(file), 0, 0, 0);
}
int16_t CFDL_Result() { return areaResult(dpram.logger); }

int16_t CFDBGL_GetStatus() { return areaStatus(); }
int CFDBGL_GetFreeSpace(int, uint32_t* totalKb, uint32_t* freeKb) {
  return areaFreeSpace(totalKb, freeKb);
}
int16_t CFDBGL_MakeDir(int slot, const char* path) {
  return Dpram_AreaPost(dpram.dbgLogger, DPRAM_SUB_MKDIR, static_cast<uint8_t>(slot), ptr(path), 0, 0,
                  0);
}
int16_t CFDBGL_Open(CfFile* file, const char* path, uint32_t flags) {
  return Dpram_AreaPost(dpram.dbgLogger, DPRAM_SUB_OPEN, 0, ptr(file), ptr(path), flags, 0);
}
int16_t CFDBGL_Write(CfFile* file, const void* data, uint32_t length, uint32_t* written) {
  return Dpram_AreaPost(dpram.dbgLogger, DPRAM_SUB_WRITE, 0, ptr(file), ptr(data), length, ptr(written));
}
int16_t CFDBGL_Close(CfFile* file) {
  return Dpram_AreaPost(dpram.dbgLogger, DPRAM_SUB_CLOSE, 0, ptr(file), 0, 0, 0);
}
int16_t CFDBGL_Result() { return areaResult(dpram.dbgLogger); }
