// Controller-network link on TCP 18501.
#include "net/dorix.h"

#include "core/base/bytes.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "net/dpr.h"
#include "platform/platform.h"

#include <cstring>

DorixLinkState DorixConnState[NX_INTERFACES];
uint8_t* DorixDpram;

namespace {

constexpr uint8_t kStateChallengePassed = 'N';
constexpr uint32_t kChallengeFactor = 37;
constexpr uint8_t kAck = 160;
constexpr uint8_t kLongMark = 0xFF;
constexpr uint32_t kPart = 64;

// replyMode
constexpr uint8_t RM_NORMAL = 0, RM_COLLECTING = 1, RM_LONG_REQUESTED = 2, RM_LONG_DONE = 3, RM_PART = 4;
// rxState
constexpr uint8_t RX_NORMAL = 0, RX_LONG = 1, RX_WAIT_PART = 2, RX_COLLECT = 3;

NxPacketPool* g_pool;

uint8_t seed() { return crc_header[3] & 0x7F; }

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

DorixLinkState* stateOf(NxTcpSocket* s) {
  for (DorixLinkState& st : DorixConnState)
    for (int k = 0; k < DORIX_SLOTS; ++k)
      if (&st.slots[k].socket == s) return &st;
  return nullptr;
}

int slotOf(const DorixLinkState& st, const NxTcpSocket* s) {
  for (int k = 0; k < DORIX_SLOTS; ++k)
    if (&st.slots[k].socket == s) return k;
  return -1;
}

void clearFrame(DorixSlot& sl) {
  sl.cut = NxStreamFrame{};
  sl.clock = NxFrameClock{};
}

// A connection that ends or begins holds no challenge.
void clearChallenge(DorixSlot& sl) {
  sl.challengeState = 0;
  sl.challenge = sl.challengePassTime = 0;
  sl.challengeGiven = 0;
}

// The connection that owns the channel, or used it last, has closed: the
// command server ends what it left half-way (a download between two
// packets, a packet cut short), and no other connection's request goes in
// before.
void ownerGone(DorixLinkState& st) {
  st.owner = st.lastOwner = DORIX_NO_OWNER;
  Cmd_HostGone = static_cast<uint8_t>(Cmd_HostGone | 1u << CMD_HOST_ETHERNET);
}

// Drops what a transfer of the connection that used the channel left: the
// parts of a long request, a long reply half collected.
void clearTransfer(DorixLinkState& st) {
  st.awaiting = 0;
  st.rxState = RX_NORMAL;
  st.replyMode = RM_NORMAL;
  st.remaining = 0;
  st.longHeld = false;
  if (st.longReply) _nx_packet_release(st.longReply);
  st.longReply = nullptr;
  st.longCount = 0;
}

// Whether a connection of another interface owns the channel: one datagram
// area serves every interface, so one connection owns it across them.
bool ownedElsewhere(const DorixLinkState& st) {
  for (const DorixLinkState& o : DorixConnState)
    if (&o != &st && o.ipInstance && o.owner != DORIX_NO_OWNER) return true;
  return false;
}

void DorixDisconnect(NxTcpSocket* s) {
  _nx_tcp_socket_disconnect(s, 0);
  _nx_tcp_server_socket_unaccept(s);
  DorixLinkState* st = stateOf(s);
  if (!st) return;
  int k = slotOf(*st, s);
  if (k >= 0) {
    clearFrame(st->slots[k]);
    clearChallenge(st->slots[k]);
  }
  if (k >= 0 && (st->owner == k || (st->owner == DORIX_NO_OWNER && st->lastOwner == k))) {
    ownerGone(*st);
    clearTransfer(*st);
  }
}

void DorixConnect(NxTcpSocket* s, uint32_t) {
  if (_nx_tcp_server_socket_accept(s, NX_NO_WAIT) == NX_IN_PROGRESS) {
    DorixLinkState* st = stateOf(s);
    int k = st ? slotOf(*st, s) : -1;
    if (k >= 0) {
      st->slots[k].lastActivity = _tx_time_get();
      clearFrame(st->slots[k]);
      clearChallenge(st->slots[k]);
    }
  } else {
    _nx_tcp_server_socket_unaccept(s);
  }
}

uint32_t frameLength(const uint8_t* header) { return DORIX_HEADER + UTIL_GetWord(header + 26); }

// The slot's frame is in whole (as far as its buffer keeps it).
bool frameWhole(const DorixSlot& sl) {
  if (sl.cut.skip || sl.cut.have < DORIX_HEADER) return false;
  uint32_t n = frameLength(sl.frame);
  return sl.cut.have >= (n < sizeof sl.frame ? n : static_cast<uint32_t>(sizeof sl.frame));
}

bool frameBegun(const DorixSlot& sl) { return sl.cut.skip || (sl.cut.have && !frameWhole(sl)); }

// Frees the slots that the checks every TCP server keeps close: frames
// begun and not finished in time, hang-ups, and (a client waiting) one
// connection that gives way; never the channel's owner.
void DorixKeepSlots(DorixLinkState& st, uint32_t now) {
  if (!st.listening || !NX_TcpSlotsMayClose(st.slots, &DorixSlot::socket, &DorixSlot::clock)) return;
  NxSlotUse use[DORIX_SLOTS];
  for (int k = 0; k < DORIX_SLOTS; ++k) {
    DorixSlot& sl = st.slots[k];
    use[k] = {&sl.socket, sl.lastActivity, sl.clock, k == st.owner || frameWhole(sl)};
  }
  int close[DORIX_SLOTS];
  int n = NX_TcpSlotsToClose(st.ipInstance, DORIX_PORT, use, DORIX_SLOTS, now, close);
  for (int j = 0; j < n; ++j) DorixDisconnect(&st.slots[close[j]].socket);
}

bool DorixRelisten(DorixLinkState& st) {
  for (auto& sl : st.slots)
    if (sl.socket.state == NX_TCP_LISTEN_STATE) return false;
  for (auto& sl : st.slots) {
    if (sl.socket.state != NX_TCP_CLOSED) continue;
    if (!st.listening) {
      if (_nx_tcp_server_socket_listen(st.ipInstance, DORIX_PORT, &sl.socket, 0, DorixConnect) == NX_SUCCESS) {
        st.listening = 1;
        return true;
      }
      continue;
    }
    unsigned r = _nx_tcp_server_socket_relisten(st.ipInstance, DORIX_PORT, &sl.socket);
    if (r == NX_SUCCESS) return true;
    if (r == NX_ALREADY_BOUND) _nx_tcp_server_socket_unaccept(&sl.socket);
  }
  return false;
}

// The header words a reply echoes.
struct Echo {
  uint32_t id;
  uint16_t transferMode, echo1, echo2;
};

Echo echoOf(const DorixSlot& sl) { return {sl.id, sl.transferMode, sl.echo1, sl.echo2}; }
Echo echoOf(const uint8_t* request) {
  return {UTIL_GetDword(request), UTIL_GetWord(request + 4), UTIL_GetWord(request + 6), UTIL_GetWord(request + 8)};
}

// Header of a reply with those words; data length n.
void header(DorixLinkState& st, const Echo& e, uint16_t kind, uint16_t n) {
  uint8_t* r = st.reply;
  std::memset(r, 0, DORIX_HEADER);
  put32(r, e.id);
  put16(r + 4, e.transferMode);
  put16(r + 6, e.echo1);
  put16(r + 8, e.echo2);
  put16(r + 10, kind);
  put16(r + 26, n);
}

void stampClock(uint8_t* r) {
  for (int k = 0; k < 6; ++k) put16(r + 12 + 2 * k, Dpr_Word(DPR_CLOCK + 2 * k));
}

bool sendRaw(DorixLinkState& st, int k, const uint8_t* data, uint32_t n) {
  NxPacket* p;
  if (_nx_packet_allocate(g_pool, &p, 0, 0) != NX_SUCCESS) return false;
  if (_nx_packet_data_append(p, data, n, g_pool, 0) != NX_SUCCESS) {
    _nx_packet_release(p);
    return false;
  }
  if (_nx_tcp_socket_send(&st.slots[k].socket, p, 0) != NX_SUCCESS) {
    DorixDisconnect(&st.slots[k].socket);
    return false;
  }
  return true;
}

// A reply the link makes itself to a request with header words e.
void replyKind(DorixLinkState& st, int k, const Echo& e, uint16_t kind, const uint8_t* data = nullptr,
               uint16_t n = 0) {
  header(st, e, kind, n);
  if (n) std::memcpy(st.reply + DORIX_HEADER, data, n);
  stampClock(st.reply);
  sendRaw(st, k, st.reply, DORIX_HEADER + n);
}

void DorixBuildPak(DorixLinkState& st, const uint8_t* data, uint32_t length, int k) {
  if (length > dgram::BLOCK_MAX) length = dgram::BLOCK_MAX;
  header(st, echoOf(st.slots[k]), DORIX_KIND_DATA, static_cast<uint16_t>(length));
  std::memcpy(st.reply + DORIX_HEADER, data, length);
}

bool DorixSend(DorixLinkState& st, int k) {
  uint8_t* r = st.reply;
  uint16_t length = UTIL_GetWord(r + 26);
  uint8_t* data = r + DORIX_HEADER;
  if (length == 1 && data[0] != kAck) {
    st.replyMode = RM_NORMAL;
    st.rxState = RX_NORMAL;
    st.remaining = 0;
    st.longHeld = false;
  }
  switch (st.replyMode) {
    case RM_NORMAL:
    case RM_LONG_REQUESTED:
      stampClock(r);
      if (!sendRaw(st, k, r, DORIX_HEADER + length)) return false;
      if (st.replyMode == RM_LONG_REQUESTED) st.replyMode = RM_COLLECTING;
      return true;
    case RM_COLLECTING: {
      if (st.longCount == 0 && !st.longReply) {
        if (_nx_packet_allocate(g_pool, &st.longReply, 0, 0) != NX_SUCCESS) return false;
        stampClock(r);
        _nx_packet_data_append(st.longReply, r, DORIX_HEADER, g_pool, 0);
        const uint8_t lead[2] = {kLongMark, 0};
        _nx_packet_data_append(st.longReply, lead, 2, g_pool, 0);
        st.longCheck = kLongMark;
      }
      uint8_t count = length >= 2 ? data[1] : 0;
      if (count > length - 3 && length >= 3) count = static_cast<uint8_t>(length - 3);
      bool carried = length > 3 && count > 0;
      if (carried && _nx_packet_data_append(st.longReply, data + 2, count, g_pool, 0) == NX_SUCCESS) {
        for (uint8_t i = 0; i < count; ++i) st.longCheck = static_cast<uint8_t>(st.longCheck + data[2 + i]);
        st.longCount += count;
      }
      uint32_t limit = SysReg(SR_LONG_REPLY) > 71 ? ((SysReg(SR_LONG_REPLY) - 71u) & ~63u) : 0;
      if (carried && st.longCount < limit) {
        st.rxState = RX_COLLECT;
        return true;
      }
      st.longCheck = static_cast<uint8_t>(-(st.longCheck + seed()));
      _nx_packet_data_append(st.longReply, &st.longCheck, 1, g_pool, 0);
      uint8_t* hdr = st.longReply->prepend;
      put16(hdr + 26, static_cast<uint16_t>(st.longCount + 3));
      NxPacket* p = st.longReply;
      st.longReply = nullptr;
      st.longCount = 0;
      if (_nx_tcp_socket_send(&st.slots[k].socket, p, 0) != NX_SUCCESS) {
        DorixDisconnect(&st.slots[k].socket);
        return false;
      }
      if (!carried) {
        // The last block: the link acknowledges it as it did the others, so
        // the command ends now rather than at its packet time-out.
        st.replyMode = RM_LONG_DONE;
        st.rxState = RX_COLLECT;
      }
      return true;
    }
    case RM_PART:
      st.replyMode = RM_NORMAL;
      return true;
    default:
      return false;
  }
}

// Places request b (n bytes) of slot k or answers it here.
void processRequest(DorixLinkState& st, int k, const uint8_t* b, uint32_t n) {
  DorixSlot& sl = st.slots[k];
  uint32_t now = _tx_time_get();
  if (sl.challengeState == kStateChallengePassed && now - sl.challengePassTime >= DORIX_CHALLENGE_MS)
    clearChallenge(sl);
  uint32_t id = UTIL_GetDword(b);
  uint16_t mode = UTIL_GetWord(b + 4);
  uint16_t kind = UTIL_GetWord(b + 10);
  uint16_t length = UTIL_GetWord(b + 26);
  uint32_t avail = n > DORIX_HEADER ? n - DORIX_HEADER : 0;
  if (length > avail) length = static_cast<uint16_t>(avail);
  const uint8_t* data = b + DORIX_HEADER;
  // Replies echo the request's header words: the link's own at once, the
  // command server's from the slot, which takes them when the request is
  // placed (an answer still to come keeps its own request's words).
  Echo echo = echoOf(b);
  sl.lastActivity = now;
  if (kind == DORIX_KIND_CHALLENGE) {
    uint32_t sum = 0;
    for (int w = 0; w < 6; ++w) sum += Dpr_Word(DPR_CLOCK + 2 * w);
    uint16_t sec = Dpr_Word(DPR_CLOCK);
    if (sec) sum *= sec;
    sl.challenge = sum * kChallengeFactor;
    sl.challengeGiven = 1;
    echo.id = ((sl.challenge << 16) | (sl.challenge >> 16)) ^ DORIX_CHALLENGE_MASK;
    replyKind(st, k, echo, DORIX_KIND_DATA);
    return;
  }
  if (kind == DORIX_KIND_ANSWER) {
    // Only an answer to a challenge given passes, and only once: a replayed
    // answer, or one with no challenge asked, is refused.
    if (sl.challengeGiven && id == sl.challenge) {
      sl.challengeGiven = 0;
      sl.challengeState = kStateChallengePassed;
      sl.challengePassTime = now;
      replyKind(st, k, echo, DORIX_KIND_DATA);
    } else {
      sl.challengeState = 0;
      replyKind(st, k, echo, DORIX_KIND_REJECTED);
    }
    return;
  }
  if (kind == DORIX_KIND_LOGOUT) {
    clearChallenge(sl);
    replyKind(st, k, echo, DORIX_KIND_DATA);
    return;
  }
  if (mode > 2) {
    echo.transferMode = 2;
    replyKind(st, k, echo, DORIX_KIND_BAD_MODE);
    return;
  }
  uint8_t* d = DorixDpram;
  if (Etn_CheckRx() || (st.owner != DORIX_NO_OWNER && st.owner != k) || ownedElsewhere(st) ||
      (Cmd_HostGone & 1u << CMD_HOST_ETHERNET)) {
    const uint8_t busy = DORIX_BUSY_BYTE;
    replyKind(st, k, echo, DORIX_KIND_BUSY, &busy, 1);
    return;
  }
  if (sl.challengeState != kStateChallengePassed && (d[dgram::ACCESS_FLAGS] & 0x10) &&
      UTIL_GetDword(d + dgram::ACCESS_ID) != 0) {
    bool known = false;
    for (int e = 0; e < 4; ++e)
      if ((d[dgram::ACCESS_FLAGS + e] & 0x10) && UTIL_GetDword(d + dgram::ACCESS_ID + 4 * e) == id) known = true;
    if (!known) {
      replyKind(st, k, echo, DORIX_KIND_REJECTED);
      return;
    }
  }
  if (length == 0) return;
  if (length == 1 && CmdRun == CMD_IDLE && !(Vcomm_Lock & 1)) {
    // A lone byte (an acknowledgement) while the command server runs no
    // command and reads no packet: nothing waits for it, and taken as the
    // start of a packet it would swallow the next request.
    return;
  }
  // A request placed for the command server takes a free channel; the
  // link's own answers (challenge, logout, refusals) leave it free, or a tool
  // that only asked for a challenge would hold every other tool off.
  if (st.owner == DORIX_NO_OWNER) {
    // Nothing of the last connection's transfer carries over to another.
    if (st.lastOwner != k) clearTransfer(st);
    st.owner = st.lastOwner = static_cast<uint8_t>(k);
    // The answers are this connection's now, not those of the one that used
    // the channel last on another interface.
    for (DorixLinkState& o : DorixConnState) {
      if (&o == &st || !o.ipInstance || o.lastOwner == DORIX_NO_OWNER) continue;
      o.lastOwner = DORIX_NO_OWNER;
      clearTransfer(o);
    }
  }
  sl.id = echo.id;
  sl.transferMode = echo.transferMode;
  sl.echo1 = echo.echo1;
  sl.echo2 = echo.echo2;
  st.awaiting = 1;
  // The command server takes what is placed here in the next pass, and the
  // answer leaves in that pass: it comes at once, with no wait before it.
  PLAT_LoopDeadlineUs(0);
  if (length == 1) {
    d[dgram::BYTE_VALUE] = data[0];
    d[dgram::BYTE_TOGGLE] = static_cast<uint8_t>(~d[dgram::BYTE_ACK]);
    return;
  }
  if (length > dgram::BLOCK_MAX) length = dgram::BLOCK_MAX;
  std::memcpy(d + dgram::RX_DATA, data, length);
  put16(d + dgram::RX_LENGTH, length);
  uint8_t command = data[0];
  if (command == 3 || command == 4) {
    st.rxState = RX_LONG;
    st.remaining = 0;
    st.longHeld = false;
  } else if ((command == 5 || command == 11) && mode > 1) {
    st.replyMode = RM_LONG_REQUESTED;
    st.longCount = 0;
  }
  d[dgram::RX_TOGGLE] = static_cast<uint8_t>(~d[dgram::RX_ACK]);
}

// The next part of a held long request as a programming packet.
void nextPart(DorixLinkState& st, int k) {
  uint32_t n = st.remaining < kPart ? st.remaining : kPart;
  uint8_t* b = st.request;
  std::memcpy(b, st.longPacket, DORIX_HEADER);
  uint8_t* data = b + DORIX_HEADER;
  data[0] = kLongMark;
  data[1] = static_cast<uint8_t>(n);
  uint8_t sum = static_cast<uint8_t>(kLongMark + n);
  for (uint32_t i = 0; i < n; ++i) {
    data[2 + i] = st.longPacket[st.longRead + i];
    sum = static_cast<uint8_t>(sum + data[2 + i]);
  }
  data[2 + n] = static_cast<uint8_t>(-(sum + seed()));
  put16(b + 26, static_cast<uint16_t>(n + 3));
  st.longRead += n;
  st.remaining -= n;
  if (st.remaining == 0) {
    st.longHeld = false;
    st.rxState = n ? RX_LONG : RX_NORMAL;
  } else {
    st.rxState = RX_WAIT_PART;
    st.replyMode = RM_PART;
  }
  processRequest(st, k, b, DORIX_HEADER + n + 3);
}

// Reads what the slot's current frame still lacks; true once it is in.
bool readFrame(DorixSlot& sl) {
  uint32_t before = sl.cut.received;
  bool whole = NX_TcpFrameRead(&sl.socket, &sl.cut, sl.frame, sizeof sl.frame, DORIX_HEADER, frameLength);
  if (sl.cut.received != before) sl.lastActivity = _tx_time_get();
  return whole;
}

// The frame has been taken: the next one starts.
void takeFrame(DorixSlot& sl) { NX_TcpFrameTaken(&sl.cut, sl.frame, sizeof sl.frame, DORIX_HEADER, frameLength); }

bool isData(uint16_t kind) {
  return kind != DORIX_KIND_CHALLENGE && kind != DORIX_KIND_ANSWER && kind != DORIX_KIND_LOGOUT;
}

// Whether the command server has nothing of the link's to read or answer:
// no request unread, no reply waiting, and the last one placed answered or
// the command server done with it (it runs no command and reads no packet).
bool channelFree(const DorixLinkState& st) {
  const uint8_t* d = DorixDpram;
  if (Etn_CheckRx() || d[dgram::TX_TOGGLE] != d[dgram::TX_ACK]) return false;
  return !st.awaiting || (CmdRun == CMD_IDLE && !(Vcomm_Lock & 1));
}

// A request of the slot's stream, taken whole (its first bytes, at most
// DORIX_REQUEST_MAX, are used).
void takeRequest(DorixLinkState& st, int k) {
  DorixSlot& sl = st.slots[k];
  bool owner = st.owner == k;
  // The owner's next request waits in the stream until its previous one is
  // answered (requests joined in one packet, a request right behind an
  // acknowledgement): each answer carries its own request's header.
  if (owner && isData(UTIL_GetWord(sl.frame + 10)) && !channelFree(st)) return;
  uint32_t n = sl.cut.have < DORIX_REQUEST_MAX ? sl.cut.have : DORIX_REQUEST_MAX;
  std::memcpy(st.request, sl.frame, n);
  takeFrame(sl);
  uint16_t length = UTIL_GetWord(st.request + 26);
  uint8_t command = length ? st.request[DORIX_HEADER] : 0;
  bool user = owner || (st.owner == DORIX_NO_OWNER && st.lastOwner == k);
  if (user && st.replyMode == RM_LONG_DONE && UTIL_GetWord(st.request + 10) < DORIX_KIND_CHALLENGE) {
    // The long reply is over. The tool's acknowledgement of its last block
    // (a lone byte) was made by the link already; what else comes is the
    // next request.
    st.replyMode = RM_NORMAL;
    if (length == 1 && command != 9) return;
  }
  processRequest(st, k, st.request, n);
}

// Refuses a long packet that does not fit one packet: kind 1, nothing placed.
void refuseLong(DorixLinkState& st, int k) {
  DorixSlot& sl = st.slots[k];
  std::memcpy(st.request, sl.frame, DORIX_HEADER);
  replyKind(st, k, echoOf(sl.frame), DORIX_KIND_REJECTED);
  st.rxState = RX_NORMAL;
}

void scanSlot(DorixLinkState& st, int k) {
  DorixSlot& sl = st.slots[k];
  bool owner = st.owner == k;
  uint8_t state = owner ? st.rxState : RX_NORMAL;
  switch (state) {
    case RX_NORMAL:
      if (readFrame(sl)) takeRequest(st, k);
      return;
    case RX_LONG: {
      if (st.remaining == 0 && !st.longHeld) {
        if (!readFrame(sl)) return;
        uint32_t need = frameLength(sl.frame);
        bool isLong = need > DORIX_HEADER && sl.frame[DORIX_HEADER] == kLongMark;
        if (!isLong) {
          st.rxState = RX_NORMAL;
          takeRequest(st, k);
          return;
        }
        if (need > sizeof st.longPacket || need < DORIX_HEADER + 3) {
          // Longer than one packet (or no payload room): refused, nothing placed.
          refuseLong(st, k);
          takeFrame(sl);
          return;
        }
        std::memcpy(st.longPacket, sl.frame, need);
        takeFrame(sl);
        st.longHeld = true;
        st.remaining = need - DORIX_HEADER - 3;
        st.longRead = DORIX_HEADER + 2;
      }
      nextPart(st, k);
      return;
    }
    case RX_WAIT_PART:
      if (st.replyMode == RM_PART) return;
      st.rxState = RX_LONG;
      return;
    case RX_COLLECT: {
      st.rxState = RX_NORMAL;
      uint8_t b[DORIX_HEADER + 1];
      std::memset(b, 0, sizeof b);
      put32(b, sl.id);
      put16(b + 4, sl.transferMode);
      put16(b + 6, sl.echo1);
      put16(b + 8, sl.echo2);
      put16(b + 26, 1);
      b[DORIX_HEADER] = kAck;
      processRequest(st, k, b, sizeof b);
      return;
    }
    default:
      st.rxState = RX_NORMAL;
      return;
  }
}

// A reply made for a connection that has gone (no interface has a connection
// to send it to) is dropped before any connection takes the channel: it
// would reach the next tool as the answer to that tool's own request.
void dropOrphanReply() {
  uint8_t* d = DorixDpram;
  if (d[dgram::TX_TOGGLE] == d[dgram::TX_ACK]) return;
  for (const DorixLinkState& st : DorixConnState)
    if (st.ipInstance && (st.owner != DORIX_NO_OWNER || st.lastOwner != DORIX_NO_OWNER)) return;
  d[dgram::TX_ACK] = d[dgram::TX_TOGGLE];
}

}  // namespace

unsigned Dorix_Init(NxIpInstance* ip, NxPacketPool* pool) {
  g_pool = pool;
  int i = static_cast<int>(ip->interfaceIndex & 3);
  if (i != 1 || !DorixDpram) DorixDpram = Dpr_Dgram();
  DorixLinkState& st = DorixConnState[i];
  for (auto& sl : st.slots)
    if (sl.socket.name) _nx_tcp_socket_delete(&sl.socket);
  if (st.longReply) _nx_packet_release(st.longReply);
  std::memset(&st, 0, sizeof st);
  st.ipInstance = ip;
  st.owner = st.lastOwner = DORIX_NO_OWNER;
  unsigned result = NX_SUCCESS;
  for (auto& sl : st.slots) {
    sl.socket.descriptor = -1;
    unsigned r = _nx_tcp_socket_create(ip, &sl.socket, "Dorix Socket", 0, 0, 128, 2048, nullptr, DorixDisconnect);
    if (r != NX_SUCCESS && result == NX_SUCCESS) result = r;
  }
  if (result != NX_SUCCESS) return result;
  DorixRelisten(st);
  return NX_SUCCESS;
}

void Dorix_DeInit(NxIpInstance* ip) {
  int i = static_cast<int>(ip->interfaceIndex & 3);
  if (i == 0) return;
  for (auto& sl : DorixConnState[i].slots)
    if (sl.socket.name) DorixDisconnect(&sl.socket);
  // The port goes with them, also when a client was there to the end.
  _nx_tcp_server_socket_unlisten(ip, DORIX_PORT);
}

int Dorix_ConnCnt(int interface) {
  int n = 0;
  for (auto& sl : DorixConnState[interface & 3].slots)
    if (sl.socket.state == NX_TCP_ESTABLISHED) ++n;
  return n;
}

void Dorix_Scan(int interface) {
  DorixLinkState& st = DorixConnState[interface & 3];
  if (!st.ipInstance || !DorixDpram) return;
  uint32_t now = _tx_time_get();
  dropOrphanReply();
  DorixKeepSlots(st, now);
  DorixRelisten(st);
  for (auto& sl : st.slots)
    if (sl.socket.state == NX_TCP_ESTABLISHED && now - sl.lastActivity >= DORIX_IDLE_MS) DorixDisconnect(&sl.socket);
  for (int k = 0; k < DORIX_SLOTS; ++k) {
    DorixSlot& sl = st.slots[k];
    if (sl.socket.state != NX_TCP_ESTABLISHED) {
      if (st.owner == k) {
        ownerGone(st);
        clearTransfer(st);
      }
      continue;
    }
    scanSlot(st, k);
    NX_FrameClockNote(&sl.clock, frameBegun(sl), now);
  }
  uint8_t* d = DorixDpram;
  uint8_t sender = st.owner != DORIX_NO_OWNER ? st.owner : st.lastOwner;
  bool replyPending = d[dgram::TX_TOGGLE] != d[dgram::TX_ACK];
  if (replyPending && sender < DORIX_SLOTS) {
    uint16_t length = UTIL_GetWord(d + dgram::TX_LENGTH);
    DorixBuildPak(st, d + dgram::TX_DATA, length, sender);
    if (DorixSend(st, sender)) {
      d[dgram::TX_ACK] = d[dgram::TX_TOGGLE];
      st.awaiting = 0;
    }
  }
  replyPending = d[dgram::TX_TOGGLE] != d[dgram::TX_ACK];
  // The end of a transaction is the owner's interface's to take.
  if (d[dgram::END_TOGGLE] != d[dgram::END_ACK] && !(st.owner == DORIX_NO_OWNER && ownedElsewhere(st))) {
    bool requestPending = Etn_CheckRx() != 0;
    if (!requestPending && !replyPending && st.owner != DORIX_NO_OWNER) {
      st.lastOwner = st.owner;
      st.owner = DORIX_NO_OWNER;
    }
    if (!replyPending || requestPending) d[dgram::END_ACK] = d[dgram::END_TOGGLE];
  }
  // The owner's next request that waited for the answer just sent goes in
  // now rather than a pass later.
  if (st.owner < DORIX_SLOTS && st.rxState == RX_NORMAL) {
    DorixSlot& sl = st.slots[st.owner];
    if (sl.socket.state == NX_TCP_ESTABLISHED && frameWhole(sl)) takeRequest(st, st.owner);
  }
}

void Dorix_Reset() {
  for (DorixLinkState& st : DorixConnState) {
    for (auto& sl : st.slots)
      if (sl.socket.name) _nx_tcp_socket_delete(&sl.socket);
    std::memset(&st, 0, sizeof st);
    st.owner = st.lastOwner = DORIX_NO_OWNER;
  }
  DorixDpram = nullptr;
}
