// Screen-object type ROT: rotary needle gauge. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t ROT_RecSize = 0;

uint32_t ROT_Create(uint8_t*, ObjData*) { return 0; }
void ROT_Paint(uint8_t*, ObjData*, int) {}
uint16_t ROT_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void ROT_Destroy(uint8_t*, ObjData*) {}
