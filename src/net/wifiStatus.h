// Wi-Fi client link statistics, sampled on the watchdog thread and read by
// the Wi-Fi state machine of the main thread as single values.
#pragma once

#include <cstdint>

// Samples the wireless statistics of "mlan0": 1 on success, 0 when there
// are none (link 0 and level -256 dBm then).
int watchdogStModeStatus();
// The last sampled link quality and level (dBm).
void getStModeStatus(int* link, int* level);
// Back to no sample (tests).
void WifiStatus_Reset();
