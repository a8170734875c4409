// Mailbox service pass.
#include "core/services/sys_update.h"

uint16_t cfi_state, cfdl_state;

// The mailbox areas are served once their hooks exist; the pass keeps its place
// in the screen loop.
void SYS_Update() {}
void SYS_InitTchSen(uint32_t) {}
