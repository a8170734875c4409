// Register links. Only what the current callers use is here: 32-bit links in
// the three pools and reads and writes of ordinary registers through them.
#include "core/regs/reg_link.h"

#include <cstring>

#include "core/regs/plc_reg.h"
#include "graphics/util.h"
#include "hmi/pgm.h"

namespace {

constexpr int kPageRcbs = 1224, kSystemRcbs = 192, kFixedRcbs = 16;
constexpr uint32_t kFirstTableLink = 2, kLastTableLink = 1023;
constexpr int kExtRefEntry = 8;
constexpr int kWorkBytes = 128;

RCB drcb[kPageRcbs], srcb[kSystemRcbs], frcb[kFixedRcbs];
int g_used[3];
int g_pool = RCB_POOL_FIXED;

RCB* poolBase(int pool, int* count) {
  switch (pool) {
    case RCB_POOL_PAGE: *count = kPageRcbs; return drcb;
    case RCB_POOL_SYSTEM: *count = kSystemRcbs; return srcb;
    default: *count = kFixedRcbs; return frcb;
  }
}

int poolIndex(int pool) { return pool == RCB_POOL_PAGE || pool == RCB_POOL_SYSTEM ? pool : RCB_POOL_FIXED; }

}  // namespace

void SYS_ResetRCBs(int pool) {
  g_pool = poolIndex(pool);
  int count;
  RCB* base = poolBase(g_pool, &count);
  std::memset(base, 0, sizeof(RCB) * static_cast<size_t>(count));
  g_used[g_pool] = 0;
}

int SYS_LoadRCBs(int x) { return x; }

RCB* SYS_32LinkReg(uint32_t link, uint16_t width) {
  int count;
  RCB* base = poolBase(g_pool, &count);
  if (g_used[g_pool] >= count) return nullptr;
  uint32_t address = link;
  if (link >= kFirstTableLink && link <= kLastTableLink) {
    if (pPGM_ExtRef == nullptr) return nullptr;
    address = UTIL_GetDword(pPGM_ExtRef + (link - kFirstTableLink) * kExtRefEntry);
  }
  RCB* r = &base[g_used[g_pool]++];
  r->base = r->current = address;
  r->marker = 0;
  unsigned n = width & 0x3F;
  switch (width >> 6 & 3) {
    case 0: r->bits = static_cast<uint16_t>(n); r->size = static_cast<uint8_t>(0x80 | (n + 7) / 8); break;
    case 3: r->bits = static_cast<uint16_t>(n * 8); r->size = static_cast<uint8_t>(n); break;
    default: r->bits = static_cast<uint16_t>(n); r->size = static_cast<uint8_t>((n + 7) / 8); break;
  }
  return r;
}

void SYS_ReadReg(void* dst, const RCB* rcb, int length) {
  if (rcb == nullptr || dst == nullptr || length <= 0) return;
  uint8_t work[kWorkBytes] = {};
  int bytes = rcb->size & 0x7F;
  PlcReg_Get(work, rcb->current, rcb->bits);
  bool negative = (rcb->size & 0x80) && bytes > 0 && (work[bytes - 1] & 0x80);
  uint8_t* out = static_cast<uint8_t*>(dst);
  for (int i = 0; i < length; ++i) out[i] = i < bytes && i < kWorkBytes ? work[i] : (negative ? 0xFF : 0x00);
}

void SYS_WriteReg(const RCB* rcb, const void* src, int length) {
  if (rcb == nullptr || src == nullptr || length <= 0) return;
  uint8_t work[kWorkBytes] = {};
  int bytes = rcb->size & 0x7F;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  bool negative = (rcb->size & 0x80) && (in[length - 1] & 0x80);
  for (int i = 0; i < bytes && i < kWorkBytes; ++i) work[i] = i < length ? in[i] : (negative ? 0xFF : 0x00);
  PlcReg_Set(rcb->current, work, rcb->bits);
}
