// CANopen node on CAN port 0 and the controller network over SDO; the set-up
// of a second node on CAN port 1.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

struct CanPortConfig;

struct NetInitRec;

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

// Ladder CANopen instruction (opcode 367): position after the opcode, advanced
// past the operands; returns the power out.
uint8_t CANOpenLadrBlock(LadderPos* position, uint8_t power, int unused, int instance);


// IEC block bodies: params is the block's record of 32-bit variable addresses
// (two 16-bit halves, high half first); they return the block's output.
int T5_get_node_id();
int T5_get_state(const uint8_t* params);
int T5_set_nmt_state(const uint8_t* params, int enable);
int T5_canopen_sdo_read(const uint8_t* params, int enable);
int T5_canopen_sdo_write(const uint8_t* params, int enable);
int T5_canopen_rec_emrgency_any(const uint8_t* params, int enable);
int T5_canopen_rec_emrgency(const uint8_t* params, int enable);
