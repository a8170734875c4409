// Programming protocol: command server, links and dispatch.
#pragma once

#include <cstdint>

extern uint8_t Cmd_Downloading;  // a download runs: other subsystems pause
extern uint8_t CmdRun;           // running command, 255 = none
// Packet check seed block; byte 3 holds the OEM code read from /mnt/cfg/oeminfo.
extern uint8_t crc_header[4];

void Cmd_PortInit(uint8_t v);
// Start-up of the command server; one server step per main-loop pass.
void Cmd_Init();
void Cmd_Check();
void Vcomm_Init();
