// Wi-Fi interfaces. Not built yet: no Wi-Fi hardware is present.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

void WiFi_Init();
int WiFi_Scan();
int WiFi_Mode();
// Wi-Fi statistics sampling of the watchdog-scan thread.
void watchdogStModeStatus();
