// Start-up and main loop.
#include "core/main_loop.h"

#include "core/plc_reg.h"
#include "core/timer.h"
#include "net/mqtt.h"
#include "platform/platform.h"

int WatchDogDisable;

void The_Loop() { tx_timer_check(); }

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
