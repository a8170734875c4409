// Screen-object type METER: analogue meter. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t METER_RecSize = 0;

uint32_t METER_Create(uint8_t*, ObjData*) { return 0; }
void METER_Paint(uint8_t*, ObjData*, int) {}
uint16_t METER_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void METER_Destroy(uint8_t*, ObjData*) {}
