// Ethernet supervisor. Until the network services are built no link is up.
#include "net/enet.h"

#include "core/regs/plc_reg.h"
#include "core/tables/reg_image.h"
#include "core/tables/mac_id.h"

#include <cstdio>

const uint8_t* EtnConfp;

namespace {
uint16_t g_etnNetId;
}

void EnetMain(int) {}
void EtnEmailScan(int) {}
void Etn_UpdateStatus() { g_etnNetId = SysReg(29); }

void Etn_SetMacId(const uint8_t* address, int port) {
  if (!address || port < 0 || port > 1) return;
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  for (int i = 0; i < 6; ++i) tinyImage[8 + 6 * port + i] = address[i];
  for (int i = 0; i < 17; ++i) tinyImage[32 + 18 * port + i] = static_cast<uint8_t>(text[i]);
}

void watchdogStModeStatus() {}
int Etn_CheckRx() { return 0; }
int Etn_GetRx() { return 0; }
void Etn_FlushRx() {}
int Etn_PutTx(int byte) { return byte; }
void Etn_PutnTx(const uint8_t*, int) {}
void Etn_UpdateSecurity() {}
