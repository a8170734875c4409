// Screen-object type TRDPop: historic-trend date and time pop-up (morph). Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t TRDPop_RecSize = 0;

uint32_t TRDPop_Create(uint8_t*, ObjData*) { return 0; }
void TRDPop_Paint(uint8_t*, ObjData*, int) {}
uint16_t TRDPop_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void TRDPop_Destroy(uint8_t*, ObjData*) {}
