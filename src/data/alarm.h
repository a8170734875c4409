// Alarm manager: screen-pass entry points.
#pragma once

// Prepares the alarm section of a newly loaded screen program.
void ALRM_Init();
// One alarm pass of the screen side.
void ALRM_Update();
