// Screen-object type ALOG: alarm viewer. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t ALOG_RecSize = 0;

uint32_t ALOG_Create(uint8_t*, ObjData*) { return 0; }
void ALOG_Paint(uint8_t*, ObjData*, int) {}
uint16_t ALOG_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void ALOG_Destroy(uint8_t*, ObjData*) {}
