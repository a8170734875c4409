// Download, upload and verify of application tables.
#pragma once

#include <cstdint>

// Set when the network or I/O configuration changed and must be applied again.
extern uint8_t CmdNetIoConfigUpdated;

// Applies the network and then the I/O configuration when they changed.
void NetIoConfig();
