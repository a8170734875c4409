// State of the main loop that the modules inside it read: the boot mode, the
// request to run a pass without time slicing, the on-line change mode of the
// scan, and the nested pass a waiting driver runs. The loop and the scan
// (core/run) write it; the loop gives the nested pass at start-up.
#pragma once

#include <cstdint>

extern uint8_t BootMode;            // started with exactly one argument: the boot installer runs
extern volatile uint8_t DntTmeSlc;  // set by other subsystems: no time slicing
extern uint8_t OLPMode;             // on-line programming active

// One nested pass of the main loop, for code that waits inside a pass (the
// serial driver for its transmitter, a protocol driver for its answer), so
// that the screens and the scan go on. Nothing before the loop gives it.
void ExecuteSubLoop_Wait();
void RunState_SetSubLoop(void (*pass)());

// The flags of a fresh process; the nested pass stays as given.
void RunState_ResetState();
