// Retained variables: retain record, retain file, clone copy.
#include "iec/t5_warm.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/t5_log.h"
#include "iec/t5_memory.h"
#include "platform/plat_files.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

namespace {

// Retain section fields (from the section start): count and first index of
// each area, the layout CRC, the complex-type run.
constexpr uint32_t kSec8 = 64, kSec32 = 68, kSecTime = 72, kSecString = 76, kSec16 = 80, kSec64 = 84,
                   kSecCrc = 88, kSecCtLength = 92, kSecCtOffset = 96;
constexpr uint32_t kSecSize = 92, kSecSizeCt = 100;
constexpr uint32_t kCtExtEntries = 11;
constexpr uint32_t kStrOverhead = 3;
constexpr mode_t kFileMode = 0600;
constexpr size_t kCopyPiece = 1024;

uint8_t* record(uint8_t* db) { return T5Db_Table(db, T5TB_CODE) + T5CD_RETAIN; }
uint32_t runOffset(uint8_t* db, uint32_t k) { return UTIL_GetDword(record(db) + T5RTR_OFFSET + 4 * k); }
uint32_t runLength(uint8_t* db, uint32_t k) { return UTIL_GetDword(record(db) + T5RTR_LENGTH + 4 * k); }

// Offset of the code's retain section, 0 when it has none.
uint32_t retainSection(const T5CodeImage& c) {
  uint32_t init = c.section(T5SEC_INIT);
  uint32_t r = init ? c.d(init + T5INIT_RETAIN) : 0;
  return r && c.has(r, kSecSize) ? r : 0;
}
uint32_t layoutCrc(const T5CodeImage& c) {
  uint32_t r = retainSection(c);
  return r ? c.d(r + kSecCrc) : 0;
}

// Run of `count` elements of `size` bytes from index `first` of a table:
// its database offset and length, {0, 0} when empty or outside the table.
struct Run {
  uint32_t offset = 0, length = 0;
};
Run areaRun(uint8_t* db, int table, uint32_t size, uint32_t first, uint32_t count) {
  if (!count || first + count > T5Db_Alloc(db, table)) return {};
  return {T5Db_TableOffset(db, table) + size * first, size * count};
}
// Strings lie one after the other: the run from the first retained string's
// buffer over (maximum + 3) bytes of each.
Run stringRun(uint8_t* db, uint32_t first, uint32_t count) {
  if (!count) return {};
  uint8_t* start = T5Db_String(db, first);
  if (!start) return {};
  uint32_t length = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    uint8_t* s = T5Db_String(db, i);
    if (s != start + length) return {};
    length += s[0] + kStrOverhead;
  }
  uint32_t off = static_cast<uint32_t>(start - db);
  uint32_t dataEnd = T5Db_TableOffset(db, T5TB_STRBUF) + T5Db_TableSize(db, T5TB_STRBUF);
  if (off + length > dataEnd) return {};
  return {off, length};
}

uint64_t fileSize(uint8_t* db) {
  uint64_t n = 4;
  for (uint32_t k = 0; k < T5RTR_RUNS; ++k) n += runLength(db, k);
  return n + UTIL_GetDword(record(db) + T5RTR_CTLENGTH);
}

// The runs in file order: {offset, length} of each non-empty one.
template <typename F>
void eachRun(uint8_t* db, F&& fn) {
  for (uint32_t k = 0; k < T5RTR_RUNS; ++k)
    if (runLength(db, k)) fn(runOffset(db, k), runLength(db, k));
  uint8_t* r = record(db);
  if (UTIL_GetDword(r + T5RTR_CTLENGTH)) fn(UTIL_GetDword(r + T5RTR_CTOFFSET), UTIL_GetDword(r + T5RTR_CTLENGTH));
}

// The whole file of a database's retained runs.
std::vector<uint8_t> image(uint8_t* db) {
  std::vector<uint8_t> b(4);
  UTIL_PutDword(b.data(), UTIL_GetDword(record(db) + T5RTR_CRC));
  b.reserve(fileSize(db));
  eachRun(db, [&](uint32_t off, uint32_t len) { b.insert(b.end(), db + off, db + off + len); });
  return b;
}

bool write(uint8_t* db, const char* path) {
  std::vector<uint8_t> b = image(db);
  return PLAT_WriteFileAtomic(T5_DevicePath(path).c_str(), b.data(), b.size(), kFileMode) == 1;
}

// Reads at most `limit` bytes from the file's start, and its size into
// *size: a file larger than the layout needs is never read whole. False
// when it does not open.
bool readHead(const char* path, uint64_t limit, std::vector<uint8_t>* out, uint64_t* size) {
  *size = 0;
  out->clear();
  int fd = PLAT_Open(T5_DevicePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (PLAT_Fstat(fd, &st) == 0 && st.st_size >= 0) {
    *size = static_cast<uint64_t>(st.st_size);
    out->resize(static_cast<size_t>(*size < limit ? *size : limit));
    ssize_t n = PLAT_ReadAll(fd, out->data(), out->size());
    out->resize(n < 0 ? 0 : static_cast<size_t>(n));
  }
  PLAT_Close(fd);
  return true;
}

// The file's STRING run holds records of the running strings: each keeps
// its variable's maximum length and a current length within it: a damaged
// record would take a string past its own buffer.
bool stringsFit(uint8_t* db, const std::vector<uint8_t>& file) {
  constexpr uint32_t kString = 5;
  const uint32_t len = runLength(db, kString);
  if (!len) return true;
  size_t at = 4;
  for (uint32_t k = 0; k < kString; ++k) at += runLength(db, k);
  const uint8_t* run = db + runOffset(db, kString);
  const uint8_t* f = file.data() + at;
  for (uint32_t p = 0; p < len; p += run[p] + kStrOverhead) {
    uint8_t max = run[p];
    if (p + max + kStrOverhead > len || f[p] != max || f[p + 1] > max) return false;
  }
  return true;
}

// Applies a whole file of this layout: 0, else 1 with nothing changed.
int load(uint8_t* db, const char* path, bool trace) {
  if (!db || !path) return 1;
  std::vector<uint8_t> b;
  uint64_t size = 0;
  const uint64_t want = fileSize(db);
  if (!readHead(path, want, &b, &size)) return 1;
  uint32_t crc = UTIL_GetDword(record(db) + T5RTR_CRC);
  uint32_t fileCrc = b.size() >= 4 ? UTIL_GetDword(b.data()) : 0;
  if (trace)
    PLAT_LogLimited("iec", "dwCrcFile is %d and pRetain->dwCrc is %d", static_cast<int>(fileCrc), static_cast<int>(crc));
  if (size != want || b.size() != want || fileCrc != crc) {
    // A file of this layout that is not whole is no retained set: the
    // variables keep their initial values, and the start says so.
    if (trace && (size < 4 || (fileCrc == crc && size != want)))
      PLAT_LogLimited("iec",
                      "retained values of \"%s\" not applied: the file holds %llu bytes, the retained variables "
                      "take %llu; they start from their initial values",
                      path, static_cast<unsigned long long>(size), static_cast<unsigned long long>(want));
    return 1;
  }
  if (!stringsFit(db, b)) {
    PLAT_LogLimited("iec", "retained values of \"%s\" not applied: a STRING record does not match its variable",
                    path);
    return 1;
  }
  size_t at = 4;
  eachRun(db, [&](uint32_t off, uint32_t len) {
    std::memcpy(db + off, b.data() + at, len);
    at += len;
  });
  return 0;
}

}  // namespace

namespace {
// The retain record of the code's runs in `db`, written to `r`.
void fillRecord(const T5CodeImage& c, uint8_t* db, uint8_t* r) {
  std::memset(r, 0, T5RTR_SIZE);
  uint32_t s = retainSection(c);
  if (!s) return;
  const Run runs[T5RTR_RUNS] = {
      areaRun(db, T5TB_DATA8, 1, c.w(s + kSec8 + 2), c.w(s + kSec8)),
      areaRun(db, T5TB_DATA16, 2, c.w(s + kSec16 + 2), c.w(s + kSec16)),
      areaRun(db, T5TB_DATA32, 4, c.w(s + kSec32 + 2), c.w(s + kSec32)),
      areaRun(db, T5TB_DATA64, 8, c.w(s + kSec64 + 2), c.w(s + kSec64)),
      areaRun(db, T5TB_TIME, 4, c.w(s + kSecTime + 2), c.w(s + kSecTime)),
      stringRun(db, c.w(s + kSecString + 2), c.w(s + kSecString)),
  };
  for (uint32_t k = 0; k < T5RTR_RUNS; ++k) {
    UTIL_PutDword(r + T5RTR_OFFSET + 4 * k, runs[k].offset);
    UTIL_PutDword(r + T5RTR_LENGTH + 4 * k, runs[k].length);
  }
  UTIL_PutDword(r + T5RTR_CRC, c.d(s + kSecCrc));
  UTIL_PutDword(r + T5RTR_SECTION, s);
  uint32_t ext = c.section(T5SEC_EXT);
  if (ext && c.d(ext) >= kCtExtEntries && c.has(s, kSecSizeCt)) {
    uint32_t len = c.d(s + kSecCtLength), off = c.d(s + kSecCtOffset);
    uint32_t seg = T5Db_TableSize(db, T5TB_CTSEG);
    if (len && off <= seg && len <= seg - off) {
      UTIL_PutDword(r + T5RTR_CTOFFSET, T5Db_TableOffset(db, T5TB_CTSEG) + off);
      UTIL_PutDword(r + T5RTR_CTLENGTH, len);
    }
  }
}
}  // namespace

void T5VMWarm_PrepareData(const T5CodeImage& c, uint8_t* db) { fillRecord(c, db, record(db)); }

int T5VMWarm_CanUpdatePointers(const T5CodeImage& c, uint8_t* db) {
  return layoutCrc(c) == UTIL_GetDword(record(db) + T5RTR_CRC) ? T5RET_OK : T5RET_HOT_RETAIN;
}

int T5VMWarm_UpdatePointers(const T5CodeImage& c, uint8_t* db) {
  int r = T5VMWarm_CanUpdatePointers(c, db);
  if (r) return r;
  T5VMWarm_PrepareData(c, db);
  return T5RET_OK;
}

int T5VMWarm_CanStore(uint8_t*) { return 1; }
int T5Retain_CanStore(uint8_t*) { return 1; }
void T5VMWarm_CycleExchange(uint8_t*) {}
void T5Retain_CycleExchange(uint8_t*) {}

int T5Retain_CanLoad(uint32_t crc, const char* path) {
  std::vector<uint8_t> b;
  uint64_t size = 0;
  if (!path || !readHead(path, 4, &b, &size) || b.size() < 4) return 0;
  return UTIL_GetDword(b.data()) == crc ? 1 : 0;
}
int T5VMWarm_CanLoad(const T5CodeImage& c, const char* path) { return T5Retain_CanLoad(layoutCrc(c), path); }
int T5VMWarm_CheckFile(uint32_t crc, const char* path) { return T5Retain_CanLoad(crc, path); }

int T5VMWarm_Load(uint8_t* db, const char* path) { return load(db, path, true); }

int T5VMWarm_ShutDown(uint8_t* db, const char* path) {
  if (!db || !path) return 1;
  if (fileSize(db) == 4) {
    PLAT_Unlink(T5_DevicePath(path).c_str());
    return 1;
  }
  if (write(db, path)) return 1;
  PLAT_LogLimited("iec", "retained values could not be saved to \"%s\": the file of the last save stays", path);
  return 0;
}

int T5VMWarm_LoadFromFile(uint8_t* db, const char* path) { return load(db, path, false) == 0 ? 1 : 0; }
int T5VMWarm_SaveToFile(uint8_t* db, const char* path) { return db && path && write(db, path) ? 1 : 0; }

int T5VM_PrepareRetains(const T5CodeImage& code, uint8_t* db) {
  if (!code.p || !db) return T5RET_ERROR;
  if (!T5VMWarm_CanStore(db)) T5VMLog_Push(db, T5LOG_CANTSTORE, 0, 0);
  return T5RET_OK;
}

int T5VM_LoadRetains(const T5CodeImage& code, uint8_t* db, const char* path) {
  if (!code.p || !db || !path) return T5RET_ERROR;
  return T5VMWarm_Load(db, path);
}

bool T5Retain_CopyFile(const char* from, const char* to) {
  // Read whole, then written in place of the target by the atomic writer.
  int in = PLAT_Open(T5_DevicePath(from).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::vector<uint8_t> data;
  char buf[kCopyPiece];
  bool ok = true;
  for (;;) {
    ssize_t n = PLAT_ReadAll(in, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  PLAT_Close(in);
  if (!ok) return false;
  if (PLAT_WriteFileAtomicPieces(T5_DevicePath(to).c_str(), data.data(), data.size(), kFileMode, kCopyPiece) == 1)
    return true;
  PLAT_LogLimited("iec", "write failed\n: %s", std::strerror(errno));
  return false;
}

// ---- clone ----

namespace {
// Tables of the reduced copy, laid out after the header and code descriptor.
constexpr int kCloneTables[] = {T5TB_STRING, T5TB_MAP, T5TB_MAPHASH, T5TB_XV, T5TB_MBC};
uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }
bool hasMagic(const uint8_t* image) {
  uint32_t cd = UTIL_GetDword(image + T5_DESC * T5TB_CODE + T5DESC_ADDR);
  return cd >= T5_DBHEADER && UTIL_GetDword(image + cd + T5CD_MAGIC) == T5CD_MAGIC_VALUE;
}
}  // namespace

uint32_t T5VMClone_GetSize(const uint8_t* image) {
  if (!image || !hasMagic(image)) return 0;
  uint32_t n = T5_DBHEADER + T5CODEDESC_SIZE;
  for (int t : kCloneTables) n += round8(T5Db_TableSize(image, t));
  return n;
}

// The copy keeps the source's offsets in what it copies: string pointers,
// map items and external pointers still name the source image's data.
int T5VMClone_Build(const uint8_t* image, uint8_t* target, const T5CodeImage& code) {
  if (!image || !target || !hasMagic(image)) return 1;
  auto* src = const_cast<uint8_t*>(image);
  std::memcpy(target, image, T5_DBHEADER);
  for (int t = 0; t < T5_NBTABLE; ++t) UTIL_PutDword(T5Db_Desc(target, t) + T5DESC_ADDR, 0);
  uint8_t* cd = T5Db_Desc(target, T5TB_CODE);
  UTIL_PutDword(cd + T5DESC_ADDR, T5_DBHEADER);
  UTIL_PutDword(cd + T5DESC_RAW, T5CODEDESC_SIZE);
  std::memcpy(target + T5_DBHEADER, T5Db_Table(src, T5TB_CODE), T5CODEDESC_SIZE);
  UTIL_PutDword(target + T5_DBHEADER + T5CD_HEAP, 0);
  uint32_t cursor = T5_DBHEADER + T5CODEDESC_SIZE;
  for (int t : kCloneTables) {
    uint32_t size = T5Db_TableSize(image, t);
    UTIL_PutDword(T5Db_Desc(target, t) + T5DESC_ADDR, cursor);
    std::memcpy(target + cursor, T5Db_Table(src, t), size);
    cursor += round8(size);
  }
  // The retain record from the code, over the source's runs.
  if (code.p) fillRecord(code, src, target + T5_DBHEADER + T5CD_RETAIN);
  return 0;
}
