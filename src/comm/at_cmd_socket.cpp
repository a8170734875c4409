// Modem sockets on the module's own TCP/UDP connections, their data API, the
// socket status lines, and the SMS commands of the module.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/at_cmd.h"
#include "comm/at_cmd_int.h"
#include "comm/sms.h"
#include "core/services/timer.h"
#include "data/scan_services.h"
#include "devices/vcomm.h"

// Carries out socket and SMS work on the single AT engine. An API call mostly just marks the
// socket's record; DataConnectionLoop, run for each occupied socket, later starts a fitting
// command when the engine is idle, and servedId ties the engine to that socket until endCommand
// frees it. A step function starts its command when called idle and advances it on later calls,
// returning 1 while busy. AT_ApplySocketStatus turns the modem's status lines into socket states
// and starts receiving and accepting. The SMS functions share the engine, but their callers must
// repeat the call until it ends.
ModemSocket socket_info_st[MODEM_SOCKETS];
GlobalSocket Globalsocket_st[MODEM_SOCKETS];

namespace {

constexpr uint32_t DIAL_SPACING = 10000;  // 1 s between dial commands
constexpr uint32_t SMS_SPACING = 50000;   // 5 s between SMS sends
constexpr uint8_t CTRL_Z = 26, ESC = 27;

bool g_dialSpacing;
uint32_t g_dialEnd;
bool g_smsSpacing;
uint32_t g_smsEnd;
bool g_sendOverflowLogged;
uint32_t g_sendStart;
// Row the SMS send has reached: the command first, the text once the prompt has come.
// AT_EndSmsCommand tells the two apart by it.
const AtScriptRow* g_smsRow;
bool g_smsHandedOver;  // a send ended after its text went to the modem

// SMS command arguments.
char g_smsText[SMS_TEXT_MAX + 2];
AtArg g_smsTextArg;
AtArg g_listArg;

ModemSocket* sock(int s) { return (s >= 0 && s < MODEM_SOCKETS) ? &socket_info_st[s] : nullptr; }

// Argument k (1..5) of a socket's command as a text.
void setArg(ModemSocket& k, int n, const char* text) {
  AtArg& a = k.args[n - 1];
  char* room = k.argText[n - 1];
  std::snprintf(room, sizeof k.argText[0], "%s", text);
  a = AtArg{static_cast<uint16_t>(std::strlen(room)), static_cast<uint16_t>(sizeof k.argText[0] - 1), room, nullptr};
  at_stack_data[n - 1] = &a;
}

void setArgNumber(ModemSocket& k, int n, unsigned v) {
  char t[16];
  std::snprintf(t, sizeof t, "%u", v);
  setArg(k, n, t);
}

// at_stack_data is shared by all scripts, so it is pointed back at this socket before each handler
// step.
void bindArgs(ModemSocket& k) {
  for (int n = 0; n < 5; ++n) at_stack_data[n] = &k.args[n];
}

// Starts one of a socket's commands when the engine is idle.
void startCommand(ModemSocket& k, uint32_t state, int row, uint8_t* buffer, uint16_t limit) {
  AT_StartScript(state, &at_cmd[row], 0, buffer, limit);
  // connId is the socket number plus 1, which keeps 0 free to mean that no socket is served.
  at_status.servedId = k.connId;
}

// One step of the socket command running in `state` for k; true once it has ended.
bool stepCommand(ModemSocket& k, uint32_t state) {
  AtEngineState& s = at_status;
  if (s.state != state || s.servedId != k.connId) return false;
  bindArgs(k);
  const AtScriptRow* row = s.row;
  uint8_t n = AT_Cmd_Handler(row);
  // A reset also leaves phase at 0, which the next test could take for a prompt.
  if (s.state != state) return false;  // the engine was reset
  if (s.phase == 0 && n) {
    s.row = row + n;  // the prompt came: the data follows
    return false;
  }
  // Phase 3 is reached after errors too, so true means ended, not succeeded.
  return s.phase == 3;
}

// Has to run before a follow-up command, since the step functions start one only when the engine
// is idle.
void endCommand() {
  at_status.state = AT_IdleState();
  at_status.servedId = 0;
}

bool idle() { return at_status.state == AT_ST_IDLE; }

}  // namespace

void AT_CopySockets() {
  for (int k = 0; k < MODEM_SOCKETS; ++k) {
    Globalsocket_st[k].flags = socket_info_st[k].flags;
    Globalsocket_st[k].state = socket_info_st[k].state;
    Globalsocket_st[k].sent = socket_info_st[k].sent;
    Globalsocket_st[k].recvd = socket_info_st[k].recvd;
  }
}

void AT_SocketResetState() {
  g_dialSpacing = g_smsSpacing = false;
  g_dialEnd = g_smsEnd = 0;
  g_sendOverflowLogged = false;
  g_sendStart = 0;
  g_smsRow = nullptr;
  g_smsHandedOver = false;
  g_smsTextArg = g_listArg = AtArg{};
}

// ---- Data API ---------------------------------------------------------------------
uint8_t ModemDataConnRequest(const ModemConnRequest* request) {
  AtEngineState& s = at_status;
  if (!request || !(s.engineFlags & AT_ENG_INIT)) return 1;
  ModemSocket* k = sock(request->socket);
  if (!k) return 1;
  if (k->state == SOCK_FREE) {
    const char* host = request->host;
    size_t n = strnlen(host, sizeof request->host);
    if (n && host[0] == '"') {
      ++host;
      --n;
    }
    if (n && host[n - 1] == '"') --n;
    const bool dial = request->flags & SOCK_F_DIAL;
    if (dial && n > MODEM_HOST_MAX) return 1;  // a host name longer than the record holds is refused
    k->connId = static_cast<uint8_t>(request->socket + 1);
    k->flags = static_cast<uint8_t>((request->flags & (SOCK_F_UDP | SOCK_F_DIAL)) | SOCK_F_WANTED);
    k->remotePort = request->port;
    k->remoteAddr = request->address;
    std::memset(k->host, 0, sizeof k->host);
    std::memset(k->remotePortText, 0, sizeof k->remotePortText);
    k->hostLength = 0;
    if (dial && n) {
      std::memcpy(k->host, host, n);
      k->hostLength = static_cast<uint16_t>(n);
    }
    k->state = SOCK_REQUESTED;
    if (!(s.engineFlags & AT_ENG_CONTEXT)) DataConnectionLoop(request->socket);
  }
  // Tells whether the socket is connected, not whether the request was taken: callers repeat the
  // request and get 1 until SOCK_CONNECTED. On a socket already in use the repeat changes nothing.
  return k->state < SOCK_CONNECTED ? 1 : 0;
}

uint8_t ModemDataDisConnRequest(int s) {
  ModemSocket* k = sock(s);
  if (!k || k->state == SOCK_FREE) return 0;
  // Only the wish is withdrawn; DataConnectionLoop closes the socket on a later cycle.
  k->flags &= static_cast<uint8_t>(~SOCK_F_WANTED);
  return 1;
}

// Returns 0 when the bytes are accepted and 1 when refused. With copy set they are appended to the
// socket's buffer if they fit; otherwise, and only with an empty queue, just the pointer is kept.
// The caller must then leave the bytes untouched until they are sent, even if it asked for a copy.
int ModemDataSend(int s, const uint8_t* data, int length, int copy) {
  ModemSocket* k = sock(s);
  if (!k || k->state < SOCK_CONNECTED || !data || length <= 0) return 1;
  uint8_t* txBuffer = k->tx;
  // Bytes lent by a caller stay alone until they are sent.
  const bool lent = k->txLength && k->txData && (k->txData < txBuffer || k->txData >= txBuffer + MODEM_TX_MAX);
  if (copy && !lent && k->txLength + length <= MODEM_TX_MAX) {
    std::memcpy(txBuffer + k->txLength, data, static_cast<size_t>(length));
    k->txLength = static_cast<uint16_t>(k->txLength + length);
    // While a send runs, txOffset already stands behind its bytes: with 100 being sent, 50 more
    // make txLength 150 and txData tx + 100.
    k->txData = txBuffer + k->txOffset;
    k->flags &= static_cast<uint8_t>(~SOCK_F_FULL);
    g_sendOverflowLogged = false;
    return 0;
  }
  if (k->txLength == 0) {
    k->txData = data;
    k->txLength = static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length);
    k->txOffset = 0;
    k->flags &= static_cast<uint8_t>(~SOCK_F_FULL);
    g_sendOverflowLogged = false;
    return 0;
  }
  k->flags |= SOCK_F_FULL;
  if (!g_sendOverflowLogged) {
    DBG_WriteLog(1, "Socket Send ERROR,buffer overflow condition\n");
    g_sendOverflowLogged = true;
  }
  return 1;
}

int ModemCheckRecv(int s) {
  ModemSocket* k = sock(s);
  if (!k) return 0;
  if (k->unread) return 1;
  // For socket 0 alone, 255 reports once that a block has been read to its end; clearing readIndex
  // stops it from repeating.
  if (s == 0 && k->readIndex != 0) {
    k->readIndex = 0;
    return 255;
  }
  return 0;
}

// A 0 may be a data byte or mean that nothing is left, so ModemCheckRecv has to be asked first.
int ModemDataRecv(int s) {
  ModemSocket* k = sock(s);
  if (!k || k->unread == 0 || k->readIndex >= MODEM_DATA_AREA) return 0;
  --k->unread;
  return k->data[k->readIndex++];
}

// The sense is inverted: 0 means connected on this port, 1 means not.
int IsModemSocketActive(int port, int s) {
  ModemSocket* k = sock(s);
  if (!k || port != at_status.atPort || k->state < SOCK_CONNECTED) return 1;
  return 0;
}

// ---- Socket steps -----------------------------------------------------------------
int DataConnectionLoop(int s) {
  AtEngineState& e = at_status;
  ModemSocket* k = sock(s);
  if (!k) return 0;
  // Sockets need the packet-data context, so it comes before any socket command. The state is
  // taken first, and DataContextActivation gives it back if it cannot start.
  if (idle() && AT_SignalUsable() && !(e.engineFlags & AT_ENG_CONTEXT)) {
    e.state = AT_ST_CONTEXT;
    DataContextActivation();
    return 1;
  }
  if (e.servedId && e.servedId == k->connId) {
    switch (e.state) {
      case AT_ST_CONTEXT: return DataContextActivation();
      case AT_ST_LISTEN: return SocketTCPListen(*k);
      case AT_ST_DIAL: return SocketTCPUDPConnect(*k);
      case AT_ST_RECEIVE: return DataReceive(*k);
      case AT_ST_ACCEPT: return DataAccept(*k);
      case AT_ST_SEND: return DataSend(*k);
      case AT_ST_CLOSE: return SocketDisconnect(*k);
      default: return 1;
    }
  }
  // The context script does not go through startCommand and so has no served socket; whichever
  // occupied socket comes round advances it.
  if (e.state == AT_ST_CONTEXT) return DataContextActivation();
  if (!idle() || !AT_SignalUsable()) return 1;
  if (k->state == SOCK_REQUESTED) return (k->flags & SOCK_F_DIAL) ? SocketTCPUDPConnect(*k) : SocketTCPListen(*k);
  // Sending is tested before closing, so bytes queued before a disconnect request still go out.
  if (k->state >= SOCK_CONNECTED && k->txLength > k->txOffset) return DataSend(*k);
  if (!(k->flags & SOCK_F_WANTED) && k->state >= SOCK_LISTENING) return SocketDisconnect(*k);
  return 0;
}

int SocketTCPUDPConnect(ModemSocket& k) {
  if (idle()) {
    if (g_dialSpacing && !ModemTimer(&g_dialEnd, DIAL_SPACING)) return 1;
    g_dialSpacing = false;
    setArgNumber(k, 1, k.connId);
    setArg(k, 2, (k.flags & SOCK_F_UDP) ? "1" : "0");
    setArgNumber(k, 3, k.remotePort);
    if (k.hostLength) {
      setArg(k, 4, k.host);
    } else {
      // Highest byte first: 0x0A000005 is dialled as 10.0.0.5.
      char a[20];
      std::snprintf(a, sizeof a, "%u.%u.%u.%u", (k.remoteAddr >> 24) & 0xFF, (k.remoteAddr >> 16) & 0xFF,
                    (k.remoteAddr >> 8) & 0xFF, k.remoteAddr & 0xFF);
      setArg(k, 4, a);
    }
    setArg(k, 5, "0");
    k.txLength = k.unread = k.txOffset = k.readIndex = 0;
    k.state = SOCK_CMD_RUNNING;
    startCommand(k, AT_ST_DIAL, 74, k.data, 1024);
  }
  if (!stepCommand(k, AT_ST_DIAL)) return 1;
  endCommand();
  // Set even after a failed command; the next socket status answer supplies the real state.
  k.state = SOCK_CMD_DONE;
  g_dialSpacing = true;
  ModemTimer(&g_dialEnd, 0);
  return 0;
}

// Argument 2 both opens and closes: "1" starts listening while the socket is wanted, "0" ends it
// after a disconnect request.
int SocketTCPListen(ModemSocket& k) {
  if (idle()) {
    setArgNumber(k, 1, k.connId);
    setArg(k, 2, (k.flags & SOCK_F_WANTED) ? "1" : "0");
    setArgNumber(k, 3, k.remotePort);
    k.txLength = k.unread = k.txOffset = k.readIndex = 0;
    if (k.state == SOCK_REQUESTED) k.state = SOCK_CMD_RUNNING;
    startCommand(k, AT_ST_LISTEN, 66, k.data, 1024);
  }
  if (!stepCommand(k, AT_ST_LISTEN)) return 1;
  endCommand();
  k.state = SOCK_CMD_DONE;
  return 0;
}

// Called idle from AT_ApplySocketStatus and advanced from DataConnectionLoop. It leaves the state
// alone, so SOCK_INCOMING holds until the next status answer.
int DataAccept(ModemSocket& k) {
  if (idle()) {
    setArgNumber(k, 1, k.connId);
    startCommand(k, AT_ST_ACCEPT, 93, at_status.defaultBuf, sizeof at_status.defaultBuf - 1);
  }
  if (!stepCommand(k, AT_ST_ACCEPT)) return 1;
  endCommand();
  return 0;
}

int DataReceive(ModemSocket& k) {
  if (idle()) {
    setArgNumber(k, 1, k.connId);
    setArg(k, 2, "1500");
    // Empty blocks receive pointers into k.data: args[2] to the byte count, args[3] to the first
    // data byte.
    k.args[2] = k.args[3] = AtArg{};
    startCommand(k, AT_ST_RECEIVE, 88, k.data, MODEM_DATA_AREA - 1);
  }
  if (!stepCommand(k, AT_ST_RECEIVE)) return 1;
  uint32_t count = 0, offset = 0;
  if (at_status.result == AT_R_OK && k.args[2].ptr && k.args[3].ptr) {
    count = static_cast<uint32_t>(std::strtoul(reinterpret_cast<const char*>(k.args[2].ptr), nullptr, 10));
    // With data starting 20 bytes into the area and 520 stored, 500 are held, so an announced 600
    // is cut to 500. Reading then begins at index 20, behind the answer's header.
    offset = static_cast<uint32_t>(k.args[3].ptr - k.data);
    // Never more than the bytes that really came after the data's start.
    uint32_t held = at_status.stored > offset ? at_status.stored - offset : 0;
    if (count > held) count = held;
    k.unread = static_cast<uint16_t>(count);
    k.readIndex = static_cast<uint16_t>(offset);
    k.recvd += count;
  }
  AT_Log("\nReceived Data:%u  total:%u  offset:%u \n", static_cast<unsigned>(count), static_cast<unsigned>(k.recvd),
         static_cast<unsigned>(offset));
  endCommand();
  return 0;
}

int DataSend(ModemSocket& k) {
  AtEngineState& e = at_status;
  if (idle()) {
    uint16_t n = static_cast<uint16_t>(k.txLength - k.txOffset);
    setArgNumber(k, 1, k.connId);
    setArgNumber(k, 2, n);
    k.args[2] = AtArg{n, 0, nullptr, k.txData};
    at_stack_data[2] = &k.args[2];
    // Marked as taken at the start, so bytes queued during the send land behind these and are not
    // sent twice.
    k.txOffset = k.txLength;
    k.sent += n;
    e.xferFlags |= AT_XFER_SENDING;
    g_sendStart = FPGA_GetFrt();
    startCommand(k, AT_ST_SEND, 98, e.defaultBuf, sizeof e.defaultBuf - 1);
  }
  if (!stepCommand(k, AT_ST_SEND)) return 1;
  endCommand();
  e.xferFlags &= static_cast<uint8_t>(~(AT_XFER_PROMPT | AT_XFER_SENDING));
  AT_Log("Data send time %u mS", static_cast<unsigned>((FPGA_GetFrt() - g_sendStart) / 10));
  // If nothing was added meanwhile, the buffer starts over at its front. Otherwise the rest, such
  // as bytes 100 to 149 of 150, is next.
  if (k.txLength == k.txOffset) {
    k.txLength = k.txOffset = 0;
    k.txData = nullptr;
  } else {
    k.txData = k.tx + k.txOffset;
  }
  return 0;
}

int SocketDisconnect(ModemSocket& k) {
  if (idle()) {
    setArgNumber(k, 1, k.connId);
    startCommand(k, AT_ST_CLOSE, 102, at_status.defaultBuf, sizeof at_status.defaultBuf - 1);
  }
  if (!stepCommand(k, AT_ST_CLOSE)) return 1;
  endCommand();
  // A listening socket needs a second command: with SOCK_F_WANTED cleared, this one sends "0" and
  // ends the listening as well.
  if (!(k.flags & SOCK_F_DIAL)) SocketTCPListen(k);
  return 0;
}

void AT_ApplySocketStatus(const char* text, uint32_t length) {
  AtEngineState& e = at_status;
  if (length <= 55) return;
  const char* p = text;
  const char* end = text + length;
  for (int line = 0; line < 6 && p < end; ++line) {
    const char* eol = p;
    while (eol < end && *eol != '\n') ++eol;
    const char* comma = p;
    while (comma < eol && *comma != ',') ++comma;
    // The first comma sits between socket number and status: "2,3" gives index 1 and status 3.
    // Lines without that pattern are skipped; the bounds keep both characters inside the line.
    if (comma > p && comma + 1 < eol && comma[-1] >= '1' && comma[-1] <= '9' && comma[1] >= '0' &&
        comma[1] <= '5') {
      int s = comma[-1] - '1';
      int status = comma[1] - '0';
      ModemSocket* k = sock(s);
      if (k) {
        switch (status) {
          case 0:
            k->state = SOCK_FREE;
            // host was filled in when a caller arrived, so here it marks a listener whose
            // connection has ended. It is cleared to let the next caller be recorded.
            if (!(k->flags & SOCK_F_DIAL) && (k->flags & SOCK_F_WANTED) && k->host[0]) {
              std::memset(k->host, 0, sizeof k->host);
              std::memset(k->remotePortText, 0, sizeof k->remotePortText);
              if (idle()) SocketTCPListen(*k);
            }
            break;
          case 1:
            k->state = SOCK_CONNECTED;
            e.xferFlags &= static_cast<uint8_t>(~AT_XFER_NO_CARRIER);
            break;
          case 2:
            k->state = SOCK_SUSPENDED;
            e.suspSent += k->sent;
            e.suspRecv += k->recvd;
            break;
          case 3:
            // A block is fetched only when the last one was read and nothing waits to go out.
            if (k->unread || !idle() || k->txLength) {
              // Asks for another status poll right away, so the waiting data is noticed again
              // without the one-second delay.
              e.pollFlags |= AT_POLL_SOCKETS;
            } else {
              k->state = SOCK_FETCHING;
              e.xferFlags &= static_cast<uint8_t>(~AT_XFER_NO_CARRIER);
              DataReceive(*k);
            }
            break;
          case 4:
            k->state = SOCK_LISTENING;
            e.xferFlags &= static_cast<uint8_t>(~AT_XFER_NO_CARRIER);
            break;
          case 5: {
            k->state = SOCK_INCOMING;
            e.xferFlags &= static_cast<uint8_t>(~AT_XFER_NO_CARRIER);
            if (!k->host[0]) {
              // Fields 5 (remote address) and 6 (remote port) of the line.
              const char* f = p;
              int commas = 0;
              while (f < eol && commas < 4) {
                if (*f == ',') ++commas;
                ++f;
              }
              const char* c2 = f;
              while (c2 < eol && *c2 != ',') ++c2;
              const char* pe = c2 < eol ? c2 + 1 : eol;
              while (pe < eol && *pe != '\r' && *pe != ',') ++pe;
              size_t an = static_cast<size_t>(c2 - f);
              size_t pn = c2 < eol ? static_cast<size_t>(pe - (c2 + 1)) : 0;
              if (commas == 4 && an <= 40 && pn <= 6) {
                std::memcpy(k->host, f, an);
                k->host[an] = 0;
                if (pn) std::memcpy(k->remotePortText, c2 + 1, pn);
                k->remotePortText[pn] = 0;
                AT_Log("Socket Accept %d IP %s,Port %s\n", k->connId, k->host, k->remotePortText);
              }
            }
            if (idle()) DataAccept(*k);
            break;
          }
        }
      }
    }
    p = eol < end ? eol + 1 : end;
  }
  AT_CopySockets();
}

// ---- SMS commands -----------------------------------------------------------------
int SendSMSTelit(AtArg* number, AtArg* text) {
  // Returns 0 while waiting or running, 1 when sent, 2 after a time-out and 3 for a failure or a
  // bad number. The caller repeats the call with the same message until the result is not 0.
  AtEngineState& e = at_status;
  if (g_smsHandedOver) {
    // The modem took the text before the send was ended: it is not sent again.
    g_smsHandedOver = false;
    return 1;
  }
  if (g_smsSpacing) {
    if (!ModemTimer(&g_smsEnd, SMS_SPACING)) return 0;
    g_smsSpacing = false;
    return 0;
  }
  if (!number || !text) return 0;
  // A number that is not a plain phone number never reaches the command line.
  if (!SMS_NumberValid(number->text, number->length)) return 3;
  const bool external = ExternalModem != 0;
  if (!external && (!(e.engineFlags & AT_ENG_INIT) || !AT_SignalUsable())) return 0;
  const uint32_t sendState = external ? AT_ST_EXT_SMS_SEND : AT_ST_SMS_SEND;
  if (e.state == AT_ST_IDLE) {
    // Ctrl-Z and ESC inside the text would end it early: they go out as blanks.
    uint16_t n = text->length > SMS_TEXT_MAX ? SMS_TEXT_MAX : text->length;
    for (uint16_t i = 0; i < n; ++i) {
      char c = text->text ? text->text[i] : ' ';
      g_smsText[i] = (c == CTRL_Z || c == ESC || c == 0) ? ' ' : c;
    }
    g_smsText[n] = 0;
    g_smsTextArg = AtArg{n, SMS_TEXT_MAX, g_smsText, nullptr};
    e.xferFlags |= AT_XFER_SENDING;
    at_stack_data[0] = number;
    at_stack_data[1] = &g_smsTextArg;
    g_smsRow = external ? &at_cmd_ext[12] : &at_cmd[34];
    AT_StartScript(sendState, g_smsRow, 0, e.defaultBuf, sizeof e.defaultBuf - 1);
  }
  if (e.state != sendState) return 0;
  at_stack_data[0] = number;
  at_stack_data[1] = &g_smsTextArg;
  uint8_t n = AT_Cmd_Handler(g_smsRow);
  if (e.state != sendState) return 0;
  if (e.phase == 0 && n) {
    g_smsRow += n;
    return 0;
  }
  if (e.phase != 3) return 0;
  char line[40];
  std::snprintf(line, sizeof line, "SMS Status:%d,%d\n", static_cast<int>(e.result), 3);
  AT_Log("%s", line);
  e.state = external ? AT_ST_IDLE : AT_IdleState();
  e.pollFlags ^= AT_POLL_SIGNAL;
  e.xferFlags &= static_cast<uint8_t>(~AT_XFER_SENDING);
  const bool failed = e.result == AT_R_TIMEOUT || e.result == AT_R_FAIL;
  // After a send that failed the modem may still wait for the text (its
  // prompt came, but not as the script expected): ESC takes it back to
  // commands without sending an empty message. After a send, a Ctrl-Z.
  static const uint8_t kCtrlZ = CTRL_Z, kEsc = ESC;
  Send_AT_Command(1, failed ? &kEsc : &kCtrlZ);
  int r;
  if (failed) {
    r = e.result == AT_R_TIMEOUT ? 2 : 3;
    e.xferFlags &= static_cast<uint8_t>(~AT_XFER_PROMPT);
  } else {
    r = 1;
    e.xferFlags &= static_cast<uint8_t>(~(AT_XFER_PROMPT | AT_XFER_NO_CARRIER));
  }
  g_smsSpacing = true;
  ModemTimer(&g_smsEnd, 0);
  return r;
}

int ReceiveSMS(uint8_t* buffer, uint8_t* offset) {
  AtEngineState& e = at_status;
  const bool external = ExternalModem != 0;
  if (!external && (!(e.engineFlags & AT_ENG_INIT) || !AT_SignalUsable())) return 1;
  if (external && e.state == AT_ST_INIT) return 0;
  const uint32_t listState = external ? AT_ST_EXT_SMS_LIST : AT_ST_SMS_LIST;
  const AtScriptRow* row = external ? &at_cmd_ext[15] : &at_cmd[37];
  if (e.state == AT_ST_IDLE) {
    g_listArg = AtArg{};
    at_stack_data[0] = &g_listArg;
    // The answer is stored from buffer + 2, so the caller must provide at least 1026 bytes.
    AT_StartScript(listState, row, 0, buffer + 2, 1024);
  }
  if (e.state != listState) return static_cast<int>(e.state);
  at_stack_data[0] = &g_listArg;
  AT_Cmd_Handler(row);
  if (e.state != listState) return 1;
  if (e.phase != 3) return 1;
  if (offset) {
    // Counted from buffer + 2: a list beginning at buffer + 12 gives 10, and a missing pointer
    // gives 0.
    long d = g_listArg.ptr ? g_listArg.ptr - (buffer + 2) : 0;
    *offset = static_cast<uint8_t>(d < 0 ? 0 : d);
  }
  ++e.smsLists;
  e.state = external ? AT_ST_IDLE : AT_IdleState();
  return 0;
}

int DeleteSMS(AtArg* index) {
  AtEngineState& e = at_status;
  if (!(e.engineFlags & AT_ENG_INIT)) return 1;
  if (e.state == AT_ST_IDLE) {
    at_stack_data[0] = index;
    AT_StartScript(AT_ST_SMS_DELETE, &at_cmd[39], 0, e.defaultBuf, sizeof e.defaultBuf - 1);
  }
  if (e.state != AT_ST_SMS_DELETE) return static_cast<int>(e.state);
  at_stack_data[0] = index;
  AT_Cmd_Handler(&at_cmd[39]);
  // The result is not examined, so 0 means that the command ended, even if the modem refused it.
  if (e.state != AT_ST_SMS_DELETE || e.phase != 3) return 1;
  e.state = AT_ST_IDLE;
  return 0;
}

// Takes the engine back when a caller gives up on an SMS command. With dropped set the message
// itself is abandoned, so no hand-over may be remembered, or the next message would be reported as
// sent without going out.
void AT_EndSmsCommand(bool dropped) {
  AtEngineState& e = at_status;
  if (dropped) g_smsHandedOver = false;
  const bool external = ExternalModem != 0;
  const bool send = external ? e.state == AT_ST_EXT_SMS_SEND : e.state == AT_ST_SMS_SEND;
  const bool other =
      e.state == (external ? AT_ST_EXT_SMS_LIST : AT_ST_SMS_LIST) || e.state == AT_ST_SMS_DELETE;
  if (!send && !other) return;
  if (send) {
    // Past the prompt row with phase above 0, the text is already with the modem. ESC would come
    // too late; unless the message is dropped, the next SendSMSTelit call returns 1 instead of
    // sending twice.
    const bool textSent = g_smsRow != (external ? &at_cmd_ext[12] : &at_cmd[34]) && e.phase != 0;
    if (textSent) {
      g_smsHandedOver = !dropped;
    } else {
      // The modem may wait for the text: ESC takes it back without sending.
      static const uint8_t kEsc = ESC;
      Send_AT_Command(1, &kEsc);
    }
    e.xferFlags &= static_cast<uint8_t>(~(AT_XFER_SENDING | AT_XFER_PROMPT));
    g_smsSpacing = true;
    ModemTimer(&g_smsEnd, 0);
  }
  e.state = external ? AT_ST_IDLE : AT_IdleState();
}

int ModemGetGPSData() { return 0; }

uint8_t CheckInit() { return at_status.engineFlags & AT_ENG_INIT; }

// An external modem is measured by its CSQ answer, the internal one by the value derived from its
// PWR level.
uint16_t CheckSigSt() { return ExternalModem ? SigStCSQ : at_status.signal; }
