// The application's own Modbus configuration: client connections polling
// remote servers (TCP, UDP, RTU and ASCII serial lines), server maps the
// runtime answers from, and the bindings that copy between IEC variables and
// the request data. The runtime block lives in VMDB table T5TB_MBC; every
// link in it is an offset, so a saved database stays valid.
#pragma once

#include <cstdint>

#include "ieclib/mb/t5_mbident.h"

#include "iec/t5_code.h"

// Client states and error codes kept in connections and requests.
constexpr uint16_t T5MB_IDLE = 0, T5MB_CONNECTING = 1, T5MB_CONNECTPEND = 2, T5MB_SENDING = 3,
                   T5MB_SENT = 4, T5MB_WAITING = 5, T5MB_ANSWERED = 6, T5MB_ERROR = 7, T5MB_PAUSE = 8,
                   T5MB_REOPENWAIT = 9;
constexpr uint16_t T5MBERR_TIMEOUT = 0x80, T5MBERR_CHECK = 0x81, T5MBERR_COMM = 0x82;
// Connection flags (word 5 of a connection item).
constexpr uint16_t T5MBF_REOPEN = 0x0001, T5MBF_SERIAL = 0x0010, T5MBF_SERVER = 0x0100, T5MBF_UDP = 0x8000;

// Bytes the block needs for the configuration at `config` in the code
// image (0: none): never below the configuration's own minimum; 0xFFFFFFFF
// for a chain with 65,535 or more records of one kind (the database sizing
// refuses what passes the device's bound).
uint32_t T5MB_GetMemorySizing(const T5CodeImage& code, uint32_t config);
// Lays the block out in `block` (`size` bytes, zeroed first) and binds the
// variables of `db`; 0.
int T5MB_Build(const T5CodeImage& code, uint32_t config, uint8_t* block, uint32_t size, uint8_t* db);

// Runtime entry points on the running database.
// 0 when the client connections could be opened.
int T5MB_Open(const T5CodeImage& code, uint8_t* db);
void T5MB_Close(uint8_t* db);
// One pass of every client connection on the cycle's millisecond clock.
void T5MB_Activate(uint8_t* db, uint32_t now);
// The copies between variables and request data, all requests or one side.
void T5MB_Exchange(uint8_t* db);
void T5MB_ExchangeClientOnly(uint8_t* db);
void T5MB_ExchangeServerOnly(uint8_t* db);
// On-line change: non-zero when the new configuration needs more than the
// running block; the block built again in place (1 without a block).
int T5MB_CanBuildHOT(const T5CodeImage& code, uint8_t* db);
int T5MB_BuildHOT(const T5CodeImage& code, uint8_t* db);

// Server side. A request (TCP form from its 6-byte header, else from its
// unit byte; `length` bytes present) answered from the server map named
// `name` (null or empty: the first server map) as slave `slave` (0: the
// map's own number). The answer's length, 0 for no answer (no map, another
// slave, a serial broadcast). `answer` holds at least T5MB_ANSWER bytes.
constexpr uint16_t T5MB_ANSWER = 272;
uint16_t T5MB_ServeExID(uint8_t* db, const uint8_t* request, uint16_t length, uint8_t* answer, int tcp,
                        uint16_t slave, const char* name);
uint16_t T5MB_ServeEx(uint8_t* db, const uint8_t* request, uint16_t length, uint8_t* answer, int tcp,
                      uint16_t slave);
uint16_t T5MB_Serve(uint8_t* db, const uint8_t* request, uint16_t length, uint8_t* answer, int tcp);
// Whether a server map of that name (null or empty: any) exists.
bool T5MB_HasServer(uint8_t* db, const char* name);

// UDP server socket on `port`; 0 or 1 (socket -1).
int T5MBSrv_UdpOpen(uint16_t port, int32_t* sock);
void T5MBSrv_UdpClose(int32_t sock);
// Answers one waiting datagram (framing 0: MBAP form, else serial form with
// CRC) to its sender.
void T5MBSrv_UdpActivate(uint8_t* db, int32_t sock, int framing, uint16_t slave, const char* name);

// CRC-16 of Modbus RTU, appended low byte first at data[n]; n + 2.
uint16_t T5MB_AppendCrc(uint8_t* data, uint16_t n);

void T5MB_ResetState();
