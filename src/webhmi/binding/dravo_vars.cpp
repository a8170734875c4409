// Register addresses and the variable registry of the web side.
#include "webhmi/binding/dravo_vars.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "data/fld.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_map.h"
#include "ladder/ladder.h"
#include "platform/platform.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_results.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_subscription.h"

// The position in this table is the DRAVO_DT_ code itself: the register parser takes the index of
// the matching name as the data type and then indexes RegDataLength with it, so both tables must
// keep the same order.
const char* const RegDataTypeName[DRAVO_DT_TYPES] = {"INT32",   "INT16",   "INT8", "UINT32", "UINT16", "UINT8",
                                                     "FLOAT32", "LREAL64", "CHAR", "BOOL",   "TIME"};
// Widths in bits. For CHAR the register parser replaces the 8 with the character count, so an
// item's size means characters for CHAR and bits for the other types.
const uint8_t RegDataLength[DRAVO_DT_TYPES] = {32, 16, 8, 32, 16, 8, 32, 64, 8, 1, 48};

namespace {

constexpr int kFields = 5;
constexpr int kIecTextMax = 254;
// Twice as many slots as items, so an empty slot is always left and the probe loops below come to
// an end.
constexpr int kHashSlots = 2 * DRAVO_VARIABLES;
// An IEC address is packed into one 32-bit word: the two top bits mark the form, bit 29 the
// complex segment, bits 26 to 28 the area, the bit number starts at bit 20 and the index fills the
// low end. Element 5 of the 16-bit area with bit 3 gives 0xC0000000 + 0x04000000 + 0x00300000 + 5
// = 0xC4300005.
constexpr uint32_t kIecForm = 0xC0000000u;
constexpr uint32_t kComplexBit = 1u << 29;
constexpr uint32_t kAreaShift = 26;
constexpr uint32_t kBitShift = 20;
constexpr int kIecBitLimit = 16;
constexpr PlcRegAddr kUserScreenRegister = 3072;  // system register 1
constexpr double kTimeLimit = 281474976710656.0;  // 2^48
constexpr int kLrealText = 130;
constexpr uint8_t kFldLreal = 15, kLrealLength = 20, kLrealDecimals = 19;

// These values go into the three area bits of the packed address, so they must stay below 8.
enum IecArea : uint32_t { A8 = 0, A16 = 1, A32 = 2, A64 = 3, ASTRING = 4, ATIME = 5, ABOOL = 6 };

// Item storage; a null address marks a free slot. Items never move, because their pointers are
// handed out as subscription handles and are kept in g_pairs.
DravoVariableItem g_items[DRAVO_VARIABLES];
int g_itemCount;
// Where the search for a free slot starts, one past the slot given out last.
int g_nextFree;
// One registered address with its own copy of the text. The pairs lie without gaps in g_pairs so
// that the polling pass can step through them by index.
struct Pair {
  char* text;
  DravoVariableItem* item;
};
Pair g_pairs[DRAVO_VARIABLES];
int g_pairCount;
// Index of the pair the next polling call looks at.
int g_roundRobin;
// Address text -> item (index + 1), linear probing.
int16_t g_hash[kHashSlots];

// 32-bit FNV-1a over the bytes up to the terminating zero.
uint32_t hashOf(const char* t) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); *p; ++p) h = (h ^ *p) * 16777619u;
  return h;
}

// Gives the slot that holds text or, when it is not registered, the empty slot where its probe
// chain ends. Lookup, insertion and removal all rest on this double meaning and test g_hash[s] to
// tell the two apart.
int slotOf(const char* text) {
  int s = static_cast<int>(hashOf(text) % kHashSlots);
  while (g_hash[s]) {
    if (std::strcmp(g_items[g_hash[s] - 1].address, text) == 0) return s;
    s = (s + 1) % kHashSlots;
  }
  return s;
}

// Stores the item index plus one, since 0 means an empty slot. The item's address must already be
// set, as later probes compare against it.
void hashInsert(DravoVariableItem* item) { g_hash[slotOf(item->address)] = static_cast<int16_t>(item - g_items + 1); }

// Backward-shift deletion keeps every probe chain whole.
void hashRemove(const char* text) {
  // The probe compares with the address text inside the item, so an entry has to be removed before
  // its item is cleared.
  int s = slotOf(text);
  if (!g_hash[s]) return;
  g_hash[s] = 0;
  for (int j = (s + 1) % kHashSlots; g_hash[j]; j = (j + 1) % kHashSlots) {
    int home = static_cast<int>(hashOf(g_items[g_hash[j] - 1].address) % kHashSlots);
    // True when the entry's home slot lies cyclically after the hole and up to j; a probe for it
    // never crosses the hole, so it stays. With the hole at 5 and an entry at 7, home 6 stays,
    // while home 4 or 5 moves into the hole, and slot 7 becomes the new hole. The second half
    // covers a chain that wraps past the table's end.
    bool between = s <= j ? (home > s && home <= j) : (home > s || home <= j);
    if (between) continue;
    g_hash[s] = g_hash[j];
    g_hash[j] = 0;
    s = j;
  }
}

// A decimal number as the controller's 32-bit strtol reads it.
int32_t long32(const char* text) {
  errno = 0;
  // Text without a number gives 0, and a number out of range is held at the nearest limit:
  // "5000000000" becomes 2147483647.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// An integer value text for a register of `width` bits, read by strtol's
// rules (it ends at the first character that is no digit). Refused when it
// holds no number or one beyond what the width holds read signed or
// unsigned (-32768 to 65535 for 16 bits): that would write 0 or a wrapped
// value and answer success.
bool integerValue(const char* text, uint32_t width, uint32_t* out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return false;
  // For 8 bits the range is -128 to 255. A negative value leaves here sign-extended to 32 bits,
  // "-1" as 0xFFFFFFFF, and the caller masks it to the register's width. When refused, out is left
  // as it was.
  const long long low = -(1ll << (width - 1)), high = (1ll << width) - 1;
  if (v < low || v > high) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A floating-point value text as strtod reads it; refused when it holds no
// number, or one that is not finite ("nan", "inf", one that a float rounds
// to infinity when `single`). A text of the largest float as it is read back
// ("3.402823466385289e+38", a little above FLT_MAX) rounds to FLT_MAX.
bool realValue(const char* text, bool single, double* out) {
  // Doubles from FLT_MAX plus half its last place up round to infinity.
  static const double kFloatRounds = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  char* end = nullptr;
  double d = std::strtod(text, &end);
  if (end == text || !std::isfinite(d)) return false;
  // A value just above FLT_MAX passes here, so the caller must clamp it before converting it to
  // float.
  if (single && std::fabs(d) >= kFloatRounds) return false;
  *out = d;
  return true;
}

// The returned position doubles as the type code, for register types as well as data types; -1
// means no match.
int indexOf(const char* const* names, int n, const char* text) {
  for (int i = 0; i < n; ++i)
    if (std::strcmp(names[i], text) == 0) return i;
  return -1;
}

// Splits the text at "_" into register type, number, bit, data type and, for CHAR, the character
// count. The item is filled in at the very end, so a refused text leaves it untouched.
bool parseRegisterForm(const char* text, DravoVariableItem* it) {
  char work[DRAVO_ADDRESS_ROOM];
  if (std::strlen(text) >= sizeof work) return false;
  std::strcpy(work, text);
  char* fields[kFields] = {};
  int n = 0;
  char* save = nullptr;
  // strtok_r skips empty fields, so doubled underscores count as one, and whatever follows the
  // fifth field is ignored.
  for (char* f = strtok_r(work, "_", &save); f && n < kFields; f = strtok_r(nullptr, "_", &save)) fields[n++] = f;
  if (n < 4) return false;
  int type = indexOf(RegTypeNames, DRAVO_REF_TYPES, fields[0]);
  if (type < 0) return false;
  // Without RegTokLen_16b the T and M types stand for ET and EM. This has to come before the
  // address and the area end are worked out, since both depend on the type.
  if (!RegTokLen_16b && type == DRAVO_REF_T) type = DRAVO_REF_ET;
  if (!RegTokLen_16b && type == DRAVO_REF_M) type = DRAVO_REF_EM;
  int32_t number = long32(fields[1]);
  int32_t bit = long32(fields[2]);
  int dt = indexOf(RegDataTypeName, DRAVO_DT_TYPES, fields[3]);
  if (dt < 0) return false;
  uint16_t size = RegDataLength[dt];
  if (dt == DRAVO_DT_CHAR) {
    if (n < 5) return false;
    int32_t chars = long32(fields[4]);
    if (chars < 1 || chars > DRAVO_CHAR_MAX) return false;
    size = static_cast<uint16_t>(chars);
  }
  PlcRegAddr address = 0;
  if (!EtnRdsPlcReg_Adr(&address, type, number, 1)) return false;
  bool wordType = type == DRAVO_REF_SR || type == DRAVO_REF_AI || type == DRAVO_REF_AQ || type == DRAVO_REF_R;
  // The comparison relies on the six integer types standing first in RegDataTypeName.
  bool bitType = dt <= DRAVO_DT_UINT8 || dt == DRAVO_DT_BOOL;
  if (bit != 0 && wordType && bitType) {
    // Only a bit of the register itself: 1..16 (0 is the register).
    if (bit < 0 || bit > 16) return false;
    // Bits count from 1: bit 1 leaves the address as it is, bit 16 adds 15.
    address += static_cast<uint32_t>(bit - 1);
  }
  // A value that runs past its area's last register would read and write
  // bits of the area behind it (R 50,240 as INT32 takes ET 1 to 16).
  const uint32_t bits = dt == DRAVO_DT_CHAR ? size * 8u : size;
  // Added in 64 bits so that an address near the top of the 32-bit range cannot wrap round and
  // pass the test.
  if (static_cast<uint64_t>(address) + bits > dravo_reg_area_end(type, number)) return false;
  it->regNumber = number;
  it->regAddress = address;
  it->regType = static_cast<uint8_t>(type);
  it->bit = static_cast<uint8_t>(bit >= 0 && bit <= 255 ? bit : 0);
  it->dataType = static_cast<uint8_t>(dt);
  it->size = size;
  return true;
}

// The last marker ("@" or ".") of text that is followed by a digit: its
// number, the text cut there. -1 when there is none.
long cutSuffix(char* text, char marker) {
  // Looks at the last marker alone. "Tag.3" gives 3 and leaves "Tag"; "Pump.Speed" gives -1 and
  // stays whole, because a letter follows the dot.
  char* m = std::strrchr(text, marker);
  if (!m || m[1] < '0' || m[1] > '9') return -1;
  long v = std::strtol(m + 1, nullptr, 10);
  *m = 0;
  return v;
}

// Picks the storage area and the web data type separately, as types of one width share an area:
// DINT, UDINT and REAL all lie in A32 but are shown differently.
bool iecArea(uint16_t type, uint32_t* area, uint8_t* dataType) {
  switch (type) {
    case T5C_BOOL: *area = ABOOL; *dataType = DRAVO_DT_BOOL; return true;
    case T5C_SINT: *area = A8; *dataType = DRAVO_DT_INT8; return true;
    case T5C_USINT: *area = A8; *dataType = DRAVO_DT_UINT8; return true;
    case T5C_INT: *area = A16; *dataType = DRAVO_DT_INT16; return true;
    case T5C_UINT: *area = A16; *dataType = DRAVO_DT_UINT16; return true;
    case T5C_DINT: *area = A32; *dataType = DRAVO_DT_INT32; return true;
    case T5C_REAL: *area = A32; *dataType = DRAVO_DT_FLOAT32; return true;
    case T5C_UDINT: *area = A32; *dataType = DRAVO_DT_UINT32; return true;
    case T5C_LREAL: *area = A64; *dataType = DRAVO_DT_LREAL64; return true;
    case T5C_STRING: *area = ASTRING; *dataType = DRAVO_DT_CHAR; return true;
    case T5C_TIME: *area = ATIME; *dataType = DRAVO_DT_TIME; return true;
    default: return false;  // LINT, ULINT and others have no web form
  }
}

// Index of a variable's data within its area (bytes in the complex segment).
bool iecIndex(uint8_t* p, uint32_t area, bool complex, uint32_t* index) {
  auto within = [&](int table, uint32_t width, uint32_t count) {
    uint8_t* base = T5Db_Table(pDB, table);
    // The pointer must lie inside the table and exactly on an element. With 4-byte elements, base
    // + 12 is index 3, while base + 13 is refused.
    if (p < base || p >= base + static_cast<size_t>(count) * width || (p - base) % width) return false;
    *index = static_cast<uint32_t>((p - base) / width);
    return true;
  };
  // The caller has already set the index to the byte offset in the complex segment, so there is
  // nothing to look up.
  if (complex) return true;
  switch (area) {
    case A8: case ABOOL: return within(T5TB_DATA8, 1, T5Db_Alloc(pDB, T5TB_DATA8));
    case A16: return within(T5TB_DATA16, 2, T5Db_Alloc(pDB, T5TB_DATA16));
    case A32: return within(T5TB_DATA32, 4, T5Db_Alloc(pDB, T5TB_DATA32));
    case A64: return within(T5TB_DATA64, 8, T5Db_Alloc(pDB, T5TB_DATA64));
    case ATIME: return within(T5TB_TIME, 4, T5Db_Alloc(pDB, T5TB_TIME));
    case ASTRING:
      // Strings are found by comparing pointers, from entry 1 on. The pointer may be that of the
      // entry itself or lie two bytes into it.
      for (uint32_t i = 1; i < T5Db_Alloc(pDB, T5TB_STRING); ++i) {
        uint8_t* e = T5Db_String(pDB, i);
        if (e && (e == p || e + 2 == p)) {
          *index = i;
          return true;
        }
      }
      return false;
    default: return false;
  }
}

// Takes a symbol with an optional ".bit" and an optional "@count" behind it. Both suffixes are cut
// off before the symbol is resolved, and together with the variable's type they decide the data
// type and size of the item. The storage lock must be held, since the result points into the
// running database.
bool parseIecForm(const char* text, DravoVariableItem* it) {
  if (std::strlen(text) > kIecTextMax) return false;
  char symbol[kIecTextMax + 1];
  std::strcpy(symbol, text);
  // "@" has to be cut first: "Word.3@4" gives count 4, then bit 3, then the symbol "Word". Cutting
  // at the dot first would throw the count away with the rest of the text.
  long count = cutSuffix(symbol, '@');
  long bit = cutSuffix(symbol, '.');
  // A missing suffix is -1, so a count of 0 was really written and is refused; bits run from 0 to
  // 15.
  if (bit >= kIecBitLimit || count == 0) return false;
  uint16_t type = 0;
  uint8_t* p = T5VmSyb_ParseSingle(pDB, pCode, symbol, &type);
  if (!p) return false;
  uint32_t area = 0;
  uint8_t dt = 0;
  if (!iecArea(type, &area, &dt)) return false;
  uint8_t* seg = T5Db_Table(pDB, T5TB_CTSEG);
  uint32_t segSize = T5Db_TableSize(pDB, T5TB_CTSEG);
  // A variable inside this segment is addressed by byte offset instead of by element index.
  bool complex = seg && p >= seg && p < seg + segSize;
  uint32_t index = complex ? static_cast<uint32_t>(p - seg) : 0;
  if (!iecIndex(p, area, complex, &index)) return false;
  uint32_t size;
  // With a bit suffix the item is a run of bits starting there, one bit when no count is given and
  // 64 at most, as the held value has 64 bits.
  if (bit >= 0) {
    dt = DRAVO_DT_BOOL;
    size = count > 0 ? static_cast<uint32_t>(count) : 1;
    if (size > 64) return false;
  } else if (count > 0) {
    if (type == T5C_BOOL) {
      // For a BOOL the count is a number of bits, and the result takes the web type of that width,
      // so "@16" reads as UINT16.
      switch (count) {
        case 1: break;
        case 8: dt = DRAVO_DT_UINT8; break;
        case 16: dt = DRAVO_DT_UINT16; break;
        case 32: dt = DRAVO_DT_UINT32; break;
        case 64: dt = DRAVO_DT_LREAL64; break;
        default: return false;
      }
      size = static_cast<uint32_t>(count);
    } else if (type == T5C_SINT || type == T5C_USINT || type == T5C_STRING) {
      // Here the count is a number of characters and goes into the size unchanged.
      if (count > DRAVO_CHAR_MAX) return false;
      dt = DRAVO_DT_CHAR;
      size = static_cast<uint32_t>(count);
    } else {
      // For the remaining types the count is in bytes: "@4" gives a size of 32 bits while the data
      // type stays that of the variable.
      if (count > 8) return false;  // the value holds 8 bytes
      size = 8u * static_cast<uint32_t>(count);
    }
  } else {
    switch (area) {
      case ABOOL: size = 1; break;
      case A8: size = 8; break;
      case A16: size = 16; break;
      case A32: case ATIME: size = 32; break;
      case A64: size = 64; break;
      default: {
        // A string without a count takes its size in characters from the first byte of its entry;
        // zero or more than DRAVO_CHAR_MAX is refused.
        uint8_t* e = T5Db_String(pDB, index);
        size = e ? e[0] : 0;
        if (size == 0 || size > DRAVO_CHAR_MAX) return false;
        break;
      }
    }
  }
  it->regNumber = 0;
  it->regAddress = kIecForm | (complex ? kComplexBit : 0) | area << kAreaShift |
                   static_cast<uint32_t>(bit > 0 ? bit : 0) << kBitShift | index;
  it->regType = 0;
  it->bit = static_cast<uint8_t>(bit > 0 ? bit : 0);
  it->dataType = dt;
  it->size = static_cast<uint16_t>(size);
  return true;
}

// With the storage lock held: an IEC name looked up in the whole database
// that runs now.
bool lookUpIec(const char* text, DravoVariableItem* it) {
  if (!Corvane_DbWhole() || !parseIecForm(text, it)) return false;
  // The generation is stored with the result so that currentIec can tell later whether the packed
  // address still belongs to the running database.
  it->iec = it->found = true;
  it->generation = Corvane_DbGeneration();
  return true;
}

// With the storage lock held: the item's IEC name in the database that runs
// now, looked up again when that is not the one it was looked up in (an
// address of another application's database names another variable or
// none). False when no variable holds the name now.
bool currentIec(DravoVariableItem* it) {
  if (!PlcReg_IecBound() || !Corvane_DbWhole()) return false;
  // Within one generation the earlier result stands, a failed one included, so a missing name is
  // not searched again at each poll but as soon as the database changes.
  if (it->generation == Corvane_DbGeneration()) return it->found;
  // Looked up into a scratch item so that the old type and size can still be compared, and the
  // held value and subscription are kept.
  DravoVariableItem now{};
  it->found = lookUpIec(it->address, &now);
  it->generation = Corvane_DbGeneration();
  if (!it->found) return false;
  if (now.dataType != it->dataType || now.size != it->size) {
    // Another type or size: the value held is no value of it.
    it->raw = 0;
    // The text buffer must always have room for size + 1 characters, so it is replaced before the
    // new size is stored. If memory runs out, the item counts as not found for this generation.
    if (now.dataType == DRAVO_DT_CHAR) {
      char* text = static_cast<char*>(std::calloc(now.size + 1u, 1));
      if (!text) return it->found = false;
      std::free(it->text);
      it->text = text;
    }
  }
  it->regNumber = now.regNumber;
  it->regAddress = now.regAddress;
  it->regType = now.regType;
  it->bit = now.bit;
  it->dataType = now.dataType;
  it->size = now.size;
  return true;
}

// The storage lock for an item of the IEC form: its name is looked up and
// its variable used under one hold.
using IecHold = std::optional<PLAT_NoSliceLock<std::mutex>>;
// Register items take no lock. The hold belongs to the caller and must live from currentIec until
// the value has been read or written, or the address could go stale in between.
void holdFor(const DravoVariableItem* it, IecHold& hold) {
  if (it->iec) hold.emplace(PlcReg_IecStorageLock());
}

// The item's value read and written (the IEC form with the hold taken):
// false when the variable refused.
bool getValue(const DravoVariableItem* it, void* dst, uint32_t bits) {
  if (!it->iec) return PlcReg_Get(dst, it->regAddress, bits) != 0;
  // The Held calls rely on the lock that holdFor took.
  return PlcReg_IecGetHeld(dst, it->regAddress, bits) != 0;
}
bool setValue(const DravoVariableItem* it, const void* src, uint32_t bits) {
  if (!it->iec) return PlcReg_Set(it->regAddress, src, bits) != 0;
  return PlcReg_IecSetHeld(it->regAddress, src, bits) != 0;
}

DravoTimestamp nowStamp() { return DravoTimestamp{dravo_controller_now(), 0}; }

uint32_t bitsOf(const DravoVariableItem* it) { return it->dataType == DRAVO_DT_CHAR ? it->size * 8u : it->size; }

// Frees the item's texts and makes its slot free again by leaving the address null.
void clearItem(DravoVariableItem* it) {
  std::free(it->address);
  std::free(it->text);
  *it = DravoVariableItem{};
}

// Registration undone (the address was refused).
void unregister(DravoVariableItem* it) {
  // The order matters: the pair and the hash entry are both found through the item's address text,
  // which clearItem frees at the end.
  int pair = dravo_get_variable_pointer_list_index(it->address);
  hashRemove(it->address);
  if (pair >= 0) {
    std::free(g_pairs[pair].text);
    // Closes the gap so that the pairs stay dense: with 5 pairs, removing index 1 moves 5 - 1 - 1
    // = 3 of them down.
    std::memmove(&g_pairs[pair], &g_pairs[pair + 1], sizeof(Pair) * static_cast<size_t>(g_pairCount - pair - 1));
    g_pairs[--g_pairCount] = Pair{};
  }
  clearItem(it);
  --g_itemCount;
}

void takeText(DravoVariableItem* it, const char* text) {
  std::strncpy(it->text, text, it->size);
  it->text[it->size] = 0;
}

}  // namespace

int dravo_parse_parameterized_variable(const char* address, DravoVariableItem* item) {
  if (!address || !item) return 0;
  bool iec = false;
  bool parsed = false;
  {
    // The symbol is looked up in the running database and code, which the
    // control thread builds, releases or replaces only under this lock.
    PLAT_NoSliceLock<std::mutex> hold(PlcReg_IecStorageLock());
    iec = PlcReg_IecBound();
    // While an IEC database is bound, a plain text is an IEC name and a leading "@" marks the
    // register form. Without one, the whole text is read as the register form.
    if (iec && address[0] != '@') parsed = lookUpIec(address, item);
  }
  if (iec && address[0] != '@') return parsed ? 1 : 0;
  item->iec = false;
  return parseRegisterForm(iec ? address + 1 : address, item) ? 1 : 0;
}

// ---- Registry ----

int dravo_get_variable_pointer_list_index(const char* text) {
  // Walks the dense list to get a position, which unregister needs for closing the gap; a lookup
  // of the item itself goes through the hash.
  for (int i = 0; i < g_pairCount; ++i)
    if (g_pairs[i].text && std::strcmp(g_pairs[i].text, text) == 0) return i;
  return -1;
}

int dravo_set_variable_pointer_list_index(const char* text) {
  int i = dravo_get_variable_pointer_list_index(text);
  // A new text gets the position just behind the last pair, or -1 when the list is full; nothing
  // is stored yet.
  return i >= 0 ? i : (g_pairCount < DRAVO_VARIABLES ? g_pairCount : -1);
}

DravoVariableItem* dravo_register_in_variable_list(const char* text) {
  if (g_itemCount >= DRAVO_VARIABLES) return nullptr;
  // Starts behind the slot given out last, so a slot just freed is usually not reused at once.
  for (int k = 0; k < DRAVO_VARIABLES; ++k) {
    int i = (g_nextFree + k) % DRAVO_VARIABLES;
    if (g_items[i].address) continue;
    g_items[i] = DravoVariableItem{};
    g_items[i].address = strdup(text);
    if (!g_items[i].address) return nullptr;
    g_nextFree = (i + 1) % DRAVO_VARIABLES;
    ++g_itemCount;
    return &g_items[i];
  }
  return nullptr;
}

DravoVariableItem* dravo_register_in_variable_pointer_list(const char* text, int) {
  // A text already registered gives back its existing item, so an address never has two items.
  if (DravoVariableItem* found = dravo_find_variable(text)) return found;
  int pair = dravo_set_variable_pointer_list_index(text);
  if (pair < 0) return nullptr;
  DravoVariableItem* it = dravo_register_in_variable_list(text);
  if (!it) return nullptr;
  g_pairs[pair].text = strdup(text);
  g_pairs[pair].item = it;
  // Undone by hand, because neither the hash nor the pair count has taken the item in yet.
  if (!g_pairs[pair].text) {
    g_pairs[pair] = Pair{};
    clearItem(it);
    --g_itemCount;
    return nullptr;
  }
  ++g_pairCount;
  // Comes last, when the item holds its address, as the hash is computed from it.
  hashInsert(it);
  return it;
}

DravoVariableItem* dravo_find_variable(const char* text) {
  if (!text || !text[0]) return nullptr;
  int s = slotOf(text);
  return g_hash[s] ? &g_items[g_hash[s] - 1] : nullptr;
}

int dravo_variable_count() { return g_itemCount; }

void dravo_variables_reset() {
  // Frees the texts of all slots; handles given out earlier then point to empty items, which
  // unsubscribing ignores.
  for (DravoVariableItem& it : g_items) clearItem(&it);
  for (Pair& p : g_pairs) {
    std::free(p.text);
    p = Pair{};
  }
  std::memset(g_hash, 0, sizeof g_hash);
  g_itemCount = g_pairCount = g_nextFree = g_roundRobin = 0;
}

// ---- Values ----

int dravo_check_updated_variable_value(DravoVariableItem* it) {
  // Reads the variable and compares it with the value held: 1 when it changed and was stored, 0
  // when it is the same, -1 when there is no value to give. Time stamp and notification are left
  // to the caller.
  IecHold hold;
  holdFor(it, hold);
  if (it->iec && !currentIec(it)) return -1;
  // A variable that refuses the read (an IEC name) has no value to answer.
  auto get = [&](void* dst, uint32_t bits) { return getValue(it, dst, bits) || !it->iec; };
  switch (it->dataType) {
    case DRAVO_DT_CHAR: {
      char buf[DRAVO_CHAR_MAX + 1] = {};
      if (!get(buf, bitsOf(it))) return -1;
      buf[it->size] = 0;
      // Converted before comparing, since the held text was converted too; otherwise a character
      // changed by the conversion would count as a new value at each poll.
      ConvertToAscii(buf);
      if (!it->text || std::strcmp(buf, it->text) == 0) return 0;
      takeText(it, buf);
      return 1;
    }
    case DRAVO_DT_TIME: {
      uint64_t raw = 0;
      if (!get(&raw, it->size)) return -1;
      // TIME is held as the bits of a double, the form in which it is sent. A double has 53 bits
      // of precision, so 48-bit values are exact.
      double d = static_cast<double>(raw), old;
      std::memcpy(&old, &it->raw, sizeof old);
      if (d == old) return 0;
      std::memcpy(&it->raw, &d, sizeof d);
      return 1;
    }
    case DRAVO_DT_FLOAT32: {
      float f = 0, old;
      if (!get(&f, it->size)) return -1;
      std::memcpy(&old, &it->raw, sizeof old);
      // A NaN compares unequal even to itself, so it is reported as changed at each read.
      if (!std::isnan(f) && f == old) return 0;
      // The float fills half of raw; clearing first keeps old bits out of the other half.
      it->raw = 0;
      std::memcpy(&it->raw, &f, sizeof f);
      return 1;
    }
    case DRAVO_DT_LREAL64: {
      double d = 0, old;
      if (!get(&d, it->size)) return -1;
      std::memcpy(&old, &it->raw, sizeof old);
      if (!std::isnan(d) && d == old) return 0;
      std::memcpy(&it->raw, &d, sizeof d);
      return 1;
    }
    case DRAVO_DT_INT16: {
      uint16_t v = 0;
      // An IEC count can make the size larger than 16 bits, and the read must not run past the two
      // bytes of v.
      if (!get(&v, it->size > 16 ? 16 : it->size)) return -1;
      if (v == static_cast<uint16_t>(it->raw)) return 0;
      it->raw = v;
      return 1;
    }
    case DRAVO_DT_INT8:
    case DRAVO_DT_BOOL: {
      uint8_t v = 0;
      // Limited for the same reason: an IEC bit run may be up to 64 bits long, but v has room for
      // 8.
      if (!get(&v, it->size > 8 ? 8 : it->size)) return -1;
      if (v == static_cast<uint8_t>(it->raw)) return 0;
      it->raw = v;
      return 1;
    }
    case DRAVO_DT_INT32:
    case DRAVO_DT_UINT32:
    case DRAVO_DT_UINT16:
    case DRAVO_DT_UINT8: {
      uint64_t v = 0;
      if (!get(&v, it->size)) return -1;
      if (it->size <= 32) v &= 0xFFFFFFFFull;
      if (v == it->raw) return 0;
      it->raw = v;
      return 1;
    }
    default: return 0;
  }
}

void dravo_fill_variable_value(DravoVariableItem* it, DravoValue* v) {
  // The text of an LREAL lives in this one buffer, so a filled value must be used before the next
  // LREAL is filled in. A CHAR value likewise points into the item's own text.
  static char lrealText[kLrealText];
  *v = DravoValue{};
  switch (it->dataType) {
    case DRAVO_DT_INT32: v->type = DRAVO_DV_INT32; v->v.i32 = static_cast<int32_t>(it->raw); break;
    // raw holds the register bits without a sign, so the narrow cast restores it: 0xFFFF becomes
    // -1.
    case DRAVO_DT_INT16: v->type = DRAVO_DV_INT32; v->v.i32 = static_cast<int16_t>(it->raw); break;
    case DRAVO_DT_INT8: v->type = DRAVO_DV_INT32; v->v.i32 = static_cast<int8_t>(it->raw); break;
    case DRAVO_DT_UINT32:
    case DRAVO_DT_UINT16:
    case DRAVO_DT_UINT8: v->type = DRAVO_DV_UINT32; v->v.u32 = static_cast<uint32_t>(it->raw); break;
    case DRAVO_DT_FLOAT32: v->type = DRAVO_DV_FLOAT; std::memcpy(&v->v.f, &it->raw, sizeof v->v.f); break;
    // A run of several bits counts as true when at least one of the held bits is set.
    case DRAVO_DT_BOOL: v->type = DRAVO_DV_BOOL; v->v.b = static_cast<uint8_t>(it->raw ? 1 : 0); break;
    case DRAVO_DT_TIME: v->type = DRAVO_DV_DOUBLE; std::memcpy(&v->v.d, &it->raw, sizeof v->v.d); break;
    case DRAVO_DT_CHAR: v->type = DRAVO_DV_STRING; v->v.s = it->text ? it->text : ""; break;
    case DRAVO_DT_LREAL64: {
      double d;
      std::memcpy(&d, &it->raw, sizeof d);
      FldDesc f{};
      f.type = kFldLreal;
      f.len = kLrealLength;
      f.decimals = kLrealDecimals;
      f.text = lrealText;
      f.textSize = sizeof lrealText;
      lrealText[0] = 0;
      LrealToStr(&f, d, 0);
      v->type = DRAVO_DV_STRING;
      v->v.s = lrealText;
      break;
    }
    default: break;
  }
}

void dravo_notify_variable(DravoVariableItem* it, const DravoValue* value) {
  // Time and status come from the item, so a notification carries the outcome of the last write.
  dravo_data_notify(it->item, value, it->time, it->status, nullptr, nullptr);
}

namespace {
void notifyCurrent(DravoVariableItem* it) {
  DravoValue v;
  dravo_fill_variable_value(it, &v);
  dravo_notify_variable(it, &v);
}
}  // namespace

// ---- Data callbacks ----

void dravo_subscribe_data_cb(DravoSubscriptionItem* item, const DravoAuthRecord*, const char* address,
                             void** handle, int* notifying, int* error) {
  *error = DRAVO_ERR_ADDRESS;
  // The error is preset to a bad address, so the early returns below need not set it.
  if (!address || !address[0] || std::strlen(address) >= DRAVO_ADDRESS_ROOM) return;
  // Registered before the address is checked, so each refusal further down has to unregister the
  // item again.
  DravoVariableItem* it = dravo_register_in_variable_pointer_list(address, 0);
  if (!it) return;
  // Parsed apart from the item, so that its address text and held value are not disturbed.
  DravoVariableItem parsed{};
  if (!dravo_parse_parameterized_variable(address, &parsed)) {
    unregister(it);
    return;
  }
  it->regNumber = parsed.regNumber;
  it->regAddress = parsed.regAddress;
  it->regType = parsed.regType;
  it->bit = parsed.bit;
  it->dataType = parsed.dataType;
  it->size = parsed.size;
  it->iec = parsed.iec;
  it->found = parsed.found;
  it->generation = parsed.generation;
  it->item = item;
  // Must exist before the first read below, which stores no text for an item without a buffer.
  if (it->dataType == DRAVO_DT_CHAR && !it->text) {
    it->text = static_cast<char*>(std::calloc(it->size + 1u, 1));
    if (!it->text) {
      unregister(it);
      *error = DRAVO_ERR_MEMORY;
      return;
    }
  }
  // The application went meanwhile, and the name with it.
  if (dravo_check_updated_variable_value(it) < 0) {
    unregister(it);
    return;
  }
  *handle = it;
  *notifying = 1;
  *error = 0;
  it->time = nowStamp();
  // Sent whether or not the first read found a change, so the subscriber has a value at once, even
  // a zero that equals the fresh item's.
  notifyCurrent(it);
}

void dravo_unsubscribe_data_cb(void* handle, int* error) {
  *error = 0;
  auto* it = static_cast<DravoVariableItem*>(handle);
  // An item already cleared has no address, so unsubscribing the same handle twice does nothing
  // the second time.
  if (!it || !it->address || dravo_get_variable_pointer_list_index(it->address) < 0) return;
  unregister(it);
}

void dravo_read_data_simple_cb(DravoResultContext* ctx, const DravoAuthRecord*, const char* address) {
  // Answers subscribed addresses; any other text gets an address error.
  DravoVariableItem* it = dravo_find_variable(address);
  if (!it) {
    dravo_data_read_return(ctx, nullptr, nullptr, 0, nullptr, nullptr, DRAVO_ERR_ADDRESS);
    return;
  }
  const int changed = dravo_check_updated_variable_value(it);
  if (changed < 0) {
    dravo_data_read_return(ctx, nullptr, nullptr, 0, nullptr, nullptr, DRAVO_ERR_ADDRESS);
    return;
  }
  // The time stamp tells when the value last changed, not when it was read.
  if (changed) it->time = nowStamp();
  DravoValue v;
  dravo_fill_variable_value(it, &v);
  dravo_data_read_return(ctx, &v, &it->time, it->status, nullptr, nullptr, 0);
}

void dravo_read_data_multi_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* const* addresses) {
  // Once an item did not fit (304) the answer ends there: an item for a later
  // address would stand in the place of the one left out.
  for (int i = 0; addresses && addresses[i] && ctx->result != DRAVO_ERR_OVERFLOW; ++i)
    dravo_read_data_simple_cb(ctx, user, addresses[i]);
}

void dravo_write_data_simple_cb(DravoResultContext* ctx, const DravoAuthRecord*, const char* address,
                                const char* value, uint32_t length) {
  // A write to this address is answered with success and touches no variable.
  if (address && std::strcmp(address, DRAVO_KEEP_ALIVE) == 0) {
    dravo_data_write_return(ctx, 0);
    return;
  }
  DravoVariableItem* it = dravo_find_variable(address);
  if (!it) {
    dravo_data_write_return(ctx, DRAVO_ERR_ADDRESS);
    return;
  }
  if (!value) value = "";
  // Held from the name lookup to the end of the write, so that the database cannot be replaced
  // between the two.
  IecHold hold;
  holdFor(it, hold);
  if (it->iec && !currentIec(it)) {
    hold.reset();
    dravo_data_write_return(ctx, DRAVO_ERR_ADDRESS);
    return;
  }
  uint64_t raw = 0;   // bytes written to the register
  uint64_t keep = 0;  // what the item holds afterwards
  int32_t status = 0;
  // Filled with zeros because the full size is written: "AB" into a CHAR of 6 also clears the four
  // characters behind it.
  char text[DRAVO_CHAR_MAX + 1] = {};
  switch (it->dataType) {
    case DRAVO_DT_INT32: case DRAVO_DT_INT16: case DRAVO_DT_INT8:
    case DRAVO_DT_UINT32: case DRAVO_DT_UINT16: case DRAVO_DT_UINT8: {
      uint32_t v = 0;
      if (!integerValue(value, RegDataLength[it->dataType], &v)) status = DRAVO_ERR_INVALID_DATA;
      // Cuts off the sign extension: "-1" for INT16 arrives as 0xFFFFFFFF and is kept as 0xFFFF,
      // just as the next poll reads it, so the poll sees no change.
      raw = RegDataLength[it->dataType] == 32 ? v : RegDataLength[it->dataType] == 16 ? (v & 0xFFFFu) : (v & 0xFFu);
      break;
    }
    case DRAVO_DT_FLOAT32: {
      double d = 0;
      if (!realValue(value, true, &d)) status = DRAVO_ERR_INVALID_DATA;
      // Within the rounding margin above FLT_MAX the value is FLT_MAX.
      float f = static_cast<float>(std::clamp(d, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
      // The float's bytes go to the start of raw, where the register write and the later
      // comparison both take them from.
      std::memcpy(&raw, &f, sizeof f);
      break;
    }
    case DRAVO_DT_LREAL64: {
      double d = 0;
      if (!realValue(value, false, &d)) status = DRAVO_ERR_INVALID_DATA;
      std::memcpy(&raw, &d, sizeof d);
      break;
    }
    // The first character decides; anything else, an empty text included, writes 0.
    case DRAVO_DT_BOOL: raw = (value[0] == '1' || value[0] == 'T' || value[0] == 't') ? 1 : 0; break;
    case DRAVO_DT_TIME: {
      double d = 0;
      // The value must fit the variable: with a size of 32 bits it has to stay below 2^32 =
      // 4294967296.
      double limit = it->size >= 48 ? kTimeLimit : std::ldexp(1.0, it->size);
      if (!realValue(value, false, &d) || d < 0 || d >= limit) status = DRAVO_ERR_INVALID_DATA;
      else raw = static_cast<uint64_t>(d);
      // The item keeps the double, since that is what a TIME is compared with and sent as, while
      // the register gets the whole number.
      std::memcpy(&keep, &d, sizeof d);
      break;
    }
    case DRAVO_DT_CHAR: {
      for (uint32_t i = 0; i < length && !status; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 32 || c >= 0x80) status = DRAVO_ERR_INVALID_DATA;
      }
      // Too long a text is refused, not shortened. As the size never exceeds DRAVO_CHAR_MAX, the
      // copy below fits into text.
      if (!status && length > it->size) status = DRAVO_ERR_OVERFLOW;
      if (!status) std::memcpy(text, value, length);
      break;
    }
    default: status = DRAVO_ERR_INVALID_DATA; break;
  }
  if (it->dataType != DRAVO_DT_TIME) keep = raw;
  if (status == 0) {
    const void* src = it->dataType == DRAVO_DT_CHAR ? static_cast<const void*>(text) : &raw;
    // A write the register refuses is not taken: nothing changed to notify.
    if (!setValue(it, src, bitsOf(it))) status = DRAVO_ERR_INVALID_DATA;
  }
  // Stored for a refused write too, so later reads and notifications carry the error until a write
  // succeeds; value and time stay as they were.
  it->status = status;
  if (status == 0) {
    if (it->dataType == DRAVO_DT_CHAR) takeText(it, text);
    else it->raw = keep;
    it->time = nowStamp();
  }
  // Released before notifying and answering, so that the control thread does not wait for the lock
  // while the web side sends.
  hold.reset();
  if (status == 0) {
    notifyCurrent(it);
    // An IEC item cannot match here, because its address has the two top bits set.
    if (it->regAddress == kUserScreenRegister) SYS_lastLocalUser = static_cast<uint16_t>(raw);
    // The screens and the program take the value at the control thread's
    // next pass: it comes now, not at the end of the loop's wait.
    PLAT_LoopWake();
  }
  dravo_data_write_return(ctx, status);
}

void dravo_write_data_multi_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* const* addresses,
                               const char* const* values, const uint32_t* lengths) {
  // The null address ends the list; values and lengths must have as many entries. Each write is
  // answered on its own, and a failed one does not stop the rest.
  for (int i = 0; addresses && addresses[i]; ++i) dravo_write_data_simple_cb(ctx, user, addresses[i], values[i], lengths[i]);
}

void dravo_automatic_update_variables() {
  if (g_pairCount == 0) {
    g_roundRobin = 0;
    return;
  }
  // Unsubscribing may have shortened the list since the last call, so the index is checked before
  // it is used.
  if (g_roundRobin >= g_pairCount) g_roundRobin = 0;
  // One variable is looked at per call, so with 20 pairs a change may take up to 20 calls to be
  // noticed.
  DravoVariableItem* it = g_pairs[g_roundRobin++].item;
  // An item whose name is missing gives -1 and is passed over but stays registered; it comes back
  // to life when a later database holds the name again.
  if (it && it->address && dravo_check_updated_variable_value(it) > 0) {
    it->time = nowStamp();
    notifyCurrent(it);
  }
}
