// Virtual serial ports over Ethernet.
#include "comm/vcommetn.h"

#include <cstring>

#include "comm/pmgr.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "platform/net_sim.h"

// Carries serial-style byte traffic over TCP or UDP client sockets for callers that name a channel
// by a numeric code. EtnVComm_Init creates both sockets of each channel and EtnVComm_Open stores
// target and settings; later puts and receive checks bind and connect through EstablishConnection,
// which is called again until it succeeds. Outgoing bytes gather in ch.tx until the packet is full
// or EtnVComm_DoTx is called, while a received packet stays in ch.rx and is read out through
// readIndex. EtnVComm_Close only leaves a request; EtnVComm_Scan must be called repeatedly to take
// the sockets down.
VCommInterface VCommConnEth[VCOMM_INTERFACES];
NxPacketPool* EtnVCommPacketPoolPtr;

namespace {

// Register word that keeps the next client port: EstablishConnection writes it after a bind and
// EtnVComm_Init reads it back.
constexpr uint32_t CLIENT_PORT_WORD = 54541;
constexpr uint32_t RETRY_MS = 10000;
// Bytes gathered in one packet before it is sent without waiting for EtnVComm_DoTx.
constexpr uint32_t TCP_PACKET = 1460, UDP_PACKET = 512;
constexpr uint32_t PACKET_TCP = 0x38, PACKET_UDP = 0x2C;

// The Wi-Fi role of interfaces 2 and 3: 1 access point, 2 client, 0 none.
uint8_t wifiMode() { return 0; }

struct Ref {
  VCommInterface* in;
  VCommChannel* ch;
};

bool resolve(int code, Ref* r) {
  int i, c;
  if (!EtnVComm_Resolve(code, &i, &c)) return false;
  r->in = &VCommConnEth[i];
  r->ch = &r->in->ch[c];
  return true;
}

bool linkUp(const VCommInterface& in) { return in.ip && in.ip->linkUp; }
bool usable(const Ref& r) { return linkUp(*r.in) && (r.ch->flags & VCH_OPEN); }
bool udp(const VCommChannel& ch) { return ch.transport != 0; }

uint16_t clientPortWord() { return plc_reg[CLIENT_PORT_WORD]; }

// Takes the pointer by reference and nulls it, so releasing the same slot twice does nothing.
void release(NxPacket*& p) {
  if (p) _nx_packet_release(p);
  p = nullptr;
}

// Clearing VCH_BOUND with the connection makes the next EstablishConnection bind the socket again
// before it connects.
void disconnectTcp(VCommChannel& ch) {
  _nx_tcp_socket_disconnect(&ch.tcp, 0);
  ch.flags &= static_cast<uint8_t>(~(VCH_CONNECTED | VCH_BOUND));
}

// Connects a channel as far as it goes without waiting; true when connected.
bool EstablishConnection(const Ref& r) {
  VCommChannel& ch = *r.ch;
  r.in->lastChannel = static_cast<uint8_t>(r.ch - r.in->ch);
  // An address held in registers is read again on each call, so the program can redirect an open
  // channel. Zero or an unreadable register keeps the old target; a new address drops the TCP
  // connection and clears VCH_PENDING, so the connect below starts at once instead of sitting out
  // the retry time.
  if (ch.addrReg) {
    uint32_t a = 0;
    if (PlcReg_Get(&a, ch.addrReg, 32) && a != 0 && a != ch.remoteAddr) {
      if (!udp(ch)) disconnectTcp(ch);
      ch.remoteAddr = a;
      ch.flags &= static_cast<uint8_t>(~(VCH_CONNECTED | VCH_PENDING));
    }
  }
  if (!linkUp(*r.in)) return false;
  if (!(ch.flags & VCH_BOUND)) {
    unsigned s = udp(ch) ? _nx_udp_socket_bind(&ch.udp, ch.localPort, 0) : _nx_tcp_client_socket_bind(&ch.tcp, 0, 0);
    if (s == NX_PTR_ERROR || s == 17 || s == 20 || (s != NX_SUCCESS && s != NX_ALREADY_BOUND)) return false;
    plc_reg[CLIENT_PORT_WORD] = static_cast<uint16_t>(r.in->ip->nextClientPort);
    ch.flags |= VCH_BOUND;
  }
  // An attempt is already under way. UDP has no handshake and counts as connected, TCP only once
  // the socket is established. Until RETRY_MS ticks have passed since the last attempt the caller
  // just gets false.
  if (ch.flags & VCH_PENDING) {
    if (udp(ch) || ch.tcp.state == NX_TCP_ESTABLISHED) {
      ch.flags |= VCH_CONNECTED;
      r.in->mark = 1;
      return true;
    }
    if (_tx_time_get() - ch.lastAttempt < RETRY_MS) return false;
    // A connect still unanswered after the retry time is abandoned. EtnVComm_Disconnect also
    // clears VCH_BOUND, so the socket is bound again here before the new connect.
    if (ch.tcp.state == NX_TCP_SYN_SENT) {
      EtnVComm_Disconnect(&ch.tcp);
      ch.flags &= static_cast<uint8_t>(~VCH_PENDING);
      if (_nx_tcp_client_socket_bind(&ch.tcp, 0, 0) != NX_SUCCESS) return false;
      ch.flags |= VCH_BOUND;
    }
  }
  ch.lastAttempt = _tx_time_get();
  if (udp(ch)) {
    ch.flags |= VCH_PENDING | VCH_CONNECTED;
    return true;
  }
  // A new connection starts clean: bytes the last one left unread, or a
  // frame half built for it, belong to that connection only.
  release(ch.rx);
  release(ch.tx);
  ch.readIndex = 0;
  ch.txCount = 0;
  unsigned s = _nx_tcp_client_socket_connect(&ch.tcp, ch.remoteAddr, ch.remotePort, 0);
  if (s == NX_SUCCESS) {
    ch.flags |= VCH_PENDING | VCH_CONNECTED;
    r.in->mark = 1;
    return true;
  }
  if (s == NX_IN_PROGRESS) {
    ch.flags |= VCH_PENDING;
    return false;
  }
  // The connect was refused outright. VCH_PENDING is not set here, so the next call binds and
  // tries again without the retry wait.
  ch.flags &= static_cast<uint8_t>(~VCH_BOUND);
  return false;
}

uint32_t packetRoom(const VCommChannel& ch) { return udp(ch) ? UDP_PACKET : TCP_PACKET; }

// A UDP channel to one device takes only that device's datagrams; a channel
// to a broadcast or multicast address takes any sender's.
bool fromDevice(const VCommChannel& ch, uint32_t address, uint32_t port) {
  // Any sender is accepted for address 0, all ones, the multicast range (top four bits 0xE) and
  // the subnet's own broadcast. With mask 0xFFFFFF00, for example, an address ending in 0xFF gives
  // all ones when ORed with the mask. A mask of all ones is left out, because every address would
  // then pass as a broadcast.
  const uint32_t a = ch.remoteAddr;
  const uint32_t mask = ch.udp.ipInstance ? ch.udp.ipInstance->subnetMask : 0;
  const bool anySender = a == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE ||
                         (mask && mask != 0xFFFFFFFFu && (a | mask) == 0xFFFFFFFFu);
  // The port as the receive reports it: the same mapping the send made.
  const uint32_t devicePort = PLAT_NetDevicePort(PLAT_NetPort(ch.remotePort));
  return anySender || (address == a && port == devicePort);
}

// Receives the next packet of a channel when the current one is read out.
bool nextPacket(VCommChannel& ch) {
  // Unread bytes keep the current packet; no new one is received until readIndex reaches its
  // length.
  if (ch.rx && ch.readIndex < ch.rx->length) return true;
  release(ch.rx);
  NxPacket* p = nullptr;
  unsigned s = NX_NO_PACKET;
  if (udp(ch)) {
    // Datagrams of other senders are dropped (a bounded number per call).
    for (int k = 0; k < 16; ++k) {
      uint32_t address = 0, port = 0;
      s = _nx_udp_socket_receive_port_detail(&ch.udp, &p, &address, &port);
      if (s != NX_SUCCESS || !p || fromDevice(ch, address, port)) break;
      release(p);
      // Without this, a run of 16 foreign datagrams would end the loop with the success status of
      // the last one.
      s = NX_NO_PACKET;
    }
  } else {
    s = _nx_tcp_socket_receive(&ch.tcp, &p, NX_NO_WAIT);
  }
  if (s != NX_SUCCESS || !p) return false;
  ch.rx = p;
  ch.readIndex = 0;
  // An empty packet ends this call with false even if more are queued; the next call fetches them.
  if (p->length == 0) {
    release(ch.rx);
    return false;
  }
  return true;
}

// The disconnect callback is given only the socket, so its channel is found by address. Null for a
// socket outside the table.
VCommChannel* channelOfSocket(NxTcpSocket* s) {
  for (VCommInterface& in : VCommConnEth)
    for (VCommChannel& ch : in.ch)
      if (&ch.tcp == s) return &ch;
  return nullptr;
}

}  // namespace

// Turns a code into interface and channel, leaving both outputs untouched on failure. Codes below
// 67 belong to interface 0, and 3 is subtracted from those of 3 and up: 5 becomes 0x2002, channel
// 2. Otherwise the lowest set bit from 0x2000 upward picks the interface, and the low byte plus 32
// times the next four bits gives the channel: 0x2105 is interface 0, channel 5 + 32 = 37. Codes
// with bit 0x800 use the low byte alone, on interface 2.
bool EtnVComm_Resolve(int code, int* interface, int* channel) {
  uint32_t c = static_cast<uint16_t>(code);
  if (c < 67) {
    if (c >= 3) c -= 3;
    c |= 0x2000;
  } else if (c & 0x800) {
    c = (c & 0xFF) | 0x8000;
  }
  int i = -1;
  for (int k = 0; k < VCOMM_INTERFACES; ++k) {
    if (!(c & (0x2000u << k))) continue;
    if ((k == 2 && wifiMode() == 1) || (k == 3 && wifiMode() == 2)) continue;
    i = k;
    break;
  }
  const uint32_t ch = (c & 0xFF) + 32 * ((c >> 8) & 0x0F);
  if (i < 0 || ch >= VCOMM_CHANNELS) return false;  // names no channel: nothing is touched
  *interface = i;
  *channel = static_cast<int>(ch);
  return true;
}

unsigned EtnVComm_Init(NxIpInstance* ip, NxPacketPool* pool) {
  if (!ip) return NX_PTR_ERROR;
  // The interface number is the instance's place in Enet_IpInstance. A pointer before the array
  // wraps to a large unsigned value and is refused by the range check.
  const uint32_t i = static_cast<uint32_t>(ip - Enet_IpInstance);
  if (i >= VCOMM_INTERFACES) return NX_PTR_ERROR;
  VCommInterface& in = VCommConnEth[i];
  EtnVCommPacketPoolPtr = pool;
  in.closeRequest = in.mark = in.cycleState = 0;
  in.ip = ip;
  for (VCommChannel& ch : in.ch) {
    // A record already made keeps its socket: closed, ready to bind again.
    if (ch.tcp.name) _nx_tcp_socket_disconnect(&ch.tcp, 0);
    if (ch.udp.name) _nx_udp_socket_delete(&ch.udp);
    unsigned s = _nx_tcp_socket_create(ip, &ch.tcp, "Virtual Serial Socket", 0, 0x4000, 128, 1380, nullptr,
                                       EtnVComm_Disconnect);
    if (s != NX_SUCCESS) return s;
    s = _nx_udp_socket_create(ip, &ch.udp, "modbus udp client", 0, 0, 128, 5);
    if (s != NX_SUCCESS) return s;
    // The host's descriptors are opened again by the first bind.
    _nx_tcp_socket_disconnect(&ch.tcp, 0);
    _nx_udp_socket_delete(&ch.udp);
    // VCH_OPEN survives, so a channel opened earlier binds and connects again on its next use
    // without a new open.
    ch.flags &= static_cast<uint8_t>(~(VCH_BOUND | VCH_PENDING | VCH_CONNECTED));
  }
  // A stored port above 29999 is taken up again; otherwise the register receives the stack's own
  // value.
  if (clientPortWord() > 29999) ip->nextClientPort = clientPortWord();
  else plc_reg[CLIENT_PORT_WORD] = static_cast<uint16_t>(ip->nextClientPort);
  return NX_SUCCESS;
}

void EtnVComm_DeInit(NxIpInstance* ip) {
  if (!ip) return;
  const uint32_t i = static_cast<uint32_t>(ip - Enet_IpInstance);
  // Interface 0 is never taken down here. On the others VCH_OPEN stays set, as in EtnVComm_Init.
  if (i == 0 || i >= VCOMM_INTERFACES) return;
  for (VCommChannel& ch : VCommConnEth[i].ch) {
    if (ch.tcp.name) EtnVComm_Disconnect(&ch.tcp);
    if (ch.udp.name) _nx_udp_socket_delete(&ch.udp);
    ch.flags &= static_cast<uint8_t>(~(VCH_BOUND | VCH_PENDING | VCH_CONNECTED));
  }
}

// Works off close requests one channel at a time: state 0 picks a channel, 1 starts its
// disconnect, 2 waits for it to end. The request stays set until a pass finds no live socket.
void EtnVComm_Scan(int i) {
  if (i < 0 || i >= VCOMM_INTERFACES) return;
  VCommInterface& in = VCommConnEth[i];
  if (in.closeRequest && in.cycleState == 0) {
    int pick = -1;
    for (int k = 0; k < VCOMM_CHANNELS && pick < 0; ++k) {
      const VCommChannel& ch = in.ch[k];
      // The pick goes by the state of the sockets, not by the channel's flags.
      if (ch.tcp.state == NX_TCP_ESTABLISHED || ch.tcp.state == NX_TCP_SYN_SENT || (udp(ch) && ch.udp.bound)) pick = k;
    }
    if (pick < 0) {
      in.closeRequest = 0;
      return;
    }
    in.cycleChannel = static_cast<uint8_t>(pick);
    in.cycleState = 1;
  }
  VCommChannel& ch = in.ch[in.cycleChannel];
  switch (in.cycleState) {
    case 1:
      ch.flags &= static_cast<uint8_t>(~VCH_BOUND);
      _nx_tcp_socket_disconnect(&ch.tcp, 200);
      if (udp(ch)) _nx_udp_socket_unbind(&ch.udp);
      in.cycleStamp = _tx_time_get();
      in.cycleState = 2;
      return;
    case 2:
      // Still established: after more than 9999 ticks the disconnect is issued again. Otherwise
      // the port is unbound and the next pass can pick another channel.
      if (ch.tcp.state == NX_TCP_ESTABLISHED) {
        if (_tx_time_get() - in.cycleStamp > 9999) in.cycleState = 1;
      } else {
        _nx_tcp_client_socket_unbind(&ch.tcp);
        in.cycleState = 0;
      }
      return;
    default:
      return;
  }
}

int EtnVComm_Conn_Cnt(int i) {
  if (i < 0 || i >= VCOMM_INTERFACES) return 0;
  int n = 0;
  for (const VCommChannel& ch : VCommConnEth[i].ch)
    if (ch.flags & VCH_CONNECTED) ++n;
  return n;
}

// Reads one of two settings layouts, chosen by the version PMGR_VersionOfPort gives for the port.
// Both start with the address at 0 and the remote port at 4. The older has settings at 8 and 10,
// flags at 12 and the last setting at 14; the newer adds the local port at 8 and transport at 12,
// and moves the rest to 16, 18, 20 and 22. The older layout is TCP only. Nothing is connected
// here.
int EtnVComm_Open(int code, const uint8_t* s) {
  Ref r;
  if (!resolve(code, &r) || !s) return 0;
  const uint32_t portByte = code > 35 ? static_cast<uint32_t>(code) >> 8 : 3;
  const bool newLayout = PMGR_VersionOfPort(static_cast<uint8_t>(portByte)) >= 313;
  auto openOne = [&](VCommInterface& in, VCommChannel& ch) {
    ch.txCount = 0;
    ch.readIndex = 0;
    release(ch.rx);
    release(ch.tx);
    ch.flags |= VCH_OPEN;
    const uint16_t flags = UTIL_GetWord(s + (newLayout ? 20 : 12));
    ch.transport = newLayout ? UTIL_GetWord(s + 12) : 0;
    const uint32_t a = UTIL_GetDword(s);
    ch.addrReg = 0;
    // Flag bit 0 makes the address a register address, which is kept in addrReg so that
    // EstablishConnection can follow changes. Ports taken from registers (bit 1 remote, bit 2
    // local) are read once, here.
    if (flags & 1) {
      ch.addrReg = a;
      uint32_t v = 0;
      ch.remoteAddr = PlcReg_Get(&v, a, 32) ? v : 0;
    } else {
      ch.remoteAddr = a;
    }
    if (flags & 2) {
      uint16_t p = 0;
      ch.remotePort = PlcReg_Get(&p, UTIL_GetDword(s + 4), 16) ? p : 0;
    } else {
      ch.remotePort = UTIL_GetWord(s + 4);
    }
    ch.localPort = 0;
    if (newLayout && (flags & 8)) {
      if (flags & 4) {
        uint16_t p = 0;
        ch.localPort = PlcReg_Get(&p, UTIL_GetDword(s + 8), 16) ? p : 0;
      } else {
        ch.localPort = UTIL_GetWord(s + 8);
      }
    }
    const uint32_t w = newLayout ? 16 : 8;
    ch.settingsA = UTIL_GetWord(s + w);
    ch.settingsB = UTIL_GetWord(s + w + 2);
    ch.settingsC = UTIL_GetWord(s + (newLayout ? 22 : 14));
    // With the link down no earlier bind or connection can be relied on, so the first use after it
    // returns starts from the bind.
    if (!linkUp(in)) ch.flags &= static_cast<uint8_t>(~(VCH_BOUND | VCH_PENDING | VCH_CONNECTED));
  };
  openOne(*r.in, *r.ch);
  // Bit 15 opens the same channel number on a neighbouring interface too: 0x8005 opens channel 5
  // of interface 2, then channel 5 of interface 3 if there is one.
  if (static_cast<uint16_t>(code) & 0x8000) {
    const int i = static_cast<int>(r.in - VCommConnEth);
    const int n = wifiMode() == 1 ? i - 1 : i + 1;
    if (n >= 0 && n < VCOMM_INTERFACES) openOne(VCommConnEth[n], VCommConnEth[n].ch[r.ch - r.in->ch]);
  }
  return 1;
}

int EtnVComm_Close(int code) {
  Ref r;
  if (!resolve(code, &r)) return 0;
  const int was = r.ch->flags & VCH_OPEN;
  if (was) {
    r.ch->flags &= static_cast<uint8_t>(~(VCH_OPEN | VCH_PENDING | VCH_CONNECTED));
    // The sockets are left as they are; EtnVComm_Scan disconnects and unbinds them.
    r.in->closeRequest = 1;
  }
  return was;
}

// Drops the TCP connection at once but leaves VCH_OPEN set, so later use of the channel can
// connect again.
int EtnVComm_Close1(int code) {
  Ref r;
  if (!resolve(code, &r)) return 0;
  const int open = r.ch->flags & VCH_OPEN;
  if (open) EtnVComm_Disconnect(&r.ch->tcp);
  return open;
}

uint8_t EtnVComm_PutTx(int code, uint8_t byte) {
  Ref r;
  if (!resolve(code, &r) || !usable(r)) return 0;
  if (!EstablishConnection(r)) return VCOMM_NOT_CONNECTED;
  VCommChannel& ch = *r.ch;
  if (!ch.tx) {
    if (_nx_packet_allocate(EtnVCommPacketPoolPtr, &ch.tx, udp(ch) ? PACKET_UDP : PACKET_TCP, NX_NO_WAIT) !=
            NX_SUCCESS ||
        !ch.tx) {
      ch.tx = nullptr;
      return 0;  // no packet free: the byte is dropped
    }
    ch.txCount = 0;
  }
  ch.tx->prepend[ch.txCount++] = byte;
  // The 1460th byte on TCP or the 512th on UDP sends the packet; a shorter one waits for
  // EtnVComm_DoTx.
  if (ch.txCount >= packetRoom(ch)) EtnVComm_DoTx(code);
  return byte;
}

// Returns the bytes taken into packets, not those delivered; fewer than n when the pool runs out.
// On TCP, 2000 bytes into an empty channel send one packet of 1460 and leave 540 waiting for
// EtnVComm_DoTx.
int EtnVComm_PutnTx(int code, const uint8_t* data, int n) {
  Ref r;
  if (!resolve(code, &r) || !usable(r) || !data || n <= 0) return 0;
  if (!EstablishConnection(r)) return 0;
  VCommChannel& ch = *r.ch;
  int done = 0;
  while (done < n) {
    if (!ch.tx) {
      if (_nx_packet_allocate(EtnVCommPacketPoolPtr, &ch.tx, udp(ch) ? PACKET_UDP : PACKET_TCP, NX_NO_WAIT) !=
              NX_SUCCESS ||
          !ch.tx) {
        ch.tx = nullptr;
        break;
      }
      ch.txCount = 0;
    }
    uint32_t room = packetRoom(ch) - ch.txCount;
    uint32_t k = static_cast<uint32_t>(n - done) < room ? static_cast<uint32_t>(n - done) : room;
    std::memcpy(ch.tx->prepend + ch.txCount, data + done, k);
    ch.txCount = static_cast<uint16_t>(ch.txCount + k);
    done += static_cast<int>(k);
    if (ch.txCount >= packetRoom(ch)) EtnVComm_DoTx(code);
  }
  return done;
}

int EtnVComm_PutsTx(int code, const char* text) {
  return text ? EtnVComm_PutnTx(code, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text))) : 0;
}

int EtnVComm_DoTx(int code) {
  Ref r;
  if (!resolve(code, &r) || !usable(r)) return 0;
  VCommChannel& ch = *r.ch;
  if (!(ch.flags & VCH_CONNECTED) || !ch.tx) return 0;
  NxPacket* p = ch.tx;
  // The packet leaves the channel before the outcome is known, so the next put allocates a new one
  // whether or not this one is sent.
  ch.tx = nullptr;
  int sent = 0;
  if (EtnVComm_GetDtr(code) && ch.txCount) {
    // The puts only copy bytes and count them in txCount; the stack sends by length and append, so
    // these are set just before the send.
    p->length = ch.txCount;
    p->append = p->prepend + ch.txCount;
    unsigned s = udp(ch) ? _nx_udp_socket_send(&ch.udp, p, ch.remoteAddr, ch.remotePort)
                         : _nx_tcp_socket_send(&ch.tcp, p, NX_NO_WAIT);
    sent = s == NX_SUCCESS ? ch.txCount : 0;
  } else {
    _nx_packet_release(p);
  }
  ch.txCount = 0;
  return sent;
}

void EtnVComm_FlushTx(int code) {
  Ref r;
  if (!resolve(code, &r) || !(r.ch->flags & VCH_CONNECTED)) return;
  r.ch->txCount = 0;  // the packet is kept for the next bytes
}

// Bytes received before the peer hung up are still read out.
bool heldBytes(const VCommChannel& ch) { return ch.rx && ch.readIndex < ch.rx->length; }

int EtnVComm_GetRx(int code) {
  Ref r;
  if (!resolve(code, &r) || !r.in->ip) return 0;
  VCommChannel& ch = *r.ch;
  if (linkUp(*r.in) && heldBytes(ch)) return ch.rx->prepend[ch.readIndex++];
  if (!usable(r) || !(r.ch->flags & VCH_CONNECTED)) return -1;
  if (!ch.rx) {
    if (!nextPacket(ch)) return -1;
  }
  if (ch.readIndex < ch.rx->length) return ch.rx->prepend[ch.readIndex++];
  // A packet read to its end is freed and -1 returned even if another is queued; the next call
  // fetches that one.
  release(ch.rx);
  return -1;
}

// Polling this also drives the connection, so a channel that only receives gets connected by it;
// EtnVComm_GetRx never connects.
int EtnVComm_CheckRx(int code) {
  Ref r;
  if (!resolve(code, &r)) return 0;
  if (!(r.ch->flags & VCH_OPEN)) return 0;
  if (!linkUp(*r.in)) return VCOMM_LINK_DOWN;
  // Tested before EstablishConnection, because a new connect there would release the unread
  // packet.
  if (heldBytes(*r.ch)) return 1;
  if (!EstablishConnection(r)) return VCOMM_NOT_CONNECTED;
  return nextPacket(*r.ch) ? 1 : 0;
}

// Answers 1 when a packet has unread bytes, not how many there are.
int EtnVComm_CountRx(int code) {
  Ref r;
  if (!resolve(code, &r) || !usable(r)) return 0;
  if (!EstablishConnection(r)) return VCOMM_NOT_CONNECTED;
  return nextPacket(*r.ch) ? 1 : 0;
}

void EtnVComm_FlushRx(int code) {
  Ref r;
  if (!resolve(code, &r) || !(r.ch->flags & VCH_CONNECTED)) return;
  VCommChannel& ch = *r.ch;
  release(ch.rx);
  // The bound ends the flush even if the peer keeps sending.
  for (int guard = 0; guard < 256 && nextPacket(ch); ++guard) release(ch.rx);
}

// Copies from one packet at most, so a caller wanting more must call again: with 100 bytes
// received, 90 of them read and n = 20, it returns 10.
int EtnVComm_GetNRx(int code, uint8_t* buffer, int n) {
  Ref r;
  if (!resolve(code, &r) || !buffer || n <= 0) return 0;
  VCommChannel& ch = *r.ch;
  if (!linkUp(*r.in) || (!heldBytes(ch) && (!usable(r) || !nextPacket(ch)))) return 0;
  uint32_t left = ch.rx->length - ch.readIndex;
  uint32_t k = static_cast<uint32_t>(n) < left ? static_cast<uint32_t>(n) : left;
  std::memcpy(buffer, ch.rx->prepend + ch.readIndex, k);
  ch.readIndex = static_cast<uint16_t>(ch.readIndex + k);
  return static_cast<int>(k);
}

int EtnVComm_CountTx(int code) {
  Ref r;
  if (!resolve(code, &r) || !(r.ch->flags & VCH_CONNECTED)) return 0;
  return r.ch->tx ? r.ch->txCount : 0;
}

// Tells EtnVComm_DoTx whether the channel can send. UDP is ready whenever it is open with the link
// up, TCP only when established.
int EtnVComm_GetDtr(int code) {
  Ref r;
  if (!resolve(code, &r) || !usable(r)) return 0;
  VCommChannel& ch = *r.ch;
  if (udp(ch)) {
    ch.flags |= VCH_CONNECTED;
    return 1;
  }
  if (ch.tcp.state == NX_TCP_ESTABLISHED) {
    ch.flags |= VCH_CONNECTED;
    return 1;
  }
  // A bound but closed socket is set connecting; this call still answers 0, and a later one sees
  // the result.
  if (ch.tcp.state == NX_TCP_CLOSED && ch.tcp.bound) _nx_tcp_client_socket_connect(&ch.tcp, ch.remoteAddr, ch.remotePort, 0);
  return 0;
}

int EtnVComm_GetRts(int code) {
  Ref r;
  if (!resolve(code, &r) || !r.in->ip) return 0;
  return r.ch->flags & VCH_OPEN;
}

// These do nothing and give fixed answers; InitWait, WaitRx and IoCtl still fill their places in
// the table of EtnVComm_FillHost.
void EtnVComm_InitWait(int, uint32_t, int) {}
int EtnVComm_WaitRx(int, uint8_t*) { return 0; }
int32_t EtnVComm_IoCtl(int, int, int32_t*) { return 0; }
int EtnVComm_Test(int) { return 0; }
int EtnVComm_StatusRx(int) { return 0; }
int EtnVComm_CheckTx(int) { return 0; }
int EtnVComm_EmptyTx(int) { return 1; }
void EtnVComm_SetCts(int, int) {}
void EtnVComm_SetDsr(int, int) {}

// Also registered as the disconnect callback of each TCP socket. VCH_PENDING is left set, so
// EstablishConnection keeps to its retry wait.
void EtnVComm_Disconnect(NxTcpSocket* socket) {
  if (!socket) return;
  _nx_tcp_socket_disconnect(socket, 0);
  if (VCommChannel* ch = channelOfSocket(socket))
    ch->flags &= static_cast<uint8_t>(~(VCH_CONNECTED | VCH_BOUND));
}

void EtnVComm_FillHost(PmgrHostServices* h) {
  h->Open = EtnVComm_Open;
  h->FlushTx = EtnVComm_FlushTx;
  h->PutTx = EtnVComm_PutTx;
  h->DoTx = EtnVComm_DoTx;
  h->FlushRx = EtnVComm_FlushRx;
  h->CheckRx = EtnVComm_CheckRx;
  h->GetRx = EtnVComm_GetRx;
  h->InitWait = EtnVComm_InitWait;
  h->WaitRx = EtnVComm_WaitRx;
  h->IoCtl = EtnVComm_IoCtl;
  h->PutnTx = EtnVComm_PutnTx;
  // The host table gets EtnVComm_Close1, not EtnVComm_Close: a close through it leaves the channel
  // open and makes no request to EtnVComm_Scan.
  h->Close = reinterpret_cast<void*>(EtnVComm_Close1);
}

void EtnVComm_Reset() {
  for (VCommInterface& in : VCommConnEth) {
    for (VCommChannel& ch : in.ch) {
      // Sockets and packets must be given back before the memset below, which wipes the only
      // pointers to them.
      if (ch.tcp.name && ch.tcp.descriptor > 0) _nx_tcp_socket_disconnect(&ch.tcp, 0);
      if (ch.udp.name && ch.udp.descriptor > 0) _nx_udp_socket_delete(&ch.udp);
      release(ch.rx);
      release(ch.tx);
    }
    std::memset(&in, 0, sizeof in);
    for (VCommChannel& ch : in.ch) {
      // The memset leaves 0, which can be a real descriptor; -1 stands for none.
      ch.tcp.descriptor = -1;
      ch.udp.descriptor = -1;
    }
  }
  EtnVCommPacketPoolPtr = nullptr;
}
