// Steps of the screen side's 10-ms tick (sysTic) that keep their period.
#pragma once

#include <cstdint>

// A step that falls due `period` ticks (sysTic) after *anchor, as a held key's
// repeat: true when due, and the step after it falls due `next` ticks later.
// The anchor moves by the period, so a late pass does not push the following
// steps back (a whole period missed is not made up), and the main loop's wait
// ends when the next step falls due.
bool Tic_StepDue(uint16_t* anchor, uint16_t period, uint16_t next);
