// Application program images on internal flash (ladder.pgm, config.pgm) and the
// IEC application carried in the ladder table.
#pragma once

int LoadProgram();
int SaveProgram();
int SaveLadder();
int LoadLadder();
// Removes ladder.pgm and config.pgm; 1 when both are gone.
int DeleteProgram();
void CorvaneStart();
void CorvaneStop();
