// Register images, identity files and power-down.
#include "core/reg_image.h"

uint8_t tinyImage[TINY_IMAGE_SIZE];
volatile uint8_t* GPIOPtr = nullptr;

// Until the SoC register window is built the word lives in memory only.
static uint16_t persStatus;
uint16_t PersStatus_Get() { return persStatus; }
void PersStatus_Put(uint16_t word) { persStatus = word; }
void PersStatus_SetBits(uint16_t bits) { persStatus = static_cast<uint16_t>(persStatus | bits); }

// Until the register images are built: nothing is kept across starts.
int AutoSaveRegisters() { return 1; }
bool AutoLoadRegisters() { return true; }
