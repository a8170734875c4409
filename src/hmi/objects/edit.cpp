// Screen-object type EDIT: data-entry field. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t EDIT_RecSize = 0;

uint32_t EDIT_Create(uint8_t*, ObjData*) { return 0; }
void EDIT_Paint(uint8_t*, ObjData*, int) {}
uint16_t EDIT_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void EDIT_Destroy(uint8_t*, ObjData*) {}
