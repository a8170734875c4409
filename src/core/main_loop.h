// Start-up and the main loop.
#pragma once

// Body of `main`: the start-up order, then the loop forever.
int PanelMain(int argc, char** argv);

// 1 when started with two or more arguments: the hardware watchdog is never opened.
extern int WatchDogDisable;
void The_Loop();
// One complete pass of The_Loop, for code that waits.
void ExecuteSubLoop_Wait();
