// SRTP server. Each connection's bytes are gathered into whole messages
// (header plus the text its length announces), so several messages in one
// packet and one message over several packets are both served; long write
// texts are collected in one of four text buffers as their bytes arrive.
#include "net/srtp.h"

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "net/dpr.h"
#include "platform/platform.h"

#include <cstring>

SrtpEthServer SrtpConnEth[NX_INTERFACES];
uint8_t SrtpTxMsg[SRTP_PACKET];
uint8_t SrtpRxBuff[SRTP_RX_SIZE];
NxPacketPool* SrtpPacketPoolPtr;
uint8_t SrtpPlcPriv = 2;

namespace {

constexpr uint8_t kPrivDefault = 2, kPrivMax = 4, kPrivAsked = 0xFF;
constexpr uint16_t kStatusNotRunning = 0x2000;
constexpr uint8_t kSvcShortStatus = 0x00, kSvcLongStatus = 0x01, kSvcRead = 0x04, kSvcWrite = 0x07,
                  kSvcPrivilege = 0x21, kSvcControllerId = 0x43, kSvcSession = 0x4F, kSvcProgramInfo = 0x61;
constexpr uint8_t kSelConfigA = 0xE6, kSelConfigB = 0xEC;
constexpr char kModel[] = "KQM520";
constexpr uint32_t kHeaderData = 6;   // data bytes of a short answer (44-49)
constexpr uint32_t kWriteHeaderData = 8;  // data bytes of a 0xC0 write (48-55)

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

bool running() { return Dpr_Word(DPR_RUN_CONFIGURED) != 0; }

// Selector units in bits, area start and offset + length limit in bits.
struct Selector {
  uint32_t unit;
  uint32_t start;  // 0: no area
  uint32_t limit;
};

uint32_t SrtpGetSize(uint8_t sel) {
  switch (sel) {
    case 0: case 4: case 8: case 10: case 12: return 16;
    case 16: case 18: case 20: case 22: case 24: case 26: case 28: case 30: case 56: return 8;
    default: return (sel >= 70 && sel <= 86 && (sel % 2) == 0) ? 1 : 0;
  }
}

Selector SrtpGetToken(uint8_t sel) {
  Selector s{SrtpGetSize(sel), 0, 0};
  switch (sel) {
    case 8: s.start = 0x8000; s.limit = 799984; break;
    case 10: s.start = 0x4000; s.limit = 8192; break;
    case 12: s.start = 0x6000; s.limit = 8192; break;
    case 16: case 70: s.start = 8192; s.limit = 2048; break;
    case 18: case 72: s.start = 10240; s.limit = 2048; break;
    case 20: case 74: s.start = T_token; s.limit = 16384; break;
    case 22: case 76: s.start = M_token; s.limit = 16384; break;
    default: break;
  }
  return s;
}

// Offset and length in bits for the selector's unit.
void SrtpGetOffset(uint32_t unit, uint16_t offset, uint16_t length, uint32_t* offBits, uint32_t* lenBits) {
  *offBits = offset * unit;
  if (unit == 16) *lenBits = (length & 0xFFFu) * 16u;
  else if (unit == 8) *lenBits = (length & 0x1FFFu) * 8u;
  else *lenBits = length;
}

// {address, bits} of a register request; false when the selector or range is refused.
bool SrtpMkRegBlk(uint8_t sel, uint16_t offset, uint16_t length, uint32_t req[2]) {
  Selector s = SrtpGetToken(sel);
  if (s.unit == 0 || s.start == 0) return false;
  uint32_t off, len;
  SrtpGetOffset(s.unit, offset, length, &off, &len);
  if (static_cast<uint64_t>(off) + len > s.limit) return false;
  req[0] = s.start + off;
  req[1] = len;
  return true;
}

// The same inside the IEC window of the configuration.
bool t5SrtpMkRegBlk(int i, uint8_t sel, uint16_t offset, uint16_t length, uint32_t req[2]) {
  Selector s = SrtpGetToken(sel);
  const DprConfiguration& c = Dpr_Configuration[i];
  if (s.unit == 0 || s.start == 0) return false;
  if ((c.srtpWord2 >> 30) != 3) return false;
  uint32_t off, len;
  SrtpGetOffset(s.unit, offset, length, &off, &len);
  if (static_cast<uint64_t>(off) + len > static_cast<uint64_t>(c.srtpWord1) * 16u) return false;
  req[0] = c.srtpWord2 + off / 16;
  req[1] = len;
  return true;
}

bool makeRequest(int i, uint8_t sel, uint16_t offset, uint16_t length, uint32_t req[2]) {
  return PlcReg_IecRuntime() ? t5SrtpMkRegBlk(i, sel, offset, length, req) : SrtpMkRegBlk(sel, offset, length, req);
}

// Buffer bytes a block covers when every bit keeps its place in its byte.
uint32_t spanBytes(uint32_t address, uint32_t bits) {
  if ((address >> 30) == 3) return (bits + 7) / 8;
  return ((address & 7) + bits + 7) / 8;
}

struct Ident {
  uint16_t sequence;
  uint8_t requestId;
  uint32_t mb32, mb36;  // the request's words at 32-35 and 36-39
};

Ident identOf(const uint8_t* m) { return {get16(m + 2), m[30], get32(m + 32), get32(m + 36)}; }

void SrtpInitTxMsg(uint8_t type, const Ident& id, uint32_t textLength, uint8_t kind) {
  std::memset(SrtpTxMsg, 0, SRTP_HEADER);
  SrtpTxMsg[0] = type;
  put16(SrtpTxMsg + 2, id.sequence);
  put32(SrtpTxMsg + 4, textLength);
  if (type != SRTP_ACK) return;
  SrtpTxMsg[16] = 0;
  SrtpTxMsg[17] = textLength ? 2 : 1;
  SrtpTxMsg[30] = id.requestId;
  SrtpTxMsg[31] = kind;
  put32(SrtpTxMsg + 32, id.mb36);
  put32(SrtpTxMsg + 36, id.mb32);
  if (kind == SRTP_MB_ACK_TEXT) put16(SrtpTxMsg + 42, static_cast<uint16_t>(textLength));
  SrtpTxMsg[50] = 0xFF;
  SrtpTxMsg[51] = SrtpPlcPriv;
  put16(SrtpTxMsg + 52, 0x0074);
  put16(SrtpTxMsg + 54, running() ? 0 : kStatusNotRunning);
}

// Sends n bytes as one answer, in packets of at most 1,444 bytes handed to
// the connection together: what it does not take now stays with the slot
// and goes out before anything else, so an answer is never cut or sent
// twice. 0 when handed over, 1 when nothing could be sent.
int sendBytes(SrtpEthConn& c, const uint8_t* data, uint32_t n) {
  NxPacket* p[SRTP_ANSWER_PACKETS];
  uint32_t count = 0;
  bool failed = n > SRTP_ANSWER_PACKETS * SRTP_PACKET;
  for (uint32_t off = 0; off < n && !failed; off += SRTP_PACKET) {
    uint32_t len = n - off < SRTP_PACKET ? n - off : SRTP_PACKET;
    if (_nx_packet_allocate(SrtpPacketPoolPtr, &p[count], 0, 0) != NX_SUCCESS) {
      failed = true;
    } else {
      ++count;
      failed = _nx_packet_data_append(p[count - 1], data + off, len, SrtpPacketPoolPtr, 0) != NX_SUCCESS;
    }
  }
  if (failed) {
    for (uint32_t k = 0; k < count; ++k) _nx_packet_release(p[k]);
    return 1;
  }
  uint32_t taken = 0;
  if (NX_TcpSendPackets(&c.socket, p, count, &taken) != NX_SUCCESS) return 1;
  for (uint32_t k = taken; k < count; ++k) c.rest[c.restCount++] = p[k];
  return 0;
}

// Whether an answer can be handed over whole now: nothing of an earlier one
// waits (the part of a packet the connection took only in part, or packets
// of a long answer) and the last look found room. Messages wait in the
// stream, and bytes in the connection, until then: a client that reads its
// answers late gets every one of them.
bool outputReady(const SrtpEthConn& c) { return !c.socket.tail && c.socket.writable && c.restCount == 0; }

// Hands the connection what it did not take of the last answer.
void sendRest(SrtpEthConn& c) {
  if (c.restCount == 0 || c.socket.tail || !c.socket.writable) return;
  uint32_t taken = 0;
  if (NX_TcpSendPackets(&c.socket, c.rest, c.restCount, &taken) != NX_SUCCESS) {
    c.restCount = 0;  // released: the connection has failed
    return;
  }
  for (uint32_t k = taken; k < c.restCount; ++k) c.rest[k - taken] = c.rest[k];
  c.restCount -= taken;
  // Taken whole up to a packet's end: the rest goes in the next pass.
  if (c.restCount && !c.socket.tail) PLAT_LoopDeadlineUs(0);
}

void dropRest(SrtpEthConn& c) {
  for (uint32_t k = 0; k < c.restCount; ++k) _nx_packet_release(c.rest[k]);
  c.restCount = 0;
}

int SrtpSendResponse(SrtpEthConn& c, uint32_t n) { return sendBytes(c, SrtpTxMsg, n); }

int SrtpError(SrtpEthConn& c, uint16_t sequence) {
  std::memset(SrtpTxMsg, 0, SRTP_HEADER);
  SrtpTxMsg[0] = SRTP_ERROR;
  put16(SrtpTxMsg + 2, sequence);
  SrtpTxMsg[8] = 1;
  return SrtpSendResponse(c, SRTP_HEADER);
}

int SrtpBadAddressMsg(SrtpEthConn& c, const Ident& id) {
  SrtpInitTxMsg(SRTP_ACK, id, 0, SRTP_MB_NACK);
  SrtpTxMsg[42] = 5;
  SrtpTxMsg[43] = 0xF4;
  return SrtpSendResponse(c, SRTP_HEADER);
}

int ackHeader(SrtpEthConn& c, const Ident& id, const uint8_t* data = nullptr, uint32_t n = 0) {
  SrtpInitTxMsg(SRTP_ACK, id, 0, SRTP_MB_ACK_HEADER);
  if (data) std::memcpy(SrtpTxMsg + 44, data, n);
  return SrtpSendResponse(c, SRTP_HEADER);
}

int ackText(SrtpEthConn& c, const Ident& id, const uint8_t* text, uint32_t n) {
  SrtpInitTxMsg(SRTP_ACK, id, n, SRTP_MB_ACK_TEXT);
  std::memcpy(SrtpTxMsg + SRTP_HEADER, text, n);
  return SrtpSendResponse(c, SRTP_HEADER + n);
}

void endLongWrite(SrtpEthServer& sv, SrtpEthConn& c) {
  if (c.textBuffer >= 0 && c.textBuffer < SRTP_TEXT_BUFFERS) sv.text[c.textBuffer].inUse = 0;
  c.textBuffer = -1;
  c.textExpected = c.textReceived = 0;
}

// Clears what a slot carried for its last connection.
void clearSlot(SrtpEthServer& sv, SrtpEthConn& c) {
  endLongWrite(sv, c);
  dropRest(c);
  c.readPending = 0;
  c.held = 0;
  c.skip = 0;
  c.clock = NxFrameClock{};
}

bool findSlot(const NxTcpSocket* s, SrtpEthServer** server, SrtpEthConn** conn) {
  for (auto& sv : SrtpConnEth)
    for (auto& c : sv.conn)
      if (&c.socket == s) {
        *server = &sv;
        *conn = &c;
        return true;
      }
  return false;
}

void SrtpDisconnect(NxTcpSocket* s) {
  _nx_tcp_socket_disconnect(s, 0);
  _nx_tcp_server_socket_unaccept(s);
  SrtpEthServer* sv;
  SrtpEthConn* c;
  if (findSlot(s, &sv, &c)) clearSlot(*sv, *c);
}

void SrtpConnect(NxTcpSocket* s, uint32_t) {
  if (_nx_tcp_server_socket_accept(s, NX_NO_WAIT) != NX_IN_PROGRESS) {
    _nx_tcp_server_socket_unaccept(s);
    return;
  }
  SrtpEthServer* sv;
  SrtpEthConn* c;
  if (!findSlot(s, &sv, &c)) return;
  clearSlot(*sv, *c);
  c->lastActivity = _tx_time_get();
}

int SrtpSocketListen(SrtpEthServer& sv) {
  for (auto& c : sv.conn)
    if (c.socket.state == NX_TCP_LISTEN_STATE) return 0;
  for (auto& c : sv.conn) {
    if (!c.socket.name || c.socket.state != NX_TCP_CLOSED) continue;
    if (!sv.listening) {
      if (_nx_tcp_server_socket_listen(sv.ip, SRTP_PORT, &c.socket, 5, SrtpConnect) == NX_SUCCESS) {
        sv.listening = 1;
        return 0;
      }
      continue;
    }
    unsigned r = _nx_tcp_server_socket_relisten(sv.ip, SRTP_PORT, &c.socket);
    if (r == NX_SUCCESS) return 0;
    if (r == NX_ALREADY_BOUND) _nx_tcp_server_socket_unaccept(&c.socket);
  }
  return 1;
}

int freeTextBuffer(SrtpEthServer& sv) {
  for (int b = 0; b < SRTP_TEXT_BUFFERS; ++b)
    if (!sv.text[b].inUse) return b;
  return -1;
}

// Answers slot c's pending read from the registers as they are now; 0 sent,
// 1 to be tried again in a later pass.
int answerRead(SrtpEthServer& sv, SrtpEthConn& c) {
  Ident id{c.sequence, c.requestId, c.mailbox32, c.mailbox36};
  // Every byte the bits touch goes out: a read whose bits end inside a
  // byte gets that byte too, not a byte less.
  uint32_t n = spanBytes(c.address, c.bits);
  if (n <= kHeaderData) {
    uint8_t data[kHeaderData + 2] = {};
    Dpr_Data_Block(c.address, c.bits, data, 0, 0);
    return ackHeader(c, id, data, n);
  }
  if (n <= SRTP_PACKET_TEXT) {
    uint8_t data[SRTP_PACKET_TEXT + 2] = {};
    Dpr_Data_Block(c.address, c.bits, data, 0, 0);
    return ackText(c, id, data, n);
  }
  int b = freeTextBuffer(sv);
  if (b < 0) return 1;
  SrtpTextBuffer& t = sv.text[b];
  t.inUse = 1;
  std::memset(t.data, 0, sizeof t.data);
  Dpr_Data_Block(c.address, c.bits, t.data, 0, 0);
  SrtpInitTxMsg(SRTP_ACK, id, n, SRTP_MB_ACK_TEXT);
  static uint8_t answer[SRTP_HEADER + SRTP_TEXT_SIZE];
  std::memcpy(answer, SrtpTxMsg, SRTP_HEADER);
  std::memcpy(answer + SRTP_HEADER, t.data, n);
  int r = sendBytes(c, answer, SRTP_HEADER + n);
  t.inUse = 0;
  return r;
}

void noteWrite() {
  if (running()) Dpr_Add_Req(1);
}

// A write request (service 7): executed and acknowledged, or a long write
// started whose text the following stream bytes fill. 0, or 1 when an
// answer could not be sent.
int handleWrite(int i, SrtpEthServer& sv, SrtpEthConn& c, const uint8_t* m, uint8_t sel, uint16_t offset, uint16_t length) {
  Ident id = identOf(m);
  uint32_t req[2];
  if (!makeRequest(i, sel, offset, length, req)) return SrtpBadAddressMsg(c, id);
  if (EtnValidateReq(req) != 0) return SrtpError(c, id.sequence);
  c.address = req[0];
  c.bits = req[1];
  uint32_t need = spanBytes(req[0], req[1]);
  uint8_t kind = m[31];
  uint32_t textLength = get32(m + 4);
  if (kind == SRTP_MB_HEADER_DATA) {
    uint8_t data[kWriteHeaderData + 1] = {};
    if (need > kWriteHeaderData) return SrtpError(c, id.sequence);
    std::memcpy(data, m + 48, kWriteHeaderData);
    if (Dpr_Data_Block(req[0], req[1], data, 1, 0) != 0) return SrtpError(c, id.sequence);
    noteWrite();
    return ackHeader(c, id);
  }
  if (kind == SRTP_MB_IGNORED) return 0;
  if (kind != SRTP_MB_TEXT && kind != SRTP_MB_TEXT2) return SrtpError(c, id.sequence);
  if (textLength < need || textLength > SRTP_TEXT_SIZE) return SrtpError(c, id.sequence);
  if (textLength <= SRTP_PACKET_TEXT) {
    uint8_t data[SRTP_PACKET_TEXT + 1] = {};
    std::memcpy(data, m + SRTP_HEADER, textLength);
    if (Dpr_Data_Block(req[0], req[1], data, 1, 0) != 0) return SrtpError(c, id.sequence);
    noteWrite();
    return ackHeader(c, id);
  }
  int b = freeTextBuffer(sv);
  if (b < 0) return SrtpError(c, id.sequence);
  sv.text[b].inUse = 1;
  std::memset(sv.text[b].data, 0, SRTP_TEXT_SIZE);
  c.textBuffer = b;
  c.textExpected = textLength;
  c.textReceived = 0;
  c.sequence = id.sequence;
  c.requestId = id.requestId;
  c.mailbox32 = id.mb32;
  c.mailbox36 = id.mb36;
  return 0;
}

// Text bytes of a long write; completes it when the whole text is in.
uint32_t SrtpTextMsg(SrtpEthServer& sv, SrtpEthConn& c, const uint8_t* data, uint32_t n) {
  uint32_t want = c.textExpected - c.textReceived;
  uint32_t take = n < want ? n : want;
  std::memcpy(sv.text[c.textBuffer].data + c.textReceived, data, take);
  c.textReceived += take;
  if (c.textReceived < c.textExpected) return take;
  Ident id{c.sequence, c.requestId, c.mailbox32, c.mailbox36};
  int refused = Dpr_Data_Block(c.address, c.bits, sv.text[c.textBuffer].data, 1, 0);
  endLongWrite(sv, c);
  if (refused) {
    SrtpError(c, id.sequence);
    return take;
  }
  noteWrite();
  if (ackHeader(c, id) != 0) SrtpError(c, id.sequence);
  return take;
}

int handleRead(int i, SrtpEthConn& c, const uint8_t* m, uint8_t sel, uint16_t offset, uint16_t length) {
  Ident id = identOf(m);
  if (sel == kSelConfigA || sel == kSelConfigB) {
    uint8_t text[256] = {};
    if (sel == kSelConfigA) {
      put16(text + 4, 512);
      put16(text + 6, 512);
      put16(text + 8, 49999);
    } else {
      text[55] = text[57] = 0x44;
    }
    return ackText(c, id, text, sizeof text);
  }
  uint32_t req[2];
  // Refused when the data, their last partial byte included, exceed a text
  // buffer: a bit count past 4,096 whole bytes would be packed past its end.
  if (!makeRequest(i, sel, offset, length, req) || spanBytes(req[0], req[1]) > SRTP_TEXT_SIZE)
    return SrtpBadAddressMsg(c, id);
  if (EtnValidateReq(req) != 0) return SrtpError(c, id.sequence);
  c.queueMask = static_cast<uint16_t>(running() ? Dpr_Add_Req(0) : 0);
  c.address = req[0];
  c.bits = req[1];
  c.requestId = id.requestId;
  c.mailbox32 = id.mb32;
  c.mailbox36 = id.mb36;
  c.sequence = id.sequence;
  c.readPending = 1;
  // Answered from the registers the next pass leaves, in that pass: it
  // comes at once, with no wait before it.
  PLAT_LoopDeadlineUs(0);
  return 0;
}

int SrtpSessionMsg(SrtpEthConn& c, const uint8_t* m) {
  if (m[42] == kSvcSession) return ackHeader(c, identOf(m));
  return SrtpError(c, get16(m + 2));
}

// Serves one whole message (header and text, or a long write's header).
int handleMessage(int i, SrtpEthServer& sv, SrtpEthConn& c, const uint8_t* m) {
  Ident id = identOf(m);
  switch (m[0]) {
    case SRTP_CONNECT:
      SrtpInitTxMsg(SRTP_CONNECT_ANSWER, id, 0, 0);
      SrtpTxMsg[8] = 1;
      return SrtpSendResponse(c, SRTP_HEADER);
    case SRTP_SESSION:
      return SrtpSessionMsg(c, m);
    case SRTP_REQUEST:
      break;
    default:
      return 0;
  }
  uint32_t pos = (m[9] == 1 || m[9] == 5) ? 42 : 50;
  uint8_t svc = m[pos], sel = m[pos + 1];
  uint16_t offset = get16(m + pos + 2), length = get16(m + pos + 4);
  switch (svc) {
    case kSvcShortStatus: {
      uint8_t zero[kHeaderData] = {};
      return ackHeader(c, id, zero, kHeaderData);
    }
    case kSvcLongStatus: {
      uint8_t text[44] = {};
      std::memcpy(text, kModel, 6);
      text[8] = 1;
      return ackText(c, id, text, sizeof text);
    }
    case kSvcControllerId: {
      uint8_t text[40] = {};
      std::memcpy(text, kModel, 6);
      text[10] = 1;
      return ackText(c, id, text, sizeof text);
    }
    case kSvcProgramInfo: {
      uint8_t text[10] = {10, 2};
      return ackText(c, id, text, sizeof text);
    }
    case kSvcPrivilege:
      if (sel == kPrivAsked) SrtpPlcPriv = kPrivMax;
      else if (sel < kPrivDefault || sel > kPrivMax) SrtpPlcPriv = kPrivDefault;
      else SrtpPlcPriv = sel;
      return ackHeader(c, id);
    case kSvcSession:
      return SrtpSessionMsg(c, m);
    case kSvcRead:
      return handleRead(i, c, m, sel, offset, length);
    case kSvcWrite:
      return handleWrite(i, sv, c, m, sel, offset, length);
    default:
      return 0;
  }
}

// Takes whole messages from the front of the slot's stream.
void parseStream(int i, SrtpEthServer& sv, SrtpEthConn& c) {
  uint32_t at = 0;
  while (c.held - at > 0 && outputReady(c)) {
    uint8_t* m = c.stream + at;
    uint32_t left = c.held - at;
    if (c.skip) {
      uint32_t k = left < c.skip ? left : c.skip;
      c.skip -= k;
      at += k;
      continue;
    }
    if (c.textBuffer >= 0) {
      at += SrtpTextMsg(sv, c, m, left);
      continue;
    }
    if (left < SRTP_HEADER) break;
    // A read waits for its answer before the next message is taken, so
    // answers keep the order of the requests.
    if (c.readPending) break;
    uint32_t text = get32(m + 4);
    uint16_t sequence = get16(m + 2);
    if (text > SRTP_TEXT_SIZE) {
      // A text no buffer can hold is refused and passed over as it comes
      // (its bytes are data, never messages); one that never ends holds
      // the connection no longer than a message's deadline.
      SrtpError(c, sequence);
      at += SRTP_HEADER;
      c.skip = text;
      continue;
    }
    if (text <= SRTP_PACKET_TEXT) {
      if (left < SRTP_HEADER + text) break;
      std::memcpy(SrtpRxBuff, m, SRTP_HEADER + text);
      at += SRTP_HEADER + text;
      if (handleMessage(i, sv, c, SrtpRxBuff) != 0) SrtpError(c, sequence);
      continue;
    }
    // A text longer than one packet: only a long write takes it.
    std::memcpy(SrtpRxBuff, m, SRTP_HEADER);
    at += SRTP_HEADER;
    bool longWrite = SrtpRxBuff[0] == SRTP_REQUEST &&
                     SrtpRxBuff[(SrtpRxBuff[9] == 1 || SrtpRxBuff[9] == 5) ? 42 : 50] == kSvcWrite &&
                     (SrtpRxBuff[31] == SRTP_MB_TEXT || SrtpRxBuff[31] == SRTP_MB_TEXT2);
    if (!longWrite) {
      SrtpError(c, sequence);
      c.skip = text;
      continue;
    }
    if (handleMessage(i, sv, c, SrtpRxBuff) != 0) SrtpError(c, sequence);
    if (c.textBuffer < 0) c.skip = text;  // refused: its text is passed over
  }
  if (at > 0) {
    std::memmove(c.stream, c.stream + at, c.held - at);
    c.held -= at;
  }
}

// Bytes the stream lacks for its next step: the text of a long write, what
// is to be passed over, a message's header or the rest of its text; 0 when
// a whole message is held.
uint32_t wanted(const SrtpEthConn& c) {
  if (c.textBuffer >= 0) return c.textExpected - c.textReceived > c.held ? c.textExpected - c.textReceived - c.held : 0;
  if (c.skip) return c.skip > c.held ? c.skip - c.held : 0;
  if (c.held < SRTP_HEADER) return SRTP_HEADER - c.held;
  uint32_t text = get32(c.stream + 4);
  if (text > SRTP_PACKET_TEXT) return 0;
  return SRTP_HEADER + text > c.held ? SRTP_HEADER + text - c.held : 0;
}

// A message begun and not whole: its header or text, a long write's text,
// or the text of a refused one still to be passed over.
bool messageBegun(const SrtpEthConn& c) {
  return c.textBuffer >= 0 || c.skip || (c.held && wanted(c) > 0);
}

void closeConn(SrtpEthServer& sv, SrtpEthConn& c) {
  _nx_tcp_socket_disconnect(&c.socket, 0);
  _nx_tcp_server_socket_unaccept(&c.socket);
  clearSlot(sv, c);
}

// Frees the slots that the checks every TCP server keeps close: messages
// begun and not finished in time, hang-ups, and (a client waiting) one
// connection that gives way.
void SrtpKeepSlots(SrtpEthServer& sv, uint32_t now) {
  if (!sv.listening || !NX_TcpSlotsMayClose(sv.conn, &SrtpEthConn::socket, &SrtpEthConn::clock)) return;
  NxSlotUse use[SRTP_CONNECTIONS];
  for (int k = 0; k < SRTP_CONNECTIONS; ++k) {
    SrtpEthConn& c = sv.conn[k];
    use[k] = {&c.socket, c.lastActivity, c.clock, c.readPending || (c.held && !messageBegun(c))};
  }
  int close[SRTP_CONNECTIONS];
  int n = NX_TcpSlotsToClose(sv.ip, SRTP_PORT, use, SRTP_CONNECTIONS, now, close);
  for (int j = 0; j < n; ++j) closeConn(sv, sv.conn[close[j]]);
}

void drain(SrtpEthServer& sv, SrtpEthConn& c) {
  NxPacket* p;
  while (_nx_tcp_socket_receive(&c.socket, &p, 0) == NX_SUCCESS) _nx_packet_release(p);
  clearSlot(sv, c);
}

}  // namespace

unsigned Srtp_Init(NxIpInstance* ip, NxPacketPool* pool) {
  SrtpPacketPoolPtr = pool;
  int i = static_cast<int>(ip->interfaceIndex & 3);
  SrtpEthServer& sv = SrtpConnEth[i];
  for (auto& c : sv.conn) {
    if (c.socket.name) _nx_tcp_socket_delete(&c.socket);
    dropRest(c);
  }
  std::memset(&sv, 0, sizeof sv);
  sv.ip = ip;
  for (auto& c : sv.conn) {
    c.socket.descriptor = -1;
    c.textBuffer = -1;
    _nx_tcp_socket_create(ip, &c.socket, "srtp client", 0, 0, 128, SRTP_PACKET, nullptr, SrtpDisconnect);
  }
  return SrtpSocketListen(sv) == 0 ? 0u : 1u;
}

void Srtp_DeInit(NxIpInstance* ip) {
  int i = static_cast<int>(ip->interfaceIndex & 3);
  if (i == 0) return;
  for (auto& c : SrtpConnEth[i].conn)
    if (c.socket.name) SrtpDisconnect(&c.socket);
  // The port goes with them, also when a client was there to the end.
  _nx_tcp_server_socket_unlisten(ip, SRTP_PORT);
}

void Srtp_Scan(int i) {
  i &= 3;
  SrtpEthServer& sv = SrtpConnEth[i];
  if (!sv.ip) return;
  if (!(Dpr_Configuration[i].protocolEnables & PE_SRTP)) {
    for (auto& c : sv.conn)
      if (c.socket.state == NX_TCP_ESTABLISHED) drain(sv, c);
    // The port goes on listening: a slot whose client left is put back.
    SrtpSocketListen(sv);
    return;
  }
  uint32_t now = _tx_time_get();
  SrtpKeepSlots(sv, now);
  SrtpSocketListen(sv);
  for (auto& c : sv.conn) {
    if (c.socket.state != NX_TCP_ESTABLISHED) continue;
    sendRest(c);
    if (!c.readPending || !outputReady(c)) continue;
    if (c.queueMask & Dpr_Chk_Rd_Pending()) continue;
    if (answerRead(sv, c) == 0) {
      c.readPending = 0;
      c.lastActivity = now;
    }
  }
  for (auto& c : sv.conn) {
    if (c.socket.state != NX_TCP_ESTABLISHED) continue;
    // A message is read as far as it goes (its header, then its text) and
    // no further, and nothing while a read waits for its answer: the
    // requests behind stay in the connection, so a peer's hang-up counts
    // only once they are served.
    if (c.held) parseStream(i, sv, c);
    bool received = false;
    for (int step = 0; step < 3; ++step) {
      uint32_t want = c.readPending || !outputReady(c) ? 0 : wanted(c);
      NxPacket* p;
      if (want == 0 || NX_TcpReceive(&c.socket, &p, want) != NX_SUCCESS) break;
      received = true;
      uint32_t n = p->length;
      uint32_t room = static_cast<uint32_t>(sizeof c.stream) - c.held;
      if (n > room) n = room;  // cannot happen: a receive takes at most what the stream lacks
      std::memcpy(c.stream + c.held, p->prepend, n);
      c.held += n;
      _nx_packet_release(p);
      parseStream(i, sv, c);
    }
    if (received) {
      c.lastActivity = now;
    } else if (now - c.lastActivity > SRTP_IDLE_MS) {
      closeConn(sv, c);
      continue;
    }
    NX_FrameClockNote(&c.clock, messageBegun(c), now);
  }
}

int Srtp_Conn_Cnt(int i) {
  int n = 0;
  for (auto& c : SrtpConnEth[i & 3].conn)
    if (c.socket.state == NX_TCP_ESTABLISHED) ++n;
  return n;
}

void Srtp_Reset() {
  for (auto& sv : SrtpConnEth) {
    for (auto& c : sv.conn)
      if (c.socket.name) _nx_tcp_socket_delete(&c.socket);
    std::memset(&sv, 0, sizeof sv);
    for (auto& c : sv.conn) c.textBuffer = -1;
  }
  SrtpPacketPoolPtr = nullptr;
  SrtpPlcPriv = kPrivDefault;
}
