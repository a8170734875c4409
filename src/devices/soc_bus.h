// SoC SPI and I2C register drivers and the serial-port mode shift chains.
#pragma once

#include <cstdint>

// Shifts chain 0, 1 (16 bits) or 2 (12 bits) with its output image changed to
// (image | set) & ~clear; returns the bits shifted in (chains 0 and 1) or 0.
uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain);
