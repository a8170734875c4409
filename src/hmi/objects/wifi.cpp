// Screen-object type WIFI: Wi-Fi settings page (morph). Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t WIFI_RecSize = 0;

uint32_t WIFI_Create(uint8_t*, ObjData*) { return 0; }
void WIFI_Paint(uint8_t*, ObjData*, int) {}
uint16_t WIFI_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void WIFI_Destroy(uint8_t*, ObjData*) {}
