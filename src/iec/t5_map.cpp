// Variable map: build, lookups, descriptions and symbol paths.
#include "iec/t5_map.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/target/t5_rtclk.h"
#include "platform/platform.h"
#include "ieclib/stdlib/t5_str.h"

namespace {

// Word expected at offset 14 of the map section; mapSection refuses a section without it.
constexpr uint16_t kMarker = 0x8000;
// Layout of the chain heads in T5TB_MAPHASH, counted in 4-byte offsets: 16 by variable index (0 to
// 15), 16 by numeric tag (16 to 31) and 17 by symbol hash (32 to 48). Build and lookups must use
// the same bases and moduli, or a lookup walks a different chain from the one its item was put on.
constexpr uint32_t kIndexHeads = 0, kTagHeads = 16, kSymbolHeads = 32, kSymbolMod = 17;
// Maps built so far: a new map at the addresses of the one before (a new
// application of the same sizes) is no map an index was built from.
std::atomic<uint32_t> g_mapBuilds{0};
// A description is five 16-bit words, a length byte, the symbol and a closing zero: 10 + 1 + 1 =
// 12 bytes without the symbol. The length has one byte, so a symbol is cut at 255 characters.
constexpr uint32_t kDescFixed = 12, kDescMaxSymbol = 255;

// Returns 0 when the section is absent, shorter than its 16-byte header, lacks the marker, or
// gives 0 as the offset of its first definition. Callers take 0 as "no map".
uint32_t mapSection(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_MAP);
  if (!s || !c.has(s, 16) || c.w(s + 14) != kMarker || c.w(s) == 0) return 0;
  return s;
}

// Folds ASCII letters only, independent of the locale, so hashes and comparisons agree on what
// counts as the same name.
char upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; }

bool iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  // True only if both strings ended together: "AB" against "ABC" leaves 0 against 'C' and fails.
  return *a == *b;
}

// The stride comes from the database's own descriptor, not from the code image, so a walk steps as
// the table was laid out, with or without VSI room in the items.
uint32_t itemSize(const uint8_t* db) { return UTIL_GetWord(db + T5_DESC * T5TB_MAP + T5DESC_SIZEOF); }

// The result is an offset in the code image, whereas the links, data and lock fields of an item
// are offsets in the database.
uint32_t def(const T5MapItem* item) { return UTIL_GetDword(item + T5MAP_DEF); }

uint8_t* heads(uint8_t* db) { return T5Db_Table(db, T5TB_MAPHASH); }

// Offset 0 is the start of the database, where its descriptors lie and no item can, so it serves
// as the end of a chain and as "no data".
T5MapItem* at(uint8_t* db, uint32_t off) { return off ? db + off : nullptr; }

// Data address of a definition.
uint32_t dataOffset(uint8_t* db, const T5CodeImage& c, uint32_t d) {
  // A definition holds its type at 2, its index at 4 and its dimension at 6. Dimension 0 means a
  // single variable, which still takes up one element in the range check.
  uint16_t type = c.w(d + 2), index = c.w(d + 4), dim = c.w(d + 6);
  if (dim == 0) dim = 1;
  // The whole array must lie within the table, and the sum is made in 32 bits so it cannot wrap.
  // Index 10 with dimension 4 in the 16-bit table needs at least 14 entries and gives the table's
  // offset plus 20.
  auto in = [&](int table, uint32_t width) -> uint32_t {
    if (uint32_t{index} + dim > T5Db_Alloc(db, table)) return 0;
    return T5Db_TableOffset(db, table) + width * index;
  };
  // An external variable has no storage of its own here: its address is whatever the XV table
  // holds now. The address copied into the item goes stale when that table changes, until
  // T5VMMap_UpdateXVPointers reads it again.
  if (type & T5C_EXTERN) {
    if (index >= T5Db_Alloc(db, T5TB_XV)) return 0;
    return UTIL_GetDword(T5Db_Table(db, T5TB_XV) + 4u * index);
  }
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return in(T5TB_DATA8, 1);
    case T5C_INT: case T5C_UINT: return in(T5TB_DATA16, 2);
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: return in(T5TB_DATA32, 4);
    case T5C_TIME: return in(T5TB_TIME, 4);
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return in(T5TB_DATA64, 8);
    // The string table holds offsets to the strings, so this is the address of the first string
    // only; T5VmSyb_Parse finds the others of an array by their index.
    case T5C_STRING: {
      if (index >= T5Db_Alloc(db, T5TB_STRING)) return 0;
      return UTIL_GetDword(T5Db_Table(db, T5TB_STRING) + 4u * index);
    }
    // The type info starts with the variable's offset in the complex segment, and an offset at or
    // past the segment's end is refused.
    case T5C_COMPLEX: {
      if (!(c.w(d + 14) & T5MAPF_CTINFO)) return 0;
      uint32_t off = c.d(d + c.w(d + 10));
      if (off >= T5Db_TableSize(db, T5TB_CTSEG)) return 0;
      return T5Db_TableOffset(db, T5TB_CTSEG) + off;
    }
    default: return 0;
  }
}

// Signed and unsigned integers of one width share a table and so the same index range. Folding
// them lets T5Map_GetByIndex find a UINT variable when asked for INT, and the other way round.
uint16_t signedForm(uint16_t type) {
  switch (type) {
    case T5C_USINT: return T5C_SINT;
    case T5C_UINT: return T5C_INT;
    case T5C_UDINT: return T5C_DINT;
    case T5C_ULINT: return T5C_LINT;
    default: return type;
  }
}

uint32_t elementSize(uint16_t type) {
  switch (type) {
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: case T5C_TIME: return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 1;
  }
}

// Complex types: type records in the definitions of extension entry 10.
constexpr uint8_t kCTElementary = 1, kCTArray1 = 2, kCTArray3 = 4, kCTStruct = 5, kCTStruct2 = 7;
// Tag byte after the zero that ends a member's name; a member without it makes the type records
// invalid.
constexpr uint8_t kCTMember = 6;

// Kind byte of the type record at `rec` (offset in the definitions), its data after it.
uint32_t ctKindAt(const T5CodeImage& c, uint32_t defs, uint32_t rec) {
  // A type record begins with its zero-terminated type name, so the kind byte is found by scanning
  // past that name.
  uint32_t at = defs + rec;
  while (at < c.size && c.p[at]) ++at;
  return at + 1;
}

// The stored name must also end after n characters, so the path step "POS" does not match a member
// "POSITION".
bool nameIs(const T5CodeImage& c, uint32_t at, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (upper(static_cast<char>(c.b(at + static_cast<uint32_t>(i)))) != upper(p[i])) return false;
  return c.b(at + static_cast<uint32_t>(n)) == 0;
}

// One path step after another from a complex item's data and type record.
uint8_t* parseComplex(uint8_t* db, const T5CodeImage& c, const char* p, uint8_t* data,
                      uint32_t rec, uint16_t* type, const char** typeName) {
  uint32_t defs = T5VMCode_GetExt(c, T5EXT_CTDEF);
  if (!defs || !data) return nullptr;
  uint8_t* seg = T5Db_Table(db, T5TB_CTSEG);
  uint32_t segSize = T5Db_TableSize(db, T5TB_CTSEG);
  // Position as an offset in the complex segment. It is 64 bits wide so that adding a 32-bit
  // member offset cannot wrap round to a small value before the check at the loop's end.
  uint64_t off = static_cast<uint64_t>(data - seg);
  // Each turn takes one step of the path, ".name" or "[i,j]", and moves `rec` to the type of what
  // was reached and `off` to its data. A step that does not suit the current kind ends the parse
  // with null.
  for (;;) {
    uint32_t k = ctKindAt(c, defs, rec);
    uint8_t kind = c.b(k);
    if (*p == 0) {
      if (kind == kCTElementary) {
        if (type) *type = c.b(k + 1);
      } else {
        // An array or structure as a whole is accepted only from a caller that asks for the type
        // name; T5VmSyb_ParseSingle does not, so it gets elementary members only.
        if (!typeName) return nullptr;
        if (type) *type = T5C_COMPLEX;
      }
      if (typeName) *typeName = reinterpret_cast<const char*>(c.p + defs + rec);
      return off < segSize ? seg + off : nullptr;
    }
    if (*p == '.' && (kind == kCTStruct || kind == kCTStruct2)) {
      const char* name = ++p;
      while (*p && *p != '.' && *p != '[') ++p;
      size_t n = static_cast<size_t>(p - name);
      // A structure record has its member count after the kind byte, then the offset of the member
      // list relative to the definitions.
      uint32_t count = c.w(k + 1), m = defs + c.w(k + 3);
      bool found = false;
      for (uint32_t i = 0; i < count && m < c.size; ++i) {
        uint32_t end = m;
        while (end < c.size && c.p[end]) ++end;
        // After the name's zero at `end` come the tag byte, a word with the member's type record
        // and a dword with its data offset. That makes 8 bytes counted from the zero, hence the
        // next member at end + 8.
        if (c.b(end + 1) != kCTMember) return nullptr;
        if (nameIs(c, m, name, n)) {
          rec = c.w(end + 2);
          off += c.d(end + 4);
          found = true;
          break;
        }
        m = end + 8;
      }
      if (!found) return nullptr;
    } else if (*p == '[' && kind >= kCTArray1 && kind <= kCTArray3) {
      uint32_t dims = kind - kCTArray1 + 1u;
      uint64_t number = 0;
      ++p;
      for (uint32_t i = 0; i < dims; ++i) {
        // The first index in the path belongs to the last stored dimension. With stored dimensions
        // 3 and 2, "[1,2]" checks 1 against 2 and 2 against 3, and gives 1 * 3 + 2 = element 5 of
        // 6. enumMembers relies on the same order.
        uint32_t dim = c.d(k + 7 + 4 * (dims - 1 - i));
        uint64_t idx = 0;
        bool digits = false;
        while (*p >= '0' && *p <= '9') {
          idx = idx * 10 + static_cast<uint32_t>(*p++ - '0');
          digits = true;
          // Tested after each digit, so a long run of digits is refused before idx can overflow. A
          // dimension of 0 refuses every index.
          if (idx >= dim) return nullptr;
        }
        if (!digits) return nullptr;
        number = number * dim + idx;
        // A comma must follow each index but the last and a bracket the last, without spaces. A
        // two-dimensional array therefore takes "[1,2]" and not "[1][2]".
        if (*p != (i + 1 < dims ? ',' : ']')) return nullptr;
        ++p;
      }
      // An array record gives the element's type record at 1 and the element's size in bytes at 3,
      // counted from the kind byte; the dimensions follow at 7.
      rec = c.w(k + 1);
      off += number * c.d(k + 3);
    } else {
      return nullptr;
    }
    if (off >= segSize) return nullptr;
  }
}

}  // namespace

// Offset in the image of the type info, 0 when the item is null or its definition has none. The
// word at 10 of a definition tells where its extra data starts.
uint32_t T5Map_GetTypeInfoOffset(const T5CodeImage& c, const T5MapItem* it) {
  if (!it || !(c.w(def(it) + 14) & T5MAPF_CTINFO)) return 0;
  return def(it) + c.w(def(it) + 10);
}

uint16_t T5VMMap_SymbolHash(const char* s) {
  uint16_t h = 0;
  // Wraps at 16 bits and folds case first. "ab" and "AB" both give 33 * 65 + 66 = 2211, and 2211 %
  // 17 = 1 puts them on head 33.
  for (; *s; ++s) h = static_cast<uint16_t>(33u * h + static_cast<uint8_t>(upper(*s)));
  return h;
}

// Writes the table sizes the map needs into the descriptors of a database header. Without a map
// both descriptors are zeroed, and lookups then stop at their check for T5MAP_HEADS.
int T5VMMap_GetSizing(uint8_t* header, const T5CodeImage& c) {
  uint32_t s = mapSection(c);
  uint8_t* d = T5Db_Desc(header, T5TB_MAP);
  uint8_t* hd = T5Db_Desc(header, T5TB_MAPHASH);
  if (!s) {
    std::memset(d, 0, T5_DESC);
    std::memset(hd, 0, T5_DESC);
    return T5RET_OK;
  }
  UTIL_PutWord(d + T5DESC_SIZEOF, (c.w(s + 6) & T5MAPF_VSI) ? T5MAP_ITEM_VSI : T5MAP_ITEM);
  UTIL_PutWord(d + T5DESC_ALLOC, c.w(s + 2));
  UTIL_PutWord(d + T5DESC_COUNT, c.w(s + 4));
  UTIL_PutWord(d + T5DESC_USED, c.w(s + 4));
  UTIL_PutWord(hd + T5DESC_SIZEOF, 4);
  UTIL_PutWord(hd + T5DESC_ALLOC, T5MAP_HEADS);
  return T5RET_OK;
}

int T5VMMap_Build(uint8_t* db, const T5CodeImage& c) {
  // Counted before any return, so that a symbol index made from an earlier build is refused even
  // if the new build ends early.
  ++g_mapBuilds;
  uint32_t s = mapSection(c);
  if (!s || T5Db_Alloc(db, T5TB_MAPHASH) < T5MAP_HEADS) return T5RET_OK;
  uint8_t* h = heads(db);
  // Items are pushed onto the front of their chains below. A head left from the last build would
  // become the tail of a new chain and lead into old links.
  std::memset(h, 0, 4 * T5MAP_HEADS);
  uint8_t* items = T5Db_Table(db, T5TB_MAP);
  uint32_t size = itemSize(db);
  uint32_t count = T5Db_Used(db, T5TB_MAP);
  // Never more items than the table has room for, whatever number the descriptor gives.
  if (count > T5Db_Alloc(db, T5TB_MAP)) count = T5Db_Alloc(db, T5TB_MAP);
  uint8_t* cd = T5Db_Table(db, T5TB_CODE);
  uint32_t stamp = c.d(s + 8);
  // The stamp of the last map built is kept in the code table. Only a different stamp clears the
  // VSI fields, so they survive a rebuild of the same map.
  bool newMap = UTIL_GetDword(cd + T5CD_MAPSTAMP) != stamp;
  uint32_t d = s + c.w(s);
  uint32_t n = 0;
  // Ends at the announced count, at a definition whose 16 fixed bytes are not all in the image, or
  // after the definition of length 0.
  for (; n < count && c.has(d, 16); ++n) {
    T5MapItem* it = items + size * n;
    uint32_t off = static_cast<uint32_t>(it - db);
    uint16_t flags = c.w(d + 14);
    UTIL_PutDword(it + T5MAP_DEF, d);
    UTIL_PutDword(it + T5MAP_DATA, dataOffset(db, c, d));
    uint16_t index = c.w(d + 4);
    // One lock byte per index, shared by the variables of different types with that index; the
    // type chooses the bit in it (see lockMask). Offset 0 means the variable cannot be locked.
    UTIL_PutDword(it + T5MAP_LOCK, index < T5Db_Alloc(db, T5TB_LOCK)
                                       ? T5Db_TableOffset(db, T5TB_LOCK) + index : 0);
    // Pushing at the front makes a chain run from the last definition to the first, so among items
    // with the same key a lookup finds the one defined last. Index 18 goes to head 18 & 15 = 2.
    uint8_t* head = h + 4 * (kIndexHeads + (index & 15u));
    UTIL_PutDword(it + T5MAP_NEXTINDEX, UTIL_GetDword(head));
    UTIL_PutDword(head, off);
    UTIL_PutDword(it + T5MAP_NEXTTAG, 0);
    if (flags & T5MAPF_TAG) {
      head = h + 4 * (kTagHeads + (c.w(d + 12) & 15u));
      UTIL_PutDword(it + T5MAP_NEXTTAG, UTIL_GetDword(head));
      UTIL_PutDword(head, off);
    }
    UTIL_PutDword(it + T5MAP_NEXTSYMBOL, 0);
    if (flags & T5MAPF_SYMBOL) {
      const char* sym = reinterpret_cast<const char*>(c.p + d + 16);
      head = h + 4 * (kSymbolHeads + T5VMMap_SymbolHash(sym) % kSymbolMod);
      UTIL_PutDword(it + T5MAP_NEXTSYMBOL, UTIL_GetDword(head));
      UTIL_PutDword(head, off);
    }
    if (size == T5MAP_ITEM_VSI && newMap) std::memset(it + T5MAP_VSI, 0, 16);
    uint16_t len = c.w(d);
    // Length 0 marks the last definition. It has been built already, and the break skips the
    // loop's own increment, so it is counted here.
    if (len == 0) {
      ++n;
      break;
    }
    d += len;
  }
  // The number of items really built replaces the announced one. Walks by position stop at
  // T5DESC_USED and must not reach items that were not filled in.
  UTIL_PutWord(T5Db_Desc(db, T5TB_MAP) + T5DESC_USED, static_cast<uint16_t>(n));
  UTIL_PutWord(T5Db_Desc(db, T5TB_MAP) + T5DESC_COUNT, static_cast<uint16_t>(n));
  // Stored only after the loop, which needed the old stamp to decide about the VSI fields.
  UTIL_PutDword(cd + T5CD_MAPSTAMP, stamp);
  return T5RET_OK;
}

// Goes through the whole map and reads the address of each external variable again from the XV
// table; call it after that table has changed. Other items keep their address.
void T5VMMap_UpdateXVPointers(uint8_t* db, const T5CodeImage& c) {
  uint32_t pos = 0;
  for (T5MapItem* it = T5Map_GetFirst(db, &pos); it; it = T5Map_GetNext(db, &pos))
    if (T5Map_GetType(c, it) & T5C_EXTERN) UTIL_PutDword(it + T5MAP_DATA, dataOffset(db, c, def(it)));
}

// Returns 1 when the map does not fit the database, because the item size or the allocated count
// differs, and 0 when it fits or there is no map. T5VMMap_HotRestart gives up on a nonzero result.
int T5VMMap_CanHotRestart(uint8_t* db, const T5CodeImage& c) {
  uint32_t s = mapSection(c);
  if (!s) return 0;
  uint32_t size = (c.w(s + 6) & T5MAPF_VSI) ? T5MAP_ITEM_VSI : T5MAP_ITEM;
  return size != itemSize(db) || c.w(s + 2) != T5Db_Alloc(db, T5TB_MAP) ? 1 : 0;
}

int T5VMMap_HotRestart(uint8_t* db, const T5CodeImage& c) {
  // Done before any check, so that a restart that stops early leaves empty chains and not links
  // into the old map.
  if (T5Db_Alloc(db, T5TB_MAPHASH) >= T5MAP_HEADS) std::memset(heads(db), 0, 4 * T5MAP_HEADS);
  uint32_t s = mapSection(c);
  uint8_t* d = T5Db_Desc(db, T5TB_MAP);
  if (!s) {
    UTIL_PutWord(d + T5DESC_COUNT, 0);
    UTIL_PutWord(d + T5DESC_USED, 0);
    return 0;
  }
  if (T5VMMap_CanHotRestart(db, c)) return 1;
  // Build takes its item count from T5DESC_USED, which an earlier build may have lowered, so both
  // counts are set from the new section first.
  UTIL_PutWord(d + T5DESC_COUNT, c.w(s + 4));
  UTIL_PutWord(d + T5DESC_USED, c.w(s + 4));
  return T5VMMap_Build(db, c);
}

// Walks the chain of the index's low four bits and compares index and folded type. The type is
// compared with its external flag, so an external variable is found only if the caller passes that
// flag too.
T5MapItem* T5Map_GetByIndex(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  if (!db || T5Db_Alloc(db, T5TB_MAPHASH) < T5MAP_HEADS) return nullptr;
  uint16_t want = signedForm(type);
  for (T5MapItem* it = at(db, UTIL_GetDword(heads(db) + 4 * (kIndexHeads + (index & 15u)))); it;
       it = at(db, UTIL_GetDword(it + T5MAP_NEXTINDEX)))
    if (c.w(def(it) + 4) == index && signedForm(c.w(def(it) + 2)) == want) return it;
  return nullptr;
}

namespace {

// Symbol index of a large map: an open-addressed table of the items the
// symbol chains lead to, first of a name in its chain, as the chain walk
// finds them. It is built on the first lookup and used while the database,
// its item table, the heads of the symbol chains and the code image are the
// ones it was built from; anything else builds it again.
constexpr uint32_t kIndexMin = 64;  // items below which the chains are walked
// A further database takes over an entry, in turn; the one that loses it is indexed again at its
// next lookup.
constexpr uint32_t kIndexes = 4;    // databases indexed at once

// Folds case exactly as iequal does; otherwise two spellings of one name would start at different
// slots and the probe could miss the item. It is kept at 32 bits so that find can rule out most
// other names without comparing text.
uint32_t nameHash(const char* s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<uint8_t>(upper(*s))) * 16777619u;
  return h;
}

struct SymbolIndex {
  const uint8_t* db = nullptr;
  const uint8_t* code = nullptr;
  // Value of g_mapBuilds at the time of the build; it tells apart two maps that happen to have the
  // same addresses and sizes.
  uint32_t builds = 0;
  uint32_t codeSize = 0, table = 0, count = 0, size = 0;
  uint32_t heads[kSymbolMod] = {};
  std::vector<uint32_t> hash, item;  // item 0: empty slot
  uint32_t mask = 0;

  // Compares everything the index was derived from. The map can be rebuilt in place, so the
  // database pointer alone proves nothing.
  bool current(uint8_t* d, const T5CodeImage& c) const {
    return d == db && c.p == code && c.size == codeSize && builds == g_mapBuilds.load() &&
           static_cast<uint32_t>(T5Db_Table(d, T5TB_MAP) - d) == table && T5Db_Used(d, T5TB_MAP) == count &&
           itemSize(d) == size && std::memcmp(heads, heads_(d), sizeof heads) == 0;
  }
  static const uint8_t* heads_(uint8_t* d) { return T5Db_Table(d, T5TB_MAPHASH) + 4 * kSymbolHeads; }
  // Slot of a name (its hash h): the item with it, or the empty slot to fill.
  uint32_t* find(uint8_t* d, const T5CodeImage& c, const char* name, uint32_t h) {
    // Linear probing over a table whose size is a power of two, as the mask requires. The loop
    // ends because build allots at least two slots per item, which leaves empty ones.
    for (uint32_t k = h & mask;; k = (k + 1) & mask) {
      if (!item[k] || (hash[k] == h && iequal(T5Map_GetSymbol(c, d + item[k]), name))) return &item[k];
    }
  }
  // False when the chains hold more items than the map (a damaged map).
  bool build(uint8_t* d, const T5CodeImage& c) {
    db = d;
    code = c.p;
    builds = g_mapBuilds.load();
    codeSize = c.size;
    table = static_cast<uint32_t>(T5Db_Table(d, T5TB_MAP) - d);
    count = T5Db_Used(d, T5TB_MAP);
    size = itemSize(d);
    std::memcpy(heads, heads_(d), sizeof heads);
    // Doubles until there are two slots per item: 100 items give 256 slots and a mask of 255.
    uint32_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    mask = slots - 1;
    hash.assign(slots, 0);
    item.assign(slots, 0);
    uint32_t steps = 0;
    for (uint32_t head = 0; head < kSymbolMod; ++head) {
      for (uint32_t off = UTIL_GetDword(heads_(d) + 4 * head); off; off = UTIL_GetDword(d + off + T5MAP_NEXTSYMBOL)) {
        if (++steps > count) {
          // Without a database the entry matches no later lookup, so a half-filled table is not
          // used. The caller then walks the chains for this name.
          db = nullptr;
          return false;
        }
        const char* sym = T5Map_GetSymbol(c, d + off);
        uint32_t h = nameHash(sym);
        uint32_t* slot = find(d, c, sym, h);
        if (*slot) continue;  // a later item of the same name: the walk never reaches it
        *slot = off;
        hash[static_cast<uint32_t>(slot - item.data())] = h;
      }
    }
    return true;
  }
};

// Guards g_index and g_nextIndex. It is held through build and find, because another lookup could
// otherwise replace the vectors while they are being read.
std::mutex g_indexLock;
SymbolIndex g_index[kIndexes];
uint32_t g_nextIndex = 0;

// The item of a name through the index; false when the map is not indexed.
bool indexedLookup(uint8_t* db, const T5CodeImage& c, const char* name, T5MapItem** out) {
  // Held with the time slice put off: a lookup of the nested pass would wait
  // on this hold for ever.
  PLAT_NoSliceLock<std::mutex> lock(g_indexLock);
  // A database that has an entry gets it rebuilt in place when it is out of date. Taking a new
  // entry instead would leave two for one database.
  SymbolIndex* x = nullptr;
  for (SymbolIndex& i : g_index)
    if (i.db == db) x = &i;
  if (!x || !x->current(db, c)) {
    if (!x) {
      x = &g_index[g_nextIndex];
      g_nextIndex = (g_nextIndex + 1) % kIndexes;
    }
    if (!x->build(db, c)) return false;
  }
  // For an unknown name find gives an empty slot, whose offset 0 becomes null. The result is still
  // true: the index has answered, and walking the chain would find nothing more.
  uint32_t off = *x->find(db, c, name, nameHash(name));
  *out = at(db, off);
  return true;
}

}  // namespace

T5MapItem* T5Map_GetBySymbol(uint8_t* db, const T5CodeImage& c, const char* name) {
  if (!db || !name || T5Db_Alloc(db, T5TB_MAPHASH) < T5MAP_HEADS) return nullptr;
  T5MapItem* found = nullptr;
  // Small maps, and maps whose index could not be built, go on to the chain walk below. Both ways
  // compare without regard to case and give the same item for a duplicated name.
  if (T5Db_Used(db, T5TB_MAP) >= kIndexMin && indexedLookup(db, c, name, &found)) return found;
  uint32_t head = kSymbolHeads + T5VMMap_SymbolHash(name) % kSymbolMod;
  for (T5MapItem* it = at(db, UTIL_GetDword(heads(db) + 4 * head)); it;
       it = at(db, UTIL_GetDword(it + T5MAP_NEXTSYMBOL)))
    if (iequal(T5Map_GetSymbol(c, it), name)) return it;
  return nullptr;
}

// Only definitions flagged T5MAPF_TAG are on these chains, so an item without a tag is not found
// through a chance value in that word. Tag 35 is looked up under head 16 + 3 = 19.
T5MapItem* T5Map_GetByNumTag(uint8_t* db, const T5CodeImage& c, uint16_t tag) {
  if (!db || T5Db_Alloc(db, T5TB_MAPHASH) < T5MAP_HEADS) return nullptr;
  for (T5MapItem* it = at(db, UTIL_GetDword(heads(db) + 4 * (kTagHeads + (tag & 15u)))); it;
       it = at(db, UTIL_GetDword(it + T5MAP_NEXTTAG)))
    if (c.w(def(it) + 12) == tag) return it;
  return nullptr;
}

// Searches the whole map, so the cost grows with its size. Only an item's start address matches,
// not an element within an array, and a null address matches the first item without data.
T5MapItem* T5Map_GetByData(uint8_t* db, const uint8_t* address) {
  uint32_t pos = 0;
  for (T5MapItem* it = T5Map_GetFirst(db, &pos); it; it = T5Map_GetNext(db, &pos))
    if (T5Map_GetData(db, it) == address) return it;
  return nullptr;
}

T5MapItem* T5Map_GetFirst(uint8_t* db, uint32_t* position) {
  *position = 0;
  return T5Map_GetNext(db, position);
}

T5MapItem* T5Map_GetNext(uint8_t* db, uint32_t* position) {
  // The position is the number of the next item and moves on only when an item is returned.
  // T5Map_GetDesc and T5Map_GetDescLength use this to reach an item directly by number.
  if (!db || *position >= T5Db_Used(db, T5TB_MAP)) return nullptr;
  return T5Db_Table(db, T5TB_MAP) + itemSize(db) * (*position)++;
}

// Accepts only a pointer to the exact start of an item, by comparing it with each item in turn;
// the pointer itself is not read.
int T5Map_CheckPointer(uint8_t* db, const uint8_t* p) {
  uint32_t pos = 0;
  for (T5MapItem* it = T5Map_GetFirst(db, &pos); it; it = T5Map_GetNext(db, &pos))
    if (it == p) return 1;
  return 0;
}

// Gives an empty string, not null, for an item without a symbol, so callers can compare or measure
// the result directly. The text lies in the code image and lasts as long as the image does.
const char* T5Map_GetSymbol(const T5CodeImage& c, const T5MapItem* it) {
  if (!it || !(c.w(def(it) + 14) & T5MAPF_SYMBOL)) return "";
  return reinterpret_cast<const char*>(c.p + def(it) + 16);
}
uint16_t T5Map_GetIndex(const T5CodeImage& c, const T5MapItem* it) { return it ? c.w(def(it) + 4) : 0; }
uint16_t T5Map_GetType(const T5CodeImage& c, const T5MapItem* it) { return it ? c.w(def(it) + 2) : 0; }
uint16_t T5Map_GetDim(const T5CodeImage& c, const T5MapItem* it) {
  if (!it) return 0;
  uint16_t d = c.w(def(it) + 6);
  // Stored dimensions 0 and 1 both mean a single variable and are reported as 0, so a path to such
  // a variable takes no index.
  return d > 1 ? d : 0;
}
uint16_t T5Map_GetStringLenth(const T5CodeImage& c, const T5MapItem* it) {
  return it && c.w(def(it) + 2) == T5C_STRING ? c.w(def(it) + 8) : 0;
}
uint16_t T5Map_GetNumTag(const T5CodeImage& c, const T5MapItem* it) {
  return it ? c.w(def(it) + 12) : 0;
}

const char* T5Map_GetTypeName(const T5CodeImage& c, const T5MapItem* it) {
  switch (T5Map_GetType(c, it)) {
    case T5C_BOOL: return "BOOL";
    case T5C_DINT: return "DINT";
    case T5C_REAL: return "REAL";
    case T5C_TIME: return "TIME";
    case T5C_STRING: return "STRING";
    case T5C_SINT: return "SINT";
    case T5C_INT: return "INT";
    case T5C_LINT: return "LINT";
    case T5C_LREAL: return "LREAL";
    case T5C_USINT: return "USINT";
    case T5C_UINT: return "UINT";
    case T5C_UDINT: return "UDINT";
    case T5C_ULINT: return "ULINT";
    // Complex types have no fixed name here; parseComplex replaces this with the name from the
    // type record.
    default: return "?";
  }
}

uint8_t* T5Map_GetData(uint8_t* db, const T5MapItem* it) {
  return it ? at(db, UTIL_GetDword(it + T5MAP_DATA)) : nullptr;
}

// Tests the flag in the definition only. Whether items have room for VSI fields is a property of
// the database, which vsiOf and T5Map_GetVSIBit check first.
uint8_t* T5Map_GetVSI(const T5CodeImage& c, T5MapItem* it) {
  if (!it || !(c.w(def(it) + 14) & T5MAPF_VSI)) return nullptr;
  return it + T5MAP_VSI;
}

int T5Map_GetVSIBit(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index, uint32_t bit) {
  if (bit > 63 || !db || itemSize(db) != T5MAP_ITEM_VSI) return 0;
  uint8_t* vsi = T5Map_GetVSI(c, T5Map_GetByIndex(db, c, type, index));
  if (!vsi) return 0;
  // The high half comes first: bits 32 to 63 are in the dword at 0 and bits 0 to 31 in the one at
  // 4. Bit 40 is bit 8 of the first dword.
  uint32_t word = bit >= 32 ? UTIL_GetDword(vsi) : UTIL_GetDword(vsi + 4);
  return (word >> (bit & 31u)) & 1u;
}

namespace {
// Common entry of the VSI functions: null without a database, without VSI room in the items, for
// an unknown variable or for one not flagged for it. The callers turn that null into a 0 result.
uint8_t* vsiOf(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  if (!db || itemSize(db) != T5MAP_ITEM_VSI) return nullptr;
  return T5Map_GetVSI(c, T5Map_GetByIndex(db, c, type, index));
}
}  // namespace

int T5Map_SetVSIBit(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index, uint32_t bit, int value) {
  uint8_t* vsi = bit <= 63 ? vsiOf(db, c, type, index) : nullptr;
  if (!vsi) return 0;
  uint8_t* word = bit >= 32 ? vsi : vsi + 4;
  const uint32_t mask = 1u << (bit & 31u), w = UTIL_GetDword(word);
  UTIL_PutDword(word, value ? w | mask : w & ~mask);
  return 1;
}

int T5Map_SetVSIDate(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index, uint32_t date) {
  uint8_t* vsi = vsiOf(db, c, type, index);
  // The VSI block has 8 bytes of bits, then the date at 8 and the time at 12.
  if (vsi) UTIL_PutDword(vsi + 8, date);
  return vsi ? 1 : 0;
}

int T5Map_SetVSITime(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index, uint32_t time) {
  uint8_t* vsi = vsiOf(db, c, type, index);
  if (vsi) UTIL_PutDword(vsi + 12, time);
  return vsi ? 1 : 0;
}

uint32_t T5Map_GetVSIDate(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  uint8_t* vsi = vsiOf(db, c, type, index);
  return vsi ? UTIL_GetDword(vsi + 8) : 0;
}

uint32_t T5Map_GetVSITime(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  uint8_t* vsi = vsiOf(db, c, type, index);
  return vsi ? UTIL_GetDword(vsi + 12) : 0;
}

int T5Map_ResetSetVSIBits(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  uint8_t* vsi = vsiOf(db, c, type, index);
  // Clears the 64 bits only; the date and time stamps after them stay.
  if (vsi) std::memset(vsi, 0, 8);
  return vsi ? 1 : 0;
}

namespace {
// Takes date and time from a single clock call, so the two stamps belong to the same moment.
// `local` chooses local time (1) or GMT (0).
int stampVsi(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index, int local) {
  uint8_t* vsi = vsiOf(db, c, type, index);
  if (!vsi) return 0;
  T5DateStamp date;
  T5TimeStamp time;
  T5RtClk_GetCurDateTimeStamp(local, &date, &time, nullptr);
  UTIL_PutDword(vsi + 8, date);
  UTIL_PutDword(vsi + 12, time);
  return 1;
}
}  // namespace

int T5Map_StampVSI(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  return stampVsi(db, c, type, index, 1);
}

int T5Map_StampVSIGMT(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  return stampVsi(db, c, type, index, 0);
}

// Both variables are looked up with the same type. Nothing is copied unless both have VSI fields;
// copying a variable onto itself counts as done.
int T5Map_CopyVSI(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t dst, uint16_t src, int bits,
                  int stamps) {
  uint8_t* to = vsiOf(db, c, type, dst);
  const uint8_t* from = vsiOf(db, c, type, src);
  if (!to || !from) return 0;
  if (to != from) {
    if (bits) std::memmove(to, from, 8);
    if (stamps) std::memmove(to + 8, from + 8, 8);
  }
  return 1;
}

// Gives the size T5Map_GetDesc will write for the same position, so a caller can provide the
// buffer: "PUMP1" needs 12 + 5 = 17 bytes, and the longest description 267. A position past the
// end needs the 12 zero bytes written for it.
uint32_t T5Map_GetDescLength(uint8_t* db, const T5CodeImage& c, uint32_t position) {
  uint32_t pos = position;
  T5MapItem* it = T5Map_GetNext(db, &pos);
  if (!it) return kDescFixed;
  size_t n = std::strlen(T5Map_GetSymbol(c, it));
  return kDescFixed + static_cast<uint32_t>(n > kDescMaxSymbol ? kDescMaxSymbol : n);
}

uint32_t T5Map_GetDesc(uint8_t* db, const T5CodeImage& c, uint32_t position, uint8_t* out) {
  uint32_t pos = position;
  T5MapItem* it = T5Map_GetNext(db, &pos);
  std::memset(out, 0, kDescFixed);
  if (!it) return kDescFixed;
  uint32_t d = def(it);
  // Words are written high byte first whatever the byte order of the machine.
  auto be16 = [&](uint32_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
  };
  be16(0, c.w(d + 2));
  uint16_t flags = c.w(d + 14);
  // The middle three words depend on the kind. A complex item gives its segment offset in two
  // words, high one first, then the low 16 bits of its type record offset; other items give index,
  // string length and dimension.
  if (flags & T5MAPF_CTINFO) {
    uint32_t info = d + c.w(d + 10);
    uint32_t off = c.d(info);
    be16(2, static_cast<uint16_t>(off >> 16));
    be16(4, static_cast<uint16_t>(off));
    be16(6, static_cast<uint16_t>(c.d(info + 4)));
  } else {
    be16(2, c.w(d + 4));
    be16(4, c.w(d + 8));
    be16(6, c.w(d + 6));
  }
  be16(8, flags);
  const char* sym = T5Map_GetSymbol(c, it);
  size_t n = std::strlen(sym);
  if (n > kDescMaxSymbol) n = kDescMaxSymbol;
  out[10] = static_cast<uint8_t>(n);
  std::memcpy(out + 11, sym, n);
  out[11 + n] = 0;
  return kDescFixed + static_cast<uint32_t>(n);
}

// ---- symbol paths ----

T5MapItem* _T5VmSyb_GetMapItem(uint8_t* db, const T5CodeImage& c, const char** cursor) {
  // Holds the candidate symbol. It grows over several attempts, so the limit applies to all
  // segments with their dots together.
  char name[T5MAP_MAXSEGMENT + 1];
  uint32_t len = 0;
  const char* p = *cursor;
  auto segment = [&]() -> bool {
    while (*p && *p != '.' && *p != '[') {
      if (len >= T5MAP_MAXSEGMENT) return false;
      name[len++] = *p++;
    }
    name[len] = 0;
    return true;
  };
  if (!segment()) return nullptr;
  T5MapItem* it = T5Map_GetBySymbol(db, c, name);
  // A symbol may itself contain dots. For "A.B.C" the names "A", "A.B" and "A.B.C" are tried in
  // turn and the shortest one in the map wins; what follows is left to the caller as the member
  // path. A bracket ends the attempts.
  while (!it && *p == '.') {
    if (len >= T5MAP_MAXSEGMENT) return nullptr;
    name[len++] = *p++;
    if (!segment()) return nullptr;
    it = T5Map_GetBySymbol(db, c, name);
  }
  // The cursor moves only on success, so the caller's path stays whole after a miss.
  if (it) *cursor = p;
  return it;
}

uint8_t* T5VmSyb_ParseSingle(uint8_t* db, const T5CodeImage& c, const char* path, uint16_t* type) {
  return T5VmSyb_Parse(db, c, path, type, nullptr);
}

uint8_t* T5VmSyb_Parse(uint8_t* db, const T5CodeImage& c, const char* path, uint16_t* type,
                       const char** typeName) {
  if (!db || !path) return nullptr;
  const char* p = path;
  T5MapItem* it = _T5VmSyb_GetMapItem(db, c, &p);
  if (!it) return nullptr;
  uint16_t t = T5Map_GetType(c, it);
  uint8_t* data = T5Map_GetData(db, it);
  // Both outputs are filled before the rest of the path is checked, so they may be set even when
  // the result is null; a caller must go by the returned address.
  if (type) *type = t;
  if (typeName) *typeName = T5Map_GetTypeName(c, it);
  uint16_t dim = T5Map_GetDim(c, it);
  // The dword at 4 of the type info is the type record's offset in the definitions. From here
  // parseComplex follows the remaining path and overwrites the type and the name.
  if (t == T5C_COMPLEX) {
    uint32_t typeRec = c.d(T5Map_GetTypeInfoOffset(c, it) + 4);
    return parseComplex(db, c, p, data, typeRec, type, typeName);
  }
  // A single variable must use up the whole path; a trailing index or member makes it invalid.
  if (dim == 0) return *p == 0 ? data : nullptr;
  // Array: exactly one index in brackets, below the dimension, then the end.
  if (*p != '[') return nullptr;
  ++p;
  uint32_t n = 0;
  bool digits = false;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + static_cast<uint32_t>(*p++ - '0');
    digits = true;
    if (n >= dim) return nullptr;
  }
  if (!digits || *p != ']' || p[1] != 0) return nullptr;
  // Strings are found by index through their own table, as elementSize has no width for them.
  if (t == T5C_STRING) return T5Db_String(db, T5Map_GetIndex(c, it) + n);
  return data ? data + n * elementSize(t) : nullptr;
}

// ---- item details ----

namespace {

// Type info is two dwords, the segment offset and the type record offset; a profile name has a
// fixed field of 16 bytes.
constexpr uint32_t kCTInfoSize = 8, kProfileSize = 16;

// Lock bit of a type's storage class (0 for a type without one).
uint8_t lockMask(uint16_t type) {
  // One bit for each storage table. Types that share a table share its bit, since the same index
  // in that table is the same variable.
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 0x01;
    case T5C_INT: case T5C_UINT: return 0x02;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: return 0x04;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 0x08;
    case T5C_TIME: return 0x10;
    case T5C_STRING: return 0x20;
    default: return 0;
  }
}

// Offset in the image where a definition's extra data of one kind starts.
uint32_t extraAt(const T5CodeImage& c, uint32_t d, uint16_t after) {
  // Extra data stands in a fixed order: type info, profile name, properties. `after` names the
  // kinds to skip, and only those the definition has are skipped: with both present, the
  // properties start 8 + 16 = 24 bytes in.
  uint16_t flags = c.w(d + 14);
  uint32_t at = d + c.w(d + 10);
  if ((after & T5MAPF_CTINFO) && (flags & T5MAPF_CTINFO)) at += kCTInfoSize;
  if ((after & T5MAPF_PROFILE) && (flags & T5MAPF_PROFILE)) at += kProfileSize;
  return at;
}

}  // namespace

int T5Map_IsLocked(uint8_t* db, const T5CodeImage& c, const T5MapItem* it) {
  if (!db || !it) return 0;
  uint32_t lock = UTIL_GetDword(it + T5MAP_LOCK);
  if (!lock) return 0;
  uint16_t type = T5Map_GetType(c, it);
  // External variables have a bit of their own, 0x80, whatever their base type.
  uint8_t mask = (type & T5C_EXTERN) ? 0x80 : lockMask(type);
  return (db[lock] & mask) ? 1 : 0;
}

uint32_t T5Map_GetProps(const T5CodeImage& c, const T5MapItem* it) {
  if (!it || !(c.w(def(it) + 14) & T5MAPF_PROPS)) return 0;
  return T5Map_GetPropsSize(c, it) ? extraAt(c, def(it), T5MAPF_CTINFO | T5MAPF_PROFILE) : 0;
}

uint32_t T5Map_GetPropsSize(const T5CodeImage& c, const T5MapItem* it) {
  if (!it || !(c.w(def(it) + 14) & T5MAPF_PROPS)) return 0;
  const uint32_t d = def(it), len = c.w(d);
  const uint32_t at = extraAt(c, d, T5MAPF_CTINFO | T5MAPF_PROFILE);
  // The last definition (length 0) has no end to measure its properties by.
  if (len == 0 || d + len <= at || !c.has(at, d + len - at)) return 0;
  // Properties take whatever is left of the definition. For a definition at 100 of length 60 with
  // extra data at 24 and a profile, they start at 100 + 24 + 16 = 140 and take 160 - 140 = 20
  // bytes.
  return d + len - at;
}

// The buffer needs 17 bytes: up to 16 characters and a zero. A name that fills its field has no
// terminator in the image, so the copy stops by count as well.
uint32_t T5Map_GetProfileName(const T5CodeImage& c, const T5MapItem* it, char* out) {
  out[0] = 0;
  if (!it || !(c.w(def(it) + 14) & T5MAPF_PROFILE)) return 0;
  const uint32_t at = extraAt(c, def(it), T5MAPF_CTINFO);
  uint32_t n = 0;
  while (n < kProfileSize && c.has(at + n, 1) && c.b(at + n)) {
    out[n] = static_cast<char>(c.b(at + n));
    ++n;
  }
  out[n] = 0;
  return n;
}

uint32_t T5Map_GetTypeInfo(const T5CodeImage& c, const T5MapItem* it) {
  const uint32_t info = T5Map_GetTypeInfoOffset(c, it);
  const uint32_t defs = T5VMCode_GetExt(c, T5EXT_CTDEF);
  if (!info || !defs || !c.has(info, kCTInfoSize)) return 0;
  // The stored offset is relative to the type definitions and is turned into an image offset here.
  // Since 0 stands for "none", the record is checked to lie in the image before it is returned.
  const uint32_t rec = defs + c.d(info + 4);
  return c.has(rec, 1) ? rec : 0;
}

uint8_t* T5Map_GetVSIByData(uint8_t* db, const T5CodeImage& c, const uint8_t* address) {
  return T5Map_GetVSI(c, T5Map_GetByData(db, address));
}

// ---- values ----

namespace {

// A variable's value, read by its type: integers exact, REAL and LREAL as floating point.
struct Value {
  // `ok` is false without an address or a numeric type; `floating` tells whether `f` or `i` holds
  // the value.
  bool ok = false, floating = false;
  int64_t i = 0;
  double f = 0;
};

// Drops the flag bits above the base type, so that an external variable is read and written like
// an ordinary one of its type.
uint16_t baseType(const T5CodeImage& c, const T5MapItem* it) { return T5Map_GetType(c, it) & 0x7F; }

Value readValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it) {
  Value v;
  const uint8_t* p = T5Map_GetData(db, it);
  if (!p) return v;
  v.ok = true;
  switch (baseType(c, it)) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: v.i = p[0]; break;
    case T5C_INT: v.i = static_cast<int16_t>(UTIL_GetWord(p)); break;
    case T5C_UINT: v.i = UTIL_GetWord(p); break;
    case T5C_DINT: v.i = static_cast<int32_t>(UTIL_GetDword(p)); break;
    case T5C_UDINT: case T5C_TIME: v.i = UTIL_GetDword(p); break;
    // A ULINT is carried as the same 64 bits in a signed field; asFloating undoes this when told
    // the source is unsigned. The copy by memcpy avoids asking for an aligned address.
    case T5C_LINT: case T5C_ULINT: {
      uint64_t u;
      std::memcpy(&u, p, 8);
      v.i = static_cast<int64_t>(u);
      break;
    }
    case T5C_REAL: {
      float f;
      std::memcpy(&f, p, 4);
      v.floating = true;
      v.f = f;
      break;
    }
    case T5C_LREAL: {
      std::memcpy(&v.f, p, 8);
      v.floating = true;
      break;
    }
    default: v.ok = false; break;
  }
  return v;
}

// Truncation of a floating value into 64 bits, held at the ends, NaN as 0.
int64_t truncated(double f) {
  // Only NaN differs from itself. It must be caught here, as converting it, or a value out of
  // range, to an integer is undefined.
  if (!(f == f)) return 0;
  // As a double this constant is 2^63, one more than INT64_MAX, so equality must already be held
  // at the end.
  if (f >= 9223372036854775807.0) return INT64_MAX;
  if (f <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(f);
}

int64_t asInteger(const Value& v) { return v.floating ? truncated(v.f) : v.i; }
double asFloating(const Value& v, bool unsignedSource) {
  if (v.floating) return v.f;
  // A ULINT of 2^63 is negative in `i`; going back through uint64_t gives 9.22e18 instead of its
  // negative.
  return unsignedSource ? static_cast<double>(static_cast<uint64_t>(v.i)) : static_cast<double>(v.i);
}

// Stores an integer or a floating value into the variable, converted to its
// type: 0 done, 1 locked or a type without a numeric value.
int storeValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, bool floating, int64_t i, double f) {
  uint8_t* p = T5Map_GetData(db, it);
  const uint16_t type = baseType(c, it);
  // Checked before anything is written, so a refused store leaves the variable as it was.
  if (!p || T5Map_IsLocked(db, c, it)) return 1;
  const int64_t n = floating ? truncated(f) : i;
  switch (type) {
    // A floating source is tested as it is, not truncated: 0.5 gives TRUE, while the truncated
    // value would be 0.
    case T5C_BOOL: p[0] = (floating ? f != 0 : i != 0) ? 1 : 0; return 0;
    case T5C_SINT: case T5C_USINT: p[0] = static_cast<uint8_t>(n); return 0;
    // Integers that do not fit keep their low bits and are not held at the limits: 70000 stored
    // into a UINT becomes 4464. Only the step from floating point to 64 bits is limited.
    case T5C_INT: case T5C_UINT: UTIL_PutWord(p, static_cast<uint16_t>(n)); return 0;
    case T5C_DINT: case T5C_UDINT: case T5C_TIME: UTIL_PutDword(p, static_cast<uint32_t>(n)); return 0;
    case T5C_LINT: case T5C_ULINT: {
      const uint64_t u = static_cast<uint64_t>(n);
      std::memcpy(p, &u, 8);
      return 0;
    }
    case T5C_REAL: {
      const float r = static_cast<float>(floating ? f : static_cast<double>(i));
      std::memcpy(p, &r, 4);
      return 0;
    }
    case T5C_LREAL: {
      const double r = floating ? f : static_cast<double>(i);
      std::memcpy(p, &r, 8);
      return 0;
    }
    default: return 1;
  }
}

// It matters for ULINT; a UINT or UDINT is already read as a non-negative number, so both
// conversions agree for it.
bool unsignedType(uint16_t type) { return type == T5C_ULINT || type == T5C_UDINT || type == T5C_UINT; }

}  // namespace

int32_t T5Map_GetLongValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it) {
  Value v = readValue(db, c, it);
  // The low 32 bits of the value. A missing or non-numeric variable also gives 0, so the result
  // alone does not tell the two apart.
  return v.ok ? static_cast<int32_t>(asInteger(v)) : 0;
}

uint32_t T5Map_GetDWordValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it) {
  Value v = readValue(db, c, it);
  return v.ok ? static_cast<uint32_t>(asInteger(v)) : 0;
}

int64_t T5Map_GetLIntValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it) {
  Value v = readValue(db, c, it);
  return v.ok ? asInteger(v) : 0;
}

float T5Map_GetRealValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it) {
  Value v = readValue(db, c, it);
  return v.ok ? static_cast<float>(asFloating(v, unsignedType(baseType(c, it)))) : 0.0f;
}

double T5Map_GetLRealValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it) {
  Value v = readValue(db, c, it);
  return v.ok ? asFloating(v, unsignedType(baseType(c, it))) : 0.0;
}

const char* T5Map_GetStringValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, uint32_t* length) {
  if (length) *length = 0;
  const uint8_t* s = baseType(c, it) == T5C_STRING ? T5Map_GetData(db, it) : nullptr;
  if (!s) return nullptr;
  // A string has its current length in byte 1 and its text from byte 2. The pointer leads into the
  // database, so it shows later changes to the variable.
  if (length) *length = s[1];
  return reinterpret_cast<const char*>(s + 2);
}

int T5Map_SetLongValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, int32_t value) {
  return storeValue(db, c, it, false, value, 0);
}

int T5Map_SetDWordValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, uint32_t value) {
  // The value is widened without a sign: 0xFFFFFFFF stored into a LINT gives 4294967295, whereas
  // -1 through T5Map_SetLongValue gives -1.
  return storeValue(db, c, it, false, value, 0);
}

int T5Map_SetLIntValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, int64_t value) {
  return storeValue(db, c, it, false, value, 0);
}

int T5Map_SetRealValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, float value) {
  return storeValue(db, c, it, true, 0, value);
}

int T5Map_SetLRealValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, double value) {
  return storeValue(db, c, it, true, 0, value);
}

int T5Map_SetStringValue(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, const char* text,
                         uint32_t length) {
  uint8_t* s = baseType(c, it) == T5C_STRING ? T5Map_GetData(db, it) : nullptr;
  if (!s || !text || T5Map_IsLocked(db, c, it)) return 1;
  // Length 0 means the text is zero-terminated and is measured here; a caller with other text must
  // give its length.
  T5VMStr_AscForce(s, text, length ? length : static_cast<uint32_t>(std::strlen(text)));
  return 0;
}

int T5Map_SetXVAddress(uint8_t* db, const T5CodeImage& c, T5MapItem* it, uint32_t address) {
  if (!db || !it) return 1;
  const uint16_t type = T5Map_GetType(c, it);
  if (!(type & T5C_EXTERN)) return 1;
  const uint16_t base = type & 0x7F;
  const uint32_t index = T5Map_GetIndex(c, it);
  uint32_t dim = c.w(def(it) + 6);
  if (dim == 0) dim = 1;
  const uint32_t element = base == T5C_STRING ? T5Map_GetStringLenth(c, it) + 3u : elementSize(base);
  // Computed in 64 bits, so a large address cannot wrap round and pass the test against the
  // database's size.
  const uint64_t end = uint64_t{address} + uint64_t{dim} * element;
  // A base type without a lock bit, such as a complex one, has no element to bind and is refused.
  // The target must lie wholly within the database and behind its header, or writes through the
  // variable could damage the descriptors.
  if (!lockMask(base) || index + dim > T5Db_Alloc(db, T5TB_XV) || address < T5_DBHEADER ||
      end > T5VM_GetTotalDBSize(db))
    return 1;
  uint8_t* xv = T5Db_Table(db, T5TB_XV);
  // One entry for each element: three INTs at 2000 give 2000, 2002 and 2004. The item gets the
  // first address too, the same one T5VMMap_UpdateXVPointers would read back from the table.
  for (uint32_t k = 0; k < dim; ++k) UTIL_PutDword(xv + 4 * (index + k), address + k * element);
  UTIL_PutDword(it + T5MAP_DATA, address);
  return 0;
}

// ---- members of complex items ----

namespace {

// Limits the recursion; a type record that leads back to itself is stopped here.
constexpr int kEnumDepth = 16;

// What stays the same through the recursion of enumMembers. There is one text buffer, the
// caller's; each level writes its piece behind its parent's text.
struct Walk {
  const T5CodeImage& c;
  uint32_t defs;
  uint32_t segSize;
  char* text;
  uint32_t size;
  T5VmSybEnumCb cb;
  void* arg;
};

bool append(Walk& w, uint32_t at, const char* piece, uint32_t n) {
  // Counts the closing zero as well, so the text is terminated after each piece.
  if (uint64_t{at} + n + 1 > w.size) return false;
  std::memcpy(w.text + at, piece, n);
  w.text[at + n] = 0;
  return true;
}

// Every elementary member under type record `rec` at segment offset `off`,
// the text so far ending at `at`. False when the text would overflow or the
// records are not whole.
bool enumMembers(Walk& w, uint32_t rec, uint64_t off, uint32_t at, int depth) {
  if (depth > kEnumDepth || off >= w.segSize) return false;
  const T5CodeImage& c = w.c;
  const uint32_t k = ctKindAt(c, w.defs, rec);
  const uint8_t kind = c.b(k);
  if (kind == kCTElementary) {
    // The text is rewritten for the next member, so a callback that needs it later must copy it.
    w.cb(w.text, c.b(k + 1), w.arg);
    return true;
  }
  if (kind == kCTStruct || kind == kCTStruct2) {
    const uint32_t count = c.w(k + 1);
    uint32_t m = w.defs + c.w(k + 3);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t end = m;
      while (end < c.size && c.p[end]) ++end;
      if (!c.has(end, 8) || c.b(end + 1) != kCTMember) return false;
      const uint32_t n = end - m;
      if (!append(w, at, ".", 1) || !append(w, at + 1, reinterpret_cast<const char*>(c.p + m), n)) return false;
      // The member's own text ends after the dot and its name, at + 1 + n, where the next level
      // goes on. Siblings start again from `at` and write over it.
      if (!enumMembers(w, c.w(end + 2), off + c.d(end + 4), at + 1 + n, depth + 1)) return false;
      m = end + 8;
    }
    w.text[at] = 0;
    return true;
  }
  if (kind >= kCTArray1 && kind <= kCTArray3) {
    const uint32_t dims = kind - kCTArray1 + 1u;
    const uint32_t element = c.d(k + 3);
    uint32_t dim[3] = {};
    uint64_t total = 1;
    if (!c.has(k + 7, 4 * dims) || element == 0) return false;
    for (uint32_t j = 0; j < dims; ++j) {
      dim[j] = c.d(k + 7 + 4 * j);
      total *= dim[j];
      // Tested after each factor, so the 64-bit product cannot overflow. An element takes at least
      // one byte, so more elements than the segment has bytes cannot fit.
      if (total > w.segSize) return false;
    }
    if (off + total * element > w.segSize) return false;
    // Indices in the order a path gives them: the first against the last
    // stored dimension, so every text here parses back to its element.
    for (uint64_t e = 0; e < total; ++e) {
      unsigned long idx[3] = {};
      uint64_t rest = e;
      // The reverse of the count in parseComplex: the first stored dimension runs fastest and
      // belongs to the last index. With stored dimensions 3 and 2, element 5 gives 5 % 3 = 2, then
      // 1, so "[1,2]".
      for (uint32_t j = 0; j < dims; ++j) {
        idx[dims - 1 - j] = static_cast<unsigned long>(rest % dim[j]);
        rest /= dim[j];
      }
      char piece[48];
      int n = dims == 1   ? std::snprintf(piece, sizeof piece, "[%lu]", idx[0])
              : dims == 2 ? std::snprintf(piece, sizeof piece, "[%lu,%lu]", idx[0], idx[1])
                          : std::snprintf(piece, sizeof piece, "[%lu,%lu,%lu]", idx[0], idx[1], idx[2]);
      if (!append(w, at, piece, static_cast<uint32_t>(n))) return false;
      if (!enumMembers(w, c.w(k + 1), off + e * element, at + static_cast<uint32_t>(n), depth + 1)) return false;
    }
    // Cuts the text back to the parent's, without the last index.
    w.text[at] = 0;
    return true;
  }
  return false;
}

struct SingleType {
  const char* prefix;
  uint16_t type;
};
// The bracket is part of each prefix, so a longer type name that merely begins with "INT" does not
// match. BYTE, WORD, DWORD and LWORD are reported as the unsigned type of their width.
constexpr SingleType kSingleTypes[] = {
    {"BOOL[", T5C_BOOL},   {"SINT[", T5C_SINT},   {"USINT[", T5C_USINT}, {"BYTE[", T5C_USINT},
    {"INT[", T5C_INT},     {"UINT[", T5C_UINT},   {"WORD[", T5C_UINT},   {"DINT[", T5C_DINT},
    {"UDINT[", T5C_UDINT}, {"DWORD[", T5C_UDINT}, {"LINT[", T5C_LINT},   {"ULINT[", T5C_ULINT},
    {"LWORD[", T5C_ULINT}, {"REAL[", T5C_REAL},   {"LREAL[", T5C_LREAL}, {"TIME[", T5C_TIME},
    {"STRING[", T5C_STRING}};

}  // namespace

int T5VmSyb_EnumCTMembers(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, char* text, uint32_t size,
                          T5VmSybEnumCb cb, void* arg) {
  if (!db || !it || !text || size == 0 || !cb || T5Map_GetType(c, it) != T5C_COMPLEX) return 0;
  const uint32_t info = T5Map_GetTypeInfoOffset(c, it);
  const uint32_t defs = T5VMCode_GetExt(c, T5EXT_CTDEF);
  const uint8_t* data = T5Map_GetData(db, it);
  if (!info || !defs || !data || !c.has(info, 8)) return 0;
  const char* symbol = T5Map_GetSymbol(c, it);
  const uint32_t n = static_cast<uint32_t>(std::strlen(symbol));
  Walk w{c, defs, T5Db_TableSize(db, T5TB_CTSEG), text, size, cb, arg};
  if (!append(w, 0, symbol, n)) return 0;
  const uint64_t off = static_cast<uint64_t>(data - T5Db_Table(db, T5TB_CTSEG));
  // Members are reported as they are reached, so the callback may have run for some of them before
  // a result of 0.
  return enumMembers(w, c.d(info + 4), off, n, 0) ? 1 : 0;
}

uint8_t* T5Map_IsArrayOfSingleVar(uint8_t* db, const T5CodeImage& c, const T5MapItem* it, uint32_t* count,
                                  uint16_t* type) {
  if (count) *count = 0;
  if (type) *type = 0;
  uint8_t* data = db ? T5Map_GetData(db, it) : nullptr;
  if (!data) return nullptr;
  const uint16_t t = T5Map_GetType(c, it);
  // A plain array is known by its dimension. A complex item is judged by the name of its type, as
  // in "DINT[3,4]", which gives 12 elements of DINT.
  if (t != T5C_COMPLEX) {
    const uint16_t dim = T5Map_GetDim(c, it);
    if (dim == 0) return nullptr;
    if (count) *count = dim;
    if (type) *type = t;
    return data;
  }
  const uint32_t rec = T5Map_GetTypeInfo(c, it);
  if (!rec) return nullptr;
  char name[T5MAP_MAXSEGMENT + 1];
  uint32_t n = 0;
  // Stops at the buffer's limit or the image's end, so a longer type name is compared in its cut
  // form.
  while (n < T5MAP_MAXSEGMENT && c.has(rec + n, 1) && c.b(rec + n)) {
    name[n] = static_cast<char>(c.b(rec + n));
    ++n;
  }
  name[n] = 0;
  for (const SingleType& s : kSingleTypes) {
    const size_t pl = std::strlen(s.prefix);
    if (std::strncmp(name, s.prefix, pl) != 0) continue;
    // The element count: the product of the comma-separated dimensions.
    uint64_t total = 1;
    const char* p = name + pl;
    for (;;) {
      uint64_t d = 0;
      bool digits = false;
      while (*p >= '0' && *p <= '9' && d <= UINT32_MAX) {
        d = d * 10 + static_cast<uint32_t>(*p++ - '0');
        digits = true;
      }
      total *= d;
      if (!digits || total > UINT32_MAX) return nullptr;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return nullptr;
      break;
    }
    if (count) *count = static_cast<uint32_t>(total);
    if (type) *type = s.type;
    return data;
  }
  return nullptr;
}
