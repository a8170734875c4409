// Start-up and the main loop.
#pragma once

struct GdiDC;

// Display context and the three memory contexts created at start-up.
extern GdiDC *pDC, *pMemDC, *pMem2DC, *pMem3DC;

// Set by the power-fail signal handler; the end of a pass then powers down.
extern volatile int PowerdownSignal;

// Body of `main`: the start-up order, then the loop forever.
int PanelMain(int argc, char** argv);

// 1 when started with two or more arguments: the hardware watchdog is never opened.
extern int WatchDogDisable;
void The_Loop();
// 1 arms the one-shot time-slice timer for system register 167 ms; else disarms.
void Enable_Interrupt(int on);
// Presents the drawn frame.
void VID_Update();
// One complete pass of The_Loop, for code that waits.
void ExecuteSubLoop_Wait();
