// Array operands of the custom blocks.
#include "ieclib/blocks/t5_pfbargs.h"

namespace t5pfb {

// Finds where an array operand starts and how many of its elements really exist. With a
// complex-type segment the index selects a DATA32 entry holding a byte offset; otherwise it counts
// elements in the type's own table.
uint32_t ArrayAt(uint8_t* db, uint16_t type, uint16_t index, int64_t declared, uint8_t** first) {
  *first = nullptr;
  t5lib::Storage s;
  if (!db || declared <= 0 || !t5lib::StorageOf(type, &s)) return 0;
  uint64_t room;
  if (T5Db_TableSize(db, T5TB_CTSEG)) {
    if (index >= T5Db_Alloc(db, T5TB_DATA32)) return 0;
    int32_t off;
    std::memcpy(&off, T5Db_Table(db, T5TB_DATA32) + 4u * index, 4);
    uint64_t size = T5Db_TableSize(db, T5TB_CTSEG);
    if (off < 0 || uint64_t(off) >= size) return 0;
    // Only whole elements count: offset 90 in a 100-byte segment leaves room for two 4-byte
    // values.
    room = (size - uint64_t(off)) / s.size;
    *first = T5Db_Table(db, T5TB_CTSEG) + off;
  } else {
    uint64_t alloc = T5Db_Alloc(db, s.table);
    if (index >= alloc) return 0;
    room = alloc - index;
    *first = T5Db_Table(db, s.table) + uint64_t{s.size} * index;
  }
  uint32_t n = CheckedCount(declared, static_cast<int64_t>(room));
  if (!n) *first = nullptr;
  return n;
}

}  // namespace t5pfb
