// Modbus blocks of IEC programs: MBMASTERTCP and MBMASTERRTU send one
// request per rising edge and copy the answer into an array; MBSLAVETCP and
// MBSLAVETCPEX answer from the server maps on a listening port of their own.
#include <cstring>

#include "core/base/bytes.h"
#include "core/base/modbus_fn.h"
#include "iec/comm/t5_cs.h"
#include "iec/t5_tic.h"
#include "iec/t5_tools.h"
#include "iec/target/t5_bytes.h"
#include "iec/target/t5_serial.h"
#include "iec/target/t5_socket.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/mb/t5_mbfb.h"
#include "ieclib/stdfb/t5_stfb.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

namespace {

// Master instance: send time, transaction identifier, frame length, bytes
// done, expected item count, state, error, done flag, previous connect and
// request inputs, flood mark, expected answer length, frame, socket or port.
constexpr uint32_t M_SENDTIME = 0, M_TXID = 4, M_FLEN = 6, M_DONE = 8, M_EXPECT = 10, M_STATE = 12,
                   M_ERR = 13, M_DONEF = 14, M_PREVC = 15, M_PREVR = 16, M_FLOOD = 17, M_WANT = 18,
                   M_FRAME = 20, kMFrame = 262, M_HANDLE = 284;
constexpr uint32_t kMasterSize = 288;
constexpr uint8_t kClosed = 0, kConnecting = 1, kReady = 2, kSending = 3, kWaiting = 4;
constexpr uint8_t kErrArg = 1, kErrTimeout = 128, kErrCrc = 129, kErrComm = 130, kErrSlave = 200,
                  kErrAddr = 201, kErrSize = 202, kErrType = 203, kErrCount = 204;
constexpr uint16_t kMaxTxid = 21556;
constexpr int kPassedOverPerCycle = 32;  // answers to other requests read in one cycle

// Operands.
enum : uint32_t { kDataType, kConnect, kRequest, kSlave, kFunc, kRAddr, kRCount, kWAddr, kWCount, kData, kElems, kTimeout, kTarget };

struct Master {
  bool tcp;
  uint32_t connected, done, error;  // output operand positions
};
constexpr Master kTcp{true, 14, 15, 16}, kRtu{false, 13, 14, 15};

int32_t handle(const uint8_t* in) { return Field<int32_t>(in, M_HANDLE); }
void setHandle(uint8_t* in, int32_t h) { SetField<int32_t>(in, M_HANDLE, h); }
uint16_t u16(const uint8_t* in, uint32_t off) { return Field<uint16_t>(in, off); }
void set16(uint8_t* in, uint32_t off, uint16_t v) { SetField<uint16_t>(in, off, v); }

void closeMaster(const Master& m, uint8_t* in) {
  int32_t h = handle(in);
  if (m.tcp) {
    T5Socket_CloseSocket(h);
  } else if (h != -1) {
    // The port belongs to the serial driver: released, never closed.
    T5SerialPort p = h;
    T5Serial_Close(&p);
    T5Serial_Hold(0);
  }
  setHandle(in, -1);
}

bool openRtu(uint8_t* db, const uint16_t* op, uint8_t* in) {
  T5SerialPort p = -1;
  const uint8_t* s = T5VMStr_Record(db, op[kTarget]);
  char settings[256] = {};
  if (s) std::memcpy(settings, s + 2, s[1]);
  T5Serial_Open(&p, settings);
  if (!T5Serial_IsValid(&p)) return false;
  T5Serial_Hold(1);
  setHandle(in, p);
  return true;
}

bool isInt(uint16_t t) { return t == T5C_INT || t == T5C_UINT; }
bool isByte(uint16_t t) { return t == T5C_SINT || t == T5C_USINT; }

// Argument check of a request: 0 or the error code.
uint8_t checkArgs(uint8_t* db, const uint16_t* op) {
  int32_t slave = D(db, op[kSlave]), fc = D(db, op[kFunc]);
  int32_t ra = D(db, op[kRAddr]), rc = D(db, op[kRCount]), wa = D(db, op[kWAddr]), wc = D(db, op[kWCount]);
  uint16_t t = op[kDataType];
  int64_t elems = op[kElems];
  if (slave < 0 || slave > 255) return kErrSlave;
  auto addrOk = [](int32_t a) { return a >= 1 && a <= 65536; };
  auto within = [&](int32_t n, int64_t bound) { return n >= 1 && n <= (elems < bound ? elems : bound); };
  using enum MbFn;
  MbFn fn;
  if (fc < 0 || !MbFn_Of(static_cast<unsigned>(fc), &fn)) return kErrArg;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS:
      if (!addrOk(ra)) return kErrAddr;
      if (t != T5C_BOOL) return kErrType;
      return within(rc, 2000) ? 0 : kErrCount;
    case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
      if (!addrOk(ra)) return kErrAddr;
      if (!isInt(t)) return kErrType;
      return within(rc, 125) ? 0 : kErrCount;
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER:
      if (!addrOk(wa)) return kErrAddr;
      if (MbFn_Bits(fn) ? t != T5C_BOOL : !isInt(t)) return kErrType;
      return wc == 1 && elems >= 1 ? 0 : kErrCount;
    case READ_EXCEPTION_STATUS: case REPORT_SERVER_ID:
      return isByte(t) ? 0 : kErrType;
    case WRITE_MULTIPLE_COILS:
      if (!addrOk(wa)) return kErrAddr;
      if (t != T5C_BOOL) return kErrType;
      return within(wc, 1968) ? 0 : kErrCount;
    case WRITE_MULTIPLE_REGISTERS:
      if (!addrOk(wa)) return kErrAddr;
      if (!isInt(t)) return kErrType;
      return within(wc, 120) ? 0 : kErrCount;
    case READ_WRITE_MULTIPLE_REGISTERS:
      if (!addrOk(ra) || !addrOk(wa)) return kErrAddr;
      if (!isInt(t)) return kErrType;
      return within(wc, 121) && within(rc, 125) ? 0 : kErrCount;
    case DIAGNOSTICS: case MASK_WRITE_REGISTER: case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE:
    case SIXTEEN_SIX_BYTE_VALUES:
      return kErrArg;
  }
  return kErrArg;
}

// Builds the request frame; its length.
uint16_t buildFrame(const Master& m, uint8_t* db, const uint16_t* op, uint8_t* in, const uint8_t* data) {
  uint8_t* f = in + M_FRAME;
  uint16_t at = m.tcp ? 6 : 0;
  uint8_t* q = f + at;
  int32_t fc = D(db, op[kFunc]);
  uint16_t ra = static_cast<uint16_t>(D(db, op[kRAddr]) - 1), wa = static_cast<uint16_t>(D(db, op[kWAddr]) - 1);
  uint16_t rc = static_cast<uint16_t>(D(db, op[kRCount])), wc = static_cast<uint16_t>(D(db, op[kWCount]));
  uint16_t n = 0;
  q[n++] = static_cast<uint8_t>(D(db, op[kSlave]));
  q[n++] = static_cast<uint8_t>(fc);
  auto be = [&](uint16_t v) {
    T5_PutBE16(q + n, v);
    n = static_cast<uint16_t>(n + 2);
  };
  auto regs = [&](uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) be(UTIL_GetWord(data + 2u * i));
  };
  using enum MbFn;
  MbFn fn = DIAGNOSTICS;  // checked before: a code without a name never gets here; nothing follows it
  MbFn_Of(static_cast<unsigned>(fc), &fn);
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
      be(ra);
      be(rc);
      break;
    case WRITE_SINGLE_COIL: be(wa); be(data[0] ? 0xFF00 : 0x0000); break;
    case WRITE_SINGLE_REGISTER: be(wa); regs(1); break;
    case WRITE_MULTIPLE_COILS: {
      be(wa);
      be(wc);
      uint8_t bytes = static_cast<uint8_t>((wc - 1) / 8 + 1);
      q[n++] = bytes;
      std::memset(q + n, 0, bytes);
      for (uint16_t i = 0; i < wc; ++i)
        if (data[i]) q[n + i / 8] = static_cast<uint8_t>(q[n + i / 8] | (1u << (i % 8)));
      n = static_cast<uint16_t>(n + bytes);
      break;
    }
    case WRITE_MULTIPLE_REGISTERS: be(wa); be(wc); q[n++] = static_cast<uint8_t>(2 * wc); regs(wc); break;
    case READ_WRITE_MULTIPLE_REGISTERS:
      be(ra);
      be(rc);
      be(wa);
      be(wc);
      q[n++] = static_cast<uint8_t>(2 * wc);
      regs(wc);
      break;
    case READ_EXCEPTION_STATUS: case DIAGNOSTICS: case REPORT_SERVER_ID: case MASK_WRITE_REGISTER:
    case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE: case SIXTEEN_SIX_BYTE_VALUES:
      break;
  }
  if (!m.tcp) return T5MB_AppendCrc(f, n);
  uint16_t txid = u16(in, M_TXID);
  txid = static_cast<uint16_t>(txid >= kMaxTxid ? 1 : txid + 1);
  set16(in, M_TXID, txid);
  T5_PutBE16(f, txid);
  T5_PutBE16(f + 2, 0);
  T5_PutBE16(f + 4, n);
  return static_cast<uint16_t>(n + 6);
}

void finish(uint8_t* in, uint8_t err) {
  in[M_ERR] = err;
  in[M_DONEF] = 1;
  in[M_STATE] = kReady;
}

// Checks and copies a complete answer (from its unit byte, check bytes excluded).
uint8_t parse(uint8_t* db, const uint16_t* op, const uint8_t* a, uint16_t len) {
  int32_t fc = D(db, op[kFunc]);
  uint16_t t = op[kDataType];
  uint32_t elems = op[kElems];
  if (len < 2) return kErrSize;
  if (a[1] & 0x80) return len >= 3 ? a[2] : kErrArg;
  if (a[1] != static_cast<uint8_t>(fc)) return kErrArg;
  uint8_t* data = Array(db, t, op[kData], elems ? elems : 1);
  if (!data) return kErrType;
  uint32_t bytes = len >= 3 ? a[2] : 0;
  using enum MbFn;
  MbFn fn;
  if (fc < 0 || !MbFn_Of(static_cast<unsigned>(fc), &fn)) return kErrArg;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: {
      if (t != T5C_BOOL) return kErrType;
      uint32_t rc = static_cast<uint32_t>(D(db, op[kRCount]));
      if (bytes != (rc + 7) / 8 || rc > elems || 3 + bytes > len) return kErrSize;
      for (uint32_t i = 0; i < rc; ++i) data[i] = (a[3 + i / 8] >> (i % 8)) & 1;
      return 0;
    }
    case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: case READ_WRITE_MULTIPLE_REGISTERS: {
      if (!isInt(t)) return kErrType;
      // Exactly the registers asked for: fewer would leave DATA stale as if
      // read, more would overwrite DATA past the count.
      uint32_t rc = static_cast<uint32_t>(D(db, op[kRCount]));
      if (bytes < 2 || bytes != 2 * rc || bytes > 2 * elems || 3 + bytes > len) return kErrSize;
      for (uint32_t i = 0; i < bytes / 2; ++i) UTIL_PutWord(data + 2 * i, T5_GetBE16(a + 3 + 2 * i));
      return 0;
    }
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS:
      return 0;
    case READ_EXCEPTION_STATUS:
      if (!isByte(t)) return kErrType;
      data[0] = static_cast<uint8_t>(bytes);
      return 0;
    case REPORT_SERVER_ID:
      if (!isByte(t)) return kErrType;
      if (bytes < 2 || bytes > elems || 3 + bytes > len) return kErrSize;
      std::memcpy(data, a + 3, bytes);
      return 0;
    case DIAGNOSTICS: case MASK_WRITE_REGISTER: case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE:
    case SIXTEEN_SIX_BYTE_VALUES:
      return kErrArg;
  }
  return kErrArg;
}

// RTU answer length from its first three bytes; 0 for an unknown function.
uint16_t rtuLength(const uint8_t* a) {
  if (a[1] & 0x80) return 5;
  using enum MbFn;
  MbFn fn;
  if (!MbFn_Of(a[1], &fn)) return 0;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
    case REPORT_SERVER_ID: case READ_WRITE_MULTIPLE_REGISTERS:
      return static_cast<uint16_t>(a[2] + 5);
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS:
      return 8;
    case READ_EXCEPTION_STATUS: return 5;
    case DIAGNOSTICS: case MASK_WRITE_REGISTER: case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE:
    case SIXTEEN_SIX_BYTE_VALUES:
      return 0;
  }
  return 0;
}

void afterSent(const Master& m, uint8_t* db, const uint16_t* op, uint8_t* in) {
  SetField<uint32_t>(in, M_SENDTIME, Now(db));
  set16(in, M_DONE, 0);
  set16(in, M_WANT, 0);
  if (!m.tcp) {
    T5SerialPort p = handle(in);
    uint8_t junk[64];
    while (T5Serial_Receive(&p, sizeof junk, junk) > 0) {
    }
    if (D(db, op[kSlave]) == 0) return finish(in, 0);
  }
  in[M_STATE] = kWaiting;
}

void sendRest(const Master& m, uint8_t* db, const uint16_t* op, uint8_t* in) {
  uint16_t flen = u16(in, M_FLEN), done = u16(in, M_DONE);
  uint8_t* f = in + M_FRAME;
  uint16_t n;
  if (m.tcp) {
    uint8_t failed = 0;
    n = T5Socket_Send(handle(in), static_cast<uint16_t>(flen - done), f + done, &failed);
    if (failed) {
      closeMaster(m, in);
      in[M_ERR] = kErrComm;
      in[M_STATE] = kClosed;
      return;
    }
  } else {
    T5SerialPort p = handle(in);
    n = T5Serial_Send(&p, static_cast<uint16_t>(flen - done), f + done);
  }
  done = static_cast<uint16_t>(done + n);
  set16(in, M_DONE, done);
  if (done >= flen) afterSent(m, db, op, in);
  else in[M_STATE] = kSending;
}

// Drops what the server sent while no request was out (a late or second
// answer, one to a request never sent): none of it answers the request
// about to go, even with its transaction identifier. False when the
// connection has failed.
bool dropUnread(uint8_t* in) {
  uint8_t junk[64], failed = 0;
  for (int i = 0; i < kPassedOverPerCycle; ++i) {
    if (T5Socket_Receive(handle(in), sizeof junk, junk, &failed) == 0) break;
  }
  return !failed;
}

// Starts the connection to the target and port operands: state 1 or 2, or
// error 130 when it cannot be started.
void connectTcp(uint8_t* db, const uint16_t* op, uint8_t* in) {
  const uint8_t* s = T5VMStr_Record(db, op[kTarget]);
  char ip[256] = {};
  if (s) std::memcpy(ip, s + 2, s[1]);
  int32_t sock = -1;
  uint8_t pending = 0;
  if (T5Socket_CreateConnectedSocket(ip, static_cast<uint16_t>(D(db, op[13])), &sock, &pending) != 0) {
    in[M_ERR] = kErrComm;
  } else {
    setHandle(in, sock);
    in[M_STATE] = pending ? kConnecting : kReady;
  }
}

// A new connection in place of one whose byte stream is out of step.
void restartTcp(uint8_t* db, const uint16_t* op, uint8_t* in) {
  closeMaster(kTcp, in);
  in[M_STATE] = kClosed;
  connectTcp(db, op, in);
}

void receive(const Master& m, uint8_t* db, const uint16_t* op, uint8_t* in) {
  uint8_t* f = in + M_FRAME;
  uint16_t done = u16(in, M_DONE);
  int passedOver = 0;
  for (;;) {
    uint16_t want = u16(in, M_WANT);
    uint16_t target = want ? want : (m.tcp ? 6 : 3);
    uint16_t n;
    if (m.tcp) {
      uint8_t failed = 0;
      n = T5Socket_Receive(handle(in), static_cast<uint16_t>(target - done), f + done, &failed);
      if (failed) {
        closeMaster(m, in);
        in[M_ERR] = kErrComm;
        in[M_STATE] = kClosed;
        return;
      }
    } else {
      T5SerialPort p = handle(in);
      n = T5Serial_Receive(&p, static_cast<uint16_t>(target - done), f + done);
    }
    if (n == 0) break;
    done = static_cast<uint16_t>(done + n);
    if (done < target) continue;
    if (!want) {
      uint16_t total;
      if (m.tcp) {
        uint16_t len = T5_GetBE16(f + 4);
        // A header announcing more than the frame holds, or less than a
        // unit and a function, is refused; the bytes after it cannot be
        // told from the next answer, so the connection starts anew.
        if (len < 2 || len + 6u > kMFrame) {
          finish(in, kErrSize);
          return restartTcp(db, op, in);
        }
        total = static_cast<uint16_t>(len + 6);
      } else {
        total = rtuLength(f);
        if (!total) return finish(in, kErrArg);
      }
      set16(in, M_WANT, total);
      continue;
    }
    if (m.tcp) {
      if (T5_GetBE16(f) != u16(in, M_TXID)) {
        done = 0;
        set16(in, M_WANT, 0);
        // A server that sends answers to other requests without end is
        // read on in the next cycle: this one goes on.
        if (++passedOver >= kPassedOverPerCycle) {
          in[M_FLOOD] = 1;
          break;
        }
        continue;
      }
      return finish(in, parse(db, op, f + 6, static_cast<uint16_t>(done - 6)));
    }
    uint16_t crc = T5Tools_Crc16(f, static_cast<uint16_t>(done - 2));
    if (f[done - 2] != (crc & 0xFF) || f[done - 1] != (crc >> 8)) return finish(in, kErrCrc);
    if (f[0] != static_cast<uint8_t>(D(db, op[kSlave]))) {
      // Another station's answer (a late one, to an earlier request) is not
      // this request's: passed over, the wait goes on.
      done = 0;
      set16(in, M_WANT, 0);
      if (++passedOver >= kPassedOverPerCycle) break;
      continue;
    }
    return finish(in, parse(db, op, f, static_cast<uint16_t>(done - 2)));
  }
  set16(in, M_DONE, done);
}

uint32_t master(const Master& m, uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, uint32_t id) {
  if (!in || (cmd != kRun && cmd != kInitInstance && cmd != kExitInstance && cmd != kHotRestart))
    return Describe(cmd, id, kMasterSize, true);
  switch (cmd) {
    case kInitInstance:
      std::memset(in, 0, kMasterSize);
      setHandle(in, -1);
      return 0;
    case kExitInstance:
      closeMaster(m, in);
      in[M_STATE] = kClosed;
      return 0;
    case kHotRestart: {
      if (db && (UTIL_GetDword(Status(db) + T5ST_FLAGS2) & T5FLAG2_NOEDGE)) return 0;
      uint8_t was = in[M_STATE];
      if (!m.tcp && handle(in) != -1) T5Serial_Hold(0);
      setHandle(in, -1);
      in[M_STATE] = kClosed;
      if (!m.tcp && was != kClosed) {
        // The RTU port is taken again (its operands are not known here:
        // the programming port the runtime serves).
        T5SerialPort p = -1;
        T5Serial_Open(&p, "");
        if (T5Serial_IsValid(&p)) {
          T5Serial_Hold(1);
          setHandle(in, p);
          in[M_STATE] = kReady;
        } else {
          in[M_ERR] = kErrComm;
        }
      }
      return 0;
    }
    default: break;
  }
  const bool connect = B(db, op[kConnect]), request = B(db, op[kRequest]);
  const bool connectEdge = connect && !in[M_PREVC], requestEdge = request && !in[M_PREVR];
  if (!connect) {
    if (in[M_STATE] != kClosed) {
      closeMaster(m, in);
      in[M_ERR] = 0;
      in[M_STATE] = kClosed;
    }
    in[M_DONEF] = 0;
  }
  switch (in[M_STATE]) {
    case kClosed:
      if (!connectEdge) break;
      in[M_ERR] = 0;
      if (m.tcp) {
        connectTcp(db, op, in);
      } else if (openRtu(db, op, in)) {
        in[M_STATE] = kReady;
      } else {
        in[M_ERR] = kErrComm;
      }
      break;
    case kConnecting: {
      uint8_t failed = 0;
      if (T5Socket_CheckPendingConnect(handle(in), &failed) == 0) {
        in[M_STATE] = kReady;
      } else if (failed) {
        closeMaster(m, in);
        in[M_ERR] = kErrComm;
        in[M_STATE] = kClosed;
      }
      break;
    }
    case kReady: {
      if (!requestEdge) break;
      in[M_DONEF] = 0;
      uint8_t err = checkArgs(db, op);
      const uint8_t* data = err ? nullptr : Array(db, op[kDataType], op[kData], op[kElems] ? op[kElems] : 1);
      if (!err && !data) err = kErrType;
      in[M_ERR] = err;
      if (err) break;
      set16(in, M_EXPECT, static_cast<uint16_t>(D(db, op[kRCount])));
      set16(in, M_FLEN, buildFrame(m, db, op, in, data));
      set16(in, M_DONE, 0);
      in[M_FLOOD] = 0;
      if (m.tcp && !dropUnread(in)) {
        closeMaster(m, in);
        in[M_ERR] = kErrComm;
        in[M_STATE] = kClosed;
        break;
      }
      // The time-out runs from here: a request that cannot go out ends too.
      SetField<uint32_t>(in, M_SENDTIME, Now(db));
      sendRest(m, db, op, in);
      break;
    }
    case kSending:
      if (Elapsed(Now(db), Field<uint32_t>(in, M_SENDTIME)) > T(db, op[kTimeout])) {
        finish(in, kErrTimeout);
        // Part of the request went out: the next one goes on a new connection.
        if (m.tcp && u16(in, M_DONE) > 0) restartTcp(db, op, in);
        break;
      }
      sendRest(m, db, op, in);
      break;
    case kWaiting:
      if (Elapsed(Now(db), Field<uint32_t>(in, M_SENDTIME)) > T(db, op[kTimeout])) {
        finish(in, kErrTimeout);
        // Part of an answer came: its rest would be read as the head of
        // the next answer, so the connection starts anew. So it does after
        // a flood: what the connection still holds was sent before the
        // next request and can be no answer to it.
        if (m.tcp && (u16(in, M_DONE) > 0 || in[M_FLOOD])) restartTcp(db, op, in);
        break;
      }
      receive(m, db, op, in);
      break;
    default:
      in[M_STATE] = kClosed;
      break;
  }
  PutB(db, op[m.connected], in[M_STATE] >= kReady);
  PutB(db, op[m.done], in[M_DONEF] && in[M_ERR] == 0);
  PutD(db, op[m.error], in[M_ERR]);
  in[M_PREVC] = connect;
  in[M_PREVR] = request;
  return 0;
}

// ---- slave blocks on a TCP port of their own ----

// The block's communication server is kept beside the database: the
// instance holds its token (pool index + 1) and the open flag.
constexpr uint32_t S_TOKEN = 0, S_OPEN = 4, kSlaveSize = 8;
constexpr int kPool = 16;
T5CommServer g_pool[kPool];
bool g_used[kPool];

T5CommServer* server(const uint8_t* in) {
  uint32_t t = Field<uint32_t>(in, S_TOKEN);
  return t >= 1 && t <= kPool && g_used[t - 1] ? &g_pool[t - 1] : nullptr;
}

void closeSlave(uint8_t* in) {
  uint32_t t = Field<uint32_t>(in, S_TOKEN);
  if (T5CommServer* cs = server(in)) {
    T5CS_Close(cs);
    g_used[t - 1] = false;
  }
  std::memset(in, 0, kSlaveSize);
}

uint32_t slaveTcp(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, bool ex) {
  const uint32_t id = ex ? 57 : 53;
  if (!in || (cmd != kRun && cmd != kInitInstance && cmd != kExitInstance && cmd != kHotRestart))
    return Describe(cmd, id, kSlaveSize, true);
  if (cmd == kExitInstance) {
    closeSlave(in);
    return 0;
  }
  if (cmd == kInitInstance) {
    std::memset(in, 0, kSlaveSize);
    return 0;
  }
  if (cmd == kHotRestart) {
    if (db && (UTIL_GetDword(Status(db) + T5ST_FLAGS2) & T5FLAG2_NOEDGE)) return 0;
    closeSlave(in);
    return 0;
  }
  const bool enable = B(db, op[0]);
  const uint32_t listening = ex ? 4 : 2;
  if (enable && !in[S_OPEN]) {
    int k = 0;
    while (k < kPool && g_used[k]) ++k;
    if (k < kPool) {
      T5CommServer* cs = &g_pool[k];
      T5CS_Open(cs, T5CsSettings{static_cast<uint16_t>(D(db, op[1])), 0, nullptr});
      // The runtime's own server answers discovery: this one does not.
      if (cs->udp != T5_INVSOCKET) T5Socket_CloseSocket(cs->udp);
      cs->udp = T5_INVSOCKET;
      if (cs->listener != T5_INVSOCKET) {
        g_used[k] = true;
        SetField<uint32_t>(in, S_TOKEN, static_cast<uint32_t>(k + 1));
        in[S_OPEN] = 1;
      } else {
        T5CS_Close(cs);
      }
    }
  } else if (enable) {
    if (T5CommServer* cs = server(in)) {
      T5CS_Activate(cs);
      uint16_t slot = 0;
      uint16_t kind = T5CS_GetQuestion(cs, &slot);
      // Every held question is released, whatever its kind (0 included).
      if (slot) {
        if (kind == T5CSRQ_MODBUSTCP) {
          const uint8_t* q = T5CS_GetRequestFrame(cs, slot);
          uint8_t* a = T5CS_GetAnswerFrameBuffer(cs, slot);
          uint16_t n = T5CS_GetRequestLength(cs, slot);
          uint16_t len = 0;
          if (q && a) {
            if (ex) {
              const uint8_t* s = T5VMStr_Record(db, op[3]);
              char name[256] = {};
              if (s) std::memcpy(name, s + 2, s[1]);
              len = T5MB_ServeExID(db, q, n, a, 1, static_cast<uint16_t>(D(db, op[2])), name);
            } else {
              len = T5MB_ServeEx(db, q, n, a, 1, 0);
            }
          }
          if (len) T5CS_SendAnswerFrame(cs, slot, len);
        }
        T5CS_ReleaseQuestion(cs, slot);
      }
    }
  } else if (in[S_OPEN]) {
    closeSlave(in);
  }
  PutB(db, op[listening], in[S_OPEN] != 0);
  return 0;
}

}  // namespace

uint32_t T5stfb_MBMASTERTCP(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return master(kTcp, cmd, db, in, op, 50);
}
uint32_t T5stfb_MBMASTERRTU(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return master(kRtu, cmd, db, in, op, 51);
}
uint32_t T5stfb_MBSLAVETCP(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return slaveTcp(cmd, db, in, op, false);
}
uint32_t T5stfb_MBSLAVETCPEX(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return slaveTcp(cmd, db, in, op, true);
}

void T5MBFb_ResetState() {
  for (int k = 0; k < kPool; ++k)
    if (g_used[k]) T5CS_Close(&g_pool[k]);
  std::memset(g_used, 0, sizeof g_used);
}
