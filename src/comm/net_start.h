// Start of the controller network: its settings from the network
// configuration table and the start record handed to the CANopen side. The
// scan starts it at every I/O configuration, a change of the network ID or
// rate restarts it, and so does the ladder's network instruction.
#pragma once

#include <cstdint>

#include "comm/canopen.h"  // NetInitRec

extern NetInitRec Plc_NetRec;
// Network settings: flags (= system register 31), ID count (= system register
// 61), then 10 bytes from the network configuration or defaults.
extern uint8_t net_cfg[12];
extern uint8_t Net_ClearStatsReq;  // set at every start: the statistics are cleared

// Reads the network configuration into net_cfg and the system registers and
// starts the network unless the configuration says not to.
void NetConfig();
// Starts the controller network from net_cfg and the system registers.
void Plc_NetInit();
// No start request pending; the start record and settings as a fresh start finds them.
void NetStart_ResetState();
