// Variable map: build, lookups, descriptions and symbol paths.
#include "iec/t5_map.h"

#include <cstring>

#include "graphics/util.h"
#include "iec/t5_db.h"

namespace {

constexpr uint16_t kMarker = 0x8000;
constexpr uint32_t kIndexHeads = 0, kTagHeads = 16, kSymbolHeads = 32, kSymbolMod = 17;
constexpr uint32_t kDescFixed = 12, kDescMaxSymbol = 255;

uint32_t mapSection(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_MAP);
  if (!s || !c.has(s, 16) || c.w(s + 14) != kMarker || c.w(s) == 0) return 0;
  return s;
}

char upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; }

bool iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

uint32_t itemSize(const uint8_t* db) { return UTIL_GetWord(db + T5_DESC * T5TB_MAP + T5DESC_SIZEOF); }

uint32_t def(const T5MapItem* item) { return UTIL_GetDword(item + T5MAP_DEF); }

uint8_t* heads(uint8_t* db) { return T5Db_Table(db, T5TB_MAPHASH); }

T5MapItem* at(uint8_t* db, uint32_t off) { return off ? db + off : nullptr; }

// Data address of a definition.
uint32_t dataOffset(uint8_t* db, const T5CodeImage& c, uint32_t d) {
  uint16_t type = c.w(d + 2), index = c.w(d + 4), dim = c.w(d + 6);
  if (dim == 0) dim = 1;
  auto in = [&](int table, uint32_t width) -> uint32_t {
    if (uint32_t{index} + dim > T5Db_Alloc(db, table)) return 0;
    return T5Db_TableOffset(db, table) + width * index;
  };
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
    case T5C_STRING: {
      if (index >= T5Db_Alloc(db, T5TB_STRING)) return 0;
      return UTIL_GetDword(T5Db_Table(db, T5TB_STRING) + 4u * index);
    }
    case T5C_COMPLEX: {
      if (!(c.w(d + 14) & T5MAPF_CTINFO)) return 0;
      uint32_t off = c.d(d + c.w(d + 10));
      if (off >= T5Db_TableSize(db, T5TB_CTSEG)) return 0;
      return T5Db_TableOffset(db, T5TB_CTSEG) + off;
    }
    default: return 0;
  }
}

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
constexpr uint8_t kCTMember = 6;

// Kind byte of the type record at `rec` (offset in the definitions), its data after it.
uint32_t ctKindAt(const T5CodeImage& c, uint32_t defs, uint32_t rec) {
  uint32_t at = defs + rec;
  while (at < c.size && c.p[at]) ++at;
  return at + 1;
}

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
  uint64_t off = static_cast<uint64_t>(data - seg);
  for (;;) {
    uint32_t k = ctKindAt(c, defs, rec);
    uint8_t kind = c.b(k);
    if (*p == 0) {
      if (kind == kCTElementary) {
        if (type) *type = c.b(k + 1);
      } else {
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
      uint32_t count = c.w(k + 1), m = defs + c.w(k + 3);
      bool found = false;
      for (uint32_t i = 0; i < count && m < c.size; ++i) {
        uint32_t end = m;
        while (end < c.size && c.p[end]) ++end;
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
        uint32_t dim = c.d(k + 7 + 4 * (dims - 1 - i));
        uint64_t idx = 0;
        bool digits = false;
        while (*p >= '0' && *p <= '9') {
          idx = idx * 10 + static_cast<uint32_t>(*p++ - '0');
          digits = true;
          if (idx >= dim) return nullptr;
        }
        if (!digits) return nullptr;
        number = number * dim + idx;
        if (*p != (i + 1 < dims ? ',' : ']')) return nullptr;
        ++p;
      }
      rec = c.w(k + 1);
      off += number * c.d(k + 3);
    } else {
      return nullptr;
    }
    if (off >= segSize) return nullptr;
  }
}

}  // namespace

uint32_t T5Map_GetTypeInfoOffset(const T5CodeImage& c, const T5MapItem* it) {
  if (!it || !(c.w(def(it) + 14) & T5MAPF_CTINFO)) return 0;
  return def(it) + c.w(def(it) + 10);
}

uint16_t T5VMMap_SymbolHash(const char* s) {
  uint16_t h = 0;
  for (; *s; ++s) h = static_cast<uint16_t>(33u * h + static_cast<uint8_t>(upper(*s)));
  return h;
}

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
  uint32_t s = mapSection(c);
  if (!s || T5Db_Alloc(db, T5TB_MAPHASH) < T5MAP_HEADS) return T5RET_OK;
  uint8_t* h = heads(db);
  std::memset(h, 0, 4 * T5MAP_HEADS);
  uint8_t* items = T5Db_Table(db, T5TB_MAP);
  uint32_t size = itemSize(db);
  uint32_t count = T5Db_Used(db, T5TB_MAP);
  if (count > T5Db_Alloc(db, T5TB_MAP)) count = T5Db_Alloc(db, T5TB_MAP);
  uint8_t* cd = T5Db_Table(db, T5TB_CODE);
  uint32_t stamp = c.d(s + 8);
  bool newMap = UTIL_GetDword(cd + T5CD_MAPSTAMP) != stamp;
  uint32_t d = s + c.w(s);
  uint32_t n = 0;
  for (; n < count && c.has(d, 16); ++n) {
    T5MapItem* it = items + size * n;
    uint32_t off = static_cast<uint32_t>(it - db);
    uint16_t flags = c.w(d + 14);
    UTIL_PutDword(it + T5MAP_DEF, d);
    UTIL_PutDword(it + T5MAP_DATA, dataOffset(db, c, d));
    uint16_t index = c.w(d + 4);
    UTIL_PutDword(it + T5MAP_LOCK, index < T5Db_Alloc(db, T5TB_LOCK)
                                       ? T5Db_TableOffset(db, T5TB_LOCK) + index : 0);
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
    if (len == 0) {
      ++n;
      break;
    }
    d += len;
  }
  UTIL_PutWord(T5Db_Desc(db, T5TB_MAP) + T5DESC_USED, static_cast<uint16_t>(n));
  UTIL_PutWord(T5Db_Desc(db, T5TB_MAP) + T5DESC_COUNT, static_cast<uint16_t>(n));
  UTIL_PutDword(cd + T5CD_MAPSTAMP, stamp);
  return T5RET_OK;
}

int T5VMMap_CanHotRestart(uint8_t* db, const T5CodeImage& c) {
  uint32_t s = mapSection(c);
  if (!s) return 0;
  uint32_t size = (c.w(s + 6) & T5MAPF_VSI) ? T5MAP_ITEM_VSI : T5MAP_ITEM;
  return size != itemSize(db) || c.w(s + 2) != T5Db_Alloc(db, T5TB_MAP) ? 1 : 0;
}

int T5VMMap_HotRestart(uint8_t* db, const T5CodeImage& c) {
  if (T5Db_Alloc(db, T5TB_MAPHASH) >= T5MAP_HEADS) std::memset(heads(db), 0, 4 * T5MAP_HEADS);
  uint32_t s = mapSection(c);
  uint8_t* d = T5Db_Desc(db, T5TB_MAP);
  if (!s) {
    UTIL_PutWord(d + T5DESC_COUNT, 0);
    UTIL_PutWord(d + T5DESC_USED, 0);
    return 0;
  }
  if (T5VMMap_CanHotRestart(db, c)) return 1;
  UTIL_PutWord(d + T5DESC_COUNT, c.w(s + 4));
  UTIL_PutWord(d + T5DESC_USED, c.w(s + 4));
  return T5VMMap_Build(db, c);
}

T5MapItem* T5Map_GetByIndex(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  if (!db || T5Db_Alloc(db, T5TB_MAPHASH) < T5MAP_HEADS) return nullptr;
  uint16_t want = signedForm(type);
  for (T5MapItem* it = at(db, UTIL_GetDword(heads(db) + 4 * (kIndexHeads + (index & 15u)))); it;
       it = at(db, UTIL_GetDword(it + T5MAP_NEXTINDEX)))
    if (c.w(def(it) + 4) == index && signedForm(c.w(def(it) + 2)) == want) return it;
  return nullptr;
}

T5MapItem* T5Map_GetBySymbol(uint8_t* db, const T5CodeImage& c, const char* name) {
  if (!db || !name || T5Db_Alloc(db, T5TB_MAPHASH) < T5MAP_HEADS) return nullptr;
  uint32_t head = kSymbolHeads + T5VMMap_SymbolHash(name) % kSymbolMod;
  for (T5MapItem* it = at(db, UTIL_GetDword(heads(db) + 4 * head)); it;
       it = at(db, UTIL_GetDword(it + T5MAP_NEXTSYMBOL)))
    if (iequal(T5Map_GetSymbol(c, it), name)) return it;
  return nullptr;
}

T5MapItem* T5Map_GetByNumTag(uint8_t* db, const T5CodeImage& c, uint16_t tag) {
  if (!db || T5Db_Alloc(db, T5TB_MAPHASH) < T5MAP_HEADS) return nullptr;
  for (T5MapItem* it = at(db, UTIL_GetDword(heads(db) + 4 * (kTagHeads + (tag & 15u)))); it;
       it = at(db, UTIL_GetDword(it + T5MAP_NEXTTAG)))
    if (c.w(def(it) + 12) == tag) return it;
  return nullptr;
}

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
  if (!db || *position >= T5Db_Used(db, T5TB_MAP)) return nullptr;
  return T5Db_Table(db, T5TB_MAP) + itemSize(db) * (*position)++;
}

int T5Map_CheckPointer(uint8_t* db, const uint8_t* p) {
  uint32_t pos = 0;
  for (T5MapItem* it = T5Map_GetFirst(db, &pos); it; it = T5Map_GetNext(db, &pos))
    if (it == p) return 1;
  return 0;
}

const char* T5Map_GetSymbol(const T5CodeImage& c, const T5MapItem* it) {
  if (!it || !(c.w(def(it) + 14) & T5MAPF_SYMBOL)) return "";
  return reinterpret_cast<const char*>(c.p + def(it) + 16);
}
uint16_t T5Map_GetIndex(const T5CodeImage& c, const T5MapItem* it) { return it ? c.w(def(it) + 4) : 0; }
uint16_t T5Map_GetType(const T5CodeImage& c, const T5MapItem* it) { return it ? c.w(def(it) + 2) : 0; }
uint16_t T5Map_GetDim(const T5CodeImage& c, const T5MapItem* it) {
  if (!it) return 0;
  uint16_t d = c.w(def(it) + 6);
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
    default: return "?";
  }
}

uint8_t* T5Map_GetData(uint8_t* db, const T5MapItem* it) {
  return it ? at(db, UTIL_GetDword(it + T5MAP_DATA)) : nullptr;
}

uint8_t* T5Map_GetVSI(const T5CodeImage& c, T5MapItem* it) {
  if (!it || !(c.w(def(it) + 14) & T5MAPF_VSI)) return nullptr;
  return it + T5MAP_VSI;
}

int T5Map_GetVSIBit(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index, uint32_t bit) {
  if (bit > 63 || !db || itemSize(db) != T5MAP_ITEM_VSI) return 0;
  uint8_t* vsi = T5Map_GetVSI(c, T5Map_GetByIndex(db, c, type, index));
  if (!vsi) return 0;
  uint32_t word = bit >= 32 ? UTIL_GetDword(vsi) : UTIL_GetDword(vsi + 4);
  return (word >> (bit & 31u)) & 1u;
}

namespace {
uint8_t* vsiOf(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  if (!db || itemSize(db) != T5MAP_ITEM_VSI) return nullptr;
  return T5Map_GetVSI(c, T5Map_GetByIndex(db, c, type, index));
}
}  // namespace

void T5Map_SetVSIDate(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index, uint32_t date) {
  if (uint8_t* vsi = vsiOf(db, c, type, index)) UTIL_PutDword(vsi + 8, date);
}

void T5Map_SetVSITime(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index, uint32_t time) {
  if (uint8_t* vsi = vsiOf(db, c, type, index)) UTIL_PutDword(vsi + 12, time);
}

uint32_t T5Map_GetVSIDate(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  uint8_t* vsi = vsiOf(db, c, type, index);
  return vsi ? UTIL_GetDword(vsi + 8) : 0;
}

uint32_t T5Map_GetVSITime(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  uint8_t* vsi = vsiOf(db, c, type, index);
  return vsi ? UTIL_GetDword(vsi + 12) : 0;
}

void T5Map_ResetSetVSIBits(uint8_t* db, const T5CodeImage& c, uint16_t type, uint16_t index) {
  if (uint8_t* vsi = vsiOf(db, c, type, index)) std::memset(vsi, 0, 8);
}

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
  auto be16 = [&](uint32_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
  };
  be16(0, c.w(d + 2));
  uint16_t flags = c.w(d + 14);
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
  while (!it && *p == '.') {
    if (len >= T5MAP_MAXSEGMENT) return nullptr;
    name[len++] = *p++;
    if (!segment()) return nullptr;
    it = T5Map_GetBySymbol(db, c, name);
  }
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
  if (type) *type = t;
  if (typeName) *typeName = T5Map_GetTypeName(c, it);
  uint16_t dim = T5Map_GetDim(c, it);
  if (t == T5C_COMPLEX) {
    uint32_t typeRec = c.d(T5Map_GetTypeInfoOffset(c, it) + 4);
    return parseComplex(db, c, p, data, typeRec, type, typeName);
  }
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
  if (t == T5C_STRING) return T5Db_String(db, T5Map_GetIndex(c, it) + n);
  return data ? data + n * elementSize(t) : nullptr;
}
