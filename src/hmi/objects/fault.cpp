// Screen-object type FAULT: display-error object. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t FAULT_RecSize = 0;

uint32_t FAULT_Create(uint8_t*, ObjData*) { return 0; }
void FAULT_Paint(uint8_t*, ObjData*, int) {}
uint16_t FAULT_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void FAULT_Destroy(uint8_t*, ObjData*) {}
