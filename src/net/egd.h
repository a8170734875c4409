// Ethernet Global Data: register blocks produced and consumed cyclically on
// UDP 18246, up to 128 exchanges per interface from its configuration.
#pragma once

#include <cstdint>

#include "net/dpr.h"
#include "net/nx_api.h"

constexpr uint16_t EGD_PORT = 18246;
constexpr int EGD_EXCHANGES = DPR_EGD_EXCHANGES;
constexpr uint32_t EGD_HEADER = 32;
constexpr uint32_t EGD_DATA_MAX = NX_PAYLOAD - EGD_HEADER;  // 1,488 data bytes in one PDU
constexpr uint8_t EGD_PDU_TYPE = 0x0D, EGD_PDU_VERSION = 0x01;
constexpr uint32_t EGD_GROUP_BASE = 0xE0000700u;  // 224.0.7.0
constexpr uint32_t EGD_GROUPS = 32;

// Exchange flags.
constexpr uint32_t EGD_DEFINED = 0x00000001u, EGD_PRODUCED = 0x00000002u, EGD_ID_REG = 0x00010000u,
                   EGD_ADDR_REG = 0x00020000u, EGD_GROUP_REG = 0x00040000u;
// Data item kinds (bits 13-15 of the kind-and-length word) and the length mask.
constexpr uint16_t EGD_ITEM_DATA = 0x0000, EGD_ITEM_DATE = 0x2000, EGD_ITEM_RAW_TIME = 0x4000,
                   EGD_ITEM_STATUS = 0x8000, EGD_ITEM_GAP = 0xC000, EGD_ITEM_KIND = 0xE000,
                   EGD_ITEM_LENGTH = 0x07FF;
// Exchange status values and bits.
constexpr uint16_t EGD_ST_STARTED = 0, EGD_ST_OK = 1, EGD_ST_LINK_DOWN = 2, EGD_ST_PRODUCER_FLAG = 3,
                   EGD_ST_TIMEOUT = 6, EGD_ST_RESUMED = 7, EGD_ST_BAD_ID = 0x0008, EGD_ST_BAD_GROUP = 0x0010;
constexpr uint16_t EGD_PDU_STATUS_PRODUCER = 0x0002;

struct EgdEthBlock {
  NxIpInstance* ip;
  NxUdpSocket send, receive;
  uint16_t request[EGD_EXCHANGES];
  uint32_t time[EGD_EXCHANGES];
  uint16_t status[EGD_EXCHANGES];
  uint32_t lastGroup[EGD_EXCHANGES];
  uint16_t prevRun;
  uint8_t pending;
  uint8_t configured;  // set up once: its statuses report a link lost since
};

extern EgdEthBlock EGDConnEth[NX_INTERFACES];
extern NxPacketPool* EgdPacketPoolPtr;

unsigned Egd_Init(NxIpInstance* ip, NxPacketPool* pool);
void Egd_DeInit(NxIpInstance* ip);
void Egd_Scan(int interface);
int Egd_ConnCnt(int interface);
void Egd_Config(int interface);
// Seconds since 1970 of a calendar date (years 1970 to 2106).
uint32_t Egd_Seconds(int year, int month, int day, int hour, int minute, int second);
// The calendar date of seconds since 1970: second, minute, hour, day, month, year.
void Egd_Date(uint32_t seconds, uint16_t out[6]);
// Module reset: sockets deleted, every exchange state cleared.
void Egd_Reset();
