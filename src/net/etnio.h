// Ethernet I/O scanner: the controller as Modbus TCP client of up to 16 I/O
// heads per interface, configured by the 0xCF01 record of the I/O
// configuration; the heads get their addresses from the BOOTP server.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

constexpr int ETNIO_NODES = 16;
constexpr int ETNIO_MODULES = 8;
constexpr uint16_t ETNIO_RECORD_ID = 0xCF01;
constexpr uint32_t ETNIO_RECORD_SIZE = 3088;
constexpr uint16_t ETNIO_MAGIC = 0xAA55;
constexpr uint16_t ETNIO_MODBUS_PORT = 502;
constexpr uint8_t ETNIO_UNIT = 255;
constexpr uint32_t ETNIO_CLIENT_PORT_REG = 54541;  // register word keeping the next client port
constexpr uint32_t ETNIO_SHADOW = 64;
constexpr uint32_t ETNIO_REQUEST_MAX = 160;
constexpr uint32_t ETNIO_CONNECT_MS = 1000, ETNIO_ANSWER_MS = 2000, ETNIO_REWRITE_MS = 3000;

// Node status register values.
constexpr int16_t ETNIO_ST_OK = 0, ETNIO_ST_WAITING = -101, ETNIO_ST_LINK = -102, ETNIO_ST_NO_CONNECT = -103,
                  ETNIO_ST_NO_MODULES = -104, ETNIO_ST_MODULE_LIST = -105, ETNIO_ST_SEND = -106,
                  ETNIO_ST_FUNCTION = -201, ETNIO_ST_TIMEOUT = -204, ETNIO_ST_BAD_FUNCTION = -205,
                  ETNIO_ST_EXCEPTION = -208;
// Node flags.
constexpr uint8_t ETNIO_CONFIGURED = 0x01, ETNIO_STARTED = 0x02, ETNIO_CONNECTED = 0x04, ETNIO_FAILED = 0x08;
// Sub-states.
constexpr uint16_t ETNIO_SUB_IDLE = 0, ETNIO_SUB_CONNECT = 1, ETNIO_SUB_LIST = 2, ETNIO_SUB_RUN = 4,
                   ETNIO_SUB_OUT_SENT = 0x10, ETNIO_SUB_IN_SENT = 0x40;
// Node states.
enum : uint16_t {
  ETNIO_IDLE = 0, ETNIO_CONNECTING = 1, ETNIO_WRITE_LIST = 2, ETNIO_WAIT_LIST = 3, ETNIO_RUNNING = 4,
  ETNIO_WRITE_OUT = 5, ETNIO_READ_IN = 6, ETNIO_WAIT_ANSWER = 7, ETNIO_DISCONNECT = 8, ETNIO_CLOSING = 9
};

struct EtnIoModule {
  uint32_t ident;
  uint32_t inReg, outReg;
  uint16_t inOffset, outOffset, inBytes, outBytes, type;
};

struct EtnIoNode {
  uint8_t flags;
  uint16_t port;
  uint32_t address;
  uint8_t request[ETNIO_REQUEST_MAX];
  uint32_t requestLength;
  NxTcpSocket socket;
};

struct EtnIoNodeCfg {
  uint32_t address, statusReg;
  uint8_t mac[6];
  uint16_t modules, inBytes, outBytes, sub;
  uint8_t shadow[ETNIO_SHADOW];
  uint8_t shadowSent;  // 0: the shadow holds nothing sent yet
  uint16_t tidIn, tidOut, tidCfg;
  EtnIoModule module[ETNIO_MODULES];
};

struct EtnIoBlock {
  NxIpInstance* ip;
  EtnIoNode node[ETNIO_NODES];
  const uint8_t* record;
  uint16_t nodeCount;
  EtnIoNodeCfg cfg[ETNIO_NODES];
  uint16_t state[ETNIO_NODES];
  uint16_t current;
  uint16_t prevRun;
  uint16_t crc;
  uint16_t transaction;
  uint32_t lastRequest[ETNIO_NODES];
  uint32_t stateTime[ETNIO_NODES];  // connect or disconnect start
  uint8_t parsed, valid, restart;
};

extern EtnIoBlock EtnIOConnState[NX_INTERFACES];
extern NxPacketPool* pEtnIoPacketPoolPtr;

unsigned EtnIo_Init(NxIpInstance* ip, NxPacketPool* pool);
void EtnIo_DeInit(NxIpInstance* ip);
void EtnIo_Scan(int interface);
int EtnIo_Conn_Cnt(int interface);
// Input and output bytes of a module type in the head's image; false for an unknown type.
bool EtnIo_ModuleBytes(uint16_t type, uint16_t* in, uint16_t* out);
// Takes one head answer of n bytes for node k: 1 accepted, 0 not the node's, or a negative status.
int EtnIo_TakeAnswer(EtnIoBlock& b, int k, const uint8_t* answer, uint32_t n);
void EtnIo_Reset();
