// User manager: access levels of screen objects and the login time-out.
#pragma once

// 1 when the logged-in user (or, without a user table, anybody) may use an
// object of access level 0-7.
int UserGotAccess(int level);
void USRMGR_resetTimeout();
void USRMGR_Init();
void USRMGR_Update();
