// Change events: registration, the per-cycle comparison and the events
// handed to the event server.
#include "ieclib/ea/t5_ea.h"

#include <cmath>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/t5_map.h"
#include "iec/t5_tools.h"
#include "iec/target/t5_bytes.h"
#include "ieclib/evs/t5_evs.h"
#include "ieclib/stdlib/t5_vars.h"

namespace {

// Clients are numbered 1 to 8 and client n owns slot byte n - 1 of each item; client number 0
// stands for a static registration, which takes all eight slots.
constexpr int kSlots = 8;
// Free means the client does not watch the item, done that the event server took the last event,
// pending that an event is still owed and is offered again in a later pass.
constexpr uint8_t kSlotFree = 0, kSlotDone = 1, kSlotPending = 2;
constexpr uint32_t kVsiSize = 16;  // two status words, date, time

uint8_t* table(uint8_t* db) { return T5Db_Table(db, T5TB_EA); }
uint16_t capacity(const uint8_t* db) {
  uint16_t n = T5Db_Count(db, T5TB_EA), a = T5Db_Alloc(db, T5TB_EA);
  return n < a ? n : a;
}
void setUsed(uint8_t* db, uint16_t n) { UTIL_PutWord(T5Db_Desc(db, T5TB_EA) + T5DESC_USED, n); }

uint16_t flags(const uint8_t* it) { return UTIL_GetWord(it + T5EA_FLAGS); }
void setFlags(uint8_t* it, uint16_t f) { UTIL_PutWord(it + T5EA_FLAGS, f); }
uint16_t subs(const uint8_t* it) { return UTIL_GetWord(it + T5EA_SUBS); }
// The count is held at zero. A static item starts with a count of 1 but eight taken slots, so
// eight lost connections would otherwise bring it to -7, stored as a large unsigned word.
void addSubs(uint8_t* it, int d) {
  int n = subs(it) + d;
  UTIL_PutWord(it + T5EA_SUBS, static_cast<uint16_t>(n < 0 ? 0 : n));
}
bool isStatic(const uint8_t* it) { return flags(it) & T5EAF_STATIC; }
// The top bit of the type byte is not part of the value type, so it is masked off before any test
// on the kind of value.
uint8_t baseType(const uint8_t* it) { return it[T5EA_TYPE] & 0x7F; }

// ---- values ----

enum class Cmp { Bool, Signed, Unsigned, Real, LReal, None };

Cmp cmpKind(uint8_t type) {
  switch (type) {
    case T5C_BOOL: return Cmp::Bool;
    case T5C_INT: case T5C_DINT: case T5C_LINT: return Cmp::Signed;
    case T5C_SINT: case T5C_USINT: case T5C_UINT: case T5C_UDINT: case T5C_TIME: case T5C_ULINT: return Cmp::Unsigned;
    case T5C_REAL: return Cmp::Real;
    case T5C_LREAL: return Cmp::LReal;
    default: return Cmp::None;
  }
}

// 128 bits let the callers add or subtract a band without wrapping: a ULINT at its maximum plus a
// band of 1 stays above every possible value instead of becoming 0. Lengths other than 1, 2 and 4
// read eight bytes.
__int128 intOf(const uint8_t* p, uint8_t len, bool sign) {
  switch (len) {
    case 1: return sign ? __int128{static_cast<int8_t>(p[0])} : __int128{p[0]};
    case 2: {
      uint16_t v = UTIL_GetWord(p);
      return sign ? __int128{static_cast<int16_t>(v)} : __int128{v};
    }
    case 4: {
      uint32_t v = UTIL_GetDword(p);
      return sign ? __int128{static_cast<int32_t>(v)} : __int128{v};
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return sign ? __int128{static_cast<int64_t>(v)} : __int128{v};
    }
  }
}
float realOf(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
double lrealOf(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

// True when `a` is smaller than `b` as values of the type.
bool less(uint8_t type, uint8_t len, const uint8_t* a, const uint8_t* b) {
  switch (cmpKind(type)) {
    case Cmp::Signed: return intOf(a, len, true) < intOf(b, len, true);
    case Cmp::Real: return realOf(a) < realOf(b);
    case Cmp::LReal: return lrealOf(a) < lrealOf(b);
    default: return intOf(a, len, false) < intOf(b, len, false);
  }
}

// A value that differs from the last one counts as changed when it moved by
// at least a band (with flag 0x08).
bool beyondBands(const uint8_t* it, const uint8_t* v) {
  const uint8_t* last = it + T5EA_LAST;
  const uint8_t* up = it + T5EA_UP;
  const uint8_t* down = it + T5EA_DOWN;
  uint8_t len = it[T5EA_LEN];
  switch (cmpKind(baseType(it))) {
    case Cmp::Bool: return true;
    case Cmp::Signed: {
      __int128 x = intOf(v, len, true), l = intOf(last, len, true);
      return x >= l + intOf(up, len, true) || x <= l - intOf(down, len, true);
    }
    // A down band larger than the last value can never be crossed: with last 2 and down 5 the
    // lower bound would lie below zero, where no unsigned value goes.
    case Cmp::Unsigned: {
      __int128 x = intOf(v, len, false), l = intOf(last, len, false), d = intOf(down, len, false);
      return x >= l + intOf(up, len, false) || (d <= l && x <= l - d);
    }
    // NaN compares false with every bound: to or from NaN is a change.
    case Cmp::Real: {
      float x = realOf(v), l = realOf(last);
      return std::isnan(x) || std::isnan(l) || x >= l + realOf(up) || x <= l - realOf(down);
    }
    case Cmp::LReal: {
      double x = lrealOf(v), l = lrealOf(last);
      return std::isnan(x) || std::isnan(l) || x >= l + lrealOf(up) || x <= l - lrealOf(down);
    }
    default: return true;
  }
}

// One item serves several subscribers, so it keeps the narrowest band asked for in each direction:
// 10/10 joined by 5/20 becomes 5/10. Callers must run this before they count the new subscriber,
// because a count of zero is what marks the first one, whose bands are taken as they are.
void mergeBands(uint8_t* it, const uint8_t* up, const uint8_t* down) {
  uint8_t len = it[T5EA_LEN];
  if (!up || !down) {
    // A subscriber without a band joining watchers that have one: it is the
    // most sensitive, so the item reports every change from now on (its
    // bands become zero).
    if (subs(it) && (flags(it) & T5EAF_BAND)) {
      std::memset(it + T5EA_UP, 0, len);
      std::memset(it + T5EA_DOWN, 0, len);
      setFlags(it, static_cast<uint16_t>(flags(it) & ~T5EAF_BAND));
    }
    return;
  }
  if (subs(it) == 0) {
    std::memcpy(it + T5EA_UP, up, len);
    std::memcpy(it + T5EA_DOWN, down, len);
    setFlags(it, flags(it) | T5EAF_BAND);
    return;
  }
  bool replaced = false;
  uint8_t type = baseType(it);
  if (less(type, len, up, it + T5EA_UP)) {
    std::memcpy(it + T5EA_UP, up, len);
    replaced = true;
  }
  if (less(type, len, down, it + T5EA_DOWN)) {
    std::memcpy(it + T5EA_DOWN, down, len);
    replaced = true;
  }
  // An item that already reports every change has zero bands, and no ordinary band is smaller than
  // zero, so a later subscriber with a band leaves the flag off.
  if (replaced) setFlags(it, flags(it) | T5EAF_BAND);
}

// Current value in the "last value" form: the bytes, or for a STRING the
// CRC-16 of its characters and its length.
void currentValue(uint8_t* db, const uint8_t* it, uint8_t out[8]) {
  // For a STRING the stored offset points at the current-length byte, so the record's maximum is
  // the byte before it and the characters start one after it.
  const uint8_t* p = db + UTIL_GetDword(it + T5EA_VALUE);
  // All eight bytes are cleared because visit() copies all eight into the item whatever the length
  // of the value.
  std::memset(out, 0, 8);
  if (baseType(it) == T5C_STRING) {
    uint8_t len = p[0] <= p[-1] ? p[0] : p[-1];  // never past the record's maximum
    UTIL_PutWord(out, T5Tools_Crc16(p + 1, len));
    out[2] = len;
    return;
  }
  std::memcpy(out, p, it[T5EA_LEN]);
}

// ---- items ----

uint8_t* itemAt(uint8_t* db, uint32_t i) { return table(db) + T5EA_ITEM * i; }

// The last item fills the hole, so the table stays dense but its order changes: removing index 1
// of 5 moves item 4 to place 1 and leaves 4 in use. A loop that may remove items has to run from
// the end, as manage() does.
void removeItem(uint8_t* db, uint32_t i) {
  uint16_t n = T5Db_Used(db, T5TB_EA);
  if (i >= n) return;
  if (i + 1 < n) std::memcpy(itemAt(db, i), itemAt(db, n - 1u), T5EA_ITEM);
  std::memset(itemAt(db, n - 1u), 0, T5EA_ITEM);
  setUsed(db, static_cast<uint16_t>(n - 1));
}

// Type 0 marks an entry that was unregistered in place, and such an entry matches nothing. The
// type is compared with its top bit, so an external and an internal variable with the same index
// stay apart.
bool same(const uint8_t* it, uint8_t type, uint16_t index, uint32_t seg) {
  return it[T5EA_TYPE] && it[T5EA_TYPE] == type && UTIL_GetWord(it + T5EA_INDEX) == index &&
         UTIL_GetDword(it + T5EA_SEG) == seg;
}

void emptyTable(uint8_t* db) {
  std::memset(table(db), 0, T5Db_TableSize(db, T5TB_EA));
  setUsed(db, 0);
}

// ---- events ----

struct Pass {
  uint8_t* db;
  uint8_t* evs;
  // The clock is read at most once in a pass, and only when an event needs it, so all events
  // without a stamp of their own carry the same time.
  bool haveNow = false;
  T5DateStamp date = 0;
  T5TimeStamp time = 0;
};

// A variable with status information supplies its own date and time, as long as its date is not
// zero; otherwise the pass's clock reading is used.
void stamps(Pass& p, const uint8_t* vsi, T5DateStamp* d, T5TimeStamp* t) {
  if (vsi && UTIL_GetDword(vsi + 8)) {
    *d = UTIL_GetDword(vsi + 8);
    *t = UTIL_GetDword(vsi + 12);
    return;
  }
  if (!p.haveNow) {
    T5RtClk_GetCurDateTimeStamp(1, &p.date, &p.time, nullptr);
    p.haveNow = true;
  }
  *d = p.date;
  *t = p.time;
}

// The bytes go out in reverse order of storage: a DINT stored as 04 03 02 01 is sent as 01 02 03
// 04.
void putValueBE(uint8_t* out, const uint8_t* v, uint8_t len) {
  for (uint8_t i = 0; i < len; ++i) out[i] = v[len - 1 - i];
}

// Event data of an item for one client; its length.
uint16_t eventData(uint8_t* db, const uint8_t* it, uint32_t number, bool withVsi, uint8_t* out) {
  // The layout is number (2 bytes), type (1), index (2), value, then the segment offset (4) if the
  // index is 0, then two status words (8) if asked for. A DINT with a nonzero index takes 9 bytes;
  // with index 0 and status it takes 21. The buffer in sendTo() is sized for the longest case.
  uint16_t index = UTIL_GetWord(it + T5EA_INDEX);
  T5_PutBE16(out, static_cast<uint16_t>(number));
  out[2] = it[T5EA_TYPE];
  T5_PutBE16(out + 3, index);
  uint16_t n = 5;
  const uint8_t* v = db + UTIL_GetDword(it + T5EA_VALUE);
  if (baseType(it) == T5C_STRING) {
    uint8_t len = v[0] <= v[-1] ? v[0] : v[-1];
    // A longer text has already gone out in a T5EVS_KVARSTR event from sendTo(), so here its
    // length is given as 0.
    if (len > T5EA_MAXSTR4) len = 0;
    out[n++] = len;
    std::memcpy(out + n, v + 1, len);
    n = static_cast<uint16_t>(n + len);
  } else {
    putValueBE(out + n, v, it[T5EA_LEN]);
    n = static_cast<uint16_t>(n + it[T5EA_LEN]);
  }
  if (index == 0) {
    T5_PutBE32(out + n, UTIL_GetDword(it + T5EA_SEG));
    n = static_cast<uint16_t>(n + 4);
  }
  if (withVsi) {
    // These words are the item's own copy, which visit() refreshes before it sends.
    T5_PutBE32(out + n, UTIL_GetDword(it + T5EA_VSIWORDS));
    T5_PutBE32(out + n + 4, UTIL_GetDword(it + T5EA_VSIWORDS + 4));
    n = static_cast<uint16_t>(n + 8);
  }
  return n;
}

// Offers the item's event to slot s; the slot and the item record the result.
void sendTo(Pass& p, uint8_t* it, uint32_t number, int s, bool firstSend, bool vsiChanged) {
  uint8_t* slot = it + T5EA_SLOTS + s;
  if (*slot == kSlotFree) return;
  uint32_t vsiOff = UTIL_GetDword(it + T5EA_VSI);
  const uint8_t* vsi = vsiOff ? p.db + vsiOff : nullptr;
  T5DateStamp d;
  T5TimeStamp t;
  stamps(p, vsi, &d, &t);
  uint8_t sub = isStatic(it) ? T5EVS_STATIC : 2;
  uint8_t notConnected = 0;
  int r = 0;
  const uint8_t* v = p.db + UTIL_GetDword(it + T5EA_VALUE);
  uint8_t strLen = baseType(it) == T5C_STRING ? (v[0] <= v[-1] ? v[0] : v[-1]) : 0;
  // A long text takes two events, the characters first and then the ordinary change event. If the
  // first is refused the second is not tried, and the slot becomes pending, so both are offered
  // again together.
  if (strLen > T5EA_MAXSTR4) {
    uint8_t whole[1 + T5EA_MAXSTR132];
    whole[0] = static_cast<uint8_t>(strLen > T5EA_MAXSTR132 ? T5EA_MAXSTR132 : strLen);
    std::memcpy(whole + 1, v + 1, whole[0]);
    r = T5Evs_EventTo(p.evs, T5EVS_KVARSTR, sub, static_cast<uint16_t>(whole[0] + 1u), whole, static_cast<uint16_t>(s),
                      &notConnected, d, t);
  }
  if (!r && !notConnected) {
    // Status goes only to clients that asked for it, and only when it changed, on the first send,
    // or when this slot is owed an event and may have missed a change. A plain value change leaves
    // it out.
    bool withVsi = vsi && (T5Evs_GetCnxPrefs(p.evs, static_cast<uint16_t>(s)) & T5EVS_PREF_VSI) &&
                   (vsiChanged || firstSend || *slot == kSlotPending);
    uint8_t data[5 + 1 + T5EA_MAXSTR4 + 4 + 8];
    uint16_t n = eventData(p.db, it, number, withVsi, data);
    r = T5Evs_EventTo(p.evs, T5EVS_KVAR, sub, n, data, static_cast<uint16_t>(s), &notConnected, d, t);
  }
  if (notConnected) {
    *slot = kSlotFree;
    // A lost connection ends the subscription here; visit() removes a private item once its count
    // reaches zero.
    addSubs(it, -1);
  } else if (r) {
    *slot = kSlotPending;
    // visit() clears this flag before it offers the slots, so after its loop the flag is set
    // exactly when at least one slot was refused.
    setFlags(it, flags(it) | T5EAF_PENDING);
  } else {
    *slot = kSlotDone;
  }
}

// The values are bits: private and broadcast together make kAll.
enum Filter { kAll = 3, kPrivate = 1, kBroadcast = 2 };

// Database fields in the machine's order, read in place (the comparison
// pass reads a few of them for every item).
template <typename T>
T field(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// True when a known, settled numeric item without status information still
// holds its last value: nothing to do for it in this pass. `head` is the
// item's first word: length, type, flags.
inline bool unchanged(const uint8_t* db, const uint8_t* it, uint32_t head) {
  // The flags sit in the upper half of `head`, hence the shifts. One masked comparison checks that
  // the item is known and that nothing is pending.
  constexpr uint32_t kSettled = uint32_t{T5EAF_KNOWN | T5EAF_PENDING} << 16, kKnown = uint32_t{T5EAF_KNOWN} << 16;
  // Strings need their CRC worked out and items with status need their status words compared, so
  // both always take the full path through visit().
  if ((head & kSettled) != kKnown || ((head >> 8) & 0x7F) == T5C_STRING || field<uint32_t>(it + T5EA_VSI)) return false;
  const uint8_t* v = db + field<uint32_t>(it + T5EA_VALUE);
  const uint8_t* last = it + T5EA_LAST;
  switch (head & 0xFF) {
    case 4: return field<uint32_t>(v) == field<uint32_t>(last);
    case 2: return field<uint16_t>(v) == field<uint16_t>(last);
    case 1: return v[0] == last[0];
    default: return field<uint64_t>(v) == field<uint64_t>(last);
  }
}

struct PassState {
  Pass p;
  // `noStatic` silences the static items when the database carries T5FLAG_NOEA; `fresh` says that
  // a new client has connected, which makes every visited item count as changed.
  bool noStatic, fresh;
  int filter;
};

// One item of the pass (item i, at `it`): compared, its events offered.
__attribute__((noinline)) void visit(PassState& ps, uint8_t* it, uint32_t i) {
  uint8_t* db = ps.p.db;
  Pass& p = ps.p;
  bool fresh = ps.fresh;
  if (!it[T5EA_TYPE]) return;
  bool stat = isStatic(it);
  // Static items are the broadcast half and all others the private half, so running the two
  // filtered passes covers the same items as one full pass.
  if (stat ? (ps.noStatic || !(ps.filter & kBroadcast)) : !(ps.filter & kPrivate)) return;
  uint16_t f = flags(it);
  bool changed = false, firstSend = false;
  uint8_t value[8];
  currentValue(db, it, value);
  if (fresh) {
    // After a new connection a static item claims every free slot, since the new client may be in
    // any of them; sendTo() frees the unconnected ones again. A private item only marks the slots
    // already taken.
    for (int s = 0; s < kSlots; ++s) {
      uint8_t* slot = it + T5EA_SLOTS + s;
      if (stat && *slot == kSlotFree) {
        *slot = kSlotPending;
        addSubs(it, 1);
      } else if (!stat && *slot != kSlotFree) {
        *slot = kSlotPending;
      }
    }
    changed = true;
    f |= T5EAF_PENDING;
  } else if (!(f & T5EAF_KNOWN)) {
    // A new item, or one reset by T5EA_ForceGeneralUpdate(), has no reference value yet, so its
    // present value is reported whatever it is.
    changed = firstSend = true;
  } else if (std::memcmp(value, it + T5EA_LAST, baseType(it) == T5C_STRING ? 3 : it[T5EA_LEN]) != 0) {
    // A move inside the band leaves the reference value alone, so slow drift adds up: with last
    // 100 and up 5, 103 is silent and 105 is reported.
    changed = baseType(it) == T5C_STRING || !(f & T5EAF_BAND) || beyondBands(it, value);
  }
  bool vsiChanged = false;
  if (uint32_t vsiOff = UTIL_GetDword(it + T5EA_VSI)) {
    const uint8_t* vsi = db + vsiOff;
    // Only the two status words are compared; a new date or time alone is not a change.
    if (std::memcmp(vsi, it + T5EA_VSIWORDS, 8) != 0) {
      std::memcpy(it + T5EA_VSIWORDS, vsi, 8);
      vsiChanged = changed = true;
    }
  }
  // Static items are known by the number given at registration, private ones by their place in the
  // table counted from 1.
  uint32_t number = stat ? UTIL_GetWord(it + T5EA_STATICNO) : i + 1;
  if (changed) {
    std::memcpy(it + T5EA_LAST, value, 8);
    // The pending flag must be cleared before the loop below, because sendTo() sets it again for
    // each refused slot.
    setFlags(it, static_cast<uint16_t>((f | T5EAF_KNOWN) & ~T5EAF_PENDING));
    for (int s = 0; s < kSlots; ++s) sendTo(p, it, number, s, firstSend, vsiChanged);
  } else if (f & T5EAF_PENDING) {
    // Nothing new happened, but some clients are still owed an event. Only those slots are tried,
    // with the value as it stands now, and the reference value stays as it was.
    setFlags(it, static_cast<uint16_t>(f & ~T5EAF_PENDING));
    for (int s = 0; s < kSlots; ++s)
      if (it[T5EA_SLOTS + s] == kSlotPending) sendTo(p, it, number, s, false, false);
  }
  // A static item stays without subscribers, because the next new connection claims its slots
  // again.
  if (!stat && subs(it) == 0) removeItem(db, i);
}

void manage(uint8_t* db, uint8_t* evs, int filter) {
  if (!evs || !db) return;
  PassState ps{Pass{db, evs}, (T5Db_Flags(db) & T5FLAG_NOEA) != 0, T5Evs_HasNewConections(evs) != 0, filter};
  uint8_t* base = table(db);
  uint32_t n = T5Db_Used(db, T5TB_EA);
  if (ps.fresh) {
    // The passes run from the last item to the first. removeItem() fills a hole with the last
    // item, which by then has been visited, so none is skipped or visited twice.
    for (uint32_t i = n; i-- > 0;) visit(ps, base + T5EA_ITEM * i, i);
    return;
  }
  // With no new connection most items need nothing, so each is first tested cheaply and only the
  // others reach visit(). An entry with type 0 has no flags, fails that test and is dropped there.
  for (uint32_t i = n; i-- > 0;) {
    uint8_t* it = base + T5EA_ITEM * i;
    uint32_t head = it[T5EA_LEN] | uint32_t{it[T5EA_TYPE]} << 8 | uint32_t{field<uint16_t>(it + T5EA_FLAGS)} << 16;
    if (__builtin_expect(!unchanged(db, it, head), 0)) visit(ps, it, i);
  }
}

}  // namespace

// ---- shared lookups ----

uint8_t T5EA_ValueLength(uint8_t type) {
  // For a STRING the 1 stands for its current-length byte, not for its text. Zero means that the
  // type cannot be watched, and registration refuses it.
  switch (type & 0x7F) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: case T5C_STRING: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_REAL: case T5C_TIME: case T5C_UDINT: return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 0;
  }
}

// Gives the variable's offset from the start of the database, or 0 when it cannot be reached. For
// a STRING this is the start of the record, its maximum byte.
uint32_t T5EA_VarOffset(uint8_t* db, uint8_t type, uint16_t index, uint32_t seg) {
  uint8_t base = type & 0x7F;
  // A STRING needs at least its maximum and current-length bytes.
  uint32_t width = base == T5C_STRING ? 2 : T5EA_ValueLength(base);
  if (!db || !width) return 0;
  uint32_t off = 0;
  if (type & T5C_EXTERN) {
    // Each entry of this table is a four-byte offset to the variable; it is checked against the
    // database size at the end.
    if (index >= T5Db_Alloc(db, T5TB_XV)) return 0;
    off = UTIL_GetDword(T5Db_Table(db, T5TB_XV) + 4u * index);
  } else if (index == 0) {
    uint32_t size = T5Db_TableSize(db, T5TB_CTSEG);
    // `seg` is compared with the size first, so the subtraction cannot wrap. In a 100-byte segment
    // a DINT at 96 is accepted and one at 97 refused.
    if (!size || seg >= size || width > size - seg) return 0;
    // A STRING record there: maximum, length, characters, NUL.
    if (base == T5C_STRING && uint32_t{T5Db_Table(db, T5TB_CTSEG)[seg]} + 3u > size - seg) return 0;
    return T5Db_TableOffset(db, T5TB_CTSEG) + seg;
  } else if (base == T5C_STRING) {
    const uint8_t* r = T5Db_String(db, index);
    return r ? static_cast<uint32_t>(r - db) : 0;
  } else {
    t5lib::Storage s;
    if (!t5lib::StorageOf(base, &s) || index >= T5Db_Alloc(db, s.table)) return 0;
    return T5Db_TableOffset(db, s.table) + s.size * index;
  }
  // The sum is made in 64 bits so that an offset near the 32-bit limit cannot wrap and pass. An
  // entry of 0 is refused as well.
  if (!off || uint64_t{off} + width > T5VM_GetTotalDBSize(db)) return 0;
  return off;
}

uint32_t T5EA_VsiOffset(uint8_t* db, uint32_t dataOffset) {
  return T5EA_VsiOffsetIn(t5lib::Code(db), db, dataOffset);
}

uint32_t T5EA_VsiOffsetIn(const T5CodeImage& code, uint8_t* db, uint32_t dataOffset) {
  // Status information exists only when the map's items have the size that includes it; otherwise
  // the answer is 0, which the item stores as no status.
  if (!db || !code.p || !dataOffset || UTIL_GetWord(T5Db_Desc(db, T5TB_MAP) + T5DESC_SIZEOF) != T5MAP_ITEM_VSI)
    return 0;
  uint8_t* vsi = T5Map_GetVSI(code, T5Map_GetByData(db, db + dataOffset));
  return vsi ? static_cast<uint32_t>(vsi - db) : 0;
}

// ---- table ----

uint16_t T5EA_GetCount(const uint8_t* db) { return db ? T5Db_Used(db, T5TB_EA) : 0; }

uint8_t* T5EA_Item(uint8_t* db, uint32_t n) {
  // Numbers count from 1, as registration returns them, so 0 can mean failure there.
  if (!db || n == 0 || n > T5Db_Used(db, T5TB_EA)) return nullptr;
  return itemAt(db, n - 1);
}

namespace {
// Registration with the code image that resolves status information.
uint32_t registerItem(const T5CodeImage& code, uint8_t* db, uint16_t client, uint8_t type, uint16_t index,
                      uint16_t staticNumber, const uint8_t* up, const uint8_t* down, uint32_t seg) {
  if (!db || client > kSlots) return 0;
  uint16_t n = T5Db_Used(db, T5TB_EA);
  // A client first tries to join a private item for the same variable. Static items are passed
  // over, so one variable can have both a static and a private entry.
  if (client) {
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* it = itemAt(db, i);
      if (isStatic(it) || !same(it, type, index, seg)) continue;
      uint8_t* slot = it + T5EA_SLOTS + (client - 1);
      // A client may hold each variable only once; a second request is refused and changes
      // nothing.
      if (*slot != kSlotFree) return 0;
      *slot = kSlotPending;
      // The others keep their reference value: only the new slot is sent.
      setFlags(it, flags(it) | T5EAF_PENDING);
      // The bands are merged before the subscriber is counted, since mergeBands() tells the first
      // subscriber by a count of zero.
      mergeBands(it, up, down);
      addSubs(it, 1);
      return i + 1;
    }
  }
  uint8_t len = T5EA_ValueLength(type);
  if (n >= capacity(db) || !len) return 0;
  uint32_t data = T5EA_VarOffset(db, type, index, seg);
  if (!data) return 0;
  uint8_t* it = itemAt(db, n);
  std::memset(it, 0, T5EA_ITEM);
  it[T5EA_LEN] = len;
  it[T5EA_TYPE] = type;
  UTIL_PutWord(it + T5EA_INDEX, index);
  UTIL_PutDword(it + T5EA_SEG, seg);
  if (client) {
    // The slot starts as done, yet the value still goes out in the next pass, because the item is
    // not known and so counts as changed.
    it[T5EA_SLOTS + client - 1] = kSlotDone;
  } else {
    std::memset(it + T5EA_SLOTS, kSlotPending, kSlots);
    setFlags(it, T5EAF_PENDING | T5EAF_STATIC);
    UTIL_PutWord(it + T5EA_STATICNO, staticNumber);
  }
  // A STRING is watched through its current-length byte.
  UTIL_PutDword(it + T5EA_VALUE, (type & 0x7F) == T5C_STRING ? data + 1 : data);
  // The status lookup gets the start of the variable's data, not the length byte that is watched
  // for a STRING.
  UTIL_PutDword(it + T5EA_VSI, T5EA_VsiOffsetIn(code, db, data));
  mergeBands(it, up, down);
  UTIL_PutWord(it + T5EA_SUBS, 1);
  // The used count is raised last, when the entry is complete.
  setUsed(db, static_cast<uint16_t>(n + 1));
  return n + 1u;
}
}  // namespace

uint32_t T5EA_RegisterChangeEvent(uint8_t* db, uint16_t client, uint8_t type, uint16_t index, uint16_t staticNumber,
                                  const uint8_t* up, const uint8_t* down, uint32_t seg) {
  return registerItem(t5lib::Code(db), db, client, type, index, staticNumber, up, down, seg);
}

// Returns 0 when something was removed and 1 otherwise. Client 0 removes a static item whole;
// another client only gives up its slot, and the item goes with its last subscriber.
int T5EA_UnregisterChangeEvent(uint8_t* db, uint16_t client, uint8_t type, uint16_t index, uint32_t seg) {
  if (!db || client > kSlots) return 1;
  uint16_t n = T5Db_Used(db, T5TB_EA);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* it = itemAt(db, i);
    if (!same(it, type, index, seg)) continue;
    if (client == 0) {
      if (!isStatic(it)) return 1;
      removeItem(db, i);
      return 0;
    }
    if (isStatic(it)) continue;
    uint8_t* slot = it + T5EA_SLOTS + (client - 1);
    if (*slot == kSlotFree) return 1;
    *slot = kSlotFree;
    addSubs(it, -1);
    if (subs(it) == 0) removeItem(db, i);
    return 0;
  }
  return 1;
}

int T5EA_RegisterStaticEvents(const T5CodeImage& code, uint8_t* db) {
  uint32_t pos = T5VMCode_StaticEvents(code);
  if (!pos) return 0;
  int result = 0;
  // The list ends at a type byte of 0. Each entry has 8 fixed bytes, then an up and a down band of
  // `b` bytes each, then a four-byte segment offset if flag 0x80 is set: with b = 4 and the flag,
  // 8 + 8 + 4 = 20 bytes. A truncated entry stops the reading, while a refused one only makes the
  // result 1.
  while (code.has(pos, 1) && code.b(pos)) {
    if (!code.has(pos, 8)) return 1;
    uint8_t type = code.b(pos), fl = code.b(pos + 1);
    uint16_t index = code.w(pos + 2), number = code.w(pos + 4), b = code.w(pos + 6);
    pos += 8;
    uint32_t rest = 2u * b + ((fl & 0x80) ? 4u : 0u);
    if (!code.has(pos, rest)) return 1;
    uint8_t up[8] = {}, down[8] = {};
    // Only these sizes are copied, so the eight-byte buffers cannot overflow. With any other size
    // the band bytes are skipped and the item is registered without a band.
    bool bands = b == 1 || b == 2 || b == 4 || b == 8;
    if (bands) {
      std::memcpy(up, code.p + pos, b);
      std::memcpy(down, code.p + pos + b, b);
    }
    uint32_t seg = (fl & 0x80) ? code.d(pos + 2u * b) : 0;
    pos += rest;
    if (!registerItem(code, db, 0, type, index, number, bands ? up : nullptr, bands ? down : nullptr, seg))
      result = 1;
  }
  return result;
}

int T5EA_Open(const T5CodeImage& code, uint8_t* db, uint8_t* evs) {
  if (!db) return 1;
  // The table is emptied first, because registration appends after the items in use and would
  // otherwise add to old entries.
  emptyTable(db);
  if (evs) T5Evs_EAOpen(evs);
  return T5EA_RegisterStaticEvents(code, db);
}

void T5EA_Close(uint8_t* db, uint8_t* evs) {
  if (evs) {
    T5Evs_FlushEAEvents(evs);
    // The 17th byte stays zero and ends a name that fills all 16. Without a database the event
    // goes out with an empty name.
    char name[17] = {};
    if (db) std::memcpy(name, T5Db_Table(db, T5TB_STATUS) + T5ST_NAME, 16);
    T5Evs_TextEvent(evs, T5EVS_KAPP, 9, name);
  }
  if (db) emptyTable(db);
}

void T5EA_ManageChangeEvents(uint8_t* db, uint8_t* evs) { manage(db, evs, kAll); }
void T5EA_ManagePrivateEvents(uint8_t* db, uint8_t* evs) { manage(db, evs, kPrivate); }
void T5EA_ManageBroadcastEvents(uint8_t* db, uint8_t* evs) { manage(db, evs, kBroadcast); }

void T5EA_UnregisterAllBroadcastEvents(uint8_t* db) {
  if (!db) return;
  for (uint32_t i = 0; i < T5Db_Used(db, T5TB_EA); ++i) {
    uint8_t* it = itemAt(db, i);
    if (!isStatic(it)) continue;
    // The entries are blanked where they are, not removed, so the private items keep their places
    // and with them the numbers sent in their events. Blank entries still count as used.
    it[T5EA_TYPE] = 0;
    UTIL_PutWord(it + T5EA_SUBS, 0);
    setFlags(it, 0);
  }
}

void T5EA_ForceGeneralUpdate(uint8_t* db) {
  if (!db) return;
  for (uint32_t i = 0; i < T5Db_Used(db, T5TB_EA); ++i) {
    uint8_t* it = itemAt(db, i);
    // Without this flag the next pass treats the item as seen for the first time and sends its
    // value to every client that holds a slot, changed or not.
    if (it[T5EA_TYPE] && isStatic(it)) setFlags(it, static_cast<uint16_t>(flags(it) & ~T5EAF_KNOWN));
  }
}
