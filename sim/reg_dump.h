// Register snapshots of the simulated device: on SIGUSR1 the controller writes
// its register file to <root>/sim/plc_reg.bin (109,176 bytes, the register
// file's own byte image) at the end of the next main-loop pass, then bumps the
// counter in <root>/sim/plc_reg.seq. Tests of the running process read
// registers this way. Nothing is installed on the real device.
#pragma once

#include <cstddef>

void SIM_RegDumpInit();
// Writes a requested snapshot of the register file's byte image; called
// after each main-loop pass.
void SIM_RegDumpService(const void* image, size_t size);
