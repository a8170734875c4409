// FTP server: control connections on port 21 (one listening record at a
// time, ten clients), one command packet per client and pass, data
// connections made on PORT or taken on PASV, files and listings of the
// server's drive, idle clients dropped by a 60-second timer.
#include "net/nx_ftp_server.h"

#include "core/files/cf_api.h"
#include "core/files/fx_replace.h"
#include "core/services/sys_services.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "net/port80.h"

#include <cctype>
#include <cstdio>
#include <cstring>

uint32_t ftp_events = NX_FTP_EV_ALL;
uint8_t passive_mode, pasv_open_for_write, pasv_data_disconnect;

namespace {

enum Code : int {
  kNoop = 0, kUser = 1, kPass = 2, kQuit = 3, kRetr = 4, kStor = 5, kRnfr = 6, kRnto = 7, kDele = 8, kRmd = 9,
  kMkd = 10, kNlst = 11, kPort = 12, kCwd = 13, kPwd = 14, kType = 15, kList = 16, kCdup = 17, kOther = 18,
  kFeat = 23, kSize = 24, kPasv = 25, kAppe = 26
};

constexpr uint32_t kAcceptWait = 100;
constexpr uint32_t kWebStopWaitMs = 5000;
constexpr char kEndOfFtp[] = "/mnt/USB0/EndOfFTP.txt";
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int ifIndex(const NxFtpServer* s) { return s->ip ? static_cast<int>(s->ip->interfaceIndex & 3) : 0; }

NxFtpServer* serverOf(NxTcpSocket* socket) {
  NxFtpServer* s = static_cast<NxFtpServer*>(socket->ownerPointer);
  return s && s->id == NX_FTP_SERVER_ID ? s : nullptr;
}

void post(NxTcpSocket* socket, uint32_t event) {
  if (NxFtpServer* s = serverOf(socket)) _txe_event_flags_set(&s->events, event, TX_OR);
}

void onConnect(NxTcpSocket* socket, uint32_t) { post(socket, NX_FTP_EV_CONNECT); }
void onCommand(NxTcpSocket* socket) { post(socket, NX_FTP_EV_COMMAND); }
void onControlClosed(NxTcpSocket* socket) { post(socket, NX_FTP_EV_CLOSED); }
void onData(NxTcpSocket* socket) { post(socket, NX_FTP_EV_DATA); }
void onDataClosed(NxTcpSocket* socket) { post(socket, NX_FTP_EV_DATA_CLOSED); }
void onTimer(unsigned long argument) {
  NxFtpServer* s = reinterpret_cast<NxFtpServer*>(argument);
  if (s && s->id == NX_FTP_SERVER_ID) _txe_event_flags_set(&s->events, NX_FTP_EV_TIMER, TX_OR);
}
void threadEntry(unsigned long argument) { _nx_ftp_server_thread_entry(reinterpret_cast<NxFtpServer*>(argument)); }

// ---- Answers ---------------------------------------------------------------------------

void sendText(NxFtpServer* s, NxFtpClient& c, const char* text, size_t n) {
  NxPacket* p;
  if (_nx_packet_allocate(s->pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
    ++s->allocationErrors;
    return;
  }
  if (_nx_packet_data_append(p, text, static_cast<uint32_t>(n), s->pool, NX_NO_WAIT) != NX_SUCCESS) {
    _nx_packet_release(p);
    return;
  }
  _nx_tcp_socket_send(&c.control, p, NX_NO_WAIT);
}

void answer(NxFtpServer* s, NxFtpClient& c, int code, const char* text) {
  char line[160];
  int n = std::snprintf(line, sizeof line, "%d %s \r\n", code, text);
  sendText(s, c, line, static_cast<size_t>(n));
}

// "code "dir" text": '\' written as '/', a leading '/', quotes doubled, no
// trailing separator but the root's.
void dirAnswer(NxFtpServer* s, NxFtpClient& c, int code, const char* dir, const char* text) {
  char path[2 * NX_FTP_PATH + 2];
  size_t n = 0;
  if (dir[0] != '/' && dir[0] != '\\') path[n++] = '/';
  for (const char* p = dir; *p && n + 2 < sizeof path; ++p) {
    char ch = *p == '\\' ? '/' : *p;
    path[n++] = ch;
    if (ch == '"') path[n++] = '"';
  }
  while (n > 1 && path[n - 1] == '/') --n;
  path[n] = 0;
  char line[sizeof path + 64];
  int m = std::snprintf(line, sizeof line, "%d \"%s\" %s \r\n", code, path, text);
  if (m > 0 && m < static_cast<int>(sizeof line)) sendText(s, c, line, static_cast<size_t>(m));
}

// ---- Data connections ----------------------------------------------------------------

void closeData(NxFtpClient& c) {
  if (!c.dataOpen) return;
  _nx_tcp_server_socket_unaccept(&c.data);
  _nx_tcp_socket_disconnect(&c.data, NX_NO_WAIT);
  _nx_tcp_client_socket_unbind(&c.data);
  _nx_tcp_socket_delete(&c.data);
  c.dataOpen = 0;
}

bool createData(NxFtpServer* s, NxFtpClient& c, bool notify) {
  closeData(c);
  c.data.name = nullptr;
  c.data.descriptor = -1;
  if (_nx_tcp_socket_create(s->ip, &c.data, "FTP Server Data Socket", 0, 0x4000, 128, 2048, nullptr,
                            notify ? onDataClosed : nullptr) != NX_SUCCESS)
    return false;
  if (notify) _nx_tcp_socket_receive_notify(&c.data, onData);
  c.data.ownerPointer = s;
  c.dataOpen = 1;
  return true;
}

// Active mode: a data connection from port 20 (or any) to the client's
// PORT port. NX_SUCCESS, NX_IN_PROGRESS, or a failure (socket gone).
unsigned connectActive(NxFtpServer* s, NxFtpClient& c, bool notify) {
  if (!createData(s, c, notify)) return NX_NOT_SUCCESSFUL;
  if (_nx_tcp_client_socket_bind(&c.data, NX_FTP_DATA_PORT, NX_NO_WAIT) != NX_SUCCESS) {
    closeData(c);
    if (!createData(s, c, notify) || _nx_tcp_client_socket_bind(&c.data, 0, NX_NO_WAIT) != NX_SUCCESS) {
      closeData(c);
      return NX_NOT_SUCCESSFUL;
    }
  }
  unsigned r = _nx_tcp_client_socket_connect(&c.data, c.control.peerAddress, c.dataPort, NX_NO_WAIT);
  if (r != NX_SUCCESS && r != NX_IN_PROGRESS) closeData(c);
  return r;
}

bool dataReady(const NxFtpClient& c) {
  return c.dataOpen && c.data.state == NX_TCP_ESTABLISHED && c.data.writable;
}

void releaseRnfr(NxFtpClient& c) {
  if (c.rnfrPacket) _nx_packet_release(c.rnfrPacket);
  c.rnfrPacket = nullptr;
  c.rnfrPath = nullptr;
}

// Another session uploads to (STOR) or appends to (APPE) the file at the
// device path `target`. One writer of a file at a time: an upload would take
// a running upload's replacement from under it, or drop a running append
// when it takes the file's place; an append would be lost the same way.
bool writtenByAnother(const NxFtpServer* s, const NxFtpClient& c, const char* target) {
  for (const NxFtpClient& other : s->clients)
    if (&other != &c && other.file.open &&
        (!std::strcmp(other.file.replaces, target) || !std::strcmp(other.appends, target)))
      return true;
  return false;
}

// STOR writes beside the file it replaces and puts the new file in its
// place only once whole (Fx_OpenReplacement); APPE writes in place.
uint32_t openUpload(NxFtpServer* s, NxFtpClient& c, const char* name, bool append) {
  char target[FX_PATH_SIZE];
  uint32_t r = Fx_Resolve(s->media, name, nullptr, target);
  if (r != FX_SUCCESS) return r;
  if (writtenByAnother(s, c, target)) return FX_ACCESS_ERROR;
  if (!append) return Fx_OpenReplacement(s->media, &c.file, name);
  r = _fxe_file_open(s->media, &c.file, name, FX_OPEN_APPEND);
  if (r == FX_NOT_FOUND && _fxe_file_create(s->media, name) == FX_SUCCESS)
    r = _fxe_file_open(s->media, &c.file, name, FX_OPEN_FOR_WRITE);
  if (r == FX_SUCCESS) std::memcpy(c.appends, target, sizeof c.appends);
  return r;
}

// The client's file closed; a replacement not put in place is removed.
void closeFile(NxFtpClient& c) {
  Fx_CloseReplacement(&c.file);
  c.appends[0] = 0;
}

// Everything of a client's session goes; its control record listens again.
void dropClient(NxFtpServer* s, NxFtpClient& c) {
  c.loggedIn = 0;
  closeData(c);
  closeFile(c);
  c.transferState = NX_FTP_NONE;
  NxPacket* p;
  while (_nx_tcp_socket_receive(&c.control, &p, NX_NO_WAIT) == NX_SUCCESS) _nx_packet_release(p);
  _nx_tcp_server_socket_unaccept(&c.control);
  c.localPath.text[0] = 0;
  c.lineLength = 0;
  c.lineDrop = c.lineLong = 0;
  releaseRnfr(c);
  c.activity = 0;
  c.pasvHold = 0;
  c.listing = 0;
  _nx_tcp_server_socket_relisten(s->ip, NX_FTP_PORT, &c.control);
  c.waitStep = 0;
}

// ---- Paths --------------------------------------------------------------------------

// The argument as a path: one trailing separator dropped when asked; false
// for a path naming a drive (the server serves its own drive only).
bool pathOf(char* arg, bool trim) {
  size_t n = std::strlen(arg);
  if (trim && n > 1 && (arg[n - 1] == '/' || arg[n - 1] == '\\')) arg[n - 1] = 0;
  return std::strchr(arg, ':') == nullptr;
}

void restoreDir(NxFtpServer* s, NxFtpClient& c) { _fxe_directory_local_path_restore(s->media, &c.localPath); }

// The web project is about to change: the web HMI server is stopped first,
// waiting at most 5 s with the watchdog kicked.
void stopWebServerFor(const char* path) {
  if (!std::strstr(path, "Dravo") || DravoFtping) return;
  dravo_request_stop();
  DravoFtping = 1;
  for (uint32_t ms = 0; ms < kWebStopWaitMs && DravoHttp != 0 && DravoServerState != DRAVO_STATE_STOPPED; ++ms) {
    if (ms % 100 == 0) TickleWatchdogReal();
    PLAT_SleepNs(1000000);
  }
}

// A session has ended: the web project's upload is over when its end marker
// is on the card. While the web HMI's upload watcher waits for the marker it
// is left to the watcher, which starts the server once it has seen it (taken
// away here first, it left the server stopped for good). Otherwise the
// server this module stopped for the transfer is asked to start again.
void uploadEnded() {
  if (PLAT_Access(kEndOfFtp, F_OK) != 0 || DravoUploadWatched) return;
  if (DravoServerState == DRAVO_STATE_STOPPED && DravoFtping) {
    DravoFtping = 0;
    DravoServerState = DRAVO_STATE_START_REQUESTED;
  }
  PLAT_System("rm /mnt/USB0/EndOfFTP.txt");
  PLAT_System("sync");
}

// ---- Transfers ----------------------------------------------------------------------

void endRetr(NxFtpServer* s, NxFtpClient& c, bool complete) {
  closeData(c);
  _fxe_file_close(&c.file);
  c.transferState = NX_FTP_NONE;
  if (complete) answer(s, c, c.passive ? 226 : 250, "File Sent");
  else answer(s, c, 550, "Read Fail");
}

// One packet of a RETR in a pass where the data connection can take it.
void retrContinue(NxFtpServer* s, NxFtpClient& c) {
  // Visited again next pass while sending.
  _txe_event_flags_set(&s->events, NX_FTP_EV_COMMAND, TX_OR);
  if (!c.dataOpen || c.data.state != NX_TCP_ESTABLISHED) {
    endRetr(s, c, false);
    return;
  }
  if (!c.data.writable || c.data.tail) return;
  if (c.bytes == 0) {
    endRetr(s, c, true);
    return;
  }
  NxPacket* p;
  if (_nx_packet_allocate(s->pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
    ++s->allocationErrors;
    return;
  }
  uint32_t room = static_cast<uint32_t>(p->dataEnd - p->append) - 4;
  if (room > c.data.maxSegment) room = c.data.maxSegment;
  if (room > c.bytes) room = c.bytes;
  uint32_t n = 0;
  if (_fxe_file_read(&c.file, p->append, room, &n) != FX_SUCCESS || n == 0) {
    _nx_packet_release(p);
    endRetr(s, c, false);
    return;
  }
  p->append += n;
  p->length += n;
  if (_nx_tcp_socket_send(&c.data, p, NX_NO_WAIT) != NX_SUCCESS) {
    endRetr(s, c, false);
    return;
  }
  c.bytes -= n;
  s->bytesSent += n;
  // A download whose data moves is not idle (as an upload's is not).
  c.activity = NX_FTP_ACTIVITY;
}

void startRetr(NxFtpServer* s, NxFtpClient& c) {
  answer(s, c, c.passive ? 150 : 125, "File Opened");
  c.transferState = NX_FTP_SENDING;
  c.bytes = c.file.size;
  retrContinue(s, c);
}

// LIST and NLST lines of the current directory into the data connection,
// from entry c.listSent on, until the connection takes no more. 1 when all
// lines are handed over, 0 while more are to come, -1 on a failure.
int sendList(NxFtpServer* s, NxFtpClient& c, bool names) {
  char name[FX_NAME_SIZE];
  uint32_t attributes = 0, size = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  FxEntry e{name, &attributes, &size, &year, &month, &day, &hour, &minute, &second};
  NxPacket* p = nullptr;
  uint32_t entry = 0, inPacket = 0;
  uint32_t status = _fxe_directory_first_full_entry_find(s->media, e);
  // A packet the connection took only in part: the rest waits for a later pass.
  auto full = [&] { return c.data.tail != nullptr; };
  auto send = [&] {
    bool ok = _nx_tcp_socket_send(&c.data, p, NX_NO_WAIT) == NX_SUCCESS;
    p = nullptr;
    if (ok) c.listSent += inPacket;
    inPacket = 0;
    return ok;
  };
  for (; status == FX_SUCCESS; status = _fxe_directory_next_full_entry_find(s->media, e)) {
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    char line[FX_NAME_SIZE + 96];
    int n;
    if (names) {
      n = std::snprintf(line, sizeof line, "%s\r\n", name);
    } else {
      const char* mon = month >= 1 && month <= 12 ? kMonths[month - 1] : kMonths[0];
      n = std::snprintf(line, sizeof line, "%c%s  1 owner group %6.6ld %s %d %2.2d:%2.2d %s\r\n",
                        (attributes & FX_DIRECTORY) ? 'd' : '-', (attributes & FX_READ_ONLY) ? "r--r--r--" : "rw-rw-rw-",
                        static_cast<long>(size), mon, static_cast<int>(day), static_cast<int>(hour),
                        static_cast<int>(minute), name);
    }
    if (n <= 0 || n >= static_cast<int>(sizeof line)) continue;
    // Entries an earlier pass handed over.
    if (entry++ < c.listSent) continue;
    if (p) {
      uint32_t room = static_cast<uint32_t>(p->dataEnd - p->prepend) - 4;
      if (room > c.data.maxSegment) room = c.data.maxSegment;
      if (p->length + static_cast<uint32_t>(n) > room) {
        if (!send()) return -1;
        if (full()) return 0;
      }
    }
    if (!p && _nx_packet_allocate(s->pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
      ++s->allocationErrors;
      return -1;
    }
    _nx_packet_data_append(p, line, static_cast<uint32_t>(n), s->pool, NX_NO_WAIT);
    ++inPacket;
  }
  if (p) {
    if (!send()) return -1;
    if (full()) return 0;
  }
  return 1;
}

void endList(NxFtpServer* s, NxFtpClient& c, bool complete) {
  closeData(c);
  c.listing = 0;
  if (complete) answer(s, c, c.passive ? 226 : 250, "List End");
  else answer(s, c, 550, "List fail");
}

// The next share of a listing in a pass where the data connection can take it.
void listContinue(NxFtpServer* s, NxFtpClient& c) {
  // Visited again next pass while listing.
  _txe_event_flags_set(&s->events, NX_FTP_EV_COMMAND, TX_OR);
  if (!c.dataOpen || c.data.state != NX_TCP_ESTABLISHED) {
    endList(s, c, false);
    return;
  }
  if (!c.data.writable || c.data.tail) return;
  restoreDir(s, c);
  FX_LOCAL_PATH other;
  bool moved = c.listDir[0] && _fxe_directory_local_path_set(s->media, &other, c.listDir) == FX_SUCCESS;
  int r = sendList(s, c, c.listing == NX_FTP_WAIT_NLST);
  if (moved) restoreDir(s, c);
  if (r != 0) endList(s, c, r > 0);
}

void listStep(NxFtpServer* s, NxFtpClient& c, bool names, const char* dir) {
  if (!dataReady(c)) {
    closeData(c);
    answer(s, c, 550, "List fail");
    return;
  }
  answer(s, c, c.passive ? 150 : 125, "Sending List");
  c.listing = names ? NX_FTP_WAIT_NLST : NX_FTP_WAIT_LIST;
  c.listSent = 0;
  std::snprintf(c.listDir, sizeof c.listDir, "%s", std::strcmp(dir, "*.*") ? dir : "");
  listContinue(s, c);
}

void storStep(NxFtpServer* s, NxFtpClient& c) {
  if (!dataReady(c)) {
    closeData(c);
    closeFile(c);
    c.transferState = NX_FTP_NONE;
    answer(s, c, 550, "File Open Failed");
    return;
  }
  answer(s, c, c.passive ? 150 : 125, "File Open for Write");
  if (c.passive) pasv_open_for_write = 1;
}

void retrStep(NxFtpServer* s, NxFtpClient& c) {
  if (!dataReady(c)) {
    closeData(c);
    _fxe_file_close(&c.file);
    answer(s, c, 550, "File Open Fail");
    return;
  }
  startRetr(s, c);
}

void runStep(NxFtpServer* s, NxFtpClient& c, uint8_t step, const char* name) {
  if (step == NX_FTP_WAIT_RETR) retrStep(s, c);
  else if (step == NX_FTP_WAIT_STOR) storStep(s, c);
  else listStep(s, c, step == NX_FTP_WAIT_NLST, name);
}

// Stores a step that waits for the data connection (or runs it at once).
void awaitData(NxFtpServer* s, int k, uint8_t step, const char* name) {
  NxFtpClient& c = s->clients[k];
  if (dataReady(c)) {
    runStep(s, c, step, name);
    return;
  }
  c.waitStep = step;
  std::snprintf(c.waitName, sizeof c.waitName, "%s", name);
  c.dataWaitStart = _tx_time_get();
}

bool anyWaiting(const NxFtpServer* s) {
  for (const NxFtpClient& c : s->clients)
    if (c.waitStep) return true;
  return false;
}

// The data connection of a PORT or PASV for a command: false when none.
bool openData(NxFtpServer* s, NxFtpClient& c, bool notify) {
  if (c.passive) return c.dataOpen;
  unsigned r = connectActive(s, c, notify);
  return r == NX_SUCCESS || r == NX_IN_PROGRESS;
}

void enterPassive(NxFtpServer* s, int k) {
  NxFtpClient& c = s->clients[k];
  passive_mode = 1;
  pasv_open_for_write = 0;
  pasv_data_disconnect = 0;
  c.passivePort = NX_FTP_PASSIVE_BASE + static_cast<uint32_t>(k);
  if (!createData(s, c, true) ||
      _nx_tcp_server_socket_listen(s->ip, c.passivePort, &c.data, 1, _nx_ftp_server_passive_data_connect) !=
          NX_SUCCESS) {
    closeData(c);
    return;
  }
  c.passive = 1;
  uint32_t a = PLAT_NetSourceAddress(ifIndex(s), s->ip ? s->ip->ipAddress : 0);
  char line[96];
  int n = std::snprintf(line, sizeof line, "227 Entering Passive Mode(%lu,%lu,%lu,%lu,%d,%d) \r\n",
                        static_cast<unsigned long>(a >> 24), static_cast<unsigned long>((a >> 16) & 0xFF),
                        static_cast<unsigned long>((a >> 8) & 0xFF), static_cast<unsigned long>(a & 0xFF),
                        static_cast<int>(c.passivePort >> 8), static_cast<int>(c.passivePort & 0xFF));
  sendText(s, c, line, static_cast<size_t>(n));
  c.pasvHold = 1;
  c.pasvStart = _tx_time_get();
}

bool parsePort(const char* arg, bool endsWithCr, uint32_t* address, uint32_t* port) {
  uint32_t v[6] = {0};
  int commas = 0;
  const char* p = arg;
  for (int k = 0; k < 6; ++k) {
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v[k] = v[k] * 10 + static_cast<uint32_t>(*p++ - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || v[k] > 255) return false;
    if (k < 5) {
      if (*p != ',') return false;
      ++commas;
      ++p;
    }
  }
  if (*p || commas != 5 || !endsWithCr) return false;
  *address = v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
  *port = v[4] << 8 | v[5];
  return *address != 0 && *port != 0;
}

// ---- Commands -----------------------------------------------------------------------

// The command line is ABOR, with or without the Telnet interrupt and
// synch bytes (IAC IP IAC DM) a client sends before it.
bool isAbort(const NxPacket* p) {
  const uint8_t* d = p->prepend;
  uint32_t i = 0;
  while (i < p->length && d[i] >= 0x80) ++i;
  if (p->length - i < 4) return false;
  for (int k = 0; k < 4; ++k)
    if (std::toupper(d[i + k]) != "ABOR"[k]) return false;
  return i + 4 == p->length || d[i + 4] == '\r' || d[i + 4] == '\n' || d[i + 4] == 0;
}

void command(NxFtpServer* s, int k, NxPacket* p) {
  NxFtpClient& c = s->clients[k];
  c.activity = NX_FTP_ACTIVITY;
  bool endsWithCr = std::memchr(p->prepend, '\r', p->length) != nullptr;
  char word[8];
  char* arg = nullptr;
  if (!NxFtp_ParseCommand(p, word, sizeof word, &arg)) {
    _nx_packet_release(p);
    return;
  }
  int code = NxFtp_CommandCode(word);
  if (!c.loggedIn && code != kUser && code != kPass) {
    ++s->refusedCommands;
    answer(s, c, 530, "Not logged in");
    _nx_packet_release(p);
    return;
  }
  if (c.loggedIn && c.accessLevel == 1 &&
      (code == kStor || code == kAppe || code == kRnfr || code == kRnto || code == kDele || code == kRmd ||
       code == kMkd)) {
    ++s->refusedCommands;
    answer(s, c, 532, "Need account for storing files");
    if (c.passive) closeData(c);
    _nx_packet_release(p);
    return;
  }
  restoreDir(s, c);
  bool keep = false;
  switch (code) {
    case kUser:
      std::snprintf(c.user, sizeof c.user, "%s", arg);
      c.loggedIn = 0;
      answer(s, c, 331, "Enter password");
      break;
    case kPass: {
      std::snprintf(c.password, sizeof c.password, "%s", arg);
      uint8_t level = 0;
      if (s->login && s->login(s, c.control.peerAddress, c.control.peerPort, c.user, c.password, &level) == 0) {
        c.loggedIn = 1;
        c.type = 'A';
        c.accessLevel = level;
        answer(s, c, 230, "Logged in");
      } else {
        ++s->failedLogins;
        answer(s, c, 530, "Login Fail");
      }
      break;
    }
    case kQuit:
      ++s->disconnections;
      if (s->logout) s->logout(s, c.control.peerAddress, c.control.peerPort, c.user, c.password);
      c.loggedIn = 0;
      answer(s, c, 221, "Logging Off");
      _nx_packet_release(p);
      dropClient(s, c);
      uploadEnded();
      return;
    case kNoop: answer(s, c, 200, "NOOP Success"); break;
    case kType: {
      char t = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
      if (t == 'I') {
        c.type = 'I';
        answer(s, c, 200, "Type Binary");
      } else if (t == 'A') {
        c.type = 'A';
        answer(s, c, 200, "Type ASCII");
      } else {
        answer(s, c, 504, "Type Non ASCII or Binary");
      }
      break;
    }
    case kPort: {
      uint32_t address = 0, port = 0;
      if (parsePort(arg, endsWithCr, &address, &port) && address == c.control.peerAddress) {
        c.dataPort = port;
        c.passive = 0;
        passive_mode = 0;
        closeData(c);
        answer(s, c, 200, "Port set");
      } else {
        answer(s, c, 501, "Port Fail");
      }
      break;
    }
    case kPasv: enterPassive(s, k); break;
    case kRetr:
      if (c.type != 'I') {
        answer(s, c, 504, "Only Image transfer allowed");
        break;
      }
      closeFile(c);  // a replacement still open is dropped, not left beside its file
      if (!pathOf(arg, false) || _fxe_file_open(s->media, &c.file, arg, FX_OPEN_FOR_READ) != FX_SUCCESS) {
        answer(s, c, 550, "File Open Fail");
      } else if (!openData(s, c, false)) {
        _fxe_file_close(&c.file);
        answer(s, c, 550, "File Open Fail");
      } else {
        awaitData(s, k, NX_FTP_WAIT_RETR, arg);
      }
      break;
    case kStor:
    case kAppe: {
      if (c.type != 'I') {
        answer(s, c, 504, "Only Image transfer allowed");
        break;
      }
      if (!pathOf(arg, false)) {
        answer(s, c, 550, "File Open Failed");
        break;
      }
      stopWebServerFor(arg);
      closeFile(c);
      uint32_t r = openUpload(s, c, arg, code != kStor);
      if (r != FX_SUCCESS) {
        answer(s, c, 550, "File Open Failed");
      } else if (!openData(s, c, true)) {
        closeFile(c);
        answer(s, c, 550, "File Open Failed");
      } else {
        c.transferState = NX_FTP_RECEIVING;
        c.uploadAborted = 0;
        c.bytes = 0;
        awaitData(s, k, NX_FTP_WAIT_STOR, arg);
      }
      break;
    }
    case kRnfr: {
      uint32_t attributes;
      if (pathOf(arg, true) && (_fxe_file_attributes_read(s->media, arg, &attributes) == FX_SUCCESS ||
                                _fxe_directory_attributes_read(s->media, arg, &attributes) == FX_SUCCESS)) {
        releaseRnfr(c);
        c.rnfrPacket = p;
        c.rnfrPath = arg;
        keep = true;
        answer(s, c, 350, "Rename File From");
      } else {
        answer(s, c, 550, "Rename File not found");
      }
      break;
    }
    case kRnto:
      if (c.rnfrPath && pathOf(arg, true) &&
          (_fxe_file_rename(s->media, c.rnfrPath, arg) == FX_SUCCESS ||
           _fxe_directory_rename(s->media, c.rnfrPath, arg) == FX_SUCCESS))
        answer(s, c, 250, "File Renamed");
      else
        answer(s, c, 550, "Rename failed");
      releaseRnfr(c);
      break;
    case kDele:
      if (!pathOf(arg, false)) {
        answer(s, c, 550, "Delete Failed");
        break;
      }
      stopWebServerFor(arg);
      if (_fxe_file_delete(s->media, arg) == FX_SUCCESS) answer(s, c, 250, "File Deleted");
      else answer(s, c, 550, "Delete Failed");
      break;
    case kRmd:
      if (pathOf(arg, true) && _fxe_directory_delete(s->media, arg) == FX_SUCCESS)
        answer(s, c, 250, "Directory Deleted");
      else
        answer(s, c, 550, "Delete Directory Fail");
      break;
    case kMkd: {
      if (!pathOf(arg, true) || _fxe_directory_create(s->media, arg) != FX_SUCCESS) {
        answer(s, c, 550, "Directory Create failed");
        break;
      }
      FX_LOCAL_PATH made;
      if (_fxe_directory_local_path_set(s->media, &made, arg) != FX_SUCCESS) {
        restoreDir(s, c);
        answer(s, c, 550, "Set New Directory Fail");
        break;
      }
      char full[FX_PATH_SIZE];
      _fxe_directory_local_path_get(s->media, full);
      restoreDir(s, c);
      dirAnswer(s, c, 200, full, "Directory Created");
      break;
    }
    case kCwd:
    case kCdup: {
      char up[] = "..";
      char* path = code == kCdup ? up : arg;
      if (code == kCwd) {
        pathOf(path, true);
        while (!std::strncmp(path, "/..", 3) && (path[3] == 0 || path[3] == '/' || path[3] == '\\')) {
          path += 3;
          if (!*path) {
            path -= 1;
            path[0] = '/';
          }
        }
      }
      if (std::strchr(path, ':')) {
        answer(s, c, 550, "Change Dir Fail");
        break;
      }
      uint32_t r = _fxe_directory_name_test(s->media, path);
      if (r == FX_SUCCESS) r = _fxe_directory_local_path_set(s->media, &c.localPath, path);
      if (r == FX_SUCCESS || r == FX_MEDIA_NOT_OPEN) {
        char dir[FX_PATH_SIZE];
        std::memcpy(dir, c.localPath.text, sizeof dir);
        restoreDir(s, c);
        dirAnswer(s, c, 250, dir, "set successfully");
      } else {
        restoreDir(s, c);
        answer(s, c, 550, "Change Dir Fail");
      }
      break;
    }
    case kPwd: dirAnswer(s, c, 257, c.localPath.text, "is current Directory"); break;
    case kNlst:
    case kList: {
      if (code == kList) arg[0] = 0;
      pathOf(arg, true);
      bool nlst = code == kNlst;
      const char* dir = !std::strcmp(arg, "*.*") ? "" : arg;
      bool dirOk = !std::strchr(dir, ':') && _fxe_directory_name_test(s->media, dir) == FX_SUCCESS;
      if (c.type != 'A' && c.type != 'I') {
        answer(s, c, 504, "Only ASCII Listing allowed");
      } else if (!dirOk) {
        answer(s, c, 550, nlst ? "List bad Directory" : "Bad Directory");
      } else if (!openData(s, c, false)) {
        answer(s, c, 550, "List fail");
      } else {
        awaitData(s, k, nlst ? NX_FTP_WAIT_NLST : NX_FTP_WAIT_LIST, arg);
      }
      break;
    }
    case kFeat: answer(s, c, 500, "Not Implemented"); break;
    case kSize: answer(s, c, 550, "Not Implemented"); break;
    default:
      ++s->unknownCommands;
      // ABOR is not served, but an upload the client gave up is not taken
      // for whole when its data connection then ends.
      if (c.transferState == NX_FTP_RECEIVING && isAbort(p)) c.uploadAborted = 1;
      answer(s, c, 502, "Not Implemented");
      break;
  }
  if (!keep) _nx_packet_release(p);
}

// ---- The pass's parts ------------------------------------------------------------------

void connectionPresent(NxFtpServer* s) {
  for (NxFtpClient& c : s->clients) {
    if (c.control.state != NX_TCP_LISTEN_STATE || !c.control.peerPort) continue;
    ++s->connectionRequests;
    c.control.peerPort = 0;
    if (_nx_tcp_server_socket_accept(&c.control, kAcceptWait) == NX_SUCCESS) {
      c.activity = NX_FTP_ACTIVITY;
      c.loggedIn = 0;
      c.type = 'A';
      c.passive = 0;
      c.pasvHold = 0;
      c.listing = 0;
      c.localPath.text[0] = 0;
      c.lineLength = 0;
      c.lineDrop = c.lineLong = 0;
      answer(s, c, 220, "Connection Ready");
    } else {
      _nx_tcp_server_socket_unaccept(&c.control);
    }
    break;
  }
  for (NxFtpClient& c : s->clients) {
    if (c.control.state != NX_TCP_CLOSED) continue;
    if (_nx_tcp_server_socket_relisten(s->ip, NX_FTP_PORT, &c.control) == NX_SUCCESS) break;
    ++s->relistenErrors;
  }
}

// One packet a pass. The search starts behind the client served last, so a
// connection that never runs dry holds no other upload unread (whose
// session would at length be dropped as idle).
void dataPresent(NxFtpServer* s) {
  for (int j = 0; j < NX_FTP_MAX_CLIENTS; ++j) {
    int k = (s->dataNext + j) % NX_FTP_MAX_CLIENTS;
    NxFtpClient& c = s->clients[k];
    if (!c.dataOpen || c.data.state != NX_TCP_ESTABLISHED || !c.data.dataPending || c.waitStep) continue;  // the wait takes it up
    s->dataNext = static_cast<uint8_t>((k + 1) % NX_FTP_MAX_CLIENTS);
    c.activity = NX_FTP_ACTIVITY;
    NxPacket* p;
    if (_nx_tcp_socket_receive(&c.data, &p, NX_NO_WAIT) != NX_SUCCESS) return;
    if (c.transferState == NX_FTP_RECEIVING && c.file.open) {
      // Each packet is on storage before the next is taken. What could not
      // be written counts as received all the same, so the end finds the
      // file short of it and reports the upload failed.
      if (_fxe_file_write(&c.file, p->prepend, p->length) == FX_SUCCESS) PLAT_Fsync(c.file.fd);
      c.bytes += p->length;
      s->bytesReceived += p->length;
    }
    _nx_packet_release(p);
    return;
  }
}

// Where the first whole line of a client's command bytes ends (past its
// CR, LF or CR LF); 0 while none is whole. Line ends left at the front (the
// LF of a CR LF that came apart) are dropped first.
uint32_t lineEnd(NxFtpClient& c) {
  uint32_t skip = 0;
  while (skip < c.lineLength && (c.line[skip] == '\r' || c.line[skip] == '\n')) ++skip;
  if (skip) {
    c.lineLength = static_cast<uint16_t>(c.lineLength - skip);
    std::memmove(c.line, c.line + skip, c.lineLength);
  }
  for (uint32_t i = 0; i < c.lineLength; ++i) {
    if (c.line[i] == '\n') return i + 1;
    if (c.line[i] == '\r') return i + 1 < c.lineLength && c.line[i + 1] == '\n' ? i + 2 : i + 1;
  }
  return 0;
}

// Received command bytes behind those kept; a line longer than the buffer
// is skipped to its end and answered as an unknown command.
void appendLine(NxFtpClient& c, const uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    char b = static_cast<char>(data[i]);
    if (c.lineDrop) {
      c.lineDrop = b != '\r' && b != '\n';
    } else if (c.lineLength < NX_FTP_LINE) {
      c.line[c.lineLength++] = b;
    } else {
      c.lineLength = 0;
      c.lineDrop = b != '\r' && b != '\n';
      c.lineLong = 1;
    }
  }
}

// The next whole command line of a client as a packet of its own, null when
// none is whole yet. A pass takes one line; one that waits behind it brings
// the client back next pass.
NxPacket* nextLine(NxFtpServer* s, NxFtpClient& c) {
  uint32_t end = lineEnd(c);
  NxPacket* in;
  if (!end && !c.lineLong && _nx_tcp_socket_receive(&c.control, &in, NX_NO_WAIT) == NX_SUCCESS) {
    c.activity = NX_FTP_ACTIVITY;
    appendLine(c, in->prepend, in->length);
    _nx_packet_release(in);
    end = lineEnd(c);
  }
  if (c.lineLong) {
    c.lineLong = 0;
    ++s->unknownCommands;
    answer(s, c, 502, "Not Implemented");
  } else if (end) {
    NxPacket* p;
    if (_nx_packet_allocate(s->pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
      ++s->allocationErrors;
    } else if (_nx_packet_data_append(p, c.line, end, s->pool, NX_NO_WAIT) != NX_SUCCESS) {
      _nx_packet_release(p);
    } else {
      c.lineLength = static_cast<uint16_t>(c.lineLength - end);
      std::memmove(c.line, c.line + end, c.lineLength);
      if (lineEnd(c)) _txe_event_flags_set(&s->events, NX_FTP_EV_COMMAND, TX_OR);
      return p;
    }
  }
  if (lineEnd(c) || c.lineLong) _txe_event_flags_set(&s->events, NX_FTP_EV_COMMAND, TX_OR);
  return nullptr;
}

void commandPresent(NxFtpServer* s) {
  bool held = false;
  for (int k = 0; k < NX_FTP_MAX_CLIENTS; ++k) {
    NxFtpClient& c = s->clients[k];
    if (c.waitStep) {
      if (!dataReady(c) && _tx_time_get() - c.dataWaitStart < NX_FTP_DATA_WAIT_MS) continue;
      uint8_t step = c.waitStep;
      c.waitStep = 0;
      runStep(s, c, step, c.waitName);
    }
    if (c.transferState == NX_FTP_SENDING) retrContinue(s, c);
    if (c.listing) listContinue(s, c);
    if (c.control.state != NX_TCP_ESTABLISHED) continue;
    if (c.pasvHold && _tx_time_get() - c.pasvStart < NX_FTP_DATA_WAIT_MS) {
      held = true;
      continue;
    }
    c.pasvHold = 0;
    if (NxPacket* p = nextLine(s, c)) command(s, k, p);
  }
  // A held client is looked at again next pass.
  if (held) _txe_event_flags_set(&s->events, NX_FTP_EV_COMMAND, TX_OR);
}

void dataClosed(NxFtpServer* s) {
  for (NxFtpClient& c : s->clients) {
    if (!c.dataOpen || c.data.state != NX_TCP_CLOSE_WAIT || c.waitStep) continue;
    closeData(c);
    c.activity = NX_FTP_ACTIVITY;
    if (c.transferState != NX_FTP_RECEIVING) continue;
    uint32_t received = c.file.size - c.file.openSize;
    bool whole = c.file.open && received == c.bytes && !c.uploadAborted &&
                 (c.file.replaces[0] ? Fx_CommitReplacement(s->media, &c.file) : _fxe_file_close(&c.file) == FX_SUCCESS);
    closeFile(c);
    c.transferState = NX_FTP_NONE;
    pasv_open_for_write = 0;
    pasv_data_disconnect = 0;
    answer(s, c, whole ? 250 : 550, whole ? "File Written" : "File Write Failed");
  }
}

void controlClosed(NxFtpServer* s) {
  for (NxFtpClient& c : s->clients) {
    if (c.control.state != NX_TCP_CLOSE_WAIT) continue;
    ++s->disconnections;
    dropClient(s, c);
  }
  uploadEnded();
}

void timerTick(NxFtpServer* s) {
  for (NxFtpClient& c : s->clients) {
    if (c.activity == 0) continue;
    if (c.activity > 60) {
      c.activity -= 60;
      continue;
    }
    c.activity = 0;
    ++s->idleDisconnections;
    dropClient(s, c);
  }
}

// A client of the server receives a file on an open data connection.
bool receiving(const NxFtpServer* s) {
  for (const NxFtpClient& c : s->clients)
    if (c.transferState == NX_FTP_RECEIVING && c.dataOpen) return true;
  return false;
}

void deleteSockets(NxFtpServer* s) {
  for (NxFtpClient& c : s->clients) {
    closeData(c);
    closeFile(c);
    releaseRnfr(c);
    _nx_tcp_server_socket_unaccept(&c.control);
    _nx_tcp_socket_disconnect(&c.control, NX_NO_WAIT);
    _nx_tcp_socket_delete(&c.control);
  }
}

}  // namespace

// ---- Entry points ----------------------------------------------------------------------

unsigned _nxe_ftp_server_create(NxFtpServer* server, const char* name, NxIpInstance* ip, CfMedia* media,
                                void* stack, uint32_t stackSize, NxPacketPool* pool, NxFtpLogin login,
                                NxFtpLogout logout) {
  if (!server || !ip || !stack || !pool || server->id == NX_FTP_SERVER_ID) return NX_PTR_ERROR;
  *server = NxFtpServer{};
  for (NxFtpClient& c : server->clients) {
    c.control.descriptor = c.data.descriptor = -1;
    c.control.acceptedDescriptor = c.data.acceptedDescriptor = -1;
  }
  ftp_events = NX_FTP_EV_ALL;
  bool ok = _txe_thread_create(&server->thread, "FTP Server Thread", threadEntry,
                               reinterpret_cast<unsigned long>(server), stack, stackSize, 30, 30, 2, 0) == TX_SUCCESS &&
            _txe_event_flags_create(&server->events, "FTP Server Thread Events") == TX_SUCCESS &&
            _txe_timer_create(&server->timer, "FTP Server Timer", onTimer, reinterpret_cast<unsigned long>(server),
                              NX_FTP_TIMER_MS, NX_FTP_TIMER_MS, 0) == TX_SUCCESS;
  int made = 0;
  for (; ok && made < NX_FTP_MAX_CLIENTS; ++made) {
    NxFtpClient& c = server->clients[made];
    if (_nx_tcp_socket_create(ip, &c.control, "FTP Server Control Socket", 0, 0x4000, 128, 400, nullptr,
                              onControlClosed) != NX_SUCCESS) {
      ok = false;
      break;
    }
    _nx_tcp_socket_receive_notify(&c.control, onCommand);
    c.control.ownerPointer = server;
  }
  if (!ok) {
    for (int k = 0; k < made; ++k) _nx_tcp_socket_delete(&server->clients[k].control);
    if (server->timer.index >= 0 && TimerPtr[server->timer.index] == &server->timer) _txe_timer_delete(&server->timer);
    _txe_event_flags_delete(&server->events);
    *server = NxFtpServer{};
    return NX_FTP_ERROR;
  }
  server->id = NX_FTP_SERVER_ID;
  server->name = name;
  server->ip = ip;
  server->pool = pool;
  server->media = media;
  server->login = login;
  server->logout = logout;
  return NX_SUCCESS;
}

unsigned _nxe_ftp_server_start(NxFtpServer* server) {
  if (!server || server->id != NX_FTP_SERVER_ID) return NX_PTR_ERROR;
  if (_nx_tcp_server_socket_listen(server->ip, NX_FTP_PORT, &server->clients[0].control, 10, onConnect) !=
      NX_SUCCESS)
    return NX_FTP_ERROR;
  _txe_timer_activate(&server->timer);
  return NX_SUCCESS;
}

unsigned _nxe_ftp_server_stop(NxFtpServer* server) {
  if (!server || server->id != NX_FTP_SERVER_ID) return NX_PTR_ERROR;
  _txe_timer_deactivate(&server->timer);
  return NX_SUCCESS;
}

unsigned _nxe_ftp_server_delete(NxFtpServer* server) {
  if (!server || server->id != NX_FTP_SERVER_ID) return NX_PTR_ERROR;
  server->id = 0;
  _txe_event_flags_delete(&server->events);
  _txe_timer_deactivate(&server->timer);
  _txe_timer_delete(&server->timer);
  deleteSockets(server);
  _nx_tcp_server_socket_unlisten(server->ip, NX_FTP_PORT);
  return NX_SUCCESS;
}

void _nx_ftp_server_passive_data_connect(NxTcpSocket* socket, uint32_t) {
  unsigned r = _nx_tcp_server_socket_accept(socket, NX_NO_WAIT);
  // Only the client's own host may take its data connection: a stranger's
  // is closed and the port keeps listening for the client.
  NxFtpServer* s = serverOf(socket);
  NxFtpClient* owner = nullptr;
  if (s)
    for (NxFtpClient& c : s->clients)
      if (&c.data == socket) owner = &c;
  bool client = !owner || socket->peerAddress == owner->control.peerAddress;
  if ((r == NX_SUCCESS || r == NX_IN_PROGRESS) && socket->state == NX_TCP_ESTABLISHED && client) {
    ftp_events |= NX_FTP_EV_COMMAND;
    if (owner && owner->pasvHold) {
      // The command that waited for the connection is taken now.
      owner->pasvHold = 0;
      _txe_event_flags_set(&s->events, NX_FTP_EV_COMMAND, TX_OR);
    }
  } else {
    _nx_tcp_server_socket_unaccept(socket);
  }
}

void _nx_ftp_server_thread_entry(NxFtpServer* s) {
  if (!s || s->id != NX_FTP_SERVER_ID) return;
  // A command waiting for its data connection is looked at every pass; the
  // other clients' events are served meanwhile (returning here held their
  // uploads, newcomers and hang-ups for as long as the wait lasts).
  bool commandsDone = false;
  if (anyWaiting(s)) {
    commandPresent(s);
    commandsDone = true;
  }
  // Commands asked for by the pass just made (a download to go on with)
  // stay for the next.
  uint32_t wanted = commandsDone ? ftp_events & ~NX_FTP_EV_COMMAND : ftp_events;
  uint32_t actual = 0;
  _txe_event_flags_get(&s->events, wanted, TX_OR_CLEAR, &actual, NX_NO_WAIT);
  actual &= wanted;
  if (passive_mode) {
    actual &= ~(NX_FTP_EV_DATA | NX_FTP_EV_DATA_CLOSED);
    if (pasv_open_for_write) actual |= NX_FTP_EV_DATA;
    if (pasv_data_disconnect) actual |= NX_FTP_EV_DATA_CLOSED;
    // The marks are shared: another session's PASV, or the end of its
    // upload, clears them under an upload that still runs, whose data and
    // end would then never be read.
    if (receiving(s)) actual |= NX_FTP_EV_DATA | NX_FTP_EV_DATA_CLOSED;
  }
  if (!actual) return;
  if (actual & NX_FTP_EV_CONNECT) connectionPresent(s);
  if (actual & NX_FTP_EV_DATA) {
    dataPresent(s);
    if (passive_mode) pasv_data_disconnect = 1;
  }
  if (actual & NX_FTP_EV_COMMAND) commandPresent(s);
  if (actual & NX_FTP_EV_DATA_CLOSED) dataClosed(s);
  if (actual & NX_FTP_EV_CLOSED) controlClosed(s);
  if (actual & NX_FTP_EV_TIMER) timerTick(s);
}

void NxFtp_Command(NxFtpServer* s, int k, NxPacket* p) {
  if (s && k >= 0 && k < NX_FTP_MAX_CLIENTS && p) command(s, k, p);
}

int NxFtp_CommandCode(const char* w) {
  static const struct {
    const char* word;
    int code;
  } kCodes[] = {{"NOOP", kNoop}, {"USER", kUser}, {"PASS", kPass}, {"QUIT", kQuit}, {"RETR", kRetr},
                {"STOR", kStor}, {"RNFR", kRnfr}, {"RNTO", kRnto}, {"DELE", kDele}, {"RMD", kRmd},
                {"XRMD", kRmd},  {"MKD", kMkd},   {"XMKD", kMkd},  {"NLST", kNlst}, {"PORT", kPort},
                {"CWD", kCwd},   {"PWD", kPwd},   {"TYPE", kType}, {"LIST", kList}, {"CDUP", kCdup},
                {"FEAT", kFeat}, {"SIZE", kSize}, {"PASV", kPasv}, {"APPE", kAppe}};
  for (const auto& e : kCodes)
    if (!std::strcmp(e.word, w)) return e.code;
  return kOther;
}

bool NxFtp_ParseCommand(NxPacket* p, char* word, uint32_t wordSize, char** argument) {
  // The payload always has room behind a received packet for a terminator.
  if (p->length == 0 || p->length >= static_cast<uint32_t>(p->dataEnd - p->prepend)) return false;
  char* d = reinterpret_cast<char*>(p->prepend);
  d[p->length] = 0;
  uint32_t i = 0, n = 0;
  while (i < p->length && d[i] != ' ' && d[i] != '\r' && d[i] != '\n' && d[i] != 0) {
    if (n + 1 < wordSize) word[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(d[i])));
    ++i;
  }
  word[n] = 0;
  if (n == 0) return false;
  if (i < p->length && d[i] == ' ') ++i;
  char* arg = d + i;
  uint32_t e = i;
  while (e < p->length && d[e] != '\r' && d[e] != '\n' && d[e] != 0) ++e;
  d[e] = 0;
  *argument = arg;
  return true;
}

void NxFtp_Reset() {
  ftp_events = NX_FTP_EV_ALL;
  passive_mode = pasv_open_for_write = pasv_data_disconnect = 0;
}
