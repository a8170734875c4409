// Simulated FPGA behind SSP1, answering byte by byte as the device does.
//
// Chip select 1 is the configuration port: a 4-byte command, then its data.
// 0x98 reads the JTAG identifier (least significant byte first); 0xAC enters
// configuration mode; 0xC0 erases every frame (busy for a few polls); 0x4A
// reads one status byte, 0x80 when ready; 0x4D reads the status (0x80 while
// busy); 0x84 returns to frame 0; 0xE6 programs the next frame from 80 bytes
// (two padding bits, then 638 frame bits); 0x56 reads the next frame back
// (638 bits, then two zero bits); 0xF4 sets the done bit; 0x78 refreshes: the
// device is configured when done and every frame was programmed; 0xC4 leaves
// configuration mode. Other commands are accepted and read back 0xFF. Each
// erase and refresh rewrites <root>/sim/fpga.out on a simulated root:
// "configured", "frames" (programmed since the last erase) and "erases".
// Chip select 2 is the register port: a 4-byte header {1 read or 2 write,
// byte count, register high byte, register low byte}, then the data bytes;
// register r of the 16-bit register space holds one byte and a transfer of n
// bytes covers registers r to r + n - 1 (least significant first).
// The FPGA's inputs (register 203, the counter status 202 + 32k and readings
// 216-223 + 32k, the pulse channel status 66 and 130) ignore bus writes.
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

// Configuration frames.
constexpr int SIM_FPGA_FRAMES = 1938;
constexpr int SIM_FPGA_FRAME_BYTES = 80;
uint32_t SimFpga_FramesProgrammed();
bool SimFpga_Configured();
void SimFpga_Frame(uint32_t index, uint8_t* out);
// Frame index (or -1) whose read-back has one bit flipped.
void SimFpga_CorruptFrame(int index);
// Bytes moved on the configuration port since the reset.
uint32_t SimFpga_ConfigBytes();

// Completed register-port frames and identification reads since the reset.
uint32_t SimFpga_RegisterFrames();
// Register-port write frames among them.
uint32_t SimFpga_WriteFrames();
uint32_t SimFpga_IdReads();
