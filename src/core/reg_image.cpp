// Register images, identity files and power-down.
#include "core/reg_image.h"

uint8_t tinyImage[TINY_IMAGE_SIZE];
volatile uint8_t* GPIOPtr = nullptr;

// Until the register images are built: nothing is kept across starts.
int AutoSaveRegisters() { return 1; }
bool AutoLoadRegisters() { return true; }
