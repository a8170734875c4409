// Register links: a 12-byte record that binds a screen object or a service to a
// register. Three pools: the page pool (emptied at every page open), the
// system pool (background objects, program-wide services) and the fixed pool
// (links made once at start-up).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/regs/plc_reg.h"

struct RCB {
  uint32_t base;     // address the link resolved to
  uint32_t address;  // address accessed: base + offset (SYS_ModLink)
  uint16_t bits;
  uint8_t size;      // RCB_SIGNED | byte count (0-127)
  uint8_t marker;    // 1: handed out for link 1
};

// An address no link resolves to (links of unmapped rows resolve to 0).
constexpr uint32_t RCB_UNRESOLVED = 0xFFFFFFFFu;
constexpr uint8_t RCB_SIGNED = 0x80;
constexpr uint8_t RCB_BYTES_MASK = 0x7F;
constexpr int RCB_PAGE_POOL = 1224;
constexpr int RCB_SYSTEM_POOL = 192;
constexpr int RCB_FIXED_POOL = 16;
constexpr int RCB_WORK_BYTES = 128;
// Link numbers: 1 placeholder, 2..1023 rows of the external-reference table,
// anything else the address itself.
constexpr uint32_t RCB_LINK_FIRST_ROW = 2;
constexpr uint32_t RCB_LINK_FIRST_ADDRESS = 1024;
constexpr uint32_t EXTREF_ROW_BYTES = 8;
// Special addresses 992-1023: settings and states that are not registers.
constexpr uint32_t RCB_SPECIAL_FIRST = 992;
constexpr uint32_t RCB_SPECIAL_LAST = 1023;
enum : uint32_t {
  RCB_SP_FLAGS0 = 992, RCB_SP_FLAGS1 = 993, RCB_SP_DNS0 = 994, RCB_SP_DNS1 = 995,
  RCB_SP_FPGA_MODE = 996, RCB_SP_WEB_RUNNING = 1002, RCB_SP_WEB_USER = 1003,
  RCB_SP_TIMEZONE = 1005, RCB_SP_DST = 1006, RCB_SP_UTC_TIME = 1007, RCB_SP_UTC_DATE = 1008,
  RCB_SP_POWER_FIRST = 1010, RCB_SP_POWER_LAST = 1013, RCB_SP_MAC0 = 1014, RCB_SP_IP0 = 1015,
  RCB_SP_MASK0 = 1016, RCB_SP_GATEWAY0 = 1017, RCB_SP_MAC1 = 1018, RCB_SP_IP1 = 1019,
  RCB_SP_MASK1 = 1020, RCB_SP_GATEWAY1 = 1021, RCB_SP_KERNEL = 1022, RCB_SP_INITRD = 1023,
};
// Register word of the FPGA mode and the words after it.
constexpr uint32_t REGW_FPGA_MODE = 54287;

// Selects and empties pool 0 (page), 1 (system) or any other value (fixed), and
// takes the program-wide external-reference table again.
void SYS_ResetRCBs(int pool);
int SYS_LoadRCBs(int x = 0);
// The program-wide external-reference table and the table of the page whose
// links are resolved now; rows that reach `end` or beyond resolve to 0.
void SYS_SetProgramExtRef(const uint8_t* table, const uint8_t* end);
void SYS_SetPageExtRef(const uint8_t* table, const uint8_t* end);
// Width code: bit 15 set (SYS_LinkReg only) = (code & 0x7F) bytes; else
// n = code & 0x3F with top bits 00 signed n bits, 01/10 n unsigned bits,
// 11 n bytes. Null when the pool is full.
RCB* SYS_LinkReg(uint32_t link, uint32_t width);
RCB* SYS_32LinkReg(uint32_t link, uint32_t width);
void SYS_ChgLink(RCB* rcb, uint32_t link, uint32_t width);
void SYS_ModLink(RCB* rcb, int32_t offset);
// Resolves a link outside the pools; writes through such an address.
void SYS_InitRogueRCB(uint32_t* out, uint32_t link);
void SYS_WriteRogueRCB(const uint32_t* base, uint32_t offset, uint32_t bits, const void* source);
// Register sampling for the alarm manager: (0, 0) withdraws it.
void SYS_LoadAlarmRcb(uint32_t link, uint32_t bits);
// The clock record, system registers 44-50.
RCB* SYS_InitRTC();
// Copies the linked value into n bytes (beyond the link's bytes: 0, or 0xFF
// for a negative signed field). A null link reads nothing.
// SYS_ReadRegArea does every read; the most frequent ones, a word or double
// word of the plain register file into a destination of the same size or a
// word into four bytes, are copied inline.
void SYS_ReadRegArea(void* destination, const RCB* link, uint32_t n);
inline void SYS_ReadReg(void* destination, const RCB* link, uint32_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (link && destination && (n == 2 || n == 4)) {
      // Bit count and size byte in one load; the sign bit masked off.
      static_assert(offsetof(RCB, size) == offsetof(RCB, bits) + 2 && sizeof(RCB) == offsetof(RCB, bits) + 4);
      uint32_t form;
      __builtin_memcpy(&form, &link->bits, 4);
      form &= 0x7FFFFFu;
      const uint32_t a = link->address - 1024u;
      if (a <= PLC_REG_PLAIN_END - 1024u) {
        const uint8_t* p = PlcRegBytes() + (a >> 3);
        if (form == (8u * n | n << 16)) {
          __builtin_memcpy(destination, p, n);
          return;
        }
        if (n == 4 && form == (16u | 2u << 16)) {
          uint8_t* out = static_cast<uint8_t*>(destination);
          const uint8_t fill = (link->size & RCB_SIGNED) && (p[1] & 0x80u) ? 0xFF : 0x00;
          out[0] = p[0];
          out[1] = p[1];
          out[2] = fill;
          out[3] = fill;
          return;
        }
      }
    }
  }
  SYS_ReadRegArea(destination, link, n);
}
// Writes n bytes through the link (system registers keep their checks).
void SYS_WriteReg(const RCB* link, const void* source, uint32_t n);
// Whether a 32-bit value written through the link is kept whole: a register
// narrower than 32 bits keeps only the low bits, so the value must lie in its
// range (signed or unsigned as the writer means it). Links of 32 bits or
// more and the special numbers keep every value.
bool SYS_RegHolds(const RCB* link, uint32_t value, bool asSigned);

// One network interface's record as the special link numbers see it.
struct RegLinkNetConfig {
  uint32_t *ipAddress, *subnetMask, *gateway, *dnsServer;
  uint8_t *dhcpEnabled, *protocolEnables, *addressOptions, *serviceOptions;
};
// What the special link numbers read and write in higher modules, installed
// at start-up by their owners. A null hook reads as nothing and ignores writes.
struct RegLinkHooks {
  bool (*netConfig)(int iface, RegLinkNetConfig* out);  // iface 0 or 1
  bool (*webRunning)();                               // the web server runs
  bool (*webUserLoggedIn)();                          // a web user is logged in
  void (*alarmSample)(uint32_t address, uint32_t bits);  // register the alarm pass samples
};
void RegLink_SetHooks(const RegLinkHooks& hooks);

// Link pools empty, no extended references, the fixed pool current.
void RegLink_ResetState();
