// Function-block library: registry of the available blocks, binding of the
// application's classes, instances and custom functions, life-cycle commands.
#include "iec/t5_fbl.h"

#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/t5_log.h"
#include "iec/t5_memory.h"
#include "iec/target/t5_vmcan.h"
#include "ieclib/blocks/t5_blocks.h"
#include "ieclib/stdfb/t5_stfb.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

namespace {


// The standard blocks, in registration order.
struct StdBlock {
  const char* name;
  T5FbHandler handler;
};
// The identifier serves twice: TON becomes the text "TON" and the handler T5stfb_TON, so the name
// an application must use is the handler's suffix.
#define T5FBL_STD(name) {#name, &T5stfb_##name}
// The order matters where names repeat: these rows are registered before those of the other
// families, and binding takes the first row with a matching name.
const StdBlock kStandard[] = {
    T5FBL_STD(R_TRIG), T5FBL_STD(F_TRIG), T5FBL_STD(RS), T5FBL_STD(SR), T5FBL_STD(CMP),
    T5FBL_STD(SEMA), T5FBL_STD(TON), T5FBL_STD(TOF), T5FBL_STD(TP), T5FBL_STD(BLINK),
    T5FBL_STD(STACKINT), T5FBL_STD(SERIO), T5FBL_STD(SERIO_B), T5FBL_STD(AVERAGE), T5FBL_STD(HYSTER),
    T5FBL_STD(LIM_ALRM), T5FBL_STD(INTEGRAL), T5FBL_STD(DERIVATE), T5FBL_STD(SIG_GEN), T5FBL_STD(RAMP),
    T5FBL_STD(CURVELIN), T5FBL_STD(SURFLIN), T5FBL_STD(UNPACK8), T5FBL_STD(TOFR), T5FBL_STD(TPR),
    T5FBL_STD(PLS), T5FBL_STD(FLIPFLOP), T5FBL_STD(BLINKA), T5FBL_STD(DTAT), T5FBL_STD(DTCURDATETIME),
    T5FBL_STD(DTEVERY), T5FBL_STD(FIFO), T5FBL_STD(LIFO), T5FBL_STD(ALARM_M), T5FBL_STD(ALARM_A),
    T5FBL_STD(LOGFILECSV), T5FBL_STD(TMU), T5FBL_STD(TMUSEC), T5FBL_STD(TMD), T5FBL_STD(MBSLAVEUDP),
    T5FBL_STD(MBSLAVEUDPEX), T5FBL_STD(MBSLAVERTU), T5FBL_STD(MBSLAVERTUEX), T5FBL_STD(MBSLAVERTUEXD),
    T5FBL_STD(SIGPLAY), T5FBL_STD(ISFCSTEP), T5FBL_STD(ISFCINITSTEP), T5FBL_STD(AVERAGEL),
    T5FBL_STD(HYSTERACC), T5FBL_STD(CANRCVMSG), T5FBL_STD(MBMASTERTCP), T5FBL_STD(MBMASTERRTU),
    T5FBL_STD(MBSLAVETCP), T5FBL_STD(MBSLAVETCPEX),
};
#undef T5FBL_STD
static_assert(sizeof kStandard / sizeof kStandard[0] == 54, "the 54 standard blocks");

// The user library.
constexpr char kUserLibrary[] = "./libt5blocks.so";
using GetBlockName = const char* (*)(uint32_t id);
using IsValid = int (*)();
// Set together with g_dllName once the library has passed its checks, and cleared together with
// it; null means no user library is loaded.
void* g_dll;
GetBlockName g_dllName;

// Rounds up to a multiple of 8: 13 + 7 = 20, masked to 16; 0 stays 0, so a block without data
// takes no room.
uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Queries go out with no database and no data, so a handler has to answer its size and type
// commands without touching those pointers.
uint32_t ask(T5FbHandler h, uint16_t command) { return h(command, nullptr, nullptr, nullptr, nullptr); }

// Walks the blocks of one family; `fn(name, handler)` answers true to stop.
template <typename F>
void walk(int standard, F&& fn) {
  if (standard) {
    for (const StdBlock& b : kStandard)
      if (fn(b.name, b.handler)) return;
    return;
  }
  // The custom table comes before the user library, so on equal names the custom table is met
  // first.
  uint32_t id = 0;
  for (bool more = T5Blocks_GetFirstID(&id); more; more = T5Blocks_GetNextID(&id)) {
    const char* name = T5Blocks_GetName(id);
    T5FbHandler h = T5Blocks_GetProc(id);
    // An entry lacking a name or a handler is skipped and the walk goes on. Stopping here returns
    // before the library enumeration is started, so there is nothing to end.
    if (name && h && fn(name, h)) return;
  }
  if (!T5Bdll_StartEnumerate()) return;
  for (bool more = T5Bdll_GetFirstID(&id); more; more = T5Bdll_GetNextID(&id)) {
    const char* name = T5Bdll_GetName(id);
    T5FbHandler h = T5Bdll_GetProc(id);
    // Leaves the loop instead of returning, so that the enumeration started above is also ended
    // when `fn` stops the walk.
    if (name && h && fn(name, h)) break;
  }
  T5Bdll_StopEnumerate();
}

// A name of the code (up to 16 bytes, NUL-ended within them or not) equals a text.
bool sameName(const T5CodeImage& c, uint32_t at, const char* name) {
  size_t n = std::strlen(name);
  // Only the n bytes of the text need to lie inside the code; a text longer than the 16-byte field
  // cannot match.
  if (n > T5FBL_NAME || !c.has(at, static_cast<uint32_t>(n))) return false;
  if (std::memcmp(c.p + at, name, n) != 0) return false;
  // The name in the code must end where the text ends, otherwise "TON" would match "TONX". A
  // 16-character name fills the field and has no NUL to look for.
  return n == T5FBL_NAME || c.b(at + static_cast<uint32_t>(n)) == 0;
}
// A name of the code as text (at most 16 characters).
void codeName(const T5CodeImage& c, uint32_t at, char out[T5FBL_NAME + 1]) {
  uint32_t i = 0;
  // Ends at a NUL, after 16 characters or at the end of the code, whichever comes first; the
  // terminator below is written in all three cases.
  for (; i < T5FBL_NAME && c.has(at + i, 1) && c.b(at + i); ++i) out[i] = static_cast<char>(c.b(at + i));
  out[i] = 0;
}

// ---- the code's lists ----

constexpr uint32_t kNameEntry = 20;  // class and custom-function entries
// An instance entry holds the class number in the word at 2 and a value in the dword at 4. The 16
// bytes ahead of the entries hold the entry count at 0 and the wished data size at 12.
constexpr uint32_t kInstEntry = 8, kInstList = 16;

// An offset of 0 stands for an absent section and gives an empty list. The count is the second
// word of the section.
uint32_t classCount(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_CLASSES);
  return s ? c.w(s + 2) : 0;
}
// Entries start 4 bytes into the section, so entry 2 is at section + 44. Nothing is checked here:
// the caller tests the offset with `has` before reading.
uint32_t classEntry(const T5CodeImage& c, uint32_t i) { return c.section(T5SEC_CLASSES) + 4 + kNameEntry * i; }
// Offset of the class-list name of code class number `cn`, 0 when none.
uint32_t className(const T5CodeImage& c, uint16_t cn) {
  uint32_t n = classCount(c);
  // Class number 0 means no class, so it ends the loop at once and gives 0.
  for (uint32_t i = 0; i < n && cn; ++i) {
    uint32_t e = classEntry(c, i);
    // A list cut off by the end of the code ends the search rather than being read past it.
    if (!c.has(e, kNameEntry)) return 0;
    if (c.w(e) == cn) return e + 4;
  }
  return 0;
}

// Instance entry k (from 1), 0 past the list.
uint32_t instanceEntry(const T5CodeImage& c, uint32_t k) {
  uint32_t s = c.section(T5SEC_INSTANCES);
  // Numbers start at 1, so entry 1 is at section + 16 and entry 3 at section + 32. Number 0 has no
  // entry.
  if (!s || k == 0 || k > c.w(s)) return 0;
  uint32_t e = s + kInstList + kInstEntry * (k - 1);
  return c.has(e, kInstEntry) ? e : 0;
}

// Name of instance k in the code's name list (extension entry 22), null when none.
const char* instanceName(const T5CodeImage& c, uint32_t k) {
  uint32_t at = T5VMCode_GetExt(c, T5EXT_INSTNAMES);
  if (!at) return nullptr;
  // The names are packed one after the other, so reaching name k means stepping over the k - 1
  // before it. An empty name still takes its place in the numbering.
  for (uint32_t i = 1; at < c.size; ++i) {
    const void* nul = std::memchr(c.p + at, 0, c.size - at);
    // A last name without a NUL inside the code is refused, so the returned pointer can be used as
    // a C string.
    if (!nul) return nullptr;
    if (i == k) return reinterpret_cast<const char*>(c.p + at);
    at = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - c.p) + 1;
  }
  return nullptr;
}

uint32_t customCount(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_CUSTFUNC);
  return s ? c.w(s + 2) : 0;
}

// ---- database rows ----

uint8_t* classRow(uint8_t* db, uint32_t r) { return T5Db_Table(db, T5TB_FCLASS) + T5FCL_SIZE * r; }
// The instance number is the row index, which leaves row 0 unused; no bound is checked here.
uint8_t* instRow(uint8_t* db, uint32_t k) { return T5Db_Table(db, T5TB_FBINST) + T5FBI_SIZE * k; }
uint8_t* cfRow(uint8_t* db, uint32_t k) { return T5Db_Table(db, T5TB_CUSFCT) + T5CFC_SIZE * k; }
// Both words of the table description get the same number, so the count and the used rows stay
// equal. They are 16 bits wide.
void setCounts(uint8_t* db, int table, uint32_t n) {
  UTIL_PutWord(T5Db_Desc(db, table) + T5DESC_COUNT, static_cast<uint16_t>(n));
  UTIL_PutWord(T5Db_Desc(db, table) + T5DESC_USED, static_cast<uint16_t>(n));
}
// The stored count is limited to the allocated rows, so that a loop up to this result stays inside
// the table.
uint32_t nbInstances(uint8_t* db) {
  uint32_t n = T5Db_Count(db, T5TB_FBINST), alloc = T5Db_Alloc(db, T5TB_FBINST);
  return n > alloc ? alloc : n;
}
uint32_t nbClasses(uint8_t* db) {
  uint32_t n = T5Db_Count(db, T5TB_FCLASS), alloc = T5Db_Alloc(db, T5TB_FCLASS);
  return n > alloc ? alloc : n;
}

// Database address at a stored offset inside a table, null for 0 or outside.
uint8_t* at(uint8_t* db, uint32_t off, int table) {
  // Offsets count from the start of the database, and 0 is reserved for "no data"; handlers then
  // receive a null address.
  if (!off) return nullptr;
  uint32_t start = T5Db_TableOffset(db, table), size = T5Db_TableSize(db, table);
  return off >= start && off < start + size ? db + off : nullptr;
}

uint32_t callRow(uint8_t* db, uint32_t k, uint16_t command, const uint16_t* operands = nullptr) {
  uint8_t* r = instRow(db, k);
  // The row stores a handler number, which is turned into an address at the moment of the call. An
  // unknown number makes the call answer 0, like a handler with nothing to report.
  T5FbHandler h = T5VMFbl_Handler(UTIL_GetDword(r + T5FBI_HANDLER));
  if (!h) return 0;
  return h(command, db, at(db, UTIL_GetDword(r + T5FBI_CLASSDATA), T5TB_FCLSDATA),
           at(db, UTIL_GetDword(r + T5FBI_DATA), T5TB_FBINSTDATA), operands);
}

// Adds the stop request and keeps the other database flags as they are.
void requestStop(uint8_t* db) { T5Db_SetFlags(db, T5Db_Flags(db) | T5FLAG_STOPREQ); }

// Registered row of code class number `cn`, -1 when none.
int findClassRow(uint8_t* db, uint16_t cn) {
  uint32_t n = nbClasses(db);
  // Rows the application does not use keep code class 0, so looking up 0 would hit one of them;
  // the loop condition rules that out.
  for (uint32_t r = 0; r < n && cn; ++r)
    if (UTIL_GetWord(classRow(db, r) + T5FCL_CODECLASS) == cn) return static_cast<int>(r);
  return -1;
}

// After command 6 or 8: the instance's name (12) and whether it wants keep-alive (11).
void askNameAndKeepAlive(const T5CodeImage& c, uint8_t* db, uint32_t k, bool name) {
  const char* text = name ? instanceName(c, k) : nullptr;
  // The operand parameter carries the address of the text pointer, not operands: the handler has
  // to read it back as a pointer to a `const char*`.
  if (text) callRow(db, k, T5FBCMD_SETINSTANCENAME, reinterpret_cast<const uint16_t*>(&text));
  uint8_t* r = instRow(db, k);
  uint16_t flags = UTIL_GetWord(r + T5FBI_FLAGS);
  // The flag is cleared as well as set, so an answer that has changed since the last time takes
  // effect. The other flag bits are kept.
  flags = callRow(db, k, T5FBCMD_WANTKA) ? static_cast<uint16_t>(flags | T5FBI_KEEPALIVE)
                                          : static_cast<uint16_t>(flags & ~T5FBI_KEEPALIVE);
  UTIL_PutWord(r + T5FBI_FLAGS, flags);
}

}  // namespace

// ---- handler numbers and call targets ----

T5FbHandler T5VMFbl_Handlers[T5FBL_HANDLERS];

uint32_t T5VMFbl_HandlerId(T5FbHandler handler) {
  if (!handler) return 0;
  // Slots fill from the front without gaps, so the first empty one proves the handler is new and
  // is also where it goes. Slot 0 gives number 1, which keeps 0 free for "none".
  for (uint32_t i = 0; i < T5FBL_HANDLERS; ++i) {
    if (T5VMFbl_Handlers[i] == handler) return i + 1;
    if (!T5VMFbl_Handlers[i]) {
      T5VMFbl_Handlers[i] = handler;
      return i + 1;
    }
  }
  return 0;
}

uint32_t T5VMFbl_FindHandlerId(T5FbHandler handler) {
  // Stops at the first empty slot, since no handler lies beyond it.
  for (uint32_t i = 0; handler && i < T5FBL_HANDLERS && T5VMFbl_Handlers[i]; ++i)
    if (T5VMFbl_Handlers[i] == handler) return i + 1;
  return 0;
}

// Takes a snapshot of the count, already limited to the allocated rows, and of the table bounds.
// An object built before the instance count or the table layout changes must not be used
// afterwards.
T5FbInstances::T5FbInstances(uint8_t* db)
    : db_(db),
      rows_(instRow(db, 0)),
      count_(nbInstances(db)),
      clsStart_(T5Db_TableOffset(db, T5TB_FCLSDATA)),
      clsSize_(T5Db_TableSize(db, T5TB_FCLSDATA)),
      dataStart_(T5Db_TableOffset(db, T5TB_FBINSTDATA)),
      dataSize_(T5Db_TableSize(db, T5TB_FBINSTDATA)) {}

// Reads all the bounds again for a single call; a loop over many instances does better to keep one
// T5FbInstances.
bool T5VMFbl_GetInstance(uint8_t* db, uint32_t n, T5FbCall* call) { return T5FbInstances(db).get(n, call); }

bool T5VMFbl_GetCustomFunction(uint8_t* db, uint32_t n, T5FbCall* call) {
  uint32_t count = T5Db_Count(db, T5TB_CUSFCT);
  // Row 0 is unused and n must lie below both the allocation and the count. On this exit `call` is
  // left untouched.
  if (n == 0 || n >= T5Db_Alloc(db, T5TB_CUSFCT) || n >= count) return false;
  *call = {};
  // Only the handler is filled in: a custom function has no class or instance data, so both
  // addresses stay null.
  call->handler = T5VMFbl_Handler(UTIL_GetDword(cfRow(db, n) + T5CFC_HANDLER));
  return call->handler != nullptr;
}

// ---- the walk ----

void T5VMFbl_List(int mode, T5FblWork* w, int standard) {
  // The lambda's answer steers the walk: false goes on to the next block, true ends it.
  walk(standard, [&](const char* name, T5FbHandler h) {
    switch (mode) {
      case T5FBL_COUNT:
        ++w->count;
        return false;
      case T5FBL_REGISTER: {
        uint8_t* db = w->db;
        uint32_t r = T5Db_Count(db, T5TB_FCLASS);
        // A full table ends the walk, and the blocks after it stay unregistered.
        if (r >= T5Db_Alloc(db, T5TB_FCLASS)) return true;
        uint8_t* row = classRow(db, r);
        std::memset(row, 0, T5FCL_SIZE);
        // Copies at most 15 characters into the zeroed row, so the stored name is always
        // NUL-ended.
        std::strncpy(reinterpret_cast<char*>(row + T5FCL_NAME), name, T5FBL_NAME - 1);
        // Sizes are stored already rounded, so areas laid end to end stay on multiples of 8 from
        // the start of their table.
        UTIL_PutDword(row + T5FCL_CLASSSIZE, round8(ask(h, T5FBCMD_SIZEOFCLASS)));
        UTIL_PutDword(row + T5FCL_INSTSIZE, round8(ask(h, T5FBCMD_SIZEOFINSTANCE)));
        UTIL_PutDword(row + T5FCL_HANDLER, T5VMFbl_HandlerId(h));
        UTIL_PutWord(row + T5FCL_FLAGS, 1);
        // The count is raised only after the row is filled, and it also tells the next block which
        // row to take.
        setCounts(db, T5TB_FCLASS, r + 1);
        return false;
      }
      case T5FBL_CLASSSIZE:
        // Uses the same rounding as registration, so the sum agrees with the areas T5VMFbl_Link
        // lays out.
        w->total += round8(ask(h, T5FBCMD_SIZEOFCLASS));
        return false;
      case T5FBL_INSTSIZE: {
        // A non-zero id selects by type id and the name is ignored; with id 0 the name must match
        // exactly, and a null name matches nothing.
        bool match = w->wantedId ? ask(h, T5FBCMD_GETTYPEID) == w->wantedId
                                 : w->wantedName && std::strcmp(name, w->wantedName) == 0;
        if (!match) return false;
        w->total += round8(ask(h, T5FBCMD_SIZEOFINSTANCE));
        w->found = true;
        // Ends at the first match, so a later block of the same name adds nothing to the total.
        return true;
      }
      case T5FBL_FINDPROC:
        if (!w->wantedName || std::strcmp(name, w->wantedName) != 0) return false;
        w->handler = h;
        w->found = true;
        return true;
      default:
        return true;
    }
  });
}

// ---- sizing ----

uint32_t T5VMFbl_GetNbClass() {
  // Both walks add to the same record. The second one includes the user library only while it is
  // open, so it has to be in the same state here and when T5VMFbl_Link registers the blocks.
  T5FblWork w;
  T5VMFbl_List(T5FBL_COUNT, &w, 1);
  T5VMFbl_List(T5FBL_COUNT, &w, 0);
  return w.count;
}

uint32_t T5VMFbl_GetClassDataSize() {
  T5FblWork w;
  T5VMFbl_List(T5FBL_CLASSSIZE, &w, 1);
  T5VMFbl_List(T5FBL_CLASSSIZE, &w, 0);
  return w.total;
}

uint32_t T5VMFbl_GetNbInstanceRows(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_INSTANCES);
  // One row more than the last instance number, because row 0 is never used: last number 5 gives 6
  // rows.
  return s ? c.w(s) + 1u : 0;
}

uint32_t T5VMFbl_GetNbInstances(const T5CodeImage& c) {
  if (!c.section(T5SEC_INSTANCES)) return 0;
  uint32_t k = 1;
  // Stops at the first entry without a class number, even if entries follow. With three filled
  // entries k ends at 4, which is the row count including row 0.
  for (uint32_t e; (e = instanceEntry(c, k)) != 0 && c.w(e + 2); ++k) {
  }
  return k;
}

uint32_t T5VMFbl_GetNbCustomRows(const T5CodeImage& c) {
  return c.section(T5SEC_CUSTFUNC) ? customCount(c) + 1u : 0;
}

uint32_t T5VMFbl_GetInstanceDataSizeExact(const T5CodeImage& c) {
  uint64_t total = 0;
  uint32_t n = T5VMFbl_GetNbInstances(c);
  for (uint32_t k = 1; k < n; ++k) {
    uint32_t e = instanceEntry(c, k);
    uint16_t cn = c.w(e + 2);
    T5FblWork w;
    char name[T5FBL_NAME + 1];
    if (uint32_t at = className(c, cn)) {
      // The block the class binds to: the first registered of that name.
      codeName(c, at, name);
      w.wantedName = name;
      T5VMFbl_List(T5FBL_INSTSIZE, &w, 1);
      // The other families are searched only if no standard block had the name, which matches the
      // order of registration and avoids counting two blocks for one instance.
      if (!w.found) T5VMFbl_List(T5FBL_INSTSIZE, &w, 0);
    } else if (c.w(e)) {
      // The class has no name in the code's list, so its number is taken as a type id and looked
      // up among the standard blocks only.
      w.wantedId = cn;
      T5VMFbl_List(T5FBL_INSTSIZE, &w, 1);
    }
    // A block that was not found leaves its total at 0 and adds nothing.
    total += w.total;
  }
  // Counted without wrapping: a sum past 32 bits saturates.
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

uint32_t T5VMFbl_GetInstanceDataSize(const T5CodeImage& c) {
  uint32_t exact = T5VMFbl_GetInstanceDataSizeExact(c);
  uint32_t s = c.section(T5SEC_INSTANCES);
  uint32_t wished = s ? c.d(s + 12) : 0;
  return exact > wished ? exact : wished;
}

// ---- build ----

int T5VMFbl_Link(const T5CodeImage& c, uint8_t* db) {
  // Linking starts from an empty table: with the count at 0 registration begins at row 0, and old
  // class numbers and data offsets are gone.
  std::memset(T5Db_Table(db, T5TB_FCLASS), 0, T5Db_TableSize(db, T5TB_FCLASS));
  setCounts(db, T5TB_FCLASS, 0);
  T5FblWork w;
  w.db = db;
  T5VMFbl_List(T5FBL_REGISTER, &w, 1);
  T5VMFbl_List(T5FBL_REGISTER, &w, 0);
  uint32_t rows = nbClasses(db), n = classCount(c);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t e = classEntry(c, i);
    if (!c.has(e, kNameEntry)) break;
    bool bound = false;
    // The search ends at the first row with the name, so a standard block wins over a custom or
    // library block called the same.
    for (uint32_t r = 0; r < rows && !bound; ++r) {
      uint8_t* row = classRow(db, r);
      if (!sameName(c, e + 4, reinterpret_cast<const char*>(row + T5FCL_NAME))) continue;
      UTIL_PutWord(row + T5FCL_CODECLASS, c.w(e));
      bound = true;
    }
    // A class without a block is reported only when the second word of its entry is non-zero.
    // Linking goes on either way; instances of such a class get the null handler in
    // T5VMFbl_InitInstances.
    if (!bound && c.w(e + 2)) {
      char name[T5FBL_NAME + 1];
      codeName(c, e + 4, name);
      T5VMLog_RegisterUnresolved(db, name);
    }
  }
  // Class data areas, one after the other; then class init.
  uint32_t cursor = T5Db_TableOffset(db, T5TB_FCLSDATA), end = cursor + T5Db_TableSize(db, T5TB_FCLSDATA);
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* row = classRow(db, r);
    uint32_t size = UTIL_GetDword(row + T5FCL_CLASSSIZE);
    uint8_t* data = nullptr;
    // Comparing with the room left avoids adding to the cursor before the check. With 24 bytes
    // left, a class of 32 gets no area, its offset stays 0 and its handler is initialised with
    // null class data.
    if (size && size <= end - cursor) {
      UTIL_PutDword(row + T5FCL_CLASSDATA, cursor);
      data = db + cursor;
      cursor += size;
    }
    // Class init goes to each registered block that has a handler, whether or not the application
    // uses it.
    if (T5FbHandler h = T5VMFbl_Handler(UTIL_GetDword(row + T5FCL_HANDLER)))
      h(T5FBCMD_INITCLASS, db, data, nullptr, nullptr);
  }
  return T5RET_OK;
}

// Needs the class rows of T5VMFbl_Link. With `all` zero the rows are only laid out and no command
// is sent to the instances; T5VMFbl_InitNewInstances can send them afterwards.
int T5VMFbl_InitInstances(const T5CodeImage& c, uint8_t* db, int all) {
  uint32_t n = T5VMFbl_GetNbInstances(c), alloc = T5Db_Alloc(db, T5TB_FBINST);
  if (n > alloc) n = alloc;
  setCounts(db, T5TB_FBINST, n);
  uint32_t cursor = T5Db_TableOffset(db, T5TB_FBINSTDATA);
  uint32_t end = cursor + T5Db_TableSize(db, T5TB_FBINSTDATA);
  uint32_t nullId = T5VMFbl_HandlerId(&T5VMFbl_null);
  for (uint32_t k = 1; k < n; ++k) {
    // Cannot be 0 here: T5VMFbl_GetNbInstances has already walked the entries up to n - 1.
    uint32_t e = instanceEntry(c, k);
    uint8_t* r = instRow(db, k);
    std::memset(r, 0, T5FBI_SIZE);
    UTIL_PutDword(r + T5FBI_VALUE, c.d(e + 4));
    int cls = findClassRow(db, c.w(e + 2));
    uint32_t size = cls >= 0 ? UTIL_GetDword(classRow(db, cls) + T5FCL_INSTSIZE) : 0;
    // An unbound class or a full data table leaves the row with the null handler, so calls to this
    // instance still find a target, and asks the application to stop. No data is taken, and the
    // next instance is tried.
    if (cls < 0 || size > end - cursor) {
      UTIL_PutDword(r + T5FBI_HANDLER, nullId);
      requestStop(db);
      continue;
    }
    uint8_t* cr = classRow(db, cls);
    UTIL_PutWord(r + T5FBI_CLASS, static_cast<uint16_t>(cls));
    UTIL_PutWord(r + T5FBI_FLAGS, UTIL_GetWord(cr + T5FCL_FLAGS));
    UTIL_PutDword(r + T5FBI_HANDLER, UTIL_GetDword(cr + T5FCL_HANDLER));
    UTIL_PutDword(r + T5FBI_CLASSDATA, UTIL_GetDword(cr + T5FCL_CLASSDATA));
    // An instance without data stores 0 rather than the cursor, which would point at the data of
    // the next instance.
    UTIL_PutDword(r + T5FBI_DATA, size ? cursor : 0);
    cursor += size;
    if (!all) continue;
    callRow(db, k, T5FBCMD_INITINSTANCE);
    askNameAndKeepAlive(c, db, k, true);
  }
  return T5RET_OK;
}

void T5VMFbl_InitNewInstances(const T5CodeImage& c, uint8_t* db, uint32_t kept) {
  uint32_t n = nbInstances(db);
  for (uint32_t k = 1; k < n; ++k) {
    // With kept = 3 and n = 6, instances 1 to 3 get the hot restart and 4 and 5 a first init.
    callRow(db, k, k <= kept ? T5FBCMD_HOTRESTART : T5FBCMD_INITINSTANCE);
    // Rows were rebuilt: keep-alive is asked again, a new instance gets its name.
    askNameAndKeepAlive(c, db, k, k > kept);
  }
}

int T5VMFbl_InitCustomFunctions(const T5CodeImage& c, uint8_t* db) {
  uint32_t n = customCount(c), alloc = T5Db_Alloc(db, T5TB_CUSFCT);
  uint32_t rows = 1;
  // Entry i goes to row i + 1, so the limit is on i + 1: 4 allocated rows take at most 3
  // functions.
  for (uint32_t i = 0; i < n && i + 1 < alloc; ++i) {
    uint32_t e = c.section(T5SEC_CUSTFUNC) + 4 + kNameEntry * i;
    if (!c.has(e, kNameEntry)) break;
    char name[T5FBL_NAME + 1];
    codeName(c, e + 4, name);
    T5FblWork w;
    w.wantedName = name;
    // Standard blocks are left out: a custom function can come only from the custom table or the
    // user library.
    T5VMFbl_List(T5FBL_FINDPROC, &w, 0);
    uint8_t* r = cfRow(db, i + 1);
    std::memset(r, 0, T5CFC_SIZE);
    // A 16-character name fills the field without a NUL; a shorter one is ended by the zeroed row.
    std::memcpy(r + T5CFC_NAME, name, std::strlen(name));
    if (w.found) {
      UTIL_PutDword(r + T5CFC_HANDLER, T5VMFbl_HandlerId(w.handler));
      UTIL_PutWord(r + T5CFC_RESOLVED, 1);
    } else {
      // The replacement handler clears the result of the call, so the application reads zero and
      // not a stale value until the requested stop takes effect.
      UTIL_PutDword(r + T5CFC_HANDLER, T5VMFbl_HandlerId(&T5VMFCust_null));
      T5VMLog_RegisterUnresolved(db, name);
      requestStop(db);
    }
    // One past the row just written, so a list cut short by the code or the table counts only the
    // rows that were filled.
    rows = i + 2;
  }
  setCounts(db, T5TB_CUSFCT, n ? rows : 0);
  return T5RET_OK;
}

void T5VMFbl_ShutDown(uint8_t* db) {
  uint32_t n = nbInstances(db);
  // Instances leave before their classes, because an instance's exit command is still given the
  // class data.
  for (uint32_t k = 1; k < n; ++k) callRow(db, k, T5FBCMD_EXITINSTANCE);
  uint32_t rows = nbClasses(db);
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* row = classRow(db, r);
    if (T5FbHandler h = T5VMFbl_Handler(UTIL_GetDword(row + T5FCL_HANDLER)))
      h(T5FBCMD_EXITCLASS, db, at(db, UTIL_GetDword(row + T5FCL_CLASSDATA), T5TB_FCLSDATA), nullptr, nullptr);
  }
}

// Every full exchange: the table bounds are read once for the whole pass.
void T5VMFbl_KeepAlive(uint8_t* db) {
  const T5FbInstances inst(db);
  T5FbCall call;
  // Only instances whose handler asked for it are called; the flag is tested first, so the others
  // cost no address look-up.
  for (uint32_t k = 1; k < inst.count(); ++k)
    if ((le16(inst.row(k) + T5FBI_FLAGS) & T5FBI_KEEPALIVE) && inst.get(k, &call))
      call.handler(T5FBCMD_KEEPALIVE, db, call.classData, call.instanceData, nullptr);
}

uint32_t T5VMFbl_GetInstanceCount(uint8_t* db, const char* name) {
  uint32_t rows = nbClasses(db);
  for (uint32_t r = 0; r < rows; ++r) {
    if (std::strncmp(reinterpret_cast<const char*>(classRow(db, r) + T5FCL_NAME), name, T5FBL_NAME) != 0) continue;
    uint32_t count = 0, n = nbInstances(db);
    for (uint32_t k = 1; k < n; ++k) {
      uint8_t* ir = instRow(db, k);
      // A row with the null handler keeps class 0 from its clearing, so without the handler test
      // it would be counted as an instance of class row 0.
      if (UTIL_GetWord(ir + T5FBI_CLASS) == r && T5VMFbl_Handler(UTIL_GetDword(ir + T5FBI_HANDLER)) != &T5VMFbl_null)
        ++count;
    }
    return count;
  }
  return 0;
}

const char* T5VMFbl_GetInstanceClassName(uint8_t* db, uint32_t k) {
  if (k == 0 || k >= nbInstances(db)) return nullptr;
  uint8_t* r = instRow(db, k);
  // The class index of such a row is 0 without being bound to class row 0, so its name must not be
  // given.
  if (T5VMFbl_Handler(UTIL_GetDword(r + T5FBI_HANDLER)) == &T5VMFbl_null) return nullptr;
  uint32_t cls = UTIL_GetWord(r + T5FBI_CLASS);
  // The pointer leads into the database row and is good only as long as that row stays in place.
  return cls < nbClasses(db) ? reinterpret_cast<const char*>(classRow(db, cls) + T5FCL_NAME) : nullptr;
}

const char* T5VMFbl_GetCodeInstanceClassName(const T5CodeImage& c, uint32_t k) {
  // One buffer serves all calls: the next call overwrites the name, so a caller that wants to keep
  // it has to copy it.
  static char name[T5FBL_NAME + 1];
  uint32_t e = instanceEntry(c, k);
  uint32_t at = e ? className(c, c.w(e + 2)) : 0;
  if (!at) return nullptr;
  codeName(c, at, name);
  return name;
}

// ---- missing blocks ----

uint32_t T5VMFbl_null(uint16_t command, uint8_t*, uint8_t*, uint8_t*, const uint16_t*) {
  // Accepts the call form and answers 0 to the rest, so a missing block never asks for keep-alive.
  return command == T5FBCMD_ACCEPTCT ? 1 : 0;
}

// The operand list of a custom-function call is preceded by its count N: the
// result is its last operand and the result's type code follows the list.
uint32_t T5VMFCust_null(uint16_t command, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* ops) {
  if (command == T5FBCMD_ACCEPTCT) return 1;
  if (!db || !ops) return 0;
  // The pointer must lead into a longer list. With N = 3 the operands are ops[0] to ops[2], the
  // result is ops[2] and its type ops[3].
  uint16_t n = ops[-1];
  if (n == 0) return 0;
  uint16_t result = ops[n - 1], type = ops[n];
  int table = 0;
  uint32_t size = 0;
  switch (type) {
    case T5C_BOOL: table = T5TB_DATA8; size = 1; break;
    case T5C_INT: table = T5TB_DATA16; size = 2; break;
    case T5C_DINT: case T5C_REAL: table = T5TB_DATA32; size = 4; break;
    case T5C_TIME: table = T5TB_TIME; size = 4; break;
    case T5C_LINT: case T5C_LREAL: table = T5TB_DATA64; size = 8; break;
    case T5C_STRING:
      if (uint8_t* s = T5Db_String(db, result)) {
        // Clears bytes 1 and 2 of the string and leaves byte 0 as it is.
        s[1] = 0;
        s[2] = 0;
      }
      return 0;
    default: return 0;
  }
  // The result is a row index in its table: a DINT at index 5 clears bytes 20 to 23. An index
  // beyond the allocation writes nothing.
  if (result < T5Db_Alloc(db, table)) std::memset(T5Db_Table(db, table) + size * result, 0, size);
  return 0;
}

// ---- user library ----

void* T5Bdll_OpenDynaLinks() {
  // A library loaded earlier is closed first, so a failed load leaves none open, not the old one.
  T5Bdll_CloseDynaLinks(g_dll);
  void* lib = PLAT_DlOpenNow(T5_DevicePath(kUserLibrary).c_str());
  if (!lib) return nullptr;
  auto valid = reinterpret_cast<IsValid>(PLAT_DlSym(lib, "T5Blocks_IsValid"));
  auto name = reinterpret_cast<GetBlockName>(PLAT_DlSym(lib, "T5Blocks_GetBlockName"));
  // The library's own check is called only once both symbols are known to exist; on failure the
  // globals are still null.
  if (!valid || !name || !valid()) {
    PLAT_DlClose(lib);
    return nullptr;
  }
  PLAT_LogLimited("iec", "Load libt5blocks.so successful");
  g_dll = lib;
  g_dllName = name;
  return lib;
}

// The handle passed in is ignored and the loaded library is closed; a second call does nothing.
// Handlers obtained from the library point into it, so exit commands have to be sent before this.
void T5Bdll_CloseDynaLinks(void*) {
  if (!g_dll) return;
  PLAT_DlClose(g_dll);
  g_dll = nullptr;
  g_dllName = nullptr;
}

int T5Bdll_StartEnumerate() { return g_dll != nullptr; }
void T5Bdll_StopEnumerate() {}

int T5Bdll_GetFirstID(uint32_t* id) {
  *id = 1;
  return T5Bdll_GetName(*id) != nullptr;
}

int T5Bdll_GetNextID(uint32_t* id) {
  ++*id;
  // Ids are taken as consecutive: the first one without a name ends the enumeration.
  return T5Bdll_GetName(*id) != nullptr;
}

const char* T5Bdll_GetName(uint32_t id) { return g_dllName && id ? g_dllName(id) : nullptr; }

T5FbHandler T5Bdll_GetProc(uint32_t id) {
  const char* name = T5Bdll_GetName(id);
  // The block's name is also the symbol it is exported under. A missing symbol gives null, and the
  // walk then skips that block.
  return name ? reinterpret_cast<T5FbHandler>(PLAT_DlSym(g_dll, name)) : nullptr;
}
