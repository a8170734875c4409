// File access of the IEC runtime.
#include "iec/target/t5_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iec/corvane.h"
#include "iec/t5_memory.h"
#include "core/files/fx_layer.h"
#include "platform/plat_files.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kCopyPiece = 64;
constexpr mode_t kCopyMode = 0644;  // a copy is made as a file the runtime creates
constexpr uint32_t kLineMax = 255;
constexpr uint32_t kLoadPiece = 512;
constexpr size_t kName = 255;
constexpr char kCfgFolder[] = "/mnt/cfg/";

uint8_t bWriteReg;

}  // namespace

const T5FileItem _ITEMS[] = {
    {1, T5FILE_KIND_RAM, "/mnt/cfg/t5.hot"},       {2, T5FILE_KIND_RAM, "/mnt/cfg/t5.cod"},
    {3, T5FILE_KIND_RAM, "/mnt/cfg/t5.upd"},       {1, T5FILE_KIND_RUNTIME, "/mnt/cfg/t5.hot"},
    {2, T5FILE_KIND_RUNTIME, "/mnt/cfg/t5.cod"},   {3, T5FILE_KIND_RUNTIME, "/mnt/cfg/t5.upd"},
    {4, T5FILE_KIND_RUNTIME, "t5.upl"},            {5, T5FILE_KIND_RUNTIME, "t5.rsc"},
    {6, T5FILE_KIND_RUNTIME, "t5.rst"},            {7, T5FILE_KIND_RUNTIME, "t5.rbm"},
    {8, T5FILE_KIND_RUNTIME, "t5.rfn"},            {9, T5FILE_KIND_RUNTIME, "t5.reg"},
    {10, T5FILE_KIND_RUNTIME, "t5next.reg"},       {11, T5FILE_KIND_RUNTIME, "/mnt/cfg/t5info.txt"},
    {0, 0, nullptr}};

const char* T5File_GetItemName(uint16_t number, uint8_t kind) {
  for (const T5FileItem* r = _ITEMS; r->name; ++r)
    if (r->number == number && r->kind == kind) return r->name;
  return nullptr;
}

namespace {

// The memory block whose bound a kind-0 file held in memory keeps.
int ramBlock(uint16_t number) {
  switch (number) {
    case 1: return T5MEM_VMDB;
    case 2: return T5MEM_CODE;
    case 3: return T5MEM_CHANGE;
    default: return -1;
  }
}

// The removable drive (A: card, B: stick) a device path lies on, -1 for
// none. The path's "." and ".." steps are folded first, so a path that only
// passes through a mount point is not taken for one on its medium.
int removableDrive(const std::string& device) {
  static const char* const kPoints[] = {"/mnt/USB0", "/mnt/USB1"};
  std::vector<std::string> steps;
  for (size_t at = 0; at <= device.size();) {
    size_t end = device.find('/', at);
    if (end == std::string::npos) end = device.size();
    std::string step = device.substr(at, end - at);
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    at = end + 1;
  }
  if (steps.size() < 2 || steps[0] != "mnt") return -1;
  for (int d = 0; d < 2; ++d)
    if (steps[1] == kPoints[d] + 5) return d;
  return -1;
}

// A path on a card or stick is reached only while its medium is in (and
// mounted): with the medium out, the mount point is a folder of the
// internal file system, where a file would be hidden by the next medium.
bool reachable(const std::string& device) {
  const int drive = removableDrive(device);
  return drive < 0 || MountDrive(drive == 0 ? FX_DRIVE_A : FX_DRIVE_B, nullptr) == 1;
}

bool statDevice(const std::string& device, struct stat* st) {
  return reachable(device) && PLAT_Stat(device.c_str(), st) == 0;
}

// Streams of the platform layer: the fault hook reaches every write, and a
// stream that writes passes each write on at once, so a block learns of a
// failed or full write from its own call, not from a later close. A folder
// is no file: it opens for nothing (its reads would fail without ever
// reaching an end).
FILE* openHost(const char* path, const char* mode) {
  if (!path || !*path) return nullptr;
  const std::string device = T5_DevicePath(path);
  struct stat st;
  if (!reachable(device) || (PLAT_Stat(device.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return nullptr;
  return PLAT_FopenStream(device.c_str(), mode);
}

bool statHost(const char* path, struct stat* st) {
  if (!path || !*path) return false;
  return statDevice(T5_DevicePath(path), st);
}

// One of the runtime's own files in /mnt/cfg: "t5.<ext>", "t5info.txt" or
// the retain backup "T5_BKP.RET".
bool ownFile(const char* path) {
  size_t folder = sizeof kCfgFolder - 1;
  if (std::strncmp(path, kCfgFolder, folder) != 0) return false;
  const char* leaf = path + folder;
  if (!std::strcmp(leaf, "t5info.txt") || !std::strcmp(leaf, "T5_BKP.RET")) return true;
  if (std::strncmp(leaf, "t5.", 3) != 0 || leaf[3] == 0) return false;
  for (const char* c = leaf + 3; *c; ++c)
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))) return false;
  return true;
}

// A relative path that stays where it starts: no empty, "." or ".." step.
bool staysInside(const char* rel) {
  if (!*rel || *rel == '/') return false;
  for (const char* s = rel; *s;) {
    const char* e = std::strchr(s, '/');
    size_t n = e ? static_cast<size_t>(e - s) : std::strlen(s);
    if (n == 0 || (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) return false;
    if (!e) break;
    s = e + 1;
  }
  return true;
}

}  // namespace

// ---- runtime files ----

T5FileHandle T5File_Open(const char* path, int write) { return openHost(path, write ? "wb" : "rb"); }

T5FileHandle T5File_OpenAppend(const char* path) {
  FILE* f = openHost(path, "ab");
  return f ? f : openHost(path, "wb");
}

int T5File_Close(T5FileHandle f) { return f && std::fclose(f) == 0 ? 1 : 0; }

int T5File_Read(T5FileHandle f, void* buffer, uint32_t n) {
  if (!f) return 0;
  if (n == 0) return 1;
  return std::fread(buffer, n, 1, f) == 1 ? 1 : 0;
}

int T5File_Write(T5FileHandle f, const void* data, uint32_t n) {
  if (!f) return 0;
  if (n == 0) return 1;
  return std::fwrite(data, n, 1, f) == 1 ? 1 : 0;
}

uint32_t T5File_Fread(T5FileHandle f, uint32_t size, uint32_t count, void* buffer) {
  return f ? static_cast<uint32_t>(std::fread(buffer, size, count, f)) : 0;
}

uint32_t T5File_Fwrite(T5FileHandle f, uint32_t size, uint32_t count, const void* buffer) {
  return f ? static_cast<uint32_t>(std::fwrite(buffer, size, count, f)) : 0;
}

int T5File_Fseek(T5FileHandle f, int origin, long offset) {
  if (!f) return 0;
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  return std::fseek(f, offset, whence) == 0 ? 1 : 0;
}

int T5File_Fflush(T5FileHandle f) { return f && std::fflush(f) == 0 ? 1 : 0; }

// A stream whose read failed (a medium gone, a device error) counts as at
// its end: nothing more comes from it, and a loop reading to the end ends.
int T5File_Eof(T5FileHandle f) { return !f || std::feof(f) || std::ferror(f) ? 1 : 0; }

int T5File_Exist(const char* path) {
  struct stat st;
  return statHost(path, &st) ? 1 : 0;
}

int T5File_Reachable(const char* path) { return path && *path && reachable(T5_DevicePath(path)) ? 1 : 0; }

int T5File_CutBack(const char* path, uint32_t size) {
  struct stat st;
  if (!statHost(path, &st)) return 0;
  if (st.st_size <= static_cast<off_t>(size)) return 1;
  const int fd = PLAT_Open(T5_DevicePath(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool ok = PLAT_Ftruncate(fd, static_cast<off_t>(size)) == 0;
  PLAT_Close(fd);
  return ok ? 1 : 0;
}

uint32_t T5File_GetSize(const char* path) {
  struct stat st;
  return statHost(path, &st) ? static_cast<uint32_t>(st.st_size) : 0;
}

int T5File_Delete(const char* path) {
  if (!path || !*path) return 0;
  const std::string device = T5_DevicePath(path);
  return reachable(device) && PLAT_Unlink(device.c_str()) == 0 ? 1 : 0;
}

int T5File_Rename(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) return 0;
  const std::string a = T5_DevicePath(from), b = T5_DevicePath(to);
  return reachable(a) && reachable(b) && PLAT_Rename(a.c_str(), b.c_str()) == 0 ? 1 : 0;
}

int T5File_Copy(const char* from, const char* to) {
  if (!to || !*to || !reachable(T5_DevicePath(to))) return 0;
  FILE* in = T5File_Open(from, 0);
  if (!in) return 0;
  uint8_t piece[kCopyPiece];
  struct stat st;
  if (statHost(to, &st) && !S_ISREG(st.st_mode)) {
    // A device or FIFO takes the bytes as they come; every piece must go whole.
    FILE* out = T5File_Open(to, 1);
    int ok = out ? 1 : 0;
    for (size_t n; ok && (n = std::fread(piece, 1, sizeof piece, in)) > 0;)
      if (std::fwrite(piece, 1, n, out) != n) ok = 0;
    if (std::ferror(in)) ok = 0;
    std::fclose(in);
    if (out && std::fclose(out) != 0) ok = 0;
    return ok;
  }
  std::vector<uint8_t> data;
  for (size_t n; (n = std::fread(piece, 1, sizeof piece, in)) > 0;) data.insert(data.end(), piece, piece + n);
  const bool read = !std::ferror(in);
  std::fclose(in);
  // The copy takes the target's place only once whole and synced: a failed
  // write, sync or rename leaves the old target (or none).
  return read && PLAT_WriteFileAtomicPieces(T5_DevicePath(to).c_str(), data.data(), data.size(), kCopyMode,
                                            kCopyPiece) == 1
             ? 1
             : 0;
}

int T5File_Replace(const char* path, const void* data, uint32_t n) {
  if (!path || !*path) return 0;
  const std::string device = T5_DevicePath(path);
  if (!reachable(device)) return 0;
  struct stat st;
  if (PLAT_Stat(device.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return 0;
    FILE* out = PLAT_FopenStream(device.c_str(), "wb");
    const bool ok = out && T5File_Write(out, data, n);
    return out && std::fclose(out) == 0 && ok ? 1 : 0;
  }
  return PLAT_WriteFileAtomic(device.c_str(), data, n, kCopyMode) == 1 ? 1 : 0;
}

int T5File_WriteLine(T5FileHandle f, const char* text) {
  if (!f || !text) return 0;
  return std::fputs(text, f) >= 0 && std::fputc('\n', f) != EOF ? 1 : 0;
}

uint32_t T5File_ReadLine(T5FileHandle f, char* buffer, uint32_t n) {
  uint32_t len = 0;
  if (f && buffer) {
    while (len < n && len < kLineMax) {
      int c = std::fgetc(f);
      if (c == EOF || c == '\n') break;
      if (c == 0) continue;
      buffer[len++] = static_cast<char>(c);
    }
  }
  if (buffer) buffer[len] = 0;
  return len;
}

// ---- transfer files ----

bool _GetFullPath(const char* name, char* out) {
  out[0] = 0;
  if (!name) return false;
  char work[kName + 1];
  size_t len = strnlen(name, kName);
  std::memcpy(work, name, len);
  work[len] = 0;
  for (char* c = work; *c; ++c)
    if (*c == '\\') *c = '/';
  if (work[0] == '/') {
    if (!ownFile(work)) return false;
    std::memcpy(out, work, len + 1);
    return true;
  }
  const char* rel = work;
  if (std::strstr(work, "..")) {
    const char* slash = std::strrchr(work, '/');
    if (slash) rel = slash + 1;
  } else if (std::strstr(work, "./") && len >= 2) {
    rel = work + 2;
  }
  if (!staysInside(rel)) return false;
  return T5_GetFullPath(rel, out) != nullptr;
}

namespace {

// Transfers open for writing: the stream and the name it takes at its close.
struct FtWrite {
  FILE* f;
  char path[kName + 1];
};
constexpr int kFtWrites = 24;  // one per communication server
FtWrite g_ftWrites[kFtWrites];

FtWrite* ftWrite(FILE* f) {
  for (FtWrite& w : g_ftWrites)
    if (f && w.f == f) return &w;
  return nullptr;
}

std::string partPath(const char* path) { return T5_DevicePath(path) + ".xfer"; }

}  // namespace

T5FileHandle T5FT_OpenWrite(uint32_t, const char* name) {
  char path[kName + 1];
  bWriteReg = 0;
  if (!_GetFullPath(name, path)) return nullptr;
  FtWrite* slot = nullptr;
  for (FtWrite& w : g_ftWrites)
    if (!w.f) {
      slot = &w;
      break;
    }
  if (!slot) return nullptr;
  FILE* f = PLAT_FopenStream(partPath(path).c_str(), "wb");
  if (!f) return nullptr;
  slot->f = f;
  std::memcpy(slot->path, path, sizeof path);
  bWriteReg = std::strcmp(name, T5File_GetItemName(T5FILE_REG, T5FILE_KIND_RUNTIME)) == 0 ? 1 : 0;
  return f;
}

T5FileHandle T5FT_OpenRead(const char* name, uint32_t* size) {
  bWriteReg = 0;
  *size = 0;
  char path[kName + 1];
  if (!_GetFullPath(name, path)) return nullptr;
  FILE* f = T5File_Open(path, 0);
  if (f) *size = T5File_GetSize(path);
  return f;
}

uint32_t T5FT_Read(T5FileHandle f, uint32_t n, void* buffer) {
  return f ? static_cast<uint32_t>(std::fread(buffer, 1, n, f)) : 0;
}

int T5FT_Write(T5FileHandle f, uint32_t n, const void* data) { return T5File_Write(f, data, n); }

void T5FT_Close(T5FileHandle f) {
  FtWrite* w = ftWrite(f);
  if (w) {
    // The whole file on storage, then under its name.
    std::string part = partPath(w->path);
    bool ok = std::fclose(f) == 0;
    int fd = ok ? PLAT_Open(part.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ok = fd >= 0 && PLAT_Fsync(fd);
    if (fd >= 0) PLAT_Close(fd);
    if (!ok || PLAT_Rename(part.c_str(), T5_DevicePath(w->path).c_str()) != 0) PLAT_Unlink(part.c_str());
    w->f = nullptr;
  } else if (f) {
    std::fclose(f);
  }
  if (bWriteReg) {
    T5_SignalRegChange();
    bWriteReg = 0;
  }
}

void T5FT_Abort(T5FileHandle f) {
  FtWrite* w = ftWrite(f);
  if (!w) {
    if (f) std::fclose(f);
    return;
  }
  std::fclose(f);
  PLAT_Unlink(partPath(w->path).c_str());
  w->f = nullptr;
  bWriteReg = 0;
}

int T5FT_Delete(const char* name) {
  char path[kName + 1];
  return _GetFullPath(name, path) ? T5File_Delete(path) : 0;
}

void* T5FT_OpenDir() { return nullptr; }
int T5FT_GetDirEntry(void*, char* name) {
  if (name) name[0] = 0;
  return 0;
}
void T5FT_CloseDir(void*) {}

// ---- random access and memory files ----

T5FileHandle T5Vfs_OpenReadRand(const char* path, uint32_t* size) {
  FILE* f = T5File_Open(path, 0);
  if (size) *size = f ? T5File_GetSize(path) : 0;
  return f;
}

uint32_t T5Vfs_Read(T5FileHandle f, int32_t offset, uint32_t n, void* buffer) {
  if (!f) return 0;
  if (offset != -1 && std::fseek(f, offset, SEEK_SET) != 0) return 0;
  return static_cast<uint32_t>(std::fread(buffer, 1, n, f));
}

int T5Vfs_Write(T5FileHandle f, int32_t offset, uint32_t n, const void* data) {
  if (!f) return 0;
  if (offset != -1 && std::fseek(f, offset, SEEK_SET) != 0) return 0;
  return T5File_Write(f, data, n);
}

T5FileHandle T5Vfs_OpenWriteCreate(const char* path) { return openHost(path, "wb"); }
T5FileHandle T5Vfs_OpenWriteAppend(const char* path) { return openHost(path, "ab"); }
void T5Vfs_Close(T5FileHandle f) {
  if (f) std::fclose(f);
}
int T5Vfs_Eof(T5FileHandle f) { return T5File_Eof(f); }
int T5Vfs_Delete(const char* path) { return T5File_Delete(path); }
int T5Vfs_Rename(const char* from, const char* to) { return T5File_Rename(from, to); }

int T5Vfs_GetSize(const char* path, uint32_t* size) {
  uint32_t n = T5File_GetSize(path);
  if (size) *size = n;
  return n != 0 ? 1 : 0;
}

int T5Vfs_FileInFlash() { return 0; }
int32_t T5Vfs_GetMaxRamFileSize() { return -1; }
void T5Vfs_CleanSRAMBuffers() {}

void* T5Vfs_CreateRamFile(const char* path, uint32_t size) {
  if (!path || size == 0) return nullptr;
  for (const T5FileItem* r = _ITEMS; r->name; ++r)
    if (r->kind == T5FILE_KIND_RAM && r->number && ramBlock(r->number) >= 0 && !std::strcmp(path, r->name))
      return size <= T5Memory_MaxSize(ramBlock(r->number)) ? std::malloc(size) : nullptr;
  return nullptr;
}

void* T5Vfs_LoadToMemory(const char* path, uint32_t* size) {
  if (size) *size = 0;
  uint32_t n = T5File_GetSize(path);
  if (n == 0) return nullptr;
  auto* mem = static_cast<uint8_t*>(T5Vfs_CreateRamFile(path, n));
  if (!mem) return nullptr;
  FILE* f = T5File_Open(path, 0);
  bool ok = f != nullptr;
  for (uint32_t done = 0; ok && done < n;) {
    uint32_t piece = n - done < kLoadPiece ? n - done : kLoadPiece;
    ok = std::fread(mem + done, 1, piece, f) == piece;
    done += piece;
  }
  if (f) std::fclose(f);
  if (!ok) {
    std::free(mem);
    return nullptr;
  }
  if (size) *size = n;
  return mem;
}

void T5Vfs_ReleaseRamFile(void* memory) { std::free(memory); }
void T5Vfs_ReleaseFromMemory(void* memory) { std::free(memory); }

void T5File_ResetState() { bWriteReg = 0; }
