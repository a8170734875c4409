// Driver kit: bus-driver trees in database table 39, the helper API and the
// utility library for drivers.
#include "iec/target/t5_ddk.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_cnv.h"
#include "iec/t5_db.h"
#include "iec/t5_log.h"
#include "iec/t5_map.h"
#include "iec/t5_memory.h"
#include "platform/platform.h"
#include "iec/t5_tools.h"
#include "ieclib/stdlib/t5_str.h"

namespace {

// Table 39: count, then driver entries, then the nodes.
constexpr uint32_t kEntriesAt = 8, kEntry = 16;
// An entry holds no pointers: the handler is a number for handlerOf, the name and definition are
// offsets in the code image, and the root is an offset from the start of the database.
constexpr uint32_t kEHandler = 0, kEName = 4, kERoot = 8, kEDef = 12;
// Node header before the data area: deltas from the data area to the
// parent, first child and next sibling (0: none), the definition's offset.
constexpr uint32_t kNodeHead = 16;
constexpr uint32_t kHParent = 0, kHChild = 4, kHSibling = 8, kHDef = 12;
constexpr uint32_t kMaxNodes = 4096;
constexpr uint32_t kMaxDrivers = 64;
constexpr size_t kWorkFolder = 255;
constexpr uint32_t kIniValue = 255;
constexpr uint32_t kTraceText = 512;

T5DDKLookup g_lookup;
// Every definition lookup goes through this copy of the image descriptor. The image bytes it
// points to must stay in place as long as the nodes are used.
T5CodeImage g_code;
// Handlers seen so far; an entry's handler number is the index here plus one.
T5DDKHandler g_handlers[kMaxDrivers];
uint32_t g_nbHandlers;
char g_workFolder[kWorkFolder + 1];
int g_traceLevel;
bool g_mutex;

// Rounds up to a multiple of 8, so 12 becomes 16 and 16 stays 16. Sizing and building must both
// use it, or the nodes would not fit the table that was sized for them.
uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }

// Gives a handler its number, registering it on first sight. Numbers are never taken back, so a
// rebuild finds the same number for the same handler. The result is 0 for a null handler or when
// the list is full, and handlerOf turns 0 into null again.
uint32_t handlerId(T5DDKHandler h) {
  if (!h) return 0;
  for (uint32_t i = 0; i < g_nbHandlers; ++i)
    if (g_handlers[i] == h) return i + 1;
  if (g_nbHandlers >= kMaxDrivers) return 0;
  g_handlers[g_nbHandlers++] = h;
  return g_nbHandlers;
}
T5DDKHandler handlerOf(uint32_t id) { return id && id <= g_nbHandlers ? g_handlers[id - 1] : nullptr; }

// With a lookup installed its answer is final, even when it is null; the built-in function is
// asked only when none is set.
T5DDKHandler lookup(const char* name) { return g_lookup ? g_lookup(name) : T5DDKC_IpGetHandler(name); }

struct Driver {
  uint32_t def;
  const char* name;
};

// Driver k of the code's list (false past its end).
bool driverAt(const T5CodeImage& c, uint32_t k, Driver* d) {
  uint32_t at = T5VMCode_GetExt(c, T5EXT_BUSDRV);
  if (!at) return false;
  // Entries vary in length, so driver k is found by walking from the start of the list. Each entry
  // is a 32-bit definition offset, a zero-terminated name and padding to a multiple of 4. A zero
  // offset ends the list, and so does a name that runs to the end of the image.
  for (uint32_t i = 0; i <= k && i < kMaxDrivers; ++i) {
    if (!c.has(at, 4) || c.d(at) == 0) return false;
    uint32_t name = at + 4, end = name;
    while (end < c.size && c.p[end]) ++end;
    if (end >= c.size) return false;
    if (i == k) {
      d->def = c.d(at);
      d->name = reinterpret_cast<const char*>(c.p + name);
      return true;
    }
    // Steps past the terminator and rounds up to 4. With an entry at 100 and a three-letter name,
    // the name starts at 104, its terminator is at 107 and the next entry is at 108.
    at = (end + 1 + 3) & ~3u;
  }
  return false;
}

struct Record {
  uint32_t at;
  uint16_t level;
};

// The records of a definition (at most kMaxNodes); their count.
uint32_t records(const T5CodeImage& c, uint32_t def, Record* out) {
  uint32_t n = 0;
  // Each record starts with its own 16-bit length and a 16-bit level. The first malformed one ends
  // the list and those before it are kept; a length under 4 must stop the walk, since a length of
  // 0 would never advance it.
  for (uint32_t at = def; n < kMaxNodes && c.has(at, 4);) {
    uint16_t len = c.w(at);
    uint16_t level = c.w(at + 2);
    if (len < 4 || !c.has(at, len) || level < T5DDK_MASTER || level > T5DDK_VARIABLE) break;
    out[n++] = {at, level};
    at += len;
  }
  return n;
}

// The first master record carries the driver's id at +4. It is passed to the handler with every
// call made before the tree exists.
uint16_t nodeIdOf(const T5CodeImage& c, const Record* r, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (r[i].level == T5DDK_MASTER) return c.w(r[i].at + 4);
  return 0;
}

// Shared scratch for driverSize and build. Each call of records overwrites it, so build must
// finish with one driver's records before it reads the next driver's.
Record g_rec[kMaxNodes];

// Asks the handler for the size of each node with a null database and node, so a handler must
// answer T5DDK_SIZE from the definition alone. A node asking for 12 bytes counts 16 for its header
// plus 16 for its rounded data, 32 in all.
uint64_t driverSize(const T5CodeImage& c, const Driver& d, T5DDKHandler h) {
  uint32_t n = records(c, d.def, g_rec);
  if (!h) return 0;
  uint16_t id = nodeIdOf(c, g_rec, n);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i)
    total += kNodeHead + round8(h(T5DDK_SIZE, id, nullptr, g_rec[i].level, nullptr, 0, c.p + g_rec[i].at));
  return total;
}

uint8_t* header(uint8_t* node) { return node - kNodeHead; }
int32_t delta(uint8_t* node, uint32_t field) { return static_cast<int32_t>(UTIL_GetDword(header(node) + field)); }
// Links are distances from the node itself, not addresses. A parent 48 bytes before its child is
// stored as 0xFFFFFFD0 and read back by delta as -48. No node links to itself, which leaves 0 free
// to mean none.
void setDelta(uint8_t* node, uint32_t field, uint8_t* to) {
  UTIL_PutDword(header(node) + field, to ? static_cast<uint32_t>(to - node) : 0);
}
uint8_t* follow(uint8_t* node, uint32_t field) {
  if (!node) return nullptr;
  int32_t d = delta(node, field);
  return d ? node + d : nullptr;
}

// Sends a command to each driver once, with its root node; the handler walks the rest of its tree
// itself. Entries without a handler or a root, such as those of unresolved drivers, are passed
// over.
void callAll(uint8_t* db, uint16_t command, uintptr_t argument) {
  if (!T5Db_TableSize(db, T5TB_DRVKIT)) return;
  uint8_t* t = T5Db_Table(db, T5TB_DRVKIT);
  uint16_t n = UTIL_GetWord(t);
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t* e = t + kEntriesAt + kEntry * k;
    T5DDKHandler h = handlerOf(UTIL_GetDword(e + kEHandler));
    uint32_t root = UTIL_GetDword(e + kERoot);
    if (!h || !root) continue;
    uint8_t* node = db + root;
    const uint8_t* def = T5DDKH_GetDef(node);
    h(command, def ? UTIL_GetWord(def + 4) : 0, db, T5DDK_MASTER, node, argument, def);
  }
}

// Works in two passes: first every driver's nodes are laid out and linked, then the drivers are
// opened in list order. The result is T5RET_OK, T5RET_ERROR when the table is too small, or the
// first nonzero answer to T5DDK_OPEN.
int build(uint8_t* db, const T5CodeImage& c) {
  uint8_t* t = T5Db_Table(db, T5TB_DRVKIT);
  uint32_t room = T5Db_TableSize(db, T5TB_DRVKIT);
  // Set before any handler runs, because the T5DDKH helpers a handler may call find definitions
  // and properties through it.
  g_code = c;
  if (room) std::memset(t, 0, room);
  uint32_t n = 0;
  Driver d;
  while (n < kMaxDrivers && driverAt(c, n, &d)) ++n;
  if (!n) return T5RET_OK;
  // The header and all entries must fit before the first entry is written; the nodes are checked
  // one by one further down.
  if (kEntriesAt + kEntry * n > room) return T5RET_ERROR;
  UTIL_PutWord(t, static_cast<uint16_t>(n));
  uint32_t at = kEntriesAt + kEntry * n;
  bool stop = false;
  for (uint32_t k = 0; k < n; ++k) {
    driverAt(c, k, &d);
    uint8_t* e = t + kEntriesAt + kEntry * k;
    UTIL_PutDword(e + kEName, static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(d.name) - c.p));
    UTIL_PutDword(e + kEDef, d.def);
    T5DDKHandler h = lookup(d.name);
    if (!h) {
      // A driver this target does not have: the application stops before
      // its first cycle, the name among the unresolved ones.
      stop = true;
      T5VMLog_RegisterUnresolved(db, d.name);
      // The entry keeps handler and root 0, so later calls skip it, while the remaining drivers
      // are still built and any further missing names are registered too.
      continue;
    }
    UTIL_PutDword(e + kEHandler, handlerId(h));
    uint32_t count = records(c, d.def, g_rec);
    uint16_t id = nodeIdOf(c, g_rec, count);
    // The latest node of each level, indexed 1 to 4, on the branch being built. Records come in
    // tree order, so this is enough to find parents and siblings.
    uint8_t* last[5] = {};
    uint8_t* nodes[kMaxNodes];
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t size = round8(h(T5DDK_SIZE, id, db, g_rec[i].level, nullptr, 0, c.p + g_rec[i].at));
      // The handler is asked for the size again here, now with the database, and the answer is
      // checked against the space left before the node is written.
      if (at + kNodeHead + size > room) return T5RET_ERROR;
      uint8_t* node = t + at + kNodeHead;
      nodes[i] = node;
      UTIL_PutDword(header(node) + kHDef, g_rec[i].at);
      uint16_t level = g_rec[i].level;
      uint8_t* parent = nullptr;
      // The parent is the nearest node above, and a level may be left out: a level 4 record
      // straight after a level 2 one finds last[3] null and hangs below the level 2 node.
      for (int l = level - 1; l >= 1 && !parent; --l) parent = last[l];
      // Only a node under the same parent is chained as a sibling; the first node below a parent
      // becomes its first child instead.
      uint8_t* prevSibling = last[level] && follow(last[level], kHParent) == parent ? last[level] : nullptr;
      setDelta(node, kHParent, parent);
      if (prevSibling) setDelta(prevSibling, kHSibling, node);
      else if (parent && !follow(parent, kHChild)) setDelta(parent, kHChild, node);
      last[level] = node;
      // Closes the deeper levels of the previous branch. Without this, a later record could be
      // attached below a node of an earlier branch.
      for (int l = level + 1; l <= 4; ++l) last[l] = nullptr;
      // The first record's node is the root handed to the handler. Its offset counts from the
      // database, not from this table.
      if (i == 0) UTIL_PutDword(e + kERoot, static_cast<uint32_t>(node - db));
      at += kNodeHead + size;
    }
    // Linking starts when the driver's whole tree is in place, and goes level by level. A handler
    // therefore sees every master before any deeper node and can already follow parent, child and
    // sibling links.
    for (uint16_t level = T5DDK_MASTER; level <= T5DDK_VARIABLE; ++level)
      for (uint32_t i = 0; i < count; ++i)
        if (g_rec[i].level == level) h(T5DDK_LINK, id, db, level, nodes[i], 0, c.p + g_rec[i].at);
  }
  // Adds the stop request to the flags already set. The drivers that were found are still opened
  // below.
  if (stop) T5Db_SetFlags(db, static_cast<uint16_t>(T5Db_Flags(db) | T5FLAG_STOPREQ));
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t* e = t + kEntriesAt + kEntry * k;
    T5DDKHandler h = handlerOf(UTIL_GetDword(e + kEHandler));
    uint32_t root = UTIL_GetDword(e + kERoot);
    if (!h || !root) continue;
    const uint8_t* def = T5DDKH_GetDef(db + root);
    uint32_t r = h(T5DDK_OPEN, def ? UTIL_GetWord(def + 4) : 0, db, T5DDK_MASTER, db + root, 0, def);
    // A driver that fails to open ends the build. The close goes to every driver with a root,
    // including the failed one and those not yet opened, so a handler must cope with T5DDK_CLOSE
    // without a successful open.
    if (r) {
      callAll(db, T5DDK_CLOSE, 0);
      return static_cast<int>(r);
    }
  }
  return T5RET_OK;
}

void vtrace(const char* format, va_list ap) {
  char text[kTraceText];
  std::vsnprintf(text, sizeof text, format, ap);
  // The finished text is passed as an argument, so a percent sign in it is not read as a format
  // again. Longer messages are cut to 511 characters.
  T5EVSTRACE("%s", text);
}

}  // namespace

// ---- kit ----

uint32_t T5DDKC_GetSize(const T5CodeImage& c) {
  uint32_t n = 0;
  uint64_t total = 0;
  Driver d;
  while (n < kMaxDrivers && driverAt(c, n, &d)) {
    // A driver without a handler adds no nodes here but still gets its 16-byte entry below. One
    // driver with a single node of 12 data bytes needs 8 + 16 + 32 = 56 bytes.
    total += driverSize(c, d, lookup(d.name));
    ++n;
  }
  if (!n) return 0;
  // Counted without wrapping: a size past 32 bits saturates.
  total += kEntriesAt + uint64_t{kEntry} * n;
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

int T5DDKC_CanBuildHot(uint8_t* db, const T5CodeImage& c) {
  // Despite the name, 1 means the new trees do not fit the present table and 0 means they do.
  return T5DDKC_GetSize(c) > T5Db_TableSize(db, T5TB_DRVKIT) ? 1 : 0;
}

int T5DDKC_Build(uint8_t* db, const T5CodeImage& c) { return build(db, c); }

int T5DDKC_BuildHot(uint8_t* db, const T5CodeImage& c) {
  // Checked before anything is closed, so a refused hot build leaves the running drivers as they
  // were.
  if (T5DDKC_CanBuildHot(db, c)) return 1;
  // Closing must come before building: the handlers still need the old nodes and the old code
  // image, and build clears the table and replaces g_code.
  T5DDKC_Close(db);
  return build(db, c);
}

// The handlers receive ms as the argument of T5DDK_EXCHANGE.
void T5DDKC_Exchange(uint8_t* db, uint32_t ms) { callAll(db, T5DDK_EXCHANGE, ms); }

void T5DDKC_Close(uint8_t* db) {
  if (!T5Db_TableSize(db, T5TB_DRVKIT)) return;
  callAll(db, T5DDK_CLOSE, 0);
  // Clears the header with the driver count. Later exchanges, closes and bus searches then find no
  // drivers, so a second close reaches no handler.
  std::memset(T5Db_Table(db, T5TB_DRVKIT), 0, kEntriesAt);
}

void T5DDKC_OpenLinks() {}
void T5DDKC_CloseLinks() {}
void T5DDKC_IpInit() {}
void T5DDKC_IpExit() {}
T5DDKHandler T5DDKC_IpGetHandler(const char*) { return nullptr; }
T5DDKHandler T5DDKC_GetHandlerProc(const char*) { return nullptr; }
uint32_t DDKC_NULL(uint16_t, uint16_t, uint8_t*, uint16_t, uint8_t*, uintptr_t, const uint8_t*) { return 0; }

void T5DDKC_SetLookup(T5DDKLookup l) { g_lookup = l; }

// Leaves the lookup and the numbered handlers in place. With g_code empty, T5DDKH_GetDef returns
// null for every node until the next build.
void T5DDKC_ResetState() {
  g_code = {};
  g_traceLevel = 0;
  g_mutex = false;
  g_workFolder[0] = 0;
}

// ---- helpers ----

const uint8_t* T5DDKH_GetDef(uint8_t* node) {
  // The node must be a pointer to a data area as the kit hands it out, because the header is read
  // from the 16 bytes before it.
  if (!node || !g_code.p) return nullptr;
  uint32_t at = UTIL_GetDword(header(node) + kHDef);
  return g_code.has(at, 4) ? g_code.p + at : nullptr;
}

uint16_t T5DDKH_GetLevel(uint8_t* node) {
  const uint8_t* d = T5DDKH_GetDef(node);
  return d ? UTIL_GetWord(d + 2) : 0;
}

const uint8_t* T5DDKH_GetProps(uint8_t* node) {
  const uint8_t* d = T5DDKH_GetDef(node);
  if (!d) return nullptr;
  uint16_t level = UTIL_GetWord(d + 2);
  // Properties follow the fixed part of the record, which is 16 bytes long for masters and
  // variables and 8 for the levels between.
  return d + (level == T5DDK_MASTER || level == T5DDK_VARIABLE ? 16 : 8);
}

uint8_t* T5DDKH_GetParent(uint8_t* node) { return follow(node, kHParent); }
uint8_t* T5DDKH_GetChild(uint8_t* node) { return follow(node, kHChild); }
uint8_t* T5DDKH_GetSibling(uint8_t* node) { return follow(node, kHSibling); }

uint8_t* T5DDKH_FindBus(uint8_t* db, const char* name) {
  if (!db || !name || !g_code.p) return nullptr;
  uint8_t* t = T5Db_Table(db, T5TB_DRVKIT);
  if (!T5Db_TableSize(db, T5TB_DRVKIT)) return nullptr;
  for (uint32_t k = 0; k < UTIL_GetWord(t); ++k) {
    uint8_t* e = t + kEntriesAt + kEntry * k;
    uint32_t n = UTIL_GetDword(e + kEName), root = UTIL_GetDword(e + kERoot);
    // Names are compared with case and the first match wins. An unresolved driver has root 0 and
    // is never returned.
    if (root && n < g_code.size && !std::strcmp(reinterpret_cast<const char*>(g_code.p + n), name)) return db + root;
  }
  return nullptr;
}

uint16_t T5DDKH_GetVarType(uint8_t* node) {
  const uint8_t* d = T5DDKH_GetDef(node);
  // 0 stands for a node that is no variable or has no definition.
  return d && UTIL_GetWord(d + 2) == T5DDK_VARIABLE ? UTIL_GetWord(d + 4) : 0;
}

uint8_t* T5DDKH_GetDataPtr(uint8_t* db, uint8_t* node, uint8_t* locked) {
  if (locked) *locked = 0;
  const uint8_t* d = T5DDKH_GetDef(node);
  if (!db || !d || UTIL_GetWord(d + 2) != T5DDK_VARIABLE) return nullptr;
  // Index 0 marks a variable in the complex-type segment, whose offset is at +8 of the definition;
  // any other index is looked up by type.
  uint16_t type = UTIL_GetWord(d + 4), index = UTIL_GetWord(d + 6);
  if (index == 0) {
    // A segment variable is reached only when all its bytes lie in the
    // segment: a typed write near its end would run over the next table.
    uint32_t off = UTIL_GetDword(d + 8), seg = T5Db_TableSize(db, T5TB_CTSEG);
    // Tested first, so that the string's first byte can be read below and seg - off cannot wrap.
    if (off >= seg) return nullptr;
    uint8_t* p = T5Db_Table(db, T5TB_CTSEG) + off;
    // (Another type is only addressed: its first byte must be there.)
    uint32_t width = type == T5C_STRING ? p[0] + 3u : T5VMCnv_SizeOf(type) ? T5VMCnv_SizeOf(type) : 1;
    // A string takes its first byte plus 3. With that byte at 20 it needs 23 bytes, so at offset
    // 80 of a 100-byte segment only 20 are left and the result is null.
    return width <= seg - off ? p : nullptr;
  }
  // Only this path can report a lock; for a segment variable the flag stays 0.
  return T5Tools_GetAnyParam(db, type, index, locked, nullptr);
}

uint8_t* T5DDKH_GetVsiPtr(uint8_t* db, uint8_t* node) {
  uint8_t* p = T5DDKH_GetDataPtr(db, node, nullptr);
  // Searches by address, so a variable that cannot be reached has no result either.
  return p ? T5Map_GetVSIByData(db, g_code, p) : nullptr;
}

namespace {

template <typename T>
T readAs(uint8_t* db, uint8_t* node, uint16_t as) {
  // Stays zero when the variable cannot be reached, so a reader cannot tell that case from a real
  // zero. The size of T must match the type given in as, since the conversion writes straight into
  // v.
  T v{};
  uint8_t* p = T5DDKH_GetDataPtr(db, node, nullptr);
  if (p) T5VMCnv_ConvBin(&v, p, as, T5DDKH_GetVarType(node));
  return v;
}

template <typename T>
void writeAs(uint8_t* db, uint8_t* node, uint16_t as, T v) {
  uint8_t locked = 0;
  uint8_t* p = T5DDKH_GetDataPtr(db, node, &locked);
  // A write to a locked variable is dropped without notice, so its present value stays.
  if (p && !locked) T5VMCnv_ConvBin(p, &v, T5DDKH_GetVarType(node), as);
}

}  // namespace

uint8_t T5DDKH_ReadVarBool(uint8_t* db, uint8_t* node) { return readAs<uint8_t>(db, node, T5C_BOOL); }
int32_t T5DDKH_ReadVarLong(uint8_t* db, uint8_t* node) { return readAs<int32_t>(db, node, T5C_DINT); }
uint32_t T5DDKH_ReadVarDword(uint8_t* db, uint8_t* node) { return readAs<uint32_t>(db, node, T5C_UDINT); }
float T5DDKH_ReadVarReal(uint8_t* db, uint8_t* node) { return readAs<float>(db, node, T5C_REAL); }
double T5DDKH_ReadVarLreal(uint8_t* db, uint8_t* node) { return readAs<double>(db, node, T5C_LREAL); }
int64_t T5DDKH_ReadVarLint(uint8_t* db, uint8_t* node) { return readAs<int64_t>(db, node, T5C_LINT); }

const char* T5DDKH_ReadVarString(uint8_t* db, uint8_t* node) {
  uint8_t* p = T5DDKH_GetDataPtr(db, node, nullptr);
  // Points into the database behind the string's two leading bytes, so the text changes with the
  // variable. Other types give null.
  return p && T5DDKH_GetVarType(node) == T5C_STRING ? reinterpret_cast<const char*>(p + 2) : nullptr;
}

int T5DDKH_ReadVarAny(uint8_t* db, uint8_t* node, uint16_t type, uint8_t* out8) {
  uint8_t* p = T5DDKH_GetDataPtr(db, node, nullptr);
  if (!p || !out8 || type == T5C_STRING || T5DDKH_GetVarType(node) == T5C_STRING) return 0;
  // Cleared first, so a result narrower than 8 bytes leaves the rest zero.
  std::memset(out8, 0, 8);
  T5VMCnv_ConvBin(out8, p, type, T5DDKH_GetVarType(node));
  return 1;
}

// Any nonzero value is stored as 1.
void T5DDKH_WriteVarBool(uint8_t* db, uint8_t* node, uint8_t v) { writeAs<uint8_t>(db, node, T5C_BOOL, v ? 1 : 0); }
void T5DDKH_WriteVarLong(uint8_t* db, uint8_t* node, int32_t v) { writeAs(db, node, T5C_DINT, v); }
void T5DDKH_WriteVarDword(uint8_t* db, uint8_t* node, uint32_t v) { writeAs(db, node, T5C_UDINT, v); }
void T5DDKH_WriteVarReal(uint8_t* db, uint8_t* node, float v) { writeAs(db, node, T5C_REAL, v); }
void T5DDKH_WriteVarLreal(uint8_t* db, uint8_t* node, double v) { writeAs(db, node, T5C_LREAL, v); }
void T5DDKH_WriteVarLint(uint8_t* db, uint8_t* node, int64_t v) { writeAs(db, node, T5C_LINT, v); }

void T5DDKH_WriteVarString(uint8_t* db, uint8_t* node, const char* text) {
  uint8_t locked = 0;
  uint8_t* p = T5DDKH_GetDataPtr(db, node, &locked);
  if (!p || locked || !text || T5DDKH_GetVarType(node) != T5C_STRING) return;
  T5VMStr_AscForce(p, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

int T5DDKH_WriteVarAny(uint8_t* db, uint8_t* node, uint16_t type, const uint8_t* value8) {
  uint8_t locked = 0;
  uint8_t* p = T5DDKH_GetDataPtr(db, node, &locked);
  if (!p || !value8 || type == T5C_STRING || T5DDKH_GetVarType(node) == T5C_STRING) return 0;
  // A locked variable keeps its value, yet the call still returns 1: 0 is kept for an unreachable
  // variable, a null value or a string on either side.
  if (!locked) T5VMCnv_ConvBin(p, value8, T5DDKH_GetVarType(node), type);
  return 1;
}

// ---- utilities ----

void T5DDK_FormatFolder(char* folder) {
  // Turns backslashes into slashes, reduces a run of slashes at the end to one and adds one if
  // there is none: data\log becomes data/log/. An empty folder becomes the root. The buffer must
  // hold 256 bytes, as the added slash may need the last place.
  size_t n = std::strlen(folder);
  for (size_t i = 0; i < n; ++i)
    if (folder[i] == '\\') folder[i] = '/';
  while (n > 1 && folder[n - 1] == '/' && folder[n - 2] == '/') folder[--n] = 0;
  if (n == 0 || folder[n - 1] != '/') {
    if (n < kWorkFolder) {
      folder[n] = '/';
      folder[n + 1] = 0;
    }
  }
}

int T5DDK_SetWorkFolder(const char* folder) {
  // At most 254 characters are taken, which leaves room for the slash that T5DDK_FormatFolder may
  // add.
  if (!folder || std::strlen(folder) > kWorkFolder - 1) return 0;
  std::snprintf(g_workFolder, sizeof g_workFolder, "%s", folder);
  T5DDK_FormatFolder(g_workFolder);
  return 1;
}

int T5DDK_IsFile(const char* path) {
  struct stat st;
  // Only a regular file counts; a folder or a missing path gives 0.
  return path && *path && PLAT_Stat(T5_DevicePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int T5DDK_GetWorkFile(char* out, const char* name, const char* extension) {
  // Plain joining: the work folder already ends in a slash, and the extension must bring its own
  // dot. The buffer needs 256 bytes and is filled even when the result is 0.
  int n = std::snprintf(out, kWorkFolder + 1, "%s%s%s", g_workFolder, name ? name : "", extension ? extension : "");
  // A path cut to the buffer names another file: the one asked for is not there.
  if (n < 0 || static_cast<size_t>(n) > kWorkFolder) return 0;
  return T5DDK_IsFile(out);
}

uint32_t T5DDK_GetPrivateProfileString(const char* section, const char* key, const char* def, char* out,
                                       uint32_t size, const char* path) {
  if (!out || size == 0) return 0;
  // The default goes in first, so a missing file, section or key needs no further handling. The
  // result is the length of what ended up in out, after any cut.
  std::snprintf(out, size, "%s", def ? def : "");
  FILE* f = path && *path ? PLAT_Fopen(T5_DevicePath(path).c_str(), "r") : nullptr;
  if (!f || !section || !key) {
    if (f) std::fclose(f);
    return static_cast<uint32_t>(std::strlen(out));
  }
  char line[512];
  bool inSection = false;
  size_t keyLen = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    // A line longer than the buffer is read whole and judged by its start:
    // its tail is no line of its own.
    if (n && line[n - 1] != '\n') {
      int ch;
      while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
      }
    }
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    // A section line switches the state on or off, so keys count only between the wanted header
    // and the next one. Names are compared without case.
    if (line[0] == '[') {
      char* end = std::strchr(line, ']');
      if (end) *end = 0;
      inSection = T5DDK_StrcmpNoCase(line + 1, section);
      continue;
    }
    // The equals sign must follow the key directly, with no blanks between. For the key "port",
    // the line "Port=502" has it at index 4 and yields "502"; the length test keeps that index
    // inside the line.
    if (!inSection || n <= keyLen || line[keyLen] != '=') continue;
    line[keyLen] = 0;
    if (!T5DDK_StrcmpNoCase(line, key)) continue;
    char value[kIniValue + 1];
    std::snprintf(value, sizeof value, "%s", line + keyLen + 1);
    std::snprintf(out, size, "%s", value);
    // The first matching line wins, even when its value is empty.
    break;
  }
  std::fclose(f);
  return static_cast<uint32_t>(std::strlen(out));
}

int32_t T5DDK_GetPrivateProfileInt(const char* section, const char* key, int32_t def, const char* path) {
  char v[64];
  // An empty value counts as missing and gives the default. Text that does not start with a number
  // gives 0, not the default.
  if (!T5DDK_GetPrivateProfileString(section, key, "", v, sizeof v, path)) return def;
  return static_cast<int32_t>(std::strtol(v, nullptr, 10));
}

int T5DDK_GetPrivateProfileFlag(const char* section, const char* key, int def, const char* path) {
  char v[64];
  if (!T5DDK_GetPrivateProfileString(section, key, "", v, sizeof v, path)) return def;
  // Upper case first, so that "true" and "On" are recognised as well. Text that matches none of
  // the forms below returns the default.
  T5DDK_StrUpper(v);
  if (v[0] == '1' || !std::strncmp(v, "TRUE", 4) || !std::strncmp(v, "ON", 2)) return 1;
  return def;
}

void T5DDK_MacToString(const uint8_t* mac, char* out) {
  // Writes 17 characters and a terminator, so out needs 18 bytes.
  std::sprintf(out, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int T5DDK_StringToMac(const char* text, uint8_t* mac) {
  // Six pairs of digits and five separators make exactly 17 characters.
  if (!text || std::strlen(text) != 17) return 0;
  uint8_t out[6];
  for (int i = 0; i < 6; ++i) {
    // Pair i starts at 3 * i, so the last one is at 15 and has no separator after it. The bytes
    // are collected in a local array, and a bad text leaves mac unchanged.
    const char* p = text + 3 * i;
    if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])))
      return 0;
    if (i < 5 && p[2] != ':' && p[2] != '-') return 0;
    char hex[3] = {p[0], p[1], 0};
    out[i] = static_cast<uint8_t>(std::strtoul(hex, nullptr, 16));
  }
  std::memcpy(mac, out, 6);
  return 1;
}

int T5DDK_GetDeviceName(char* out) {
  if (out) out[0] = 0;
  // This target has no device name to give: the text is emptied and -1 returned.
  return -1;
}

// Changes only the letters A to Z, whatever the locale, and returns the length of the text, 0 for
// null.
uint32_t T5DDK_StrLower(char* text) {
  uint32_t n = 0;
  for (; text && text[n]; ++n)
    if (text[n] >= 'A' && text[n] <= 'Z') text[n] = static_cast<char>(text[n] + 32);
  return n;
}

uint32_t T5DDK_StrUpper(char* text) {
  uint32_t n = 0;
  for (; text && text[n]; ++n)
    if (text[n] >= 'a' && text[n] <= 'z') text[n] = static_cast<char>(text[n] - 32);
  return n;
}

// Returns 1 for equal texts, unlike strcmp. Two null pointers are equal; a null and a text are
// not.
int T5DDK_StrcmpNoCase(const char* a, const char* b) {
  if (!a || !b) return a == b ? 1 : 0;
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != y) return 0;
  }
  // The loop stops at the end of the shorter text, so the two are equal only when both have ended.
  return *a == *b ? 1 : 0;
}

const char* T5DDK_StrStr(const char* text, const char* pattern, int caseSensitive) {
  if (!text || !pattern) return nullptr;
  size_t n = std::strlen(text);
  // The copies below hold 255 characters. A longer text is searched in place and with case,
  // whatever was asked for.
  if (caseSensitive || n >= 256) return std::strstr(text, pattern);
  // A pattern longer than the text is nowhere in it (and would not fit the
  // copy below, whose cut would find its start).
  if (std::strlen(pattern) > n) return nullptr;
  char t[256], p[256];
  std::snprintf(t, sizeof t, "%s", text);
  std::snprintf(p, sizeof p, "%s", pattern);
  T5DDK_StrUpper(t);
  T5DDK_StrUpper(p);
  const char* at = std::strstr(t, p);
  // Upper-casing keeps every position, so an offset in the copy is valid in the caller's text:
  // "bus" in "My Bus" is found at 3, and the result points to "Bus".
  return at ? text + (at - t) : nullptr;
}

void T5DDK_CreateMutex() { g_mutex = false; }
void T5DDK_DeleteMutex() { g_mutex = false; }
// Taking never waits: it returns 0 while the flag is set, and the caller has to try again later.
// The mutex is a plain flag shared by all drivers, and creating or deleting it also frees it.
int T5DDK_TakeMutex() {
  if (g_mutex) return 0;
  g_mutex = true;
  return 1;
}
void T5DDK_ReleaseMutex() { g_mutex = false; }
void T5DDK_SetTraceLevel(int level) { g_traceLevel = level; }
int T5DDK_GetTraceLevel() { return g_traceLevel; }

void T5DDK_LogTrace(int level, const char* format, ...) {
  // Higher numbers are more detailed. At level 0, the value after a reset, a message of level 0 is
  // written and one of level 1 is not.
  if (level > g_traceLevel) return;
  va_list ap;
  va_start(ap, format);
  vtrace(format, ap);
  va_end(ap);
}

// Writes whatever the trace level is.
void T5DDK_Trace(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vtrace(format, ap);
  va_end(ap);
}
