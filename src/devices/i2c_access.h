// I2C access layer of the local I/O: fixed-length I/O transfers by transfer
// kind, module memories with paced writes, presence probes and the
// temperature sensors. Addresses are 8-bit bus addresses.
#pragma once

#include <cstdint>

// Transfer kinds: the low byte selects speed, length and byte order, the high
// byte a length or "keep the byte order".
constexpr int I2C_KIND_100K_1 = 0;  // 100 kHz, 1 byte
constexpr int I2C_KIND_2 = 1;       // 400 kHz, 2 bytes
constexpr int I2C_KIND_SWAP = 2;    // write 1 byte / read 3 bytes, first two swapped
constexpr int I2C_KIND_REV2 = 3;    // write 2 bytes, second first
constexpr int I2C_KIND_LEN = 5;     // write (kind >> 8) + 1 / read kind >> 8 bytes
constexpr int I2C_KIND_REV3 = 6;    // write 3 bytes reversed
constexpr int I2C_KIND_1 = 7;       // 400 kHz, 1 byte
constexpr int I2C_KIND_3_2 = 8;     // write 3 bytes / read 2 bytes

// Memory kinds of I2C_write_mem / I2C_read_mem.
constexpr int I2C_MEM_A0_100K = 0;
constexpr int I2C_MEM_A0_WIDE = 1;
constexpr int I2C_MEM_DEV_100K = 2;
constexpr int I2C_MEM_BLOCK = 3;
constexpr int I2C_MEM_PACED = 4;

// Written when a memory write is refused or fails (I2C_write_mem).
constexpr int I2C_MEM_OK = 0;
constexpr int I2C_MEM_BLOCK_FAILED = 1;
constexpr int I2C_MEM_NOT_WRITTEN = 2;

// 1 when the bus is ready at the given speed (400,000 fast, else 100 kHz).
int I2C_init(int speed);
// 0 when the device acknowledged its address, 1 otherwise.
int I2C_query(uint8_t address);
// 0 done, 1 failed.
int I2C_write_io(uint8_t address, const uint8_t* buffer, int kind);
int I2C_read_io(uint8_t address, uint8_t* buffer, int kind);
// memory: address << 7 | offset (one-byte offsets) or address << 16 | offset
// (kind 3).
int I2C_write_mem(const uint8_t* source, uint32_t memory, int n, int kind);
int I2C_read_mem(uint8_t* destination, uint32_t memory, int n, int kind);
// Temperature in 1/16 degree C; 0 done, 1 failed.
int I2C_read_LM92(uint8_t address, int16_t* out);
// Forgets the once-only set-ups (tests).
void I2C_ResetState();
