// Register images and identity files on internal flash; power-down.
#pragma once

#include <cstdint>

constexpr int TINY_IMAGE_SIZE = 124;
extern uint8_t tinyImage[TINY_IMAGE_SIZE];

int AutoSaveRegisters();
bool AutoLoadRegisters();
