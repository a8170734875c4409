// Screen-object type CALTCH: touch calibration. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t CALTCH_RecSize = 0;

uint32_t CALTCH_Create(uint8_t*, ObjData*) { return 0; }
void CALTCH_Paint(uint8_t*, ObjData*, int) {}
uint16_t CALTCH_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void CALTCH_Destroy(uint8_t*, ObjData*) {}
