// FPGA configuration over slave SPI.
#pragma once

#include <cstdint>

// Opens SSP1 for the configuration port; releases its chip select and closes it.
int SPI_init();
int SPI_final();
// Reads the FPGA's 32-bit JTAG identifier over the configuration port.
uint32_t FPGA_Get_JTAG_ID();
// Runs the embedded programming algorithm on the FPGA image; 2 when the
// algorithm reached its end, 0 on any failure.
int SSPIEm(uint32_t algorithmId);
