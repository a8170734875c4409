// What the controller's custom blocks share: operand access and the reset of
// their static state.
#include "ieclib/blocks/t5_pfbctl.h"

#include "ieclib/blocks/t5_pfbctl_int.h"
#include "ieclib/stdlib/t5_str.h"

namespace t5ctl {

uint32_t ArrayOf(uint8_t* db, uint16_t type, uint16_t index, uint16_t declared, uint8_t** first) {
  *first = nullptr;
  t5lib::Storage s;
  if (!db || !t5lib::StorageOf(type, &s) || declared == 0) return 0;
  // The whole declared array when it exists, else what its area still holds.
  if (uint8_t* p = t5lib::Array(db, type, index, declared)) {
    *first = p;
    return declared;
  }
  // With a CTSEG table present, an array that was not found whole is refused outright; only
  // without one is it cut to what its area holds.
  if (T5Db_TableSize(db, T5TB_CTSEG)) return 0;
  const uint32_t alloc = T5Db_Alloc(db, s.table);
  // Also keeps the unsigned alloc - index below from wrapping. With 100 elements allocated, index
  // 90 and 20 declared, the caller gets 10.
  if (index >= alloc) return 0;
  *first = T5Db_Table(db, s.table) + s.size * index;
  return t5pfb::CheckedCount(declared, alloc - index);
}

const char* Text(uint8_t* db, uint16_t i, uint32_t* length) {
  *length = 0;
  if (!T5Db_String(db, i)) return nullptr;
  *length = T5VMStr_GetLength(db, i);
  return reinterpret_cast<const char*>(T5VMStr_GetText(db, i));
}

bool ArrayText(uint8_t* db, uint16_t index, uint16_t declared, const char** text, uint32_t* length) {
  uint8_t* p;
  const uint32_t n = ArrayOf(db, T5C_USINT, index, declared, &p);
  // A null p is sorted out first, since memchr needs a valid pointer even for a zero count.
  const void* z = p ? std::memchr(p, 0, n) : nullptr;
  if (!z) return false;
  *text = reinterpret_cast<const char*>(p);
  *length = static_cast<uint32_t>(static_cast<const uint8_t*>(z) - p);
  return true;
}

uint32_t IecAddress(uint8_t* db, const uint8_t* p) {
  constexpr uint32_t kForm = 0xC0000000u, kComplex = 1u << 29, kAreaShift = 26;
  if (!db || !p) return 0;
  if (const uint32_t size = T5Db_TableSize(db, T5TB_CTSEG)) {
    const uint8_t* seg = T5Db_Table(db, T5TB_CTSEG);
    // Bit 29 marks a byte offset into the segment, with no alignment asked: offset 16 gives
    // 0xE0000010.
    if (p >= seg && p < seg + size) return kForm | kComplex | static_cast<uint32_t>(p - seg);
  }
  struct Area {
    int table;
    uint32_t width, code;
  };
  static constexpr Area kAreas[] = {{T5TB_DATA8, 1, 0}, {T5TB_DATA16, 2, 1}, {T5TB_DATA32, 4, 2}, {T5TB_DATA64, 8, 3}};
  for (const Area& a : kAreas) {
    const uint8_t* t = T5Db_Table(db, a.table);
    const uint32_t n = T5Db_Alloc(db, a.table);
    // A pointer into the middle of an element matches no area and ends as 0. Byte 6 of DATA16 is
    // element 3, giving 0xC4000003.
    if (t && p >= t && p < t + a.width * n && (p - t) % a.width == 0)
      return kForm | a.code << kAreaShift | static_cast<uint32_t>(p - t) / a.width;
  }
  return 0;
}

}  // namespace t5ctl

void T5PfbCtl_ResetState() {
  pid_Instance = 0;
  // Forgets the owners without ending a copy or delete still held by the channel; the next one to
  // start ends it first.
  t5pfb::MediaReset();
  t5pfb::NetReset();
  t5pfb::PanelReset();
  t5pfb::CommReset();
  t5pfb::ModbusReset();
  t5pfb::ModemReset();
}
