// Download, upload and verify of application tables.
#pragma once

#include <cstdint>

// Set when the network or I/O configuration changed and must be applied again.
extern uint8_t CmdNetIoConfigUpdated;

// Applies the network and then the I/O configuration when they changed.
void NetIoConfig();

// I/O identification record (table type 17, upload only), built by the I/O
// configuration step.
constexpr uint32_t CMD_SS_INFO_SIZE = 98;
extern uint8_t Cmd_SS_Info[CMD_SS_INFO_SIZE];
