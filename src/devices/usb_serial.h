// USB device serial port.
#pragma once

int SCI4_Init(int port);
// Suspend monitor, once per main-loop pass.
void USBPortMon();
