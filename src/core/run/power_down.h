// GPIO and pin set-up of the SoC at start-up, registration with the
// power-fail service, and the power-down sequence it triggers.
#pragma once

#include <cstdint>

// The SoC register window (SOC_WINDOW_BASE, SOC_WINDOW_SIZE bytes) mapped at
// start-up by GPIOInit; null while it is not mapped. Offsets are bytes from its base.
extern volatile uint8_t* GPIOPtr;

void GPIOInit();
// Forgets the mapping (a test's device root, and its window, are gone).
void GPIO_ResetState();
void PowerDownSignaled(int signal);
// Saves the registers, marks the shutdown clean and switches the unit off.
void PowerDown();
