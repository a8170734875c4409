// Simulated FPGA behind SSP1, answering byte by byte as the device does.
//
// Chip select 1 is the configuration port: the identification command
// 0x98 0x00 0x00 0x00 is answered by the four bytes of the JTAG identifier,
// least significant first. Chip select 2 is the register port: a 4-byte header
// {1 read or 2 write, byte count, register high byte, register low byte}, then
// the data bytes; register r of the 16-bit register space holds one byte and a
// transfer of n bytes covers registers r to r + n - 1 (least significant first).
#pragma once

#include <cstdint>

// Power-on state: identifier 0x809409C2, presence register 1 = 1, version
// register 2 = SIM_FPGA_VERSION, mode register 5 = 0, every other register 0.
constexpr uint8_t SIM_FPGA_VERSION = 0x23;
void SimFpga_Reset();
void SimFpga_SetJtagId(uint32_t id);
void SimFpga_SetReg(uint16_t reg, uint8_t value);
uint8_t SimFpga_GetReg(uint16_t reg);

// Bus side: chip select changes and one full-duplex byte.
void SimFpga_Select(int cs, bool active);
uint8_t SimFpga_Transfer(uint8_t out);

// Completed register-port frames and identification reads since the reset.
uint32_t SimFpga_RegisterFrames();
uint32_t SimFpga_IdReads();
