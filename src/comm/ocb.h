// Option communication board on logical serial port 2: bring-up by board
// identity, the programming-port choice, the board's cycle (cellular module
// power-up, handing the modem to the programming link, the cellular status
// block in registers) and the serial-to-Ethernet module's set-up dialogue.
#pragma once

#include <cstdint>

#include "comm/at_cmd.h"
#include "comm/sms.h"

extern int32_t ProgrammingPort;  // logical serial port of the programming protocol
extern uint8_t Cmd_Override;     // a program channel or the board holds the programming port
extern uint8_t dorix_mode[6];    // open settings of the programming port
extern uint8_t PortIP_ads[12];   // 16-bit Modbus/TCP port of the Ethernet board, flags at byte 8
// Byte of PortIP_ads that holds its flags: 0x01 reconfiguration running,
// 0x02 the new port is to be written, 0x04 active, 0x08 dialogue started,
// 0x10 reconfiguration pending, bits 5 and 6 the failure count.
constexpr int PORTIP_ADS_FLAGS = 8;
constexpr uint8_t PORTIP_RUNNING = 0x01, PORTIP_WRITE_PORT = 0x02, PORTIP_ACTIVE = 0x04, PORTIP_STARTED = 0x08,
                  PORTIP_PENDING = 0x10;

// Board states.
enum OcbState : uint8_t { OCB_IDLE, OCB_HANDOVER, OCB_SETUP, OCB_COLLECT, OCB_SERVICE };
extern uint8_t OcbBoardState;
extern uint8_t PowerONState;
extern uint8_t SysMenuPage9Ethernet;  // page 9 of the system menu is the Ethernet board's serial page

struct XportState {
  uint32_t stamp;
  uint8_t step;
  uint8_t item;
  uint8_t flags;  // bit 0: an address is being typed
};
extern XportState Xport_st;
extern uint8_t XportTimerJustStarted;

// What the option board's start-up needs of the screens: a two-line notice on
// the main screen while a board initialises. Installed at start-up; unset,
// nothing is shown.
struct OcbHooks {
  void (*message)(const char* line1, const char* line2);
};
void OCB_SetHooks(const OcbHooks& hooks);

void OCB_Open();
void OCB_Init();
int OCB_Update();
void OCB_DfltPortChange(int value);
int OCBReConfigENET();
// record: IPv4 address, netmask, gateway (most significant octet first).
int XportSetup(const uint32_t* record);
int XportExpect(const char* text);
void XportSendIp(uint32_t address);
int XportRst();
int XportTimer(int restart, uint32_t ticks);

// Programming port 0, no channel holding it, no port opened by a program,
// the board idle.
void OCB_ResetState();
