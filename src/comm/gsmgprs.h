// Cellular modem configuration, its arbiter among four users, the shared
// time-out, and the GSM/GPRS modem driver (set-up, dial, answer, suspend and
// hang-up) for modems that the AT engine does not serve.
//
// The configuration comes from the "GSME" section that ends the messaging part
// of the messaging table (retained table 21); GSMGPRSParmInit reloads it when
// the table's CRC changes. Users of the modem: 1 the modem instruction, 2 the
// programming link, 3 the SMS service, 4 the e-mail client.
#pragma once

#include <cstdint>

#include "comm/at_cmd.h"

constexpr uint32_t GSME_MAGIC = 0x47534D45;

// linkFlags
constexpr uint8_t GSM_LINK_LOADED = 0x01;    // cellular configuration loaded
constexpr uint8_t GSM_LINK_TONE = 0x02;      // dial "ATDT" with destText
constexpr uint8_t GSM_LINK_IPDEST = 0x04;    // the destination is an IP address
constexpr uint8_t GSM_LINK_BASIC = 0x08;     // basic set-up done: short path next time
constexpr uint8_t GSM_LINK_SEQDONE = 0x10;   // set-up sequence finished
constexpr uint8_t GSM_LINK_UP = 0x20;        // data connection up (or waiting for a call)
constexpr uint8_t GSM_LINK_ROLE_DIAL = 0x40;
constexpr uint8_t GSM_LINK_ROLE_WAIT = 0x80;
// modeFlags
constexpr uint8_t GSM_MODE_CSD = 0x01;       // circuit-switched data
constexpr uint8_t GSM_MODE_GPRS = 0x02;      // packet mode
constexpr uint8_t GSM_MODE_SMS = 0x04;       // SMS enabled (external modem driven)
constexpr uint8_t GSM_MODE_IDLE_REL = 0x08;  // idle release to messaging users
constexpr uint8_t GSM_MODE_POWERED = 0x10;   // the first 15 s power-up wait was done
constexpr uint8_t GSM_MODE_OPSEL_FAIL = 0x20;
constexpr uint8_t GSM_MODE_COPS_QUERY = 0x40;
constexpr uint8_t GSM_MODE_OPERATOR = 0x80;
// ctlFlags
constexpr uint8_t GSM_CTL_SUSPENDED = 0x01;  // data call suspended with "+++", resumable with "ATO"
constexpr uint8_t GSM_CTL_MODEM_A = 0x02;    // the modem instruction drives the modem
constexpr uint8_t GSM_CTL_KEEP = 0x04;       // the owner keeps the connection busy
constexpr uint8_t GSM_CTL_MODEM_ASKS = 0x08; // the modem instruction asks for the modem
constexpr uint8_t GSM_CTL_RELEASING = 0x10;  // idle release (hang-up) in progress
constexpr uint8_t GSM_CTL_RESTART = 0x20;    // restart the modem before the next set-up
constexpr uint8_t GSM_CTL_NEWER = 0x40;      // the newer modem model answered
constexpr uint8_t GSM_CTL_MODEM_B = 0x80;

// Users and requests of GSMGPRSRsrcMngr.
constexpr int GSM_USER_MODEM = 1, GSM_USER_LINK = 2, GSM_USER_SMS = 3, GSM_USER_EMAIL = 4;
constexpr int GSM_REQ_OWNER = 0, GSM_REQ_STATE = 1, GSM_REQ_RESERVE = 2, GSM_REQ_ACQUIRE = 3,
              GSM_REQ_IDLE = 4, GSM_REQ_DISCONNECT = 5, GSM_REQ_RELEASE = 6;

// Modem status words (status, the modem instruction's status word).
constexpr int16_t GSM_ST_OK = 0, GSM_ST_CONNECT = 1, GSM_ST_RING = 2, GSM_ST_NO_CARRIER = 3, GSM_ST_ERROR = 4,
                  GSM_ST_LISTEN = 6, GSM_ST_IDLE = -1, GSM_ST_BUSY = -2, GSM_ST_TIMEOUT = -3;
// GSMGetResult while nothing is complete, and after the time-out.
constexpr uint16_t GSM_RESULT_NONE = 0xFFFE, GSM_RESULT_TIMEOUT = 0xFFFD;

struct GsmGprsInfo {
  uint8_t linkFlags;
  uint8_t modeFlags;
  uint8_t idleSeconds;
  uint8_t initState;
  uint8_t portNibbles;  // low nibble: logical port of the modem's command channel
  uint8_t ctlFlags;
  int16_t status;
  uint8_t owner;
  uint8_t reservedBy;
  uint8_t failCount;
  uint8_t destFlags;  // bit 0: the link destination carries the configured port
  uint32_t statusReg;
  uint32_t idleStart;
  char netipText[24];
  char destText[100];
  const uint8_t* operatorName;  // in the section's string pool, or null
  char operatorCode[20];
  uint32_t releaseReg;
  uint32_t holdTimeReg;
  uint8_t unused[4];
  uint32_t sectionMagic;
};
extern GsmGprsInfo GSMGPRSInfo_St;

// The connection request of the programming link's modem socket (socket 1).
extern ModemConnRequest zentio_sock_conn_info;
// Operator names of the driver: configured (prepared) and last selected.
extern char NWOprtrName[22];
extern char LastNWOprtrName[22];
extern uint8_t NumericOprtCode;

// Section fields the other modules read (0 past the found section).
uint32_t GSME_Field32(uint32_t offset);
uint8_t GSME_Field8(uint32_t offset);
// True on the boards whose modem the AT engine serves (internal module).
bool GSM_AtBoard(uint16_t id);
// True on any cellular board (AT engine or GSM driver).
bool GSM_CellularBoard(uint16_t id);

int GSMGPRSParmInit();
uint32_t GSMGPRSRsrcMngr(int user, int request);
void GSMGPRSParm(char* dest, uint16_t* flag, int kind);
void string_init();
int GSMGPRSOprtor();
int GSMPlcReg_Get(void* dst, uint32_t address, uint32_t bits);
int GSMPlcReg_Set(uint32_t address, const void* src, uint32_t bits);
int SMSPlcReg_Get(void* dst, uint32_t address, uint32_t bits);
int SMSPlcReg_Set(uint32_t address, const void* src, uint32_t bits);
int GSMTimer(int32_t duration);

// GSM/GPRS driver.
void GSMModemInit(int port);
uint16_t GSMGetResult(int port);
uint16_t GSMResultCode();
int GSMSMSDisconnect(int port, int hangUp);
int ConnZentioTelit();

// Programming-port choice lists of the system menu: the list in use.
enum ProgPortList : uint8_t { PORTLIST_DEFAULT, PORTLIST_MODEM_BOARD, PORTLIST_ETHERNET_BOARD, PORTLIST_GSM,
                              PORTLIST_GPRS };
extern uint8_t ProgPortChoices;
// Records the list and has the system menu install its programming-port
// choices (and page 9) for it, through the hook the screens install.
void GSM_UsePortChoices(uint8_t list);
struct GsmHooks {
  void (*portChoices)(uint8_t list);  // the system menu takes the list
};
void GSM_SetHooks(const GsmHooks& hooks);

// Configuration, ownership, timer and driver state back to power-up.
void GSMGPRS_ResetState();
void GSMDriver_ResetState();
