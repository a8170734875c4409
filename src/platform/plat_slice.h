// The time slice kept running: a periodic SIGALRM at the slice period, armed
// once, so a pass costs no timer call.
#pragma once

#include <cstdint>

// Keeps the process's real-time interval timer running every periodMs
// milliseconds (SIGALRM each time), the first expiry after firstMs (the
// period when 0). No system call while it already runs with that period and
// no firstMs is asked for. 0 stops it (no call while it is known to be
// stopped). PLAT_SetAlarmTimer stops or replaces it. Returns 0 on success.
int PLAT_SetSliceTimer(uint32_t periodMs, uint32_t firstMs = 0);
// Starts the running slice afresh from the slice's own handler: the timer
// runs again at periodMs from now, and a tick that came while the handler ran
// (held pending, since the handler blocks it) is dropped, so the interrupted
// code runs a whole period before the next tick. Returns 0 on success.
int PLAT_RestartSliceTimer(uint32_t periodMs);
// The period the timer runs with, 0 when it is stopped or a one-shot.
uint32_t PLAT_SliceTimerPeriodMs();
