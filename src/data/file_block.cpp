// File instructions of the ladder program (decoded in ladder/lad_file.cpp)
// and the IEC copy and delete blocks. CSV reads and writes, rename and format
// go through the mailbox's file-operation area and complete on later
// scans; copy and delete run in a detached worker thread, which checks the
// media itself so that the scan touches no file.
#include "data/file_block.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/files/cf_csv.h"
#include "core/files/fx_layer.h"
#include "core/regs/plc_reg.h"
#include "data/dpram.h"
#include "platform/plat_files.h"
#include "platform/platform.h"

uint8_t RmBlockDataDelAll[RM_BLOCK_SIZE], RmBlockDataDelFromObj[RM_BLOCK_SIZE],
    RmBlockDataFormat[RM_BLOCK_SIZE];
int DelAllRet, FormatRet;

namespace {

constexpr uint16_t FIRST_SCAN_BIT = 1;  // system bit 1

struct Channel {
  const void* owner;     // opcode of the owning instruction or block image, null = free
  uint16_t op;
  int16_t status;
  DpramFileReq request;  // kept for the polls
  uint32_t done;
  uint8_t bit;           // single-bit read buffer
  uint32_t bitAddress;   // its register bit, 0 = none
  bool job;              // a copy or delete job was started
};
Channel FileStatus[FILE_CHANNELS];

// Generations of the copy and delete jobs: a stopped job's late result is dropped.
std::atomic<uint32_t> g_copyGen{0}, g_deleteGen{0};

int16_t loadResult(const int& v) { return static_cast<int16_t>(__atomic_load_n(&v, __ATOMIC_ACQUIRE)); }
void storeResult(int& v, int r) { __atomic_store_n(&v, r, __ATOMIC_RELEASE); }
uint8_t loadMask(const uint8_t* rec) { return __atomic_load_n(&rec[RM_DRIVE_MASK], __ATOMIC_ACQUIRE); }
void storeMask(uint8_t* rec, uint8_t m) { __atomic_store_n(&rec[RM_DRIVE_MASK], m, __ATOMIC_RELEASE); }

void writePair(PlcRegAddr status, int16_t value, uint32_t count) {
  if (status < 1024) return;
  uint16_t v = static_cast<uint16_t>(value);
  PlcReg_Set(status, &v, 16);
  uint16_t c = static_cast<uint16_t>(count);
  PlcReg_Set(status + 16u, &c, 16);
}

// ---- Worker paths ---------------------------------------------------------------

// Drive of a name: "B:" anywhere selects the stick.
bool onStick(const char* name) {
  for (const char* p = name; p[0] && p[1]; ++p)
    if ((p[0] == 'B' || p[0] == 'b') && p[1] == ':') return true;
  return false;
}

// Device path of a name on its medium; false when too long, leaving the
// medium's root (".."), naming the medium itself where a file is wanted
// (`file`), or not one name: blanks may only trail it, since a name cut at
// an inner blank would name another file (or the whole medium) to the
// worker's copy and delete.
bool workerPath(const char* name, char* out, bool file) {
  char tmp[DPRAM_FILE_PATH_SIZE];
  size_t n = 0;
  for (; name[n] && name[n] != ' ' && n < sizeof tmp - 1; ++n) tmp[n] = name[n] == '\\' ? '/' : name[n];
  if (name[n] && name[n] != ' ') return false;
  for (size_t k = n; name[k]; ++k)
    if (name[k] != ' ') return false;
  tmp[n] = '\0';
  ConvertMeta(tmp);
  StrUpper(tmp);
  const char* p = tmp;
  if ((p[0] == 'A' || p[0] == 'B') && p[1] == ':') p += 2;
  while (*p == '/') ++p;
  if (file && !*p) return false;
  const char* root = onStick(name) ? "/mnt/USB1/" : "/mnt/USB0/";
  const size_t rootLength = std::strlen(root), length = std::strlen(p);
  if (rootLength + length >= static_cast<size_t>(RM_PATH_SIZE)) return false;
  // No component may climb out of the medium.
  for (const char* c = p; *c;) {
    const char* e = std::strchr(c, '/');
    const size_t k = e ? static_cast<size_t>(e - c) : std::strlen(c);
    if (k == 2 && c[0] == '.' && c[1] == '.') return false;
    if (!e) break;
    c = e + 1;
  }
  std::memcpy(out, root, rootLength);
  std::memcpy(out + rootLength, p, length + 1);
  return true;
}

bool hasWildcard(const char* s) { return std::strpbrk(s, "*?") != nullptr; }

// ---- Worker ---------------------------------------------------------------------

const char* recPath(const uint8_t* rec, int offset) { return reinterpret_cast<const char*>(rec + offset); }

// The host path of a device path for the tools the worker runs: on the
// simulated device each existing component is found in any case (the media
// are vfat); missing components stay as given.
std::string hostPath(const std::string& device) { return PLAT_Path(device); }

std::string parentOf(const std::string& device) {
  size_t slash = device.rfind('/');
  return slash == std::string::npos ? device : device.substr(0, slash);
}

// Whether an entry name, upper-cased, matches an upper-case pattern.
bool nameMatches(const char* pattern, const char* name) {
  char upper[256];
  std::strncpy(upper, name, sizeof upper - 1);
  upper[sizeof upper - 1] = '\0';
  StrUpper(upper);
  return TestForMatchingFilename(pattern, upper) != 0;
}

// Host paths of the entries of a pattern's directory matching its last component.
std::vector<std::string> matches(const std::string& devicePattern) {
  struct Walk {
    std::string hostDir, pattern;
    std::vector<std::string> out;
  } w{hostPath(parentOf(devicePattern)), devicePattern.substr(devicePattern.rfind('/') + 1), {}};
  PLAT_ForEachName(parentOf(devicePattern).c_str(), [](const char* name, void* ctx) {
    auto* walk = static_cast<Walk*>(ctx);
    if (nameMatches(walk->pattern.c_str(), name)) walk->out.push_back(walk->hostDir + "/" + name);
    return true;
  }, &w);
  return w.out;
}

// Result of the source check: 0, or the status the job reports.
int sourceCheck(const std::string& device, bool wildcard, std::vector<std::string>* sources) {
  if (wildcard) {
    const std::string dir = parentOf(device);
    const std::string pattern = device.substr(device.rfind('/') + 1);
    if (isDirectoryEmpty(dir.c_str()) || !AnyFilePresentWithSuchPattern(dir.c_str(), pattern.c_str()))
      return CF_NO_FILE;
    *sources = matches(device);
    return sources->empty() ? CF_NO_FILE : 0;
  }
  if (PLAT_Access(device.c_str(), R_OK) != 0) {
    switch (errno) {
      case EINVAL: case ENAMETOOLONG: case ELOOP: return CF_INVALID;
      case ETXTBSY: return 94;  // "Sharing violation."
      case EROFS: return CF_WRITE_FAILED;
      default: return CF_NO_FILE;
    }
  }
  sources->push_back(hostPath(device));
  return 0;
}

// mkdir -p of a device directory, in-process.
bool makeDirs(const std::string& device) {
  std::string cur;
  size_t i = 1;
  while (i <= device.size()) {
    size_t e = device.find('/', i);
    cur = device.substr(0, e == std::string::npos ? device.size() : e);
    if (cur.size() > std::strlen("/mnt/USB0")) {
      struct stat st;
      if (PLAT_Stat(cur.c_str(), &st) != 0 && PLAT_Mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    }
    if (e == std::string::npos) break;
    i = e + 1;
  }
  return true;
}

int runTool(int kind, const char* tool, const std::vector<std::string>& args, const char* last) {
  std::vector<const char*> argv{tool};
  if (kind == PLAT_CHILD_MEDIA_DELETE) argv.push_back("-rf");
  for (const std::string& a : args) argv.push_back(a.c_str());
  if (last) argv.push_back(last);
  argv.push_back(nullptr);
  return PLAT_SpawnTracked(kind, argv.data()) == 0 ? 0 : FILE_ST_CMD_FAILED;
}

int copyJob(const uint8_t* rec) {
  const std::string source = recPath(rec, RM_SOURCE), dest = recPath(rec, RM_DEST);
  const bool wildcard = rec[RM_WILDCARD] != 0;
  std::vector<std::string> sources;
  if (int r = sourceCheck(source, wildcard, &sources)) return r;
  const bool intoDir = wildcard || dest.back() == '/';
  std::string dir = intoDir ? dest : parentOf(dest);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!makeDirs(dir)) return FILE_ST_CMD_FAILED;
  std::string target = hostPath(dest);
  if (intoDir) target = hostPath(dir) + "/";
  return runTool(PLAT_CHILD_MEDIA_COPY, "cp", sources, target.c_str());
}

int deleteJob(const uint8_t* rec) {
  std::vector<std::string> targets;
  if (int r = sourceCheck(recPath(rec, RM_SOURCE), rec[RM_WILDCARD] != 0, &targets)) return r;
  return runTool(PLAT_CHILD_MEDIA_DELETE, "rm", targets, nullptr);
}

}  // namespace

// ---- Pattern helpers ----------------------------------------------------------------

void StrUpper(char* text) {
  for (; text && *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

int TestForMatchingFilename(const char* pattern, const char* name) {
  if (!pattern || !name) return 0;
  for (;; ++pattern, ++name) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (!*pattern) return 1;
      for (const char* n = name; *n; ++n)
        if (TestForMatchingFilename(pattern, n)) return 1;
      return 0;
    }
    if (!*pattern) return *name == '\0';
    if (!*name) return 0;
    if (*pattern != '?' && *pattern != *name) return 0;
  }
}

int AnyFilePresentWithSuchPattern(const char* dir, const char* pattern) {
  struct Walk {
    const char* pattern;
    int found;
  } w{pattern, 0};
  if (!dir) return 0;
  PLAT_ForEachName(dir, [](const char* name, void* ctx) {
    auto* walk = static_cast<Walk*>(ctx);
    walk->found = nameMatches(walk->pattern, name) ? 1 : 0;
    return !walk->found;
  }, &w);
  return w.found;
}

int isDirectoryEmpty(const char* dir) {
  int empty = 1;
  if (!dir || PLAT_ForEachName(dir, [](const char*, void* ctx) {
        *static_cast<int*>(ctx) = 0;
        return false;
      }, &empty) != 0)
    return 1;
  return empty;
}

// ---- Worker thread --------------------------------------------------------------------

void* RMBlockThreadFunc(void* request) {
  uint8_t* rec = static_cast<uint8_t*>(request);
  const uint16_t kind = UTIL_GetWord(rec + RM_KIND);
  switch (kind) {
    case RM_JOB_COPY: {
      const uint32_t gen = g_copyGen.load();
      const int r = copyJob(rec);
      if (g_copyGen.load() == gen) {
        storeResult(CopyRet, r);
        storeMask(rec, 0);
      }
      break;
    }
    case RM_JOB_DELETE: {
      const uint32_t gen = g_deleteGen.load();
      const int r = deleteJob(rec);
      if (g_deleteGen.load() == gen) {
        storeResult(DeleteRet, r);
        storeMask(rec, 0);
      }
      break;
    }
    case RM_JOB_DELETE_DIR: {
      std::vector<std::string> one{hostPath(recPath(rec, RM_SOURCE))};
      runTool(PLAT_CHILD_MEDIA_DELETE, "rm", one, nullptr);
      std::memset(rec, 0, RM_BLOCK_SIZE);
      RmDelFromObjOpsThreadId = 0;
      break;
    }
    case RM_JOB_DELETE_ALL: {
      // Everything the path up to and including its first '*' names.
      std::string path = recPath(rec, RM_SOURCE);
      const size_t star = path.find('*');
      int r = CF_INVALID;
      if (star != std::string::npos && star + 1 < static_cast<size_t>(RM_PATH_SIZE)) {
        std::vector<std::string> all = matches(path.substr(0, star + 1));
        r = all.empty() ? 0 : runTool(PLAT_CHILD_MEDIA_DELETE, "rm", all, nullptr);
      }
      std::memset(rec, 0, RM_BLOCK_SIZE);
      storeResult(DelAllRet, r);
      RmDelAllOpsThreadId = 0;
      break;
    }
    case RM_JOB_FORMAT: {
      const int r = Cf_Format(0, rec[RM_DRIVE]);
      std::memset(rec, 0, RM_BLOCK_SIZE);
      storeResult(FormatRet, CfStateDecode(r));
      RmFormatOpsThreadId = 0;
      break;
    }
    default: break;
  }
  // The block sees its result at the control thread's next scan.
  PLAT_LoopWake();
  return nullptr;
}

bool RMBlock_Start(uint8_t* record, pthread_t* handle) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t{};
  const bool ok = pthread_create(&t, &attr, RMBlockThreadFunc, record) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (ok && handle) *handle = t;
  return ok;
}

uint8_t RMBlock_BusyDrives() {
  uint8_t m = 0;
  for (const uint8_t* rec : {RmBlockDataCopy, RmBlockDataDelete, RmBlockDataDelAll,
                             RmBlockDataDelFromObj, RmBlockDataFormat})
    m |= loadMask(rec);
  return m;
}

uint8_t RMBlock_Mask(const uint8_t* record) { return loadMask(record); }

// ---- Instructions ---------------------------------------------------------------------

namespace {

// A job's drive: its medium mounted now; the card also not suspended or in
// error for the media manager (system register 175).
bool isMounted(bool stick) {
  if (stick) return Fx_MediumPresent(FX_DRIVE_B);
  return Fx_MediumPresent(FX_DRIVE_A) && SysReg(SR_MEDIA_STATUS) == 0;
}

// Stops the channel's copy or delete job; its result becomes `result`.
void stopJob(uint16_t op, int result = FILE_ST_UNPOWERED) {
  if (op == FILE_OP_COPY) {
    ++g_copyGen;
    PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, SIGTERM);
    std::memset(RmBlockDataCopy, 0, RM_BLOCK_SIZE);
    storeResult(CopyRet, result);
    RmCopyOpsThreadId = 0;
  } else if (op == FILE_OP_DELETE) {
    ++g_deleteGen;
    PLAT_SignalChildren(PLAT_CHILD_MEDIA_DELETE, SIGTERM);
    std::memset(RmBlockDataDelete, 0, RM_BLOCK_SIZE);
    storeResult(DeleteRet, result);
    RmDeleteOpsThreadId = 0;
  }
}

// Copy and delete: the job's start; the status the instruction shows.
int16_t startJob(uint16_t op, const char* source, const char* dest) {
  if (!source[0] || (op == FILE_OP_COPY && !dest[0])) return CF_NO_FILE;
  const bool srcStick = onStick(source), dstStick = op == FILE_OP_COPY && onStick(dest);
  uint8_t mask = srcStick ? RM_MASK_B : RM_MASK_A;
  if (op == FILE_OP_COPY) mask |= dstStick ? RM_MASK_B : RM_MASK_A;
  if (!isMounted(srcStick) || (op == FILE_OP_COPY && !isMounted(dstStick))) return CF_NOT_PRESENT;
  if (RMBlock_BusyDrives() & mask) return FILE_ST_CHANNEL_BUSY;
  uint8_t* rec = op == FILE_OP_COPY ? RmBlockDataCopy : RmBlockDataDelete;
  uint8_t tmp[RM_BLOCK_SIZE] = {};
  if (!workerPath(source, reinterpret_cast<char*>(tmp + RM_SOURCE), true) ||
      (op == FILE_OP_COPY && !workerPath(dest, reinterpret_cast<char*>(tmp + RM_DEST), false)))
    return CF_INVALID;
  tmp[RM_KIND] = static_cast<uint8_t>(op);
  tmp[RM_WILDCARD] = hasWildcard(reinterpret_cast<char*>(tmp + RM_SOURCE)) ? 1 : 0;
  tmp[RM_DRIVE_MASK] = mask;
  std::memcpy(rec, tmp, RM_BLOCK_SIZE);
  int& ret = op == FILE_OP_COPY ? CopyRet : DeleteRet;
  storeResult(ret, FILE_ST_BUSY);
  pthread_t* handle = op == FILE_OP_COPY ? &RmCopyOpsThreadId : &RmDeleteOpsThreadId;
  if (!RMBlock_Start(rec, handle)) {
    storeMask(rec, 0);
    storeResult(ret, FILE_ST_CMD_FAILED);
    return FILE_ST_CMD_FAILED;
  }
  return FILE_ST_BUSY;
}

int16_t jobStatus(uint16_t op) {
  const int16_t r = loadResult(op == FILE_OP_COPY ? CopyRet : DeleteRet);
  if (r != FILE_ST_BUSY) {
    if (op == FILE_OP_COPY) RmCopyOpsThreadId = 0;
    else RmDeleteOpsThreadId = 0;
  }
  return r;
}

// Common end of an instruction: status (pair) and power out.
uint8_t finish(const FileInsn& f, int16_t value, uint32_t count) {
  if (f.iecStatus) *f.iecStatus = value;
  else writePair(f.status, value, count);
  return value == 0 ? 1 : 0;
}

// Posts the mailbox request of a CSV, rename or format instruction.
int16_t post(Channel& ch, FileInsn& f) {
  const int flags = static_cast<int>(f.channel);
  switch (f.op) {
    case FILE_OP_RENAME: return CF_DpramRenameFile(flags, f.name, f.second);
    case FILE_OP_FORMAT: return CF_DpramFormatCard(flags);
    default: break;
  }
  ch.request = f.request;
  ch.done = 0;
  ch.bitAddress = f.bitAddress;
  ch.request.done = &ch.done;
  if (f.bitAddress) {
    ch.bit = 0;
    ch.request.data = &ch.bit;
    ch.request.dataSize = 1;
    if (!f.csvRead) PlcReg_Get(&ch.bit, f.bitAddress, 1);
  }
  if (f.op == FILE_OP_CSV_ITEMS && f.csvRead) {
    uint16_t index = 0;
    uint8_t reset = 0;
    PlcReg_Get(&index, f.indexReg, 16);
    if (f.resetBit >= 1024) PlcReg_Get(&reset, f.resetBit, 1);
    uint8_t first = 0;
    PlcReg_Get(&first, SB_ADDR(FIRST_SCAN_BIT), 1);
    if (reset || first) {
      const uint8_t zero = 0;
      if (reset) PlcReg_Set(f.resetBit, &zero, 1);
      index = f.firstIndex ? 1 : 0;
    }
    ch.request.row = static_cast<int32_t>(index * f.perRecord);
    const int16_t r = CF_DpramReadFile(flags, &ch.request);
    if (r == FILE_ST_BUSY) {
      ++index;
      PlcReg_Set(f.indexReg, &index, 16);
    }
    return r;
  }
  return f.csvRead ? CF_DpramReadFile(flags, &ch.request) : CF_DpramWriteFile(flags, &ch.request);
}

int16_t poll(Channel& ch) {
  const int flags = static_cast<int>(&ch - FileStatus) | DPRAM_POLL;
  switch (ch.op) {
    case FILE_OP_RENAME: return CF_DpramRenameFile(flags, nullptr, nullptr);
    case FILE_OP_FORMAT: return CF_DpramFormatCard(flags);
    case FILE_OP_CSV_READ:
    case FILE_OP_CSV_ITEMS:
      if (ch.request.form == DPRAM_FORM_COLUMNS_WRITE) return CF_DpramWriteFile(flags, &ch.request);
      {
        const int16_t r = CF_DpramReadFile(flags, &ch.request);
        if (r != FILE_ST_BUSY && ch.bitAddress && ch.done) {
          const uint8_t b = ch.bit ? 1 : 0;
          PlcReg_Set(ch.bitAddress, &b, 1);
        }
        return r;
      }
    default: return CF_DpramWriteFile(flags, &ch.request);
  }
}

}  // namespace

void File_CopyName(char* out, const uint8_t* text, uint32_t max) {
  uint32_t n = 0;
  const uint32_t limit = max < static_cast<uint32_t>(FILE_NAME_ROOM - 1) ? max : FILE_NAME_ROOM - 1;
  while (n < limit && text[n]) {
    out[n] = static_cast<char>(text[n]);
    ++n;
  }
  out[n] = '\0';
}

void File_Init() {
  for (Channel& ch : FileStatus) ch = Channel{};
}

uint8_t File_Run(FileInsn& f, uint8_t power, int16_t refuse) {
  if (f.channel >= FILE_CHANNELS) return finish(f, CF_INVALID, 0);
  Channel& ch = FileStatus[f.channel];
  const bool mine = ch.owner == f.opcode;
  if (!power) {
    if (mine) {
      if (ch.job) stopJob(ch.op);
      ch.owner = nullptr;
    }
    return finish(f, FILE_ST_UNPOWERED, 0);
  }
  if (ch.owner && !mine) return finish(f, FILE_ST_CHANNEL_BUSY, 0);
  if (mine) {
    if (ch.job) {
      ch.status = jobStatus(ch.op);
    } else if (ch.status == FILE_ST_BUSY) {
      ch.status = poll(ch);
      if (ch.status != FILE_ST_BUSY)
        return finish(f, ch.status, ch.op == FILE_OP_RENAME || ch.op == FILE_OP_FORMAT ? 0 : ch.done);
      return finish(f, ch.status, 0);
    }
    // The pair holds what the completion showed: a read that ended early
    // keeps the count of the values it stored.
    const bool counts = ch.op != FILE_OP_RENAME && ch.op != FILE_OP_FORMAT && ch.op != FILE_OP_COPY && ch.op != FILE_OP_DELETE;
    return finish(f, ch.status, counts && ch.status != FILE_ST_BUSY ? ch.done : 0);
  }
  // A free channel: start.
  if (refuse) return finish(f, refuse, 0);
  int16_t st;
  if (f.op == FILE_OP_COPY || f.op == FILE_OP_DELETE) {
    st = startJob(f.op, f.name, f.op == FILE_OP_COPY ? f.second : "");
    if (st == FILE_ST_CHANNEL_BUSY) return finish(f, st, 0);
  } else {
    st = post(ch, f);
    if (st != FILE_ST_BUSY) return finish(f, st, 0);
  }
  ch.owner = f.opcode;
  ch.op = f.op;
  ch.status = st;
  ch.job = (f.op == FILE_OP_COPY || f.op == FILE_OP_DELETE) && st == FILE_ST_BUSY;
  return finish(f, st, 0);
}

namespace {

// A name of the image at *at: 32-bit length in 16-bit words, then the text.
bool imageName(const uint8_t* image, uint32_t bytes, uint32_t* at, char* out) {
  if (*at > bytes || bytes - *at < 4) return false;
  const uint64_t n = 2ull * UTIL_GetDword(image + *at);
  *at += 4;
  if (n > bytes - *at) return false;
  File_CopyName(out, image + *at, static_cast<uint32_t>(n));
  *at += static_cast<uint32_t>(n);
  return true;
}

}  // namespace

uint8_t File_AccessImage(const uint8_t* image, uint32_t bytes, uint8_t power, int32_t* status,
                         const void* owner) {
  static FileInsn f;
  f = FileInsn{};
  if (!image || !status || bytes < 12) return 0;
  f.opcode = owner ? owner : image;
  f.iecStatus = status;
  f.op = UTIL_GetWord(image);
  f.channel = UTIL_GetWord(image + 2);
  uint32_t at = 8;
  if (f.op == FILE_OP_COPY) {
    at = 12;
    if (!imageName(image, bytes, &at, f.name) || !imageName(image, bytes, &at, f.second)) return 0;
  } else if (f.op == FILE_OP_DELETE) {
    if (!imageName(image, bytes, &at, f.name)) return 0;
  } else {
    return finish(f, CF_INVALID, 0);
  }
  return File_Run(f, power, 0);
}

void RMBlock_StopOn(uint8_t mask, int result) {
  if (loadMask(RmBlockDataCopy) & mask) stopJob(FILE_OP_COPY, result);
  if (loadMask(RmBlockDataDelete) & mask) stopJob(FILE_OP_DELETE, result);
}
