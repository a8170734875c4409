// Screen-object type SELCT: selector switch. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t SELCT_RecSize = 0;

uint32_t SELCT_Create(uint8_t*, ObjData*) { return 0; }
void SELCT_Paint(uint8_t*, ObjData*, int) {}
uint16_t SELCT_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void SELCT_Destroy(uint8_t*, ObjData*) {}
