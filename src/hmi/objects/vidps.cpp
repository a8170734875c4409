// Screen-object type VIDPS: video stream window. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t VIDPS_RecSize = 0;

uint32_t VIDPS_Create(uint8_t*, ObjData*) { return 0; }
void VIDPS_Paint(uint8_t*, ObjData*, int) {}
uint16_t VIDPS_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void VIDPS_Destroy(uint8_t*, ObjData*) {}
