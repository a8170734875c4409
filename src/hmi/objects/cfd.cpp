// Screen-object type CFD: media browser (morph). Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t CFD_RecSize = 0;

uint32_t CFD_Create(uint8_t*, ObjData*) { return 0; }
void CFD_Paint(uint8_t*, ObjData*, int) {}
uint16_t CFD_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void CFD_Destroy(uint8_t*, ObjData*) {}
