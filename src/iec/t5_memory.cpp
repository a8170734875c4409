// Memory manager of the IEC runtime.
#include "iec/t5_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/tables/nvram.h"
#include "iec/t5_db.h"
#include "platform/plat_files.h"
#include "platform/platform.h"

namespace {

constexpr size_t kMaxPath = 255;
// Code and change images: what the ladder program can carry behind its
// 16-byte block head. Database: what the device's memory holds.
constexpr uint32_t kCodeMax = NV_LADDER_SIZE - NV_HDR - 16;

const char* fileOf(uint16_t kind) {
  switch (kind) {
    case T5MEM_CODE: return "/mnt/cfg/t5.cod";
    case T5MEM_VMDB: return "t5.hot";
    case T5MEM_CHANGE: return "/mnt/cfg/t5.upd";
    default: return nullptr;
  }
}

// Device path of a block's file, empty when it has none or the name is too long.
std::string blockPath(const T5MemoryBlock* b, const char* prefix) {
  const char* f = fileOf(b->kind);
  if (!f) return std::string();
  std::string name = std::string(prefix ? prefix : "") + f;
  if (name.size() > kMaxPath) return std::string();
  return T5_DevicePath(name.c_str());
}

uint32_t maxSize(const T5MemoryBlock* b) { return T5Memory_MaxSize(b->kind); }

void empty(T5MemoryBlock* b) {
  uint16_t kind = b->kind;
  std::memset(b, 0, sizeof *b);
  b->kind = kind;
}

}  // namespace

uint32_t T5Memory_MaxSize(uint16_t kind) { return kind == T5MEM_VMDB ? T5_DBMAXSIZE : kCodeMax; }

std::string T5_DevicePath(const char* name) {
  if (name[0] != '/' && PLAT_IsSimulated()) return std::string("/") + name;
  return name;
}

std::string T5_HostPath(const char* name) { return PLAT_Path(T5_DevicePath(name)); }

// Zero bytes kept after a loaded image. Blocks and custom functions get a
// pointer to their operand words and read as many as they take, whatever
// count the call gives: a call that gives fewer at the end of a damaged
// image reads these (variable 0, never a variable) instead of what lies
// past the buffer.
constexpr uint32_t kLoadSlack = 1024;

int T5Memory_Load(T5MemoryBlock* b, const char* prefix) {
  if (b->flags != 0) return 1;
  std::string path = blockPath(b, prefix);
  if (path.empty()) return 1;
  int fd = PLAT_Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  // A file larger than its block can be is refused before anything is allocated.
  if (PLAT_Fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > maxSize(b)) {
    PLAT_Close(fd);
    return 1;
  }
  uint32_t size = static_cast<uint32_t>(st.st_size);
  auto* buf = static_cast<uint8_t*>(std::calloc(1, size_t{size} + kLoadSlack));
  bool ok = buf != nullptr;
  for (uint32_t done = 0; ok && done < size;) {
    uint32_t n = size - done < T5MEM_PIECE ? size - done : T5MEM_PIECE;
    ok = PLAT_ReadAll(fd, buf + done, n) == static_cast<ssize_t>(n);
    done += n;
  }
  PLAT_Close(fd);
  if (!ok) {
    std::free(buf);
    return 1;
  }
  b->buffer = buf;
  b->size = size;
  b->flags = T5MEMF_LOADED;
  b->links = 0;
  b->user = nullptr;
  return 0;
}

int T5Memory_Alloc(T5MemoryBlock* b, uint32_t size) {
  if (b->flags != 0 || size == 0 || size > maxSize(b)) return 1;
  auto* buf = static_cast<uint8_t*>(std::calloc(1, size));
  if (!buf) return 1;
  b->buffer = buf;
  b->size = size;
  b->flags = T5MEMF_LOADED;
  return 0;
}

int T5Memory_Free(T5MemoryBlock* b) {
  if (b->flags != T5MEMF_LOADED) return 1;
  std::free(b->buffer);
  empty(b);
  return 0;
}

uint8_t* T5Memory_Link(T5MemoryBlock* b) {
  if (!(b->flags & T5MEMF_LOADED)) return nullptr;
  b->user = b->buffer;
  ++b->links;
  b->flags |= T5MEMF_LINKED;
  return b->user;
}

int T5Memory_Unlink(T5MemoryBlock* b) {
  if (!(b->flags & T5MEMF_LOADED) || !(b->flags & T5MEMF_LINKED)) return 1;
  if (--b->links == 0) {
    b->flags &= static_cast<uint16_t>(~T5MEMF_LINKED);
    b->user = nullptr;
  }
  return 0;
}

int T5Memory_Save(T5MemoryBlock* b, const char* prefix) {
  if (!(b->flags & T5MEMF_LOADED)) return 1;
  std::string path = blockPath(b, prefix);
  if (path.empty()) return 1;
  // The file is replaced whole: a cut leaves the old one or the new one.
  return PLAT_WriteFileAtomicPieces(path.c_str(), b->buffer, b->size, 0600, T5MEM_PIECE) ? 0 : 1;
}

// A download is written beside its file and takes its place only when it
// ends: a code download cut off half way leaves the stored code whole
// (START runs it again) and never becomes the code; a change file cut off
// is never found by a CHANGE.
static std::string loadPath(const T5MemoryBlock* b, const char* prefix) {
  std::string path = blockPath(b, prefix);
  if ((b->kind == T5MEM_CODE || b->kind == T5MEM_CHANGE) && !path.empty()) path += ".part";
  return path;
}

int T5Memory_StartWrite(T5MemoryBlock* b, const char* prefix) {
  if (b->flags != 0) return 1;
  std::string path = loadPath(b, prefix);
  if (path.empty()) return 1;
  // A new change replaces the one before: no CHANGE takes that one now.
  if (b->kind == T5MEM_CHANGE) PLAT_Unlink(blockPath(b, prefix).c_str());
  int fd = PLAT_Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  return PLAT_Close(fd) == 0 ? 0 : 1;
}

int T5Memory_Write(T5MemoryBlock* b, const char* prefix, const uint8_t* data, uint32_t len) {
  if (b->flags != 0) return 1;
  std::string path = loadPath(b, prefix);
  if (path.empty()) return 1;
  int fd = PLAT_Open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return 1;
  // Data that would take the file past what its block can load is refused
  // and nothing of it is written.
  struct stat st;
  bool ok = PLAT_Fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) + len <= maxSize(b);
  ok = ok && (len == 0 || PLAT_WriteAll(fd, data, len));
  ok = PLAT_Close(fd) == 0 && ok;
  return ok ? 0 : 1;
}

int T5Memory_EndWrite(T5MemoryBlock* b, const char* prefix) {
  if (b->flags != 0) return 1;
  std::string path = blockPath(b, prefix);
  if (path.empty()) return 1;
  std::string staged = loadPath(b, prefix);
  struct stat st;
  if (staged != path && PLAT_Stat(staged.c_str(), &st) == 0) {
    // The download's file replaces the stored code whole (synced), or the
    // stored code stays.
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > maxSize(b)) return 1;
    int fd = PLAT_Open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    bool ok = PLAT_Fsync(fd);
    ok = PLAT_Close(fd) == 0 && ok;
    if (!ok || PLAT_Rename(staged.c_str(), path.c_str()) != 0) return 1;
    std::string dir = path.substr(0, path.rfind('/') + 1);
    int d = PLAT_Open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      PLAT_Fsync(d);
      PLAT_Close(d);
    }
    return 0;
  }
  // No download in progress: the stored file itself must hold something.
  if (PLAT_Stat(path.c_str(), &st) != 0 || st.st_size == 0) return 1;
  return 0;
}

void T5MM_Open(T5MemoryManager* mm, const char* prefix) {
  std::memset(mm, 0, sizeof *mm);
  mm->prefix = prefix;
  mm->code.kind = T5MEM_CODE;
  mm->vmdb.kind = T5MEM_VMDB;
  mm->change.kind = T5MEM_CHANGE;
}

void T5MM_Close(T5MemoryManager* mm) {
  for (T5MemoryBlock* b : {&mm->code, &mm->vmdb}) {
    if (b->buffer) std::free(b->buffer);
    empty(b);
  }
}

int T5MM_LoadCode(T5MemoryManager* mm) { return T5Memory_Load(&mm->code, mm->prefix); }
int T5MM_LoadVMDB(T5MemoryManager* mm) { return T5Memory_Load(&mm->vmdb, mm->prefix); }
int T5MM_LoadChange(T5MemoryManager* mm) { return T5Memory_Load(&mm->change, mm->prefix); }
uint8_t* T5MM_LinkCode(T5MemoryManager* mm) { return T5Memory_Link(&mm->code); }
uint8_t* T5MM_LinkVMDB(T5MemoryManager* mm) { return T5Memory_Link(&mm->vmdb); }
uint8_t* T5MM_LinkChange(T5MemoryManager* mm) { return T5Memory_Link(&mm->change); }
int T5MM_UnlinkCode(T5MemoryManager* mm) { return T5Memory_Unlink(&mm->code); }
int T5MM_UnlinkVMDB(T5MemoryManager* mm) { return T5Memory_Unlink(&mm->vmdb); }
int T5MM_UnlinkChange(T5MemoryManager* mm) { return T5Memory_Unlink(&mm->change); }
int T5MM_FreeCode(T5MemoryManager* mm) { return T5Memory_Free(&mm->code); }
int T5MM_FreeVMDB(T5MemoryManager* mm) { return T5Memory_Free(&mm->vmdb); }
int T5MM_FreeChange(T5MemoryManager* mm) { return T5Memory_Free(&mm->change); }
int T5MM_AllocRawVMDB(T5MemoryManager* mm, uint32_t size) { return T5Memory_Alloc(&mm->vmdb, size); }
int T5MM_SaveVMDB(T5MemoryManager* mm) { return T5Memory_Save(&mm->vmdb, mm->prefix); }
int T5MM_DropVMDBFile(T5MemoryManager* mm) {
  std::string path = blockPath(&mm->vmdb, mm->prefix);
  return !path.empty() && PLAT_Unlink(path.c_str()) == 0 ? 0 : 1;
}

int T5MM_SaveChange(T5MemoryManager* mm) {
  if (!mm->code.replaced) return 0;
  return T5Memory_Save(&mm->code, mm->prefix);
}

namespace {
int writeRequest(T5MemoryBlock* b, const char* prefix, int kind, const uint8_t* data, uint32_t len) {
  switch (kind) {
    case T5LOAD_BEGIN: return T5Memory_StartWrite(b, prefix);
    case T5LOAD_DATA: return T5Memory_Write(b, prefix, data, len);
    case T5LOAD_END: return T5Memory_EndWrite(b, prefix);
    default: return 1;
  }
}
}  // namespace

namespace {
int abortWrite(const T5MemoryBlock* b, const char* prefix) {
  std::string staged = loadPath(b, prefix);
  if (staged.empty()) return 1;
  return PLAT_Unlink(staged.c_str()) == 0 ? 0 : 1;
}
}  // namespace

int T5MM_WriteCodeRequest(T5MemoryManager* mm, int kind, const uint8_t* data, uint32_t len) {
  return writeRequest(&mm->code, mm->prefix, kind, data, len);
}
int T5MM_AbortCodeWrite(T5MemoryManager* mm) { return abortWrite(&mm->code, mm->prefix); }
int T5MM_WriteChangeRequest(T5MemoryManager* mm, int kind, const uint8_t* data, uint32_t len) {
  return writeRequest(&mm->change, mm->prefix, kind, data, len);
}
int T5MM_AbortChangeWrite(T5MemoryManager* mm) { return abortWrite(&mm->change, mm->prefix); }

int T5MM_RegisterChange(T5MemoryManager* mm) {
  if (!(mm->change.flags & T5MEMF_LOADED) || (mm->code.flags & T5MEMF_LINKED)) return 1;
  if (mm->code.flags) T5Memory_Free(&mm->code);
  mm->code.flags = mm->change.flags;
  mm->code.links = mm->change.links;
  mm->code.size = mm->change.size;
  mm->code.user = mm->change.user;
  mm->code.buffer = mm->change.buffer;
  mm->code.replaced = 1;
  empty(&mm->change);
  return 0;
}
