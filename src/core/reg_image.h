// Register images and identity files on internal flash; power-down.
#pragma once

#include <cstdint>

constexpr int TINY_IMAGE_SIZE = 124;
extern uint8_t tinyImage[TINY_IMAGE_SIZE];

int AutoSaveRegisters();
bool AutoLoadRegisters();

// Identity bytes read at start-up; byte 3 is the OEM code.
extern uint8_t crc_header[4];

// After a download of the identity record: 0 stored and applied, 1 refused.
int SaveAndSetMACID();
