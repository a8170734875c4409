// Sections of the downloaded screen program read below the screens.
#include "data/pgm_sections.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/base/bytes.h"
#include "core/tables/nvram.h"

uint8_t PGM_bShowAsterixForNodata;
const uint8_t* pPGM_Alarms;
const uint8_t* pPGM_Scap;
uint32_t PGM_ScapSize;
const uint8_t* pPGM_Cfmgr;
uint32_t PGM_CfmgrSize;
const uint8_t* pPGM_Strings;
const uint8_t* pPGM_TextTbls;

namespace {
constexpr uint32_t kStringData = 8;  // string_table starts after its block header
}  // namespace

void PgmSections_ResetState() {
  pPGM_Alarms = pPGM_Scap = pPGM_Cfmgr = pPGM_Strings = pPGM_TextTbls = nullptr;
  PGM_ScapSize = PGM_CfmgrSize = 0;
  PGM_bShowAsterixForNodata = 0;
}

const uint8_t* PGM_StringTable() { return string_table_bl + kStringData; }
uint32_t PGM_StringLength() { return std::min(NvHdr_Length(string_table_bl), NV_STRING_BOUND); }

const void* PGM_Text(uint32_t offset) {
  if (!pPGM_Strings) return nullptr;
  const uint8_t* base = PGM_StringTable();
  const uint8_t* end = base + PGM_StringLength();
  uint32_t unit = PGM_UnicodePresent ? 2 : 1;
  uint32_t segment = static_cast<uint32_t>(pPGM_Strings - base);
  if (segment + static_cast<uint64_t>(offset) >= static_cast<uint64_t>(end - base)) return nullptr;
  const uint8_t* text = pPGM_Strings + offset;
  if (text - base < static_cast<ptrdiff_t>(unit)) return nullptr;
  // 16-bit characters are read as words: a text that does not start on a
  // word boundary is not a text of this table.
  if (unit == 2 && (reinterpret_cast<uintptr_t>(text) & 1)) return nullptr;
  // A count of 0 still has its end inside the table: readers go to it.
  uint32_t lines = std::max<uint32_t>(unit == 2 ? UTIL_GetWord(text - 2) : text[-1], 1);
  const uint8_t* p = text;
  for (uint32_t found = 0; found < lines;) {
    if (p + unit > end) return nullptr;
    uint32_t c = unit == 2 ? UTIL_GetWord(p) : *p;
    p += unit;
    if (c <= 3) ++found;
  }
  return text;
}

uint32_t PGM_TextTblsRoom(uint32_t offset) {
  if (!pPGM_TextTbls) return 0;
  uint64_t at = static_cast<uint64_t>(pPGM_TextTbls - text_table_bl) + offset;
  return at < sizeof text_table_bl ? static_cast<uint32_t>(sizeof text_table_bl - at) : 0;
}
