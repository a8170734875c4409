// The register file `plc_reg` and the register bit addresses that reach it,
// the external objects' registers and the IEC variables.
#pragma once

#include <bit>
#include <cstdint>
#include <mutex>

#include "core/regs/sr_names.h"

// The register file and every image of it are little-endian 16-bit words; the
// in-memory array is used as the byte image directly, so the host must be
// little-endian like the device.
static_assert(std::endian::native == std::endian::little, "little-endian host required");

using PlcRegAddr = uint32_t;

constexpr uint32_t PLC_REG_WORDS = 54588;
constexpr uint32_t PLC_REG_BYTES = PLC_REG_WORDS * 2;  // 109,176

extern uint16_t plc_reg[PLC_REG_WORDS];
extern uint16_t old_reg[PLC_REG_WORDS];

// Internal words of window 3 and beyond.
constexpr uint32_t REGW_OLP_CONTROL = 54272;   // on-line programming control word
constexpr uint32_t REGW_POWER_STATUS = 54273;  // 54273-54277 power-fail service copy
constexpr uint32_t REGW_BATTERY_STATE = 54275;
constexpr uint32_t REGW_BATTERY_VOLTS = 54277;
constexpr uint32_t REGW_PERS_STATUS = 54278;   // persistent status word copy
constexpr uint32_t REGW_INITRD_VER = 54279;
constexpr uint32_t REGW_KERNEL_REV = 54280;    // 54280-54284, 10 characters
constexpr uint32_t REGW_PAGE_OPEN_TIME = 54285;
constexpr uint32_t REGW_TIMEZONE = 54289;      // signed minutes, local = UTC + offset
constexpr uint32_t REGW_DST = 54290;           // daylight-saving flag
constexpr uint32_t REGW_UTC = 54291;           // 54291-54296 UTC record
constexpr uint32_t REGW_SECURITY = 54544;      // 54544-54583, 80-byte security block
constexpr uint32_t REGW_WATCHBAT = 54584;      // 54584-54587, "WATCHBAT"

// Per-slot I/O images (word indexes): slot k of 0..7.
constexpr uint32_t REGW_DISCRETE_IN = 448;
constexpr uint32_t REGW_DISCRETE_OUT = 576;
constexpr uint32_t REGW_ANALOG_IN = 960;
constexpr uint32_t REGW_ANALOG_OUT = 1472;
extern uint16_t* const PlcIoNormal[8][4];

// Bit addresses of system register n (1..192) and system bit n.
constexpr PlcRegAddr SR_ADDR(int n) { return 3072u + 16u * static_cast<uint32_t>(n - 1); }
constexpr PlcRegAddr SB_ADDR(int n) { return 1535u + static_cast<uint32_t>(n); }

// Direct access for code that maintains registers itself (no validation).
inline uint16_t& SysReg(int n) { return plc_reg[127 + n]; }
inline uint32_t SysRegDword(int n) {
  return static_cast<uint32_t>(plc_reg[127 + n]) | static_cast<uint32_t>(plc_reg[128 + n]) << 16;
}
inline void SysRegSetDword(int n, uint32_t v) {
  plc_reg[127 + n] = static_cast<uint16_t>(v);
  plc_reg[128 + n] = static_cast<uint16_t>(v >> 16);
}
inline uint8_t* PlcRegBytes() { return reinterpret_cast<uint8_t*>(plc_reg); }
inline bool SysBit(int n) {
  uint32_t b = SB_ADDR(n) - 1024u;
  return (PlcRegBytes()[b >> 3] >> (b & 7)) & 1u;
}
inline void SysBitSet(int n, bool on) {
  uint32_t b = SB_ADDR(n) - 1024u;
  uint8_t m = static_cast<uint8_t>(1u << (b & 7));
  if (on) PlcRegBytes()[b >> 3] |= m;
  else PlcRegBytes()[b >> 3] &= static_cast<uint8_t>(~m);
}

// External objects: 512 slots, a 32-byte stand-by area each, the driver data
// linked by the protocol manager (with its size in bytes) and 4 status bytes.
constexpr int EXT_REG_SLOTS = 512;
constexpr int EXT_REG_STANDBY = 32;
extern uint8_t ExternalRegs[EXT_REG_SLOTS][EXT_REG_STANDBY];
extern uint8_t* ExternalRegsOffsets[EXT_REG_SLOTS];
extern uint32_t ExternalRegsSizes[EXT_REG_SLOTS];
extern uint8_t Ext_Obj_Comm_Status[EXT_REG_SLOTS][4];

uint8_t* PlcReg_Ptr(PlcRegAddr address, uint32_t bits);

// Copies a whole register image (a backup, a clone's register file) over the
// register file. The clock record (system registers 44-50) stays the running
// clock's: the image's time of day is the time it was taken, and the save
// that follows a restore writes the clock from these registers. Its time
// zone, daylight-saving flag and UTC record (words 54289-54296) stay with it.
void PlcReg_TakeImage(const uint8_t* image);

// Last bit address of the plain register file below the windows.
constexpr PlcRegAddr PLC_REG_PLAIN_END = 0xCC3FFu;
static_assert((PLC_REG_PLAIN_END - 1024u) / 8 + 4 <= PLC_REG_BYTES, "plain file within the register file");

// Every address form but a word or double word of the plain register file
// (and, for a store, outside the system registers): PlcReg_Get/Set below.
int PlcReg_GetArea(void* dst, PlcRegAddr address, uint32_t bits);
int PlcReg_SetArea(PlcRegAddr address, const void* src, uint32_t bits);

// Word and double-word accesses of the plain register file, the most
// frequent ones, go straight to its bytes: the area is known from the
// address alone, and the copy is of a fixed size.
inline int PlcReg_Get(void* dst, PlcRegAddr address, uint32_t bits) {
  if (address - 1024u <= PLC_REG_PLAIN_END - 1024u) {
    const uint8_t* p = PlcRegBytes() + ((address - 1024u) >> 3);
    if (bits == 16) {
      __builtin_memcpy(dst, p, 2);
      return 1;
    }
    if (bits == 32) {
      __builtin_memcpy(dst, p, 4);
      return 1;
    }
  }
  return PlcReg_GetArea(dst, address, bits);
}
inline int PlcReg_Set(PlcRegAddr address, const void* src, uint32_t bits) {
  // Only writes that neither start in nor run into the system registers are stored directly.
  if (address - 1024u <= PLC_REG_PLAIN_END - 1024u &&
      (address + bits <= SR_ADDR(SR_USER_SCREEN) || address >= SR_ADDR(193))) {
    uint8_t* p = PlcRegBytes() + ((address - 1024u) >> 3);
    if (bits == 16) {
      __builtin_memcpy(p, src, 2);
      return 1;
    }
    if (bits == 32) {
      __builtin_memcpy(p, src, 4);
      return 1;
    }
  }
  return PlcReg_SetArea(address, src, bits);
}
// Stores without the system-register validation (used once a write was accepted).
int PlcReg_SetRaw(PlcRegAddr address, const void* src, uint32_t bits);
uint8_t* OldReg_Ptr(PlcRegAddr address, uint32_t bits);

void PlcOldInit();
void PlcRegInit(int full);
void PlcRegClear();
void PlcTmpClear();
int PlcBatCheck();
void PlcInit(int full);
void VmDbWordSR_MinMax(uint16_t* min, uint16_t* max, int n);

// Word helpers for the register file (index in words).
void PlcReg_ClearWords(uint32_t first, uint32_t last);

// Register file and its previous-scan copy back to all zeros.
void PlcReg_ResetState();

// What the register file needs of the IEC runtime for addresses of the IEC
// form (0xC0000000 and up). The runtime installs it at start-up; without it,
// or with a hook left null, no IEC application is present.
struct PlcRegIecPort {
  bool (*runtime)();  // an IEC application is the controller's program
  bool (*bound)();    // its variables are enumerated and bound
  // Database byte of an IEC address (area 7 gives `fallback`), null outside
  // every area; and the bytes from there to the end of its area.
  uint8_t* (*address)(PlcRegAddr address, uint8_t* fallback);
  uint32_t (*room)(PlcRegAddr address);
  // The two flags themselves (one byte each, 1 = set), for the MQTT payload
  // plug-ins that are handed their addresses and read them live.
  const uint8_t* runtimeFlag;
  const uint8_t* boundFlag;
};
void PlcReg_SetIecPort(const PlcRegIecPort& port);
// An IEC application runs and its variables are bound to the register file.
bool PlcReg_IecBound();
// An IEC application is the controller's program (bound or not yet).
bool PlcReg_IecRuntime();
// Database byte of an IEC variable address, `fallback` for area 7; null when
// no application runs or the element lies outside its area.
uint8_t* PlcReg_IecAddress(PlcRegAddr address, uint8_t* fallback);
// Bytes from that element to the end of its area (0 when none).
uint32_t PlcReg_IecRoom(PlcRegAddr address);
// The IEC runtime releases or replaces its database and code only while it
// holds this lock, and every get or set by IEC address holds it: a thread of
// its own (the web server) never reads or writes a database being released.
// Take it with the time slice put off (PLAT_NoSliceLock), never twice.
std::mutex& PlcReg_IecStorageLock();
// Get and set by an IEC address for a caller that holds that lock (and has
// checked that the IEC variables are bound): what it looked up under the
// same hold is still what the address names.
int PlcReg_IecGetHeld(void* dst, PlcRegAddr a, uint32_t bits);
int PlcReg_IecSetHeld(PlcRegAddr a, const void* src, uint32_t bits);
// Addresses of the runtime's two flags (a byte that stays 0 when no runtime
// is installed): the plug-ins keep them for the life of the process.
const uint8_t* PlcReg_IecRuntimeFlag();
const uint8_t* PlcReg_IecBoundFlag();

// IEC BOOL variables hold one byte (0 or 1) per bit. Unpacks n bits, least
// significant first, into n bytes; and packs n such bytes into bits.
void Corvane_Bit_To_Byte(const uint8_t* bits, uint8_t* destination, int n);
void Corvane_Byte_To_Bit(const uint8_t* source, uint8_t* destination, int n);

// State of higher modules the register file consults, installed at start-up.
struct PlcRegHooks {
  bool (*onlineChange)();              // on-line programming is active
  void (*screenSize)(int* w, int* h);  // frame-buffer size in pixels
};
void PlcReg_SetHooks(const PlcRegHooks& hooks);
