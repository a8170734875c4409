// Byte movers of the communication server: TCP clients and the serial
// programming line, cut into "T5" frames and Modbus frames.
#include <cstring>

#include "core/base/modbus_fn.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "iec/comm/t5_cs.h"
#include "iec/corvane.h"
#include "iec/target/t5_bytes.h"

namespace {

constexpr uint32_t kDay = 86400000u;
constexpr uint32_t kSerialSilence = 500;
constexpr uint16_t kModbusHeader = 6, kModbusMax = 256;
constexpr char kBadSize[] = "Invalid frame size - endianness maybe incorrect";

bool isT5(const uint8_t* f) { return f[0] == 'T' && f[1] == '5' && (f[2] | f[3]) != 0; }

void setFlag(T5CsSlot* s, uint16_t f) { s->flags = static_cast<uint16_t>(s->flags | f); }
void clearFlag(T5CsSlot* s, uint16_t f) { s->flags = static_cast<uint16_t>(s->flags & ~f); }

void freeTcpSlot(T5CsSlot* s) {
  T5Socket_CloseSocket(s->sock);
  std::memset(s, 0, sizeof *s);
  s->sock = T5_INVSOCKET;
  s->port = -1;
}

void complete(T5CsSlot* s) {
  clearFlag(s, T5CSF_RECEIVING);
  setFlag(s, T5CSF_QUESTION);
}

// The workbench link's magic at a frame start gives the link back to the
// maker's protocol; a "T5" start marks workbench traffic.
bool linkMagic(T5CsSlot* s) {
  if (s->request[0] == 0x48 && s->request[1] == 0x52) {
    IsCommMode_Dorix = 1;
    t5_rcv = 1;
    return true;
  }
  t5_rcv = s->request[0] == 'T' && s->request[1] == '5' ? 1 : 0;
  return false;
}

}  // namespace

void T5CSSock_Send(T5CsSlot* s) {
  if (!(s->flags & (T5CSF_ANSWER | T5CSF_SENDING))) return;
  uint8_t failed = 0;
  uint16_t n = T5Socket_Send(s->sock, s->toSend, s->answer + (s->answerLen - s->toSend), &failed);
  if (n) s->lastActivity = 0;
  if (failed) {
    freeTcpSlot(s);
    return;
  }
  s->toSend = static_cast<uint16_t>(s->toSend - n);
  if (s->toSend == 0) {
    clearFlag(s, T5CSF_ANSWER | T5CSF_SENDING);
    s->answerLen = 0;
  } else {
    setFlag(s, T5CSF_SENDING);
  }
}

namespace {

// One read of the bytes the slot still waits for; false when nothing more
// can be read in this pass.
bool tcpRead(T5CommServer* cs, T5CsSlot* s) {
  uint16_t want = s->expected ? static_cast<uint16_t>(s->expected - s->received)
                              : static_cast<uint16_t>(4 - s->received);
  uint8_t failed = 0;
  uint16_t before = s->received;
  uint16_t n = T5Socket_Receive(s->sock, want, s->request + s->received, &failed);
  if (failed) {
    freeTcpSlot(s);
    return false;
  }
  if (n == 0) return false;
  s->lastActivity = 0;
  s->received = static_cast<uint16_t>(s->received + n);
  if (cs->linkWatch && before < 2 && s->received >= 2 && s->expected == 0 && linkMagic(s)) {
    s->received = 0;
    return false;
  }
  if (s->received == 4 && s->expected == 0) {
    if (isT5(s->request)) {
      uint16_t len = T5_GetBE16(s->request + 2);
      if (len >= 1 && len <= T5CS_MAXFRAME) {
        s->expected = static_cast<uint16_t>(len + 4);
        setFlag(s, T5CSF_RECEIVING);
        return true;
      }
      T5EVSTRACE("%s", kBadSize);
      s->received = 0;
    } else if (T5_GetBE16(s->request + 2) == 0) {
      s->expected = kModbusHeader;
      setFlag(s, T5CSF_RECEIVING);
      return true;
    } else {
      s->received = 0;
    }
    return false;
  }
  if (s->received == s->expected && s->expected == kModbusHeader && !isT5(s->request)) {
    uint16_t len = T5_GetBE16(s->request + 4);
    if (len >= 1 && len <= kModbusMax) {
      s->expected = static_cast<uint16_t>(len + kModbusHeader);
      setFlag(s, T5CSF_RECEIVING);
      return true;
    }
    s->received = s->expected = 0;
    clearFlag(s, T5CSF_RECEIVING);
    return false;
  }
  if (s->received == s->expected) {
    complete(s);
    return false;
  }
  setFlag(s, T5CSF_RECEIVING);
  return false;
}

// Receives while no request is held: a header, then (in the same pass when
// it is there) the rest of its frame.
void tcpReceive(T5CommServer* cs, T5CsSlot* s) {
  for (int k = 0; k < 3 && !(s->flags & T5CSF_QUESTION) && (s->flags & T5CSF_TCP); ++k)
    if (!tcpRead(cs, s)) return;
}

// ---- serial line ----

void resync(T5CsSlot* s) {
  s->received = s->expected = 0;
  uint8_t b;
  while (T5Serial_Receive(&s->port, 1, &b)) {
  }
  s->flags = T5CSF_SERIAL | T5CSF_OPEN;
}

// One, two or three bytes at a frame start that the line then leaves
// alone for more than 500 ms are no frame start: they are dropped, so the
// next frame is read from its own first byte.
void watchStub(T5CommServer* cs, T5CsSlot* s) {
  uint16_t waiting = T5Serial_Waiting(&s->port);
  if (!cs->now || waiting == 0 || waiting >= 4) {
    cs->serStub = 0;
    return;
  }
  if (waiting != cs->serStub) {
    cs->serStub = waiting;
    s->lastActivity = cs->now;
    return;
  }
  if ((cs->now - s->lastActivity + kDay) % kDay <= kSerialSilence) return;
  cs->serStub = 0;
  resync(s);
}

bool crcLowFirst(const uint8_t* f, uint16_t n) {
  uint16_t crc = crc16(f, n);
  return f[n] == (crc & 0xFF) && f[n + 1] == (crc >> 8);
}

bool crcHighFirst(const uint8_t* f, uint16_t n) {
  uint16_t crc = crc16(f, n);
  return f[n] == (crc >> 8) && f[n + 1] == (crc & 0xFF);
}

void serialSend(T5CsSlot* s) {
  if (!(s->flags & (T5CSF_ANSWER | T5CSF_SENDING))) return;
  if (s->toSend == s->answerLen && !(s->flags & T5CSF_CRC)) {
    uint16_t crc = crc16(s->answer, s->answerLen);
    bool t5 = s->answer[0] == 'T' && s->answer[1] == '5';
    s->answer[s->answerLen] = static_cast<uint8_t>(t5 ? crc >> 8 : crc);
    s->answer[s->answerLen + 1] = static_cast<uint8_t>(t5 ? crc : crc >> 8);
    s->answerLen = static_cast<uint16_t>(s->answerLen + 2);
    s->toSend = s->answerLen;
    setFlag(s, T5CSF_CRC);
  }
  uint16_t n = T5Serial_Send(&s->port, s->toSend, s->answer + (s->answerLen - s->toSend));
  s->toSend = static_cast<uint16_t>(s->toSend - n);
  if (s->toSend == 0) {
    s->answerLen = 0;
    clearFlag(s, T5CSF_ANSWER | T5CSF_CRC | T5CSF_SENDING);
  } else {
    setFlag(s, T5CSF_SENDING);
  }
}

// Header of 4 bytes: the frame's whole expected length, 0 to resynchronise.
uint16_t serialExpected(const uint8_t* f) {
  if (f[0] == 'T' && f[1] == '5') {
    uint16_t len = T5_GetBE16(f + 2);
    if (len >= 1 && len <= T5CS_MAXFRAME) return static_cast<uint16_t>(len + 6);
    T5EVSTRACE("%s", kBadSize);
    return 0;
  }
  using enum MbFn;
  MbFn fn;
  if (!MbFn_Of(f[1], &fn)) return 0;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: return 6;
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case DIAGNOSTICS: return 8;
    case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS: return 8;
    case ENCAPSULATED_INTERFACE: return 7;
    case READ_EXCEPTION_STATUS: case REPORT_SERVER_ID: case MASK_WRITE_REGISTER: case READ_WRITE_MULTIPLE_REGISTERS:
    case IDENTIFICATION_BYTE: case SIXTEEN_SIX_BYTE_VALUES:
      return 0;
  }
  return 0;
}

// A frame of `expected` bytes is in: complete, or a longer form to wait for
// (the new expected length), or 0 to resynchronise.
enum class Verdict { Complete, Longer, Resync };
Verdict serialCheck(T5CsSlot* s) {
  const uint8_t* f = s->request;
  uint16_t n = s->expected;
  if (f[0] == 'T' && f[1] == '5') return crcHighFirst(f, n - 2) ? Verdict::Complete : Verdict::Resync;
  MbFn fn = MbFn::DIAGNOSTICS;  // a code without a name is judged by its check bytes alone
  MbFn_Of(f[1], &fn);
  if (MbFn_Info(fn).access == MB_READ && n <= 8) {
    if (crcLowFirst(f, n - 2)) return Verdict::Complete;
    if (n < 8) {
      s->expected = static_cast<uint16_t>(n + 1);
      return Verdict::Longer;
    }
    uint16_t answer = static_cast<uint16_t>(f[2] + 5);
    if (answer <= 8) return Verdict::Resync;
    s->expected = answer;
    return Verdict::Longer;
  }
  if ((fn == MbFn::WRITE_MULTIPLE_COILS || fn == MbFn::WRITE_MULTIPLE_REGISTERS) && n == 8) {
    if (crcLowFirst(f, 6)) return Verdict::Complete;
    s->expected = static_cast<uint16_t>(f[6] + 9);
    return Verdict::Longer;
  }
  return crcLowFirst(f, n - 2) ? Verdict::Complete : Verdict::Resync;
}

}  // namespace

void T5CSSock_Accept(T5CommServer* cs) {
  if (cs->listener == T5_INVSOCKET) return;
  // Silence of the TCP clients: a stamp of 0 (bytes moved since) becomes now.
  uint32_t now = _tx_time_get();
  for (T5CsSlot& s : cs->slots)
    if ((s.flags & T5CSF_TCP) && s.sock != T5_INVSOCKET && s.lastActivity == 0) s.lastActivity = now;
  T5Socket c = T5Socket_Accept(cs->listener, nullptr);
  if (c == T5_INVSOCKET) return;
  T5CsSlot* slot = nullptr;
  for (T5CsSlot& s : cs->slots)
    if (s.flags == 0) {
      slot = &s;
      break;
    }
  // Every slot taken: clients that have hung up (nothing left to read, no
  // answer owed or on its way) free theirs first, so a slot never goes to a
  // newcomer's refusal while its own client is already gone.
  if (!slot) {
    for (T5CsSlot& s : cs->slots) {
      if (!(s.flags & T5CSF_TCP) || s.sock == T5_INVSOCKET) continue;
      if ((s.flags & (T5CSF_QUESTION | T5CSF_ANSWER | T5CSF_SENDING)) || !T5Socket_PeerGone(s.sock)) continue;
      freeTcpSlot(&s);
      if (!slot) slot = &s;
    }
  }
  // Still none: the client silent the longest, and at least the
  // silence limit, gives way (one whose request the server still owes an
  // answer never does), so clients that connect and then say nothing, or
  // stall in the middle of a frame, do not lock the workbench out.
  if (!slot) {
    for (T5CsSlot& s : cs->slots) {
      if (!(s.flags & T5CSF_TCP) || s.sock == T5_INVSOCKET || (s.flags & T5CSF_QUESTION)) continue;
      if (now - s.lastActivity < T5CS_SILENCE_MS) continue;
      if (!slot || now - s.lastActivity > now - slot->lastActivity) slot = &s;
    }
    if (slot) freeTcpSlot(slot);
  }
  if (!slot) {
    T5Socket_CloseSocket(c);
    return;
  }
  std::memset(slot, 0, sizeof *slot);
  slot->number = static_cast<uint16_t>(slot - cs->slots + 1);
  slot->flags = T5CSF_TCP | T5CSF_OPEN;
  slot->sock = c;
  slot->port = -1;
}

void T5CSSock_ActivateAllSockets(T5CommServer* cs) {
  // Clients take turns: one whose question was served takes its next
  // request only once no other slot's question is still waiting, so a
  // client that always has its next request ready cannot keep the slots
  // after its own from being served.
  uint8_t waiting = 0;
  for (int i = 0; i < T5CS_SLOTS; ++i)
    if ((cs->slots[i].flags & (T5CSF_OPEN | T5CSF_QUESTION)) == (T5CSF_OPEN | T5CSF_QUESTION))
      waiting = static_cast<uint8_t>(waiting | (1u << i));
  waiting = static_cast<uint8_t>(waiting & ~cs->served);
  if (!waiting) cs->served = 0;
  for (int i = 0; i < T5CS_SLOTS; ++i) {
    T5CsSlot& s = cs->slots[i];
    if (!(s.flags & T5CSF_TCP) || s.sock == T5_INVSOCKET) continue;
    T5CSSock_Send(&s);
    if (!(s.flags & T5CSF_TCP) || s.sock == T5_INVSOCKET) continue;
    // The next request waits in the socket until the answer before it is
    // all sent: served meanwhile, its own answer could not be queued and
    // the client would never learn what became of it.
    if (s.flags & (T5CSF_ANSWER | T5CSF_SENDING)) continue;
    if (waiting && (cs->served & (1u << i))) continue;
    tcpReceive(cs, &s);
  }
}

void T5CSSock_CloseAllSockets(T5CommServer* cs) {
  for (T5CsSlot& s : cs->slots)
    if (s.flags & T5CSF_TCP) freeTcpSlot(&s);
  if (cs->listener != T5_INVSOCKET) T5Socket_CloseSocket(cs->listener);
  cs->listener = T5_INVSOCKET;
}

void T5CSSock_CheckSilentSocketsEx(T5CommServer* cs, uint32_t nowMs, uint32_t limitMs) {
  for (T5CsSlot& s : cs->slots) {
    if (!(s.flags & T5CSF_TCP) || s.sock == T5_INVSOCKET) continue;
    if (s.lastActivity == 0) s.lastActivity = nowMs;
    else if ((nowMs - s.lastActivity + kDay) % kDay > limitMs) freeTcpSlot(&s);
  }
}

void T5CSSock_CheckSilentSockets(T5CommServer* cs, uint32_t nowMs) {
  T5CSSock_CheckSilentSocketsEx(cs, nowMs, T5CS_SILENCE_MS);
}

int T5CSSer_Open(T5CommServer* cs, const char* settings) {
  if (!settings) return 0;
  T5CsSlot* s = &cs->slots[0];
  T5SerialPort port = -1;
  int r = T5Serial_Open(&port, settings);
  if (r) {
    std::memset(s, 0, sizeof *s);
    s->sock = T5_INVSOCKET;
    s->number = 1;
    s->port = port;
    s->flags = T5CSF_SERIAL | T5CSF_OPEN;
  }
  return r;
}

void T5CSSer_Close(T5CommServer* cs) {
  T5CsSlot* s = &cs->slots[0];
  if (!T5Serial_IsValid(&s->port)) return;
  T5Serial_Close(&s->port);
  s->number = 1;
  clearFlag(s, T5CSF_OPEN);
}

void T5CSSer_Activate(T5CommServer* cs) {
  T5CsSlot* s = &cs->slots[0];
  if (!(s->flags & T5CSF_SERIAL) || !T5Serial_IsValid(&s->port) || T5Serial_Held()) return;
  serialSend(s);
  if (cs->now && s->received && s->lastActivity &&
      (cs->now - s->lastActivity + kDay) % kDay > kSerialSilence) {
    s->received = s->expected = 0;
    s->flags = T5CSF_SERIAL | T5CSF_OPEN;
  }
  // The next request waits on the line until the answer before it is all
  // sent: served meanwhile, its own answer could not be queued.
  if (s->flags & (T5CSF_QUESTION | T5CSF_ANSWER | T5CSF_SENDING)) return;
  uint16_t want;
  if (s->received == 0 && s->expected == 0) {
    new_serial_packet = 1;
    want = 4;
  } else {
    want = s->expected ? static_cast<uint16_t>(s->expected - s->received) : static_cast<uint16_t>(4 - s->received);
  }
  uint16_t n = T5Serial_Receive(&s->port, want, s->request + s->received);
  if (n == 0) {
    if (s->received == 0 && s->expected == 0) watchStub(cs, s);
    return;
  }
  cs->serStub = 0;
  s->received = static_cast<uint16_t>(s->received + n);
  if (cs->now) s->lastActivity = cs->now;
  if (s->received == 4 && s->expected == 0) {
    s->expected = serialExpected(s->request);
    if (!s->expected) {
      resync(s);
      return;
    }
    setFlag(s, T5CSF_RECEIVING);
    return;
  }
  while (s->received == s->expected) {
    Verdict v = serialCheck(s);
    if (v == Verdict::Complete) {
      complete(s);
      return;
    }
    if (v == Verdict::Resync) {
      resync(s);
      return;
    }
  }
  setFlag(s, T5CSF_RECEIVING);
}
