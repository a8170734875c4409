// Screen-object type MENU: system and user menus. Until the type is built it takes no
// record, draws nothing and answers nothing.
#include "hmi/objects/types.h"

const uint32_t MENU_RecSize = 0;

uint32_t MENU_Create(uint8_t*, ObjData*) { return 0; }
void MENU_Paint(uint8_t*, ObjData*, int) {}
uint16_t MENU_Signal(uint8_t*, ObjData*, int, uint32_t) { return 0; }
void MENU_Destroy(uint8_t*, ObjData*) {}
