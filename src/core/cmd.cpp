// Programming protocol command server.
#include "core/cmd.h"

#include "core/sys_services.h"

uint8_t Cmd_Downloading;
uint8_t CmdRun = 255;
uint8_t crc_header[4];

// 0 warm-resets the controller; 1 re-opens the programming port.
void Cmd_PortInit(uint8_t v) {
  if (v == 0) SYS_WarmReset();
}

// Until the links are built no host is served.
void Cmd_Init() {}
void Cmd_Check() {}
void Vcomm_Init() {}
