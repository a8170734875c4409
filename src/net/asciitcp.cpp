// ASCII over TCP: listen on the configured port, send the transmit block when
// the program asks for it, place what arrives into the receive block (with
// an optional terminator and the joining of a message that comes in two
// packets), and keep a status word in the program's status register.
#include "net/asciitcp.h"

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "iec/corvane.h"
#include "net/dpr.h"

#include <cstring>

AsciiEthServer AsciiTCPConnEth[4];
NxPacketPool* AsciiPacketPoolPtr;

namespace {

bool iecAddress(uint32_t base) { return CorvaneRuntime && corvane_variables_enumerateded && (base >> 30) == 3; }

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

// Places n bytes as the received message: the data words, the count and
// the status with its received bit.
void place(AsciiEthServer& a, const DprConfiguration& c, const uint8_t* d, uint32_t n) {
  for (uint32_t j = 0; j < n; j += 2)
    setWord(c.asciiRxData, 2 + j / 2, static_cast<uint16_t>(d[j] | (j + 1 < n ? d[j + 1] << 8 : 0)));
  setWord(c.asciiRxData, 0, static_cast<uint16_t>(n));
  a.status |= ASCII_ST_RECEIVED;
  writeStatus(a, c, true);
}

int64_t lineEnd(const AsciiEthServer& a, uint8_t t) {
  const void* e = a.held ? std::memchr(a.line, t, a.held) : nullptr;
  return e ? static_cast<const uint8_t*>(e) - a.line : -1;
}

// With a terminator the stream is cut into messages at the terminator,
// however TCP splits or joins them: one message a pass, the bytes behind it
// kept for the next passes; a message that fills the receive block goes as
// it stands. Without a connection only whole messages are still placed.
void receiveMessages(AsciiEthServer& a, const DprConfiguration& c, uint8_t t, bool connected) {
  int64_t end = lineEnd(a, t);
  if (end < 0 && connected && a.held < ASCII_RX_MAX) {
    NxPacket* p;
    if (NX_TcpReceive(&a.socket, &p, ASCII_RX_MAX - a.held) == NX_SUCCESS) {
      std::memcpy(a.line + a.held, p->prepend, p->length);
      a.held += p->length;
      a.lastReceive = FPGA_GetFrt();
      _nx_packet_release(p);
      end = lineEnd(a, t);
    }
  }
  uint32_t n, used;
  if (end >= 0) {
    n = static_cast<uint32_t>(end);
    used = n + 1;
  } else if (a.held == ASCII_RX_MAX) {
    n = used = a.held;
  } else {
    if (!connected) a.held = 0;  // the rest of a message the peer never ended
    return;
  }
  a.firstPartTime = 0;
  place(a, c, a.line, n);
  std::memmove(a.line, a.line + used, a.held - used);
  a.held -= used;
}

void receive(AsciiEthServer& a, const DprConfiguration& c) {
  if (a.held) {
    // Bytes held for a terminator the program has since taken away.
    place(a, c, a.line, a.held);
    a.held = 0;
    return;
  }
  NxPacket* p;
  if (_nx_tcp_socket_receive(&a.socket, &p, NX_NO_WAIT) != NX_SUCCESS) return;
  a.status |= ASCII_ST_RECEIVED;
  uint32_t n = p->length;
  uint32_t now = FPGA_GetFrt();
  a.lastReceive = now;
  bool second = false;
  if (a.firstPartTime == 0) {
    if (n >= ASCII_PART) a.firstPartTime = now ? now : 1;
  } else {
    second = now - a.firstPartTime <= ASCII_JOIN_TICKS;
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
  const uint8_t* d = p->prepend;
  uint32_t stored = 0;
  for (uint32_t j = 0; j < n; j += 2) {
    bool has1 = j + 1 < n;
    setWord(c.asciiRxData, 2 + (at + j) / 2, static_cast<uint16_t>(d[j] | (has1 ? d[j + 1] << 8 : 0)));
    stored += has1 ? 2 : 1;
  }
  setWord(c.asciiRxData, 0, static_cast<uint16_t>(second ? ASCII_PART + stored : stored));
  _nx_packet_release(p);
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
    uint16_t term = getWord(c.asciiRxData, 1);
    if (term != ASCII_NO_TERMINATOR) receiveMessages(a, c, static_cast<uint8_t>(term), established);
    else if (established) receive(a, c);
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
