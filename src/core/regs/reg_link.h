// Register links.
#pragma once

// Empties pool 0 (page), 1 (system) or any other value (fixed pool).
void SYS_ResetRCBs(int pool);
int SYS_LoadRCBs(int x);
