// Application program images on internal flash and the IEC application
// carried in the ladder table.
//
// "/mnt/cfg/ladder.pgm" holds the ladder table (header and body), and
// "/mnt/cfg/config.pgm" every other table in a fixed order; the network
// configuration, which config.pgm has no place for, is kept in
// "/mnt/cfg/netconfig.pgm" (header and body). A save replaces the files as one
// transaction: each new file is written and synced under a temporary name, a
// commit mark is made durable, then the files are renamed into place; a save
// cut short is rolled back (no mark) or completed (mark present) before the
// next load or save.
#pragma once

#include <cstdint>

extern uint8_t* corvane_code_ptr;   // IEC code image inside the ladder table
extern uint8_t* CorvaneI0_VarLoc;   // binding table after the code image

int LoadProgram();
int SaveProgram();
// Whether the last SaveProgram put the application's files on flash (its
// result also counts the register image saved after them).
bool ProgramImage_Stored();
int SaveLadder();
int T5SaveLadderPgm();
int LoadLadder();
int DeleteProgram();

// Starts the IEC side for a ladder body (a table body, its header in the 8
// bytes before it). 0 when the body is an IEC block whose code does not fit.
int LoadCorvane(uint8_t* body);
int CorvaneStart();
void CorvaneStop();

// Listeners of the program loader, installed at start-up by the IEC runtime,
// the I/O configuration and the ladder; a null one does nothing.
struct ProgramImageHooks {
  void (*iecAbsent)();     // the loaded program holds no IEC application
  void (*iecLoaded)();     // an IEC application was loaded, its code file written
  void (*iecStop)();       // the IEC runtime is to stop
  void (*iecDiscard)();    // the stopped IEC application's files are replaced
  void (*ladderLoaded)();  // the ladder table was read from flash
};
void ProgramImage_SetHooks(const ProgramImageHooks& hooks);

// No program loaded: no IEC code image, no binding table.
void ProgramImage_ResetState();
