// Serial Modbus application layer: one role per logical serial port for the
// serial instructions (a master that sends one request per trigger and shows
// the outcome in a status word, or a slave that answers from the register
// file, sends raw frames and forwards frames for other stations), and the
// maps from Modbus addresses to the register file.
#pragma once

#include <cstdint>

#include "comm/modbus.h"

// Accesses of a master's local area.
enum MapAccess { MAP_BIT_DEST, MAP_BIT_SOURCE, MAP_WORD_DEST, MAP_WORD_SOURCE };

// Slave map failure (the exception code) and the movers' "inactive" code.
constexpr int MAP_FAIL = 3;
constexpr int MOVE_INACTIVE = 4;
constexpr uint16_t MOD_MAX_BITS = 2000;
constexpr uint16_t MOD_MAX_WORDS = 125;

// Master status word codes (error = 2 | code).
constexpr uint16_t MSTAT_DONE = 1;
constexpr uint16_t MSTAT_ERROR = 2;
constexpr uint16_t MSTAT_TIMEOUT = 0x0102;
constexpr uint16_t MSTAT_LINE = 0x0200;
// Slave status word bits.
constexpr uint16_t SSTAT_TIMEOUT = 0x0001;
constexpr uint16_t SSTAT_FWD_A = 0x0002;
constexpr uint16_t SSTAT_FWD_B = 0x0004;
constexpr uint16_t SSTAT_ACTIVITY = 0x0008;
constexpr uint16_t SSTAT_FRAME = 0x0080;
constexpr uint16_t SSTAT_RAW_SENT = 0x0100;
constexpr uint16_t SSTAT_RAW_LONG = 0x0200;
constexpr uint16_t SSTAT_RAW_BUSY = 0x0400;

extern uint8_t sys_active;
extern uint8_t Master_trigg_bit[MOD_PORTS];  // IEC masters: control word low byte a finished cycle saw
extern uint8_t t5runtime_modbusinit;  // the IEC runtime gave the programming port back for Modbus (set by iec/target/t5_serial)
extern uint8_t t5protocol;            // protocol the IEC open block chose (low nibble)

void ModbusInit(int port, const ModbusRequest* request);
int ModbusExecute(int port);
void ModbusStop(int port);
void ModbusTickle(int port);
void ModbusScanSAF(ModbusPortCtl* ctx);
// Clears every port's record and the Modbus/TCP framing (a fresh start).
void ModbusReset();

// Master local area: type and index to register-file bytes (bit areas: the
// byte and *bit its offset). 0, 32 (not allowed) or 8 (too many values).
int map_plc_ref(uint8_t** out, uint8_t* bit, int type, uint32_t index, uint32_t count, MapAccess access);
// Slave tables: 0 and the area, or MAP_FAIL.
int map_input_bits(uint32_t address, uint32_t count, uint8_t** out, uint8_t* bit);
int map_output_bits(uint32_t address, uint32_t count, uint8_t** out, uint8_t* bit);
int map_input_words(uint32_t address, uint32_t count, uint16_t** out);
int map_output_words(uint32_t address, uint32_t count, uint16_t** out);

// Movers between the line (big-endian words, packed bits) and the registers;
// MOVE_INACTIVE until a role was started.
int get_input_bits(uint8_t* line, const uint8_t* area, uint8_t bit, uint32_t count);
int put_output_bits(uint8_t* area, uint8_t bit, const uint8_t* line, uint32_t count);
int get_input_words(uint8_t* line, const uint16_t* area, uint32_t count);
int put_output_words(uint16_t* area, const uint8_t* line, uint32_t count);
uint16_t net_in_swap(const uint8_t* line);
void net_out_swap(uint8_t* line, uint16_t value);

// No role active, no master trigger seen, no IEC protocol (power-up).
void ModApi_ResetState();
