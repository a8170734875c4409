// Mailbox service pass.
#include "core/services/sys_update.h"

uint16_t cfi_state, cfdl_state;
