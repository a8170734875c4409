// Screen-object type NOTE: note pad. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t NOTE_RecSize = 0;

uint32_t NOTE_Create(uint8_t*, ObjData*) { return 0; }
void NOTE_Paint(uint8_t*, ObjData*, int) {}
uint16_t NOTE_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void NOTE_Destroy(uint8_t*, ObjData*) {}
