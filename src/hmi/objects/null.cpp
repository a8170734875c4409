// Screen-object types 22 and 23 (NULL): keep a place in a page's object list
// without any effect.
#include "hmi/objects/types.h"

const uint32_t NULL_RecSize = 0;

uint32_t NULL_Create(uint8_t*, ObjData*) { return 0; }
void NULL_Paint(uint8_t*, ObjData*, int) {}
uint16_t NULL_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void NULL_Destroy(uint8_t*, ObjData*) {}
