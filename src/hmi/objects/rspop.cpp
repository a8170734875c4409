// Screen-object type RSPop: recipe pop-up (morph). Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t RSPop_RecSize = 0;

uint32_t RSPop_Create(uint8_t*, ObjData*) { return 0; }
void RSPop_Paint(uint8_t*, ObjData*, int) {}
uint16_t RSPop_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
