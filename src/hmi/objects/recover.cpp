// Screen-object type RECOVER: recovery screen. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t RECOVER_RecSize = 0;

uint32_t RECOVER_Create(uint8_t*, ObjData*) { return 0; }
void RECOVER_Paint(uint8_t*, ObjData*, int) {}
uint16_t RECOVER_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void RECOVER_Destroy(uint8_t*, ObjData*) {}
