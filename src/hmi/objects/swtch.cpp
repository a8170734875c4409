// Screen-object type SWTCH: push-button and toggle switch. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t SWTCH_RecSize = 0;

uint32_t SWTCH_Create(uint8_t*, ObjData*) { return 0; }
void SWTCH_Paint(uint8_t*, ObjData*, int) {}
uint16_t SWTCH_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void SWTCH_Destroy(uint8_t*, ObjData*) {}
