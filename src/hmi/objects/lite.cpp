// Screen-object type LITE: indicator light. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t LITE_RecSize = 0;

uint32_t LITE_Create(uint8_t*, ObjData*) { return 0; }
void LITE_Paint(uint8_t*, ObjData*, int) {}
uint16_t LITE_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void LITE_Destroy(uint8_t*, ObjData*) {}
