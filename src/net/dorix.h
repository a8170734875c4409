// Controller-network link on TCP 18501: up to eight connections per
// interface carry programming-protocol requests into the datagram area of
// the DPR map and the command server's answers back.
#pragma once

#include <cstdint>

#include "net/nx_api.h"
#include "net/nx_slots.h"

constexpr uint16_t DORIX_PORT = 18501;
constexpr int DORIX_SLOTS = 8;
constexpr uint32_t DORIX_HEADER = 28;
constexpr uint32_t DORIX_REQUEST_MAX = 96;
constexpr uint32_t DORIX_IDLE_MS = 30000;
constexpr uint32_t DORIX_CHALLENGE_MS = 60000;
constexpr uint32_t DORIX_CHALLENGE_MASK = 0x05B1E7C4u;

// Kinds of a DorixPacket.
constexpr uint16_t DORIX_KIND_DATA = 0;
constexpr uint16_t DORIX_KIND_REJECTED = 1;
constexpr uint16_t DORIX_KIND_BAD_MODE = 2;
constexpr uint16_t DORIX_KIND_BUSY = 8;
constexpr uint16_t DORIX_KIND_CHALLENGE = 32;
constexpr uint16_t DORIX_KIND_ANSWER = 64;
constexpr uint16_t DORIX_KIND_LOGOUT = 128;
constexpr uint8_t DORIX_BUSY_BYTE = 0x60;
constexpr uint8_t DORIX_NO_OWNER = 255;

struct DorixSlot {
  NxTcpSocket socket;
  // Header words of the request the command server answers next: its
  // replies carry them.
  uint32_t id;
  uint16_t transferMode, echo1, echo2;
  uint32_t lastActivity;
  // The frame being read from the connection's stream (its first bytes, at
  // most one packet); further frames wait in the connection.
  NxStreamFrame cut;
  NxFrameClock clock;  // since when that frame is begun
  uint8_t frame[NX_PAYLOAD];
  // The challenge hand-shake of this connection: 'N' while a passed
  // challenge is valid, the challenge given and when it passed. Another
  // connection, even on the same interface, passes its own.
  uint8_t challengeState;
  uint32_t challenge, challengePassTime;
  // A challenge was given and its answer has not passed yet.
  uint8_t challengeGiven;
};

struct DorixLinkState {
  NxIpInstance* ipInstance;
  DorixSlot slots[DORIX_SLOTS];
  uint8_t listening;
  uint8_t replyMode, rxState;
  uint8_t request[DORIX_REQUEST_MAX];
  uint8_t reply[DORIX_HEADER + 68];
  // Long request: the reassembled packet, read position and bytes left.
  uint8_t longPacket[NX_PAYLOAD];
  uint32_t longRead, remaining;
  bool longHeld;
  uint8_t owner, lastOwner;
  // A request placed for the command server and not answered yet: the
  // owner's next request waits for the answer (or for the command server
  // to finish without one).
  uint8_t awaiting;
  // Long reply under construction.
  NxPacket* longReply;
  uint32_t longCount;
  uint8_t longCheck;
};

extern DorixLinkState DorixConnState[NX_INTERFACES];
extern uint8_t* DorixDpram;

unsigned Dorix_Init(NxIpInstance* ip, NxPacketPool* pool);
void Dorix_DeInit(NxIpInstance* ip);
int Dorix_ConnCnt(int interface);
void Dorix_Scan(int interface);
void Dorix_Reset();
