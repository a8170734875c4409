// State of the main loop shared with the modules inside it.
#include "core/base/run_state.h"

uint8_t BootMode;
volatile uint8_t DntTmeSlc;
uint8_t OLPMode;

namespace {
void (*g_subLoop)() = nullptr;
}  // namespace

void ExecuteSubLoop_Wait() {
  if (g_subLoop) g_subLoop();
}

void RunState_SetSubLoop(void (*pass)()) { g_subLoop = pass; }

void RunState_ResetState() {
  BootMode = 0;
  DntTmeSlc = 0;
  OLPMode = 0;
}
