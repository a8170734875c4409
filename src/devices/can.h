// CAN driver: ports 0 and 1 on can0 and can1 over SocketCAN raw sockets, or,
// on a simulated root or a machine without the interface, on the port's
// simulated bus folder <root>/sim/can0/ (can1/).
#pragma once

#include <cstdint>

using CanEvent = void (*)();
using CanIdFilter = int (*)(uint32_t identifier);

// One ring slot (16 bytes).
struct CanFrame {
  uint8_t length;   // 0..8
  uint8_t remote;   // 1 for a remote-transmission request
  uint8_t pad[2];
  uint32_t identifier;  // 11 or 29 bits, no flag bits
  uint8_t data[8];
};

// Set-up record of a port. The counter pointer and counts per millisecond are
// kept as they came; the driver uses the baud code and the identifier mode.
struct CanPortConfig {
  volatile uint32_t* frt;
  uint16_t countsPerMs;
  uint8_t baud;        // CAN_BAUD_*
  uint8_t pass[2];     // passed through unchanged
  uint8_t idMode;      // CAN_IDMODE_EXTENDED: 29-bit identifiers
  uint8_t spare[2];
};

constexpr int CAN_RING = 200;
constexpr uint8_t CAN_IDMODE_EXTENDED = 5;
constexpr uint8_t CAN_IDMODE_NOSNDBUF = 3;

// Error bits of _Can_Status.
constexpr uint8_t CAN_ST_TX_WARN = 0x04;
constexpr uint8_t CAN_ST_RX_WARN = 0x08;
constexpr uint8_t CAN_ST_RX_OVERFLOW = 0x10;  // receive ring overflowed
constexpr uint8_t CAN_ST_CTRL_OVERFLOW = 0x20;
constexpr uint8_t CAN_ST_BUS_OFF = 0x80;

// Identifier word flags of the wire frame (SocketCAN layout).
constexpr uint32_t CAN_WIRE_EFF = 0x80000000u;
constexpr uint32_t CAN_WIRE_RTR = 0x40000000u;
constexpr uint32_t CAN_WIRE_ERR = 0x20000000u;
constexpr uint32_t CAN_WIRE_ERR_CRTL = 0x4u;
constexpr uint32_t CAN_WIRE_ERR_BUSOFF = 0x40u;

// Opens (or re-opens) the port: link down, bit rate, link up, socket.
void _Can_Init(int port, const CanPortConfig* config);
// Service of both ports: frames in and out, once per main-loop pass.
void Can_Isr();
// Callback of slot 0 (frames received), 1 (frame sent) or 2 (error); null clears.
void _Can_SetEvent(int port, int slot, CanEvent callback);
CanEvent _Can_GetEvent(int port, int slot);
// Identifier filter of received frames; null restores "accept all".
void _Can_SetSWFilter(int port, CanIdFilter filter);
int CanIdFilterDefault(uint32_t identifier);

int _Can_CheckRx(int port);
int _Can_CountRx(int port);
CanFrame* _Can_GetRx(int port);
void _Can_NextRx(int port);
void _Can_FlushRx(int port);
CanFrame* _Can_NextTx(int port);
void _Can_PutTx(int port, CanFrame* slot);
int _Can_CheckTx(int port);
int _Can_CountTx(int port);
void _Can_FlushTx(int port);
// Ticket of the next frame queued on the port (_Can_PutTx numbers them),
// and the slot of the frame with that ticket while it still waits to be
// sent (null once sent or flushed).
uint32_t _Can_TxTicket(int port);
CanFrame* _Can_TxWaiting(int port, uint32_t ticket);

// Error bits of the port, plus 0x10 while the receive ring overflowed. The
// bits stay until a frame is next received or sent.
uint8_t _Can_Status(int port);
// Transmit load, receive load (per mille) and the six counters, 16 bits each.
const uint16_t* _Can_Data(int port, int clear);

int _Can_SentTx(int port);
int _Can_Lockup(int port);
void _Can_AbortTx(int port);
void _Can_BusOn(int port);
void _Can_BusOff(int port);

// True while the port runs on the simulated bus.
bool Can_Simulated(int port = 0);
// Port 0 is always fitted; port 1 when the device has can1 or, on a simulated
// root, when the folder of its bus (<root>/sim/can1/) exists.
bool Can_PortPresent(int port);
// Closes the ports and forgets their state (start-up state).
void Can_ResetState();
