// CAN port hooks of the IEC runtime's target layer: a raw SocketCAN socket
// on the device; on a simulated root a member of the simulated bus folder
// <root>/sim/<port name>/ (one AF_UNIX datagram socket per member, frames
// of 16 bytes in the SocketCAN layout, sent to every other member).
#pragma once

#include <cstdint>

constexpr uint32_t T5CAN_WIRE = 16;
constexpr uint32_t T5CAN_EFF = 0x80000000u, T5CAN_RTR = 0x40000000u, T5CAN_ERR = 0x20000000u;

// Opens the port of a port record (its socket is stored there): 0, or 1 when
// the socket cannot be made. A name that does not begin with "can" leaves
// the port closed without an error.
int T5Can_Open(uint8_t* port, const char* name);
void T5Can_Close(uint8_t* port);
// Reads every waiting frame into the port's receive messages.
void T5Can_OnPreExchange(uint8_t* db, uint16_t port);
// Writes the queued messages, then the pending application messages.
void T5Can_OnPostExchange(uint8_t* db, uint16_t port);
uint32_t T5Can_GetErrors(uint8_t* port);
uint32_t T5Can_GetBusOffFlag(uint8_t* port);
void T5Can_PreOpen(uint8_t* db);
void T5Can_PostClose(uint8_t* db);
void T5CAN_OnSpcOut(uint8_t* db, uint16_t port, uint32_t message, uint32_t value);
