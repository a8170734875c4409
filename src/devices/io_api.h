// Local I/O API: modules in slots 0 and 1, the Ethernet module as slot 2, and
// the lines of the option communication board.
#pragma once

// DTR of the option board's modem port; returns 0 written, 1 failed.
int IoPutDTR(int port, int on);
// Carrier detect of the option board's modem port: 1 when active.
int IoGetDCD(int port);
