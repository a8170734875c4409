// CIP object model of the EtherNet/IP adapter: requests, replies, the EPATH
// parser and the instance records of every object class. Each class keeps
// a static instance table and the same five operations (class init,
// allocate, ready, service, free) in a file of its own.
#pragma once

#include <cstdint>

// General status codes.
constexpr uint8_t CIP_OK = 0x00, CIP_CONN_FAILURE = 0x01, CIP_NO_RESOURCE = 0x02, CIP_PATH_ERROR = 0x04,
                  CIP_SERVICE_NOT_SUPPORTED = 0x08, CIP_BAD_VALUE = 0x09, CIP_STATE_CONFLICT = 0x0C,
                  CIP_NOT_ENOUGH_DATA = 0x13, CIP_ATTR_NOT_SUPPORTED = 0x14, CIP_TOO_MUCH_DATA = 0x15,
                  CIP_NO_OBJECT = 0x16;
// Connection Manager extended status codes.
constexpr uint16_t CM_CONN_NOT_FOUND = 0x0107, CM_BAD_TRANSPORT = 0x0108, CM_BAD_SIZE = 0x0109,
                   CM_OUT_OF_CONNECTIONS = 0x0113, CM_NO_RESOURCE = 0x011A, CM_BAD_SEGMENT = 0x0315;
// Services.
constexpr uint8_t CIP_RESET = 0x05, CIP_APPLY_ATTRIBUTES = 0x0D, CIP_GET_ATTRIBUTE_SINGLE = 0x0E,
                  CIP_SET_ATTRIBUTE_SINGLE = 0x10, CIP_FORWARD_CLOSE = 0x4E, CIP_FORWARD_OPEN = 0x54;
constexpr uint8_t CIP_REPLY = 0x80;
// Class codes.
constexpr uint8_t CIP_CLASS_IDENTITY = 0x01, CIP_CLASS_ROUTER = 0x02, CIP_CLASS_ASSEMBLY = 0x04,
                  CIP_CLASS_CONNECTION = 0x05, CIP_CLASS_CONN_MANAGER = 0x06, CIP_CLASS_TCPIP = 0xF5,
                  CIP_CLASS_ENET_LINK = 0xF6;
// Connection states and instance types.
constexpr uint8_t CONN_NON_EXISTENT = 0, CONN_CONFIGURING = 1, CONN_WAITING_ID = 2, CONN_ESTABLISHED = 3,
                  CONN_TIMED_OUT = 4, CONN_DEFERRED_DELETE = 5;
constexpr uint8_t CONN_EXPLICIT = 0, CONN_IO = 1;
constexpr uint8_t WD_TIMEOUT = 0, WD_AUTO_DELETE = 1, WD_AUTO_RESET = 2, WD_DEFERRED_DELETE = 3;
// Network connection parameters.
constexpr uint16_t NCP_SIZE = 0x01FF, NCP_TYPE = 0x6000, NCP_MULTICAST = 0x2000, NCP_POINT_TO_POINT = 0x4000;

constexpr int CIP_INTERFACES = 4;
constexpr int CIP_CONNECTIONS = 8;
constexpr int CIP_ROUTER_ENTRIES = 8;
constexpr uint32_t CIP_PATH_MAX = 32;  // connection path bytes kept (16 words)
constexpr uint32_t CIP_CONN_PATH = 16;

struct CipRequest {
  uint8_t service, classId, instance, attribute;
  uint16_t length;
  const uint8_t* data;
};

struct EpathEntry {
  uint8_t classId, instance, connPoint, attribute;
};

struct EpathInfo {
  uint8_t linkSizeFlag, extendedPort;
  uint16_t port, linkLength, reserved;
  const uint8_t* link;
  EpathEntry entry[3];
  uint32_t count;
  uint8_t key[8];
};

// 0 parsed, 1 malformed.
int Epath_Parse(const uint8_t* path, EpathInfo* info, uint32_t length);

// Reply header {service | 0x80, 0, status, 0}; returns 4.
int Cip_Reply(uint8_t* reply, uint8_t service, uint8_t status);
// Little-endian writers for reply data.
void Cip_Put16(uint8_t* p, uint16_t v);
void Cip_Put32(uint8_t* p, uint32_t v);
uint16_t Cip_Get16(const uint8_t* p);
uint32_t Cip_Get32(const uint8_t* p);

using CipServiceFn = int (*)(const CipRequest& request, uint8_t* reply);

// ---- Identity (class 1) ----
struct CipIdentityInst {
  uint16_t vendorId, deviceType, productCode;
  uint8_t majorRevision, minorRevision;
  uint16_t status;
  uint32_t serialNumber;
  const char* productName;
  void (*resetHook)(uint8_t type);
  uint16_t instance;
  uint8_t allocated, ready;
};
extern CipIdentityInst ObjIdentity[CIP_INTERFACES];
void Identity_Class_Init();
CipIdentityInst* Identity_Inst_Allocate();
void Identity_Inst_Ready(CipIdentityInst* inst);
int Identity_Service(const CipRequest& request, uint8_t* reply);
void Identity_Inst_Free(CipIdentityInst* inst);

// ---- Message Router (class 2) ----
struct CipRouterEntry {
  uint16_t classCode;
  CipServiceFn service;
};
struct CipMessageRouterInst {
  CipRouterEntry entry[CIP_ROUTER_ENTRIES];
  uint16_t instance;
  uint8_t allocated, ready;
};
extern CipMessageRouterInst ObjMessageRouter[CIP_INTERFACES];
void Message_Router_Class_Init();
CipMessageRouterInst* Message_Router_Inst_Allocate();
void Message_Router_Inst_Ready(CipMessageRouterInst* inst);
int Message_Router_Service(const CipRequest& request, uint8_t* reply);
void Message_Router_Inst_Free(CipMessageRouterInst* inst);
int Message_Router_Class_Install(CipMessageRouterInst* inst, uint16_t classCode, CipServiceFn service);

// ---- Forward Open records ----
struct CipConnCfg {
  uint8_t generalStatus;
  uint16_t extendedStatus;
  uint8_t timeoutMultiplier;
  uint8_t transport;
  uint32_t otRpi;
  uint16_t otParams;
  uint32_t toRpi;
  uint16_t toParams;
  uint8_t pathSize;  // words
  uint8_t path[CIP_PATH_MAX];
  uint32_t otConnId, toConnId;
  uint16_t connSerial, origVendor;
  uint32_t origSerial;
  uint16_t owner;  // Connection Manager instance number (interface + 1)
  uint16_t instance;
  uint8_t allocated, ready;
};
extern CipConnCfg ObjConnCfg[CIP_CONNECTIONS];
void Conn_Cfg_Class_Init();
CipConnCfg* Conn_Cfg_Inst_Allocate();
void Conn_Cfg_Inst_Ready(CipConnCfg* inst);
int Conn_Cfg_Service(const CipRequest& request, uint8_t* reply);
void Conn_Cfg_Inst_Free(CipConnCfg* inst);

// ---- Connection Manager (class 6) ----
using CipConnHook = void (*)(CipConnCfg* record);
struct CipConnManagerInst {
  CipConnCfg* cfg[CIP_CONNECTIONS];
  CipConnHook open, close;
  uint16_t instance;
  uint8_t allocated, ready;
};
extern CipConnManagerInst ObjConnManager[CIP_INTERFACES];
void Conn_Manager_Class_Init();
CipConnManagerInst* Conn_Manager_Inst_Allocate();
void Conn_Manager_Inst_Ready(CipConnManagerInst* inst);
int Conn_Manager_Service(const CipRequest& request, uint8_t* reply);
void Conn_Manager_Inst_Free(CipConnManagerInst* inst);
// Unsuccessful Forward Open reply from the request's identifying fields.
int ConnManagerOpenError(const CipRequest& request, uint8_t* reply, uint8_t general, uint16_t extended);
// Takes a record out of its Connection Manager's table.
void Conn_Manager_Remove(CipConnCfg* record);

// ---- Connection (class 5) ----
struct CipConnectionInst {
  uint8_t state, instanceType, transport;
  uint16_t producedLinkId, consumedLinkId;
  uint8_t initialComm;
  uint16_t producedSize, consumedSize, expectedRate;
  uint32_t producedConnId, consumedConnId;
  uint8_t watchdogAction;
  uint16_t producedPathLength;
  uint8_t producedPath[CIP_CONN_PATH];
  uint16_t consumedPathLength;
  uint8_t consumedPath[CIP_CONN_PATH];
  uint16_t inhibitTime;
  uint16_t sequence;
  uint16_t instance;
  uint8_t allocated, ready;
};
extern CipConnectionInst ObjConnection[CIP_CONNECTIONS];
void Connection_Class_Init();
CipConnectionInst* Connection_Inst_Allocate();
void Connection_Inst_Ready(CipConnectionInst* inst);
int Connection_Service(const CipRequest& request, uint8_t* reply);
void Connection_Inst_Free(CipConnectionInst* inst);
// An explicit message on a class 3 connection; returns the reply length.
int Conn_Put_Data(CipRequest& request, uint8_t* reply, CipConnectionInst* inst);
int Conn_Get_Data(CipRequest& request, uint8_t* reply, CipConnectionInst* inst);

// ---- Assembly (class 4) ----
struct CipAssemblyInst {
  uint16_t memberBits[4];
  uint8_t* data;
  uint16_t instance;
  uint8_t allocated, ready;
};
extern CipAssemblyInst ObjAssembly[CIP_INTERFACES];
void Assembly_Class_Init();
CipAssemblyInst* Assembly_Inst_Allocate();
void Assembly_Inst_Ready(CipAssemblyInst* inst);
int Assembly_Service(const CipRequest& request, uint8_t* reply);
void Assembly_Inst_Free(CipAssemblyInst* inst);

// ---- TCP/IP Interface (class 0xF5) ----
struct CipTcpIpInst {
  uint32_t status, capability, control;
  uint16_t linkPathSize;  // words
  const uint8_t* linkPath;
  uint16_t instance;
  uint8_t allocated, ready;
};
extern CipTcpIpInst ObjTcpIp[CIP_INTERFACES];
void TcpIp_Class_Init();
CipTcpIpInst* TcpIp_Inst_Allocate();
void TcpIp_Inst_Ready(CipTcpIpInst* inst);
int TcpIp_Service(const CipRequest& request, uint8_t* reply);
void TcpIp_Inst_Free(CipTcpIpInst* inst);

// ---- Ethernet Link (class 0xF6) ----
struct CipEnetLinkInst {
  uint32_t speed, flags;
  uint8_t mac[6];
  uint16_t instance;
  uint8_t allocated, ready;
};
extern CipEnetLinkInst ObjEnetLnk[CIP_INTERFACES];
void Enet_Lnk_Class_Init();
CipEnetLinkInst* Enet_Lnk_Inst_Allocate();
void Enet_Lnk_Inst_Ready(CipEnetLinkInst* inst);
int Enet_Lnk_Service(const CipRequest& request, uint8_t* reply);
void Enet_Lnk_Inst_Free(CipEnetLinkInst* inst);

// Every class table cleared (start-up state).
void Cip_Reset();

// Shared table operations of the classes.
template <class T, int N>
T* Cip_Allocate(T (&table)[N]) {
  for (int k = 0; k < N; ++k)
    if (!table[k].allocated) {
      table[k] = T{};
      table[k].allocated = 1;
      table[k].instance = static_cast<uint16_t>(k + 1);
      return &table[k];
    }
  return nullptr;
}

template <class T, int N>
T* Cip_Find(T (&table)[N], uint16_t instance) {
  for (int k = 0; k < N; ++k)
    if (table[k].allocated && table[k].instance == instance) return &table[k];
  return nullptr;
}

// Common start of an object service: 0 when the instance serves, else the
// status to reply (instance 0: 0x08; none or not ready: `notReady`).
template <class T, int N>
uint8_t Cip_Start(T (&table)[N], const CipRequest& request, T** inst, uint8_t notReady = CIP_NO_OBJECT) {
  *inst = nullptr;
  if (request.instance == 0) return CIP_SERVICE_NOT_SUPPORTED;
  T* found = Cip_Find(table, request.instance);
  if (!found) return CIP_NO_OBJECT;
  if (!found->ready) return notReady;
  *inst = found;
  return CIP_OK;
}
