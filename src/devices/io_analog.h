// Analogue inputs and outputs of the I/O modules and their calibration.
#pragma once

#include <cstdint>

struct IoSlotState;
struct IoMessage;

// Message type 11: converts the slot's inputs into the message's image.
void input_ais(IoSlotState* st, IoMessage* msg);
// Message type 12: counter and pulse set-points, then the analogue outputs.
void output_aqx(IoSlotState* st, IoMessage* msg);
// Calibration constants of a slot at configure (module memory or defaults).
void io_get_cal_const(int slot);
// Stores the slot's 64 bytes of constants and the signature at a page address.
void io_put_cal_const(int slot, uint32_t page);
// Row 21's converter set-up and the output modules' set-up at configure.
void io_row21_setup(int slot);
void io_aout_setup(int slot);
// Stop: the outputs take their stop values once.
void io_analog_stop(int slot);
// Calibration sub-commands 1-6 and 15; the reply is written into buf, its
// length returned.
int io_analog_cal(int slot, uint8_t* buf);
void io_analog_reset();
void io_analog_cal_store(IoSlotState& st, const uint8_t* buf);

// Calibration memory base per row (address << 7 | offset form).
uint32_t io_eeaddr(int row);

// 4-20 mA mapping of a calibrated value: 0..32,000 to -8,000..32,000.
int32_t io_map_4_20(int32_t v);

// Linearisation: a thermocouple table (compensated reading 0..0xFFFF) and the
// RTD table (reading 0..0x3FFF); results in 1/20 degree C.
int32_t tc_table(int32_t x, const uint16_t* table);
int32_t rtd_table(int32_t x, const uint16_t* table);
// Cold-junction corrections of the eight thermocouple types for a junction
// temperature in 1/40 degree C.
void cj_comp(IoSlotState& st, int32_t t);
extern const int32_t cjy[9];
extern const int32_t cjysq[9];
