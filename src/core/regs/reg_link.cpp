// Register links.
#include "core/regs/reg_link.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "core/tables/mac_id.h"

namespace {

// Turns link numbers into register addresses, hands out the records that hold them, and moves
// values between caller buffers and the register file or the special settings. A record comes from
// the array chosen by the last pool reset. Row links are looked up in the external-reference table
// current at that moment, so the table has to be set before links are made. Reads and writes then
// use only the address, bit count and size stored in the record, and branch on whether the address
// is special. Pool counters, table pointers and hooks are file-wide state shared by all the
// functions.
RCB g_page[RCB_PAGE_POOL], g_system[RCB_SYSTEM_POOL], g_fixed[RCB_FIXED_POOL];
int g_pageUsed, g_systemUsed, g_fixedUsed;
int g_current = 2;
// The program-wide table is kept beside the current one so that a pool reset can drop a page's
// table and return to it.
const uint8_t *g_pgmExt, *g_pgmExtEnd, *g_pageExt, *g_pageExtEnd;
RegLinkHooks g_hooks{};

constexpr uint32_t EXT_OBJECT_NIBBLE = 8;  // top four bits of an external-object entry

// Only looks at the first free slot of the current pool, null when it is full; take() claims it.
// Any pool number other than 0 and 1 means the fixed pool.
RCB* next() {
  switch (g_current) {
    case 0: return g_pageUsed < RCB_PAGE_POOL ? &g_page[g_pageUsed] : nullptr;
    case 1: return g_systemUsed < RCB_SYSTEM_POOL ? &g_system[g_systemUsed] : nullptr;
    default: return g_fixedUsed < RCB_FIXED_POOL ? &g_fixed[g_fixedUsed] : nullptr;
  }
}

void take() {
  switch (g_current) {
    case 0: ++g_pageUsed; break;
    case 1: ++g_systemUsed; break;
    default: ++g_fixedUsed; break;
  }
}

// Bit count and size byte of a width code; the byte form of bit 15 only where
// `byteForm` allows it.
void decodeWidth(uint32_t code, bool byteForm, uint16_t* bits, uint8_t* size) {
  // Example: 0x800E gives 14 bytes and 112 bits. Without byteForm bit 15 is ignored, and the same
  // code decodes as a signed field of 14 bits.
  if (byteForm && (code & 0x8000u)) {
    *size = static_cast<uint8_t>(code & RCB_BYTES_MASK);
    *bits = static_cast<uint16_t>(*size * 8u);
    return;
  }
  const uint32_t n = code & 0x3Fu;
  // Bits 6-7 choose the form: 0x10 is signed 16 bits (size 0x82), 0x50 unsigned 16 bits (size 2),
  // 0xC4 four bytes (32 bits). Bit counts round up to whole bytes.
  switch ((code >> 6) & 3u) {
    case 0:
      *bits = static_cast<uint16_t>(n);
      *size = static_cast<uint8_t>(RCB_SIGNED | ((n + 7u) / 8u));
      break;
    case 3:
      *bits = static_cast<uint16_t>(n * 8u);
      *size = static_cast<uint8_t>(n);
      break;
    default:
      *bits = static_cast<uint16_t>(n);
      *size = static_cast<uint8_t>((n + 7u) / 8u);
      break;
  }
}

// External-object entry: slot and fields from the attribute word; the slot's
// communication status is set unless attribute bit 16 is set.
uint32_t externalObject(uint32_t address, uint32_t attr) {
  // Bits 0-11 and 31 come from the address; attribute bits 4-12 go to 12-20, 13-15 to 21-23, and
  // 16 to 24. Example: address 0x80000005 with attribute 0x2010 gives 0x80201005.
  uint32_t r = (address & 0x80000FFFu) | ((attr >> 4) & 0x1FFu) << 12 | ((attr >> 13) & 7u) << 21 |
               ((attr >> 16) & 1u) << 24;
  const uint32_t slot = address & 0xFFFu;
  // The slot bound protects the status array; an entry with a higher slot still resolves to its
  // address.
  if (!(attr & 0x10000u) && slot < EXT_REG_SLOTS) {
    uint32_t status = ((attr >> 25) & 0xFu) << 4 | (attr & 0xFu);
    if (status > 4) {
      // The lowest set bit of 26-28 decides. With bit 27 set and low nibble 1, status starts as
      // 0x41 and becomes 1 + 4 + 2 = 7. If none of the three is set, the combined value stays.
      for (uint32_t i = 0; i < 3; ++i) {
        if (attr & (1u << (26 + i))) {
          status = (attr & 0xFu) + 4u + 2u * i;
          break;
        }
      }
    }
    Ext_Obj_Comm_Status[slot][0] = static_cast<uint8_t>(status);
    Ext_Obj_Comm_Status[slot][1] = static_cast<uint8_t>(attr >> 17);
  }
  return r;
}

// Address of an external-reference row; rows past the table give 0.
uint32_t rowAddress(uint32_t link) {
  // Checked as an offset first: a page without rows has no table to step into.
  if (!g_pageExt) return 0;
  // Link 2 is the row at offset 0; link 5 starts at byte 24 and needs a table of at least 32
  // bytes. Callers test isRow first, so the subtraction cannot wrap.
  const uint64_t at = uint64_t{link - RCB_LINK_FIRST_ROW} * EXTREF_ROW_BYTES;
  if (at + EXTREF_ROW_BYTES > static_cast<uint64_t>(g_pageExtEnd - g_pageExt)) return 0;
  const uint8_t* row = g_pageExt + at;
  const uint32_t address = UTIL_GetDword(row);
  if (address >> 28 == EXT_OBJECT_NIBBLE) return externalObject(address, UTIL_GetDword(row + 4));
  return address;
}

// The special numbers lie inside the row range. A special address is therefore reached through a
// row that contains it, or through SYS_ChgLink on a placeholder record.
bool isRow(uint32_t link) { return link >= RCB_LINK_FIRST_ROW && link < RCB_LINK_FIRST_ADDRESS; }
bool isSpecial(uint32_t a) { return a >= RCB_SPECIAL_FIRST && a <= RCB_SPECIAL_LAST; }

// An unmapped row still takes a slot and gives a record with address 0; null means only that the
// pool is full.
RCB* make(uint32_t address, uint32_t width, bool byteForm, uint8_t marker) {
  RCB* r = next();
  if (!r) return nullptr;
  take();
  r->base = r->address = address;
  decodeWidth(width, byteForm, &r->bits, &r->size);
  r->marker = marker;
  return r;
}

int bytesOf(const RCB* r) { return r->size & RCB_BYTES_MASK; }

void putWord(uint8_t* b, uint16_t v) { std::memcpy(b, &v, 2); }

void wordsFrom(uint8_t* buf, uint32_t first, uint32_t count) {
  // Cuts the copy at the end of the register file. The subtraction is unsigned, so first must not
  // lie beyond that end.
  count = std::min<uint32_t>(count, PLC_REG_WORDS - first);
  std::memcpy(buf, &plc_reg[first], count * 2u);
}

void wordsTo(uint32_t first, const uint8_t* buf, uint32_t count) {
  std::memcpy(&plc_reg[first], buf, count * 2u);
}

int ifaceOf(uint32_t a) {
  // The range test relies on the second interface's MAC, IP, mask and gateway numbers being
  // consecutive, 1018 to 1021.
  const bool second = a == RCB_SP_FLAGS1 || a == RCB_SP_MAC1 || a == RCB_SP_DNS1 || (a >= RCB_SP_MAC1 && a <= RCB_SP_GATEWAY1);
  return second ? 1 : 0;
}

// The interface record behind a network address; false when no network
// module gave one.
bool configOf(uint32_t a, RegLinkNetConfig* c) {
  *c = RegLinkNetConfig{};
  return g_hooks.netConfig && g_hooks.netConfig(ifaceOf(a), c);
}

// Field of the interface record behind a network address, with its size.
uint8_t* networkField(uint32_t a, uint32_t* size) {
  // Holds only pointers filled in by the hook, so the returned field lies in the interface owner's
  // storage and not in this local. With no record the result is null and size 0.
  RegLinkNetConfig c;
  uint32_t* f = nullptr;
  switch (a) {
    case RCB_SP_DNS0: case RCB_SP_DNS1: if (configOf(a, &c)) f = c.dnsServer; break;
    case RCB_SP_IP0: case RCB_SP_IP1: if (configOf(a, &c)) f = c.ipAddress; break;
    case RCB_SP_MASK0: case RCB_SP_MASK1: if (configOf(a, &c)) f = c.subnetMask; break;
    case RCB_SP_GATEWAY0: case RCB_SP_GATEWAY1: if (configOf(a, &c)) f = c.gateway; break;
    default: break;
  }
  *size = f ? sizeof *f : 0;
  return reinterpret_cast<uint8_t*>(f);
}

// The flag word: DHCP, protocol enables, address and service options, one
// byte each, first byte lowest.
void readFlags(uint8_t* buf, uint32_t a) {
  RegLinkNetConfig c;
  if (!configOf(a, &c)) return;
  buf[0] = *c.dhcpEnabled;
  buf[1] = *c.protocolEnables;
  buf[2] = *c.addressOptions;
  buf[3] = *c.serviceOptions;
}

void writeFlags(uint32_t a, const uint8_t* buf) {
  RegLinkNetConfig c;
  if (!configOf(a, &c)) return;
  *c.dhcpEnabled = buf[0];
  *c.protocolEnables = buf[1];
  *c.addressOptions = buf[2];
  *c.serviceOptions = buf[3];
}

void readSpecial(uint8_t* buf, uint32_t a) {
  uint32_t size = 0;
  if (uint8_t* f = networkField(a, &size)) {
    std::memcpy(buf, f, size);
    return;
  }
  switch (a) {
    case RCB_SP_FLAGS0: case RCB_SP_FLAGS1: readFlags(buf, a); break;
    case RCB_SP_MAC0: case RCB_SP_MAC1:
      // The text needs TINY_MAC_TEXT_LEN + 1 bytes of buffer, the last for the terminating zero.
      std::memcpy(buf, tinyImage + TINY_MAC_TEXT + TINY_MAC_TEXT_STRIDE * (a == RCB_SP_MAC1 ? 1 : 0),
                  TINY_MAC_TEXT_LEN);
      buf[TINY_MAC_TEXT_LEN] = 0;
      break;
    case RCB_SP_FPGA_MODE: wordsFrom(buf, REGW_FPGA_MODE, RCB_WORK_BYTES / 2); break;
    case RCB_SP_WEB_RUNNING: putWord(buf, g_hooks.webRunning && g_hooks.webRunning() ? 1 : 0); break;
    case RCB_SP_WEB_USER: putWord(buf, g_hooks.webUserLoggedIn && g_hooks.webUserLoggedIn() ? 1 : 0); break;
    case RCB_SP_TIMEZONE: {
      // A time record: seconds 0, then minutes and hours of the offset.
      const int16_t tz = static_cast<int16_t>(plc_reg[REGW_TIMEZONE]);
      putWord(buf, 0);
      // Division truncates toward zero, so both parts carry the sign: 330 gives 30 and 5, -210
      // gives -30 and -3. writeSpecial rebuilds -210 as -30 + 60 * -3.
      putWord(buf + 2, static_cast<uint16_t>(tz % 60));
      putWord(buf + 4, static_cast<uint16_t>(tz / 60));
      break;
    }
    case RCB_SP_DST: wordsFrom(buf, REGW_DST, 1); break;
    case RCB_SP_UTC_TIME: wordsFrom(buf, REGW_UTC, 3); break;
    case RCB_SP_UTC_DATE: wordsFrom(buf, REGW_UTC + 3, 3); break;
    case RCB_SP_KERNEL: std::memcpy(buf, KernelRev, sizeof KernelRev); break;
    case RCB_SP_INITRD: wordsFrom(buf, REGW_INITRD_VER, 1); break;
    default:
      if (a >= RCB_SP_POWER_FIRST && a <= RCB_SP_POWER_LAST)
        wordsFrom(buf, REGW_POWER_STATUS + 1 + (a - RCB_SP_POWER_FIRST), 1);
      break;  // unused numbers read nothing
  }
}

void writeSpecial(uint32_t a, const uint8_t* buf) {
  uint32_t size = 0;
  // Copies the whole field whatever the link's width, so buf must already hold a full record;
  // SYS_WriteReg preloads it for this.
  if (uint8_t* f = networkField(a, &size)) {
    std::memcpy(f, buf, size);
    return;
  }
  switch (a) {
    case RCB_SP_FLAGS0: case RCB_SP_FLAGS1: writeFlags(a, buf); break;
    case RCB_SP_TIMEZONE: {
      int16_t minutes, hours;
      std::memcpy(&minutes, buf + 2, 2);
      std::memcpy(&hours, buf + 4, 2);
      plc_reg[REGW_TIMEZONE] = static_cast<uint16_t>(minutes + 60 * hours);
      UtcUpdated = 1;
      break;
    }
    case RCB_SP_DST: wordsTo(REGW_DST, buf, 1); break;
    case RCB_SP_UTC_TIME:
    case RCB_SP_UTC_DATE: {
      // Half of the UTC record: taken only when it holds a real time or
      // date, so local time is never derived from an impossible one.
      const uint16_t w0 = UTIL_GetWord(buf), w1 = UTIL_GetWord(buf + 2), w2 = UTIL_GetWord(buf + 4);
      const bool time = a == RCB_SP_UTC_TIME;
      const UtcRecord date = {0, 0, 0, w0, w1, w2};
      // A time of 59, 59, 23 is accepted, while an hour of 24 leaves the record and UtcUpdated
      // untouched.
      if (time ? (w0 >= 60 || w1 >= 60 || w2 > 23) : !UtcCheck(&date, CheckLeap(w2))) break;
      wordsTo(time ? REGW_UTC : REGW_UTC + 3, buf, 3);
      UtcUpdated = 1;
      break;
    }
    // Numbers without a case here, such as the MAC texts and the kernel revision, are read-only: a
    // write is dropped silently.
    default: break;
  }
}

}  // namespace

// Slots are reused from the first one, so pointers handed out earlier from this pool must no
// longer be used. A page's own table must be set after this call, which would otherwise replace
// it.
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

RCB* SYS_LinkReg(uint32_t link, uint32_t width) {
  // Only 16 bits count here: 0x10005 is row 5. SYS_32LinkReg keeps the full value and gives link 1
  // no marker.
  link &= 0xFFFFu;
  if (link == 0) return nullptr;
  if (link == 1) return make(1, width, true, 1);
  return make(isRow(link) ? rowAddress(link) : link, width, true, 0);
}

RCB* SYS_32LinkReg(uint32_t link, uint32_t width) {
  if (link == 0) return nullptr;
  return make(isRow(link) ? rowAddress(link) : link, width, false, 0);
}

void SYS_ChgLink(RCB* rcb, uint32_t link, uint32_t width) {
  if (!rcb) return;
  uint32_t address = link;
  if (isRow(link)) {
    // On a placeholder record a special number is the address itself; on another record it is a
    // row. Link 1007 gives address 1007 in the first case and the contents of row index 1005 in
    // the second. The marker is not cleared by later changes.
    if (isSpecial(link) && (rcb->base == 1 || rcb->marker)) rcb->marker = 1;
    else address = rowAddress(link);
  }
  rcb->base = rcb->address = address;
  decodeWidth(width, false, &rcb->bits, &rcb->size);
}

void SYS_ModLink(RCB* rcb, int32_t offset) {
  // Counts from base, so offsets do not add up: 16 followed by 32 ends at base + 32. Negative
  // offsets work through unsigned wrap-around.
  if (rcb) rcb->address = rcb->base + static_cast<uint32_t>(offset);
}

void SYS_InitRogueRCB(uint32_t* out, uint32_t link) {
  if (out) *out = isRow(link) ? rowAddress(link) : link;
}

void SYS_WriteRogueRCB(const uint32_t* base, uint32_t offset, uint32_t bits, const void* source) {
  if (!base || !source || bits == 0) return;
  uint8_t* p = PlcReg_Ptr(*base + offset, bits);
  if (p) std::memcpy(p, source, (bits + 7u) / 8u);
}

void SYS_LoadAlarmRcb(uint32_t link, uint32_t bits) {
  uint32_t address = 0;
  SYS_InitRogueRCB(&address, link);
  // The size is rounded up to whole bytes: 1 bit becomes 8 and 12 become 16, while 0 stays 0 and
  // so still withdraws the sampling.
  if (g_hooks.alarmSample) g_hooks.alarmSample(address, (bits + 7u) / 8u * 8u);
}

RCB* SYS_InitRTC() { return SYS_LinkReg(SR_ADDR(SR_CLOCK), 0x8000u | 14u); }

void SYS_ReadRegArea(void* destination, const RCB* link, uint32_t n) {
  if (!link || !destination) return;
  // Only the link's bytes of the work buffer are read back: clear just those.
  uint8_t buf[RCB_WORK_BYTES];
  std::memset(buf, 0, static_cast<size_t>(bytesOf(link)));
  const uint32_t have = std::min<uint32_t>(static_cast<uint32_t>(bytesOf(link)), n);
  if (isSpecial(link->address)) readSpecial(buf, link->address);
  else if (link->bits) PlcReg_Get(buf, link->address, std::min<uint32_t>(link->bits, 8u * RCB_WORK_BYTES));
  const int top = bytesOf(link) - 1;
  // The sign is taken from the link's own top byte: a signed 16-bit 0xFFFE read into four bytes
  // gives FE FF FF FF. The test on top covers links of zero bytes.
  const uint8_t fill = (link->size & RCB_SIGNED) && top >= 0 && (buf[top] & 0x80u) ? 0xFF : 0x00;
  uint8_t* out = static_cast<uint8_t*>(destination);
  std::memcpy(out, buf, have);
  std::memset(out + have, fill, n - have);
}

void SYS_WriteReg(const RCB* link, const void* source, uint32_t n) {
  if (!link || !source) return;
  uint8_t buf[RCB_WORK_BYTES] = {};
  const uint32_t bytes = static_cast<uint32_t>(bytesOf(link));
  const uint32_t take = std::min(n, bytes);
  // A special number takes its whole record: bytes past the link's keep their value.
  if (isSpecial(link->address)) readSpecial(buf, link->address);
  std::memcpy(buf, source, take);
  // Extends a short signed source: the single byte 0xFE becomes FE FF in a two-byte link. Testing
  // take avoids indexing before the buffer when n is 0.
  if ((link->size & RCB_SIGNED) && take && (buf[take - 1] & 0x80u))
    std::memset(buf + take, 0xFF, bytes - take);
  if (isSpecial(link->address)) writeSpecial(link->address, buf);
  else if (link->bits) PlcReg_Set(link->address, buf, std::min<uint32_t>(link->bits, 8u * RCB_WORK_BYTES));
}

bool SYS_RegHolds(const RCB* link, uint32_t value, bool asSigned) {
  // Returning early for 32 bits and more also keeps the shifts below within the width of the
  // value.
  if (!link || link->bits == 0 || link->bits >= 32 || isSpecial(link->address)) return true;
  const unsigned n = link->bits;
  if (!asSigned) return value >> n == 0;
  const int64_t v = static_cast<int32_t>(value), half = int64_t{1} << (n - 1);
  // With 8 bits the signed range is -128 to 127 and the unsigned one 0 to 255, so 0xFFFFFFFF fits
  // as signed -1 but not as unsigned.
  return v >= -half && v < half;
}

// Replaces the whole set, so hooks installed earlier are lost unless the caller passes them again.
void RegLink_SetHooks(const RegLinkHooks& hooks) { g_hooks = hooks; }

// Installed hooks survive this reset.
void RegLink_ResetState() {
  g_pageUsed = g_systemUsed = g_fixedUsed = 0;
  g_current = 2;
  g_pgmExt = g_pgmExtEnd = g_pageExt = g_pageExtEnd = nullptr;
}
