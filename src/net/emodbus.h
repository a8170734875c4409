// Modbus TCP and UDP server of each interface: register and IEC variable
// access for Modbus clients, polled by the Ethernet supervisor.
#pragma once

#include <cstdint>

#include "net/nx_api.h"
#include "net/nx_slots.h"

constexpr int MODBUS_CONNECTIONS = 16;
constexpr uint32_t MODBUS_IDLE_MS = 60000;
constexpr uint32_t MODBUS_TX_SIZE = 266;
constexpr uint32_t MODBUS_RX_SIZE = 1540;

struct ModbusEthConn {
  NxTcpSocket socket;
  uint32_t lastActivity;
  uint32_t address, bits;
  uint16_t transaction;
  uint8_t pending, queueMask, function, unit;
  uint32_t peerAddress, peerPort;  // UDP: the sender of the pending read
  // TCP: the request being read from the connection's stream (with the
  // first bytes of the next one when a short request came with them); the
  // requests behind it wait in the connection.
  NxStreamFrame cut;
  NxFrameClock clock;  // since when the request being read is begun
  uint8_t frame[MODBUS_RX_SIZE];
};

struct ModbusEthServer {
  ModbusEthConn conn[MODBUS_CONNECTIONS];
  NxIpInstance* ip;
  NxUdpSocket udp;
  uint32_t peerAddress, peerPort;
  uint8_t open;
  uint16_t port;
};

extern ModbusEthServer ModbusConnEth[NX_INTERFACES];
extern uint8_t ModbusTxMsg[MODBUS_TX_SIZE];
extern uint8_t ModbusRxBuff[MODBUS_RX_SIZE];
extern NxPacketPool* ModbusPacketPoolPtr;

unsigned Modbus_Init(NxIpInstance* ip, NxPacketPool* pool);
void Modbus_DeInit(NxIpInstance* ip);
void Modbus_Stop(int interface);
void Modbus_Scan(int interface);
int Modbus_Conn_Cnt(int interface);
// Register bit address of a plain-map request, 0 when unmapped.
uint32_t ModbusMapToken(int function, uint32_t address, uint32_t quantity);
void Modbus_Reset();
