// System services: hardware check, watchdog, LEDs and outputs, resets.
#pragma once

void SYS_MenuOption(int n, int on);
void SYS_MenuOption2(int n);
void SYS_WarmReset();
