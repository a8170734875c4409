// Modbus slave blocks on a serial line (RTU frames cut from a byte stream
// by the lengths their function codes imply and their CRC) and on a UDP
// port, answering from the runtime's server maps.
#include <cstring>

#include "core/base/modbus_fn.h"
#include "iec/t5_tic.h"
#include "iec/t5_tools.h"
#include "iec/target/t5_serial.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/stdfb/t5_stfb.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

namespace {

// Serial instance: receive buffer, answer buffer, receive fill, expected
// request and response lengths, scan position, pending answer length,
// answer bytes sent, six counters, port, open flag.
constexpr uint32_t kBuf = 256;
constexpr uint32_t I_RX = 0, I_ANS = 256, I_FILL = 512, I_EXPREQ = 514, I_EXPRSP = 516, I_POS = 518,
                   I_PEND = 520, I_SENT = 522, I_COUNTERS = 524, I_PORT = 548, I_OPEN = 552;
constexpr uint32_t kSerialSize = 556;
enum Counter : uint32_t { kRequests, kGood, kExceptions, kNormal, kBroadcasts, kCrcErrors };

uint16_t get16(const uint8_t* in, uint32_t off) { return Field<uint16_t>(in, off); }
void put16(uint8_t* in, uint32_t off, uint16_t v) { SetField<uint16_t>(in, off, v); }
void bump(uint8_t* in, Counter c) {
  uint32_t off = I_COUNTERS + 4 * c;
  SetField<uint32_t>(in, off, Field<uint32_t>(in, off) + 1);
}
T5SerialPort portOf(const uint8_t* in) { return Field<int32_t>(in, I_PORT); }

void text(uint8_t* db, uint16_t index, char* out) {
  const uint8_t* s = T5VMStr_Record(db, index);
  size_t n = s ? s[1] : 0;
  if (s) std::memcpy(out, s + 2, n);
  out[n] = 0;
}

void release(uint8_t* in) {
  if (!in[I_OPEN]) return;
  // The port belongs to the serial driver: released, never closed.
  T5SerialPort p = portOf(in);
  T5Serial_Close(&p);
  T5Serial_Hold(0);
  SetField<int32_t>(in, I_PORT, -1);
  in[I_OPEN] = 0;
}

// The functions a frame start may carry.
bool known(uint8_t fc) {
  using enum MbFn;
  MbFn fn;
  if (!MbFn_Of(fc, &fn)) return false;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case READ_EXCEPTION_STATUS: case DIAGNOSTICS:
    case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS: case REPORT_SERVER_ID:
    case READ_WRITE_MULTIPLE_REGISTERS: case ENCAPSULATED_INTERFACE:
      return true;
    case MASK_WRITE_REGISTER: case IDENTIFICATION_BYTE: case SIXTEEN_SIX_BYTE_VALUES:
      return false;
  }
  return false;
}

bool crcFits(const uint8_t* f, uint32_t n) {
  if (n < 4) return false;
  uint16_t crc = T5Tools_Crc16(f, static_cast<uint16_t>(n - 2));
  return f[n - 2] == (crc & 0xFF) && f[n - 1] == (crc >> 8);
}

void drop(uint8_t* in, uint32_t n) {
  uint32_t fill = get16(in, I_FILL);
  if (n > fill) n = fill;
  std::memmove(in + I_RX, in + I_RX + n, fill - n);
  put16(in, I_FILL, static_cast<uint16_t>(fill - n));
  put16(in, I_EXPREQ, 0);
  put16(in, I_EXPRSP, 0);
  put16(in, I_POS, 0);
}

// Request length (0 unknown, kDrop for a start to drop) and response length of the frame in the buffer.
constexpr uint32_t kDrop = 0xFFFF;
void lengths(const uint8_t* rx, uint32_t fill, uint32_t* req, uint32_t* rsp) {
  uint8_t fc = rx[1];
  *req = *rsp = 0;
  if (fc & 0x80) {
    *rsp = rx[0] == 0 ? 0 : 5;
    return;
  }
  using enum MbFn;
  MbFn fn;
  if (!MbFn_Of(fc, &fn)) {
    *req = kDrop;
    return;
  }
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
      *req = 8;
      *rsp = fill >= 3 ? rx[2] + 5u : 0;
      break;
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case DIAGNOSTICS: *req = 8; *rsp = 8; break;
    case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS: *req = fill >= 7 ? rx[6] + 9u : 7; *rsp = 8; break;
    case REPORT_SERVER_ID: *req = 4; *rsp = fill >= 3 ? rx[2] + 5u : 0; break;
    case ENCAPSULATED_INTERFACE: *req = 7; *rsp = 10; break;
    case READ_EXCEPTION_STATUS: case MASK_WRITE_REGISTER: case READ_WRITE_MULTIPLE_REGISTERS:
    case IDENTIFICATION_BYTE: case SIXTEEN_SIX_BYTE_VALUES:
      *req = kDrop;
      return;
  }
  if (*req > 255) *req = 0;
  if (*rsp > 255) *rsp = 0;
  // No slave answers a broadcast: a frame from address 0 is a request only,
  // so a byte of a cut-off frame taken for a byte count cannot hold the
  // scan waiting for a response that never comes.
  if (rx[0] == 0) *rsp = 0;
}

void resync(uint8_t* in, uint8_t slave) {
  const uint8_t* rx = in + I_RX;
  uint32_t fill = get16(in, I_FILL), k = 1;
  for (; k + 1 < fill; ++k)
    if ((rx[k] == slave || rx[k] == 0) && known(rx[k + 1])) break;
  drop(in, k + 1 < fill ? k : fill);
}

void sendPending(uint8_t* in) {
  T5SerialPort p = portOf(in);
  uint16_t pend = get16(in, I_PEND), sent = get16(in, I_SENT);
  sent = static_cast<uint16_t>(sent + T5Serial_Send(&p, static_cast<uint16_t>(pend - sent), in + I_ANS + sent));
  if (sent >= pend) {
    put16(in, I_PEND, 0);
    put16(in, I_SENT, 0);
  } else {
    put16(in, I_SENT, sent);
  }
}

// Serves a good frame of n bytes; true when it was for this block (the call ends).
bool serveFrame(uint8_t* db, uint8_t* in, uint32_t n, uint16_t slave, const char* name) {
  const uint8_t* rx = in + I_RX;
  uint8_t addr = rx[0];
  uint8_t me = static_cast<uint8_t>(slave);
  bump(in, kGood);
  if (addr == 0) bump(in, kBroadcasts);
  if (addr != me && addr != 0) return false;
  if (addr == me) bump(in, kRequests);
  uint8_t answer[T5MB_ANSWER];
  uint16_t len = T5MB_ServeExID(db, rx, static_cast<uint16_t>(n), answer, 0, slave, name);
  // A broadcast is executed: the serial form gives no answer.
  if (addr == 0 || len == 0) return true;
  if (answer[1] & 0x80) bump(in, kExceptions);
  else bump(in, kNormal);
  if (len + 2u > kBuf) return true;
  len = T5MB_AppendCrc(answer, len);
  std::memcpy(in + I_ANS, answer, len);
  put16(in, I_PEND, len);
  put16(in, I_SENT, 0);
  sendPending(in);
  return true;
}

void scan(uint8_t* db, uint8_t* in, uint16_t slave, const char* name) {
  for (int guard = 0; guard < 1024; ++guard) {
    uint32_t fill = get16(in, I_FILL);
    if (fill < 2) return;
    uint8_t* rx = in + I_RX;
    uint32_t req = 0, rsp = 0;
    lengths(rx, fill, &req, &rsp);
    if (req == kDrop) {
      drop(in, 1);
      continue;
    }
    if (get16(in, I_EXPREQ) == kDrop) req = 0;  // a request length forgotten after a bad CRC
    // Another slave's response seen on the bus, when its length comes first.
    if (rsp && fill >= rsp && (req == 0 || rsp < req) && crcFits(rx, rsp)) {
      drop(in, rsp);
      continue;
    }
    if (req && fill >= req) {
      if (crcFits(rx, req)) {
        bool mine = serveFrame(db, in, req, slave, name);
        drop(in, req);
        if (mine) return;
        continue;
      }
      bump(in, kCrcErrors);
      put16(in, I_EXPREQ, kDrop);
      req = 0;
    }
    if (rsp && fill >= rsp && crcFits(rx, rsp)) {
      drop(in, rsp);
      continue;
    }
    if ((req == 0 || fill >= req) && (rsp == 0 || fill >= rsp)) {
      resync(in, static_cast<uint8_t>(slave));
      continue;
    }
    put16(in, I_POS, static_cast<uint16_t>(fill));
    return;
  }
}

uint32_t slaveRtu(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, uint32_t id, bool named, bool diag) {
  if (!in || (cmd != kRun && cmd != kInitInstance && cmd != kExitInstance && cmd != kHotRestart))
    return Describe(cmd, id, kSerialSize, false);
  switch (cmd) {
    case kInitInstance:
      std::memset(in, 0, kSerialSize);
      SetField<int32_t>(in, I_PORT, -1);
      return 0;
    case kExitInstance:
      release(in);
      return 0;
    case kHotRestart: {
      // The port is taken again from the serial driver: the mark of this
      // block counts once whether or not the process kept it.
      if (in[I_OPEN]) T5Serial_Hold(0);
      T5SerialPort p = -1;
      if (in[I_OPEN]) T5Serial_Open(&p, "");
      SetField<int32_t>(in, I_PORT, p);
      in[I_OPEN] = T5Serial_IsValid(&p) ? 1 : 0;
      if (in[I_OPEN]) T5Serial_Hold(1);
      return 0;
    }
    default: break;
  }
  const bool run = B(db, op[0]);
  const uint16_t slave = static_cast<uint16_t>(D(db, op[2]));
  char name[256] = {};
  if (named) text(db, op[3], name);
  if (!run) {
    release(in);
  } else if (!in[I_OPEN]) {
    if (T5MB_HasServer(db, name)) {
      std::memset(in, 0, kSerialSize);
      char settings[256];
      text(db, op[1], settings);
      T5SerialPort p = -1;
      T5Serial_Open(&p, settings);
      SetField<int32_t>(in, I_PORT, p);
      in[I_OPEN] = T5Serial_IsValid(&p) ? 1 : 0;
      if (in[I_OPEN]) T5Serial_Hold(1);
    }
  } else if (get16(in, I_PEND)) {
    sendPending(in);
  } else {
    uint32_t fill = get16(in, I_FILL);
    T5SerialPort p = portOf(in);
    fill += T5Serial_Receive(&p, static_cast<uint16_t>(kBuf - fill), in + I_RX + fill);
    put16(in, I_FILL, static_cast<uint16_t>(fill));
    scan(db, in, slave, name);
  }
  const uint32_t openOp = named ? 4 : 3;
  PutB(db, op[openOp], in[I_OPEN] != 0);
  if (diag) {
    uint32_t outputs = op[-1] > 10 ? 6 : 5;
    for (uint32_t k = 0; k < outputs; ++k)
      PutD(db, op[5 + k], static_cast<int32_t>(Field<uint32_t>(in, I_COUNTERS + 4 * k)));
  }
  return 0;
}

// UDP blocks: the socket (-1 none).
uint32_t slaveUdp(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, uint32_t id, bool named) {
  if (!in || (cmd != kRun && cmd != kInitInstance && cmd != kExitInstance && cmd != kHotRestart))
    return Describe(cmd, id, 4, false);
  int32_t sock = Field<int32_t>(in, 0);
  if (cmd != kRun) {
    if (cmd != kInitInstance) T5MBSrv_UdpClose(sock);
    SetField<int32_t>(in, 0, -1);
    return 0;
  }
  const bool run = B(db, op[0]);
  char name[256] = {};
  if (named) text(db, op[4], name);
  if (run && sock == -1) {
    if (T5MB_HasServer(db, name)) T5MBSrv_UdpOpen(static_cast<uint16_t>(D(db, op[1])), &sock);
  } else if (run) {
    T5MBSrv_UdpActivate(db, sock, B(db, op[3]) ? 1 : 0, static_cast<uint16_t>(D(db, op[2])), name);
  } else {
    T5MBSrv_UdpClose(sock);
    sock = -1;
  }
  SetField<int32_t>(in, 0, sock);
  PutB(db, op[named ? 5 : 4], sock != -1);
  return 0;
}

}  // namespace

uint32_t T5stfb_MBSLAVERTU(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return slaveRtu(cmd, db, in, op, 39, false, false);
}
uint32_t T5stfb_MBSLAVERTUEX(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return slaveRtu(cmd, db, in, op, 48, true, false);
}
uint32_t T5stfb_MBSLAVERTUEXD(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return slaveRtu(cmd, db, in, op, 56, true, true);
}
uint32_t T5stfb_MBSLAVEUDP(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return slaveUdp(cmd, db, in, op, 38, false);
}
uint32_t T5stfb_MBSLAVEUDPEX(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return slaveUdp(cmd, db, in, op, 47, true);
}
