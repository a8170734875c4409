// ASCII over TCP: listen on the configured port, send the transmit block when
// the program asks for it, place what arrives into the receive block (with
// an optional terminator and the joining of a message that comes in two
// packets), and keep a status word in the program's status register.
#include "net/asciitcp.h"

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "net/dpr.h"

#include <cstring>

AsciiEthServer AsciiTCPConnEth[4];
NxPacketPool* AsciiPacketPoolPtr;

namespace {

bool iecAddress(uint32_t base) { return PlcReg_IecBound() && (base >> 30) == 3; }

// Register address of word k of a block: 16 bits on in the register file;
// in the IEC space one element per word of a 16-bit variable, two of an
// 8-bit or complex-type one.
uint32_t wordAt(uint32_t base, uint32_t k) {
  if (iecAddress(base)) {
    uint32_t area = (base >> 26) & 7;
    bool complex = (base >> 29) & 1;
    return base + ((area == 0 || complex) ? 2 : 1) * k;
  }
  return base + 16 * k;
}

uint16_t getWord(uint32_t base, uint32_t k) {
  uint16_t v = 0;
  PlcReg_Get(&v, wordAt(base, k), 16);
  return v;
}

void setWord(uint32_t base, uint32_t k, uint16_t v) { PlcReg_Set(wordAt(base, k), &v, 16); }

// A block is used only when all of it (its two head words and 1,000 data
// words) lies in the register space.
bool blockValid(uint32_t base) {
  if (iecAddress(base)) return PlcReg_Ptr(base, 16) && PlcReg_Ptr(wordAt(base, ASCII_BLOCK_WORDS - 1), 16);
  uint32_t req[2] = {base, 16 * ASCII_BLOCK_WORDS};
  return base >= 1024 && EtnValidateReq(req) == 0;
}

bool wordValid(uint32_t address) {
  if (iecAddress(address)) return PlcReg_Ptr(address, 16) != nullptr;
  uint32_t req[2] = {address, 16};
  return address >= 1024 && EtnValidateReq(req) == 0;
}

int indexOf(const NxTcpSocket* s) {
  for (int i = 0; i < 4; ++i)
    if (&AsciiTCPConnEth[i].socket == s) return i;
  return -1;
}

void writeStatus(const AsciiEthServer& a, const DprConfiguration& c, bool full) {
  if (!c.asciiRxStatus) return;
  uint16_t v = a.status;
  if (!full) v = static_cast<uint16_t>((getWord(c.asciiRxStatus, 0) & ASCII_ST_RECEIVED) | (a.status & 0x7FFF));
  setWord(c.asciiRxStatus, 0, v);
}

void drain(NxTcpSocket& s) {
  NxPacket* p;
  while (_nx_tcp_socket_receive(&s, &p, NX_NO_WAIT) == NX_SUCCESS) _nx_packet_release(p);
}

void transmit(AsciiEthServer& a, const DprConfiguration& c) {
  if (getWord(c.asciiTxTrigger, 0) != 1) return;
  uint32_t n = getWord(c.asciiTxData, 0);
  if (n > ASCII_TX_MAX) {
    n = ASCII_TX_MAX;
    a.status |= ASCII_ST_CUT_TX;
  } else {
    a.status &= static_cast<uint16_t>(~ASCII_ST_CUT_TX);
  }
  for (uint32_t off = 0; off < n;) {
    uint32_t take = n - off < ASCII_PART ? n - off : ASCII_PART;
    NxPacket* p;
    if (_nx_packet_allocate(AsciiPacketPoolPtr, &p, 0, NX_NO_WAIT) != NX_SUCCESS) return;
    uint8_t bytes[ASCII_PART];
    for (uint32_t j = 0; j < take; ++j) {
      uint16_t w = getWord(c.asciiTxData, 2 + (off + j) / 2);
      bytes[j] = static_cast<uint8_t>(((off + j) & 1) ? w >> 8 : w);
    }
    _nx_packet_data_append(p, bytes, take, AsciiPacketPoolPtr, NX_NO_WAIT);
    // A failed send leaves the request set: the whole block goes again later.
    if (_nx_tcp_socket_send(&a.socket, p, NX_NO_WAIT) != NX_SUCCESS) return;
    off += take;
  }
  setWord(c.asciiTxTrigger, 0, 0);
}

// One received packet, or the bytes a packet held behind a terminator,
// placed into the receive block. The bytes behind a terminator are kept and
// placed as the next message on a later pass, so messages that TCP joins
// into one packet are each placed.
void receive(AsciiEthServer& a, const DprConfiguration& c, bool connected) {
  uint8_t bytes[NX_RECEIVE_MAX];
  uint32_t n = 0;
  bool fresh = a.held == 0;
  if (!fresh) {
    n = a.held;
    std::memcpy(bytes, a.line, n);
    a.held = 0;
  } else {
    NxPacket* p;
    if (!connected || _nx_tcp_socket_receive(&a.socket, &p, NX_NO_WAIT) != NX_SUCCESS) return;
    n = p->length < sizeof bytes ? p->length : static_cast<uint32_t>(sizeof bytes);
    std::memcpy(bytes, p->prepend, n);
    _nx_packet_release(p);
  }
  a.status |= ASCII_ST_RECEIVED;
  uint32_t now = FPGA_GetFrt();
  a.lastReceive = now;
  bool second = false;
  if (a.firstPartTime == 0) {
    if (fresh && n >= ASCII_PART) a.firstPartTime = now ? now : 1;
  } else {
    second = fresh && now - a.firstPartTime <= ASCII_JOIN_TICKS;
    a.firstPartTime = 0;
  }
  if (second) {
    if (n > ASCII_SECOND_MAX) {
      n = ASCII_SECOND_MAX;
      a.status |= ASCII_ST_CUT_SECOND;
    } else {
      a.status &= static_cast<uint16_t>(~ASCII_ST_CUT_SECOND);
    }
  }
  uint32_t at = second ? ASCII_PART : 0;
  uint16_t term = getWord(c.asciiRxData, 1);
  bool useTerm = term != ASCII_NO_TERMINATOR;
  uint8_t t = static_cast<uint8_t>(term);
  const uint8_t* d = bytes;
  uint32_t stored = 0;
  uint32_t rest = n;  // where the bytes behind a terminator begin
  for (uint32_t j = 0; j < n; j += 2) {
    uint8_t b0 = d[j];
    bool has1 = j + 1 < n;
    uint8_t b1 = has1 ? d[j + 1] : 0;
    uint32_t word = 2 + (at + j) / 2;
    if (useTerm && b0 == t) {
      a.firstPartTime = 0;
      rest = j + 1;
      break;
    }
    if (useTerm && has1 && b1 == t) {
      setWord(c.asciiRxData, word, b0);
      ++stored;
      a.firstPartTime = 0;
      rest = j + 2;
      break;
    }
    setWord(c.asciiRxData, word, static_cast<uint16_t>(b0 | b1 << 8));
    stored += has1 ? 2 : 1;
  }
  if (rest < n) {
    a.held = n - rest;
    std::memcpy(a.line, d + rest, a.held);
  }
  setWord(c.asciiRxData, 0, static_cast<uint16_t>(second ? ASCII_PART + stored : stored));
  writeStatus(a, c, true);
}

}  // namespace

unsigned Ascii_Init(NxIpInstance* ip, NxPacketPool* pool) {
  if (!ip) return 1;
  AsciiEthServer& a = AsciiTCPConnEth[ip->interfaceIndex & 3];
  AsciiPacketPoolPtr = pool;
  // A socket of an earlier set-up of this interface goes first.
  if (a.socket.name && a.socket.descriptor >= 0) _nx_tcp_socket_delete(&a.socket);
  std::memset(&a, 0, sizeof a);
  a.socket.descriptor = -1;
  a.socket.acceptedDescriptor = -1;
  a.ip = ip;
  if (_nx_tcp_socket_create(ip, &a.socket, "ascii sockt", 0, 0, 128, ASCII_PART, nullptr, AsciiDisconnect) !=
      NX_SUCCESS) {
    a.status |= ASCII_ST_NO_SOCKET;
    return 1;
  }
  a.status &= static_cast<uint16_t>(~ASCII_ST_NO_SOCKET);
  return 0;
}

void Ascii_DeInit(NxIpInstance* ip) {
  if (!ip) return;
  int i = static_cast<int>(ip->interfaceIndex & 3);
  if (i >= 1) AsciiDisconnect(&AsciiTCPConnEth[i].socket);
}

void AsciiConnect(NxTcpSocket* socket, uint32_t) {
  unsigned r = _nx_tcp_server_socket_accept(socket, NX_NO_WAIT);
  if (r != NX_SUCCESS && r != NX_IN_PROGRESS) _nx_tcp_server_socket_unaccept(socket);
}

void AsciiDisconnect(NxTcpSocket* socket) {
  int i = indexOf(socket);
  if (i >= 0) AsciiTCPConnEth[i].listenStarted = 0;
  _nx_tcp_socket_disconnect(socket, NX_NO_WAIT);
  _nx_tcp_server_socket_unaccept(socket);
}

void Ascii_Scan(int i) {
  if (i < 0 || i > 3) return;
  AsciiEthServer& a = AsciiTCPConnEth[i];
  if (!a.ip) return;
  const DprConfiguration& c = Dpr_Configuration[i];
  NxTcpSocket& s = a.socket;
  bool established = s.state == NX_TCP_ESTABLISHED;
  bool usable = blockValid(c.asciiTxData) && blockValid(c.asciiRxData) && wordValid(c.asciiTxTrigger);
  if (!(c.addressOptions & AO_ASCII) || !usable) {
    if (established) drain(s);
    a.held = 0;
    return;
  }
  if (Dpr_Word(DPR_RUN_CONFIGURED) == 0) {
    a.held = 0;
    if (established) AsciiDisconnect(&s);
    if (a.listenStarted || s.state == NX_TCP_LISTEN_STATE) _nx_tcp_server_socket_unlisten(a.ip, a.port);
    a.listenStarted = 0;
    return;
  }
  if (!(a.status & ASCII_ST_NO_SOCKET)) {
    if (!established) {
      if (s.state == NX_TCP_CLOSED) {
        uint16_t port = c.asciiPortMode ? getWord(c.asciiPort, 0) : static_cast<uint16_t>(c.asciiPort);
        a.port = port;
        // Port 0 names no port a client could find: nothing listens.
        if (port != 0) {
          if (!a.listenStarted) {
            if (_nx_tcp_server_socket_listen(a.ip, port, &s, 5, AsciiConnect) == NX_SUCCESS) a.listenStarted = 1;
          } else if (_nx_tcp_server_socket_relisten(a.ip, port, &s) == NX_ALREADY_BOUND) {
            _nx_tcp_server_socket_unaccept(&s);
          }
        }
      }
    } else {
      transmit(a, c);
    }
    // Messages held behind a terminator are still placed after a hang-up.
    receive(a, c, established);
  }
  writeStatus(a, c, false);
}

int Ascii_cnn_cnt(int i) {
  if (i < 0 || i > 3) return 0;
  return AsciiTCPConnEth[i].socket.state == NX_TCP_ESTABLISHED ? 1 : 0;
}

void Ascii_Reset() {
  for (AsciiEthServer& a : AsciiTCPConnEth) {
    if (a.socket.name && a.socket.descriptor >= 0) _nx_tcp_socket_delete(&a.socket);
    std::memset(&a, 0, sizeof a);
    a.socket.descriptor = -1;
    a.socket.acceptedDescriptor = -1;
  }
  AsciiPacketPoolPtr = nullptr;
}
