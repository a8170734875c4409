// USB device serial port SCI4 (/dev/ttyGS0): the fifth member of the serial
// driver family (devices/sci.h). It fills no port-operations record; the
// programming protocol calls it by name and the IEC serial layer reads the
// device through FileDesForUSB. USBPortMon closes it while the USB link is
// suspended and opens it again, with the programming port's settings, when the
// link resumes.
#pragma once

#include <cstdint>

#include "devices/sci.h"

SCI_DECLARE_OPS(SCI4)

// Opens /dev/ttyGS0 with dorix_mode (the argument has no use) and starts the
// suspend monitor afresh.
int SCI4_Init(int port);
// Back to the process-start state: device closed, monitor stopped.
void SCI4_ResetState();
// One pass of the suspend monitor, once per main-loop pass.
void USBPortMon();

// Pointer to SCI4's descriptor variable; null until the device first opened.
extern int* FileDesForUSB;
