// Screen-object type ALM: alarm list. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t ALM_RecSize = 0;

uint32_t ALM_Create(uint8_t*, ObjData*) { return 0; }
void ALM_Paint(uint8_t*, ObjData*, int) {}
uint16_t ALM_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void ALM_Destroy(uint8_t*, ObjData*) {}
