// Cellular AT command engine: script tables of every AT dialogue, the
// table-driven interpreter that sends a command, reads and evaluates the
// answer and branches; the modem cycle that powers, initialises and polls the
// module; and the six modem sockets and SMS commands built on its scripts.
// Nothing waits: each call does one step, one script runs at a time, and the
// engine state names it (0 not initialised, 122 idle, else its first row).
#pragma once

#include <cstdint>

// ---- Script rows --------------------------------------------------------------------
struct AtScriptRow {
  uint8_t cmdLen;        // >0 command row (bytes sent), 0 operator or parameter row, 255 marker
  const char* text;
  uint8_t expLen;        // 0 no expected text
  const char* expected;
  uint32_t unused;
  uint32_t timeout;      // FrtTicks
  uint16_t flags;
  uint16_t sep;          // "#" field separator
  uint16_t term;         // terminator sent after the text; "#...C": maximum copied
  uint16_t param;        // ConfigDataInStr entry 1..8
  int16_t jump;
  uint32_t pause;        // wait after the command (initialisation only)
};

constexpr uint16_t AT_F_EVAL = 0x01;      // evaluate with the following operator rows
constexpr uint16_t AT_F_CONTINUE = 0x02;  // matched expected text: continue sending at the jump row
constexpr uint16_t AT_F_ENDLINE = 0x10;   // the row ends the command line
constexpr int AT_ROWS = 119, AT_EXT_ROWS = 20;
extern const AtScriptRow at_cmd[AT_ROWS];
extern const AtScriptRow at_cmd_ext[AT_EXT_ROWS];

// Engine states (first row of the running script).
constexpr uint32_t AT_ST_INIT = 0, AT_ST_IDLE = 122, AT_ST_CONTEXT = 42, AT_ST_SMS_SEND = 34,
                   AT_ST_SMS_LIST = 37, AT_ST_SMS_DELETE = 39, AT_ST_LISTEN = 66, AT_ST_DIAL = 74,
                   AT_ST_UNSOLICITED = 84, AT_ST_RECEIVE = 88, AT_ST_ACCEPT = 93, AT_ST_SOCKSTAT = 96,
                   AT_ST_SEND = 98, AT_ST_CLOSE = 102, AT_ST_CSQ = 104, AT_ST_MONI = 106,
                   AT_ST_ONETIME = 108, AT_ST_EXT_SMS_SEND = 12, AT_ST_EXT_SMS_LIST = 15;
// Results of a command.
constexpr uint32_t AT_R_NONE = 0, AT_R_OK = 1, AT_R_FAIL = 2, AT_R_TIMEOUT = 5, AT_R_PROMPT = 6, AT_R_FOUND = 9;

// An argument of a script ("%1" .. "%6"): a text with its room, or, for a
// "P" argument, a pointer to data of the given length.
struct AtArg {
  uint16_t length;
  uint16_t capacity;  // room of text (the terminating zero not counted); 0 for a pointer argument
  char* text;
  const uint8_t* ptr;
};
extern AtArg* at_stack_data[6];

// Configured texts: entries 1 SIM PIN, 2 SIM PUK, 3 SMS centre, 4 network,
// 5 APN, 6 PDP address, 7 user name, 8 password (index n - 1).
struct AtParamEntry {
  uint16_t length;
  char text[1024];
};
constexpr int AT_PARAMS = 8;
extern AtParamEntry ConfigDataInStr[AT_PARAMS];
// Sets entry n (1..8) to at most `max` bytes of text.
void AT_SetParam(int n, const char* text, uint32_t length);

// poll flags
constexpr uint8_t AT_POLL_SOCKETS = 0x01, AT_POLL_SIGNAL = 0x02, AT_POLL_CONTEXT_OK = 0x04,
                  AT_POLL_ONETIME = 0x08;
// engine flags
constexpr uint8_t AT_ENG_INIT = 0x01, AT_ENG_CONTEXT = 0x02, AT_ENG_NO_NETWORK = 0x08, AT_ENG_RESET = 0x10;
// transfer flags
constexpr uint8_t AT_XFER_PROMPT = 0x01, AT_XFER_SENDING = 0x02, AT_XFER_NO_CARRIER = 0x04;

struct AtEngineState {
  uint32_t state;
  uint32_t phase;
  uint32_t result;
  uint16_t limit;
  uint16_t received;
  uint8_t* response;
  uint16_t stored;     // bytes of the answer that lie in the buffer (the text ends there)
  uint16_t evalPos;    // evaluation: current position and length
  uint16_t evalLen;
  const char* current; // evaluation: current text
  uint8_t defaultBuf[1024];
  AtArg netCode;       // "$N" network code
  char netCodeText[16];
  char ipText[17];
  const AtParamEntry* params;
  const AtScriptRow* row;
  uint32_t cmdStamp;
  uint32_t cmdTimeout;
  uint32_t pollStamp;
  uint16_t resets;
  uint8_t xferFlags;
  uint16_t inits;
  uint16_t activations;
  uint32_t ipAddress;
  uint8_t servedId;
  uint8_t errorCount;
  uint8_t modelIndex;
  uint8_t rowsLeft;
  uint8_t seconds;
  uint8_t atPort;
  uint8_t pollFlags;
  uint8_t engineFlags;
  uint8_t errorFlags;
  uint8_t signal;
  uint32_t suspSent, suspRecv;
  uint16_t smsLists;
  char imei[18];
  char ownNumber[20];
  char netName[16];
  char swVersion[16];
  uint8_t accessTech;
  uint8_t lastReader;  // the reader's previous result (logged on change)
  uint8_t heldO;       // an "O" waits for its "K" across calls
};
extern AtEngineState at_status;

// ---- Engine ------------------------------------------------------------------------
uint8_t AT_Cmd_Handler(const AtScriptRow* first);
uint32_t AT_ReadResponse(uint8_t* buffer, uint16_t limit);
void Send_AT_Command(int length, const uint8_t* data);
int ModemTimer(uint32_t* stamp, uint32_t ticks);
// Starts a script at `first` with `rows` rows: state, buffer, limit, phase 0.
// The reader ends the answer's text with a 0 after at most `limit` bytes, so
// the buffer holds limit + 1 bytes.
void AT_StartScript(uint32_t state, const AtScriptRow* first, int rows, uint8_t* buffer, uint16_t limit);

// ---- Modem cycle -------------------------------------------------------------------
extern uint8_t ExternalModem;
extern uint8_t TelitPowerON;
extern uint16_t SigStCSQ;
extern uint8_t ATPort;          // serial port of an external modem
extern uint8_t ComportCfg[6];   // its open settings
extern const char* const Modm_model[7];
extern const int8_t sigst[32];

void ModemCycle();
// True while the cycle drives this serial port as the modem's command channel
// (its bytes are AT dialogue, never programming-protocol traffic).
bool AT_PortInUse(int port);
int ModemOnetimeStatus();
int ModemCyclicStatus();
int DataContextActivation();
void ModemReset();

// ---- Sockets ---------------------------------------------------------------------
constexpr int MODEM_SOCKETS = 6;
constexpr int MODEM_DATA_AREA = 1600;
constexpr int MODEM_TX_MAX = 1499;
constexpr int MODEM_HOST_MAX = 38;
// socket flags
constexpr uint8_t SOCK_F_UDP = 0x01, SOCK_F_DIAL = 0x02, SOCK_F_WANTED = 0x04, SOCK_F_LISTEN_FAIL = 0x08,
                  SOCK_F_DIAL_FAIL = 0x10, SOCK_F_SEND_FAIL = 0x20, SOCK_F_RECV_FAIL = 0x40, SOCK_F_FULL = 0x80;
// socket states
enum ModemSocketState : uint8_t {
  SOCK_FREE, SOCK_REQUESTED, SOCK_CMD_RUNNING, SOCK_CMD_DONE, SOCK_LISTENING, SOCK_INCOMING, SOCK_CONNECTED,
  SOCK_SUSPENDED, SOCK_FETCHING
};

struct ModemSocket {
  uint8_t connId;
  uint8_t flags;
  uint8_t state;
  uint32_t sent;
  uint32_t recvd;
  uint16_t readIndex;
  uint16_t txOffset;
  uint16_t remotePort;
  uint32_t remoteAddr;
  uint16_t hostLength;
  char host[48];        // dial: host name; listening: remote address text (40) and port text (6)
  char remotePortText[8];
  uint8_t data[MODEM_DATA_AREA];  // arguments and received blocks
  // Bytes queued to send: a room of their own, so that an answer queued
  // while a received block is still being read never overwrites it.
  uint8_t tx[MODEM_TX_MAX];
  uint16_t txLength;
  uint16_t unread;
  const uint8_t* txData;
  // Arguments of the socket's commands.
  AtArg args[5];
  char argText[5][48];  // one room per argument
};
extern ModemSocket socket_info_st[MODEM_SOCKETS];

struct ModemConnRequest {
  uint32_t address;
  uint16_t port;
  uint8_t socket;
  uint8_t flags;  // SOCK_F_UDP, SOCK_F_DIAL
  char host[64];
};

struct GlobalSocket {
  uint8_t flags, state;
  uint32_t sent, recvd;
};
extern GlobalSocket Globalsocket_st[MODEM_SOCKETS];

uint8_t ModemDataConnRequest(const ModemConnRequest* request);
uint8_t ModemDataDisConnRequest(int s);
int ModemDataSend(int s, const uint8_t* data, int length, int copy);
int ModemCheckRecv(int s);
int ModemDataRecv(int s);
int IsModemSocketActive(int port, int s);

int DataConnectionLoop(int s);
int SocketTCPUDPConnect(ModemSocket& socket);
int SocketTCPListen(ModemSocket& socket);
int DataAccept(ModemSocket& socket);
int DataReceive(ModemSocket& socket);
int DataSend(ModemSocket& socket);
int SocketDisconnect(ModemSocket& socket);
// Applies the "#SS:" status text of the last socket status poll.
void AT_ApplySocketStatus(const char* text, uint32_t length);

// ---- SMS commands --------------------------------------------------------------------
int SendSMSTelit(AtArg* number, AtArg* text);
int ReceiveSMS(uint8_t* buffer, uint8_t* offset);
int DeleteSMS(AtArg* index);
// Ends the SMS command (send, list, delete) the engine runs for the SMS
// service when the service stops stepping it. A send still waiting for its
// text is taken back with ESC; one whose text the modem took is reported as
// sent by the next SendSMSTelit, unless `dropped` (nobody will ask again).
void AT_EndSmsCommand(bool dropped);
int ModemGetGPSData();
uint8_t CheckInit();
uint16_t CheckSigSt();

// Engine, cycle and sockets back to power-up (byte totals included).
void AT_ResetState();
