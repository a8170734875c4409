// ASCII over TCP: one client per interface exchanges a raw byte stream with
// the control program through a transmit block and a receive block of
// registers (two bytes per register word, the first in the low byte).
#pragma once

#include <cstdint>

#include "net/nx_api.h"

// Status word bits.
constexpr uint16_t ASCII_ST_CUT_SECOND = 0x0001;  // a received message did not fit: cut, its rest follows
constexpr uint16_t ASCII_ST_CUT_TX = 0x0002;      // the transmit count was cut to what the block holds
constexpr uint16_t ASCII_ST_NO_SOCKET = 0x0004;   // the service cannot run: no socket, or a block too small
constexpr uint16_t ASCII_ST_RECEIVED = 0x8000;

constexpr uint32_t ASCII_PART = 1380;       // bytes of one packet and of a first part
constexpr uint32_t ASCII_SECOND_MAX = 620;  // bytes of a second part
constexpr uint32_t ASCII_TX_MAX = 2000;
constexpr uint32_t ASCII_BLOCK_WORDS = 2 + 1000;  // count, terminator or spare, data: the most a block uses
constexpr uint32_t ASCII_BLOCK_MIN = 3;           // the least that holds a message: the two head words and one
constexpr uint32_t ASCII_JOIN_TICKS = 500;        // 50 ms
constexpr uint16_t ASCII_NO_TERMINATOR = 48;
// Bytes without their terminator that nothing follows for 500 ms are a
// message as they stand.
constexpr uint32_t ASCII_TAIL_TICKS = 5000;
// A placed message the program has not taken (status bit 0x8000 still set)
// for 1 s counts as read: the program reads the block without the bit.
constexpr uint32_t ASCII_TAKE_TICKS = 10000;
constexpr uint32_t ASCII_LINE = 4096;  // the stream buffer: a whole block and one more part
// Ended connections whose bytes the buffer still holds; while that many
// wait, the connection after them is read no further.
constexpr uint32_t ASCII_ENDS = 8;

struct AsciiEthServer {
  NxIpInstance* ip;
  NxTcpSocket socket;
  uint16_t status;
  uint16_t port;
  uint32_t firstPartTime;  // FrtTicks of a full-size first part waiting for its second
  uint32_t lastReceive;
  uint8_t listenStarted;
  uint8_t joining;  // a first part waits for its second
  // The stream's bytes not yet placed. ends[0 .. endCount-1]: where the
  // bytes of each connection that has ended stop in the buffer (the last
  // message of an ended connection needs no terminator; the next
  // connection's bytes are never joined to it).
  uint32_t held;
  uint32_t ends[ASCII_ENDS];
  uint8_t endCount;
  uint8_t line[ASCII_LINE];
  // A placed message waits for the program (FrtTicks of its placing);
  // paced: the program does not take messages by the status bit.
  uint8_t placed;
  uint8_t paced;
  uint32_t placedTime;
  uint8_t refused;  // the blocks cannot hold a message (said once)
  // Bytes of the requested transmit block already handed to this
  // connection: a block the connection could not take whole goes on from
  // there, so no byte reaches the client twice.
  uint32_t txSent;
  uint32_t txCount;  // the count of that block (another count is a new block)
};

extern AsciiEthServer AsciiTCPConnEth[4];
extern NxPacketPool* AsciiPacketPoolPtr;

unsigned Ascii_Init(NxIpInstance* ip, NxPacketPool* pool);
void Ascii_DeInit(NxIpInstance* ip);
void Ascii_Scan(int interface);
int Ascii_cnn_cnt(int interface);
void AsciiConnect(NxTcpSocket* socket, uint32_t port);
void AsciiDisconnect(NxTcpSocket* socket);

// Back to no sockets (tests).
void Ascii_Reset();
