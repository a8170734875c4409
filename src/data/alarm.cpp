// Alarm manager. Until the alarm section is served the passes have no work.
#include "data/alarm.h"

void ALRM_Init() {}
void ALRM_Update() {}
