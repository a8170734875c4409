// Exchange of external variables with other runtimes: per connection of the
// code (extension entry 5) a TCP client of the remote runtime's event
// server, whose static events feed the bound local variables (extension
// entry 6); other variables receive the connection's status. Connections
// (table 33, 1,080 bytes each) and variables (table 34, 32 bytes each) live
// in the database; every pointer there is a 32-bit offset (into the code
// image for the connection record, into the database otherwise).
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

constexpr uint32_t T5EAX_CNX = 1080, T5EAX_VAR = 32;
// Connection fields.
constexpr uint32_t T5EAXC_REC = 0, T5EAXC_SOCK = 4, T5EAXC_VAR = 8, T5EAXC_PAIR = 12, T5EAXC_BUF = 16,
                   T5EAXC_REQ = 1040, T5EAXC_STAMP = 1056, T5EAXC_STATE = 1060, T5EAXC_EXPECT = 1062,
                   T5EAXC_RECV = 1064, T5EAXC_SENT = 1066, T5EAXC_NBVAR = 1068, T5EAXC_FLAGS = 1070,
                   T5EAXC_VERS = 1072;
// Variable fields.
constexpr uint32_t T5EAXV_DATA = 0, T5EAXV_LOCK = 4, T5EAXV_VSI = 8, T5EAXV_TIME = 12, T5EAXV_DATE = 16,
                   T5EAXV_SEG = 20, T5EAXV_INDEX = 24, T5EAXV_EVNO = 26, T5EAXV_MASK = 28, T5EAXV_MODE = 29,
                   T5EAXV_TYPE = 30;
// Connection states.
constexpr uint16_t T5EAX_CLOSED = 0, T5EAX_CONNECTING = 1, T5EAX_WAITING = 2, T5EAX_SENDING = 3,
                   T5EAX_TIMEDOUT = 4;
// Connection status values.
constexpr uint8_t T5EAXS_OK = 0, T5EAXS_CONNECTING = 1, T5EAXS_CLOSED = 2, T5EAXS_TIMEOUT = 3, T5EAXS_NODATA = 4;
constexpr uint32_t T5EAX_TIMEOUT_MS = 3000;

uint32_t T5EAX_GetNbCnx(const T5CodeImage& code);
uint32_t T5EAX_GetNbVar(const T5CodeImage& code);
// Fills tables 33 and 34 from the code, then resolves the variables.
int T5EAX_Build(const T5CodeImage& code, uint8_t* db);
int T5EAX_Link(const T5CodeImage& code, uint8_t* db);
// Opens every connection (0).
int T5EAX_Open(const T5CodeImage& code, uint8_t* db);
void T5EAX_Close(uint8_t* db);
// One service pass over all connections on the cycle's millisecond clock.
void T5EAX_Activate(const T5CodeImage& code, uint8_t* db, uint32_t now);
// On-line change: 1 when the new code needs more connections or variables
// than the running database holds; the rebuild (with its links).
int T5EAX_CanBuildHOT(const T5CodeImage& code, uint8_t* db);
int T5EAX_BuildHOT(const T5CodeImage& code, uint8_t* db);
// Sockets a reloaded database names: forgotten (closed state).
void T5EAX_ForgetSockets(uint8_t* db);

// Connection i (0-based) and its status value (pairs included).
uint8_t* T5EAX_Cnx(uint8_t* db, uint32_t i);
uint8_t T5EAX_Status(const T5CodeImage& code, uint8_t* db, uint32_t i);

// One answer frame (header included) processed for connection i, as the
// service pass does with a whole frame.
void T5EAX_ProcessAnswer(const T5CodeImage& code, uint8_t* db, uint32_t i, const uint8_t* frame, uint32_t length);
