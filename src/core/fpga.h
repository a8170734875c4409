// FPGA access and product identity.
#pragma once

#include <cstdint>

int Fpga_Init();
uint8_t FPGA_GetVer();
// Sign-on text and model name for the OEM code, model number and module identity.
int Oem_GetSignon(char* destination, int model, uint16_t moduleId);
int Oem_GetModel(char* destination, int model, uint16_t moduleId);
