// Screen-object type LOGIN: login. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t LOGIN_RecSize = 0;

uint32_t LOGIN_Create(uint8_t*, ObjData*) { return 0; }
void LOGIN_Paint(uint8_t*, ObjData*, int) {}
uint16_t LOGIN_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void LOGIN_Destroy(uint8_t*, ObjData*) {}
