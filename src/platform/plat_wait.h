// What the main loop's wait holds between two waits, for tests of the modules
// that shorten it.
#pragma once

#include <cstdint>

// The deadline given so far for the next wait, UINT32_MAX when none.
uint32_t PLAT_LoopPendingDeadlineUs();
