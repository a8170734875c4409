// Register links. The pools hold no link until the screens create them.
#include "core/regs/reg_link.h"

void SYS_ResetRCBs(int) {}
int SYS_LoadRCBs(int x) { return x; }
