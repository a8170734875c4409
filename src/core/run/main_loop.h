// Start-up and the main loop: the fixed start-up order, one pass of the loop
// (`The_Loop`), the SIGALRM time slice that runs nested passes while the screen
// side draws, the protocol-driver slices, the watchdog-scan thread and the
// start-up, download and message screens.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "core/base/run_state.h"  // BootMode, DntTmeSlc, ExecuteSubLoop_Wait
#include "core/services/kernel_rev.h"
#include "core/services/sys_services.h"  // WatchDogDisable
#include "core/services/timer.h"    // Delay
#include "core/services/tx_api.h"
#include "data/cfm.h"                  // qcb_cfi, qcb_cfo
#include "graphics/display.h"          // pDC and the memory contexts, SystemMsg, DebugMsg, VID_Update

struct GdiDC;

extern int BIS;                    // argument count of the process; 2 = boot installer
extern volatile uint8_t Sliced;    // a slice fired during this pass's screen side
extern volatile uint8_t Vint;      // the slice timer is armed around the screen side
extern volatile int PowerdownSignal;
extern int tmp_errno;
extern char* pProduct;             // sign-on text
extern pid_t WDmainPid;

// The process: start-up, then the main loop forever. Returns -1 only when the
// open-file limit cannot be raised.
int PanelMain(int argc, char** argv);
// One pass of the main loop: `The_Loop`, the MQTT pass and the web HMI server
// stepping.
void MainLoopPass();
void The_Loop();
// The wait between two top-level passes (after the register snapshot and the
// simulated I/O service): until something the loop reads has input, a signal,
// or MainLoopWaitBoundUs.
void MainLoopWait();
// The longest wait before the next pass, in microseconds: the slice period
// (system register 167) outside mode 0, the longest slice period (50 ms) in
// mode 0, less when a software timer, a ThreadX-style timer or a character
// timer runs out sooner.
uint32_t MainLoopWaitBoundUs();
// A nested pass (ExecuteSubLoop_Wait runs it): whoever waits in it looks
// for input.
void MainLoop_NestedPass();
void ExecutePMGR_Loop();
void TimerIRQ(int sig);
void Enable_Interrupt(int on);
void* WatchdogScan(void* unused);

// The self-test result on the console (start-up, after the checks).
void Startup_SelfTestReport();

void VID_DnldMsg(int type);
void VID_DnldUpdate();
void VID_DnldHalted();
// Lit cell (0..7) of the download progress bar.
extern uint8_t VID_DnldCell;

// Extra work of the screen side, run after the screen application (tools and
// benchmarks load the screen side with it); null when none.
extern void (*ScreenSideWork)();
// The slice of one protocol driver (PMGR_TheLoop unless replaced).
extern void (*DriverSlice)(int driver);

// Time-slice flags, listeners and drawing contexts of a fresh process started
// without arguments.
void MainLoop_ResetState();
