// Screen-object type SLIDE: slider. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t SLIDE_RecSize = 0;

uint32_t SLIDE_Create(uint8_t*, ObjData*) { return 0; }
void SLIDE_Paint(uint8_t*, ObjData*, int) {}
uint16_t SLIDE_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void SLIDE_Destroy(uint8_t*, ObjData*) {}
