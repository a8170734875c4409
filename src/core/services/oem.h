// Product identity: sign-on text and model name by OEM code, model number
// and base I/O module.
#pragma once

#include <cstdint>

// Sign-on name for the OEM code, model number and base-module identity
// ("*Unknown*" when none); destination holds at least 21 bytes. Returns its length.
int Oem_GetSignon(char* destination, uint16_t model, uint16_t module);
// Up to 10 characters of the model name (NUL-terminated when shorter);
// returns the model name's length.
int Oem_GetModel(char* destination, uint16_t model, uint16_t module);
