// Controller-network layer of the IEC network blocks on CAN port 0:
// heartbeats, requests for another node's global data, and the table of
// global data words per node (`Net_Data`), filled only by this layer's own
// put functions for the nodes this controller occupies. Periods and
// time-outs are milliseconds; node numbers with bit 0x80 are refused.
#pragma once

#include <cstdint>

constexpr int NET_NODES = 128;
constexpr int NET_DIGITAL_WORDS = 4;
constexpr int NET_ANALOG_WORDS = 32;

// One node's record (88 bytes on the device, kept field by field here).
struct NetNodeData {
  uint32_t ihbTime;  // FrtTicks of the last I heartbeat sent, 0 none (0 stored as all ones)
  uint32_t qhbTime;  // same for the Q heartbeat
  uint32_t digitalValid;
  uint16_t digital[NET_DIGITAL_WORDS];
  uint32_t analogValid;
  uint16_t analog[NET_ANALOG_WORDS];
};
extern NetNodeData Net_Data[NET_NODES];
// Entry n: the n low bits set.
extern const uint32_t Net_WordCountMask[33];

int T5Net_PutIHB(uint16_t node, uint16_t period);
int T5Net_PutQHB(uint16_t node, uint16_t period);
int T5Net_GetQHB(uint16_t node, uint16_t timeout);
int T5Net_ReqQG(uint16_t node);
int T5Net_ReqAQG(uint16_t node);
// count with bit 0x8000: accepted, nothing stored.
int T5Net_QueQG(uint16_t node, uint16_t start, const uint16_t* source, uint16_t count);
int T5Net_QueAQG(uint16_t node, uint16_t start, const uint16_t* source, uint16_t count);
int T5Net_GetQG(uint16_t node, uint16_t start, uint16_t* destination, uint16_t count);
int T5Net_GetAQG(uint16_t node, uint16_t start, uint16_t* destination, uint16_t count);
int T5Net_PutIG(uint16_t node, uint16_t start, const uint16_t* source, uint16_t count);
int T5Net_PutAIG(uint16_t node, uint16_t start, const uint16_t* source, uint16_t count);
// Area kind of a variable from its symbol: "AI" 1, "AIG" 3, "AQ" 3, "AQG" 4,
// "QG" 5, "IG" 6, "I" 7, "Q" 8, anything else 0.
int T5Net_CheckPLCIndex(uint8_t* db, uint16_t type, uint16_t index);
