// CANopen SDO server and client, and the programming channel: every
// programming-protocol packet travels as an SDO block download of object
// 0x5000 into the receiving node, whose request bytes queue in Dorix_HostQue.
#include <cstring>

#include "comm/canopen_int.h"
#include "core/base/bytes.h"
#include "core/base/cmd_state.h"

CanOpenSdoState SDO_St;

namespace {

constexpr uint16_t kProgObject = 0x5000;
constexpr uint32_t kSegmentTicks = 41;  // 4.1 ms between two segments
constexpr uint32_t kDefaultClientTicks = 1000;
constexpr uint8_t kSegBytes = 7;
// A block being received that sees no segment for this long is given up, so
// a client that vanished midway never holds the server channel.
constexpr uint32_t kBlockRecvTicks = 20000;  // 2 s

struct DorixHostQueue {
  uint8_t buf[256];
  uint16_t wr, rd;
};
DorixHostQueue Dorix_HostQue;

uint32_t g_clientBase;  // client SDO list offset
uint8_t g_peer;         // node of a block send
uint32_t g_segTime;     // time of the last segment sent
uint32_t g_recvTime;    // time of the last frame of the block being received

// The programming channel's packet, received or being sent, and its peer's
// COB-ID (low 7 bits: the peer node). Apart from SDO_St's buffer, so that the
// server's single-frame exchanges, the master's and the blocks' client
// transfers and the blocks' reads of this node's own objects, all of which
// work there, never change a packet in the middle of its block.
struct ProgChannel {
  uint8_t buf[CO_SDO_BUF];
  uint16_t length, offset;
  uint8_t sub;       // sub-index of the block download being received
  uint8_t channel;   // server channel it is received on
  uint32_t peerCob;  // 0x600 + peer while receiving or sending, 0x580 + peer after
};
ProgChannel g_chan;

uint16_t queueUsed() { return static_cast<uint16_t>((Dorix_HostQue.wr - Dorix_HostQue.rd) & 0xFF); }

void queuePut(uint8_t b) {
  Dorix_HostQue.buf[Dorix_HostQue.wr] = b;
  Dorix_HostQue.wr = static_cast<uint16_t>((Dorix_HostQue.wr + 1) & 0xFF);
}

uint32_t chanTx() { return SDO_St.txCob[SDO_St.channel < CO_SLAVES ? SDO_St.channel : 0]; }

int sendRaw(uint32_t cob, const uint8_t* b) { return CO_Send(cob, b, 8); }

void serverAbort(const CanFrame& req, uint32_t code) {
  uint8_t b[8] = {0x80, req.data[1], req.data[2], req.data[3]};
  UTIL_PutDword(b + 4, code);
  sendRaw(chanTx(), b);
}

// Aborts the block being received, on the channel it came on.
void blockAbort(uint32_t code) {
  uint8_t b[8] = {0x80, static_cast<uint8_t>(kProgObject), static_cast<uint8_t>(kProgObject >> 8), g_chan.sub};
  UTIL_PutDword(b + 4, code);
  sendRaw(SDO_St.txCob[g_chan.channel < CO_SLAVES ? g_chan.channel : 0], b);
  SDO_St.blkFlags &= static_cast<uint8_t>(~SDOB_RECV);
  SDO_St.seq = 0;
}

uint32_t announced() { return SDO_St.size >> 2; }

void blockSegment(const CanFrame& f) {
  g_recvTime = CO_Now();
  uint8_t seq = f.data[0] & 0x7F;
  if (seq != SDO_St.seq) {
    blockAbort(SDO_ABORT_SEQ);
    return;
  }
  // Appended only up to the announced size, never past the buffer.
  uint32_t size = announced();
  for (int i = 1; i <= kSegBytes && g_chan.length < size && g_chan.length < CO_SDO_BUF; ++i)
    g_chan.buf[g_chan.length++] = f.data[i];
  if (!(f.data[0] & 0x80)) {
    ++SDO_St.seq;
    return;
  }
  if (seq != SDO_St.blkSegs || size == 0) {
    blockAbort(SDO_ABORT_BLKSIZE);
    return;
  }
  uint32_t n = size - 1;
  // A request that does not fit the queue is refused whole, never
  // acknowledged and then lost: its sender sends it again.
  if (n > 255u - queueUsed()) {
    blockAbort(SDO_ABORT_MEMORY);
    return;
  }
  uint8_t sender = g_chan.buf[0];
  g_chan.peerCob = (sender & 0x80) ? 0 : 0x600u + sender;
  if (Node_id != 0) Vcomm_ModeSet(0, CMD_HOST_CAN, 2, sender);
  for (uint32_t i = 0; i < n; ++i) queuePut(g_chan.buf[1 + i]);
  uint8_t b[8] = {0xA2, seq, SDO_St.blkSegs, 0};
  sendRaw(chanTx(), b);
  SDO_St.blkFlags &= static_cast<uint8_t>(~SDOB_RECV);
  SDO_St.seq = 0;
}

void blockInitiate(const CanFrame& f) {
  if (SDO_St.flags & SDOF_CLIENT) {
    serverAbort(f, SDO_ABORT_GENERAL);
    return;
  }
  if (UTIL_GetWord(f.data + 1) != kProgObject) {
    serverAbort(f, SDO_ABORT_NO_OBJECT);
    return;
  }
  uint32_t size = 0;
  if (f.data[0] & 0x02) size = UTIL_GetDword(f.data + 4) & 0x3FFFFFFFu;
  // A transfer larger than the buffer is refused before a byte is taken.
  if (size > CO_SDO_BUF) {
    serverAbort(f, SDO_ABORT_MEMORY);
    return;
  }
  if (f.data[0] & 0x04) SDO_St.blkFlags |= SDOB_CRC;
  else SDO_St.blkFlags &= static_cast<uint8_t>(~SDOB_CRC);
  SDO_St.size = size << 2;
  SDO_St.blkSegs = static_cast<uint8_t>((size + kSegBytes - 1) / kSegBytes);
  SDO_St.blkFlags |= SDOB_RECV;
  g_recvTime = CO_Now();
  SDO_St.seq = 1;
  g_chan.length = g_chan.offset = 0;
  g_chan.sub = f.data[3];
  g_chan.channel = SDO_St.channel;
  uint8_t b[8] = {0xA0, static_cast<uint8_t>(kProgObject), static_cast<uint8_t>(kProgObject >> 8), 0,
                  SDO_St.blkSegs};
  sendRaw(chanTx(), b);
}

// 0xA0-class frames while this node sends a block.
void blockSendAnswer(const CanFrame& f) {
  g_chan.peerCob = 0x600u + g_peer;
  uint8_t cs = f.data[0];
  if (cs == 0xA2) {
    if (f.data[1] == ((SDO_St.seq - 1) & 0x7F) && f.data[2] == SDO_St.blkSegs && g_chan.length == 0)
      SDO_St.blkFlags &= static_cast<uint8_t>(~SDOB_SEND);
    return;
  }
  if ((cs & 0xE3) == 0xA0 && UTIL_GetWord(f.data + 1) == kProgObject && !(SDO_St.flags & SDOF_CLIENT) &&
      f.data[4] == SDO_St.blkSegs) {
    if (cs & 0x04) SDO_St.blkFlags |= 0x02;
    SDO_St.size |= 1u;  // segments may go
    g_segTime = CO_Now() - kSegmentTicks;
  }
}

// The part of SDO_St that one exchange works on. The server's single-frame
// exchanges work on a context of their own, so that one served while a client
// transfer of this node is open (or its answer not yet taken) neither
// overwrites the bytes, index or length of that transfer nor restarts its
// time-out, and a segmented upload keeps its bytes across a client transfer.
struct SdoContext {
  uint8_t flags;
  uint8_t sub;
  uint16_t index;
  uint16_t length, offset;
  uint32_t reqTime, timeout;
  uint8_t buf[CO_SDO_BUF];
};
SdoContext g_serverCtx;  // the server's exchange
SdoContext g_ownCtx;     // the rest of SDO_St's users, kept aside meanwhile

constexpr uint8_t kServerFlags = SDOF_READ | SDOF_SEG_UPLOAD | SDOF_CLIENT_COB;

void ctxSave(SdoContext& c) {
  c.flags = SDO_St.flags;
  c.sub = SDO_St.sub;
  c.index = SDO_St.index;
  c.length = SDO_St.length;
  c.offset = SDO_St.offset;
  c.reqTime = SDO_St.reqTime;
  c.timeout = SDO_St.timeout;
  std::memcpy(c.buf, SDO_St.buf, sizeof c.buf);
}

// `flagMask`: the flag bits that the context brings back.
void ctxLoad(const SdoContext& c, uint8_t flagMask) {
  SDO_St.flags = static_cast<uint8_t>((SDO_St.flags & ~flagMask) | (c.flags & flagMask));
  SDO_St.sub = c.sub;
  SDO_St.index = c.index;
  SDO_St.length = c.length;
  SDO_St.offset = c.offset;
  SDO_St.reqTime = c.reqTime;
  SDO_St.timeout = c.timeout;
  std::memcpy(SDO_St.buf, c.buf, sizeof c.buf);
}

void clientAnswer(const CanFrame& f) {
  // Only an answer naming the requested object and sub-index, with the
  // command of the request's kind (or an abort), ends the transfer; any
  // other frame on the answer identifier is not its answer, and the
  // request is repeated after its time-out.
  if (UTIL_GetWord(f.data + 1) != SDO_St.index || f.data[3] != SDO_St.sub) return;
  const bool read = SDO_St.flags & SDOF_READ;
  uint8_t cs = f.data[0];
  if (cs == 0x80) {
    SDO_St.flags |= SDOF_ABORTED;
    std::memcpy(SDO_St.buf, f.data + 4, 4);
  } else if (read && (cs & 0xE0) == 0x40 && (cs & 0x02)) {
    SDO_St.flags &= static_cast<uint8_t>(~SDOF_ABORTED);
    SDO_St.length = static_cast<uint16_t>((cs & 0x01) ? 4 - ((cs >> 2) & 3) : 4);
    // Bytes past the indicated size carry nothing: they read as 0.
    std::memset(SDO_St.buf, 0, 4);
    std::memcpy(SDO_St.buf, f.data + 4, SDO_St.length);
  } else if (!read && cs == 0x60) {
    SDO_St.flags &= static_cast<uint8_t>(~SDOF_ABORTED);
  } else {
    return;  // segmented answers are not served: the transfer times out
  }
  // The transfer has ended with its answer.
  SDO_St.flags = static_cast<uint8_t>((SDO_St.flags | SDOF_RESPONSE) & ~SDOF_CLIENT);
  if (!(SDO_St.flags & SDOF_BLOCK_OWNED)) CANOpen_BootSlave();
}

}  // namespace

namespace {
const NetLink* g_link;
}  // namespace

void CANOpen_SetNetLink(const NetLink* link) { g_link = link; }

int Net_CheckRx() {
  if (g_link) return g_link->checkRx();
  return Dorix_HostQue.wr != Dorix_HostQue.rd ? 1 : 0;
}

int Net_GetRx() {
  if (g_link) return g_link->getRx();
  uint8_t b = Dorix_HostQue.buf[Dorix_HostQue.rd];
  Dorix_HostQue.rd = static_cast<uint16_t>((Dorix_HostQue.rd + 1) & 0xFF);
  return b;
}

int Net_FlushRx(int value) {
  if (g_link) {
    g_link->flushRx();
    return value;
  }
  Dorix_HostQue.wr = Dorix_HostQue.rd = 0;
  return value;
}

void CO_SdoReset() {
  std::memset(&SDO_St, 0, sizeof SDO_St);
  std::memset(&Dorix_HostQue, 0, sizeof Dorix_HostQue);
  g_serverCtx = SdoContext{};
  g_chan = ProgChannel{};
  g_clientBase = 0;
  g_peer = 0;
  g_segTime = 0;
  g_recvTime = 0;
}

void CO_SdoInit(bool useTable) {
  uint8_t n = CO_U8(0x21);
  SDO_St.channelCount = (n & 0x80) ? 0 : n;
  if (SDO_St.channelCount > CO_SLAVES) SDO_St.channelCount = CO_SLAVES;
  std::memset(SDO_St.rxCob, 0, sizeof SDO_St.rxCob);
  std::memset(SDO_St.txCob, 0, sizeof SDO_St.txCob);
  if (useTable) {
    SDO_St.flags &= static_cast<uint8_t>(~SDOF_CLIENT_COB);
    SDO_St.channel = 0;
    uint32_t list = CO_U32(0x28);
    for (int k = 0; k < SDO_St.channelCount; ++k) {
      SDO_St.rxCob[k] = CO_U32(list + 12u * k) & 0x1FFFFFFFu;
      SDO_St.txCob[k] = CO_U32(list + 12u * k + 4) & 0x1FFFFFFFu;
    }
  }
  SDO_St.rxCob[0] = 0x600u + Node_id;
  SDO_St.txCob[0] = 0x580u + Node_id;
  // The programming channel's peer outlives the restart, and so does a
  // packet being sent to it: the command that restarted the network (a
  // write of the bit rate or node number) is answered, before or after the
  // restart, and the way to the peer does not depend on this node.
  const bool sending = SDO_St.blkFlags & SDOB_SEND;
  SDO_St.flags = 0;
  SDO_St.blkFlags = sending ? static_cast<uint8_t>(SDO_St.blkFlags & ~SDOB_RECV) : 0;
  if (!sending) {
    SDO_St.seq = 0;
    SDO_St.size = 0;
    const uint32_t peer = g_chan.peerCob;
    g_chan = ProgChannel{};
    g_chan.peerCob = peer;
  }
  SDO_St.length = SDO_St.offset = 0;
  SDO_St.clientCob = 0;
  g_serverCtx = SdoContext{};
  g_clientBase = CO_U32(0x2C);
}

int CANOpenSDOCompose(uint8_t command) {
  uint8_t b[8] = {command, static_cast<uint8_t>(SDO_St.index), static_cast<uint8_t>(SDO_St.index >> 8),
                  SDO_St.sub};
  int n = SDO_St.length < 4 ? SDO_St.length : 4;
  if (SDO_St.flags & SDOF_SEG_UPLOAD) n = 2;
  std::memcpy(b + 4, SDO_St.buf + SDO_St.offset, n);
  uint32_t cob = (SDO_St.flags & SDOF_CLIENT_COB) ? SDO_St.clientCob : chanTx();
  if (SDO_St.flags & SDOF_CLIENT) {
    SDO_St.reqTime = CO_Now();
    uint16_t ms = NMT_Master && NMT_ndIndx < CO_SLAVES ? NMTMaster_St[NMT_ndIndx].time : 0;
    SDO_St.timeout = ms ? ms * 10u : kDefaultClientTicks;
  }
  return sendRaw(cob, b);
}

static void clientCobFromList(int fromBlock) {
  if (!fromBlock) SDO_St.clientCob = CO_U32(g_clientBase + 12u * NMT_ndIndx) & 0x1FFFFFFFu;
}

int CANOpenCSDOUpldInit(int fromBlock) {
  clientCobFromList(fromBlock);
  SDO_St.length = SDO_St.offset = 0;
  SDO_St.flags |= SDOF_CLIENT_COB | SDOF_READ;
  int r = CANOpenSDOCompose(0x40);
  SDO_St.flags &= static_cast<uint8_t>(~SDOF_CLIENT_COB);
  return r;
}

int CANOpenCSDODwnInit(int fromBlock) {
  clientCobFromList(fromBlock);
  uint16_t len = SDO_St.length;
  if (len < 1 || len > 4) return 0;
  SDO_St.offset = 0;
  SDO_St.flags |= SDOF_CLIENT_COB;
  SDO_St.flags &= static_cast<uint8_t>(~SDOF_READ);
  int r = CANOpenSDOCompose(static_cast<uint8_t>(0x23 | (4 - len) << 2));
  SDO_St.flags &= static_cast<uint8_t>(~SDOF_CLIENT_COB);
  return r;
}

// The answer COB-ID of the current client transfer.
static uint32_t g_clientRx;
void CO_SetClientAnswerCob(uint32_t cob) { g_clientRx = cob; }

void CO_ClientTimeout() {
  if ((SDO_St.flags & SDOF_CLIENT) && CO_Now() - SDO_St.reqTime > SDO_St.timeout)
    SDO_St.flags &= static_cast<uint8_t>(~SDOF_CLIENT);
}

static void serverExchange(const CanFrame& f, uint8_t cs);

void CO_SdoRx(const CanFrame& f) {
  uint32_t id = f.identifier;
  bool client = (SDO_St.flags & SDOF_CLIENT) && g_clientRx && id == g_clientRx;
  if (!client) {
    int ch = -1;
    for (int k = 0; k < SDO_St.channelCount; ++k)
      if (SDO_St.rxCob[k] == id) {
        ch = k;
        break;
      }
    // During a block send the peer's block answers come on its own
    // identifier; other frames for other nodes are none of this node's.
    bool blockAnswer = (SDO_St.blkFlags & SDOB_SEND) && (f.data[0] & 0xE0) == 0xA0;
    if (ch < 0 && !blockAnswer) return;
    // A block send answers on its peer's identifiers, not on a channel: other
    // requests meanwhile are answered on the channel they came on.
    if (ch >= 0 && !blockAnswer) SDO_St.channel = static_cast<uint8_t>(ch);
  }
  // Segments come on the block's own channel: a client answer on its own
  // identifier is the client's, a request on another channel that channel's.
  if ((SDO_St.blkFlags & SDOB_RECV) && !client && SDO_St.channel == g_chan.channel) {
    blockSegment(f);
    return;
  }
  if (f.length < 8) {
    CANOpenStatus_Un |= COST_SDO_SHORT;
    return;
  }
  CANOpenStatus_Un &= ~COST_SDO_SHORT;
  if (client) {
    clientAnswer(f);
    return;
  }
  uint8_t cs = f.data[0] & 0xE0;
  if (cs == 0x20 || cs == 0x40 || cs == 0x60) {
    ctxSave(g_ownCtx);
    ctxLoad(g_serverCtx, kServerFlags);
    serverExchange(f, cs);
    ctxSave(g_serverCtx);
    ctxLoad(g_ownCtx, kServerFlags);
    return;
  }
  switch (cs) {
    case 0xC0: blockInitiate(f); return;
    case 0xA0:
      if (SDO_St.blkFlags & SDOB_SEND) blockSendAnswer(f);
      return;
    default: return;
  }
}

// Expedited and segmented uploads, expedited downloads: one answer frame each.
static void serverExchange(const CanFrame& f, uint8_t cs) {
  if (cs != 0x60) {
    SDO_St.index = UTIL_GetWord(f.data + 1);
    SDO_St.sub = f.data[3];
  }
  switch (cs) {
    case 0x40: {
      SDO_St.flags |= SDOF_READ;
      SDO_St.flags &= static_cast<uint8_t>(~(SDOF_SEG_UPLOAD | SDOF_CLIENT_COB));
      SDO_St.length = SDO_St.offset = 0;
      uint32_t code = CANOpenODAccess();
      if (code) {
        serverAbort(f, code);
        return;
      }
      uint16_t len = SDO_St.length;
      if (len == 4) {
        CANOpenSDOCompose(0x42);
      } else if (len <= 3) {
        CANOpenSDOCompose(static_cast<uint8_t>(0x43 | (4 - len) << 2));
      } else {
        uint8_t data[CO_SDO_BUF];
        std::memcpy(data, SDO_St.buf, len);
        uint8_t size[2] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
        std::memcpy(SDO_St.buf, size, 2);
        SDO_St.flags |= SDOF_SEG_UPLOAD;
        SDO_St.length = 2;
        CANOpenSDOCompose(0x41);
        std::memcpy(SDO_St.buf, data, len);
        SDO_St.length = len;
        SDO_St.offset = 0;
      }
      return;
    }
    case 0x60: {
      if (!(SDO_St.flags & SDOF_SEG_UPLOAD)) SDO_St.offset = SDO_St.length;
      uint16_t remaining = static_cast<uint16_t>(SDO_St.length - SDO_St.offset);
      uint8_t b[8] = {};
      uint16_t n = remaining > kSegBytes ? kSegBytes : remaining;
      b[0] = remaining <= kSegBytes ? static_cast<uint8_t>(0x01 | (kSegBytes - remaining) << 1) : 0x00;
      std::memcpy(b + 1, SDO_St.buf + SDO_St.offset, n);
      SDO_St.offset = static_cast<uint16_t>(SDO_St.offset + n);
      if (remaining <= kSegBytes) SDO_St.flags &= static_cast<uint8_t>(~SDOF_SEG_UPLOAD);
      sendRaw(chanTx(), b);
      return;
    }
    case 0x20: {
      SDO_St.flags &= static_cast<uint8_t>(~(SDOF_READ | SDOF_SEG_UPLOAD | SDOF_CLIENT_COB));
      if (!(f.data[0] & 0x02)) return;  // segmented downloads are not served
      uint16_t len = (f.data[0] & 0x01) ? static_cast<uint16_t>(4 - ((f.data[0] >> 2) & 3)) : 4;
      std::memset(SDO_St.buf, 0, 4);
      std::memcpy(SDO_St.buf, f.data + 4, len);
      SDO_St.length = len;
      SDO_St.offset = 0;
      uint32_t code = CANOpenODAccess();
      if (code) {
        serverAbort(f, code);
        return;
      }
      uint8_t b[8] = {0x60, f.data[1], f.data[2], f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]};
      sendRaw(chanTx(), b);
      return;
    }
    default: return;
  }
}

void CO_SdoTx() {
  if ((SDO_St.blkFlags & SDOB_RECV) && CO_Now() - g_recvTime > kBlockRecvTicks) blockAbort(SDO_ABORT_TIMEOUT);
  if (!(SDO_St.blkFlags & SDOB_SEND) || !(SDO_St.size & 1u) || g_chan.length == 0) return;
  if (CO_Now() - g_segTime < kSegmentTicks) return;
  uint16_t remaining = static_cast<uint16_t>(g_chan.length - g_chan.offset);
  uint8_t b[8] = {};
  bool last = remaining <= kSegBytes;
  uint16_t n = last ? remaining : kSegBytes;
  b[0] = static_cast<uint8_t>((SDO_St.seq & 0x7F) | (last ? 0x80 : 0));
  std::memcpy(b + 1, g_chan.buf + g_chan.offset, n);
  if (!sendRaw(g_chan.peerCob, b)) return;
  g_segTime = CO_Now();
  g_chan.offset = static_cast<uint16_t>(g_chan.offset + n);
  SDO_St.seq = static_cast<uint8_t>(SDO_St.seq + 1);
  if (last) {
    g_chan.length = 0;
    SDO_St.size &= ~1u;
    g_chan.peerCob = 0x580u + g_peer;
  }
}

int CANOpen_PutByte(const uint8_t* bytes, int count, int routingMode) {
  if (!bytes || count < 0) return 0;
  if (g_link) {
    if (count > 0) g_link->put(bytes, count, routingMode);
    return 0;
  }
  // Packets that do not fit the transfer buffer with the sender's ID are refused.
  if (count + 1 > CO_SDO_BUF) return 0;
  uint8_t peer;
  if (routingMode == 1 && count > 2 && bytes[0] != 255) {
    peer = bytes[2] & 0x7F;
    if (peer == 0) return 0;
  } else {
    peer = g_chan.peerCob & 0x7F;
  }
  g_peer = peer;
  uint32_t size = static_cast<uint32_t>(count) + 1;
  SDO_St.size = size << 2;
  SDO_St.blkSegs = static_cast<uint8_t>((size + kSegBytes - 1) / kSegBytes);
  SDO_St.blkFlags |= SDOB_SEND;
  SDO_St.seq = 1;
  uint8_t b[8] = {0xC2, static_cast<uint8_t>(kProgObject), static_cast<uint8_t>(kProgObject >> 8), 0};
  UTIL_PutDword(b + 4, size);
  int r = sendRaw(0x600u + peer, b);
  g_chan.peerCob = 0x580u + peer;
  g_chan.buf[0] = Node_id;
  std::memcpy(g_chan.buf + 1, bytes, count);
  g_chan.length = static_cast<uint16_t>(size);
  g_chan.offset = 0;
  return r;
}
