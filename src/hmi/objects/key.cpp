// Screen-object type KEY: the slide-in key panel. Until the panel is built an
// opened panel closes again at its first update.
#include "hmi/objects/types.h"

const uint32_t KEY_RecSize = 0;

uint32_t KEY_Create(uint8_t*, ObjData*) { return 0; }
void KEY_Paint(uint8_t*, ObjData*, int) {}
uint16_t KEY_Signal(uint8_t*, ObjData*, int code, uint32_t) {
  return code == OBJ_SIG_UPDATE ? OBJ_RES_RELEASE : 0;
}
void KEY_Destroy(uint8_t*, ObjData*) {}
