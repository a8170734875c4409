// Register images and identity files on internal flash; power-down.
#pragma once

#include <cstdint>

constexpr int TINY_IMAGE_SIZE = 124;
extern uint8_t tinyImage[TINY_IMAGE_SIZE];

// GPIO outputs and the registration with the power-fail service (signal 44).
void GPIOInit();
void PowerDownSignaled(int sig);
// Power-down sequence once signal 44 arrived: registers saved, supply off.
void PowerDown();

int AutoSaveRegisters();
bool AutoLoadRegisters();
