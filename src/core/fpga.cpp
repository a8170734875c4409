// FPGA access and product identity. Until the FPGA model and the OEM rows
// exist: no FPGA answers and every product is unknown.
#include "core/fpga.h"

#include <cstring>

int Fpga_Init() { return 0; }
uint8_t FPGA_GetVer() { return 0; }

int Oem_GetSignon(char* destination, int, uint16_t) {
  std::strcpy(destination, "*Unknown*");
  return 9;
}

int Oem_GetModel(char* destination, int, uint16_t) {
  std::memcpy(destination, "*Unknown*", 10);
  return 9;
}
