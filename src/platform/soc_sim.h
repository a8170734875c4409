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
