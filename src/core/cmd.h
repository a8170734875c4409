// Programming protocol: command server, links and dispatch.
#pragma once

#include <cstdint>

extern uint8_t Cmd_Downloading;  // a download runs: other subsystems pause
extern uint8_t CmdRun;           // running command, 255 = none

void Cmd_PortInit(uint8_t v);
// Start-up of the command server; one server step per main-loop pass.
void Cmd_Init();
void Cmd_Check();
void Vcomm_Init();
