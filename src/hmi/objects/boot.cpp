// Screen-object type BOOT: boot installer. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t BOOT_RecSize = 0;

uint32_t BOOT_Create(uint8_t*, ObjData*) { return 0; }
void BOOT_Paint(uint8_t*, ObjData*, int) {}
uint16_t BOOT_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void BOOT_Destroy(uint8_t*, ObjData*) {}
