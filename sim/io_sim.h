// Simulated I/O modules: the I2C bus of the two module slots with a model of
// every module kind, and the SoC's low-resolution converter behind its
// multiplexer pins.
//
// What is plugged in comes from <root>/sim/io/slot0 and slot1 (`key = value`
// lines, decimal or 0x); the model writes what the controller drives into
// <root>/sim/io/slot0.out and slot1.out. The keys are listed in docs/io-modules.md.
// Addresses are 8-bit bus addresses (7-bit address shifted left).
#pragma once

#include <cstdint>

// One bus transfer: address phase and data phase. read: data receives len
// bytes; write: data holds them. len 0 is a presence probe. 1 when every byte
// was acknowledged.
int SimI2c_Transfer(uint8_t addr8, uint8_t* data, uint32_t len, int read);

// The same bus driven by a register-level master (the SoC model's I2C engine)
// in the steps it takes on the wire. A start sends the address byte (bit 0
// set: read) and gives 1 when a device acknowledged it; a start while a
// transaction is open ends that one first (repeated start). In a write
// transaction the bytes are collected (1 while acknowledged, up to 1,024) and
// carried out on the device at the stop; in a read transaction the device
// gives its bytes at once. A transaction is recorded (log, statistics) when it
// ends: at the stop, at an unacknowledged start, or when it is abandoned (a
// byte not acknowledged, the master reset), which carries nothing out.
int SimI2c_Start(uint8_t addressByte);
int SimI2c_Write(const uint8_t* data, uint32_t len);
// 0 (and data all 0xFF: nobody drives the line) outside a read transaction.
int SimI2c_Read(uint8_t* data, uint32_t len);
void SimI2c_Stop();
void SimI2c_Abandon();

// Empties both slots and forgets files, memories, counters and the log.
void SimIo_Reset();
// Reads both slot files now (a missing file or id key leaves the slot empty).
// Module memories keep their contents while the module's id stays the same.
void SimIo_Load();
// Main-loop service of the simulated device: rereads a slot file that changed
// and rewrites a .out file whose contents changed. Throttled to one look every
// 20 ms of real time unless force is set.
void SimIo_Service(bool force = false);

// The SoC converter: raw 12-bit count of the multiplexer input that the pins
// select (and of the fifth channel of the small mixed module while its line is
// raised). Used by the SoC register window model.
uint16_t SimIo_AdcSample(uint32_t bank3Pins);

// Bus traffic since the reset: transfers (probes included) and data bytes.
struct SimI2cStats {
  uint32_t transfers;
  uint32_t bytes;
};
SimI2cStats SimI2c_Stats();

// The last transfers (oldest first), for tests: address, direction, length
// and up to 8 data bytes. Returns the number written into out (at most max).
struct SimI2cRecord {
  uint8_t addr;
  uint8_t read;
  uint8_t ack;
  uint16_t len;
  uint8_t data[8];
};
int SimI2c_Log(SimI2cRecord* out, int max);
void SimI2c_ClearLog();
// The next n transfers to addr8 are not acknowledged.
void SimI2c_FailNext(uint8_t addr8, int n);

// A byte of a module memory (the calibration memory at 0xC0-0xCF, one-byte
// offsets: addr8 carries the upper offset bits; the slot ID memories 0x1C/0x1E
// and the generic-module memories 0x0C/0x0E as their own address), for tests.
uint8_t SimIo_MemByte(uint8_t addr8, uint32_t offset);
void SimIo_SetMemByte(uint8_t addr8, uint32_t offset, uint8_t value);
// A register of the metering chip (24-bit values) or of the row-21 I/O
// controller (16-bit), for tests.
int32_t SimIo_MeterReg(uint8_t reg);
uint16_t SimIo_CtlReg(uint8_t reg);
