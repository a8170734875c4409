// State shared by the CANopen modules (node, dictionary, SDO, master, blocks).
// Everything is reset by CANOpenInit; only the canopen* files include this.
#pragma once

#include <cstdint>

#include "comm/canopen.h"
#include "devices/can.h"

constexpr int CO_PDOS = 64;
constexpr int CO_PDO_MAX = 63;
constexpr int CO_SLAVES = 127;
constexpr int CO_SDO_BUF = 258;
constexpr int CO_DYN_ENTRIES = 1024;
constexpr int CO_DYN_BLOCK = 64;
constexpr uint32_t CO_HEADER = 116;

// NMT states.
constexpr uint8_t NMT_BOOT = 0;
constexpr uint8_t NMT_STOPPED = 4;
constexpr uint8_t NMT_OPERATIONAL = 5;
constexpr uint8_t NMT_PREOP = 127;
constexpr uint8_t NMT_UNKNOWN = 254;

// Status word bits (CANOpenStatus_Un).
constexpr uint32_t COST_CONFIG = 1u << 0;
constexpr uint32_t COST_NO_ERRCTL = 1u << 2;
constexpr uint32_t COST_TX_FULL = 1u << 3;
constexpr uint32_t COST_RPDO_WRITE = 1u << 5;
constexpr uint32_t COST_RPDO_MAP = 1u << 6;
constexpr uint32_t COST_RPDO_SHORT = 1u << 7;
constexpr uint32_t COST_RPDO_EMPTY = 1u << 8;
constexpr uint32_t COST_TPDO_READ = 1u << 10;
constexpr uint32_t COST_TPDO_LONG = 1u << 11;
constexpr uint32_t COST_TPDO_MAP = 1u << 12;
constexpr uint32_t COST_TPDO_EMPTY = 1u << 13;
constexpr uint32_t COST_SDO_SHORT = 1u << 14;
constexpr uint32_t COST_NMT_SHORT = 1u << 15;
constexpr uint32_t COST_STATUS_REG = 1u << 16;
constexpr uint32_t COST_LIFE_GUARD = 1u << 17;
constexpr uint32_t COST_HB_TIMEOUT = 1u << 18;
constexpr uint32_t COST_OPT_SLAVE = 1u << 19;
constexpr uint32_t COST_MAND_SLAVE = 1u << 20;
constexpr uint32_t COST_CAN_OVERFLOW = 1u << 21;
constexpr uint32_t COST_BUS_OFF = 1u << 22;
constexpr uint32_t COST_CAN_WARN = 1u << 23;
constexpr uint32_t COST_EMCY_MASK = 0x1EBFFBu;

// NMT start-up byte.
constexpr uint8_t SU_MASTER = 0x01;
constexpr uint8_t SU_START_ALL = 0x02;
constexpr uint8_t SU_NO_AUTOSTART = 0x04;
constexpr uint8_t SU_NO_START = 0x08;
constexpr uint8_t SU_RESET_ALL = 0x10;
constexpr uint8_t SU_STOP_ALL = 0x40;
constexpr uint8_t SU_HEARTBEAT = 0x80;

// SDO abort codes.
constexpr uint32_t SDO_ABORT_TOGGLE = 0x05030000;
constexpr uint32_t SDO_ABORT_TIMEOUT = 0x05040000;
constexpr uint32_t SDO_ABORT_BLKSIZE = 0x05040002;
constexpr uint32_t SDO_ABORT_SEQ = 0x05040003;
constexpr uint32_t SDO_ABORT_MEMORY = 0x05040005;
constexpr uint32_t SDO_ABORT_NO_OBJECT = 0x06010000;
constexpr uint32_t SDO_ABORT_READ_ONLY = 0x06010002;
constexpr uint32_t SDO_ABORT_MAP_LEN = 0x06040041;
constexpr uint32_t SDO_ABORT_PARAM = 0x06040043;
constexpr uint32_t SDO_ABORT_TOO_LONG = 0x06070012;
constexpr uint32_t SDO_ABORT_TOO_SHORT = 0x06070013;
constexpr uint32_t SDO_ABORT_SUB = 0x06090011;
constexpr uint32_t SDO_ABORT_GENERAL = 0x08000000;
constexpr uint32_t SDO_ABORT_STATE = 0x08000022;

struct CanOpenSlaveRec {
  uint16_t time;  // ms
  uint8_t node;
  uint8_t result;  // CanOpenBootError, 255 pending
  uint32_t lastSeen;
  uint8_t state;
  uint8_t step;
  uint8_t retry;
  uint8_t flags;
};
constexpr uint8_t SLF_GUARD_WAIT = 0x01;
constexpr uint8_t SLF_GUARD_RECV = 0x02;
constexpr uint8_t SLF_TPDO_REQ = 0x04;
constexpr uint8_t SLF_NMT_SENT = 0x08;
constexpr uint8_t SLF_BOOT_DUE = 0x10;  // master: a reset went to this slave, its boot-up is awaited
constexpr uint8_t SLF_HB_LOST = 0x20;   // its heartbeat is lost (also over a failure result)

struct CanOpenTpdoRec {
  uint32_t cobId;
  uint32_t inhibitBase, eventBase;
  uint32_t inhibit, event;  // ticks
  uint8_t last[8];
  uint16_t next;
  uint8_t type;
  uint8_t syncCount;
  uint16_t mapStart;
  uint8_t count;
  uint8_t flags;
};
constexpr uint8_t TPF_DYNAMIC = 0x01;
constexpr uint8_t TPF_REMOTE = 0x04;
constexpr uint8_t TPF_INHIBIT = 0x08;
constexpr uint8_t TPF_EVENT = 0x10;
constexpr uint8_t TPF_SENT = 0x20;

struct CanOpenRpdoRec {
  uint32_t cobId;
  uint8_t data[8];
  uint16_t mapStart;
  uint8_t count;
  uint8_t flags;  // bits 3-6 length of the last frame
};
constexpr uint8_t RPF_SYNC = 0x01;
constexpr uint8_t RPF_HELD = 0x02;
constexpr uint8_t RPF_DYNAMIC = 0x04;

struct CanOpenSdoState {
  uint8_t flags;
  uint8_t sub;
  uint16_t index;
  uint8_t blkFlags;
  uint8_t blkSegs;
  uint8_t seq;
  uint32_t size;  // bit 0 send next segment, bit 1 pacing, bits 2-31 size
  uint32_t rxCob[CO_SLAVES];
  uint32_t txCob[CO_SLAVES];
  uint32_t clientCob;
  uint32_t reqTime;
  uint32_t timeout;
  uint16_t length;
  uint16_t offset;
  uint8_t channel;
  uint8_t channelCount;
  uint8_t buf[CO_SDO_BUF];
};
constexpr uint8_t SDOF_CLIENT_COB = 0x01;
constexpr uint8_t SDOF_READ = 0x02;
constexpr uint8_t SDOF_CLIENT = 0x04;
constexpr uint8_t SDOF_SEG_UPLOAD = 0x08;
constexpr uint8_t SDOF_RESPONSE = 0x10;
constexpr uint8_t SDOF_ABORTED = 0x20;
constexpr uint8_t SDOF_BLOCK_OWNED = 0x40;
constexpr uint8_t SDOB_CRC = 0x01;
constexpr uint8_t SDOB_SEND = 0x40;
constexpr uint8_t SDOB_RECV = 0x80;

struct DynEntry {
  uint32_t map;
  uint32_t iec;
};

struct CanOpenEmcyCapture {
  uint8_t flags;  // bit 0 armed, bit 1 received
  uint8_t node;
  uint8_t data[8];
};

// Node state.
extern const uint8_t* CANOpen_St;
extern uint32_t CANOpen_Len;  // bytes of CANOpen_St
extern bool CANOpen_Default;
extern uint8_t Node_id;
extern uint8_t NMT_State;
extern uint8_t NMT_Master;
extern uint8_t NMTStUp_Un;
extern uint8_t NodeCount;
extern uint8_t HBConsumer;
extern uint8_t NMT_RstAll;
extern uint8_t NMT_StrtFlag;
extern uint8_t NMT_ndIndx;
extern uint32_t CANOpenStatusReg;
extern uint32_t CANOpenStartReg;
extern uint32_t CANOpenStatus_Un;
extern uint8_t CANOpenErrRg_Un;
extern uint32_t ErrPDOIndx_St;
extern CanOpenSlaveRec NMTMaster_St[CO_SLAVES];
extern CanOpenTpdoRec TPDOdata_ST[CO_PDOS];
extern CanOpenRpdoRec RPDOdata_ST[CO_PDOS];
extern uint16_t TPDOCount, RPDOCount;
extern CanOpenSdoState SDO_St;
extern DynEntry Dynamic_St[CO_DYN_ENTRIES];
extern uint16_t DynMap_Indx;
extern CanOpenEmcyCapture Emcy_RecMsg;
extern uint32_t Object_Cnt;
extern uint16_t SDO_KernelStatus[16];

// SYNC, heartbeat and guarding (dictionary objects write them).
struct CoSync {
  uint32_t cobId, period, window, last;
  uint8_t flags;  // bit 0 period elapsed, 1 window passed, 2 enabled, 3 producer
};
struct CoHeartbeat {
  uint32_t last, period;
  bool enabled, due;
};
struct CoGuard {
  uint32_t guardTicks, lifeTicks, last;
  uint8_t factor;
  bool enabled, toggle, request, lifeEvent;
  uint16_t guardMs;
};
struct CoEmcy {
  uint32_t cobId, last, inhibit, lastStatus;
  bool inhibitElapsed;
};
extern CoSync SyncData_ST;
extern CoHeartbeat HBProducer_St;
extern CoGuard NodeGuard_St;
extern CoEmcy Emgcy_St;
extern uint32_t TimeStamp_Cob;
extern uint32_t TimeStamp_LastMs;
constexpr uint8_t SYNC_PERIOD = 0x01;
constexpr uint8_t SYNC_WINDOW = 0x02;
constexpr uint8_t SYNC_ENABLED = 0x04;
constexpr uint8_t SYNC_PRODUCER = 0x08;

// Bounded table readers: a field past the table reads 0.
uint8_t CO_U8(uint32_t off);
uint16_t CO_U16(uint32_t off);
uint32_t CO_U32(uint32_t off);
bool CO_IecMode();
uint32_t CO_Now();
bool CO_Elapsed(uint32_t base, uint32_t length);

// Node services.
int CO_Send(uint32_t cob, const uint8_t* data, uint8_t len, bool remote = false);
// Queues the node's boot-up (0x700 + node, one byte 0) on port 0 or 1. A
// boot-up of an earlier start that still waits in the ring becomes this one,
// in its place: starts in a row (the transmit ring outlives a restart) are
// announced once, with the present node number. False when the ring is full.
bool CO_BootUp(int port, uint8_t node);
int CANOpenNMTSend(uint8_t node, uint8_t command);
void CO_WriteStatus();
void CANOpenSyncHdl(int produce);

// Dictionary and PDOs.
uint32_t CANOpenODAccess();
int CANOpenGetODEntry(uint16_t index, uint8_t sub, uint32_t* address, uint8_t* width);
int CANOpenGetData(uint8_t* dest, uint16_t index, uint8_t bits, uint32_t address);
int CANOpenSetData(const uint8_t* src, uint16_t index, uint8_t bits, uint32_t address);
void CANOpenRPDOExtract(int rpdo, const uint8_t* data);
int CANOpenTPDOCompose(int tpdo, uint8_t* out);
uint32_t CANOpenGetMsgData(const uint8_t* data, uint32_t bitOffset, uint32_t bits);
uint32_t CO_TpdoMap(int pdo, int i);
uint32_t CO_RpdoMap(int pdo, int i);
void CO_DictReset();

// SDO.
void CO_SdoReset();
// NMT master: no reset wait, no slave start or configuration write under way.
void CO_MasterReset();
void CO_BlocksReset();  // the blocks' holders of the SDO client and the EMCY capture
// A block's client answer that has arrived but is not yet taken (its program
// may not run for a while) is kept aside for that block and the client freed:
// called by the master before it uses the client. True when one was kept.
bool CO_BlockParkAnswer();
void CO_SdoInit(bool useTable);
void CO_SdoRx(const CanFrame& f);
void CO_SdoTx();
int CANOpenSDOCompose(uint8_t command);
int CANOpenCSDOUpldInit(int fromBlock);
int CANOpenCSDODwnInit(int fromBlock);
void CO_ClientTimeout();

// Master.
void CO_MasterStep();
void CANOpen_BootSlave();
void CANOpenHBConsumer(uint8_t node, uint8_t state);
void CANOpenNGConsumer(uint8_t node, uint8_t state);

// Second CANopen node on CAN port 1 (canopen2.cpp): its own copy of the set-up
// state, filled from the same CANopen table. No scan pass serves it.
struct CanOpen2Node {
  CanPortConfig port;
  uint8_t node;
  uint8_t nmtState;
  uint8_t startUp;
  uint8_t master;
  uint8_t slaveCount;
  uint32_t status;
  uint32_t statusReg;
  uint32_t pdoErrIndex;
  CanOpenSlaveRec slaves[CO_SLAVES];
  CoHeartbeat heartbeat;
  CoGuard guard;
  CoSync sync;
  uint32_t timeCob;
  CoEmcy emcy;
  CanOpenTpdoRec tpdo[CO_PDOS];
  CanOpenRpdoRec rpdo[CO_PDOS];
  uint16_t tpdoCount, rpdoCount;
  uint8_t sdoChannels;
  uint32_t sdoRxCob[CO_SLAVES];  // [0] the server: 0x600 + node
  uint32_t sdoTxCob[CO_SLAVES];  // [0] the server: 0x580 + node
  uint32_t clientTable;          // offset of the client SDO table
};
extern CanOpen2Node CANOpen2_St;
