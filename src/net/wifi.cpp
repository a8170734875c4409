#include "net/wifi.h"

void WiFi_Init() {}
int WiFi_Scan() { return 0; }
int WiFi_Mode() { return 0; }
void watchdogStModeStatus() {}
