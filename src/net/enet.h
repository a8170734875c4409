// Ethernet supervisor: the one entry of the IP services into the main loop,
// and what the controller core calls of the Ethernet side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/dpr.h"
#include "net/email.h"
#include "net/wifi.h"

extern const uint8_t* EtnConfp;  // slot-2 record of the I/O configuration

extern uint32_t EnetIpAddress[4], EnetNetMask[4], EnetGateway[4], EnetDns[4];
extern uint8_t Enet_LinkUp[4];
extern int EnetPortScan;
// The maker's master script, started at start-up under a shell whose standard
// input is a pipe: the interface set-up commands go there.
extern int MasterFilePresent;      // 0 when the master script exists
extern int MasterScriptPipefd[2];  // pipe to the master script's shell

// Restart requests in system registers 156 (interface 0) and 153 (interface 1).
constexpr uint16_t ENET_RQ_EGD = 0x01, ENET_RQ_MODBUS = 0x02, ENET_RQ_FTP = 0x08, ENET_RQ_WEB = 0x10,
                   ENET_RQ_EMAIL = 0x20;
constexpr uint32_t ENET_FALLBACK_ADDRESS = 0xC0A8FE80u;  // 192.168.254.128
constexpr uint32_t ENET_LINK_DELAY_MS = 2000;
constexpr uint32_t ENET_PORT80_WAIT_MS = 5000;

void EnetMain(int inSlice);
// Port 80 to the built-in register pages when an interface's configuration
// enables them: the web HMI server is stopped and its thread waited for.
// False while a web-project upload holds the server (nothing changed); true
// once port 80 is where the configuration puts it.
bool Enet_Port80ToPages();
unsigned Protocols_Init(int interface);
void Protocols_DeInit(int interface);
void EnetGetIpAddress(int interface);
void Etn_SetMacId(const uint8_t* address, int port);
// The address of an interface changed: the master script restarts its
// services (Wi-Fi interfaces 2 and 3).
void EnetAddressChanged(int interface);
// One command line to the master script, as written (no terminating zero).
void Enet_MasterWrite(const char* text, size_t length);
// Resets the supervisor and every Ethernet service (sockets closed).
void Enet_Reset();
