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

// SPI bus of the SoC's SSP ports, byte by byte. Simulated device: SSP1 carries
// the simulated FPGA (sim/), the other ports answer 0xFF. Real device: no
// transfer is made until the SSP register sequences exist (0xFF).
void PLAT_SpiSelect(int port, int cs, bool active);
uint8_t PLAT_SpiTransfer(int port, uint8_t out);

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
