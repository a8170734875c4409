// Application program images on internal flash (ladder.pgm, config.pgm) and the
// IEC application carried in the ladder table.
#pragma once

#include <cstdint>

// Binding table of the IEC variables inside the ladder table, or null.
extern const uint8_t* CorvaneI0_VarLoc;

int LoadProgram();
int SaveProgram();
int SaveLadder();
int LoadLadder();
// Writes ladder.pgm without restarting the IEC side; 1 when written.
int T5SaveLadderPgm();
void CorvaneStart();
void CorvaneStop();
