// High-speed counters and pulse outputs of the base modules, in the FPGA.
#pragma once

#include <cstdint>

struct IoSlotState;

// Configure: FPGA clock, counter modes and channel modes.
void io_hsc_configure(IoSlotState& st);
// Digital-input pass: counter and channel status into their register links.
void io_hsc_status(IoSlotState& st);
// Analogue-input pass: counter start after a stop, counter readings.
void io_hsc_readings(IoSlotState& st);
// Analogue-output pass: preload and match values, PWM and stepper set-points.
void io_hsc_setpoints(IoSlotState& st);
// After an output write: compare words of the counters that are not enabled.
void io_hsc_compare(IoSlotState& st);
// Stop: counters halted, remembered values forgotten (st may be null).
void io_hsc_stop(IoSlotState* st);
// Levels of the four counter inputs.
uint8_t io_get_hscbits();

// Stepper ramp: step and fraction for a start period s, run period r and a
// pulse count n.
void io_hsc_ramp(uint32_t s, uint32_t r, uint32_t n, uint32_t* step, uint32_t* fraction);
