// Screen-object type CF: media button. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t CF_RecSize = 0;

uint32_t CF_Create(uint8_t*, ObjData*) { return 0; }
void CF_Paint(uint8_t*, ObjData*, int) {}
uint16_t CF_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void CF_Destroy(uint8_t*, ObjData*) {}
