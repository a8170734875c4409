// IEC application code image: check, counts and section access.
#include "iec/t5_code.h"

#include <cstring>

namespace {

// Smallest sizes of the sections. The getters below read at fixed offsets inside them, so a getter
// that reads further needs a larger size here.
constexpr uint32_t kTargetSize = 20, kAppSize = 44, kSizingSize = 96, kInitSize = 44;
constexpr uint32_t kMapHeader = 16, kMapDefHeader = 16;
constexpr uint16_t kMapMarker = 0x8000;
constexpr uint16_t kMapSymbol = 0x01, kMapProfile = 0x08, kMapCTInfo = 0x100;
constexpr uint32_t kProgEntry = 12;
constexpr char kTargetId[] = "T5RTI";
constexpr char kVersion[] = "1.00";

// Sizing-record field of an area group (groups of six 16-bit values).
uint32_t sizingField(const T5CodeImage& c, int area, uint32_t field) {
  uint32_t s = c.section(T5SEC_SIZING);
  if (!s) return 0;
  return c.w(s + 12u * static_cast<uint32_t>(area) + field);
}

// True when a NUL lies in [off, end).
bool nulBefore(const T5CodeImage& c, uint32_t off, uint32_t end) {
  if (end > c.size) end = c.size;
  for (uint32_t i = off; i < end; ++i)
    if (c.p[i] == 0) return true;
  return false;
}

// Walks a list of fixed-size entries whose first 16-bit word 0 ends it.
bool indexListFits(const T5CodeImage& c, uint32_t off, uint32_t entry) {
  for (;;) {
    // The closing zero needs only its own two bytes, so a list may end right at the end of the
    // image; a full entry is required only after a non-zero index.
    if (!c.has(off, 2)) return false;
    if (c.w(off) == 0) return true;
    if (!c.has(off, entry)) return false;
    off += entry;
  }
}

bool stringValuesFit(const T5CodeImage& c, uint32_t off) {
  for (;;) {
    if (!c.has(off, 2)) return false;
    if (c.w(off) == 0) return true;
    if (!c.has(off, 3)) return false;
    // An entry is a 16-bit index, a length byte and the text, padded to an even size: a text of 4
    // takes 7 bytes and is stored in 8.
    uint32_t n = 3u + c.b(off + 2);
    n += n & 1u;
    if (!c.has(off, n)) return false;
    off += n;
  }
}

bool initFits(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_INIT);
  if (!s) return true;
  if (!c.has(s, kInitSize)) return false;
  const struct { uint32_t sub, entry; } lists[] = {
      {T5INIT_8, 4}, {T5INIT_16, 4}, {T5INIT_32, 8}, {T5INIT_64, 12}, {T5INIT_TIME, 8}};
  for (const auto& l : lists) {
    // An offset of 0 means that the list is absent, which is valid.
    uint32_t off = c.d(s + l.sub);
    if (off && !indexListFits(c, off, l.entry)) return false;
  }
  uint32_t sv = c.d(s + T5INIT_STRVAL);
  if (sv && !stringValuesFit(c, sv)) return false;
  uint32_t sl = c.d(s + T5INIT_STRLEN);
  // The lengths are single bytes ended by a zero, so finding one NUL is enough to bound the loop
  // in T5VMCode_GetNbString.
  if (sl && !nulBefore(c, sl, c.size)) return false;
  uint32_t vt = c.d(s + T5INIT_VARTYPES);
  if (vt && vt >= c.size) return false;
  return true;
}

bool tasksFit(const T5CodeImage& c) {
  uint32_t rec = c.section(T5SEC_TASKS);
  if (!rec) return true;
  for (;;) {
    if (!c.has(rec, 4) || !nulBefore(c, rec + 4, c.size)) return false;
    // The list offset counts from the start of its own record, not from the section or the image.
    uint32_t list = rec + c.w(rec + 2);
    if (!indexListFits(c, list, 2)) return false;
    uint16_t len = c.w(rec);
    // A length of 0 marks the last record, which still holds a task; that is why its contents are
    // checked before this test. A length from 1 to 3 would place the next record inside this
    // header, so it is refused.
    if (len == 0) return true;
    if (len < 4) return false;
    rec += len;
  }
}

bool programsFit(const T5CodeImage& c) {
  uint32_t e = c.section(T5SEC_PROGRAMS);
  if (!e) return true;
  for (;;) {
    if (!c.has(e, 4)) return false;
    uint32_t code = c.d(e);
    // The closing entry needs only the 4 bytes of its zero code offset.
    if (code == 0) return true;
    if (!c.has(e, kProgEntry) || code >= c.size) return false;
    e += kProgEntry;
  }
}

bool mapFits(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_MAP);
  if (!s) return true;
  if (!c.has(s, kMapHeader)) return false;
  if (c.w(s + 14) != kMapMarker || c.w(s) == 0) return true;  // no map
  uint32_t alloc = c.w(s + 2), count = c.w(s + 4);
  if (count > alloc) return false;
  uint32_t def = s + c.w(s);
  for (uint32_t n = 0;; ++n) {
    if (!c.has(def, kMapDefHeader)) return false;
    uint16_t len = c.w(def);
    // The last definition has length 0 and may reach to the end of the image; the others must keep
    // their symbol and extra data inside their own length.
    uint32_t end = len ? def + len : c.size;
    if (len && (len < kMapDefHeader || !c.has(def, len))) return false;
    uint16_t flags = c.w(def + 14);
    if ((flags & kMapSymbol) && !nulBefore(c, def + kMapDefHeader, end)) return false;
    // Both extra blocks sit together at the offset in word 10, behind the header: with both flags
    // set, 24 bytes must fit.
    uint32_t extra = 0;
    if (flags & kMapCTInfo) extra += 8;
    if (flags & kMapProfile) extra += 16;
    if (extra && (c.w(def + 10) < kMapDefHeader || !c.has(def + c.w(def + 10), extra) ||
                  def + c.w(def + 10) + extra > end))
      return false;
    if (len == 0) return true;
    def += len;
  }
}

bool extFits(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_EXT);
  if (!s) return true;
  if (!c.has(s, 4)) return false;
  uint32_t n = c.d(s);
  // The bound divides instead of multiplying, because 4 * n can wrap: n = 0x40000000 would give 0
  // and pass. The has() test above keeps the subtraction from going below zero.
  if (n > (c.size - s - 4) / 4) return false;
  // Offsets the runtime follows at start-up.
  const int offsets[] = {T5EXT_CTSEG, T5EXT_STRTABLES};
  for (int k : offsets) {
    uint32_t off = T5VMCode_GetExt(c, k);
    if (off && !c.has(off, 8)) return false;
  }
  uint32_t ct = T5VMCode_GetExt(c, T5EXT_CTSEG);
  if (ct) {
    // Records follow the two size dwords. Each takes 5 bytes plus its length byte, and a length of
    // 0 ends them.
    uint32_t r = ct + 8;
    for (;;) {
      if (!c.has(r, 1)) return false;
      uint32_t len = c.b(r);
      if (len == 0) break;
      if (!c.has(r, 5 + len)) return false;
      r += 5 + len;
    }
  }
  uint32_t st = T5VMCode_GetExt(c, T5EXT_STRTABLES);
  if (st) {
    uint32_t count = c.w(st + 2);
    // The count comes from a 16-bit word, so 4 * count cannot overflow. The table must fit before
    // its offsets are read one by one.
    if (!c.has(st + 4, 4 * count)) return false;
    for (uint32_t i = 0; i < count; ++i)
      if (c.d(st + 4 + 4 * i) >= c.size) return false;
  }
  return true;
}

bool xvFits(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_XV);
  if (!s) return true;
  for (;;) {
    if (!c.has(s, 4)) return false;
    // Entries are 4 bytes long, and it is the second word, not the first, that ends the list.
    if (c.w(s + 2) == 0) return true;
    s += 4;
  }
}

uint32_t countPlusOne(uint32_t v) { return v + 1; }

}  // namespace

// Reads little-endian from single bytes, so neither alignment nor the byte order of the host
// matters. A read outside the image gives 0, which the list walks take as the end.
uint16_t T5CodeImage::w(uint32_t off) const {
  if (!has(off, 2)) return 0;
  return static_cast<uint16_t>(p[off] | p[off + 1] << 8);
}

uint32_t T5CodeImage::d(uint32_t off) const {
  if (!has(off, 4)) return 0;
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
         static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}

int T5VMCode_CheckCode(const T5CodeImage& c) {
  if (!c.p || !c.has(0, 4) || (c.d(0) & 0xFu) != 1) return T5RET_BADFORMAT;
  if (!c.has(0, 4 * T5SEC_COUNT)) return T5RET_BADFORMAT;
  // Starts at 1 because the first dword is the format word tested above, not a section offset.
  for (uint32_t k = 1; k < T5SEC_COUNT; ++k)
    if (c.section(static_cast<int>(k)) >= c.size) return T5RET_BADFORMAT;
  uint32_t t = c.section(T5SEC_TARGET);
  if (!t || !c.has(t, kTargetSize)) return T5RET_BADFORMAT;
  // The compare includes the final NUL, so a longer identifier with the same beginning is refused.
  // It reads the image directly, which is why the section size is tested first.
  if (std::memcmp(c.p + t, kTargetId, sizeof kTargetId) != 0) return T5RET_BADTARGET;
  // Only the first three characters count, so "1.00" and "1.05" both pass.
  if (std::memcmp(c.p + t + 16, kVersion, 3) != 0) return T5RET_BADVERSION;
  uint32_t a = c.section(T5SEC_APP);
  if (!a || !c.has(a, kAppSize) || !nulBefore(c, a, a + 16)) return T5RET_BADFORMAT;
  uint32_t s = c.section(T5SEC_SIZING);
  if (!s || !c.has(s, kSizingSize)) return T5RET_BADFORMAT;
  uint32_t pi = c.section(T5SEC_PRGINFO);
  if (pi && !c.has(pi, 4)) return T5RET_BADFORMAT;
  if (!initFits(c) || !tasksFit(c) || !programsFit(c) || !mapFits(c) || !extFits(c) || !xvFits(c))
    return T5RET_BADFORMAT;
  return T5RET_OK;
}

// An entry that the table is too short to hold reads as 0, the same as an entry left empty. For
// example, entry 13 needs N of at least 12. Entry 23 has threshold 0 and so gives 0 in all cases.
uint32_t T5VMCode_GetExt(const T5CodeImage& c, int entry) {
  // Threshold of N at which each entry exists.
  static const uint8_t kThreshold[25] = {0, 1, 2, 3, 4, 4, 4, 5, 6, 7, 8, 9, 10,
                                         12, 13, 14, 14, 15, 16, 17, 18, 19, 22, 0, 24};
  if (entry < 1 || entry > 24 || kThreshold[entry] == 0) return 0;
  uint32_t s = c.section(T5SEC_EXT);
  if (!s) return 0;
  uint32_t n = c.d(s);
  if (n < kThreshold[entry]) return 0;
  return c.d(s + 4u * static_cast<uint32_t>(entry));
}

// The sizing section stores one less than the count: 99 stored means 100, and 0 still means 1.
// Only a missing section gives 0.
uint32_t T5VMCode_GetAllocCount(const T5CodeImage& c, int area) {
  return c.section(T5SEC_SIZING) ? countPlusOne(sizingField(c, area, 0)) : 0;
}
uint32_t T5VMCode_GetInitCount(const T5CodeImage& c, int area) {
  return c.section(T5SEC_SIZING) ? countPlusOne(sizingField(c, area, 2)) : 0;
}
uint32_t T5VMCode_GetDeclCount(const T5CodeImage& c, int area) {
  return c.section(T5SEC_SIZING) ? countPlusOne(sizingField(c, area, 4)) : 0;
}

uint32_t T5VMCode_GetNbData8(const T5CodeImage& c) { return T5VMCode_GetAllocCount(c, T5AREA_8); }
uint32_t T5VMCode_GetNbData16(const T5CodeImage& c) { return T5VMCode_GetAllocCount(c, T5AREA_16); }
uint32_t T5VMCode_GetNbData32(const T5CodeImage& c) { return T5VMCode_GetAllocCount(c, T5AREA_32); }
uint32_t T5VMCode_GetNbData64(const T5CodeImage& c) { return T5VMCode_GetAllocCount(c, T5AREA_64); }
uint32_t T5VMCode_GetNbTime(const T5CodeImage& c) { return T5VMCode_GetAllocCount(c, T5AREA_TIME); }
uint32_t T5VMCode_GetNbActiveTime(const T5CodeImage& c) {
  return c.section(T5SEC_SIZING) ? countPlusOne(sizingField(c, T5AREA_TIME, 10)) : 0;
}

// Takes the largest allocation among the areas, so one index range covers them all.
uint32_t T5VMCode_GetNbLockFlags(const T5CodeImage& c) {
  uint32_t m = 0;
  for (int a = 0; a < T5AREA_COUNT; ++a) {
    uint32_t n = T5VMCode_GetAllocCount(c, a);
    if (n > m) m = n;
  }
  return m;
}

uint32_t T5VMCode_GetNbString(const T5CodeImage& c, uint32_t* dataSize) {
  uint32_t count = T5VMCode_GetAllocCount(c, T5AREA_STRING);
  if (dataSize) {
    uint32_t sum = 0;
    uint32_t init = c.section(T5SEC_INIT);
    uint32_t sl = init ? c.d(init + T5INIT_STRLEN) : 0;
    if (sl)
      for (uint32_t i = 0; i + 1 < count && c.b(sl + i); ++i) sum += c.b(sl + i) + 3u;
    uint32_t minimum = c.d(c.section(T5SEC_SIZING) + 92);
    if (!c.section(T5SEC_SIZING)) minimum = 0;
    *dataSize = sum > minimum ? sum : minimum;
  }
  return count;
}

uint32_t T5VMCode_GetNbProg(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_PRGINFO);
  return s ? c.w(s) + 1u : 0;
}

uint32_t T5VMCode_GetNbProgAlloc(const T5CodeImage& c) {
  uint32_t n = T5VMCode_GetNbProg(c);
  uint32_t room = T5VMCode_GetExt(c, T5EXT_PRGROOM);
  // The extension can only raise the number; a smaller or absent value leaves room for the
  // programs that exist.
  return room > n ? room : n;
}

uint32_t T5VMCode_GetNbProgWithStack(const T5CodeImage& c) {
  uint32_t n = 0;
  uint32_t e = c.section(T5SEC_PROGRAMS);
  if (!e) return 0;
  for (; c.has(e, kProgEntry) && c.d(e); e += kProgEntry)
    if (c.w(e + 8) == 0) ++n;
  return n;
}

uint32_t T5VMCode_GetCallStackSize(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_PRGINFO);
  uint32_t f = s ? c.w(s + 2) : 0;
  // A size of 0, or no section at all, selects the default of 16.
  return f ? f : 16;
}

uint32_t T5VMCode_GetCallStackAllocSize(const T5CodeImage& c) {
  // Counted without wrapping: a product past 32 bits saturates.
  uint64_t n = uint64_t{T5VMCode_GetCallStackSize(c)} * (uint64_t{T5VMCode_GetNbProgWithStack(c)} + 1);
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint32_t T5VMCode_GetNbStep(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_SIZING);
  return s ? c.w(s + 72) + 1u : 0;
}
uint32_t T5VMCode_GetNbTrans(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_SIZING);
  return s ? c.w(s + 84) + 1u : 0;
}
uint32_t T5VMCode_GetNbXV(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_SIZING);
  return s ? c.w(s + 80) + 1u : 0;
}

int32_t T5VMCode_GetHeapSize(const T5CodeImage& c) {
  // The stored dword is taken as signed, so 0xFFFFFFFF comes out as -1 and callers must expect
  // negative values.
  return static_cast<int32_t>(T5VMCode_GetExt(c, T5EXT_HEAP));
}

uint32_t T5VMCode_GetCTSegAllocSize(const T5CodeImage& c) {
  uint32_t r = T5VMCode_GetExt(c, T5EXT_CTSEG);
  return r ? c.d(r) : 0;
}
uint32_t T5VMCode_GetCTSegUsedSize(const T5CodeImage& c) {
  uint32_t r = T5VMCode_GetExt(c, T5EXT_CTSEG);
  return r ? c.d(r + 4) : 0;
}

uint32_t T5VMCode_GetNbTask(const T5CodeImage& c) {
  uint32_t rec = c.section(T5SEC_TASKS);
  if (!rec) return 0;
  uint32_t n = 0;
  while (c.has(rec, 4)) {
    // Counted before the length is looked at, because the last record has length 0 and is a task
    // too: lengths 20 and 0 give 2.
    ++n;
    uint16_t len = c.w(rec);
    if (len < 4) break;
    rec += len;
  }
  return n;
}

int T5VMCode_CanHOTBuildTaskList(const T5CodeImage& c) {
  return T5VMCode_GetNbTask(c) > T5MAX_TASK ? T5RET_TASKS : T5RET_OK;
}

const char* T5VMCode_GetAppName(const T5CodeImage& c) {
  uint32_t a = c.section(T5SEC_APP);
  if (!a || !c.has(a, 16)) return "";
  // The pointer leads into the image and is valid only as long as the image is. T5VMCode_CheckCode
  // has made sure of a NUL within the 16 bytes.
  return reinterpret_cast<const char*>(c.p + a);
}
uint32_t T5VMCode_GetPassword(const T5CodeImage& c) { return T5VMCode_GetExt(c, T5EXT_PASSWORD); }
uint32_t T5VMCode_GetFullBuildStamp(const T5CodeImage& c) {
  uint32_t a = c.section(T5SEC_APP);
  return a ? c.d(a + 36) : 0;
}
uint32_t T5VMCode_GetSfcCrc(const T5CodeImage& c) {
  uint32_t a = c.section(T5SEC_APP);
  return a ? c.d(a + 40) : 0;
}
uint32_t T5VMCode_GetVarTypeList(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_INIT);
  return s ? c.d(s + T5INIT_VARTYPES) : 0;
}

uint32_t T5VMCode_GetStringTable(const T5CodeImage& c, uint32_t n) {
  uint32_t st = T5VMCode_GetExt(c, T5EXT_STRTABLES);
  // Tables are numbered from 1, so table 1 has its offset at st + 4, right after the count. Zero
  // or a number above the count gives 0.
  if (!st || n == 0 || n > c.w(st + 2)) return 0;
  return c.d(st + 4 * n);
}
uint32_t T5VMCode_GetDefStringTable(const T5CodeImage& c) { return T5VMCode_GetStringTable(c, 1); }
uint32_t T5VMCode_StaticEvents(const T5CodeImage& c) { return T5VMCode_GetExt(c, T5EXT_EVENTS); }
uint32_t T5VMCode_MBClientConfig(const T5CodeImage& c) { return T5VMCode_GetExt(c, T5EXT_MBCLIENT); }
uint32_t T5VMCode_AsiConfig(const T5CodeImage& c) { return T5VMCode_GetExt(c, T5EXT_ASI); }
