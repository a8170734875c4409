// Boot installer (screen-object type 29; its operations are declared with the
// other types in hmi/objects/types.h).
#pragma once

// Screen state: 1 search medium, 2 menu, 3 confirm, 4 check, 5 execute, 6 result.
int BOOT_State();
// The result text of the last action, its lines joined by '\n', and its flag
// (1 success: blue title bar; 0: red).
const char* BOOT_Result();
int BOOT_ResultFlag();
