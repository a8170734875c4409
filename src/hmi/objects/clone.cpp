// Screen-object type Clone: clone screen (morph). Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t Clone_RecSize = 0;

uint32_t Clone_Create(uint8_t*, ObjData*) { return 0; }
void Clone_Paint(uint8_t*, ObjData*, int) {}
uint16_t Clone_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
