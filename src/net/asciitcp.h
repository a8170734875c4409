// ASCII over TCP: one client per interface exchanges a raw byte stream with
// the control program through a transmit block and a receive block of
// registers (two bytes per register word, the first in the low byte).
#pragma once

#include <cstdint>

#include "net/nx_api.h"

// Status word bits.
constexpr uint16_t ASCII_ST_CUT_SECOND = 0x0001;  // a continuation part was cut to 620 bytes
constexpr uint16_t ASCII_ST_CUT_TX = 0x0002;      // the transmit count was cut to 2,000
constexpr uint16_t ASCII_ST_NO_SOCKET = 0x0004;
constexpr uint16_t ASCII_ST_RECEIVED = 0x8000;

constexpr uint32_t ASCII_PART = 1380;       // bytes of one packet and of a first part
constexpr uint32_t ASCII_SECOND_MAX = 620;  // bytes of a second part
constexpr uint32_t ASCII_TX_MAX = 2000;
constexpr uint32_t ASCII_BLOCK_WORDS = 2 + 1000;  // count, terminator or spare, data
constexpr uint32_t ASCII_JOIN_TICKS = 500;        // 50 ms
constexpr uint16_t ASCII_NO_TERMINATOR = 48;

struct AsciiEthServer {
  NxIpInstance* ip;
  NxTcpSocket socket;
  uint16_t status;
  uint16_t port;
  uint32_t firstPartTime;  // FrtTicks of a full-size first part, 0 none
  uint32_t lastReceive;
  uint8_t listenStarted;
  // Bytes a packet held behind a terminator: placed as the next message.
  uint32_t held;
  uint8_t line[NX_RECEIVE_MAX];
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
