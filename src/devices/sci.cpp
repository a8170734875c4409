// Serial port drivers. Until the drivers are built no port opens.
#include "devices/sci.h"

int SCI0_Init(int) { return 0; }
int SCI1_Init(int) { return 0; }
int SCI2_Init(int) { return 0; }
int SCI3_Init(int) { return 0; }
