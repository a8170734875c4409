// User manager. Without a loaded user table every access level is granted.
#include "sysscreens/usrmgr.h"

int UserGotAccess(int) { return 1; }
void USRMGR_resetTimeout() {}
void USRMGR_Init() {}
void USRMGR_Update() {}
