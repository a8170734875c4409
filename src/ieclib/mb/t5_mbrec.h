// Records of the runtime Modbus block (internal to src/ieclib/mb): field
// offsets inside the block, read and written with the UTIL_ helpers. Indices
// link the records; data areas are offsets from the block's start.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"

namespace t5mb {

constexpr uint16_t kNone = 0xFFFF;
constexpr uint32_t kFrame = 264;
constexpr uint32_t kTextMax = 64;

// Block header.
constexpr uint32_t H_SIZE = 0, H_CNX = 4, H_SERVER = 8, H_SLV = 12, H_REQ = 16, H_DATA = 20, H_BND = 24,
                   H_NCNX = 28, H_NSLV = 30, H_NREQ = 32, H_NBND = 34, H_CONFIG = 36, kHeader = 40;
// H_SERVER: index + 1 of the first server-side connection (0 none).
// H_CONFIG: offset of the configuration in the code image (0 none).

// Connection.
constexpr uint32_t C_ID = 0, C_PORT = 2, C_PAUSE = 4, C_FLAGS = 6, C_REOPEN = 8, C_SERIAL = 10,
                   C_FIRSTREQ = 12, C_ENDREQ = 14, C_NREQ = 16, C_NSLV = 18, C_LASTEND = 20,
                   C_LASTOPEN = 24, C_CUR = 28, C_STATE = 30, C_ERROR = 32, C_DONE = 34, C_FLEN = 36,
                   C_TXID = 38, C_LRC = 40, C_WANT = 42, C_SENDTIME = 44, C_TIMEOUT = 48, C_SOCK = 52,
                   C_PORTFD = 56, C_ASCII = 60, C_UDPADDR = 64, C_TEXT = 80, C_FRAMEBUF = 144,
                   kCnx = C_FRAMEBUF + kFrame;  // 408

// Request (client request or server window).
constexpr uint32_t R_CNX = 0, R_SLVREC = 2, R_ID = 4, R_SLAVE = 6, R_MODE = 8, R_PERIOD = 10, R_FC = 12,
                   R_ADDR = 14, R_COUNT = 16, R_TRIES = 18, R_TIMEOUT = 20, R_DLEN = 22, R_RETRYP = 24,
                   R_HASRETRY = 26, R_SERVER = 27, R_LASTSENT = 28, R_DATA = 32, R_ADATE = 36, R_ATIME = 40,
                   R_STATUS = 44, R_ERROR = 46, R_RETRY = 48, R_OK = 50, R_FAIL = 52, R_TRIG = 54,
                   R_EXEC = 55, R_NEVER = 56, R_SENTONCE = 57, kReq = 64;

// Slave record.
constexpr uint32_t S_CNX = 0, S_SLAVE = 2, S_ERR = 4, S_EDATE = 8, S_ETIME = 12, S_RDATE = 16,
                   S_RTIME = 20, S_EXCH = 24, S_ERRS = 28, kSlv = 32;

// Variable binding.
constexpr uint32_t B_REQ = 0, B_ROLE = 2, B_KIND = 3, B_VAR = 4, B_LOCKIDX = 8, B_LOCKMASK = 10,
                   B_BIT = 11, B_TYPE = 12, B_INDEX = 14, B_WIDTH = 16, B_REGMASK = 18, B_WORD3 = 20,
                   B_MASK = 22, B_OFF = 24, B_GAIN = 28, B_OFFSET = 32, B_VSI = 36, kBnd = 40;

// Execute handshake.
constexpr uint8_t kExecIdle = 0, kExecPending = 1, kExecEnded = 0xFF;

inline uint16_t w16(const uint8_t* p, uint32_t off) { return UTIL_GetWord(p + off); }
inline uint32_t w32(const uint8_t* p, uint32_t off) { return UTIL_GetDword(p + off); }
inline void p16(uint8_t* p, uint32_t off, uint16_t v) { UTIL_PutWord(p + off, v); }
inline void p32(uint8_t* p, uint32_t off, uint32_t v) { UTIL_PutDword(p + off, v); }
inline float f32(const uint8_t* p, uint32_t off) {
  float f;
  std::memcpy(&f, p + off, 4);
  return f;
}

// The block of a running database (null when it has none).
inline uint8_t* Block(uint8_t* db) {
  if (!db || T5Db_TableSize(db, T5TB_MBC) < kHeader) return nullptr;
  uint8_t* b = T5Db_Table(db, T5TB_MBC);
  return w32(b, H_SIZE) >= kHeader ? b : nullptr;
}
inline uint16_t NbCnx(const uint8_t* b) { return w16(b, H_NCNX); }
inline uint16_t NbReq(const uint8_t* b) { return w16(b, H_NREQ); }
inline uint16_t NbSlv(const uint8_t* b) { return w16(b, H_NSLV); }
inline uint16_t NbBnd(const uint8_t* b) { return w16(b, H_NBND); }
inline uint8_t* Cnx(uint8_t* b, uint32_t i) { return b + w32(b, H_CNX) + kCnx * i; }
inline uint8_t* Req(uint8_t* b, uint32_t i) { return b + w32(b, H_REQ) + kReq * i; }
inline uint8_t* Slv(uint8_t* b, uint32_t i) { return b + w32(b, H_SLV) + kSlv * i; }
inline uint8_t* Bnd(uint8_t* b, uint32_t i) { return b + w32(b, H_BND) + kBnd * i; }
inline uint8_t* Data(uint8_t* b, const uint8_t* r) { return b + w32(r, R_DATA); }
inline const char* Text(const uint8_t* c) { return reinterpret_cast<const char*>(c + C_TEXT); }

// Client transport and frames (t5_mbcomm.cpp).
void Comm_Open(uint8_t* c);
void Comm_CheckPendingConnect(uint8_t* c);
void Comm_Close(uint8_t* c);
void Comm_Send(uint8_t* c);
void Comm_Receive(uint8_t* c, uint32_t now);
// A request still not sent whole when its time-out has passed ends like one
// without answer (state 6, error 0x80); false while it has time left.
bool Comm_SendExpired(uint8_t* c, uint32_t now);
void Fram_Build(uint8_t* c, uint8_t* b, uint8_t* r);
void Fram_Extract(uint8_t* c, uint8_t* b, uint8_t* r);
// Increments a 16-bit exchange counter: 65,535 is followed by 1.
inline void Count16(uint8_t* r, uint32_t off) {
  uint16_t v = w16(r, off);
  p16(r, off, v == 0xFFFF ? 1 : static_cast<uint16_t>(v + 1));
}
// Date and time stamps of now, local time.
void Stamp(uint32_t* date, uint32_t* time);

// Server (t5_mbsrv.cpp): the server-side connection named (null or empty:
// the first), or null.
uint8_t* FindServer(uint8_t* b, const char* name);

}  // namespace t5mb
