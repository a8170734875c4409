// Screen-object type BkRstr: register backup and restore (morph). Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t BkRstr_RecSize = 0;

uint32_t BkRstr_Create(uint8_t*, ObjData*) { return 0; }
void BkRstr_Paint(uint8_t*, ObjData*, int) {}
uint16_t BkRstr_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
