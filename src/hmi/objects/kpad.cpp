// Screen-object type KPAD: numeric keypad (morph). Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t KPAD_RecSize = 0;

uint32_t KPAD_Create(uint8_t*, ObjData*) { return 0; }
void KPAD_Paint(uint8_t*, ObjData*, int) {}
uint16_t KPAD_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void KPAD_Destroy(uint8_t*, ObjData*) {}
