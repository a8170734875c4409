// Register file, register addressing and start-time initialisation.
#include "core/regs/plc_reg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "core/services/rtc.h"
#include "core/regs/sys_reg.h"
#include "platform/platform.h"
#include "core/tables/mac_id.h"
#include "platform/plat_log.h"

// Turns 32-bit register addresses into bytes of storage and copies bits, words or blocks to and
// from them. An address selects the 16-bit word file, a slot of an external object or a variable
// of the IEC database, and each of these checks bounds in its own way. The Get and Set entry
// points choose the area; writes that start among the system registers are handed on for
// validation, while raw stores skip that. The rest fills the file at start-up, clears it by word
// ranges and replaces it from an image. The IEC port and the hooks have to be installed first,
// because without them the IEC and screen-size paths act as if absent.
alignas(8) uint16_t plc_reg[PLC_REG_WORDS];
alignas(8) uint16_t old_reg[PLC_REG_WORDS];

// Each row gives the four image starts of one slot: 16 words per slot for discrete I/O, 64 for
// analog. Slot 2 thus points at words 480, 608, 1088 and 1600.
uint16_t* const PlcIoNormal[8][4] = {
#define PLC_IO_ROW(k)                                                          \
  {&plc_reg[REGW_DISCRETE_IN + 16 * (k)], &plc_reg[REGW_DISCRETE_OUT + 16 * (k)], \
   &plc_reg[REGW_ANALOG_IN + 64 * (k)], &plc_reg[REGW_ANALOG_OUT + 64 * (k)]}
    PLC_IO_ROW(0), PLC_IO_ROW(1), PLC_IO_ROW(2), PLC_IO_ROW(3),
    PLC_IO_ROW(4), PLC_IO_ROW(5), PLC_IO_ROW(6), PLC_IO_ROW(7),
#undef PLC_IO_ROW
};

uint8_t ExternalRegs[EXT_REG_SLOTS][EXT_REG_STANDBY];
// Holds whole pointers, not offsets. Null means no driver data is linked, and the stand-by area is
// used instead.
uint8_t* ExternalRegsOffsets[EXT_REG_SLOTS];
uint32_t ExternalRegsSizes[EXT_REG_SLOTS];
uint8_t Ext_Obj_Comm_Status[EXT_REG_SLOTS][4];

namespace {

// Zero-initialised, so until a port is installed every hook is null and no IEC application is
// reported.
PlcRegIecPort g_iec{};
PlcRegHooks g_hooks{};

bool onlineChange() { return g_hooks.onlineChange && g_hooks.onlineChange(); }

uint8_t* iecAddress(PlcRegAddr a, uint8_t* fallback) {
  return g_iec.address ? g_iec.address(a, fallback) : nullptr;
}
uint32_t iecRoom(PlcRegAddr a) { return g_iec.room ? g_iec.room(a) : 0; }

constexpr uint64_t kAddrLimit = 0x10031010u;
constexpr uint32_t kLinearEnd = PLC_REG_PLAIN_END;
// The windows continue the file straight after the plain range. Address 0x10008000 maps to
// 0xCC400, which less 1024 is bit 835,584, the start of word 52224; the plain range ends at word
// 52223.
constexpr uint32_t kWin1 = 0x10008000u, kWin1End = 0x1000BFFFu, kWin1Map = 0xCC400u;
constexpr uint32_t kWin2 = 0x1001C000u, kWin2End = 0x1001FFFFu, kWin2Map = 0xD0400u;
constexpr uint32_t kWin3 = 0x10030000u, kWin3End = 0x10030FFFu, kWin3Map = 0xD4400u;

// The IEC area reserved for area 7 (no storage) answers.
uint8_t g_iecNoStorage[8];

// Bytes an access of `bits` may touch through the returned pointer.
uint32_t spanBytes(uint32_t bits) { return bits <= 1 ? 1 : (bits + 7) / 8; }
// Bytes that Get and Set copy for a count other than 1.
uint32_t copyBytes(uint32_t bits) { return bits / 8; }

// The same top bits also satisfy the external-register test, so callers ask this first. While the
// variables are not bound, such an address is not of IEC form and a read falls through to the
// external slots.
bool isIecForm(PlcRegAddr a) {
  return (a >> 30) == 3 && a != 0xFFFFFFFFu && PlcReg_IecBound();
}

// Bit index in the register file for the linear range and the three windows,
// or -1 for an address that maps to nothing.
int64_t linearBit(PlcRegAddr a, uint32_t bits) {
  if (a < 1024) return -1;
  // The sum is taken in 64 bits so that a large bit count cannot wrap round and pass the limit.
  if (static_cast<uint64_t>(a) + bits > kAddrLimit) return -1;
  uint32_t mapped;
  if (a <= kLinearEnd) mapped = a;
  else if (a >= kWin1 && a <= kWin1End) mapped = a - kWin1 + kWin1Map;
  else if (a >= kWin2 && a <= kWin2End) mapped = a - kWin2 + kWin2Map;
  else if (a >= kWin3 && a <= kWin3End) mapped = a - kWin3 + kWin3Map;
  else return -1;
  return static_cast<int64_t>(mapped) - 1024;
}

// Register-file byte of a linear or window address with room for `bits`
// (the bit within it in *bitInByte), or null: the area is resolved once.
uint8_t* fileByte(PlcRegAddr a, uint32_t bits, uint32_t* bitInByte) {
  // Example: address 3083 with one bit gives bit 2059, so byte 257 and bit 3 within it. That is
  // bit 11 of word 128, system register 1.
  int64_t bit = linearBit(a, bits);
  if (bit < 0) return nullptr;
  uint64_t byte = static_cast<uint64_t>(bit) >> 3;
  // linearBit places only the start address; this keeps the far end of a long access inside the
  // array.
  if (byte + spanBytes(bits) > PLC_REG_BYTES) return nullptr;
  *bitInByte = static_cast<uint32_t>(bit & 7);
  return PlcRegBytes() + byte;
}

uint8_t* externalPtr(PlcRegAddr a, uint32_t bits) {
  // The address packs the slot in bits 0-8, the bit number in bits 12-14 and the byte offset in
  // bits 15-20. 0x80023005 is slot 5, byte 4, bit 3.
  uint32_t slot = a & 0x1FFu;
  uint32_t off = (a >> 15) & 0x3Fu;
  uint8_t* base = ExternalRegs[slot];
  uint32_t size = EXT_REG_STANDBY;
  // Linked driver data counts only in mode 2; in other modes the 32-byte stand-by area is
  // addressed even when a link exists.
  if (SysReg(SR_MODE) == 2 && ExternalRegsOffsets[slot]) {
    base = ExternalRegsOffsets[slot];
    size = ExternalRegsSizes[slot];
  }
  // Offsets reach 63 but a stand-by area has 32 bytes: a 32-bit access at offset 30 would need 34
  // and gets null.
  if (off + spanBytes(bits) > size) return nullptr;
  return base + off;
}

// Width in bytes of one element of an IEC area.
uint32_t iecWidth(PlcRegAddr a) {
  // Bit 29 marks an address whose area number is ignored; it is handled as plain bytes.
  if (a & (1u << 29)) return 1;
  switch ((a >> 26) & 7u) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    case 5: return 4;
    default: return 1;
  }
}

// Returns 1 when stored and 0 when refused. The caller holds the storage lock, since the pointer
// and the room must describe the same database throughout.
int iecSet(PlcRegAddr a, const uint8_t* src, uint32_t bits) {
  bool complex = (a & (1u << 29)) != 0;
  uint32_t area = (a >> 26) & 7u;
  uint32_t bitn = (a >> 20) & 0x3Fu;
  // Area 7 has no storage: a write is accepted and dropped.
  if (!complex && area == 7) return 1;
  uint8_t* p = iecAddress(a, g_iecNoStorage);
  if (!p) return 0;
  uint32_t room = iecRoom(a);
  uint32_t w = iecWidth(a);
  if (bits == 1) {
    if (!complex && (area == 4 || area == 5)) return 0;
    // The bit must lie within one element and within what is left of the area. For a 2-byte
    // element, bit 15 passes and bit 16 is refused.
    if (bitn >= 8 * w || bitn / 8 >= room) return 0;
    uint8_t m = static_cast<uint8_t>(1u << (bitn & 7));
    if (src[0]) p[bitn / 8] |= m;
    else p[bitn / 8] &= static_cast<uint8_t>(~m);
    return 1;
  }
  // Area 6 keeps one byte per BOOL, so the bit count is also the number of bytes needed and is
  // compared with the room directly.
  if (!complex && area == 6) {
    if (bits > room) return 0;
    Corvane_Bit_To_Byte(src, p, static_cast<int>(bits));
    return 1;
  }
  // A wider write has to start at bit 0 of its element; a bit number is not applied to several
  // elements here, unlike in iecGet.
  if (bitn != 0) return 0;
  uint32_t n = copyBytes(bits);
  if (!complex && area == 4) {
    // STRING entry: capacity byte, length byte, then the text.
    uint8_t capacity = p[-2];
    // Text wider than the entry is refused, not cut. With capacity 80, a 160-bit write of "PUMP"
    // and zeros has n = 20, stores 4 characters, a terminator at p[4] and the length 4 in p[-1].
    if (capacity < n) return 0;
    uint32_t len = 0;
    while (len < n && len < capacity && src[len]) ++len;
    std::memcpy(p, src, len);
    // Text that fills the entry gets no terminator, as the byte after it is outside the capacity;
    // the length byte then marks its end.
    if (len < capacity) p[len] = 0;
    p[-1] = static_cast<uint8_t>(len);
    return 1;
  }
  if (n > room) return 0;
  std::memcpy(p, src, n);
  return 1;
}

int iecGet(uint8_t* dst, PlcRegAddr a, uint32_t bits) {
  bool complex = (a & (1u << 29)) != 0;
  uint32_t area = (a >> 26) & 7u;
  uint32_t bitn = (a >> 20) & 0x3Fu;
  uint8_t* p = iecAddress(a, g_iecNoStorage);
  if (!p) return 0;
  // Reports success but leaves the destination as the caller had it.
  if (!complex && area == 7) return 1;
  uint32_t room = iecRoom(a);
  uint32_t w = iecWidth(a);
  if (bits == 1) {
    if (!complex && (area == 4 || area == 5)) return 0;
    if (bitn >= 8 * w || bitn / 8 >= room) return 0;
    dst[0] = (p[bitn / 8] >> (bitn & 7)) & 1u;
    return 1;
  }
  if (!complex && area == 6) {
    if (bits > room) return 0;
    Corvane_Byte_To_Bit(p, dst, static_cast<int>(bits));
    return 1;
  }
  if (!complex && area == 4) {
    uint32_t n = copyBytes(bits);
    uint32_t capacity = p[-2];
    // The copy goes by capacity, not by the stored length, and the remainder is zeroed, so the
    // full requested size is defined even when it exceeds the entry.
    uint32_t take = n < capacity ? n : capacity;
    std::memcpy(dst, p, take);
    std::memset(dst + take, 0, n - take);
    return 1;
  }
  if (bitn != 0 && !complex && area <= 2) {
    // One 0/1 value per element: bit n of that element.
    if (bitn >= 8 * w) return 0;
    // The request is sized in whole elements, yet one byte per element is returned. With 2-byte
    // elements, bit 9 and 64 bits, count is 4 and each result is bit 1 of the element's second
    // byte.
    uint32_t count = bits / (8 * w);
    if (count * w > room) return 0;
    for (uint32_t i = 0; i < count; ++i) dst[i] = (p[i * w + bitn / 8] >> (bitn & 7)) & 1u;
    return 1;
  }
  uint32_t n = copyBytes(bits);
  if (n > room) return 0;
  std::memcpy(dst, p, n);
  return 1;
}

// Get of an address handled like an external register: outside mode 2 zeros
// and status byte 2 of its slot.
int getLikeExternal(uint8_t* dst, PlcRegAddr a, uint32_t bits, uint8_t* p) {
  // An address without storage fails in every mode; only a valid one reads as zeros outside mode
  // 2.
  if (!p) return 0;
  if (SysReg(SR_MODE) != 2) {
    if (bits == 1) dst[0] = 0;
    else std::memset(dst, 0, copyBytes(bits));
    Ext_Obj_Comm_Status[a & 0x1FFu][2] = 1;
    return 1;
  }
  if (bits == 1) dst[0] = (p[0] >> ((a >> 12) & 7u)) & 1u;
  else std::memcpy(dst, p, copyBytes(bits));
  return 1;
}

// A single bit is merged and its neighbours kept. Other counts copy whole bytes from p and ignore
// bitInByte, and a remainder below 8 bits is dropped: 12 bits store one byte.
void storeBits(uint8_t* p, uint32_t bitInByte, const uint8_t* src, uint32_t bits) {
  if (bits == 1) {
    uint8_t m = static_cast<uint8_t>(1u << bitInByte);
    if (src[0]) p[0] |= m;
    else p[0] &= static_cast<uint8_t>(~m);
  } else {
    std::memcpy(p, src, copyBytes(bits));
  }
}

}  // namespace

// Gives the byte only; the caller must derive the bit within it from the address. For an IEC
// address no lock is taken here and the bit count is not checked, so the caller must hold the
// storage lock while it uses the pointer.
uint8_t* PlcReg_Ptr(PlcRegAddr a, uint32_t bits) {
  if (isIecForm(a)) return iecAddress(a, g_iecNoStorage);
  if (a & 0x80000000u) return externalPtr(a, bits);
  uint32_t bitInByte;
  return fileByte(a, bits, &bitInByte);
}

int PlcReg_GetArea(void* dstv, PlcRegAddr a, uint32_t bits) {
  uint8_t* dst = static_cast<uint8_t*>(dstv);
  if (isIecForm(a)) {
    // Held across both lookup and copy, so the database cannot be released between them.
    PLAT_NoSliceLock<std::mutex> hold(PlcReg_IecStorageLock());
    return PlcReg_IecGetHeld(dst, a, bits);
  }
  if (a & 0x80000000u) return getLikeExternal(dst, a, bits, externalPtr(a, bits));
  uint32_t bitInByte;
  uint8_t* p = fileByte(a, bits, &bitInByte);
  if (!p) return 0;
  if (bits == 1) dst[0] = (p[0] >> bitInByte) & 1u;
  else std::memcpy(dst, p, copyBytes(bits));
  return 1;
}

int PlcReg_SetArea(PlcRegAddr a, const void* srcv, uint32_t bits) {
  const uint8_t* src = static_cast<const uint8_t*>(srcv);
  // While an IEC application exists but is not yet bound, the write is refused; otherwise it would
  // fall through and land in an external slot's bytes.
  if ((a >> 30) == 3 && PlcReg_IecRuntime() && !PlcReg_IecBound()) return 0;
  if (isIecForm(a)) {
    PLAT_NoSliceLock<std::mutex> hold(PlcReg_IecStorageLock());
    return PlcReg_IecSetHeld(a, src, bits);
  }
  // The touch-pressure word (and the free word after it) is stored without tests.
  if (a == SR_ADDR(SR_TOUCH_PRESSURE) && bits <= 32) return PlcReg_SetRaw(a, src, bits);
  if (a >= SR_ADDR(SR_USER_SCREEN) && a <= SR_ADDR(193) - 1) return SysReg_Write(a, src, bits);
  // A write from below may not run into the system registers: those take only
  // writes that start in them, where each is checked.
  if (a >= 1024 && a < SR_ADDR(SR_USER_SCREEN) && bits > 1 &&
      1024u + 8u * ((a - 1024u) / 8u + copyBytes(bits)) > SR_ADDR(SR_USER_SCREEN))
    return 0;
  return PlcReg_SetRaw(a, src, bits);
}

int PlcReg_IecGetHeld(void* dst, PlcRegAddr a, uint32_t bits) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  // During an on-line change the IEC variable is read by the external-register rules, so outside
  // mode 2 it yields zeros and also marks the status of the slot given by its low nine bits.
  if (onlineChange()) return getLikeExternal(d, a, bits, PlcReg_Ptr(a, bits));
  return iecGet(d, a, bits);
}

int PlcReg_IecSetHeld(PlcRegAddr a, const void* src, uint32_t bits) {
  if (onlineChange()) return 0;
  return iecSet(a, static_cast<const uint8_t*>(src), bits);
}

int PlcReg_SetRaw(PlcRegAddr a, const void* srcv, uint32_t bits) {
  const uint8_t* src = static_cast<const uint8_t*>(srcv);
  if (a & 0x80000000u) {
    // IEC variables are written only under the lock, through PlcReg_IecSetHeld.
    if (isIecForm(a)) return 0;
    uint8_t* p = externalPtr(a, bits);
    if (!p) return 0;
    // Outside mode 2 this stores into the stand-by area, although a Get in that mode still returns
    // zeros.
    storeBits(p, (a >> 12) & 7u, src, bits);
    return 1;
  }
  uint32_t bitInByte;
  uint8_t* p = fileByte(a, bits, &bitInByte);
  if (!p) return 0;
  storeBits(p, bitInByte, src, bits);
  return 1;
}

uint8_t* OldReg_Ptr(PlcRegAddr a, uint32_t bits) {
  // Only the plain range is served, and the whole access must end within it; window addresses get
  // null although old_reg has those words too.
  if (a < 1024 || a > kLinearEnd || static_cast<uint64_t>(a) + bits > kLinearEnd + 1u) return nullptr;
  return reinterpret_cast<uint8_t*>(old_reg) + ((a - 1024) >> 3);
}

// Makes the previous-scan copy equal to the current file, so a comparison of the two finds no
// change.
void PlcOldInit() { std::memcpy(old_reg, plc_reg, sizeof plc_reg); }

void PlcReg_ClearWords(uint32_t first, uint32_t last) {
  // Both ends are inclusive. A reversed or out-of-range pair clears nothing at all, not the part
  // that would fit.
  if (first > last || last >= PLC_REG_WORDS) return;
  std::memset(&plc_reg[first], 0, (last - first + 1) * sizeof(uint16_t));
}

// Runs on every initialisation, full or not. Words 576-703 and 1472-1983 are the discrete and
// analog output images, so outputs start from zero while input images and the large plain area
// keep their values.
void PlcTmpClear() {
  PlcReg_ClearWords(48, 61);
  PlcReg_ClearWords(704, 831);
  PlcReg_ClearWords(576, 703);
  PlcReg_ClearWords(1472, 1983);
  PlcReg_ClearWords(52224, 53247);
  SysBitSet(SB_SUSPENDED_SCAN, false);
  SysBitSet(SB_RESUMED_SCAN, false);
  SysReg(SR_BACKLIGHT) = 255;
  SysReg(SR_BEEPER_OVERRIDE) = 0;
  SysReg(58) = 0;
  SysReg(62) = 0;
}

void PlcRegClear() {
  if (PlcReg_IecRuntime()) {
    // The application is stopped before its file is removed. A failed removal is only logged and
    // the clear goes on; the word file itself is left alone on this path.
    CorvaneStop();
    if (PLAT_Unlink("/mnt/cfg/t5.ret") != 0) PLAT_LogLimited("iec", "Remove_error: : %s", std::strerror(errno));
    // Outside mode 0 no mode change follows to start the application again:
    // start it now, from its initial values, so a controller that says it
    // runs does run. Mode 0 starts it when it is left.
    if (SysReg(SR_MODE) != 0) CorvaneStart();
    return;
  }
  // Together with these ranges, words 62-63, the system registers and everything from word 54272
  // up stay, including the marker that PlcBatCheck looks for.
  PlcTmpClear();
  PlcReg_ClearWords(832, 959);
  PlcReg_ClearWords(448, 575);
  PlcReg_ClearWords(960, 1471);
  PlcReg_ClearWords(0, 31);
  PlcReg_ClearWords(64, 95);
  PlcReg_ClearWords(96, 127);
  PlcReg_ClearWords(1984, 52223);
  PlcReg_ClearWords(53248, 54271);
}

// The eight characters fill the last four words of the file. A full PlcRegInit writes them and
// PlcReg_ResetState wipes them, so a match means the contents survived since a full initialisation
// or came from an image carrying the marker.
int PlcBatCheck() { return std::memcmp(&plc_reg[REGW_WATCHBAT], "WATCHBAT", 8) == 0 ? 1 : 0; }

void PlcRegInit(int full) {
  if (full) {
    std::memcpy(&plc_reg[REGW_WATCHBAT], "WATCHBAT", 8);
    PlcRegClear();
  } else {
    PlcTmpClear();
  }
  // The four bytes are most significant first: 00 01 86 A0 gives 100,000.
  SysRegSetDword(SR_SERIAL_NUMBER, static_cast<uint32_t>(tinyImage[10]) << 24 |
                         static_cast<uint32_t>(tinyImage[11]) << 16 |
                         static_cast<uint32_t>(tinyImage[12]) << 8 | tinyImage[13]);
  SysReg(SR_SCAN_AVG) = 0;
  SysReg(SR_FIRMWARE) = 1550;
  // Both stay 0 when no screen hook is installed.
  int width = 0, height = 0;
  if (g_hooks.screenSize) g_hooks.screenSize(&width, &height);
  SysReg(SR_SCREEN_WIDTH) = static_cast<uint16_t>(width);
  SysReg(SR_SCREEN_HEIGHT) = static_cast<uint16_t>(height);
  SysReg(SR_FIRMWARE_BUILD) = 0;
  SysReg(60) = 2;
  SysReg(SR_FPGA_VERSION) = 0;
  SysReg(43) = 255;
  Rtc_InitDst();

  // The clock record is registers 44-50 themselves: a clock that cannot be
  // read leaves them as they are, and they are judged as they stand.
  RtcRecord clock;
  std::memcpy(&clock, &SysReg(SR_CLOCK), sizeof clock);
  RtcGet(&clock);
  if (RtcCheck(&clock)) {
    std::memcpy(&SysReg(SR_CLOCK), &clock, sizeof clock);
  } else {
    // The default record goes both to the registers and to RtcSet, so the two agree, and a status
    // bit tells that the time is not real.
    RtcRecord dflt = {0, 0, 0, 1, 1, 1900, 0};
    std::memcpy(&SysReg(SR_CLOCK), &dflt, sizeof dflt);
    RtcSet(&dflt);
    SysReg(SR_STATUS) |= PLC_ST_CLOCK_DEFAULT;
  }
  Rtc_InitUtcFromClock();

  SysRegSetDword(SR_LAST_SCAN_FRT, 0);
  // System bit n is bit 511 + n of the file, so words 33-44 are system bits 17-208. Word 32 is
  // treated separately because some of its bits must survive.
  PlcReg_ClearWords(33, 34);
  PlcReg_ClearWords(35, 35);
  PlcReg_ClearWords(36, 44);
  static const int cleared[] = {51, 56, 58, 63, 153, 156, 166, 168, 171, 172, 174,
                                175, 176, 178, 181, 182, 187, 188, 189, 190, 191, 192};
  for (int n : cleared) SysReg(n) = 0;
  SysReg(SR_LONG_REPLY) = 1500;
  SysRegSetDword(SR_FAULT_TOKEN, 0xFFFFFFFFu);
  SysBitSet(14, false);
  SysBitSet(15, false);
  PlcRegBytes()[64] = 0x40;  // low byte of word 32: system bit 7 on, 1-6 and 8 off
  // The two ranges run on to word 54540 and stop short of the security block at 54544; the time
  // zone and UTC words 54289-54296 lie below them and are kept.
  PlcReg_ClearWords(54302, 54527);
  PlcReg_ClearWords(54528, 54540);
}

void PlcInit(int full) { PlcRegInit(full); }

void VmDbWordSR_MinMax(uint16_t* min, uint16_t* max, int n) {
  // n counts from zero while registers count from one: n = 5 asks for register 6. A register
  // without a table row gives 0 for both limits.
  const SrInfo* row = SysReg_Info(n + 1);
  if (!row) {
    *min = 0;
    *max = 0;
    return;
  }
  *min = static_cast<uint16_t>(row->min);
  *max = static_cast<uint16_t>(row->max);
}

// Installed hooks, the IEC port and the external slots are not touched.
void PlcReg_ResetState() {
  std::memset(plc_reg, 0, sizeof plc_reg);
  std::memset(old_reg, 0, sizeof old_reg);
}

void PlcReg_SetIecPort(const PlcRegIecPort& port) { g_iec = port; }
std::mutex& PlcReg_IecStorageLock() {
  // A local static is built on first use, safely even with several threads. The mutex is not
  // recursive: a holder must use the Held functions, since PlcReg_GetArea or PlcReg_SetArea on an
  // IEC address would lock it again.
  static std::mutex m;
  return m;
}
bool PlcReg_IecRuntime() { return g_iec.runtime && g_iec.runtime(); }
bool PlcReg_IecBound() { return PlcReg_IecRuntime() && g_iec.bound && g_iec.bound(); }
uint8_t* PlcReg_IecAddress(PlcRegAddr address, uint8_t* fallback) { return iecAddress(address, fallback); }
uint32_t PlcReg_IecRoom(PlcRegAddr address) { return iecRoom(address); }

namespace {
const uint8_t g_noFlag = 0;
}
// A caller that asks before the port is installed gets the constant zero byte and, if it keeps
// that address, never sees the real flag.
const uint8_t* PlcReg_IecRuntimeFlag() { return g_iec.runtimeFlag ? g_iec.runtimeFlag : &g_noFlag; }
const uint8_t* PlcReg_IecBoundFlag() { return g_iec.boundFlag ? g_iec.boundFlag : &g_noFlag; }

void Corvane_Bit_To_Byte(const uint8_t* bits, uint8_t* destination, int n) {
  for (int i = 0; i < n; ++i) destination[i] = (bits[i >> 3] >> (i & 7)) & 1u;
}

void Corvane_Byte_To_Bit(const uint8_t* source, uint8_t* destination, int n) {
  for (int i = 0; i < n; ++i) {
    // Clearing at each new byte leaves unused high bits of the last one zero; 10 values write 2
    // bytes, so the destination must be rounded up. Sources must be 0 or 1, as a 2 would set the
    // neighbouring bit: 1, 0, 1 packs to 5.
    if ((i & 7) == 0) destination[i >> 3] = 0;
    destination[i >> 3] |= static_cast<uint8_t>(source[i] << (i & 7));
  }
}
void PlcReg_SetHooks(const PlcRegHooks& hooks) { g_hooks = hooks; }

// The image must hold all 109,176 bytes, and nothing here verifies its contents. The clock and
// zone words are saved before the copy overwrites them and put back afterwards; the battery marker
// is taken from the image.
void PlcReg_TakeImage(const uint8_t* image) {
  constexpr uint32_t kClockWords = 7;
  // The time zone, daylight-saving flag and UTC record (words 54289-54296)
  // say what the local record means: with the image's, the UTC derived from
  // the kept local time at the restart would be off by their difference.
  constexpr uint32_t kZoneWords = REGW_UTC + 6 - REGW_TIMEZONE;
  static_assert(REGW_DST == REGW_TIMEZONE + 1 && REGW_UTC == REGW_DST + 1, "zone, flag and UTC in a row");
  uint16_t clock[kClockWords], zone[kZoneWords];
  std::memcpy(clock, &SysReg(SR_CLOCK), sizeof clock);
  std::memcpy(zone, &plc_reg[REGW_TIMEZONE], sizeof zone);
  std::memcpy(plc_reg, image, PLC_REG_BYTES);
  std::memcpy(&SysReg(SR_CLOCK), clock, sizeof clock);
  std::memcpy(&plc_reg[REGW_TIMEZONE], zone, sizeof zone);
}
