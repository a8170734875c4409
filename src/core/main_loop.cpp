// Start-up and main loop.
#include "core/main_loop.h"

#include <sys/time.h>

#include "core/plc_reg.h"
#include "devices/vdr.h"
#include "core/timer.h"
#include "net/mqtt.h"
#include "platform/platform.h"

// Brings up the platform, the timers and the PLC in that order, then repeats the timer check and
// the MQTT step forever, sleeping 10 ms after each pass.
GdiDC *pDC, *pMemDC, *pMem2DC, *pMem3DC;
volatile int PowerdownSignal;
int WatchDogDisable;

void The_Loop() { tx_timer_check(); }

void Enable_Interrupt(int on) {
  struct itimerval t = {};
  if (on == 1) {
    unsigned ms = SysReg(167);
    t.it_value.tv_sec = ms / 1000;
    // The microseconds field must stay below 1000000, so 2500 ms splits into 2 s and 500000 us; a
    // register value of 0 disarms the timer.
    t.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Presents the drawn frame: the drawing page becomes the visible one.
void VID_Update() { VDR_CopyPage(); }

void ExecuteSubLoop_Wait() { The_Loop(); }

int PanelMain(int, char**) {
  PLAT_Init();
  Timer_Init(&fpga_port, 100);
  FPGA_GetFrt();
  PlcInit(1);
  for (;;) {
    The_Loop();
    mqttStateLoop();
    PLAT_SleepNs(10000000);
  }
}
