// CANopen node on CAN port 0 and the controller network over SDO; the set-up
// of a second node on CAN port 1.
#pragma once

#include <cstdint>

struct CanPortConfig;

// Start record of the controller network that the scan hands to CANOpenInit.
struct NetInitRec {
  volatile uint32_t* frt;  // free-running counter
  uint16_t countsPerMs;    // 100
  uint8_t rate;            // system register 30
  uint8_t two;             // 2
  uint8_t three;           // 3
  uint8_t cfgByte;         // from the network settings (16-bit at offset 4)
  uint8_t nodeId;          // system register 29
  uint8_t idCount;         // system register 61
  uint8_t option;          // bit 1 of system register 31
};
// The node ID and rate were taken from the CANopen table; cleared at every
// start of the network.
extern uint8_t Net_NodeIdFlag;

extern uint8_t CANOpen_dwnld;
extern uint8_t J1939_init_start;  // set while an IEC application brings up its CAN I/O

// A byte link to the other nodes of the controller network that replaces the
// SDO programming channel while installed (a test's fake node); null removes it.
struct NetLink {
  int (*checkRx)();                                   // 1: a byte is waiting
  int (*getRx)();                                     // the next byte
  void (*flushRx)();                                  // discard waiting bytes
  void (*put)(const uint8_t* bytes, int count, int routingMode);
};
void CANOpen_SetNetLink(const NetLink* link);
// Initialises the node from the CANopen table and opens CAN port 0.
void CANOpenInit(const NetInitRec* rec);
// Sets up the second CANopen node from the same table and opens CAN port 1
// with `config`; CANOpenInit calls it while the device has that port.
void CANOpen2Init(const CanPortConfig* config);
// Closes the ports and forgets both nodes (start-up state).
void CANOpen_ResetState();
void CANOpenRxMsg();
void CANOpenTxMsg();
int Net_CheckRx();
int Net_GetRx();
int Net_FlushRx(int value);
int CANOpen_PutByte(const uint8_t* bytes, int count, int routingMode);

// Bodies of the ladder CANopen instruction (opcode 367), on the operands the
// ladder decodes (ladder/lad_comm); sub is the sub-function 0-6; they return
// the power out. Block form: input block at bit address a, output block at b
// (viaRegisters: a and b are register tokens whose 32-bit registers hold the
// blocks' byte offsets).
uint8_t CANOpen_LadrBlock(unsigned sub, uint8_t power, uint32_t a, uint32_t b, bool viaRegisters);
// Operand form: the sub-function's 32-bit operands (a constant when the top
// byte is non-zero) and the SDO status instance.
uint8_t CANOpen_LadrOperands(unsigned sub, uint8_t power, const uint32_t* w, int instance);
// A new user program is downloaded: no instruction or block holds the SDO
// client or the EMCY capture any more, and an answer or message none took
// is dropped.
void CO_BlocksRelease();


// IEC block bodies: params is the block's record of 32-bit variable addresses
// (two 16-bit halves, high half first); they return the block's output.
int T5_get_node_id();
int T5_get_state(const uint8_t* params);
int T5_set_nmt_state(const uint8_t* params, int enable);
int T5_canopen_sdo_read(const uint8_t* params, int enable);
int T5_canopen_sdo_write(const uint8_t* params, int enable);
int T5_canopen_rec_emrgency_any(const uint8_t* params, int enable);
int T5_canopen_rec_emrgency(const uint8_t* params, int enable);
