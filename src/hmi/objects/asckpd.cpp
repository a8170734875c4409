// Screen-object type ASCKPD: ASCII keypad (morph). Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t ASCKPD_RecSize = 0;

uint32_t ASCKPD_Create(uint8_t*, ObjData*) { return 0; }
void ASCKPD_Paint(uint8_t*, ObjData*, int) {}
uint16_t ASCKPD_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void ASCKPD_Destroy(uint8_t*, ObjData*) {}
