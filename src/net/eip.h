// EtherNet/IP adapter of the two wired interfaces: encapsulation sessions on
// TCP 44818, unconnected and class 3 explicit messages, and class 1 I/O on
// UDP 2222 moving the configured register areas.
#pragma once

#include <cstdint>

#include "net/cip/cip.h"
#include "net/nx_api.h"
#include "net/nx_slots.h"

constexpr uint16_t EIP_PORT = 44818;
constexpr uint16_t EIP_IO_PORT = 2222;
constexpr uint32_t EIP_BUFF_SIZE = 1500;
constexpr uint32_t EIP_DATA_SIZE = 256;
constexpr int EIP_SESSIONS = 2;
constexpr int EIP_SLOTS = 8;
constexpr uint32_t EIP_IDLE_MS = 60000;
constexpr uint32_t EIP_ENCAP_HEADER = 24;
constexpr uint16_t EIP_VENDOR_ID = 0x0315;  // the maker's CIP vendor number
constexpr uint16_t EIP_PRODUCT_CODE = 20;

// Encapsulation commands and status codes.
constexpr uint16_t ENCAP_NOP = 0x0000, ENCAP_LIST_SERVICES = 0x0004, ENCAP_REGISTER_SESSION = 0x0065,
                   ENCAP_UNREGISTER_SESSION = 0x0066, ENCAP_SEND_RR_DATA = 0x006F, ENCAP_SEND_UNIT_DATA = 0x0070;
constexpr uint32_t ENCAP_UNSUPPORTED = 0x0001, ENCAP_BAD_DATA = 0x0003;
// Common Packet Format item types.
constexpr uint16_t CPF_NULL = 0x0000, CPF_CONNECTED_ADDRESS = 0x00A1, CPF_SEQUENCED_ADDRESS = 0x8002,
                   CPF_CONNECTED_DATA = 0x00B1, CPF_UNCONNECTED_DATA = 0x00B2, CPF_SOCKADDR_OT = 0x8000,
                   CPF_SOCKADDR_TO = 0x8001;
// Reply flag bits.
constexpr uint8_t EIP_REPLY_SEND = 0x01, EIP_REPLY_CLOSE = 0x02;

struct CpfItemInfo {
  uint16_t addressType;
  uint32_t connectionId, sequence;
  uint16_t dataType, dataLength;
  const uint8_t* data;
  uint8_t sockaddr;
  uint16_t family, port;
  uint32_t address;
};

struct EipSessionRec {
  NxTcpSocket socket;
  uint32_t lastActivity;
  // Bytes of the stream not yet taken as whole messages.
  uint32_t held;
  NxFrameClock clock;  // since when the message being read is begun
  uint8_t stream[2 * EIP_BUFF_SIZE];
};

struct EipConnectionSlot {
  CipConnCfg* cfg;
  CipConnectionInst* conn;
  uint32_t sequence;
  uint32_t peer;
  uint16_t port;
  uint32_t timeout, interval, stamp;
  NxUdpSocket udp;
  // The direction of a class 1 slot, fixed when it opens: 1 consuming
  // (O->T), 0 producing. The Connection object's transport trigger, which a
  // Set may change, only reports it.
  uint8_t consuming;
};

struct EipInterface {
  NxIpInstance* ip;
  uint8_t* rx;
  uint8_t* tx;
  CipIdentityInst* identity;
  CipMessageRouterInst* router;
  CipConnManagerInst* connManager;
  CipAssemblyInst* production;
  CipAssemblyInst* consumption;
  CipTcpIpInst* tcpIp;
  CipEnetLinkInst* enetLink;
  uint8_t replyFlag, listening, explicitCount, ioCount;
  uint32_t peer;
  uint16_t status;
  EipSessionRec session[EIP_SESSIONS];
  EipConnectionSlot slot[EIP_SLOTS];
};

extern EipInterface EipConnEth[NX_INTERFACES];
extern uint8_t EipRxBuff[EIP_BUFF_SIZE];
extern uint8_t EipTxBuff[EIP_BUFF_SIZE];
extern uint8_t EipTxData[EIP_DATA_SIZE];
extern uint8_t EipRxData[EIP_DATA_SIZE];
extern uint32_t EipSession;
extern CpfItemInfo EipCommonPktInfo;
extern const uint8_t Eip_Production_Path[6];
extern const uint8_t Eip_Consumption_Path[6];
extern const char Eip_Product_Name[];

unsigned Eip_Init(NxIpInstance* ip, NxPacketPool* pool);
void Eip_DeInit(NxIpInstance* ip);
void Eip_Scan(int interface);
int Eip_Conn_Cnt(int interface);
// Serves the message in the request buffer into the reply buffer; returns the reply flag.
uint8_t EncapMsg(EipInterface& ifc);
// Parses a Common Packet Format list of `length` bytes: 0 ok, 1 refused.
int EipCpfParse(const uint8_t* list, uint32_t length);
void EipConnectionOpen(CipConnCfg* record);
void EipConnectionClose(CipConnCfg* record);
// The multicast group of an interface's T->O data.
uint32_t Eip_MulticastAddress(uint32_t address, uint32_t mask);
// Unconnected message manager: serves one CIP request; returns the reply length.
int Ucmm_Msg(uint8_t* request, uint8_t* reply, uint32_t length);
// Module reset: sockets deleted, every record and CIP table cleared.
void Eip_Reset();
