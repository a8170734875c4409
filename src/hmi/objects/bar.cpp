// Screen-object type BAR: bar graph. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t BAR_RecSize = 0;

uint32_t BAR_Create(uint8_t*, ObjData*) { return 0; }
void BAR_Paint(uint8_t*, ObjData*, int) {}
uint16_t BAR_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void BAR_Destroy(uint8_t*, ObjData*) {}
