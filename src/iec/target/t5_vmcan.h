// CAN messages of an IEC application: database tables 36 (ports, 48 bytes),
// 37 (messages, 40 bytes) and 38 (mappings, 24 bytes) built from the code
// image's CAN definition (extension entry 17), and the per-cycle exchange
// between received and sent frames and the mapped variables. Every address
// held in the tables is an offset (in the code image or the database).
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Message flags.
constexpr uint16_t T5CANMSG_RECEIVED = 0x0001, T5CANMSG_QUEUED = 0x0002, T5CANMSG_CHANGED = 0x0004,
                   T5CANMSG_REQUEST = 0x0008, T5CANMSG_OPTION = 0x0010, T5CANMSG_APPSLOT = 0x0020,
                   T5CANMSG_SEND = 0x8000;
// Port flags.
constexpr uint16_t T5CANPORT_MODE = 0x0001, T5CANPORT_FIRST = 0x0002, T5CANPORT_RECEIVED = 0x0004;

constexpr uint32_t T5CAN_PORT = 48, T5CAN_MSG = 40, T5CAN_MAP = 24;
constexpr uint32_t T5CAN_PORTDEF = 80, T5CAN_MSGDEF = 16, T5CAN_MSGDEF_INIT = 24, T5CAN_MAPDEF = 16;

// Port record fields.
constexpr uint32_t T5CANP_DEF = 0, T5CANP_RCVFIRST = 4, T5CANP_RCVCOUNT = 6, T5CANP_SNDFIRST = 8,
                   T5CANP_SNDCOUNT = 10, T5CANP_QHEAD = 12, T5CANP_QTAIL = 14, T5CANP_APPRCV = 16,
                   T5CANP_APPSND = 18, T5CANP_NAME = 20, T5CANP_FLAGS = 36, T5CANP_APPCOUNT = 38,
                   T5CANP_OPTIONS = 40, T5CANP_ERRORS = 41, T5CANP_SOCKET = 44;
// Message record fields.
constexpr uint32_t T5CANM_DEF = 0, T5CANM_NEXT = 4, T5CANM_PORT = 6, T5CANM_ID = 8, T5CANM_DATA = 12,
                   T5CANM_LASTSEND = 20, T5CANM_STATUS = 24, T5CANM_SPCOUT = 28, T5CANM_FLAGS = 32,
                   T5CANM_LENGTH = 34, T5CANM_RCVSTATUS = 35, T5CANM_MODE = 36;

// Sizing into the database header (descriptors 36, 37, 38): 0, or 1 when a
// count does not fit its 16-bit field (the definition cannot be held).
int T5VMCan_GetDBSize(uint8_t* header, const T5CodeImage& code);
// Fills the tables and opens every port: 0, or 1 when a definition index
// lies outside its list or a port failed to open.
int T5VMCan_Build(const T5CodeImage& code, uint8_t* db);
int T5VMCan_CanBuildHot(const T5CodeImage& code, uint8_t* db);
int T5VMCan_BuildHot(const T5CodeImage& code, uint8_t* db);
void T5VMCan_Close(uint8_t* db);
int _T5VMCan_Open(uint8_t* db);
void T5VMCan_Exchange(const T5CodeImage& code, uint8_t* db, uint32_t now);

// One received frame of a port: into its receive message, or into a free
// application receive slot when no message has its identifier.
void T5VMCan_ReceiveFrame(uint8_t* db, uint16_t port, uint32_t id, uint8_t length, const uint8_t* data);

// Free application messages (ports by name, "1".."9", or the first one for "").
int T5VMCan_SendAppMsg(uint8_t* db, const char* port, uint32_t id, uint8_t length, const uint8_t* data, int flag);
int T5VMCan_RcvAppMsg(uint8_t* db, const char* port, uint32_t* id, uint8_t* length, uint8_t* data);

// Port callback: 1 peek the next message to send, 2 pop it, 3 find a receive
// message by identifier, 4 mark it received. Message records are returned as
// their number in table 37 plus 1 (0: none).
enum : int { T5CANCB_PEEK = 1, T5CANCB_POP = 2, T5CANCB_FIND = 3, T5CANCB_MARK = 4 };
uint32_t T5VMCan_CB(int request, uint8_t* db, uint16_t port, uint32_t message, uint32_t id);
uint32_t T5VMCan_PeekNextSndMsg(uint8_t* db, uint16_t port);
uint32_t T5VMCan_PopNextSndMsg(uint8_t* db, uint16_t port);
uint32_t T5VMCan_FindRcvMsg(uint8_t* db, uint16_t port, uint32_t id);
void T5VMCan_MarkRcvMsg(uint8_t* db, uint16_t port, uint32_t message);
uint8_t* T5VMCan_Port(uint8_t* db, uint16_t port);
uint8_t* T5VMCan_Msg(uint8_t* db, uint32_t message);

// Block CANRCVMSG: port name, 8-bit data array, array size; outputs
// received, identifier, length.
uint32_t T5stfb_CANRCVMSG(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData,
                          const uint16_t* operands);
