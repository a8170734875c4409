// ASCII over TCP: listen on the configured port, send the transmit block when
// the program asks for it, place what arrives into the receive block (with
// an optional terminator and the joining of a message that comes in two
// packets), and keep a status word in the program's status register.
//
// The stream is read into a buffer and cut into messages there: at the
// terminator when there is one (a message split over packets is placed
// whole, messages joined in one packet one by one), else one message a
// receive with the two-part joining. A message is placed once the program
// has taken the one before (cleared status bit 0x8000, or read the block
// for a second without the bit). Reading does not wait for that, nor for
// the clock: what arrives is read into the buffer as far as it holds, so a
// client's hang-up is seen and the next client is taken and read while the
// program has messages still to take.
#include "net/asciitcp.h"

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "net/dpr.h"
#include "platform/plat_log.h"

#include <cstring>

AsciiEthServer AsciiTCPConnEth[4];
NxPacketPool* AsciiPacketPoolPtr;

namespace {

bool iecForm(uint32_t base) { return (base >> 30) == 3; }
bool iecAddress(uint32_t base) { return PlcReg_IecBound() && iecForm(base); }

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

// Whether words 0 .. k of a block lie in the register space: the register
// file up to the end of the area the block starts in; IEC variables up to
// the end of their area (areas of BOOL, STRING or no storage hold no words).
bool wordsUpTo(uint32_t base, uint32_t k) {
  if (iecForm(base)) {
    uint32_t area = (base >> 26) & 7;
    if (!((base >> 29) & 1) && (area == 4 || area >= 6)) return false;
    return PlcReg_IecRoom(wordAt(base, k)) >= 2;
  }
  uint32_t req[2] = {base, 16 * (k + 1)};
  return base >= 1024 && EtnValidateReq(req) == 0;
}

// The words of a block, as many as the registers or variables give it (at
// most the 1,002 the service uses); 0 when its first word is no register.
uint32_t blockWords(uint32_t base) {
  if (!wordsUpTo(base, 0)) return 0;
  if (wordsUpTo(base, ASCII_BLOCK_WORDS - 1)) return ASCII_BLOCK_WORDS;
  uint32_t good = 1, bad = ASCII_BLOCK_WORDS;  // words 0 .. good-1 exist, word bad-1 does not
  while (bad - good > 1) {
    uint32_t mid = good + (bad - good) / 2;
    if (wordsUpTo(base, mid - 1)) good = mid;
    else bad = mid;
  }
  return good;
}

bool wordValid(uint32_t address) {
  if (iecForm(address)) return PlcReg_IecBound() && PlcReg_Ptr(address, 16) != nullptr;
  uint32_t req[2] = {address, 16};
  return address >= 1024 && EtnValidateReq(req) == 0;
}

int indexOf(const NxTcpSocket* s) {
  for (int i = 0; i < 4; ++i)
    if (&AsciiTCPConnEth[i].socket == s) return i;
  return -1;
}

// The status register: the whole word when a message was placed; otherwise
// the low 15 bits, bit 0x8000 as the program left it.
void writeStatus(uint16_t status, const DprConfiguration& c, bool full) {
  if (!c.asciiRxStatus) return;
  uint16_t v = status;
  if (!full) v = static_cast<uint16_t>((getWord(c.asciiRxStatus, 0) & ASCII_ST_RECEIVED) | (status & 0x7FFF));
  setWord(c.asciiRxStatus, 0, v);
}

void drain(NxTcpSocket& s) {
  NxPacket* p;
  while (_nx_tcp_socket_receive(&s, &p, NX_NO_WAIT) == NX_SUCCESS) _nx_packet_release(p);
}

// Nothing of the stream is kept (the service stopped or cannot run).
void forget(AsciiEthServer& a) {
  a.held = 0;
  a.endCount = 0;
  a.txSent = 0;
  a.joining = 0;
  a.placed = 0;
  a.socket.inputHeld = 0;
}

// Data bytes a block of n words holds.
uint32_t dataBytes(uint32_t words) { return words > 2 ? 2 * (words - 2) : 0; }

void transmit(AsciiEthServer& a, const DprConfiguration& c, uint32_t room) {
  if (getWord(c.asciiTxTrigger, 0) != 1) {
    a.txSent = 0;
    return;
  }
  uint32_t n = getWord(c.asciiTxData, 0);
  // A client that has already hung up would take the block into nowhere:
  // the request waits for the next client.
  if (NX_TcpPeerClosed(&a.socket)) return;
  if (n > room) {
    n = room;
    a.status |= ASCII_ST_CUT_TX;
  } else {
    a.status &= static_cast<uint16_t>(~ASCII_ST_CUT_TX);
  }
  // The part of the block that went in an earlier pass is not sent again;
  // a block of another count is a new one, sent from its first byte.
  if (n != a.txCount) a.txSent = 0;
  a.txCount = n;
  for (uint32_t off = a.txSent; off < n;) {
    uint32_t take = n - off < ASCII_PART ? n - off : ASCII_PART;
    NxPacket* p;
    if (_nx_packet_allocate(AsciiPacketPoolPtr, &p, 0, NX_NO_WAIT) != NX_SUCCESS) return;
    uint8_t bytes[ASCII_PART];
    for (uint32_t j = 0; j < take; ++j) {
      uint16_t w = getWord(c.asciiTxData, 2 + (off + j) / 2);
      bytes[j] = static_cast<uint8_t>(((off + j) & 1) ? w >> 8 : w);
    }
    _nx_packet_data_append(p, bytes, take, AsciiPacketPoolPtr, NX_NO_WAIT);
    // A failed send leaves the request set: the rest of the block goes
    // later (a packet the connection took in part is its own to finish).
    if (_nx_tcp_socket_send(&a.socket, p, NX_NO_WAIT) != NX_SUCCESS) return;
    off += take;
    a.txSent = off;
  }
  a.txSent = 0;
  setWord(c.asciiTxTrigger, 0, 0);
}

// Whether the next message may be placed: the program has taken the one in
// the block (cleared bit 0x8000 of its status register), or it does not
// take messages by the bit (no status register, or the bit left set for a
// second): then one message a pass, each seen by the scan between.
bool mayPlace(AsciiEthServer& a, const DprConfiguration& c, uint32_t now) {
  if (!a.placed || !c.asciiRxStatus) return true;
  if (!(getWord(c.asciiRxStatus, 0) & ASCII_ST_RECEIVED)) {
    a.paced = 0;
    return true;
  }
  if (a.paced) return true;
  if (now - a.placedTime < ASCII_TAKE_TICKS) return false;
  a.paced = 1;
  return true;
}

// Where the bytes of the oldest connection still in the buffer stop: its
// end when it has ended, else the end of what is held.
uint32_t streamEnd(const AsciiEthServer& a) { return a.endCount ? a.ends[0] : a.held; }
bool streamEnded(const AsciiEthServer& a) { return a.endCount != 0; }

// Whether the buffer can take more of the current connection: room for
// bytes, and for its end once it ends.
bool canRead(const AsciiEthServer& a) { return a.held < ASCII_LINE && a.endCount < ASCII_ENDS; }

// One read of the stream into the buffer, at most a part; the bytes read.
uint32_t readPart(AsciiEthServer& a, uint32_t now) {
  uint32_t room = ASCII_LINE - a.held;
  if (room > ASCII_PART) room = ASCII_PART;
  NxPacket* p;
  if (!canRead(a) || NX_TcpReceive(&a.socket, &p, room) != NX_SUCCESS) return 0;
  uint32_t n = p->length < room ? p->length : room;
  std::memcpy(a.line + a.held, p->prepend, n);
  _nx_packet_release(p);
  a.held += n;
  a.lastReceive = now;
  return n;
}

struct Message {
  uint32_t length;   // bytes placed
  uint32_t consume;  // bytes taken from the buffer (the terminator too)
  bool cut;          // the rest of a longer message follows
};

// With a terminator: the bytes before it; a message longer than the block
// goes in pieces of the block; the end of a connection's stream, or bytes
// that nothing followed for a while, are a message as they stand.
bool terminated(const AsciiEthServer& a, uint8_t t, uint32_t cap, uint32_t now, Message* m) {
  const uint32_t end = streamEnd(a);
  uint32_t limit = end < cap ? end : cap;
  if (const void* e = std::memchr(a.line, t, limit)) {
    uint32_t n = static_cast<uint32_t>(static_cast<const uint8_t*>(e) - a.line);
    *m = {n, n + 1, false};
    return true;
  }
  if (end >= cap) {
    *m = {cap, cap, true};
    return true;
  }
  if (streamEnded(a) || (end && now - a.lastReceive >= ASCII_TAIL_TICKS)) {
    *m = {end, end, false};
    return true;
  }
  return false;
}

// Without a terminator a message is what one receive takes of what has
// arrived (at most 1,380 bytes); a full-size first part waits 50 ms from
// its arrival for a second, which goes behind it (at most 620 bytes).
bool unterminated(AsciiEthServer& a, uint32_t cap, uint32_t now, bool connected, Message* m) {
  const uint32_t end = streamEnd(a);
  if (end == 0) return false;
  uint32_t most = cap;
  if (end >= ASCII_PART && cap > ASCII_PART) {
    if (end == ASCII_PART && !streamEnded(a) && connected) {
      if (!a.joining) {
        a.joining = 1;
        a.firstPartTime = a.lastReceive;
      }
      if (now - a.firstPartTime <= ASCII_JOIN_TICKS) return false;
    }
    if (ASCII_PART + ASCII_SECOND_MAX < most) most = ASCII_PART + ASCII_SECOND_MAX;
  } else if (ASCII_PART < most) {
    most = ASCII_PART;
  }
  a.joining = 0;
  const uint32_t n = end < most ? end : most;
  *m = {n, n, end > most};
  return true;
}

void place(AsciiEthServer& a, const DprConfiguration& c, const Message& m, uint32_t now) {
  for (uint32_t j = 0; j < m.length; j += 2) {
    uint16_t w = a.line[j];
    if (j + 1 < m.length) w = static_cast<uint16_t>(w | a.line[j + 1] << 8);
    setWord(c.asciiRxData, 2 + j / 2, w);
  }
  setWord(c.asciiRxData, 0, static_cast<uint16_t>(m.length));
  std::memmove(a.line, a.line + m.consume, a.held - m.consume);
  a.held -= m.consume;
  // An ended connection whose bytes are all placed is done with.
  uint8_t kept = 0;
  for (uint8_t k = 0; k < a.endCount; ++k)
    if (a.ends[k] > m.consume) a.ends[kept++] = a.ends[k] - m.consume;
  a.endCount = kept;
  if (m.cut) a.status |= ASCII_ST_CUT_SECOND;
  else a.status &= static_cast<uint16_t>(~ASCII_ST_CUT_SECOND);
  a.status |= ASCII_ST_RECEIVED;
  a.placed = 1;
  a.placedTime = now;
  writeStatus(a.status, c, true);
}

// At most one message a pass into the receive block of `cap` data bytes.
void receive(AsciiEthServer& a, const DprConfiguration& c, bool connected, uint32_t cap) {
  uint32_t now = FPGA_GetFrt();
  // What arrives is read whether or not the program has taken the last
  // message; only a full buffer leaves it in the connection (and the
  // loop's wait leaves it out until there is room).
  if (connected) readPart(a, now);
  a.socket.inputHeld = connected && !canRead(a) ? 1 : 0;
  if (!mayPlace(a, c, now)) return;
  uint16_t term = getWord(c.asciiRxData, 1);
  Message m;
  bool ready;
  if (term != ASCII_NO_TERMINATOR) {
    a.joining = 0;
    ready = terminated(a, static_cast<uint8_t>(term), cap, now, &m);
  } else {
    ready = unterminated(a, cap, now, connected, &m);
  }
  if (ready) place(a, c, m, now);
}

// Why the blocks cannot run the service, said once when it starts to be so.
void refuse(AsciiEthServer& a, int i, const char* what, uint32_t address, uint32_t words) {
  if (a.refused) return;
  a.refused = 1;
  if (words)
    PLAT_Log("net",
             "ASCII over TCP on interface %d: the %s at %08X holds %u words, too few for a message "
             "(%u at least): the port is not opened",
             i, what, address, words, ASCII_BLOCK_MIN);
  else
    PLAT_Log("net", "ASCII over TCP on interface %d: the %s at %08X is no register: the port is not opened", i,
             what, address);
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
  if (i < 1) return;
  AsciiEthServer& a = AsciiTCPConnEth[i];
  const bool listened = a.listenStarted || a.socket.state != NX_TCP_CLOSED;
  AsciiDisconnect(&a.socket);
  // The port goes too, also when its client was there to the end.
  if (listened) _nx_tcp_server_socket_unlisten(a.ip, a.port);
}

void AsciiConnect(NxTcpSocket* socket, uint32_t) {
  unsigned r = _nx_tcp_server_socket_accept(socket, NX_NO_WAIT);
  if (r != NX_SUCCESS && r != NX_IN_PROGRESS) _nx_tcp_server_socket_unaccept(socket);
}

void AsciiDisconnect(NxTcpSocket* socket) {
  int i = indexOf(socket);
  if (i >= 0) {
    AsciiEthServer& a = AsciiTCPConnEth[i];
    a.listenStarted = 0;
    // What the connection sent is all in: its last message needs no end.
    const uint32_t last = a.endCount ? a.ends[a.endCount - 1] : 0;
    if (a.held > last && a.endCount < ASCII_ENDS) a.ends[a.endCount++] = a.held;
    // A block half sent to it goes whole to the next client.
    a.txSent = 0;
  }
  socket->inputHeld = 0;
  if (socket->state == NX_TCP_CLOSE_WAIT) {
    // The peer has gone: its connection closes and the port goes on
    // listening, so a client already waiting, or one that comes now, is
    // taken next (only an unlisten lets the port go).
    _nx_tcp_server_socket_unaccept(socket);
    return;
  }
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
  if (!(c.addressOptions & AO_ASCII)) {
    if (established) drain(s);
    forget(a);
    return;
  }
  auto close = [&] {
    forget(a);
    // The port goes too, also when its client was there to the end (the
    // disconnect clears the listen-started flag).
    const bool listened = a.listenStarted || s.state != NX_TCP_CLOSED;
    if (established) AsciiDisconnect(&s);
    if (listened) _nx_tcp_server_socket_unlisten(a.ip, a.port);
    a.listenStarted = 0;
  };
  if (Dpr_Word(DPR_RUN_CONFIGURED) == 0) {
    close();
    return;
  }
  // The blocks as long as the registers or the IEC variables give them.
  // Blocks of IEC variables wait for the application's variables.
  if ((iecForm(c.asciiTxData) || iecForm(c.asciiRxData) || iecForm(c.asciiTxTrigger)) && !PlcReg_IecBound()) {
    close();
    return;
  }
  uint32_t txWords = blockWords(c.asciiTxData), rxWords = blockWords(c.asciiRxData);
  if (txWords < ASCII_BLOCK_MIN || rxWords < ASCII_BLOCK_MIN || !wordValid(c.asciiTxTrigger)) {
    if (txWords < ASCII_BLOCK_MIN) refuse(a, i, "transmit block", c.asciiTxData, txWords);
    else if (rxWords < ASCII_BLOCK_MIN) refuse(a, i, "receive block", c.asciiRxData, rxWords);
    else refuse(a, i, "transmit request register", c.asciiTxTrigger, 0);
    close();
    writeStatus(a.status | ASCII_ST_NO_SOCKET, c, false);
    return;
  }
  a.refused = 0;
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
      uint32_t txRoom = dataBytes(txWords) < ASCII_TX_MAX ? dataBytes(txWords) : ASCII_TX_MAX;
      transmit(a, c, txRoom);
    }
    // Messages of a connection that has ended are still placed.
    receive(a, c, established, dataBytes(rxWords));
  }
  writeStatus(a.status, c, false);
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
