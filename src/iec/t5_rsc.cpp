// Application resources and the parameter reader.
#include "iec/t5_rsc.h"

#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/target/t5_file.h"
#include "iec/target/t5_socket.h"

namespace {

// Tracks the memory blocks, files, arrays and sockets an application holds, and reads single
// values from INI-style text. Each resource has a row in the database's table, while its host
// pointer sits in g_hosts under the same row number. A creator takes a free row, fills in id and
// kind (and the handle of a socket), then attaches the object; freeing the row releases the object
// and zeroes the row. g_hosts serves one database at a time, so host objects are found only for
// the database that attached them.
constexpr int16_t kMaxArrayId = 128;
constexpr uint32_t kLine = 255;

// Host objects of the rows the running database attached.
struct Hosts {
  const uint8_t* owner = nullptr;
  std::array<void*, T5RSC_COUNT> object{};
  std::array<bool, T5RSC_COUNT> attached{};
};
Hosts g_hosts;
uint32_t g_token = 0x10000;

uint8_t* rows(uint8_t* db) { return T5Db_Table(db, T5TB_RSC); }
uint32_t nbRows(uint8_t* db) {
  // Capped at 128 because row numbers also index the fixed arrays in g_hosts.
  uint32_t n = T5Db_Alloc(db, T5TB_RSC);
  return n < T5RSC_COUNT ? n : T5RSC_COUNT;
}
bool inUse(const uint8_t* r) { return static_cast<int16_t>(UTIL_GetWord(r + T5RSC_ID)) != 0; }
uint16_t kindOf(const uint8_t* r) { return UTIL_GetWord(r + T5RSC_KIND); }
// Row number of a row of db, -1 when it is not one.
int rowIndex(uint8_t* db, const uint8_t* r) {
  uint8_t* base = rows(db);
  // A pointer into the middle of a row is refused as well: base + 24 is row 2, base + 18 gives -1.
  if (r < base || r >= base + T5RSC_SIZE * nbRows(db) || (r - base) % T5RSC_SIZE) return -1;
  return static_cast<int>((r - base) / T5RSC_SIZE);
}

// Skips free rows, so a search for handle 0 does not stop at an emptied one.
template <typename Pred>
uint8_t* find(uint8_t* db, Pred pred) {
  uint8_t* r = rows(db);
  for (uint32_t i = 0; i < nbRows(db); ++i, r += T5RSC_SIZE)
    if (inUse(r) && pred(r)) return r;
  return nullptr;
}

uint8_t* arrayData(uint8_t* db, int32_t id, uint32_t* size) {
  // Tested before the cast to 16 bits, which would turn 65537 into id 1.
  if (id <= 0 || id >= kMaxArrayId) return nullptr;
  uint8_t* r = T5VMRsc_FindArray(db, static_cast<int16_t>(id));
  if (!r) return nullptr;
  *size = UTIL_GetDword(r + T5RSC_BYTES);
  return static_cast<uint8_t*>(T5VMRsc_GetHost(db, r));
}

// The element at index lies inside the array (64-bit unsigned arithmetic:
// a negative or huge index never wraps into range).
bool fits(int32_t index, uint32_t elementSize, uint32_t size) {
  // Bounds are in bytes, using the element size of this call, not the one given at creation. In a
  // 40-byte array of 4-byte elements, index 9 ends at 40 and fits; index 10 ends at 44 and does
  // not.
  uint64_t end = (static_cast<uint64_t>(static_cast<uint32_t>(index)) + 1) * elementSize;
  return index >= 0 && end <= size;
}

}  // namespace

uint8_t* T5VMRsc_GetFreeItem(uint8_t* db) {
  uint8_t* r = rows(db);
  for (uint32_t i = 0; i < nbRows(db); ++i, r += T5RSC_SIZE)
    if (!inUse(r)) return r;
  return nullptr;
}

uint8_t* T5VMRsc_FindData(uint8_t* db, uint32_t handle) {
  return find(db, [&](const uint8_t* r) { return UTIL_GetDword(r + T5RSC_HANDLE) == handle; });
}

uint8_t* T5VMRsc_FindSocket(uint8_t* db, int32_t socket) {
  return find(db, [&](const uint8_t* r) {
    return kindOf(r) == T5RSC_SOCKET && static_cast<int32_t>(UTIL_GetDword(r + T5RSC_HANDLE)) == socket;
  });
}

uint8_t* T5VMRsc_FindArray(uint8_t* db, int16_t id) {
  return find(db, [&](const uint8_t* r) {
    return kindOf(r) == T5RSC_ARRAY && static_cast<int16_t>(UTIL_GetWord(r + T5RSC_ID)) == id;
  });
}

int T5VMRsc_Exist(uint8_t* db) { return find(db, [](const uint8_t*) { return true; }) ? 1 : 0; }

uint32_t T5VMRsc_Attach(uint8_t* db, uint8_t* row, void* object) {
  int i = rowIndex(db, row);
  if (i < 0) return 0;
  // Attaching for another database forgets the recorded objects without releasing them, so
  // T5VMRsc_FreeAll must have run for the previous one.
  if (g_hosts.owner != db) g_hosts = Hosts{db, {}, {}};
  g_hosts.object[i] = object;
  g_hosts.attached[i] = true;
  // The kind must already be set. A socket row keeps its handle, which T5VMRsc_FindSocket and the
  // release both read as the socket.
  if (kindOf(row) == T5RSC_SOCKET) return UTIL_GetDword(row + T5RSC_HANDLE);
  if (++g_token == 0xFFFFFFFFu) g_token = 0x10000;
  UTIL_PutDword(row + T5RSC_HANDLE, g_token);
  return g_token;
}

void* T5VMRsc_GetHost(uint8_t* db, const uint8_t* row) {
  int i = rowIndex(db, row);
  return i >= 0 && g_hosts.owner == db && g_hosts.attached[i] ? g_hosts.object[i] : nullptr;
}

int T5VMRsc_CreateArray(uint8_t* db, int32_t id, int32_t count, uint32_t elementSize) {
  if (id <= 0 || id >= kMaxArrayId || T5VMRsc_FindArray(db, static_cast<int16_t>(id))) return 2;
  uint8_t* r = T5VMRsc_GetFreeItem(db);
  if (!r) return 2;
  if (count <= 0) return 3;
  uint64_t bytes = static_cast<uint64_t>(count) * elementSize;
  // The 64-bit product is checked before it is narrowed for calloc and the row.
  if (bytes > T5_DBMAXSIZE) return 4;  // more than the device's memory holds
  // At least one byte is requested, so null can only mean that memory ran out. The row is filled
  // after this, so a failure leaves it free.
  void* block = std::calloc(1, bytes ? static_cast<size_t>(bytes) : 1);
  if (!block) return 4;
  UTIL_PutDword(r + T5RSC_BYTES, static_cast<uint32_t>(bytes));
  UTIL_PutWord(r + T5RSC_ID, static_cast<uint16_t>(id));
  UTIL_PutWord(r + T5RSC_KIND, T5RSC_ARRAY);
  T5VMRsc_Attach(db, r, block);
  return 1;
}

int T5VMRsc_WriteArray(uint8_t* db, int32_t id, int32_t index, uint32_t elementSize, const void* source) {
  uint32_t size = 0;
  uint8_t* data = arrayData(db, id, &size);
  if (!data) return 2;
  if (!fits(index, elementSize, size)) return 3;
  std::memcpy(data + static_cast<size_t>(index) * elementSize, source, elementSize);
  return 1;
}

int T5VMRsc_ReadArray(uint8_t* db, int32_t id, int32_t index, uint32_t elementSize, void* destination) {
  uint32_t size = 0;
  uint8_t* data = arrayData(db, id, &size);
  // On failure the destination is left untouched.
  if (!data || !fits(index, elementSize, size)) return 0;
  std::memcpy(destination, data + static_cast<size_t>(index) * elementSize, elementSize);
  return 1;
}

namespace {

// Releases row i (memory freed, file or socket closed) and empties it. Only
// what this run attached is released: a reloaded block's rows name objects
// of the run that saved it.
void releaseRow(uint8_t* db, uint32_t i, uint8_t* r) {
  if (g_hosts.owner == db && g_hosts.attached[i]) {
    switch (kindOf(r)) {
      case T5RSC_MEMORY:
      case T5RSC_ARRAY: std::free(g_hosts.object[i]); break;
      case T5RSC_FILE: T5File_Close(static_cast<T5FileHandle>(g_hosts.object[i])); break;
      case T5RSC_SOCKET: {
        auto s = static_cast<T5Socket>(UTIL_GetDword(r + T5RSC_HANDLE));
        if (s != T5_INVSOCKET) T5Socket_CloseSocket(s);
        break;
      }
      default: break;
    }
    // Clearing the slot keeps a later release of this row from freeing the object twice.
    g_hosts.object[i] = nullptr;
    g_hosts.attached[i] = false;
  }
  std::memset(r, 0, T5RSC_SIZE);
}

}  // namespace

void T5VMRsc_Free(uint8_t* db, uint8_t* row) {
  int i = rowIndex(db, row);
  // The row number is checked before the row is read; foreign pointers and free rows are ignored.
  if (i >= 0 && inUse(row)) releaseRow(db, static_cast<uint32_t>(i), row);
}

void T5VMRsc_FreeAll(uint8_t* db) {
  bool mine = g_hosts.owner == db;
  uint8_t* r = rows(db);
  for (uint32_t i = 0; i < nbRows(db); ++i, r += T5RSC_SIZE)
    if (inUse(r)) releaseRow(db, i, r);
  // Another database's objects stay recorded.
  if (mine) g_hosts = Hosts{};
}

int T5Param_Get(void*, const char* path, const char* section, const char* key, char* out, size_t size) {
  char line[kLine + 1];
  const char* value = nullptr;
  char found[kLine + 1];
  size_t slen = std::strlen(section), klen = std::strlen(key);
  if (T5FileHandle f = T5File_Open(path, 0)) {
    bool inSection = false;
    while (!value && !T5File_Eof(f)) {
      uint32_t n = T5File_ReadLine(f, line, kLine);
      if (n && line[n - 1] == '\r') line[--n] = 0;
      if (line[0] == '[') {
        // The closing bracket must follow at once, so "net" does not match "[network]". Case is
        // ignored.
        inSection = strncasecmp(line + 1, section, slen) == 0 && line[1 + slen] == ']';
        continue;
      }
      // The key must start the line with '=' right behind it, so "key =5" does not match. The
      // value is taken as it stands, blanks included, and the first match ends the search.
      if (inSection && strncasecmp(line, key, klen) == 0 && line[klen] == '=') {
        std::strcpy(found, line + klen + 1);
        value = found;
      }
    }
    T5File_Close(f);
  }
  const char* text = value ? value : key;
  if (size) {
    size_t n = std::strlen(text);
    // Longer text is cut: a size of 8 keeps 7 characters and the NUL. A size of 0 writes nothing.
    if (n > size - 1) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
  }
  return value ? 1 : 0;
}
