// GPIO and pin set-up of the SoC at start-up, registration with the
// power-fail service, and the power-down sequence it triggers.
#pragma once

#include <cstdint>

#include "devices/soc_bus.h"  // GPIOPtr, mapped by GPIOInit

void GPIOInit();
// Forgets the mapping (a test's device root, and its window, are gone).
void GPIO_ResetState();
void PowerDownSignaled(int signal);
// Saves the registers, marks the shutdown clean and switches the unit off.
void PowerDown();
