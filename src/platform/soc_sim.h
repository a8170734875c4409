// The SoC register window (physical 0x80018000, 0x70000 bytes): GPIO and pin
// control, the power block, the RTC persistent registers. On the device it is
// /dev/mem mapped for synchronous access. On the simulated device it is the file
// <root>/sim/soc.bin mapped shared, so the persistent registers survive a
// simulated reset; writes to the SET/CLR/TOG aliases (+4, +8, +0xC of a
// register) change the register itself, as the hardware does.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SOC_WINDOW_BASE = 0x80018000u;
constexpr uint32_t SOC_WINDOW_SIZE = 0x70000u;

// Maps the window (once per device root). Null when it cannot be mapped.
volatile uint8_t* PLAT_SocMap();

// 32- and 16-bit register access by window offset. Without a mapping reads give
// 0 and writes are dropped.
uint32_t PLAT_SocRead32(uint32_t offset);
void PLAT_SocWrite32(uint32_t offset, uint32_t value);
uint16_t PLAT_SocRead16(uint32_t offset);
void PLAT_SocWrite16(uint32_t offset, uint16_t value);
// msync of a part of the window (page-aligned inside). 0 on success.
int PLAT_SocSync(uint32_t offset, size_t length);

// One 4 KiB page of SoC registers at a physical address, for the blocks a
// driver maps itself (SSP, clock control, pin control, the pixel pipeline).
struct PlatRegPage {
  int fd = -1;
  volatile uint8_t* base = nullptr;  // the mapping, on the device
  uint32_t phys = 0;
  bool open = false;
};
// Device: opens /dev/mem read-write and synchronous and maps the page at phys
// (phys is page-aligned). Simulated device: the page of the SoC model of sim/
// (soc_model.h); pages inside the window above share its state. 1 on success,
// 0 when the device or the mapping fails (the descriptor is then closed).
int PLAT_RegOpen(PlatRegPage* page, uint32_t phys);
// 32-bit register access by offset in the page; a closed page reads 0 and
// drops writes.
uint32_t PLAT_RegRead(const PlatRegPage* page, uint32_t offset);
void PLAT_RegWrite(const PlatRegPage* page, uint32_t offset, uint32_t value);
// Unmaps the page and closes its descriptor.
void PLAT_RegClose(PlatRegPage* page);

// Locks the page holding address in memory and reads its 8-byte entry of
// /proc/self/pagemap (little-endian: bit 63 present, frame number in the low
// bits). On a simulated root the entry comes from the simulated memory map
// (sim/soc_model.h), which gives the display memory physical addresses. 0, or
// -1 when the entry cannot be read.
int PLAT_PageMapEntry(const void* address, uint8_t entry[8]);
size_t PLAT_PageSize();

// Makes register writes reach the device before the next access (msync on
// the device); the simulated window's models see writes at once, so there it
// does nothing (no file work in the scan).
void PLAT_SocFlush(uint32_t offset, size_t length);

// Window offsets of the blocks the local I/O reaches through it.
constexpr uint32_t SOC_PINCTRL = 0x00000u;  // pin control, 0x80018000
constexpr uint32_t SOC_LRADC = 0x38000u;    // low-resolution converter, 0x80050000
constexpr uint32_t SOC_I2C0 = 0x40000u;     // I2C0, 0x80058000

// One I2C transfer through the kernel's I2C system call (366, command record
// {address byte, data, length, timing 1 standard / 2 fast, direction 0 write /
// 1 read, result}). Returns the record's result word: for a transfer 0 means
// done; for a probe (length 0, write) non-zero means the device answered. On
// the simulated device the transfer goes to the module bus model of sim/.
uint32_t PLAT_I2cCall(uint8_t addr8, uint8_t* data, uint32_t len, uint32_t timing, uint32_t direction);
