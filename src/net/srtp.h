// SRTP server of each interface on TCP 18245: register (or IEC window)
// reads and writes through segment selectors, status and identification.
#pragma once

#include <cstdint>

#include "net/nx_api.h"
#include "net/nx_slots.h"

constexpr uint16_t SRTP_PORT = 18245;
constexpr int SRTP_CONNECTIONS = 16;
constexpr int SRTP_TEXT_BUFFERS = 4;
constexpr uint32_t SRTP_TEXT_SIZE = 4096;
constexpr uint32_t SRTP_HEADER = 56;
constexpr uint32_t SRTP_PACKET = 1444;                      // header and one packet of text
constexpr uint32_t SRTP_PACKET_TEXT = SRTP_PACKET - SRTP_HEADER;  // 1,388
constexpr uint32_t SRTP_RX_SIZE = 1540;
constexpr uint32_t SRTP_IDLE_MS = 60000;
// Packets of the longest answer (header and a whole text buffer).
constexpr uint32_t SRTP_ANSWER_PACKETS = (SRTP_HEADER + SRTP_TEXT_SIZE + SRTP_PACKET - 1) / SRTP_PACKET;

// Message types.
constexpr uint8_t SRTP_CONNECT = 0, SRTP_CONNECT_ANSWER = 1, SRTP_REQUEST = 2, SRTP_ACK = 3, SRTP_ERROR = 5,
                  SRTP_SESSION = 8;
// Mailbox kinds (byte 31).
constexpr uint8_t SRTP_MB_HEADER_DATA = 0xC0, SRTP_MB_TEXT = 0x80, SRTP_MB_TEXT2 = 0x93, SRTP_MB_IGNORED = 0xD7,
                  SRTP_MB_ACK_HEADER = 0xD4, SRTP_MB_ACK_TEXT = 0x94, SRTP_MB_NACK = 0xD1;

struct SrtpTextBuffer {
  uint16_t inUse;
  uint8_t data[SRTP_TEXT_SIZE];
};

struct SrtpEthConn {
  NxTcpSocket socket;
  uint16_t queueMask;
  uint8_t readPending;
  uint32_t address, bits;
  uint32_t mailbox36, mailbox32;  // the request's words at bytes 36-39 and 32-35
  uint16_t sequence;
  uint8_t requestId;               // the request's byte 30
  uint32_t textExpected, textReceived;
  int32_t textBuffer;              // -1: no long write
  uint32_t lastActivity;
  // Bytes of the connection's stream not yet taken as whole messages.
  uint32_t held;
  uint32_t skip;  // text bytes of a refused long message still to be passed over
  NxFrameClock clock;  // since when the message being read is begun
  // Packets of an answer the connection has not taken yet: they go out
  // first, before the next message is served.
  NxPacket* rest[SRTP_ANSWER_PACKETS];
  uint32_t restCount;
  uint8_t stream[2 * (SRTP_PACKET + NX_RECEIVE_MAX)];
};

struct SrtpEthServer {
  SrtpEthConn conn[SRTP_CONNECTIONS];
  SrtpTextBuffer text[SRTP_TEXT_BUFFERS];
  NxIpInstance* ip;
  uint8_t listening;
};

extern SrtpEthServer SrtpConnEth[NX_INTERFACES];
extern uint8_t SrtpTxMsg[SRTP_PACKET];
extern uint8_t SrtpRxBuff[SRTP_RX_SIZE];
extern NxPacketPool* SrtpPacketPoolPtr;
extern uint8_t SrtpPlcPriv;

unsigned Srtp_Init(NxIpInstance* ip, NxPacketPool* pool);
void Srtp_DeInit(NxIpInstance* ip);
void Srtp_Scan(int interface);
int Srtp_Conn_Cnt(int interface);
// Module reset: sockets deleted, records and privilege back to their start.
void Srtp_Reset();
