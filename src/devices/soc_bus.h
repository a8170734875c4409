// SoC SPI and I2C register drivers.
#pragma once

#include <cstdint>

// The SoC register window (SOC_WINDOW_BASE, SOC_WINDOW_SIZE bytes) mapped at
// start-up by GPIOInit; null while it is not mapped. Offsets are bytes from its base.
extern volatile uint8_t* GPIOPtr;

// SPI port set-up: port (1 = SSP1, 2 and 3 = SSP2 on its two pin sets), mode
// bits (clock polarity and phase), clock divider index 1-12, pin option.
struct SpiInit {
  uint8_t port;
  uint8_t mode;
  uint8_t divider;
  uint8_t pin;
};

// A port and one of its chip selects.
struct SpiUsage {
  uint8_t port;
  uint8_t cs;
};

// All return 1 on success, 0 on failure, an invalid port or a transfer that
// timed out. Port 1 is SSP1; ports 2 and 3 share SSP2, which opens once.
int spi_init(const SpiInit* init);
int spi_enable_cs(const SpiUsage* usage);
int spi_disable_cs(const SpiUsage* usage);
// n bytes one at a time: read mode clocks n bytes into buffer, write mode
// sends the buffer (at most four bytes per call).
int spi_data_trans(int port, uint8_t* buffer, int n, int read);
int spi_close(const SpiUsage* usage);

// Serial mode chains: shifts chain 0, 1 (16 bits) or 2 (12 bits) with its
// output image changed to (image | set) & ~clear; returns the bits shifted in
// (chains 0 and 1) or 0. Chain numbers above 2 do nothing.
uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain);
// 1 while a chain's select is active.
int Ssp2_Busy();
// Forgets that the chains' pins were set up (tests: a new device root).
void SocBus_ResetState();

// I2C0 (addresses are 8-bit bus addresses). All return 1 on success, 0 on
// failure. Below kernel build 32 the block is driven through the SoC register
// window; from build 32 every transfer is a kernel call.
extern uint16_t KernelBuild;
int i2c0_init();
// 1 standard (100 kHz), 2 fast (400 kHz).
int i2c_timing(int mode);
// Address phase alone: 1 when the device acknowledged. flag 1 ends with a stop
// (presence probe); flag 0 holds the clock for a data phase.
int i2c0_query(uint8_t address, int flag);
int i2c_data_write(uint8_t address, const uint8_t* data, int n);
// Exactly n bytes into buffer.
int i2c_data_read(uint8_t address, uint8_t* buffer, int n);
int i2c0_close();
// Forgets the block's state (tests).
void I2C0_ResetState();
