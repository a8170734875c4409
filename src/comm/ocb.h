// Option communication board, programming-port ownership, SMS and modems.
#pragma once

#include <cstdint>

extern int32_t ProgrammingPort;  // logical serial port of the programming protocol
extern uint8_t Cmd_Override;     // a program channel or the board holds the programming port
extern uint8_t dorix_mode[6];    // open settings of the programming port
extern uint8_t PortIP_ads[12];
// Byte of PortIP_ads that holds its flags (bit 0: the board's Ethernet module
// is being configured over logical port 2 at 9,600 baud).
constexpr int PORTIP_ADS_FLAGS = 8;

void OCB_Open();
void OCB_Init();
void OCB_Update();
void OCB_DfltPortChange(int value);

void SMS_Start();
void SMS_Stop();
void SMS_Scanner();

void ModemCycle();
int IsModemSocketActive(int serialPort, int socket);
int ModemCheckRecv(int socket);
int ModemDataRecv(int socket);
int ModemDataSend(int socket, const uint8_t* data, int length, int append);

// Programming port 0, no channel holding it, no port opened by a program.
void OCB_ResetState();
