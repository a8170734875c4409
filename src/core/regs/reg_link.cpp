// Register links.
#include "core/regs/reg_link.h"

#include <algorithm>
#include <cstring>

#include "graphics/util.h"

namespace {

RCB g_page[RCB_PAGE_POOL], g_system[RCB_SYSTEM_POOL], g_fixed[RCB_FIXED_POOL];
int g_pageUsed, g_systemUsed, g_fixedUsed;
int g_current = 2;
const uint8_t *g_pgmExt, *g_pgmExtEnd, *g_pageExt, *g_pageExtEnd;

RCB* take() {
  switch (g_current) {
    case 0: return g_pageUsed < RCB_PAGE_POOL ? &g_page[g_pageUsed++] : nullptr;
    case 1: return g_systemUsed < RCB_SYSTEM_POOL ? &g_system[g_systemUsed++] : nullptr;
    default: return g_fixedUsed < RCB_FIXED_POOL ? &g_fixed[g_fixedUsed++] : nullptr;
  }
}

// Bits and sign of a width code.
void decodeWidth(uint32_t code, uint16_t* bits, uint8_t* isSigned) {
  *isSigned = 0;
  if (code & 0x8000u) {
    *bits = static_cast<uint16_t>((code & 0x7Fu) * 8u);
    return;
  }
  uint32_t n = code & 0x3Fu;
  switch ((code >> 6) & 3u) {
    case 0: *bits = static_cast<uint16_t>(n); *isSigned = n > 1; break;
    case 3: *bits = static_cast<uint16_t>(n * 8u); break;
    default: *bits = static_cast<uint16_t>(n); break;
  }
}

uint32_t resolve(uint32_t link) {
  if (link < RCB_LINK_FIRST_ROW) return RCB_UNRESOLVED;
  if (link < RCB_LINK_FIRST_ADDRESS) {
    const uint8_t* row = g_pageExt + (link - RCB_LINK_FIRST_ROW) * EXTREF_ROW_BYTES;
    if (!g_pageExt || row + 4 > g_pageExtEnd) return RCB_UNRESOLVED;
    return UTIL_GetDword(row);
  }
  return link;
}

}  // namespace

void SYS_ResetRCBs(int pool) {
  g_current = pool;
  if (pool == 0) g_pageUsed = 0;
  else if (pool == 1) g_systemUsed = 0;
  else g_fixedUsed = 0;
  g_pageExt = g_pgmExt;
  g_pageExtEnd = g_pgmExtEnd;
}

int SYS_LoadRCBs(int x) { return x; }

void SYS_SetProgramExtRef(const uint8_t* table, const uint8_t* end) {
  g_pgmExt = g_pageExt = table;
  g_pgmExtEnd = g_pageExtEnd = end;
}

void SYS_SetPageExtRef(const uint8_t* table, const uint8_t* end) {
  g_pageExt = table;
  g_pageExtEnd = end;
}

RCB* SYS_32LinkReg(uint32_t link, uint32_t width) {
  if (link == 0) return nullptr;
  RCB* r = take();
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->address = resolve(link);
  r->width = static_cast<uint16_t>(width);
  r->pool = static_cast<uint8_t>(g_current);
  if (link == 1) return r;  // a placeholder
  decodeWidth(width, &r->bits, &r->isSigned);
  return r;
}

RCB* SYS_LinkReg(uint32_t link, uint32_t width) { return SYS_32LinkReg(link & 0xFFFFu, width); }

void SYS_ReadReg(void* destination, const RCB* link, uint32_t n) {
  if (!link || link->address == RCB_UNRESOLVED || link->bits == 0 || n == 0) return;
  uint8_t buf[256] = {};
  uint32_t bits = std::min<uint32_t>(link->bits, 8u * sizeof buf);
  if (!PlcReg_Get(buf, link->address, bits)) return;
  uint32_t have = (bits + 7u) / 8u;
  if (bits == 1) have = 1;
  if (link->isSigned && bits < 8u * have) {
    // Sign-extend a field narrower than its bytes.
    uint32_t top = bits - 1u;
    if (buf[top / 8u] >> (top % 8u) & 1u) {
      for (uint32_t b = bits; b < 8u * have; ++b) buf[b / 8u] |= static_cast<uint8_t>(1u << (b % 8u));
    }
  }
  uint8_t fillByte = link->isSigned && (buf[have - 1] & 0x80u) ? 0xFF : 0x00;
  uint8_t* out = static_cast<uint8_t*>(destination);
  for (uint32_t i = 0; i < n; ++i) out[i] = i < have ? buf[i] : fillByte;
}

void SYS_WriteReg(const RCB* link, const void* source, uint32_t n) {
  if (!link || link->address == RCB_UNRESOLVED || link->bits == 0 || n == 0) return;
  uint8_t buf[256] = {};
  std::memcpy(buf, source, std::min<uint32_t>(n, sizeof buf));
  PlcReg_Set(link->address, buf, std::min<uint32_t>(link->bits, 8u * sizeof buf));
}
