// FPGA access over SPI and the FPGA image on the installer medium.
#pragma once

#include <cstdint>

constexpr uint32_t FPGA_JTAG_EXPECTED = 0x809409C2u;
constexpr uint32_t FPGA_IMAGE_MAX = 204800;  // bytes of the image file used

extern uint32_t FPGA_JTAG_Id;  // identifier read at start-up
extern int32_t FPGA_filesize;  // bitstream size of the loaded image
extern int fpga_ver_file;      // image version from the file header

// Start-up: identifier check, SPI channel to the register port, FPGA mode into
// register word 54287. 1 when the SPI set-up succeeded.
int Fpga_Init();
// Releases the register port's chip select and closes the channel.
int Fpga_Close();
// Back to the process-start state: channel closed, no identifier, no image.
void Fpga_ResetState();
// 1 when the stored identifier is the fitted device's.
int FPGA_Check();
// One register transfer of count bytes (at most 4, least significant first);
// returns the value read, or the value given for a write.
uint32_t spi_data_RD_nWR(uint32_t value, uint16_t reg, int count, int read);
uint8_t FPGA_present();
uint8_t FPGA_GetVer();
uint8_t FPGA_GetMod();

// FPGA image "/mnt/USB/qr7ef.hex": header of seven CR LF lines, then the bitstream.
int FPGA_param();
// Reprograms the FPGA from the image; 1 when the programming algorithm completed.
int FPGA_program();
int fpgaImage_read(uint8_t* out, int32_t offset);
int fpgaImage_size(int32_t* out);
