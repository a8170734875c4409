// Runtime Modbus client transports (TCP, UDP, serial RTU and ASCII) and the
// request frames and answer checks. Nothing blocks: each call does what the
// socket or port takes now and the state machine resumes on the next cycle.
#include <cstring>

#include "core/base/modbus_fn.h"
#include "iec/t5_tools.h"
#include "iec/target/t5_bytes.h"
#include "iec/target/t5_serial.h"
#include "iec/target/t5_socket.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/mb/t5_mbrec.h"

using namespace t5mb;

namespace {

constexpr uint32_t kAsciiMode = 0x80000000u, kAsciiHigh = 0x40000000u, kAsciiSentHigh = 0x20000000u;
constexpr uint16_t kMaxTxid = 2000;
constexpr uint16_t kStaleReads = 32;
// Run-time mark in the connection's flags: more headers or answers to other
// requests came in one call than any server sends for one request.
constexpr uint16_t kFlooded = 0x4000;

int32_t sockOf(const uint8_t* c) { return static_cast<int32_t>(w32(c, C_SOCK)); }
void setSock(uint8_t* c, int32_t s) { p32(c, C_SOCK, static_cast<uint32_t>(s)); }
T5SerialPort portOf(const uint8_t* c) { return static_cast<T5SerialPort>(w32(c, C_PORTFD)); }
void setPort(uint8_t* c, T5SerialPort p) { p32(c, C_PORTFD, static_cast<uint32_t>(p)); }
bool isUdp(const uint8_t* c) { return std::strncmp(Text(c), "UDP:", 4) == 0; }
bool isSerial(const uint8_t* c) { return !isUdp(c) && c[C_SERIAL]; }
uint8_t* frame(uint8_t* c) { return c + C_FRAMEBUF; }

void fail(uint8_t* c, uint16_t state) {
  T5Socket_CloseSocket(sockOf(c));
  setSock(c, T5_INVSOCKET);
  p16(c, C_ERROR, T5MBERR_COMM);
  p16(c, C_STATE, state);
}

const char kHex[] = "0123456789ABCDEF";
uint8_t hexValue(uint8_t ch) {
  if (ch >= '0' && ch <= '9') return static_cast<uint8_t>(ch - '0');
  if (ch >= 'A' && ch <= 'F') return static_cast<uint8_t>(ch - 'A' + 10);
  if (ch >= 'a' && ch <= 'f') return static_cast<uint8_t>(ch - 'a' + 10);
  return 255;
}

// ---- ASCII layer over the serial port ----

int serialAscOpen(T5SerialPort* p, const char* settings, uint32_t* state) {
  T5Serial_Initialize(p);
  bool ascii = std::strncmp(settings, "ASCII:", 6) == 0;
  *state = ascii ? kAsciiMode : 0;
  T5Serial_Open(p, ascii ? settings + 6 : settings);
  if (!T5Serial_IsValid(p)) return 0;
  T5Serial_Hold(1);
  return 1;
}

void serialAscClose(T5SerialPort* p, uint32_t* state) {
  *state = 0;
  if (!T5Serial_IsValid(p)) return;
  T5Serial_Close(p);
  T5Serial_Hold(0);
}

void serialAscFlush(T5SerialPort* p, uint32_t* state) {
  uint8_t junk[64];
  while (T5Serial_Receive(p, sizeof junk, junk) > 0) {
  }
  *state &= kAsciiMode;
}

// Sends the frame (RTU form, CRC last) from position `done`; the new
// position. In ASCII mode: ':' (at the start), the body in hexadecimal, the
// LRC, CR LF; the LRC stands for frame position n - 2, CR LF for n - 1.
uint16_t serialAscSend(T5SerialPort* p, const uint8_t* f, uint16_t n, uint16_t done, uint32_t* state) {
  if (!(*state & kAsciiMode) || n < 2) {
    return static_cast<uint16_t>(done + T5Serial_Send(p, static_cast<uint16_t>(n - done), f + done));
  }
  auto put = [&](uint8_t ch) { return T5Serial_Send(p, 1, &ch) == 1; };
  uint16_t body = static_cast<uint16_t>(n - 2);
  if (done == 0 && !(*state & kAsciiSentHigh) && !put(':')) return done;
  while (done < n) {
    uint8_t byte;
    if (done < body) {
      byte = f[done];
    } else if (done == body) {
      uint8_t sum = 0;
      for (uint16_t i = 0; i < body; ++i) sum = static_cast<uint8_t>(sum + f[i]);
      byte = static_cast<uint8_t>(-sum);
    } else {
      // CR then LF; the mark says CR went out.
      if (!(*state & kAsciiSentHigh)) {
        if (!put('\r')) return done;
        *state |= kAsciiSentHigh;
      }
      if (!put('\n')) return done;
      *state &= ~kAsciiSentHigh;
      return n;
    }
    if (!(*state & kAsciiSentHigh)) {
      if (!put(static_cast<uint8_t>(kHex[byte >> 4]))) return done;
      *state |= kAsciiSentHigh;
    }
    if (!put(static_cast<uint8_t>(kHex[byte & 0x0F]))) return done;
    *state &= ~kAsciiSentHigh;
    ++done;
  }
  return done;
}

// Up to n bytes; in ASCII mode pairs of hexadecimal digits (either case),
// every other character skipped, a lone high digit kept for the next call.
uint16_t serialAscReceive(T5SerialPort* p, uint16_t n, uint8_t* buf, uint32_t* state) {
  if (!(*state & kAsciiMode)) return T5Serial_Receive(p, n, buf);
  uint16_t got = 0;
  uint8_t ch;
  while (got < n && T5Serial_Receive(p, 1, &ch) == 1) {
    uint8_t v = hexValue(ch);
    if (v == 255) continue;
    if (*state & kAsciiHigh) {
      buf[got++] = static_cast<uint8_t>((*state & 0x0F) << 4 | v);
      *state &= ~(kAsciiHigh | 0x0Fu);
    } else {
      *state = (*state & ~0x0Fu) | kAsciiHigh | v;
    }
  }
  return got;
}

// Total length of a serial answer from its first three bytes (0: unknown).
uint16_t serialAnswerLength(const uint8_t* f, bool ascii) {
  uint8_t fc = f[1];
  uint16_t tail = ascii ? 1 : 2;
  if (fc & 0x80) return static_cast<uint16_t>(3 + tail);
  MbFn fn;
  if (!MbFn_Of(fc, &fn)) return 0;
  // A write echoes address and count or value; a read counts its bytes.
  switch (MbFn_Info(fn).access) {
    case MB_WRITE: return static_cast<uint16_t>(6 + tail);
    case MB_READ: return static_cast<uint16_t>(f[2] + 3 + tail);
    case MB_NONE:
    case MB_READ_WRITE: return 0;
  }
  return 0;
}

uint32_t asciiState(const uint8_t* c) { return w32(c, C_ASCII); }

bool isTcp(const uint8_t* c) { return !(w16(c, C_FLAGS) & T5MBF_UDP) && !c[C_SERIAL]; }

// Whether the time-out of the exchange has passed since its send time.
bool expired(const uint8_t* c, uint32_t now) {
  constexpr uint32_t kDay = 86400000u;
  return (now - w32(c, C_SENDTIME) + kDay) % kDay >= w32(c, C_TIMEOUT);
}

// A new connection in place of one whose byte stream is out of step.
void restartTcp(uint8_t* c) {
  T5Socket_CloseSocket(sockOf(c));
  int32_t s = T5_INVSOCKET;
  uint8_t pending = 0;
  if (T5Socket_CreateConnectedSocket(Text(c), w16(c, C_PORT), &s, &pending) != 0) s = T5_INVSOCKET;
  setSock(c, s);
}

}  // namespace

namespace t5mb {

void Comm_Open(uint8_t* c) {
  // The error stays until the connection is made.
  p16(c, C_DONE, 0);
  if (isUdp(c)) {
    p16(c, C_FLAGS, static_cast<uint16_t>(w16(c, C_FLAGS) | T5MBF_UDP));
    int32_t s = T5_INVSOCKET;
    if (T5Socket_UdpCreate(0, &s) != 0 || s == T5_INVSOCKET) return fail(c, T5MB_ERROR);
    setSock(c, s);
    T5Socket_UdpAddrMake(c + C_UDPADDR, Text(c) + 4, w16(c, C_PORT));
    p16(c, C_ERROR, 0);
    p16(c, C_STATE, T5MB_IDLE);
    return;
  }
  if (c[C_SERIAL]) {
    T5SerialPort port = -1;
    uint32_t st = 0;
    int ok = serialAscOpen(&port, Text(c), &st);
    setPort(c, port);
    p32(c, C_ASCII, st);
    if (!ok) {
      p16(c, C_ERROR, T5MBERR_COMM);
      p16(c, C_STATE, T5MB_ERROR);
      return;
    }
    p16(c, C_ERROR, 0);
    p16(c, C_STATE, T5MB_IDLE);
    return;
  }
  int32_t s = T5_INVSOCKET;
  uint8_t pending = 0;
  if (T5Socket_CreateConnectedSocket(Text(c), w16(c, C_PORT), &s, &pending) != 0) return fail(c, T5MB_ERROR);
  setSock(c, s);
  if (!pending) p16(c, C_ERROR, 0);
  p16(c, C_STATE, pending ? T5MB_CONNECTING : T5MB_IDLE);
}

void Comm_CheckPendingConnect(uint8_t* c) {
  if (isUdp(c) || c[C_SERIAL]) return;
  uint8_t failed = 0;
  if (T5Socket_CheckPendingConnect(sockOf(c), &failed) == 0) {
    p16(c, C_STATE, T5MB_IDLE);
    p16(c, C_ERROR, 0);
  } else if (failed) {
    fail(c, T5MB_ERROR);
  }
}

void Comm_Close(uint8_t* c) {
  if (c[C_SERIAL] && !(w16(c, C_FLAGS) & T5MBF_UDP)) {
    T5SerialPort port = portOf(c);
    uint32_t st = asciiState(c);
    serialAscClose(&port, &st);
    setPort(c, port);
    p32(c, C_ASCII, st);
    return;
  }
  T5Socket_CloseSocket(sockOf(c));
  setSock(c, T5_INVSOCKET);
}

void Comm_Send(uint8_t* c) {
  uint16_t flen = w16(c, C_FLEN), done = w16(c, C_DONE);
  uint8_t* f = frame(c);
  if (w16(c, C_FLAGS) & T5MBF_UDP) {
    int32_t s = sockOf(c);
    if (s == T5_INVSOCKET || flen == 0) return;
    uint8_t junk[32], from[T5_ADDR_SIZE];
    for (int i = 0; i < kStaleReads && T5Socket_UdpRecvFrom(s, junk, sizeof junk, from) > 0; ++i) {
    }
    if (T5Socket_UdpSendTo(s, c + C_UDPADDR, f, flen) == 0) p16(c, C_STATE, T5MB_SENT);
    return;
  }
  if (c[C_SERIAL]) {
    T5SerialPort port = portOf(c);
    if (!T5Serial_IsValid(&port)) return;
    uint32_t st = asciiState(c);
    if (done == 0) serialAscFlush(&port, &st);
    done = serialAscSend(&port, f, flen, done, &st);
    p32(c, C_ASCII, st);
    p16(c, C_DONE, done);
    if (done >= flen) p16(c, C_STATE, T5MB_SENT);
    return;
  }
  int32_t s = sockOf(c);
  if (s == T5_INVSOCKET) return fail(c, T5MB_ERROR);  // a new connection could not be started
  uint8_t failed = 0;
  if (done == 0) {
    uint8_t junk[32];
    for (int i = 0; i < kStaleReads; ++i) {
      if (T5Socket_Receive(s, sizeof junk, junk, &failed) == 0) break;
    }
    if (failed) return fail(c, T5MB_ERROR);
  }
  uint16_t n = T5Socket_Send(s, static_cast<uint16_t>(flen - done), f + done, &failed);
  if (failed) return fail(c, T5MB_ERROR);
  done = static_cast<uint16_t>(done + n);
  p16(c, C_DONE, done);
  if (done >= flen) p16(c, C_STATE, T5MB_SENT);
}

bool Comm_SendExpired(uint8_t* c, uint32_t now) {
  if (!expired(c, now)) return false;
  // Part of the request went out: the next one goes on a new connection.
  // Nothing out (a connect still pending, a server that reads nothing):
  // the connection stays.
  if (isTcp(c) && w16(c, C_DONE) > 0) restartTcp(c);
  p16(c, C_ERROR, T5MBERR_TIMEOUT);
  p16(c, C_STATE, T5MB_ANSWERED);
  return true;
}

void Comm_Receive(uint8_t* c, uint32_t now) {
  if (expired(c, now)) {
    // Part of an answer came: its rest would be read as the head of the
    // next answer, so the next request goes out on a new connection. So it
    // does after a flood: what the connection still holds was sent before
    // the next request and can be no answer to it.
    if (isTcp(c) && (w16(c, C_DONE) > 0 || (w16(c, C_FLAGS) & kFlooded))) restartTcp(c);
    p16(c, C_ERROR, T5MBERR_TIMEOUT);
    p16(c, C_STATE, T5MB_ANSWERED);
    return;
  }
  uint8_t* f = frame(c);
  uint16_t done = w16(c, C_DONE);
  if (w16(c, C_FLAGS) & T5MBF_UDP) {
    // Each datagram is a whole answer; one to an earlier request (late,
    // after its time-out) is dropped and the wait goes on.
    uint8_t from[T5_ADDR_SIZE];
    for (int i = 0; i < kStaleReads; ++i) {
      uint16_t n = T5Socket_UdpRecvFrom(sockOf(c), f, kFrame, from);
      if (n == 0) return;
      if (n < 6 || T5_GetBE16(f) != w16(c, C_TXID)) continue;
      p16(c, C_DONE, n);
      p16(c, C_STATE, T5MB_ANSWERED);
      return;
    }
    return;
  }
  if (c[C_SERIAL]) {
    T5SerialPort port = portOf(c);
    uint32_t st = asciiState(c);
    bool ascii = (st & kAsciiMode) != 0;
    c[C_LRC] = ascii ? 1 : 0;
    for (;;) {
      uint16_t want = w16(c, C_WANT);
      uint16_t target = want ? want : 3;
      uint16_t n = serialAscReceive(&port, static_cast<uint16_t>(target - done), f + done, &st);
      p32(c, C_ASCII, st);
      if (n == 0) break;
      done = static_cast<uint16_t>(done + n);
      if (done < target) continue;
      if (!want) {
        uint16_t total = serialAnswerLength(f, ascii);
        if (total == 0) {
          done = 0;  // an unknown function: the next head is read anew
          continue;
        }
        p16(c, C_WANT, total);
        if (done < total) continue;
      }
      p16(c, C_DONE, done);
      p16(c, C_STATE, T5MB_ANSWERED);
      return;
    }
    p16(c, C_DONE, done);
    return;
  }
  int32_t s = sockOf(c);
  uint8_t failed = 0;
  // Headers and answers passed over are bounded a call: a server that sends
  // them without end is read on in the next pass, and the time-out counts.
  int passedOver = 0;
  for (;;) {
    uint16_t want = w16(c, C_WANT);
    uint16_t target = want ? want : 6;
    uint16_t n = T5Socket_Receive(s, static_cast<uint16_t>(target - done), f + done, &failed);
    if (failed) return fail(c, T5MB_ERROR);
    if (n == 0) break;
    done = static_cast<uint16_t>(done + n);
    if (done < target) continue;
    if (!want) {
      uint16_t len = T5_GetBE16(f + 4);
      if (len < 1 || len > 256) {
        done = 0;  // a header announcing too much is dropped
        if (++passedOver >= kStaleReads) {
          p16(c, C_FLAGS, static_cast<uint16_t>(w16(c, C_FLAGS) | kFlooded));
          break;
        }
        continue;
      }
      p16(c, C_WANT, static_cast<uint16_t>(len + 6));
      continue;
    }
    if (T5_GetBE16(f) != w16(c, C_TXID)) {
      // A stale answer: reading starts over.
      done = 0;
      p16(c, C_WANT, 0);
      if (++passedOver >= kStaleReads) {
        p16(c, C_FLAGS, static_cast<uint16_t>(w16(c, C_FLAGS) | kFlooded));
        break;
      }
      continue;
    }
    p16(c, C_DONE, done);
    p16(c, C_STATE, T5MB_ANSWERED);
    return;
  }
  p16(c, C_DONE, done);
}

void Fram_Build(uint8_t* c, uint8_t* b, uint8_t* r) {
  uint8_t* f = frame(c);
  bool serial = isSerial(c);
  uint16_t txid = w16(c, C_TXID);
  txid = static_cast<uint16_t>(txid >= kMaxTxid ? 1 : txid + 1);
  p16(c, C_TXID, txid);
  uint16_t at = serial ? 0 : 6;
  uint16_t fc = w16(r, R_FC), addr = w16(r, R_ADDR), count = w16(r, R_COUNT);
  const uint8_t* data = Data(b, r);
  uint16_t dlen = w16(r, R_DLEN);
  uint8_t* q = f + at;
  uint16_t n = 0;
  q[n++] = static_cast<uint8_t>(w16(r, R_SLAVE));
  q[n++] = static_cast<uint8_t>(fc);
  using enum MbFn;
  MbFn fn = DIAGNOSTICS;  // a code without a name sends no body
  MbFn_Of(fc, &fn);
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
      T5_PutBE16(q + n, addr);
      T5_PutBE16(q + n + 2, count);
      n = static_cast<uint16_t>(n + 4);
      break;
    case WRITE_SINGLE_COIL:
      T5_PutBE16(q + n, addr);
      q[n + 2] = (dlen && (data[0] & 1)) ? 0xFF : 0x00;
      q[n + 3] = 0;
      n = static_cast<uint16_t>(n + 4);
      break;
    case WRITE_SINGLE_REGISTER:
      T5_PutBE16(q + n, addr);
      T5_PutBE16(q + n + 2, dlen >= 2 ? w16(data, 0) : 0);
      n = static_cast<uint16_t>(n + 4);
      break;
    case WRITE_MULTIPLE_COILS: {
      // The build leaves requests that would not fit unattached; the
      // copies stay inside the data and the frame all the same.
      uint32_t bytes = (count + 7u) / 8u;
      uint32_t room = kFrame - at - n - 5u - 2u;
      if (bytes > room) bytes = room;
      T5_PutBE16(q + n, addr);
      T5_PutBE16(q + n + 2, count);
      q[n + 4] = static_cast<uint8_t>(bytes);
      std::memset(q + n + 5, 0, bytes);
      std::memcpy(q + n + 5, data, bytes < dlen ? bytes : dlen);
      n = static_cast<uint16_t>(n + 5 + bytes);
      break;
    }
    case WRITE_MULTIPLE_REGISTERS: {
      uint32_t regs = count, room = (kFrame - at - n - 5u - 2u) / 2u;
      if (regs > room) regs = room;
      T5_PutBE16(q + n, addr);
      T5_PutBE16(q + n + 2, count);
      q[n + 4] = static_cast<uint8_t>(2 * regs);
      for (uint32_t i = 0; i < regs; ++i) T5_PutBE16(q + n + 5 + 2 * i, 2 * i + 2 <= dlen ? w16(data, 2 * i) : 0);
      n = static_cast<uint16_t>(n + 5 + 2 * regs);
      break;
    }
    case SIXTEEN_SIX_BYTE_VALUES:
      T5_PutBE16(q + n, addr);
      q[n + 2] = 0xFF;
      q[n + 3] = 0x01;
      q[n + 4] = 0x00;
      n = static_cast<uint16_t>(n + 5);
      break;
    case READ_EXCEPTION_STATUS: case DIAGNOSTICS: case REPORT_SERVER_ID: case MASK_WRITE_REGISTER:
    case READ_WRITE_MULTIPLE_REGISTERS: case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE:
      break;
  }
  if (serial) {
    n = T5MB_AppendCrc(f, n);
  } else {
    T5_PutBE16(f, txid);
    T5_PutBE16(f + 2, 0);
    T5_PutBE16(f + 4, n);
    n = static_cast<uint16_t>(n + 6);
  }
  p16(c, C_FLEN, n);
  p16(c, C_DONE, 0);
  p16(c, C_WANT, 0);
  p16(c, C_FLAGS, static_cast<uint16_t>(w16(c, C_FLAGS) & ~kFlooded));
  p16(c, C_ERROR, 0);
  c[C_LRC] = 0;
  p32(c, C_TIMEOUT, w16(r, R_TIMEOUT));
}

void Fram_Extract(uint8_t* c, uint8_t* b, uint8_t* r) {
  uint32_t date = 0, time = 0;
  Stamp(&date, &time);
  p32(r, R_ADATE, date);
  p32(r, R_ATIME, time);
  auto failed = [&](uint16_t err) {
    p16(r, R_STATUS, T5MB_ERROR);
    p16(r, R_ERROR, err);
    Count16(r, R_FAIL);
  };
  if (uint16_t err = w16(c, C_ERROR)) return failed(err);
  uint8_t* f = frame(c);
  uint16_t n = w16(c, C_DONE);
  bool serial = isSerial(c);
  const uint8_t* a = f;
  uint16_t len = n;  // bytes from the unit byte on, check bytes excluded
  if (serial) {
    if (c[C_LRC]) {
      if (n < 2) return failed(T5MBERR_CHECK);
      uint8_t sum = 0;
      for (uint16_t i = 0; i + 1 < n; ++i) sum = static_cast<uint8_t>(sum + f[i]);
      if (static_cast<uint8_t>(-sum) != f[n - 1]) return failed(T5MBERR_CHECK);
      len = static_cast<uint16_t>(n - 1);
    } else {
      if (n < 4) return failed(T5MBERR_CHECK);
      uint16_t crc = T5Tools_Crc16(f, static_cast<uint16_t>(n - 2));
      if (f[n - 2] != (crc & 0xFF) || f[n - 1] != (crc >> 8)) return failed(T5MBERR_CHECK);
      len = static_cast<uint16_t>(n - 2);
    }
  } else {
    if (n < 8) return failed(T5MBERR_COMM);
    a = f + 6;
    len = static_cast<uint16_t>(n - 6);
  }
  uint16_t fc = w16(r, R_FC);
  if (len < 2 || a[0] != static_cast<uint8_t>(w16(r, R_SLAVE)) || (a[1] & 0x7F) != (fc & 0x7F))
    return failed(T5MBERR_COMM);
  if (a[1] & 0x80) return failed(len >= 3 ? a[2] : T5MBERR_COMM);
  using enum MbFn;
  MbFn fn;
  bool named = MbFn_Of(fc, &fn);
  if (named && MbFn_Info(fn).access == MB_READ) {
    // A read's answer carries exactly the bytes its count asks for: a
    // shorter or longer one would leave part of the data stale or misplaced.
    uint16_t count = w16(r, R_COUNT);
    uint32_t expect = MbFn_Bits(fn) ? (count + 7u) / 8u : 2u * count;
    if (len < 3 || a[2] != expect || len != 3u + a[2]) return failed(T5MBERR_COMM);
  }
  // Sixteen 6-byte values after three bytes: a shorter answer would leave
  // some of them stale as if they had come.
  if (named && fn == MbFn::SIXTEEN_SIX_BYTE_VALUES && len < 3u + 16u * 6u) return failed(T5MBERR_COMM);
  p16(r, R_STATUS, 0);
  p16(r, R_ERROR, 0);
  Count16(r, R_OK);
  uint8_t* data = Data(b, r);
  uint16_t dlen = w16(r, R_DLEN);
  if (!named) return;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: {
      if (len < 3) break;
      uint16_t bytes = a[2];
      if (bytes > len - 3) bytes = static_cast<uint16_t>(len - 3);
      if (bytes > dlen) bytes = dlen;
      if (MbFn_Bits(fn)) {
        std::memcpy(data, a + 3, bytes);
      } else {
        for (uint16_t i = 0; i + 1 < bytes; i = static_cast<uint16_t>(i + 2)) p16(data, i, T5_GetBE16(a + 3 + i));
      }
      break;
    }
    case SIXTEEN_SIX_BYTE_VALUES:
      for (uint16_t k = 0; k < 16; ++k) {
        uint32_t src = 3u + 6u * k, dst = 2u + 6u * k;
        if (src + 6 > len || dst + 6 > dlen) break;
        for (int i = 0; i < 6; ++i) data[dst + i] = a[src + 5 - i];
      }
      break;
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case READ_EXCEPTION_STATUS: case DIAGNOSTICS:
    case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS: case REPORT_SERVER_ID: case MASK_WRITE_REGISTER:
    case READ_WRITE_MULTIPLE_REGISTERS: case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE:
      break;
  }
}

}  // namespace t5mb

uint16_t T5MB_AppendCrc(uint8_t* data, uint16_t n) {
  uint16_t crc = T5Tools_Crc16(data, n);
  data[n] = static_cast<uint8_t>(crc & 0xFF);
  data[n + 1] = static_cast<uint8_t>(crc >> 8);
  return static_cast<uint16_t>(n + 2);
}
