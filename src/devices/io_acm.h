// AC metering module (rows 16 and 17) and the overcurrent protection of the
// small mixed I/O module.
#pragma once

#include <cstdint>

struct IoSlotState;

void io_acm_configure(IoSlotState& st);
// Calibration image of page 12: chip constants, or zeroed when not valid.
void io_acm_cal_load(IoSlotState& st);
void io_acm_inputs(IoSlotState& st, uint8_t* in, bool* ok);
void io_acm_outputs(IoSlotState& st, uint8_t ctl);
// Analogue pass: 14 single-precision values into the image (28 words max).
void input_acm(IoSlotState& st, uint8_t* dst, int words);
// Analogue output pass: the chip settings from the image.
void io_acm_settings(IoSlotState& st, const uint8_t* src, int words);
// Calibration sub-commands 1, 2, 3 and 15 of a metering module: the reply
// length, or -1 when the sub-command is served as for other modules.
int io_acm_cal(IoSlotState& st, uint8_t* buf, int sub);
void io_acm_reset();

// Protection of row 7: values of inputs 1-4.
void protect_relay(const int32_t* values, int count, int mask, uint32_t base, bool running);
void io_protect_reset();
