// BOOTP server on UDP 67: hands each configured I/O head its address by MAC.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

constexpr uint16_t BOOTP_SERVER_PORT = 67, BOOTP_CLIENT_PORT = 68;
constexpr int BOOTP_ENTRIES = 16;
constexpr uint32_t BOOTP_MIN_REQUEST = 240;
constexpr uint32_t BOOTP_ANSWER = 300;
constexpr uint8_t BOOTP_REQUEST = 1, BOOTP_REPLY = 2;

struct BootpEntry {
  uint8_t mac[6];
  uint32_t address;
};

struct BootpTable {
  uint8_t count;
  BootpEntry entry[BOOTP_ENTRIES];
  NxUdpSocket socket;
  NxIpInstance* ip;
  NxPacketPool* pool;
};

extern BootpTable BootPConn[NX_INTERFACES];

unsigned BootPInit(NxIpInstance* ip, NxPacketPool* pool);
// Stores node `node` (1 to 16, in order); 1 when stored.
int BootPConfig(const uint8_t mac[6], uint32_t address, int node, int interface);
void BootPScan(int interface);
// Empties the table of an interface (a new scanner record follows).
void BootPClear(int interface);
void BootP_Reset();
