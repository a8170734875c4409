// Programming protocol: command server, links and dispatch; table download,
// upload and verify; register, mode and link commands; datagrams.
#pragma once

#include <cstdint>

#include "core/base/cmd_state.h"

// ---- Wire format -----------------------------------------------------------

constexpr uint16_t CMD_DATA_SIZE = 1024;  // data bytes a packet may carry
constexpr uint8_t CMD_ACK = 160;          // acknowledge
constexpr uint8_t CMD_CHECK_ERROR = 15;   // check-byte error, bad register address
constexpr uint8_t CMD_REFUSED = 9;        // refused or not supported
constexpr uint8_t CMD_BUSY = 96;          // another host holds the link
constexpr uint8_t CMD_DATA = 255;         // command byte of data packets
constexpr uint8_t CMD_LAST = 38;          // highest command code

// Receive record of the packet being assembled.
struct CmdBufRec {
  uint8_t cmd;                   // command byte
  uint16_t length;               // length field as received
  uint8_t data[CMD_DATA_SIZE];   // stored data bytes
  uint8_t sum;                   // running sum, seed included
  uint16_t count;                // data bytes received
  uint8_t state;                 // 0 command, 1 length, 2 data, 3 check byte
  uint8_t lenState;              // 0 first length byte, 1 low byte, 2 high byte
  uint8_t relayReply;            // a relayed command waits for the target's answer
  uint8_t timer;                 // packet timer slot
  uint32_t timeout;              // packet time-out in ms
};

extern CmdBufRec CmdBuf;

// ---- Server state (the part lower layers read is in core/base/cmd_state.h) --

extern uint8_t CmdMode;          // step of the running command
extern uint8_t CmdGlobal;        // the packet is a broadcast: no answer
extern uint8_t CmdHost;          // host that holds the link (CmdHostId)
extern uint8_t ChkHost;          // host found by the last poll
extern uint8_t CmdHostToPlc;     // relay direction: 1 host to target node
extern uint16_t CmdDataMax;      // largest data length sent per packet
extern uint8_t NegotiationFlag;  // a packet size was negotiated: long form
extern uint8_t CmdBaudTimer;     // rate fall-back timer slot
extern uint16_t CmdOldIdle;

void Vcomm_Init();
void* Vcomm_GetEvtPtr(void* pointer);

// ---- Command server --------------------------------------------------------

void Cmd_Init();
void Cmd_Check();
// 0 warm-resets the controller; 1 re-opens the programming port.
void Cmd_PortInit(uint8_t v);
int Cmd_Request(uint8_t networkId);

// Link primitives on the current holder of the link. (Named as on the wire
// side of the device; kept in a namespace so they do not meet stdio's names.)
namespace cmdlink {
int chkchar();
uint8_t getchar();
void flushchar();
uint8_t putchar(uint8_t byte);
int chkbyte();
uint8_t getbyte();
void flushbyte();
void putbyte(uint8_t byte);
}  // namespace cmdlink

// 1 a correct packet is in CmdBuf, 0 not yet, -1 a packet was refused (its
// length field exceeds the data area; 9 has been sent).
int get_packet();
// The next data packet (command byte 255) of a multi-packet command, as
// get_packet answers; a complete packet of any other command is ignored (0).
int get_data_packet();
void put_packet(uint8_t command, uint16_t length, const uint8_t* data);
// Replies 9 unless the packet is a broadcast, and ends the command.
void do_default();
// One-byte answer unless the packet is a broadcast.
void Cmd_Reply(uint8_t byte);
// Starts the packet timer with the current packet time-out.
void Cmd_StartPacketTimer();
// Larger of system register n and a floor, in ms.
uint32_t Cmd_TimeoutMs(int reg, uint32_t floorMs);
// Restarts the rate fall-back timer when it runs (ms 0: with its last
// period), unless a request from the controller network is being served.
void Cmd_RestartBaudTimer(uint32_t ms);
// The programming port's driver, null when the port has none or is not open.
struct VcommDrv;
VcommDrv* Cmd_ProgPort();

// ---- Tables: download, upload, verify -------------------------------------

#include "core/protocol/cmd_download.h"

// ---- Register, mode and link commands --------------------------------------

void get_mode();
void set_mode();
void get_version();
void get_local_id();
void set_local_id();
void set_global_data();
void protect_nvram();
void reset_plc();
void press_key();
void get_plc_reg();
void cal_module();
void set_plc_reg();
void set_comm_lock();
void get_baud_rate();
void set_baud_rate();
void cmd_datagram_delete();
void cmd_datagram_create();
void cmd_datagram_write();
void cmd_datagram_read();
void cmd_negotiation();
void dorix_can_talkthrough_rx_can_packet_cmd();
void dorix_can_talkthrough_cmd();
void t5_debug_switch();
// Comm-lock parameters of the packet in CmdBuf (also applied by the relay).
void do_comm_lock();

// ---- Datagrams -------------------------------------------------------------

constexpr int DG_ENTRIES = 64;
constexpr int DG_REGISTERS = 30;

struct DgDef {
  uint8_t used;
  uint8_t maxAge;  // 100-ms ticks; 0 never expires
  uint8_t age;
  uint8_t count;
  uint16_t owner;
  uint32_t registers[DG_REGISTERS];  // register bit address / 16
};

extern DgDef DgDefTable[DG_ENTRIES];

uint8_t Datagram_Create(uint8_t maxAge, uint16_t owner, const uint16_t* words, int count);
uint8_t Datagram_Delete(uint8_t index, uint16_t owner);
uint8_t Datagram_Read(uint8_t index, uint16_t owner, uint16_t* output);
uint8_t Datagram_Write(uint8_t index, uint16_t owner, const uint16_t* values, int count);
void Datagram_Check();

// ---- Command table ---------------------------------------------------------

// How a command relayed to another node is answered (CmdInfoEntry::relay).
constexpr uint16_t CMD_RELAY_BYTE = 0;         // one answer byte
constexpr uint16_t CMD_RELAY_PACKET = 1;       // one answer packet
constexpr uint16_t CMD_RELAY_TO_TARGET = 2;    // data packets from the host to the target
constexpr uint16_t CMD_RELAY_FROM_TARGET = 3;  // data packets from the target to the host
// Relay steps: CmdMode while the running command is relayed.
constexpr uint8_t CMD_RELAY_FORWARD = 0;       // the command is still to be passed on
constexpr uint8_t CMD_RELAY_ANSWER = 1;        // waiting for the first answer
constexpr uint8_t CMD_RELAY_DATA = 2;          // waiting for the next data packet
constexpr uint8_t CMD_RELAY_DATA_ANSWER = 3;   // waiting for the answer to a data packet

struct CmdInfoEntry {
  void (*handler)();
  uint16_t relay;     // CMD_RELAY_BYTE ... CMD_RELAY_FROM_TARGET
  uint8_t local;      // no target byte: always executed here
  uint8_t broadcast;  // target 255 accepted
};

extern const CmdInfoEntry CmdInfo[CMD_LAST + 1];

// Link and command-server state of a fresh start (no host, link free).
void Cmd_ResetState();

// Every datagram definition deleted.
void CmdRegister_ResetState();
