// Programming protocol: command server, links and dispatch.
#pragma once

#include <cstdint>

extern uint8_t Cmd_Downloading;  // a download runs: other subsystems pause
extern uint8_t CmdRun;           // running command, 255 = none
extern uint8_t crc_header[4];    // byte 3: the OEM code

void Cmd_PortInit(uint8_t v);
