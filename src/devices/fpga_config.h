// FPGA configuration over slave SPI.
#pragma once

#include <cstdint>

// Opens SSP1 for the configuration port; releases its chip select and closes it.
int SPI_init();
int SPI_final();
// Reads the FPGA's 32-bit JTAG identifier over the configuration port.
uint32_t FPGA_Get_JTAG_ID();

// Runs the embedded programming algorithm on the FPGA image; 2 when the
// algorithm reached its end, 0 on any failure (header refused included).
int SSPIEm(uint32_t algorithmId);
// Opens the channel, checks the algorithm's header against the identifier and
// the image's compression flag; 1 when accepted.
int SSPIEm_init(uint32_t algorithmId);
// Interprets the algorithm (body null) or a loop body; 2 at its end, 0 on failure.
int SSPIEm_process(const uint8_t* body, const uint8_t* end);
// Iterations of the settling spin around chip-select changes (1,000; a
// negative count restores it). Benchmarks measure the engine without it.
void SSPIEm_SetSpin(int iterations);
// Runs another algorithm in place of the embedded one (null restores it).
void SSPIEm_SetAlgorithm(const uint8_t* algo, int size);
// Back to the process-start state: embedded algorithm, default spin, no run.
void FpgaConfig_ResetState();

// Hardware layer: one transaction of command bits and data bits.
constexpr int TRANS_NONE = 0;
constexpr int TRANS_SEND = 1;    // the given bytes
constexpr int TRANS_READ = 2;    // read and compare with the given bytes (and mask)
constexpr int TRANS_STREAM = 3;  // bytes of the data stream
constexpr int TRANS_VERIFY = 4;  // read and compare with the data stream
void TRANS_starttranx();
void TRANS_endtranx();
int TRANS_runClk();
int TRANS_cstoggle();
int TRANS_transceive_stream(int cmdBits, const uint8_t* cmd, int dataBits, int mode, const uint8_t* given,
                            const uint8_t* mask);
