// E-mail client: section of the messaging table, triggers, message text and
// the SMTP session over the socket layer, with STARTTLS through libssl
// loaded at run time.
#include "net/email.h"


#include <cstdio>
#include <cstring>
#include <string>

#include "comm/at_cmd.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "net/dnsClient.h"
#include "net/email_attach.h"
#include "platform/platform.h"

namespace {

// ---- Section layout ---------------------------------------------------------------
constexpr uint32_t EMAIL_MAGIC = 0x454D414C;
constexpr uint32_t SEC_MIN_SIZE = 152;  // a section must be larger
constexpr uint32_t SEC_FIXED = 100;     // recipient table start
constexpr uint32_t RECIPIENT_SIZE = 20, MESSAGE_SIZE = 16, DESCRIPTOR_SIZE = 12;
constexpr uint32_t MAX_ENTRIES = 256;
constexpr uint8_t OPT_MODEM = 0x01, OPT_BY_NAME = 0x02, OPT_REGISTERS = 0x04, OPT_NO_ETHERNET = 0x10;
constexpr int MODEM_PORT = 2;  // the cellular modem's port on the modem path
constexpr uint8_t FLAG_BOUND = 0x01, FLAG_MODEM = 0x02, FLAG_NO_ETHERNET = 0x04, FLAG_RUN = 0x10;
constexpr int REG_TEXT_MAX = 257;
constexpr uint32_t REG_NEXT_CLIENT_PORT = 54541;
constexpr uint32_t NEXT_PORT_KEEP = 30000;
constexpr int VALUE_LIST_MAX = 140;
constexpr int BODY_PIECES = 10;
constexpr uint32_t TEXT_ROOM = 64 * 1024;
constexpr uint16_t DNS_PORT = 53;
constexpr uint32_t RX_ROOM = 2048;

const char* const MonthTbl[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char kBoundary[] = "TqBLoURB__TL_LoUrBTqB";

// ---- libssl ---------------------------------------------------------------------
using SslFree = void (*)(void*);
using SslConnect = int (*)(void*);
using SslRead = int (*)(void*, void*, int);
using SslWrite = int (*)(void*, const void*, int);
using SslGetError = int (*)(const void*, int);
using SslSetFd = int (*)(void*, int);
using SslNew = void* (*)(void*);
using SslCtxNew = void* (*)(const void*);
using SslMethod = const void* (*)();
using SslInit = int (*)(uint64_t, const void*);
using SslCtxFree = void (*)(void*);
constexpr int SSL_ERROR_WANT_READ = 2, SSL_ERROR_WANT_WRITE = 3;

struct OpensslRow {
  const char* name;
  void* fn;
};
OpensslRow openssl_sw[] = {{"SSL_free", nullptr},       {"SSL_connect", nullptr},
                           {"SSL_read", nullptr},       {"SSL_write", nullptr},
                           {"SSL_get_error", nullptr},  {"SSL_set_fd", nullptr},
                           {"SSL_new", nullptr},        {"SSL_CTX_new", nullptr},
                           {"TLSv1_2_client_method", nullptr}, {"OPENSSL_init_ssl", nullptr},
                           {"SSL_CTX_free", nullptr},   {nullptr, nullptr}};
enum { F_FREE, F_CONNECT, F_READ, F_WRITE, F_GET_ERROR, F_SET_FD, F_NEW, F_CTX_NEW, F_METHOD, F_INIT, F_CTX_FREE };
template <typename T>
T sslFn(int row) { return reinterpret_cast<T>(openssl_sw[row].fn); }

void* email_lib = nullptr;
void* EtnSSLConn = nullptr;
void* g_sslCtx = nullptr;

// TLS over the cellular modem's socket: the connection reads and writes two
// memory buffers, and the client moves their bytes to and from socket 2.
using BioMethod = const void* (*)();
using BioNew = void* (*)(const void*);
using SslSetBio = void (*)(void*, void*, void*);
using BioRead = int (*)(void*, void*, int);
using BioWrite = int (*)(void*, const void*, int);
using BioPending = size_t (*)(void*);
using BioFree = int (*)(void*);
OpensslRow openssl_bio[] = {{"BIO_s_mem", nullptr}, {"BIO_new", nullptr},   {"SSL_set_bio", nullptr},
                            {"BIO_read", nullptr},  {"BIO_write", nullptr}, {"BIO_ctrl_pending", nullptr},
                            {"BIO_free", nullptr},  {nullptr, nullptr}};
enum { B_METHOD, B_NEW, B_SET_BIO, B_READ, B_WRITE, B_PENDING, B_FREE };
template <typename T>
T bioFn(int row) { return reinterpret_cast<T>(openssl_bio[row].fn); }
void* g_tlsRx = nullptr;  // what the server sent, for the connection to read
void* g_tlsTx = nullptr;  // what the connection wrote, for the socket
uint8_t g_tlsOut[1024];   // bytes taken from g_tlsTx that the socket has not taken yet
int g_tlsOutLength = 0;
constexpr size_t TLS_MODEM_BACKLOG = 4096;  // written but not yet sent: the writer waits
// How long the close after QUIT waits for the server's reply (100-microsecond counts).
constexpr uint32_t QUIT_REPLY_TICKS = 20000;

// ---- Client record ----------------------------------------------------------------
struct EmailClient {
  uint8_t flags;
  uint8_t mainState;
  uint8_t SmtpState;
  uint8_t subState;
  uint8_t nextState;
  uint8_t sendingState;
  uint16_t recipientCount, skipCount, messageCount, message, recipient;
  uint16_t bufferSize, port;
  uint32_t server, dnsServer;
  uint32_t reported, status;
  // Byte positions within the section (validated against its size).
  uint32_t recipients, messages, descriptors, descriptorCount, valueLists, strings;
  NxTcpSocket socket;
  NxUdpSocket dnsSocket;
  bool socketCreated, dnsOpen, connectStarted, recipientGiven, tlsActive, waitNoReply;
  // QUIT went out on Ethernet at quitAt: the close waits for its reply.
  bool quitWait;
  uint32_t quitAt;
  NxIpInstance* ip;
  NxPacketPool* pool;
  uint32_t timerStart;
  bool timerArmed;
  // When the current (or last) message's attempt began, and whether it
  // failed: the next attempt waits for the time-out from that start.
  uint32_t attemptStart;
  bool retryHold;
  // When the session last moved on (a send taken, a reply accepted).
  uint32_t progressAt;
  uint16_t dnsId;
  uint16_t lastCrc;
  uint32_t lastSize;
  // Reply lines received so far.
  char rx[RX_ROOM];
  uint32_t rxLength;
  bool rxSkipping;  // a line longer than rx is being passed over up to its end
  // The message text waiting to go out, and how much of it went.
  uint32_t textLength, textSent;
  int discntStep;
  // Waiting, since releaseAt, for the media side to close an attachment.
  bool releasing;
  uint32_t releaseAt;
};

EmailClient EtnEmailConn{};
char g_text[TEXT_ROOM];

// Bounded view of the section.
struct Section {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  UTIL_Record rec() const { return UTIL_Record{data, size}; }
};
Section g_sec;

uint32_t dword(uint32_t off) { return g_sec.rec().dword(off); }
uint16_t word(uint32_t off) { return g_sec.rec().word(off); }
uint8_t byte(uint32_t off) { return g_sec.rec().byte(off); }
uint8_t options() { return byte(94); }

// Section position of an "offset" field's value; SIZE_MAX-like 0xFFFFFFFF when outside.
uint32_t position(uint32_t value) {
  uint64_t p = static_cast<uint64_t>(value) - dword(8) + SEC_FIXED;
  if (value < dword(8) || p > g_sec.size) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(p);
}

bool regInRange(PlcRegAddr a) { return (a >= 1024 && a <= 0x10030FFFu) || a >= 0xC0000000u; }

int EtnEmailPlcReg_Get(void* dst, PlcRegAddr a, uint32_t bits) {
  if (!regInRange(a)) return 0;
  return PlcReg_Get(dst, a, bits);
}
int EtnEmailPlcReg_Set(PlcRegAddr a, const void* src, uint32_t bits) {
  if (!regInRange(a)) return 0;
  return PlcReg_Set(a, src, bits);
}

uint32_t regDword(PlcRegAddr a) {
  uint8_t b[4] = {};
  if (!EtnEmailPlcReg_Get(b, a, 32)) return 0;
  return UTIL_GetDword(b);
}

// Register text: bytes up to a NUL or two blanks in a row, at most 257.
int EtnEmailGetRegStr(PlcRegAddr a, char* out, int room) {
  int n = 0;
  while (n < REG_TEXT_MAX && n < room - 1) {
    uint8_t c = 0;
    if (!EtnEmailPlcReg_Get(&c, a + 8u * static_cast<uint32_t>(n), 8) || c == 0) break;
    if (c == ' ' && n > 0 && out[n - 1] == ' ') {
      --n;
      break;
    }
    out[n++] = static_cast<char>(c);
  }
  out[n] = 0;
  return n;
}

// A string of the string area (offset, length), or the register text when the
// section takes that field from registers.
int fieldText(uint32_t fieldOffset, uint32_t lengthOffset, bool fromRegister, char* out, int room) {
  if (fromRegister) return EtnEmailGetRegStr(dword(fieldOffset), out, room);
  uint32_t at = static_cast<uint64_t>(g_sec.size) >= 1 ? EtnEmailConn.strings : 0xFFFFFFFFu;
  uint32_t off = dword(fieldOffset), len = byte(lengthOffset);
  out[0] = 0;
  if (at == 0xFFFFFFFFu || !g_sec.rec().has(at, 0)) return 0;
  if (static_cast<uint64_t>(at) + off + len > g_sec.size || len >= static_cast<uint32_t>(room)) return 0;
  std::memcpy(out, g_sec.data + at + off, len);
  out[len] = 0;
  return static_cast<int>(len);
}

bool hasLineBreak(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

// ---- Timer ------------------------------------------------------------------------
int EtnEmailTimer(uint32_t length) {
  EmailClient& c = EtnEmailConn;
  if (length) {
    c.timerStart = FPGA_GetFrt();
    c.timerArmed = true;
    return 0;
  }
  return c.timerArmed && FPGA_GetFrt() - c.timerStart >= EMAIL_TIMEOUT_TICKS ? 1 : 0;
}

void failStep(uint32_t bits) {
  EmailClient& c = EtnEmailConn;
  c.status |= bits | static_cast<uint32_t>(static_cast<uint8_t>(c.sendingState - 7)) << EMAIL_ST_STEP_SHIFT;
  c.SmtpState = SMTP_CLOSE;
}

// ---- Sending ----------------------------------------------------------------------
bool sslBlocked(int r) {
  int e = sslFn<SslGetError>(F_GET_ERROR)(EtnSSLConn, r);
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

// Moves what socket 2 received into the connection and what the connection
// wrote to socket 2, as far as the socket's send buffer takes it.
void tlsModemPump() {
  if (!g_tlsRx || !g_tlsTx) return;
  uint8_t in[256];
  for (;;) {
    int n = 0;
    while (n < static_cast<int>(sizeof in) && ModemCheckRecv(2) == 1) in[n++] = static_cast<uint8_t>(ModemDataRecv(2));
    if (n == 0) break;
    bioFn<BioWrite>(B_WRITE)(g_tlsRx, in, n);
  }
  for (;;) {
    if (g_tlsOutLength == 0) {
      if (bioFn<BioPending>(B_PENDING)(g_tlsTx) == 0) break;
      int n = bioFn<BioRead>(B_READ)(g_tlsTx, g_tlsOut, static_cast<int>(sizeof g_tlsOut));
      if (n <= 0) break;
      g_tlsOutLength = n;
    }
    if (socket_info_st[2].txLength + g_tlsOutLength > MODEM_TX_MAX) break;  // the socket is still sending
    if (ModemDataSend(2, g_tlsOut, g_tlsOutLength, 1) != 0) break;
    g_tlsOutLength = 0;
  }
}

size_t tlsModemBacklog() {
  return g_tlsTx ? static_cast<size_t>(g_tlsOutLength) + bioFn<BioPending>(B_PENDING)(g_tlsTx) : 0;
}

bool tlsModemLoad() {
  for (OpensslRow* r = openssl_bio; r->name; ++r) {
    if (!r->fn) r->fn = PLAT_DlSym(email_lib, r->name);
    if (!r->fn) return false;
  }
  return true;
}

// 1 sent, 0 try again next pass, -1 failed (status set).
int txSendOnce(const char* data, uint32_t length) {
  EmailClient& c = EtnEmailConn;
  if (c.flags & FLAG_MODEM) {
    if (IsModemSocketActive(MODEM_PORT, 2) != 0) {
      c.status |= EMAIL_ST_NOT_CONNECTED | EMAIL_ST_SEND;
      return -1;
    }
    if (c.tlsActive) {
      tlsModemPump();
      if (tlsModemBacklog() > TLS_MODEM_BACKLOG) return 0;
      int r = sslFn<SslWrite>(F_WRITE)(EtnSSLConn, data, static_cast<int>(length));
      tlsModemPump();
      if (r == static_cast<int>(length)) {
        c.status &= ~EMAIL_ST_SEND;
        return 1;
      }
      if (r <= 0 && sslBlocked(r)) return 0;
      c.status |= EMAIL_ST_SEND;
      return -1;
    }
    if (ModemDataSend(2, reinterpret_cast<const uint8_t*>(data), static_cast<int>(length), 1) != 0) return 0;
    c.status &= ~EMAIL_ST_SEND;
    return 1;
  }
  if (c.flags & FLAG_NO_ETHERNET) return -1;
  // (the socket layer closes the descriptor when the server hangs up; the
  // TLS connection must not write to whatever gets that number next)
  if (c.socket.state != NX_TCP_ESTABLISHED) {
    c.status |= EMAIL_ST_NOT_CONNECTED;
    return -1;
  }
  if (c.tlsActive) {
    int r = sslFn<SslWrite>(F_WRITE)(EtnSSLConn, data, static_cast<int>(length));
    if (r == static_cast<int>(length)) {
      c.status &= ~EMAIL_ST_SEND;
      return 1;
    }
    if (r <= 0 && sslBlocked(r)) return 0;
    c.status |= EMAIL_ST_SEND;
    return -1;
  }
  NxPacket* p = nullptr;
  if (_nx_packet_allocate(c.pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
    c.status |= EMAIL_ST_NO_PACKET;
    return -1;
  }
  if (_nx_packet_data_append(p, data, length, c.pool, NX_NO_WAIT) != NX_SUCCESS) {
    _nx_packet_release(p);
    c.status |= EMAIL_ST_SEND;
    return -1;
  }
  unsigned r = _nx_tcp_socket_send(&c.socket, p, NX_NO_WAIT);
  if (r == NX_WINDOW_OVERFLOW) {
    _nx_packet_release(p);
    return 0;
  }
  if (r != NX_SUCCESS) {
    c.status |= EMAIL_ST_SEND;
    return -1;
  }
  c.status &= ~EMAIL_ST_SEND;
  return 1;
}

int EmailTxSend(const char* data, uint32_t length) {
  int r = txSendOnce(data, length);
  if (r == 1) EtnEmailConn.progressAt = FPGA_GetFrt();
  return r;
}

// The session is sending and the server has taken nothing for the 60 s
// time-out (it stopped reading): the wait would otherwise never end.
bool sendStalled() { return FPGA_GetFrt() - EtnEmailConn.progressAt >= EMAIL_TIMEOUT_TICKS; }

// Sends a command and waits for its reply: sending state, next state, 60 s.
void command(const char* text, uint8_t next) {
  EmailClient& c = EtnEmailConn;
  int r = EmailTxSend(text, static_cast<uint32_t>(std::strlen(text)));
  if (r == 0 && !sendStalled()) return;
  c.sendingState = c.SmtpState;
  if (r == 0) {
    failStep(EMAIL_ST_SEND);
    return;
  }
  if (r < 0) {
    failStep(0);
    return;
  }
  c.nextState = next;
  c.SmtpState = SMTP_WAIT_REPLY;
  EtnEmailTimer(EMAIL_TIMEOUT_TICKS);
}

// ---- Message text -----------------------------------------------------------------
const uint8_t* messageEntry() {
  uint32_t at = EtnEmailConn.messages + MESSAGE_SIZE * EtnEmailConn.message;
  return g_sec.data + at;
}
uint8_t messageGroup() { return messageEntry()[8]; }

// The recipient's address, cut at the first character an address cannot hold.
int recipientAddress(uint32_t index, char* out, int room) {
  const uint8_t* e = g_sec.data + EtnEmailConn.recipients + RECIPIENT_SIZE * index;
  uint32_t off = UTIL_GetDword(e), len = UTIL_GetDword(e + 4);
  char raw[REG_TEXT_MAX + 1];
  int n;
  if (len == 0) {
    n = EtnEmailGetRegStr(off, raw, sizeof raw);
  } else {
    uint32_t at = EtnEmailConn.strings;
    if (len > REG_TEXT_MAX || static_cast<uint64_t>(at) + off + len > g_sec.size) return 0;
    std::memcpy(raw, g_sec.data + at + off, len);
    n = static_cast<int>(len);
  }
  int k = 0;
  for (; k < n && k < room - 1; ++k) {
    char ch = raw[k];
    bool ok = ch == '+' || ch == ',' || ch == '-' || ch == '.' || (ch >= '0' && ch <= '9') || ch == '@' ||
              (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_';
    if (!ok) break;
    out[k] = ch;
  }
  out[k] = 0;
  return k;
}

// Next recipient of the current message's group from the current index on.
int nextRecipient(char* out, int room) {
  EmailClient& c = EtnEmailConn;
  while (c.recipient < c.recipientCount) {
    uint32_t i = c.recipient++;
    if (g_sec.data[c.recipients + RECIPIENT_SIZE * i + 16] != messageGroup()) continue;
    int n = recipientAddress(i, out, room);
    if (n > 0) return n;
  }
  return 0;
}

struct TextOut {
  char* p;
  uint32_t n, room;
  bool ok = true;
  void add(const char* s, size_t len) {
    if (!ok || len > room - n) {
      ok = false;
      return;
    }
    std::memcpy(p + n, s, len);
    n += static_cast<uint32_t>(len);
  }
  void add(const char* s) { add(s, std::strlen(s)); }
};

// Inserts a decimal point so that decimals digits follow it, zeros in front as needed.
void insertPoint(char* t, int room, int decimals) {
  char digits[48];
  const char* sign = t[0] == '-' ? "-" : "";
  const char* d = t + (t[0] == '-' ? 1 : 0);
  int len = static_cast<int>(std::strlen(d));
  if (decimals <= 0 || decimals > 40) return;
  int pad = decimals + 1 - len;
  int k = 0;
  for (int i = 0; i < pad && k < 44; ++i) digits[k++] = '0';
  for (int i = 0; i < len && k < 44; ++i) digits[k++] = d[i];
  digits[k] = 0;
  int intLen = k - decimals;
  std::snprintf(t, static_cast<size_t>(room), "%s%.*s.%s", sign, intLen, digits, digits + intLen);
}

// Text of one value; -1 when the item is skipped or the register cannot be read.
int formatValue(const uint8_t* desc, char* t, int room) {
  PlcRegAddr reg = UTIL_GetDword(desc);
  uint32_t bits = desc[4];
  uint8_t format = desc[5];
  int width = desc[6];
  int point = desc[8];
  uint8_t v[8] = {};
  if (format > 10) return -1;
  if (format == 8) {
    int w = width > 32 ? 32 : width;
    char s[33] = {};
    if (!EtnEmailPlcReg_Get(s, reg, 8u * static_cast<uint32_t>(w))) return -1;
    for (int i = 0; i < w; ++i)
      if (s[i] == 0 || s[i] == '\r' || s[i] == '\n') s[i] = ' ';
    std::snprintf(t, static_cast<size_t>(room), "%.*s", w, s);
    return static_cast<int>(std::strlen(t));
  }
  uint32_t readBits = bits == 0 ? 16 : (bits > 64 ? 64 : bits);
  if (format == 10) readBits = 64;
  if (!EtnEmailPlcReg_Get(v, reg, readBits)) return -1;
  uint32_t u32 = UTIL_GetDword(v);
  uint16_t u16 = UTIL_GetWord(v);
  switch (format) {
    case 0: std::snprintf(t, static_cast<size_t>(room), "%s", (v[0] & 1) ? " ON" : "OFF"); break;
    case 1: {
      uint32_t n = readBits > 32 ? 32 : readBits;
      uint32_t val = n == 32 ? u32 : (u32 & ((1u << n) - 1));
      int k = 0;
      bool started = false;
      for (int b = static_cast<int>(n) - 1; b >= 0 && k < room - 1; --b) {
        bool one = (val >> b) & 1u;
        if (one) started = true;
        if (started) t[k++] = one ? '1' : '0';
      }
      if (!started) t[k++] = '0';
      t[k] = 0;
      break;
    }
    case 2: std::snprintf(t, static_cast<size_t>(room), "%lx", static_cast<unsigned long>(u32)); break;
    case 3:
      if (bits == 8) std::snprintf(t, static_cast<size_t>(room), "%d", static_cast<int>(static_cast<int8_t>(v[0])));
      else std::snprintf(t, static_cast<size_t>(room), "%d", static_cast<int>(static_cast<int16_t>(u16)));
      break;
    case 4: std::snprintf(t, static_cast<size_t>(room), "%u", static_cast<unsigned>(u16)); break;
    case 5: std::snprintf(t, static_cast<size_t>(room), "%ld", static_cast<long>(static_cast<int32_t>(u32))); break;
    case 6: std::snprintf(t, static_cast<size_t>(room), "%lu", static_cast<unsigned long>(u32)); break;
    case 9:
      std::snprintf(t, static_cast<size_t>(room), "%d.%d.%d.%d", static_cast<int>(u32 >> 24),
                    static_cast<int>((u32 >> 16) & 0xFF), static_cast<int>((u32 >> 8) & 0xFF),
                    static_cast<int>(u32 & 0xFF));
      break;
    case 7:
    case 10: {
      double d = format == 7 ? static_cast<double>(UTIL_GetFloat(v)) : UTIL_GetDouble(v);
      std::snprintf(t, static_cast<size_t>(room), "%f", d);
      char* dot = std::strchr(t, '.');
      if (dot) {
        if (point == 0) *dot = 0;
        else {
          int decimals = width - point;
          if (decimals < 0) decimals = 0;
          if (static_cast<int>(std::strlen(dot + 1)) > decimals) dot[1 + decimals] = 0;
          if (point == 1) {
            if (t[0] == '0' && t[1] == '.') std::memmove(t, t + 1, std::strlen(t));
            else if (t[0] == '-' && t[1] == '0' && t[2] == '.') std::memmove(t + 1, t + 2, std::strlen(t + 1));
          }
        }
      }
      size_t limit = format == 7 ? 9 : 19;
      if (std::strlen(t) > limit) t[limit] = 0;
      return static_cast<int>(std::strlen(t));
    }
    default: return -1;
  }
  if (format != 0 && format != 8 && point > 0) insertPoint(t, room, width - point);
  return static_cast<int>(std::strlen(t));
}

// Writes the values of the message's list into its body.
void applyValues(char* body, uint32_t bodyLength) {
  EmailClient& c = EtnEmailConn;
  uint32_t entry = c.valueLists + 8u * c.message;
  if (!g_sec.rec().has(entry, 8)) return;
  uint32_t off = dword(entry), len = dword(entry + 4);
  if (len > VALUE_LIST_MAX) len = VALUE_LIST_MAX;
  if (static_cast<uint64_t>(c.strings) + off + len > g_sec.size) return;
  const char* list = reinterpret_cast<const char*>(g_sec.data + c.strings + off);
  uint32_t num = 0, pos = 0, desc = 0;
  int colons = 0;
  bool digits = false;
  auto item = [&]() {
    if (desc >= c.descriptorCount) return;
    const uint8_t* d = g_sec.data + c.descriptors + DESCRIPTOR_SIZE * desc;
    int width = d[5] == 0 ? 3 : d[6];
    if (width == 0 || static_cast<uint64_t>(pos) + static_cast<uint32_t>(width) > bodyLength) return;
    char t[64];
    int n = formatValue(d, t, sizeof t);
    if (n < 0) return;
    char* field = body + pos;
    if (n <= width) {
      bool left = d[7] & 0x01, zeros = (d[7] & 0x02) && !left;
      if (left) {
        std::memcpy(field, t, static_cast<size_t>(n));
        std::memset(field + n, ' ', static_cast<size_t>(width - n));
      } else if (zeros) {
        int signLen = t[0] == '-' ? 1 : 0;
        std::memcpy(field, t, static_cast<size_t>(signLen));
        std::memset(field + signLen, '0', static_cast<size_t>(width - n));
        std::memcpy(field + signLen + (width - n), t + signLen, static_cast<size_t>(n - signLen));
      } else {
        std::memset(field, ' ', static_cast<size_t>(width - n));
        std::memcpy(field + (width - n), t, static_cast<size_t>(n));
      }
    } else {
      for (int i = 0; i < width; ++i)
        if (field[i] == 'x' || field[i] == 'X' || field[i] == '.') field[i] = '>';
    }
  };
  for (uint32_t i = 0; i < len; ++i) {
    char ch = list[i];
    if (ch >= '0' && ch <= '9') {
      if (colons == 2) {
        item();
        colons = 0;
      }
      if (num < 1000000) num = num * 10 + static_cast<uint32_t>(ch - '0');
      digits = true;
    } else if (ch == ':') {
      if (colons == 0) pos = num, colons = digits ? 1 : 0;
      else if (colons == 1) desc = num, colons = 2;
      else {
        item();
        colons = 0;
      }
      num = 0;
      digits = false;
    }
  }
  if (colons == 2) item();
}

// Builds the whole message text (headers, body, and the multipart opening) in
// g_text with lines that start with '.' doubled. False when a text is unfit.
bool EmailMessageCompose() {
  EmailClient& c = EtnEmailConn;
  const uint8_t* m = messageEntry();
  uint32_t textOff = UTIL_GetDword(m), bodyLen = UTIL_GetDword(m + 4);
  uint8_t subjectLen = m[9], pathLen = m[10], mode = m[11];
  uint64_t end = static_cast<uint64_t>(c.strings) + textOff + bodyLen + subjectLen + pathLen;
  if (end > g_sec.size) return false;
  // The body goes out in at most ten buffers' worth; what follows is left
  // out (a longer body refused the message for good, on every attempt).
  const uint32_t bodyMax = BODY_PIECES * (EMAIL_BUFFER - 2);
  const uint32_t bodyTaken = bodyLen < bodyMax ? bodyLen : bodyMax;
  const char* text = reinterpret_cast<const char*>(g_sec.data + c.strings + textOff);
  static char raw[TEXT_ROOM / 2];
  TextOut o{raw, 0, sizeof raw};
  char line[REG_TEXT_MAX + 64];
  int month = plc_reg[REGW_UTC + 4];
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  std::snprintf(line, sizeof line, "Date: %02d %s %04d %02d:%02d:%02d\r\n", plc_reg[REGW_UTC + 3] % 100,
                MonthTbl[month - 1], plc_reg[REGW_UTC + 5] % 10000, plc_reg[REGW_UTC + 2] % 100,
                plc_reg[REGW_UTC + 1] % 100, plc_reg[REGW_UTC] % 100);
  o.add(line);
  char sender[REG_TEXT_MAX + 1];
  fieldText(56, 89, options() & OPT_REGISTERS, sender, sizeof sender);
  if (hasLineBreak(sender)) return false;
  o.add("From: ");
  o.add(sender);
  o.add("\r\n");
  o.add("To: ");
  uint16_t keep = c.recipient;
  c.recipient = 0;
  char address[REG_TEXT_MAX + 1];
  int n;
  // The recipients' header takes at most ten buffers.
  const uint32_t toLimit = o.n + 10 * EMAIL_BUFFER;
  while ((n = nextRecipient(address, sizeof address)) > 0 && o.n + static_cast<uint32_t>(n) + 1 <= toLimit) {
    o.add(address, static_cast<size_t>(n));
    o.add(";");
  }
  c.recipient = keep;
  o.add("\r\n");
  o.add("Subject: ");
  std::string subject(text + bodyLen, subjectLen);
  if (hasLineBreak(subject.c_str())) return false;
  o.add(subject.c_str());
  o.add("\r\nMIME-Version: 1.0\r\n");
  if (mode != 0) {
    o.add("Content-Type: multipart/mixed;\r\n");
    o.add("\tboundary=\"");
    o.add(kBoundary);
    o.add("\"\r\n\r\n");
    o.add("This is a message with multiple parts in MIME format.\r\n\r\n");
    o.add("--");
    o.add(kBoundary);
    o.add("\r\n");
  }
  o.add("Content-Type:text/plain; charset=US-ASCII \r\n\r\n");
  uint32_t bodyAt = o.n;
  o.add(text, bodyTaken);
  if (!o.ok) return false;
  applyValues(raw + bodyAt, bodyTaken);
  if (mode == 0) o.add("\r\n");
  if (!o.ok) return false;
  // SMTP lines: a CR or an LF alone ends its line as CR LF does (a server
  // may refuse bare ones, or read a line end the client never meant), and a
  // line that starts with '.' gets a second one.
  TextOut s{g_text, 0, TEXT_ROOM};
  bool lineStart = true;
  for (uint32_t i = 0; i < o.n; ++i) {
    const char ch = raw[i];
    if (ch == '\r' || ch == '\n') {
      s.add("\r\n", 2);
      if (ch == '\r' && i + 1 < o.n && raw[i + 1] == '\n') ++i;
      lineStart = true;
      continue;
    }
    if (lineStart && ch == '.') s.add(".", 1);
    s.add(raw + i, 1);
    lineStart = false;
  }
  c.textLength = s.n;
  c.textSent = 0;
  return s.ok;
}

// ---- Replies ----------------------------------------------------------------------
// Reads what arrived; returns the code of a complete final reply line, 0 while none.
int readReply() {
  EmailClient& c = EtnEmailConn;
  if (c.rxLength >= RX_ROOM - 1) {
    // A line longer than rx: its first four characters (the code and what
    // follows it) stay, the rest of it is passed over up to its end.
    c.rxLength = 4;
    c.rxSkipping = true;
  }
  uint32_t room = RX_ROOM - 1 - c.rxLength;
  if ((c.flags & FLAG_MODEM) && c.tlsActive) {
    if (IsModemSocketActive(MODEM_PORT, 2) != 0) c.status |= EMAIL_ST_NOT_CONNECTED;
    tlsModemPump();
    int r = sslFn<SslRead>(F_READ)(EtnSSLConn, c.rx + c.rxLength, static_cast<int>(room));
    if (r > 0) c.rxLength += static_cast<uint32_t>(r);
    tlsModemPump();
  } else if (c.flags & FLAG_MODEM) {
    if (IsModemSocketActive(MODEM_PORT, 2) != 0) c.status |= EMAIL_ST_NOT_CONNECTED;
    for (uint32_t n = 0; n < room && n < EMAIL_BUFFER && ModemCheckRecv(2) == 1; ++n)
      c.rx[c.rxLength++] = static_cast<char>(ModemDataRecv(2));
  } else if (c.tlsActive) {
    if (c.socket.state == NX_TCP_ESTABLISHED) {  // its descriptor is still the connection's
      int r = sslFn<SslRead>(F_READ)(EtnSSLConn, c.rx + c.rxLength, static_cast<int>(room));
      if (r > 0) c.rxLength += static_cast<uint32_t>(r);
    }
  } else {
    NxPacket* p = nullptr;
    // At most what rx still takes: the rest stays in the socket for the next call.
    if (NX_TcpReceive(&c.socket, &p, room) == NX_SUCCESS && p) {
      uint32_t n = p->length < room ? p->length : room;
      std::memcpy(c.rx + c.rxLength, p->prepend, n);
      c.rxLength += n;
      _nx_packet_release(p);
    }
  }
  if (c.rxSkipping) {
    // The tail of the overlong line is never taken for a reply line; its
    // end joins the start that was kept (a refusal's code is not lost).
    char* const tail = c.rx + 4;
    const uint32_t tailLength = c.rxLength - 4;
    const char* nl = static_cast<const char*>(std::memchr(tail, '\n', tailLength));
    const uint32_t drop = nl ? static_cast<uint32_t>(nl - tail) : tailLength;
    std::memmove(tail, tail + drop, tailLength - drop);
    c.rxLength -= drop;
    c.rxSkipping = nl == nullptr;
  }
  return EmailReplyParse(c.rx, &c.rxLength);
}

bool accepted(int code, uint8_t sender) {
  switch (code) {
    case 220: return sender == SMTP_CONNECT || sender == SMTP_STARTTLS;
    case 235: return sender == SMTP_PASSWORD;
    case 250:
      return sender == SMTP_EHLO || sender == SMTP_STARTTLS || sender == SMTP_MAIL_FROM ||
             sender == SMTP_RCPT_TO || sender == SMTP_END_DATA;
    case 251: return sender == SMTP_RCPT_TO;  // the server forwards: taken as 250
    case 334: return sender == SMTP_AUTH || sender == SMTP_USER;
    case 354: return sender == SMTP_DATA;
    default: return false;
  }
}

void waitReply() {
  EmailClient& c = EtnEmailConn;
  int code = c.waitNoReply ? 0 : readReply();
  if (code >= 400) {
    c.status |= EMAIL_ST_REFUSED | static_cast<uint32_t>(code) << EMAIL_ST_CODE_SHIFT;
    failStep(0);
    return;
  }
  if (code && accepted(code, c.sendingState)) {
    c.SmtpState = c.nextState;
    c.progressAt = FPGA_GetFrt();
    return;
  }
  // The server hung up and everything it sent before was read: no answer
  // can come any more.
  if (!code && !(c.flags & FLAG_MODEM) && c.socket.state != NX_TCP_ESTABLISHED) {
    failStep(EMAIL_ST_NOT_CONNECTED);
    return;
  }
  if (EtnEmailTimer(0)) failStep(EMAIL_ST_REPLY_TIMEOUT);
}

// ---- DNS (own query of the server's name) --------------------------------------------
void dnsQuery() {
  EmailClient& c = EtnEmailConn;
  if (!c.dnsOpen) {
    if (_nx_udp_socket_create(c.ip, &c.dnsSocket, "DNS Protocol", 0, 0x4000, 128, 5) != NX_SUCCESS ||
        _nx_udp_socket_bind(&c.dnsSocket, 0, NX_NO_WAIT) != NX_SUCCESS) {
      _nx_udp_socket_delete(&c.dnsSocket);
      c.status |= EMAIL_ST_DNS_SOCKET;
      return;
    }
    c.dnsOpen = true;
  }
  char name[REG_TEXT_MAX + 1];
  fieldText(72, 93, false, name, sizeof name);
  uint8_t q[300] = {};
  ++c.dnsId;
  q[0] = static_cast<uint8_t>(c.dnsId);
  q[1] = static_cast<uint8_t>(c.dnsId >> 8);
  q[2] = 0x01;
  q[5] = 1;
  size_t n = DNS_EncodeName(name, q + 12, sizeof q - 16);
  if (n == 0) {
    c.status |= EMAIL_ST_DNS_NO_ADDRESS;
    return;
  }
  n += 12;
  q[n++] = 0; q[n++] = 1;
  q[n++] = 0; q[n++] = 1;
  NxPacket* p = nullptr;
  if (_nx_packet_allocate(c.pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
    c.status |= EMAIL_ST_NO_PACKET;
    return;
  }
  _nx_packet_data_append(p, q, static_cast<uint32_t>(n), c.pool, NX_NO_WAIT);
  if (_nx_udp_socket_send(&c.dnsSocket, p, c.dnsServer, DNS_PORT) != NX_SUCCESS) {
    _nx_packet_release(p);
    c.status |= EMAIL_ST_SEND;
    return;
  }
  EtnEmailTimer(EMAIL_TIMEOUT_TICKS);
  c.SmtpState = SMTP_DNS_WAIT;
}

void dnsWait() {
  EmailClient& c = EtnEmailConn;
  NxPacket* p = nullptr;
  uint32_t from = 0, fromPort = 0;
  if (_nx_udp_socket_receive_port_detail(&c.dnsSocket, &p, &from, &fromPort) == NX_SUCCESS && p) {
    const uint8_t* d = p->prepend;
    uint32_t len = p->length;
    // Only the name server's port 53 answers; a datagram from anywhere else
    // is passed over, whatever id it carries (the ids follow one another).
    bool ours = from == c.dnsServer && fromPort == DNS_PORT && len >= 12 &&
                static_cast<uint16_t>(d[0] | d[1] << 8) == c.dnsId;
    uint32_t address = 0;
    if (ours && (!(d[2] & 0x80) || (d[6] == 0 && d[7] == 0))) {
      c.status |= EMAIL_ST_DNS_NO_ADDRESS;
    } else if (ours && DNS_ParseAnswer(d, len, c.dnsId, true, &address)) {
      c.server = address;
      _nx_udp_socket_unbind(&c.dnsSocket);
      _nx_udp_socket_delete(&c.dnsSocket);
      c.dnsOpen = false;
      c.SmtpState = SMTP_CONNECT;
    }
    _nx_packet_release(p);
    return;
  }
  if (EtnEmailTimer(0)) c.status |= EMAIL_ST_DNS_TIMEOUT;
}

// ---- Connection -------------------------------------------------------------------
int EmailServerConnect() {
  EmailClient& c = EtnEmailConn;
  if (c.flags & FLAG_MODEM) {
    // Socket 2 of the cellular modem; a server given by name goes to the modem as a host name.
    ModemConnRequest r = {};
    r.socket = 2;
    r.flags = SOCK_F_DIAL;
    r.address = c.server;
    r.port = c.port;
    if (options() & OPT_BY_NAME) fieldText(72, 93, false, r.host, sizeof r.host);
    if (!c.connectStarted) {
      c.connectStarted = true;
      EtnEmailTimer(EMAIL_TIMEOUT_TICKS);
    }
    if (ModemDataConnRequest(&r) == 0) {
      c.status &= ~(EMAIL_ST_NOT_CONNECTED | (0xFFFu << EMAIL_ST_CODE_SHIFT));
      return 1;
    }
    // Pending: code 1 keeps the attempt alive until the connect time-out.
    c.status &= ~(0xFFFu << EMAIL_ST_CODE_SHIFT);
    c.status |= EMAIL_ST_NOT_CONNECTED | ((EtnEmailTimer(0) ? 2u : 1u) << EMAIL_ST_CODE_SHIFT);
    return 0;
  }
  if (!c.ip || !c.ip->linkUp) return 0;
  if (!c.connectStarted) {
    unsigned r = _nx_tcp_client_socket_bind(&c.socket, 0, NX_NO_WAIT);
    if (r != NX_SUCCESS && r != NX_ALREADY_BOUND) {
      c.status |= EMAIL_ST_NOT_CONNECTED;
      return 0;
    }
    c.flags |= FLAG_BOUND;
    uint16_t port = static_cast<uint16_t>(c.ip->nextClientPort);
    PlcReg_SetRaw(1024u + 16u * REG_NEXT_CLIENT_PORT, &port, 16);
    r = _nx_tcp_client_socket_connect(&c.socket, c.server, c.port, NX_NO_WAIT);
    if (r != NX_SUCCESS && r != NX_IN_PROGRESS) {
      c.status |= EMAIL_ST_NOT_CONNECTED;
      return 0;
    }
    c.connectStarted = true;
    EtnEmailTimer(EMAIL_TIMEOUT_TICKS);
  }
  if (c.socket.state == NX_TCP_ESTABLISHED) return 1;
  if (c.socket.state == NX_TCP_CLOSED) {
    c.status |= EMAIL_ST_NOT_CONNECTED;
    return 0;
  }
  if (EtnEmailTimer(0)) c.status |= EMAIL_ST_CONNECT_TIMEOUT;
  return 0;
}

void tlsFree() {
  if (!email_lib) return;
  if (EtnSSLConn) sslFn<SslFree>(F_FREE)(EtnSSLConn);  // frees the memory buffers it holds
  if (g_sslCtx) sslFn<SslCtxFree>(F_CTX_FREE)(g_sslCtx);
  EtnSSLConn = g_sslCtx = nullptr;
  g_tlsRx = g_tlsTx = nullptr;
  g_tlsOutLength = 0;
}

int EmailConnectionClose() {
  EmailClient& c = EtnEmailConn;
  // A file that a session stopped part-way had open for an attachment is
  // closed first; a media side silent for the time-out is not waited for.
  if (!EmailAttach_Release()) {
    if (!c.releasing) {
      c.releasing = true;
      c.releaseAt = FPGA_GetFrt();
    }
    if (FPGA_GetFrt() - c.releaseAt < EMAIL_TIMEOUT_TICKS) return 0;
  }
  c.releasing = false;
  if ((c.flags & FLAG_MODEM) && socket_info_st[2].state != SOCK_FREE) {
    ModemDataDisConnRequest(2);  // repeated until the modem reports the socket free
    return 0;
  }
  tlsFree();
  c.tlsActive = false;
  // (a socket never created holds descriptor 0, which is not its own)
  if (c.socketCreated && c.socket.state != NX_TCP_CLOSED) _nx_tcp_socket_disconnect(&c.socket, NX_NO_WAIT);
  if (c.socket.bound) _nx_tcp_client_socket_unbind(&c.socket);
  c.flags &= static_cast<uint8_t>(~FLAG_BOUND);
  c.connectStarted = false;
  if (c.dnsOpen) {
    _nx_udp_socket_unbind(&c.dnsSocket);
    _nx_udp_socket_delete(&c.dnsSocket);
    c.dnsOpen = false;
  }
  return 1;
}

bool authWanted() {
  if (!byte(96)) return false;
  if (!(options() & OPT_REGISTERS)) return true;
  char pw[REG_TEXT_MAX + 1];
  return EtnEmailGetRegStr(dword(64), pw, sizeof pw) > 0;
}

void tlsSetUp() {
  EmailClient& c = EtnEmailConn;
  c.rxLength = 0;
  c.rxSkipping = false;
  g_sslCtx = sslFn<SslCtxNew>(F_CTX_NEW)(sslFn<SslMethod>(F_METHOD)());
  EtnSSLConn = g_sslCtx ? sslFn<SslNew>(F_NEW)(g_sslCtx) : nullptr;
  bool attached = false;
  if (EtnSSLConn && (c.flags & FLAG_MODEM)) {
    if (tlsModemLoad()) {
      const void* mem = bioFn<BioMethod>(B_METHOD)();
      g_tlsRx = bioFn<BioNew>(B_NEW)(mem);
      g_tlsTx = bioFn<BioNew>(B_NEW)(mem);
      g_tlsOutLength = 0;
      // The connection owns both buffers from here on (freed with it).
      if (g_tlsRx && g_tlsTx) {
        bioFn<SslSetBio>(B_SET_BIO)(EtnSSLConn, g_tlsRx, g_tlsTx);
        attached = true;
      } else {
        if (g_tlsRx) bioFn<BioFree>(B_FREE)(g_tlsRx);
        if (g_tlsTx) bioFn<BioFree>(B_FREE)(g_tlsTx);
        g_tlsRx = g_tlsTx = nullptr;
      }
    }
  } else if (EtnSSLConn) {
    attached = sslFn<SslSetFd>(F_SET_FD)(EtnSSLConn, c.socket.descriptor) == 1;
  }
  if (!attached) {
    c.sendingState = SMTP_TLS_HANDSHAKE;
    failStep(EMAIL_ST_SEND);
    return;
  }
  EtnEmailTimer(EMAIL_TIMEOUT_TICKS);
  c.SmtpState = SMTP_TLS_HANDSHAKE;
}

void tlsHandshake() {
  EmailClient& c = EtnEmailConn;
  if (!(c.flags & FLAG_MODEM) && c.socket.state != NX_TCP_ESTABLISHED) {
    c.sendingState = SMTP_TLS_HANDSHAKE;
    failStep(EMAIL_ST_NOT_CONNECTED);
    return;
  }
  tlsModemPump();
  int r = sslFn<SslConnect>(F_CONNECT)(EtnSSLConn);
  tlsModemPump();
  if (r == 1) {
    c.tlsActive = true;
    c.SmtpState = SMTP_TLS_DONE;
    return;
  }
  if (r <= 0 && !sslBlocked(r)) {
    c.sendingState = SMTP_TLS_HANDSHAKE;
    failStep(EMAIL_ST_SEND);
    return;
  }
  if (EtnEmailTimer(0)) {
    c.sendingState = SMTP_TLS_HANDSHAKE;
    failStep(EMAIL_ST_REPLY_TIMEOUT);
  }
}

void base64Line(const char* text, char* out) {
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  EtnEmailBase64Encd(reinterpret_cast<const uint8_t*>(text), out, &n, 0);
  std::memcpy(out + n, "\r\n", 3);
}

}  // namespace

// ---- Entry points -----------------------------------------------------------------
int EmailReplyParse(char* rx, uint32_t* length) {
  for (;;) {
    char* nl = static_cast<char*>(std::memchr(rx, '\n', *length));
    if (!nl) return 0;
    uint32_t lineLength = static_cast<uint32_t>(nl - rx) + 1;
    int code = 0;
    bool final = false;
    if (lineLength >= 4 && rx[0] >= '2' && rx[0] <= '5' && rx[1] >= '0' && rx[1] <= '9' && rx[2] >= '0' &&
        rx[2] <= '9') {
      code = (rx[0] - '0') * 100 + (rx[1] - '0') * 10 + (rx[2] - '0');
      final = rx[3] != '-';
    }
    std::memmove(rx, rx + lineLength, *length - lineLength);
    *length -= lineLength;
    if (final) return code;
  }
}

int EtnEmailBase64Encd(const uint8_t* in, char* out, uint32_t* length, int breaks) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t n = *length > EMAIL_BUFFER ? EMAIL_BUFFER : *length, k = 0, since = 0;
  for (uint32_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < n) v |= in[i + 2];
    out[k++] = a[(v >> 18) & 63];
    out[k++] = a[(v >> 12) & 63];
    out[k++] = i + 1 < n ? a[(v >> 6) & 63] : '=';
    out[k++] = i + 2 < n ? a[v & 63] : '=';
    since += 4;
    if (breaks && since >= 76) {
      out[k++] = '\r';
      out[k++] = '\n';
      since = 0;
    }
  }
  out[k] = 0;
  *length = k;
  return 1;
}

int email_openssl_initialize() {
  email_lib = PLAT_DlOpenLibrary("libssl.so");
  if (!email_lib) email_lib = PLAT_DlOpenLibrary("libssl.so.3");
  if (!email_lib) return -1;
  for (OpensslRow* r = openssl_sw; r->name; ++r) {
    r->fn = PLAT_DlSym(email_lib, r->name);
    if (!r->fn) {
      PLAT_DlClose(email_lib);
      email_lib = nullptr;
      return -1;
    }
  }
  sslFn<SslInit>(F_INIT)(0, nullptr);
  return 0;
}

void email_openssl_release() {
  tlsFree();
  // The library itself stays mapped (it cannot be unloaded safely once
  // initialised); only the client forgets it.
  email_lib = nullptr;
}

int EmailTriggerScan(int index, int clear) {
  EmailClient& c = EtnEmailConn;
  if (clear) {
    if (index >= c.messageCount) return 0;
    uint8_t zero = 0;
    EtnEmailPlcReg_Set(UTIL_GetDword(g_sec.data + c.messages + MESSAGE_SIZE * index + 12), &zero, 1);
    return 1;
  }
  for (uint16_t i = c.message; i < c.messageCount; ++i) {
    uint8_t b = 0;
    if (EtnEmailPlcReg_Get(&b, UTIL_GetDword(g_sec.data + c.messages + MESSAGE_SIZE * i + 12), 1) && (b & 1)) {
      c.message = i;
      return 1;
    }
  }
  c.message = 0;
  return 0;
}

unsigned EtnEmailInit(NxIpInstance* ip, NxPacketPool* pool) {
  EmailClient& c = EtnEmailConn;
  c.ip = ip;
  c.pool = pool;
  if (c.socketCreated) {
    EmailConnectionClose();
    _nx_tcp_socket_delete(&c.socket);
    c.socketCreated = false;
  }
  unsigned r = _nx_tcp_socket_create(ip, &c.socket, "Email Socket", 0, 0x4000, 128, EMAIL_BUFFER, nullptr,
                                     [](NxTcpSocket* s) {
                                       _nx_tcp_socket_disconnect(s, NX_NO_WAIT);
                                       EtnEmailConn.flags &= static_cast<uint8_t>(~FLAG_BOUND);
                                     });
  if (r != NX_SUCCESS) {
    c.status |= EMAIL_ST_SOCKET;
    return r;
  }
  c.socketCreated = true;
  uint16_t stored = plc_reg[REG_NEXT_CLIENT_PORT];
  if (ip) {
    if (stored >= NEXT_PORT_KEEP) ip->nextClientPort = stored;
    else plc_reg[REG_NEXT_CLIENT_PORT] = static_cast<uint16_t>(ip->nextClientPort);
  }
  c.mainState = EMAIL_IDLE;
  if (!email_lib) email_openssl_initialize();
  return r;
}

int EtnEmailConnCnt(int) { return EtnEmailConn.socket.state == NX_TCP_ESTABLISHED ? 1 : 0; }

int EtnEmailDiscnt() {
  EmailClient& c = EtnEmailConn;
  if (c.discntStep == 0) {
    c.discntStep = 1;
    c.quitWait = false;
    c.SmtpState = SMTP_CLOSE;
  }
  SmtpClientStep();
  if (c.SmtpState == SMTP_CLOSED) {
    c.discntStep = 0;
    return 1;
  }
  return 0;
}

void SmtpClientStep() {
  EmailClient& c = EtnEmailConn;
  char line[2 * REG_TEXT_MAX + 32];
  char text[REG_TEXT_MAX + 1];
  switch (c.SmtpState) {
    case SMTP_START: {
      c.recipientGiven = false;
      c.recipient = 0;
      c.rxLength = 0;
      c.rxSkipping = false;
      c.waitNoReply = false;
      c.quitWait = false;
      bool regs = options() & OPT_REGISTERS;
      c.port = regs ? static_cast<uint16_t>(regDword(dword(84))) : word(84);
      if (!(c.flags & FLAG_MODEM) && (options() & OPT_BY_NAME)) {
        c.dnsServer = regs ? regDword(dword(76)) : dword(76);
        c.server = 0;
        c.SmtpState = SMTP_DNS_QUERY;
      } else {
        c.server = regs ? regDword(dword(72)) : dword(72);
        c.SmtpState = SMTP_CONNECT;
      }
      break;
    }
    case SMTP_DNS_QUERY: dnsQuery(); break;
    case SMTP_DNS_WAIT: dnsWait(); break;
    case SMTP_CONNECT:
      if (c.server == 0 || c.port == 0) {
        c.status |= EMAIL_ST_NO_SERVER;
        break;
      }
      if (EmailServerConnect()) {
        c.rxLength = 0;
        c.rxSkipping = false;
        c.sendingState = SMTP_CONNECT;
        c.nextState = SMTP_EHLO;
        c.SmtpState = SMTP_WAIT_REPLY;
        // Port 587 needs TLS: without libssl the greeting is never taken.
        c.waitNoReply = c.port == EMAIL_TLS_PORT && !email_lib;
        EtnEmailTimer(EMAIL_TIMEOUT_TICKS);
      }
      break;
    case SMTP_GREETING: tlsSetUp(); break;
    case SMTP_TLS_HANDSHAKE: tlsHandshake(); break;
    case SMTP_TLS_DONE:
      // Servers take AUTH only after a new EHLO on the protected channel.
      c.SmtpState = SMTP_EHLO;
      c.progressAt = FPGA_GetFrt();
      break;
    case SMTP_EHLO: {
      fieldText(52, 88, false, text, sizeof text);
      bool plain587 = c.port == EMAIL_TLS_PORT && !c.tlsActive;
      if (hasLineBreak(text)) {
        c.sendingState = SMTP_EHLO;
        failStep(EMAIL_ST_SEND);
        break;
      }
      std::snprintf(line, sizeof line, plain587 ? "EHLO 587\r\n" : "EHLO %s\r\n", text);
      command(line, plain587 ? SMTP_STARTTLS : (authWanted() ? SMTP_AUTH : SMTP_MAIL_FROM));
      break;
    }
    case SMTP_STARTTLS: command("STARTTLS\r\n", SMTP_GREETING); break;
    case SMTP_AUTH: command("AUTH LOGIN\r\n", SMTP_USER); break;
    case SMTP_USER:
    case SMTP_PASSWORD: {
      bool user = c.SmtpState == SMTP_USER;
      fieldText(user ? 60 : 64, user ? 90 : 91, options() & OPT_REGISTERS, text, sizeof text);
      base64Line(text, line);
      command(line, user ? SMTP_PASSWORD : SMTP_MAIL_FROM);
      break;
    }
    case SMTP_MAIL_FROM:
      fieldText(56, 89, options() & OPT_REGISTERS, text, sizeof text);
      if (hasLineBreak(text)) {
        c.sendingState = SMTP_MAIL_FROM;
        failStep(EMAIL_ST_SEND);
        break;
      }
      std::snprintf(line, sizeof line, "MAIL FROM:<%s>\r\n", text);
      command(line, SMTP_RCPT_TO);
      break;
    case SMTP_RCPT_TO: {
      uint16_t at = c.recipient;
      int n = nextRecipient(text, sizeof text);
      if (n == 0) {
        if (!c.recipientGiven) c.status |= EMAIL_STEP_NO_RECIPIENT << EMAIL_ST_STEP_SHIFT;
        else c.SmtpState = SMTP_DATA;
        break;
      }
      std::snprintf(line, sizeof line, "RCPT TO:<%s>\r\n", text);
      command(line, SMTP_RCPT_TO);
      if (c.SmtpState == SMTP_RCPT_TO) c.recipient = at;  // not sent: the same one next pass
      else c.recipientGiven = true;
      break;
    }
    case SMTP_DATA: command("DATA\r\n", SMTP_TEXT); break;
    case SMTP_TEXT: {
      if (c.textSent == 0 && c.textLength == 0 && !EmailMessageCompose()) {
        c.sendingState = SMTP_TEXT;
        failStep(EMAIL_ST_SEND);
        break;
      }
      uint32_t chunk = c.textLength - c.textSent;
      uint32_t limit = c.tlsActive ? EMAIL_BUFFER - 50 : EMAIL_BUFFER;
      if (chunk > limit) chunk = limit;
      int r = EmailTxSend(g_text + c.textSent, chunk);
      if (r < 0) {
        c.sendingState = SMTP_TEXT;
        failStep(0);
        break;
      }
      if (r == 0) {
        if (sendStalled()) {
          c.sendingState = SMTP_TEXT;
          failStep(EMAIL_ST_SEND);
        }
        break;
      }
      c.textSent += chunk;
      if (c.textSent >= c.textLength) {
        c.textLength = c.textSent = 0;
        uint8_t mode = messageEntry()[11];
        if (mode != 0) {
          EmailAttach_Start();
          c.SmtpState = SMTP_ATTACH;
        } else {
          c.SmtpState = SMTP_END_DATA;
        }
      }
      break;
    }
    case SMTP_ATTACH: {
      const uint8_t* m = messageEntry();
      uint32_t textOff = UTIL_GetDword(m), bodyLen = UTIL_GetDword(m + 4);
      const char* path = reinterpret_cast<const char*>(g_sec.data + c.strings + textOff + bodyLen + m[9]);
      std::string p(path, m[10]);
      int r = EmailAttach_Step(m[11], p.c_str(), [](const char* data, uint32_t length) {
        return EmailTxSend(data, length);
      });
      if (r < 0 || (r == 0 && sendStalled())) {
        c.sendingState = SMTP_ATTACH;
        failStep(r < 0 ? 0 : EMAIL_ST_SEND);
      } else if (r == 1) {
        c.SmtpState = SMTP_END_DATA;
      }
      break;
    }
    case SMTP_END_DATA: command("\r\n.\r\n", SMTP_QUIT); break;
    case SMTP_QUIT: {
      // The server has taken the message: a QUIT that cannot go out (the
      // server hung up) does not make it a failed one.
      uint32_t before = c.status;
      int r = EmailTxSend("QUIT\r\n", 6);
      if (r == 0 && !sendStalled()) break;
      c.status = before;
      EmailTriggerScan(c.message, 1);
      c.quitWait = r > 0 && !(c.flags & FLAG_MODEM);
      c.quitAt = FPGA_GetFrt();
      c.rxLength = 0;
      c.rxSkipping = false;
      c.SmtpState = SMTP_CLOSE;
      break;
    }
    case SMTP_WAIT_REPLY: waitReply(); break;
    case SMTP_CLOSE:
      // The server answers QUIT and then closes: a close before its reply
      // is read would reset the connection instead of ending it.
      if (c.quitWait && !readReply() && c.socket.state == NX_TCP_ESTABLISHED &&
          FPGA_GetFrt() - c.quitAt < QUIT_REPLY_TICKS)
        break;
      c.quitWait = false;
      if (EmailConnectionClose()) c.SmtpState = SMTP_CLOSED;
      break;
    default: break;
  }
}

void EtnEmailScan(int caller) {
  EmailClient& c = EtnEmailConn;
  uint16_t crc = NvHdr_Crc(sms_table_bl);
  if (caller == 1 && (c.flags & (FLAG_MODEM | FLAG_NO_ETHERNET))) return;
  // The scan's call serves the modem path on every scan (nothing else would).
  if (caller == 0 && !(c.flags & FLAG_MODEM) && crc == c.lastCrc && NvHdr_Length(sms_table_bl) == c.lastSize) return;
  bool run = SysReg(SR_MODE) == 2;
  bool firstRun = run && !(c.flags & FLAG_RUN);
  if (run) c.flags |= FLAG_RUN;
  else c.flags &= static_cast<uint8_t>(~FLAG_RUN);
  if (c.status & EMAIL_ST_SOCKET) return;
  switch (c.mainState) {
    case EMAIL_IDLE: {
      if (!run) break;
      if (firstRun) {
        c.status = c.reported = 0;
        c.retryHold = false;
      }
      if (c.status) break;
      const uint8_t* body = sms_table_bl + NV_HDR;
      uint32_t length = NvHdr_Length(sms_table_bl);
      if (length > NV_SMS_BOUND) length = 0;
      uint32_t at = length >= 4 ? UTIL_GetDword(body) : 0xFFFFFFFFu;
      g_sec = Section{};
      if (at < length && length - at >= 8) {
        uint32_t size = UTIL_GetDword(body + at);
        if (UTIL_GetDword(body + at + 4) == EMAIL_MAGIC && size > SEC_MIN_SIZE && size <= length - at)
          g_sec = Section{body + at, size};
      }
      c.lastCrc = crc;
      c.lastSize = NvHdr_Length(sms_table_bl);
      bool valid = g_sec.data != nullptr;
      if (valid) {
        uint32_t rcpt = dword(12) / RECIPIENT_SIZE, msgs = dword(28) / MESSAGE_SIZE;
        uint32_t descs = dword(36) / DESCRIPTOR_SIZE, skip = (dword(20) % (1u << 20)) / 16;
        c.recipients = SEC_FIXED;
        c.messages = position(dword(24));
        c.descriptors = position(dword(32));
        c.strings = position(dword(40));
        if (rcpt > MAX_ENTRIES) rcpt = MAX_ENTRIES;
        if (msgs > MAX_ENTRIES) msgs = MAX_ENTRIES;
        uint64_t lists = static_cast<uint64_t>(c.descriptors) + dword(36) + 8ull * skip;
        valid = c.messages != 0xFFFFFFFFu && c.descriptors != 0xFFFFFFFFu && c.strings != 0xFFFFFFFFu &&
                g_sec.rec().has(SEC_FIXED, RECIPIENT_SIZE * rcpt) && g_sec.rec().has(c.messages, MESSAGE_SIZE * msgs) &&
                g_sec.rec().has(c.descriptors, DESCRIPTOR_SIZE * descs) && lists + 8ull * msgs <= g_sec.size;
        if (valid) {
          c.recipientCount = static_cast<uint16_t>(rcpt);
          c.messageCount = static_cast<uint16_t>(msgs);
          c.descriptorCount = descs;
          c.skipCount = static_cast<uint16_t>(skip);
          c.valueLists = static_cast<uint32_t>(lists);
          c.flags = static_cast<uint8_t>((c.flags & ~(FLAG_MODEM | FLAG_NO_ETHERNET)) |
                                         ((options() & OPT_MODEM) ? FLAG_MODEM : 0) |
                                         ((options() & OPT_NO_ETHERNET) ? FLAG_NO_ETHERNET : 0));
          c.bufferSize = EMAIL_BUFFER;
        }
      }
      if (!valid) {
        g_sec = Section{};
        c.status |= EMAIL_ST_SECTION;
        break;
      }
      c.subState = EMAIL_SUB_WAIT_TRIGGER;
      c.mainState = EMAIL_ACTIVE;
      break;
    }
    case EMAIL_ACTIVE:
      if ((c.status && (c.status >> EMAIL_ST_CODE_SHIFT) != 1) || !run) {
        if (c.status && c.subState == EMAIL_SUB_SENDING) {
          // An attempt failed: the trigger scan goes on after that message,
          // so one that keeps failing does not hold back the others; it is
          // tried again once the scan comes round to it.
          c.retryHold = true;
          c.message = static_cast<uint16_t>(c.message + 1 < c.messageCount ? c.message + 1 : 0);
        }
        c.mainState = EMAIL_CLOSING;
        break;
      }
      if (c.subState == EMAIL_SUB_WAIT_TRIGGER) {
        // After a failed attempt the trigger, still set, is taken again once
        // the time-out has passed since that attempt began, not at once.
        if (c.retryHold && FPGA_GetFrt() - c.attemptStart < EMAIL_TIMEOUT_TICKS) break;
        c.retryHold = false;
        if (EmailTriggerScan(0, 0)) {
          c.attemptStart = FPGA_GetFrt();
          c.recipient = 0;
          c.textLength = c.textSent = 0;
          c.SmtpState = SMTP_START;
          c.subState = EMAIL_SUB_SENDING;
        }
      } else {
        SmtpClientStep();
        if (c.SmtpState == SMTP_CLOSED) {
          if (c.status == 0) c.reported = 0;
          c.subState = EMAIL_SUB_WAIT_TRIGGER;
        }
      }
      break;
    case EMAIL_CLOSING:
      if (EmailConnectionClose()) {
        c.mainState = EMAIL_IDLE;
        c.SmtpState = SMTP_CLOSED;
        c.status &= EMAIL_ST_SOCKET;
      }
      break;
    default: break;
  }
  if (run && !(c.status & EMAIL_ST_SECTION) && g_sec.data) {
    if (c.status) c.reported = c.status;
    uint8_t b[4];
    UTIL_PutDword(b, c.reported);
    EtnEmailPlcReg_Set(dword(48), b, 32);
  }
}

uint32_t EtnEmailStatus() { return EtnEmailConn.status; }
uint32_t EtnEmailReported() { return EtnEmailConn.reported; }
uint8_t EtnEmailMainState() { return EtnEmailConn.mainState; }
uint8_t EtnEmailSmtpState() { return EtnEmailConn.SmtpState; }

void EtnEmail_Reset() {
  EmailClient& c = EtnEmailConn;
  EmailConnectionClose();
  if (c.socketCreated) _nx_tcp_socket_delete(&c.socket);
  c = EmailClient{};
  c.mainState = EMAIL_IDLE;
  c.SmtpState = SMTP_CLOSED;
  g_sec = Section{};
  EmailAttach_Reset();
}
