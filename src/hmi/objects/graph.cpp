// Screen-object type GRAPH: trend graph. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t GRAPH_RecSize = 0;

uint32_t GRAPH_Create(uint8_t*, ObjData*) { return 0; }
void GRAPH_Paint(uint8_t*, ObjData*, int) {}
uint16_t GRAPH_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void GRAPH_Destroy(uint8_t*, ObjData*) {}
