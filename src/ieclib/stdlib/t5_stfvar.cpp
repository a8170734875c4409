// Standard functions that reach beyond plain values: recipe columns compiled
// into the application, the variable map (items are passed as their offset in
// the database), variable status information, application CAN messages, the
// AS-i parameter hooks and the Modbus device identification texts.
#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/t5_map.h"
#include "iec/target/t5_asi.h"
#include "iec/target/t5_vmcan.h"
#include "ieclib/mb/t5_mbident.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_stfsvc.h"

using namespace t5lib;

namespace {

// Returns 1 for a FALSE result too: a failed service shows in the result variable and does not
// stop the application.
uint32_t boolean(uint8_t* db, const uint16_t* a, bool v) {
  PutB(db, a[0], v);
  return 1;
}
uint32_t dint(uint8_t* db, const uint16_t* a, int32_t v) {
  PutD(db, a[0], v);
  return 1;
}

// ---- recipes ----

// Destination of a recipe value: its address and, for STRING, the record.
// Null when the variable cannot be reached.
uint8_t* recipeTarget(uint8_t* db, uint16_t type, uint16_t index, uint32_t segOffset, uint32_t size,
                      bool* plain) {
  const bool str = (type & 0x7F) == T5C_STRING;
  *plain = false;
  auto inBlock = [&](uint8_t* base, uint32_t room, uint32_t off) -> uint8_t* {
    // This test must come first: it keeps base[off] inside the block and room - off from wrapping
    // below zero.
    if (off >= room) return nullptr;
    // A STRING takes its capacity plus 3 bytes: the two length bytes, the text and the NUL. A
    // capacity of 20 needs 23 bytes from off.
    uint32_t need = str ? base[off] + 3u : size;
    return need <= room - off ? base + off : nullptr;
  };
  // For an external variable the index selects a 4-byte entry of the T5TB_XV table, which holds
  // the variable's offset in the database. An offset that falls into the database header is
  // refused.
  if (type & T5C_EXTERN) {
    if (index >= T5Db_Count(db, T5TB_XV)) return nullptr;
    uint32_t off = UTIL_GetDword(T5Db_Table(db, T5TB_XV) + 4u * index);
    if (off < T5_DBHEADER) return nullptr;
    return inBlock(db, T5VM_GetTotalDBSize(db), off);
  }
  // A nonzero segment offset addresses the T5TB_CTSEG block directly, and the index is not used.
  // Zero leads on to the variable's own table.
  if (segOffset) {
    uint32_t room = T5Db_TableSize(db, T5TB_CTSEG);
    return room ? inBlock(T5Db_Table(db, T5TB_CTSEG), room, segOffset) : nullptr;
  }
  *plain = true;
  return str ? T5VMStr_Record(db, index) : Var(db, type, index);
}

// The column's value of one variable record at `rec` into its variable.
void applyRecord(uint8_t* db, const T5CodeImage& c, uint32_t rec, uint32_t column, uint32_t columns) {
  // A variable record is a type word, an index word and a segment offset dword, with the column
  // values from byte 8 on.
  if (!c.has(rec, 8)) return;
  const uint16_t type = c.w(rec), index = c.w(rec + 2);
  const uint32_t seg = c.d(rec + 4), values = rec + 8;
  const uint16_t base = type & 0x7F;
  const bool str = base == T5C_STRING;
  Storage s{};
  // A STRING has no fixed storage size, so s stays zeroed for it and is not used.
  if (!str && !StorageOf(base, &s)) return;
  bool plain = false;
  uint8_t* dst = recipeTarget(db, static_cast<uint16_t>(type & (T5C_EXTERN | 0x7F)), index, seg, s.size, &plain);
  if (!dst) return;
  // Only a plain variable is found through its index, so only there can the index be used for the
  // lock test.
  if (plain && Locked(db, index, str ? kLockString : s.lock)) return;
  if (!str) {
    // Fixed-size values lie side by side: column 3 of a 4-byte type is at values + 12.
    const uint32_t at = values + column * s.size;
    if (!c.has(at, s.size)) return;
    std::memcpy(dst, c.p + at, s.size);
    return;
  }
  // A chain of counted texts, one per column.
  uint32_t at = values;
  // Texts differ in length, so the earlier ones must be walked. With texts of 3 and 5 characters
  // before it, column 2 starts at values + 4 + 6.
  for (uint32_t k = 0; k < column && k < columns; ++k) {
    if (!c.has(at, 1)) return;
    at += 1u + c.b(at);
  }
  // The length byte must be known to lie in the image before c.b(at) reads it, hence the order of
  // the two tests.
  if (!c.has(at, 1) || !c.has(at + 1, c.b(at))) return;
  T5VMStr_AscForce(dst, c.p + at + 1, c.b(at));
}

// ---- variable map ----

// The map item whose database offset is `off`, null when it is none.
T5MapItem* itemAt(uint8_t* db, int32_t off) {
  // Zero is the "no item" value that offsetOf hands out. The range test comes before the pointer
  // is formed, and the map then confirms that an item really starts there.
  if (off <= 0 || static_cast<uint32_t>(off) >= T5VM_GetTotalDBSize(db)) return nullptr;
  T5MapItem* it = db + off;
  return T5Map_CheckPointer(db, it) ? it : nullptr;
}

// The application holds items as DINT offsets from the database start; itemAt turns them back into
// pointers.
int32_t offsetOf(uint8_t* db, const T5MapItem* it) { return it ? static_cast<int32_t>(it - db) : 0; }

// A NUL-terminated text of at most `room` characters at `at` in the image.
uint32_t imageText(const T5CodeImage& c, uint32_t at, uint32_t room, char* out) {
  // The caller's buffer needs room + 1 bytes for the NUL. The end of the image ends the text like
  // a NUL does.
  uint32_t n = 0;
  while (n < room && c.has(at + n, 1) && c.b(at + n)) {
    out[n] = static_cast<char>(c.b(at + n));
    ++n;
  }
  out[n] = 0;
  return n;
}

uint32_t typeNameOf(const T5CodeImage& c, const T5MapItem* it, char* out) {
  out[0] = 0;
  if (!it) return 0;
  // A type with its own information record takes its name from the image; the others fall back to
  // T5Map_GetTypeName.
  if (const uint32_t rec = T5Map_GetTypeInfo(c, it)) return imageText(c, rec, kTextRoom - 1, out);
  const char* name = T5Map_GetTypeName(c, it);
  std::strncpy(out, name, kTextRoom - 1);
  // strncpy writes no NUL when the name fills the whole count.
  out[kTextRoom - 1] = 0;
  return static_cast<uint32_t>(std::strlen(out));
}

// Text result written whatever its lock bit.
uint32_t textResult(uint8_t* db, const uint16_t* a, const char* text, uint32_t n) {
  if (uint8_t* r = T5VMStr_Record(db, a[0])) T5VMStr_AscForce(r, text, n);
  return 1;
}

// ---- status information ----

// The variable of a VSI function: literal type code and index.
uint32_t stamp(uint8_t* db, const uint16_t* a, int local) {
  if (Locked(db, a[0], kLock8)) return 1;
  const T5CodeImage c = Code(db);
  return boolean(db, a, (local ? T5Map_StampVSI : T5Map_StampVSIGMT)(db, c, a[1], a[2]) != 0);
}

// ---- AS-i: nothing without a configuration ----

bool hasAsi(uint8_t* db) { return T5Db_TableSize(db, T5TB_ASI) != 0; }
// The DINT operand is cut to its low 16 bits: 65537 becomes 1.
uint16_t low16(uint8_t* db, uint16_t i) { return static_cast<uint16_t>(D(db, i)); }

}  // namespace

// Two levels of tables lead to the values. The recipe table has the number of recipes at byte 2
// and one dword offset per recipe from byte 4; each recipe has its variable and column counts as
// words, then one dword offset per variable record. Each level is checked against the image before
// it is read.
uint32_t _STFS_RCPAPPLY(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const int32_t recipe = D(db, a[1]), column = D(db, a[2]);
  const T5CodeImage c = Code(db);
  const uint32_t table = T5VMCode_GetExt(c, T5EXT_RECIPES);
  // Negative numbers must be turned away here, before the casts to unsigned below.
  if (recipe < 0 || column < 0 || !table || !c.has(table, 4)) return boolean(db, a, false);
  const uint32_t recipes = c.w(table + 2);
  if (static_cast<uint32_t>(recipe) >= recipes || !c.has(table + 4, 4 * recipes)) return boolean(db, a, false);
  const uint32_t r = c.d(table + 4 + 4u * static_cast<uint32_t>(recipe));
  if (!c.has(r, 4)) return boolean(db, a, false);
  const uint32_t vars = c.w(r), columns = c.w(r + 2);
  if (static_cast<uint32_t>(column) >= columns || !c.has(r + 4, 4 * vars)) return boolean(db, a, false);
  for (uint32_t k = 0; k < vars; ++k)
    applyRecord(db, c, c.d(r + 4 + 4 * k), static_cast<uint32_t>(column), columns);
  // TRUE means that the tables were sound and the column exists. applyRecord may still have
  // skipped single variables that are locked or out of reach.
  return boolean(db, a, true);
}

uint32_t _STFS_GETVARBYNAME(uint8_t* db, const uint16_t* a) {
  char name[kTextRoom];
  Text(db, a[1], name);
  // An empty name is not looked up and gives 0, the same result as an unknown one.
  return dint(db, a, offsetOf(db, name[0] ? T5Map_GetBySymbol(db, Code(db), name) : nullptr));
}

uint32_t _STFS_GETVARBYADDR(uint8_t* db, const uint16_t* a) {
  // a[1] and a[2] go to the map as they stand, not as indexes of variables to be read.
  return dint(db, a, offsetOf(db, T5Map_GetByIndex(db, Code(db), a[1], a[2])));
}

uint32_t _STFS_GETVARSYMBOL(uint8_t* db, const uint16_t* a) {
  const T5MapItem* it = itemAt(db, D(db, a[1]));
  char text[kTextRoom];
  const T5CodeImage c = Code(db);
  uint32_t n = 0;
  // The item holds the image offset of its definition, with the flag word at byte 14 and the
  // symbol from byte 16. The symbol is read only when the flag says it is there.
  if (it && (c.w(UTIL_GetDword(it + T5MAP_DEF) + 14) & T5MAPF_SYMBOL))
    n = imageText(c, UTIL_GetDword(it + T5MAP_DEF) + 16, kTextRoom - 1, text);
  // Needed for the path without a symbol, where text has not been written yet.
  text[n] = 0;
  return textResult(db, a, text, n);
}

uint32_t _STFS_GETVARPROFILE(uint8_t* db, const uint16_t* a) {
  char text[kTextRoom];
  uint32_t n = 0;
  text[0] = 0;
  if (const T5MapItem* it = itemAt(db, D(db, a[1]))) n = T5Map_GetProfileName(Code(db), it, text);
  return textResult(db, a, text, n);
}

uint32_t _STFS_GETVARTYPENAME(uint8_t* db, const uint16_t* a) {
  char text[kTextRoom];
  uint32_t n = typeNameOf(Code(db), itemAt(db, D(db, a[1])), text);
  return textResult(db, a, text, n);
}

uint32_t _STFS_VSISTAMP(uint8_t* db, const uint16_t* a) { return stamp(db, a, 1); }
uint32_t _STFS_VSISTAMPGMT(uint8_t* db, const uint16_t* a) { return stamp(db, a, 0); }
uint32_t _STFS_VSISETDATE(uint8_t* db, const uint16_t* a) {
  // The lock is tested before the date is set, so a locked result variable also prevents the
  // change.
  if (Locked(db, a[0], kLock8)) return 1;
  const T5CodeImage c = Code(db);
  return boolean(db, a, T5Map_SetVSIDate(db, c, a[1], a[2], static_cast<uint32_t>(D(db, a[3]))) != 0);
}

uint32_t _STFS_VSISETTIME(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const T5CodeImage c = Code(db);
  return boolean(db, a, T5Map_SetVSITime(db, c, a[1], a[2], static_cast<uint32_t>(D(db, a[3]))) != 0);
}

uint32_t _STFS_VSIGETDATE(uint8_t* db, const uint16_t* a) {
  // The lock test goes by the 32-bit area because this result is a DINT, not a BOOL.
  if (Locked(db, a[0], kLock32)) return 1;
  const T5CodeImage c = Code(db);
  return dint(db, a, static_cast<int32_t>(T5Map_GetVSIDate(db, c, a[1], a[2])));
}

uint32_t _STFS_VSIGETTIME(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  const T5CodeImage c = Code(db);
  return dint(db, a, static_cast<int32_t>(T5Map_GetVSITime(db, c, a[1], a[2])));
}

uint32_t _STFS_VSISETBIT(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const T5CodeImage c = Code(db);
  const uint32_t bit = static_cast<uint32_t>(D(db, a[3]));
  return boolean(db, a, T5Map_SetVSIBit(db, c, a[1], a[2], bit, B(db, a[4])) != 0);
}

uint32_t _STFS_VSIGETBIT(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const T5CodeImage c = Code(db);
  return boolean(db, a, T5Map_GetVSIBit(db, c, a[1], a[2], static_cast<uint32_t>(D(db, a[3]))) != 0);
}

uint32_t _STFS_VSICOPY(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const T5CodeImage c = Code(db);
  return boolean(db, a, T5Map_CopyVSI(db, c, a[1], a[2], a[3], B(db, a[4]), B(db, a[5])) != 0);
}

// STRING port, DINT identifier, DINT length, USINT data array, n, BOOL flag.
uint32_t _STFS_CANSND(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const int32_t length = D(db, a[3]);
  // The element count is a literal in the operand list, not the index of a variable.
  const uint16_t n = a[5];
  const uint8_t* data = Array(db, T5C_USINT, a[4], n);
  // The sign is tested before the cast. The length must fit both the array and the 8 data bytes of
  // a classic CAN frame; otherwise nothing is sent and the result is FALSE.
  if (length < 0 || static_cast<uint32_t>(length) > n || length > 8 || !data) return boolean(db, a, false);
  char port[kTextRoom];
  Text(db, a[1], port);
  return boolean(db, a, T5VMCan_SendAppMsg(db, port, static_cast<uint32_t>(D(db, a[2])),
                                           static_cast<uint8_t>(length), data, B(db, a[6])) != 0);
}

uint32_t _STFS_ASIREADPP(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  // Without an AS-i table the hook is not called and the result is 0; otherwise only the low byte
  // of its answer is kept.
  return dint(db, a, hasAsi(db) ? (T5Asi_ReadPP(low16(db, a[1]), low16(db, a[2])) & 0xFF) : 0);
}

uint32_t _STFS_ASIREADPI(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  return dint(db, a, hasAsi(db) ? (T5Asi_ReadPI(low16(db, a[1]), low16(db, a[2])) & 0xFF) : 0);
}

uint32_t _STFS_ASIWRITEPP(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  // Only the low byte is sent: 300 becomes 44.
  const uint16_t value = static_cast<uint16_t>(D(db, a[3]) & 0xFF);
  // The && keeps the hook from being called when there is no configuration.
  return boolean(db, a, hasAsi(db) && T5Asi_WritePP(low16(db, a[1]), low16(db, a[2]), value));
}

uint32_t _STFS_ASISENDPAR(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const uint16_t value = static_cast<uint16_t>(D(db, a[3]) & 0xFF);
  return boolean(db, a, hasAsi(db) && T5Asi_SendParameter(low16(db, a[1]), low16(db, a[2]), value));
}

uint32_t _STFS_ASISTOREPI(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  return boolean(db, a, hasAsi(db) && T5Asi_StorePI(low16(db, a[1])));
}

// STRING vendor, product, revision, INT array of private objects, n.
uint32_t _STFS_MBSLAVEIDENT(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  char vendor[kTextRoom], product[kTextRoom], revision[kTextRoom];
  Text(db, a[1], vendor);
  Text(db, a[2], product);
  Text(db, a[3], revision);
  uint16_t objects[T5MBID_PRIVATE] = {};
  // Entries beyond T5MBID_PRIVATE are ignored, though the array is requested with its full count.
  const uint32_t count = a[5] < T5MBID_PRIVATE ? a[5] : T5MBID_PRIVATE;
  const uint8_t* p = Array(db, T5C_INT, a[4], a[5]);
  for (uint32_t k = 0; p && k < count; ++k) objects[k] = UTIL_GetWord(p + 2 * k);
  // Without a reachable array the three texts are still set, with a count of 0 private objects.
  T5MBSrv_SetDevIdent(vendor, product, revision, objects, p ? count : 0);
  return boolean(db, a, true);
}
