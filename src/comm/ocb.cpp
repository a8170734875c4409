// Option communication board, programming-port ownership, SMS and modems.
#include "comm/ocb.h"

#include <cstring>

int32_t ProgrammingPort;
uint8_t Cmd_Override;
uint8_t dorix_mode[6] = {5, 0, 3, 0, 0, 1};
uint8_t PortIP_ads[12];

namespace {
int g_defaultPort;
}  // namespace

void OCB_Open() {}
void OCB_Init() {}
void OCB_Update() {}
void OCB_DfltPortChange(int value) { g_defaultPort = value; }


void SMS_Start() {}
void SMS_Stop() {}
void SMS_Scanner() {}

// Without a modem no socket is connected.
void ModemCycle() {}
int IsModemSocketActive(int, int) { return 1; }
int ModemCheckRecv(int) { return 0; }
int ModemDataRecv(int) { return 0; }
int ModemDataSend(int, const uint8_t*, int, int) { return 1; }

void OCB_ResetState() {
  ProgrammingPort = 0;
  Cmd_Override = 0;
  std::memset(PortIP_ads, 0, sizeof PortIP_ads);
  g_defaultPort = 0;
}
