// Register images, identity files and power-down.
#include "core/reg_image.h"

uint8_t tinyImage[TINY_IMAGE_SIZE];
uint8_t crc_header[4];

// Until the register images are built: nothing is kept across starts.
int AutoSaveRegisters() { return 1; }
bool AutoLoadRegisters() { return true; }

// Until the identity files are built a downloaded identity is not applied.
int SaveAndSetMACID() { return 1; }
