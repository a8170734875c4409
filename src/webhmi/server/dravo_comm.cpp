// Connection dispatcher and TLS of the web server.
#include "webhmi/server/dravo_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/net_sim.h"
#include "platform/platform.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_lock.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// TLS entry points of libssl, looked up by name.
struct SslApi {
  void (*SSL_free)(void*);
  int (*SSL_accept)(void*);
  int (*SSL_connect)(void*);
  int (*SSL_read)(void*, void*, int);
  int (*SSL_write)(void*, const void*, int);
  int (*SSL_get_error)(const void*, int);
  int (*SSL_set_fd)(void*, int);
  void* (*SSL_new)(void*);
  void* (*SSL_CTX_new)(const void*);
  const void* (*TLS_server_method)();
  int (*OPENSSL_init_ssl)(uint64_t, const void*);
  int (*SSL_CTX_use_PrivateKey_file)(void*, const char*, int);
  int (*SSL_CTX_use_certificate_file)(void*, const char*, int);
  void (*SSL_CTX_set_default_passwd_cb)(void*, int (*)(char*, int, int, void*));
  int (*SSL_pending)(const void*);
  void (*SSL_CTX_free)(void*);
  void (*SSL_set_connect_state)(void*);
  void (*SSL_set_accept_state)(void*);
  int (*SSL_shutdown)(void*);
};
constexpr const char* kSslNames[] = {
    "SSL_free", "SSL_accept", "SSL_connect", "SSL_read", "SSL_write", "SSL_get_error", "SSL_set_fd",
    "SSL_new", "SSL_CTX_new", "TLS_server_method", "OPENSSL_init_ssl", "SSL_CTX_use_PrivateKey_file",
    "SSL_CTX_use_certificate_file", "SSL_CTX_set_default_passwd_cb", "SSL_pending", "SSL_CTX_free",
    "SSL_set_connect_state", "SSL_set_accept_state", "SSL_shutdown"};
static_assert(sizeof(SslApi) == sizeof(kSslNames) / sizeof(kSslNames[0]) * sizeof(void*));

// What the client side needs beyond them: its method, the peer check and the
// server name sent in the handshake.
struct SslClientApi {
  const void* (*TLS_client_method)();
  void (*SSL_CTX_set_verify)(void*, int, int (*)(int, void*));
  int (*SSL_CTX_load_verify_locations)(void*, const char*, const char*);
  int (*SSL_set1_host)(void*, const char*);
  long (*SSL_ctrl)(void*, int, long, void*);
  long (*SSL_get_verify_result)(const void*);
};
constexpr const char* kSslClientNames[] = {"TLS_client_method",     "SSL_CTX_set_verify", "SSL_CTX_load_verify_locations",
                                           "SSL_set1_host",         "SSL_ctrl",           "SSL_get_verify_result"};
static_assert(sizeof(SslClientApi) == sizeof(kSslClientNames) / sizeof(kSslClientNames[0]) * sizeof(void*));

// The device's trust store: the certificates a remote server's chain must end in.
constexpr const char* kTrustFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kTrustFolder = "/etc/ssl/certs";

constexpr int SSL_FILETYPE_PEM_ = 1;
constexpr int SSL_CTRL_SET_READ_AHEAD_ = 41;
constexpr int SSL_CTRL_SET_SESS_CACHE_SIZE_ = 42;
constexpr int SSL_CTRL_SET_SESS_CACHE_MODE_ = 44;
constexpr long SSL_SESS_CACHE_SERVER_ = 2;
constexpr long kSessionCacheSize = 512;
constexpr int SSL_ERR_NONE = 0;
constexpr int SSL_ERR_WANT_READ = 2;
constexpr int SSL_ERR_WANT_WRITE = 3;
constexpr int SSL_ERR_SYSCALL = 5;
constexpr int SSL_ERR_ZERO_RETURN = 6;
constexpr int SSL_VERIFY_PEER_ = 1;
constexpr int SSL_CTRL_SET_TLSEXT_HOSTNAME_ = 55;
constexpr long TLSEXT_NAMETYPE_host_name_ = 0;
constexpr long X509_V_OK_ = 0;
constexpr uint64_t SSL_OP_IGNORE_UNEXPECTED_EOF_ = uint64_t{1} << 7;

constexpr int kMaxAcceptsPerPass = 16;
constexpr size_t kSendfileMax = 1u << 20;
constexpr int kIdleTicks = 2;
constexpr int kBusyTicks = 20;
constexpr uint64_t kListenRetryUnits = 2;  // a missing listener is tried again every second

// Listening sockets per port: one on every address on the device; on a
// simulated root one on each simulated interface's address.
constexpr int kListenBinds = 2;

struct CommContext {
  int listenHttp[kListenBinds] = {-1, -1};
  int listenHttps[kListenBinds] = {-1, -1};
  DravoReceiveCb receive = nullptr;
  DravoDroppedCb dropped = nullptr;
  DravoTickCb tick = nullptr;
  int shutdown = 0;
  uint8_t* scratch = nullptr;
  uint32_t nextId = 1;
  pthread_mutex_t mutex;
  bool mutexReady = false;
  std::atomic<int> rebuild{1};
  uint64_t activity = 0;  // stamps of connection traffic, in order
  int idlePasses = 0;
  int busyPasses = 0;
  bool drop = false;
  // The poll set: the listeners first, then the connections.
  struct pollfd fds[DRAVO_MAX_CONNECTIONS + 2 * kListenBinds];
  int nfds = 0;
  int httpIndex[kListenBinds] = {-1, -1}, httpsIndex[kListenBinds] = {-1, -1};
  int readyFromWait = 0;  // sockets the last wait found ready (its results are kept)
  bool listenMissing = false;  // a port to serve has no listener yet
  uint64_t listenRetryAt = 0;  // server clock of the next try
  void* sslLib = nullptr;
  SslApi ssl{};
  int (*sslHasPending)(const void*) = nullptr;  // absent before 1.1.0
  void (*sslClearErrors)() = nullptr;  // ERR_clear_error of the library's libcrypto
  void* sslCtx = nullptr;
  bool sslClientReady = false;  // the client names resolved in sslLib
  SslClientApi sslClient{};
  void* sslClientCtx = nullptr;  // connections to remote servers, made at the first one
};

CommContext g;

void lockConn() { dravo_lock_mutex_lock(&g.mutex); }
void unlockConn() { dravo_lock_mutex_unlock(&g.mutex); }

void rebuildSet() {
  g.nfds = 0;
  for (int k = 0; k < kListenBinds; ++k) {
    g.httpIndex[k] = g.httpsIndex[k] = -1;
    if (g.listenHttp[k] >= 0) {
      g.httpIndex[k] = g.nfds;
      g.fds[g.nfds++] = {g.listenHttp[k], POLLIN, 0};
    }
    if (g.listenHttps[k] >= 0) {
      g.httpsIndex[k] = g.nfds;
      g.fds[g.nfds++] = {g.listenHttps[k], POLLIN, 0};
    }
  }
  lockConn();
  for (DravoConnection* c = dravo_conn_all.head; c; c = c->all.next) {
    c->pollIndex = -1;
    short ev = 0;
    if (c->read.linked) ev |= POLLIN;
    if (c->write.linked) ev |= POLLOUT;
    if (!ev || c->socket < 0 || g.nfds >= static_cast<int>(sizeof g.fds / sizeof g.fds[0])) continue;
    c->pollIndex = g.nfds;
    g.fds[g.nfds++] = {c->socket, ev, 0};
  }
  unlockConn();
}

short eventsOf(const DravoConnection* c) {
  if (c->pollIndex < 0 || c->pollIndex >= g.nfds || g.fds[c->pollIndex].fd != c->socket) return 0;
  return g.fds[c->pollIndex].revents;
}

uint32_t takeId() {
  uint32_t id = g.nextId++;
  if (g.nextId == 0) g.nextId = 1;
  return id;
}

void touch(DravoConnection* c) {
  c->lastActivity = ++g.activity;
  c->lastTraffic = dravo_sys_get_current_monotonous_time();
}

// The thread's TLS error queue emptied before a TLS call: SSL_get_error
// looks there first, so an error left by one client's failed connection
// would otherwise be taken for the next client's "want read" and drop it.
void sslFresh() {
  if (g.sslClearErrors) g.sslClearErrors();
}

// A TLS connection that ends in order (answered, or closed by the client
// with its alert) ends with the TLS close alert before the write side is
// shut: the session stays in the cache for the client's next one.
void tlsClose(DravoConnection* c) {
  if (c->tls && c->ssl && !c->client && g.ssl.SSL_shutdown) {
    sslFresh();
    g.ssl.SSL_shutdown(c->ssl);
  }
}

void shutWrite(DravoConnection* c) {
  if (c->socket >= 0) ::shutdown(c->socket, SHUT_WR);
}

void dropFromRead(DravoConnection* c) {
  if (!c->writeShut) shutWrite(c);
  dravo_comm_drop_connection(c);
}

// Every record taken: the accepted connection idle the longest gives way to
// a new one. A connection whose request is being answered never does (an
// answer queued, a parked long poll, or a request taken whose answer a
// worker still makes); one that sent nothing, one that sent half a request,
// one already answered and a kept one waiting for its next request may.
// False when none may.
bool giveWay() {
  DravoConnection* pick = nullptr;
  lockConn();
  for (DravoConnection* c = dravo_conn_all.head; c; c = c->all.next) {
    if (c->client || c->longPoll || c->sendHead || c->closeRequested) continue;
    if (c->received && !c->pending && !c->writeShut && !c->keepAlive) continue;
    if (!pick || c->lastActivity < pick->lastActivity) pick = c;
  }
  unlockConn();
  if (!pick) return false;
  dropFromRead(pick);
  return true;
}

// A browser connection silent for the connection time-out is closed: one
// that sent nothing or half a request, a kept one waiting for its next
// request, an answered one whose browser never closes, and one whose answer
// the socket has taken nothing of (a client that stopped reading would hold
// its record, its file and its socket for ever). A parked long poll and a
// request a worker still answers end by their own time-outs.
void closeSilent(uint64_t now) {
  const uint64_t limit = 2ull * (ConnectionTimeOut ? ConnectionTimeOut : 60);
  DravoConnection* silent[DRAVO_MAX_CONNECTIONS];
  int n = 0;
  lockConn();
  for (DravoConnection* c = dravo_conn_all.head; c && n < DRAVO_MAX_CONNECTIONS; c = c->all.next) {
    // Records without a socket (the engine's raw entry) have no traffic to time.
    if (c->client || c->socket < 0 || c->longPoll || c->lastTraffic + limit >= now) continue;
    if (c->received && !c->pending && !c->writeShut && !c->keepAlive && !c->sendHead && !c->closeRequested) continue;
    silent[n++] = c;
  }
  unlockConn();
  for (int i = 0; i < n; ++i) dropFromRead(silent[i]);
}

// Accepts what waits at a listener; -1 when a connection accepted could not
// be set up (no TLS handle, no receive buffer).
int acceptConnection(int listener, bool tls) {
  int result = 0;
  for (int k = 0; k < kMaxAcceptsPerPass; ++k) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return result;
    lockConn();
    DravoConnection* c = dravo_connection_info_get();
    unlockConn();
    if (!c && giveWay()) {
      lockConn();
      c = dravo_connection_info_get();
      unlockConn();
    }
    if (!c) {
      ::close(fd);  // no record for it: refuse the connection
      continue;
    }
    c->id = takeId();
    c->socket = fd;
    c->client = 0;
    c->received = 0;
    touch(c);
    if (tls) {
      c->ssl = g.ssl.SSL_new(g.sslCtx);
      if (!c->ssl) {
        dravo_log_error("Cannot do SSL_new");
        ::close(fd);
        c->socket = -1;
        lockConn();
        dravo_connection_info_return(c);
        unlockConn();
        result = -1;
        continue;
      }
      c->tls = 1;
      g.ssl.SSL_set_fd(c->ssl, fd);
      g.ssl.SSL_set_accept_state(c->ssl);
    }
    lockConn();
    dravo_connection_info_activate(c, 1);
    dravo_connection_info_select(c, DRAVO_LIST_READ | DRAVO_LIST_EXCEPT, 1);
    unlockConn();
    c->receive = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_RECEIVE_SIZE, DRAVO_RECEIVE_SIZE, 0);
    if (!c->receive) {
      dravo_comm_drop_connection(c);
      result = -1;
    }
    g.rebuild = 1;
  }
  return result;
}

void receiveCallback(DravoConnection* c) {
  if (g.receive) g.receive(c);
}

// Advances the head of the send queue by n bytes and unlinks it when done.
void advanceHead(DravoConnection* c, uint32_t n) {
  DravoBuffer* head = c->sendHead;
  dravo_buffer_get_advance(head, n);
  if (dravo_buffer_available_data(head) != 0) return;
  lockConn();
  c->sendHead = head->next;
  if (!c->sendHead) c->sendTail = nullptr;
  head->next = nullptr;
  head->queued = 0;
  if (head->shared) head->inUse = 0;
  else dravo_buffer_return(head);
  unlockConn();
}

void tlsRead(DravoConnection* c);
void writeStep(DravoConnection* c);
void tlsSend(DravoConnection* c, bool probe);
void queueEmpty(DravoConnection* c);

// A remote server whose certificate was not accepted says so, beside the
// handshake's own failure.
void reportPeer(DravoConnection* c) {
  if (!c->client || !g.sslClientReady) return;
  long v = g.sslClient.SSL_get_verify_result(c->ssl);
  if (v != X509_V_OK_) dravo_log_error("certificate of the remote server refused: %ld", v);
}

// The peer ended the stream: a request (or a remote answer) that ends with
// it is handed on once more before the connection goes.
void endOfStream(DravoConnection* c) {
  if (c->writeShut || !c->pending) return;
  c->receive->readPos = c->receive->length = 0;
  receiveCallback(c);
}

// Takes n bytes sent from the head of the queue (across its buffers), and
// buffers left empty with them.
void consume(DravoConnection* c, uint64_t n) {
  while (c->sendHead) {
    n -= dravo_buffer_advance_chain(c->sendHead, n);
    DravoBuffer* head = c->sendHead;
    advanceHead(c, 0);
    if (c->sendHead == head) return;  // the head still holds bytes
  }
}

// The queued answer as TLS records, one after the other while the socket
// takes them: each record gathers what fits of the queue (an answer's head
// and its file together). probe first asks for a close alert the client
// may have sent (not needed right after a read found nothing more).
void tlsWrite(DravoConnection* c, bool probe) {
  c->writeWantsWrite = c->writeWantsRead = 0;
  if (!c->sendHead) return;
  if (probe) {
    uint8_t none;
    sslFresh();
    int r0 = g.ssl.SSL_read(c->ssl, &none, 0);
    if (r0 <= 0 && g.ssl.SSL_get_error(c->ssl, r0) == SSL_ERR_ZERO_RETURN) {
      g.drop = true;
      return;
    }
  }
  while (c->sendHead) {
    // An overflowed buffer is never sent: the write step drops the connection.
    if (dravo_buffer_is_overflowed(c->sendHead)) return;
    // A write the library could not finish is repeated with the same bytes.
    uint32_t limit = c->tlsRetry ? c->tlsRetry : DRAVO_SEND_SCRATCH;
    lockConn();
    int n = 0;
    for (DravoBuffer* b = c->sendHead; b && static_cast<uint32_t>(n) < limit; b = b->next) {
      if (b != c->sendHead && dravo_buffer_is_overflowed(b)) break;
      int got = dravo_buffer_copy_data(b, g.scratch + n, limit - static_cast<uint32_t>(n));
      if (got < 0) {
        if (n == 0) n = -1;
        break;
      }
      n += got;
      if (static_cast<uint64_t>(got) < dravo_buffer_available_data(b)) break;  // the rest of b comes next
    }
    unlockConn();
    if (n < 0) {
      dravo_log_error("SSL write problem: %d, %d", n, EIO);  // the file cannot be read
      g.drop = true;
      return;
    }
    if (n == 0) {
      DravoBuffer* head = c->sendHead;
      consume(c, 0);  // only empty buffers
      if (c->sendHead == head) return;
      continue;
    }
    sslFresh();
    int r = g.ssl.SSL_write(c->ssl, g.scratch, n);
    int e = r > 0 ? SSL_ERR_NONE : g.ssl.SSL_get_error(c->ssl, r);
    if (e == SSL_ERR_WANT_READ || e == SSL_ERR_WANT_WRITE) {
      (e == SSL_ERR_WANT_READ ? c->writeWantsRead : c->writeWantsWrite) = 1;
      c->tlsRetry = static_cast<uint32_t>(n);
      return;
    }
    if (e != SSL_ERR_NONE || r <= 0) {
      dravo_log_error(c->connecting ? "SSL connect problem: %d, %d" : "SSL write problem: %d, %d", r, e);
      reportPeer(c);
      g.drop = true;
      return;
    }
    c->tlsRetry = 0;
    c->connecting = 0;
    touch(c);
    consume(c, static_cast<uint64_t>(r));
  }
}

void tlsRead(DravoConnection* c) {
  c->readWantsRead = c->readWantsWrite = c->writeWantsWrite = c->writeWantsRead = 0;
  for (;;) {
    DravoBuffer* rb = c->receive;
    sslFresh();
    int r = g.ssl.SSL_read(c->ssl, rb->data, static_cast<int>(rb->capacity));
    if (r > 0) {
      c->connecting = 0;
      c->received = 1;
      touch(c);
      rb->readPos = 0;
      rb->length = static_cast<uint32_t>(r);
      if (!c->closeRequested) receiveCallback(c);
      else g.drop = true;
      if (c->closeRequested && !c->sendHead) g.drop = true;
      // Records are read ahead: with nothing more held the socket's poll
      // tells of the next one, no further read is needed to learn it.
      if (g.drop || (g.sslHasPending && !g.sslHasPending(c->ssl))) {
        c->readWantsRead = 1;
        return;
      }
      continue;
    }
    int e = g.ssl.SSL_get_error(c->ssl, r);
    switch (e) {
      case SSL_ERR_NONE: return;
      case SSL_ERR_WANT_READ: c->readWantsRead = 1; return;
      case SSL_ERR_WANT_WRITE: c->readWantsWrite = 1; return;
      case SSL_ERR_ZERO_RETURN:
        endOfStream(c);
        tlsClose(c);
        g.drop = true;
        return;
      case SSL_ERR_SYSCALL:
        if (r == 0) {
          endOfStream(c);
          g.drop = true;
          return;
        }
        [[fallthrough]];
      default:
        dravo_log_error(c->connecting ? "SSL connect problem: %d, %d" : "SSL read problem: %d, %d", r, e);
        reportPeer(c);
        g.drop = true;
        return;
    }
  }
}

// The end of a TLS answer: with the queue empty the connection waits for
// the next request, or, to be closed, ends with the close alert and its
// write side shut now rather than on the next event.
// The write side shut and the connection no longer waited on for writing.
void stopWriting(DravoConnection* c) {
  shutWrite(c);
  c->writeShut = 1;
  c->closeRequested = 0;
  lockConn();
  dravo_connection_info_select(c, DRAVO_LIST_WRITE, 0);
  unlockConn();
  g.rebuild = 1;
}

// A requested close, once everything queued has gone: the TLS close, then
// the writing stopped.
void finishClose(DravoConnection* c) {
  tlsClose(c);
  stopWriting(c);
}

void tlsSend(DravoConnection* c, bool probe) {
  tlsWrite(c, probe);
  if (g.drop || c->sendHead) return;
  queueEmpty(c);
  if (!c->closeRequested) return;
  finishClose(c);
}

void readStep(DravoConnection* c) {
  g.drop = false;
  if (c->tls) {
    if (c->writeWantsRead) {
      tlsSend(c, true);
    } else {
      tlsRead(c);
      // An answer goes out at once, in the pass its request came in.
      if (!g.drop && !c->readWantsWrite && c->sendHead && !c->writeShut) tlsSend(c, false);
    }
    if (g.drop) dropFromRead(c);
    return;
  }
  DravoBuffer* rb = c->receive;
  ssize_t n = ::recv(c->socket, rb->data, rb->capacity, 0);
  if (n > 0) {
    c->connecting = 0;
    c->received = 1;
    touch(c);
    rb->readPos = 0;
    rb->length = static_cast<uint32_t>(n);
    receiveCallback(c);
    if (c->closeRequested && !c->sendHead) dropFromRead(c);
    else if (c->sendHead) writeStep(c);  // an answer goes out at once: the socket takes it as a rule
    return;
  }
  if (n == 0) {
    endOfStream(c);
    if (!c->client && c->sendHead && !c->writeShut) {
      // Ending its sending does not take back what the browser asked for:
      // its answers go out first (a client that shuts its side once its
      // request is out got a cut file).
      c->peerEnded = 1;
      lockConn();
      dravo_connection_info_select(c, DRAVO_LIST_READ, 0);
      unlockConn();
      g.rebuild = 1;
      return;
    }
    dropFromRead(c);
    return;
  }
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
  if (err != ECONNRESET && !c->writeShut && !(c->connecting && err == ENOTCONN))
    dravo_log_error(c->connecting ? "connect problem (read): %d, %d" : "read problem: %d, %d", static_cast<int>(n),
                    err);
  dropFromRead(c);
}

// A kept connection whose answers have gone: the requests that came behind
// them and wait among its pending bytes are carried out now (no more bytes
// need to come for them). The pending bytes are handed on as if received.
void resumePending(DravoConnection* c) {
  if (c->client || !c->keepAlive || !c->pending) return;
  DravoBuffer* rb = c->receive;
  c->receive = c->pending;
  c->pending = nullptr;
  receiveCallback(c);
  dravo_buffer_return(c->receive);
  c->receive = rb;
}

void queueEmpty(DravoConnection* c) {
  if (c->peerEnded) {
    // Its end is read again, which closes the connection.
    c->peerEnded = 0;
    lockConn();
    dravo_connection_info_select(c, DRAVO_LIST_READ, 1);
    unlockConn();
    g.rebuild = 1;
  }
  if (!c->client && !c->keepAlive) {
    c->closeRequested = 1;
    return;
  }
  lockConn();
  dravo_connection_info_select(c, DRAVO_LIST_WRITE, 0);
  if (c->keepAlive) dravo_connection_info_select(c, DRAVO_LIST_READ, 1);
  unlockConn();
  g.rebuild = 1;
  resumePending(c);
}

void writeStep(DravoConnection* c) {
  g.drop = false;
  if (c->closeRequested) {
    finishClose(c);
    return;
  }
  c->connecting = 0;
  if (c->sendHead && dravo_buffer_is_overflowed(c->sendHead)) {
    dravo_log_error("Tried to send an overflowed buffer, dropping the connection");
    stopWriting(c);
    return;
  }
  if (c->tls) {
    if (c->readWantsWrite) tlsRead(c);
    else tlsSend(c, true);
    if (g.drop) dravo_comm_drop_connection(c);
    return;
  }
  c->readWantsRead = c->readWantsWrite = c->writeWantsWrite = c->writeWantsRead = 0;
  // As much as the socket takes: pieces one after the other, files by sendfile.
  for (;;) {
    if (!c->sendHead) {
      queueEmpty(c);
      if (c->closeRequested) {
        // Nothing more to send: the write side is shut now rather than on the next event.
        shutWrite(c);
        c->writeShut = 1;
        c->closeRequested = 0;
        lockConn();
        dravo_connection_info_select(c, DRAVO_LIST_WRITE, 0);
        unlockConn();
        g.rebuild = 1;
      }
      return;
    }
    int fileFd;
    uint64_t offset, left;
    ssize_t s;
    if (dravo_buffer_current_file(c->sendHead, &fileFd, &offset, &left)) {
      off_t off = static_cast<off_t>(offset);
      s = ::sendfile(c->socket, fileFd, &off, left < kSendfileMax ? static_cast<size_t>(left) : kSendfileMax);
      if (s == 0) {
        dravo_log_error("write problem: %d, %d", 0, EIO);  // the file ended early
        dravo_comm_drop_connection(c);
        return;
      }
    } else {
      const uint8_t* chunk = nullptr;
      int n = dravo_buffer_get_data(c->sendHead, &chunk, g.scratch, DRAVO_SEND_SCRATCH, nullptr, 0);
      if (n <= 0) {
        advanceHead(c, 0);
        continue;
      }
      // A piece with more of the queue behind it (an answer's head before
      // its file) waits for it: the two leave in one segment.
      const bool more = c->sendHead->next || dravo_buffer_available_data(c->sendHead) > static_cast<uint64_t>(n);
      s = ::send(c->socket, chunk, static_cast<size_t>(n), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    }
    if (s > 0) {
      c->connecting = 0;
      touch(c);
      advanceHead(c, static_cast<uint32_t>(s));
      continue;
    }
    int err = errno;
    if (s < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
    if (s != -1)
      dravo_log_error(c->connecting ? "connect problem (write): %d, %d" : "write problem: %d, %d",
                      static_cast<int>(s), err);
    dravo_comm_drop_connection(c);
    return;
  }
}

}  // namespace

int dravo_init_global_context_comm() {
  if (!g.mutexReady) {
    dravo_lock_mutex_initialize(&g.mutex);
    g.mutexReady = true;
  }
  for (int k = 0; k < kListenBinds; ++k) g.listenHttp[k] = g.listenHttps[k] = -1;
  g.receive = nullptr;
  g.dropped = nullptr;
  g.tick = nullptr;
  g.shutdown = 0;
  g.nextId = 1;
  g.rebuild = 1;
  g.idlePasses = g.busyPasses = 0;
  g.nfds = 0;
  g.listenMissing = false;
  if (!g.scratch) g.scratch = static_cast<uint8_t*>(std::malloc(DRAVO_SEND_SCRATCH));
  return g.scratch ? 0 : -1;
}

int dravo_comm_initialize() { return 0; }

void dravo_comm_set_callbacks(DravoReceiveCb receive, DravoDroppedCb dropped, DravoTickCb tick) {
  g.receive = receive;
  g.dropped = dropped;
  g.tick = tick;
}

void dravo_comm_set_rebuild() { g.rebuild = 1; }

int dravo_comm_ssl_pem_passwd_cb(char* buffer, int size, int, void*) {
  const char* p = dravo_global_options.passPhrase;
  if (!p) return 0;
  int n = static_cast<int>(std::strlen(p));
  if (n >= size) return 0;
  std::memcpy(buffer, p, static_cast<size_t>(n) + 1);
  return n;
}

namespace {

// libssl, the one loader of the web server's TLS: the library (absent when
// the simulated device says so) with the 19 entry points of the table, on
// every set-up. False, with the message, when it cannot be used.
bool loadSsl() {
  void* lib = PLAT_DlOpenLibrary("libssl.so");
  if (!lib) lib = PLAT_DlOpenLibrary("libssl.so.3");
  if (!lib) {
    dravo_log_error("Cannot load SSL library");
    return false;
  }
  if (g.sslLib) {
    PLAT_DlClose(lib);  // the same library: the first handle stays
    return true;
  }
  SslApi api{};
  void** slots = reinterpret_cast<void**>(&api);
  for (size_t i = 0; i < sizeof(kSslNames) / sizeof(kSslNames[0]); ++i) {
    slots[i] = PLAT_DlSym(lib, kSslNames[i]);
    if (!slots[i]) {
      dravo_log_error("Cannot find SSL methods in the DLL");
      PLAT_DlClose(lib);
      return false;
    }
  }
  g.sslLib = lib;
  g.ssl = api;
  g.sslClearErrors = reinterpret_cast<void (*)()>(PLAT_DlSym(lib, "ERR_clear_error"));
  g.ssl.OPENSSL_init_ssl(0, nullptr);
  return true;
}

// The client side's context, made at the first connection to a remote
// server over TLS: TLS_client_method, the peer's chain checked against the
// device's trust store. Null, with the message, when TLS cannot be had.
void* clientContext() {
  if (g.sslClientCtx) return g.sslClientCtx;
  if (!loadSsl()) return nullptr;
  if (!g.sslClientReady) {
    SslClientApi api{};
    void** slots = reinterpret_cast<void**>(&api);
    for (size_t i = 0; i < sizeof(kSslClientNames) / sizeof(kSslClientNames[0]); ++i) {
      slots[i] = PLAT_DlSym(g.sslLib, kSslClientNames[i]);
      if (!slots[i]) {
        dravo_log_error("Cannot find SSL methods in the DLL");
        return nullptr;
      }
    }
    g.sslClient = api;
    g.sslClientReady = true;
  }
  void* ctx = g.ssl.SSL_CTX_new(g.sslClient.TLS_client_method());
  if (!ctx) {
    dravo_log_error("SSL_CTX_new error");
    return nullptr;
  }
  g.sslClient.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER_, nullptr);
  // A peer that closes without the TLS close (as this controller's own server
  // does) ends its stream: an answer framed by that end is kept. Libraries
  // before 3.0 (no SSL_CTX_new_ex) behave so without the option.
  using SetOptions = uint64_t (*)(void*, uint64_t);
  auto setOptions = reinterpret_cast<SetOptions>(PLAT_DlSym(g.sslLib, "SSL_CTX_set_options"));
  if (setOptions && PLAT_DlSym(g.sslLib, "SSL_CTX_new_ex")) setOptions(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF_);
  // Without a readable trust store nothing is trusted: every peer fails its check.
  const std::string file = PLAT_Path(kTrustFile), folder = PLAT_Path(kTrustFolder);
  const bool fromFile = PLAT_Access(kTrustFile, R_OK) == 0 &&
                        g.sslClient.SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) == 1;
  const bool fromFolder = PLAT_Access(kTrustFolder, R_OK | X_OK) == 0 &&
                          g.sslClient.SSL_CTX_load_verify_locations(ctx, nullptr, folder.c_str()) == 1;
  if (!fromFile && !fromFolder) dravo_log_error("cannot open %s", kTrustFile);
  // A failed load leaves errors queued on this thread, which the next
  // handshake's SSL_get_error would take for its own.
  using ClearErrors = void (*)();
  if (auto clear = reinterpret_cast<ClearErrors>(PLAT_DlSym(g.sslLib, "ERR_clear_error"))) clear();
  g.sslClientCtx = ctx;
  return ctx;
}

bool isAddress(const char* host) {
  struct in_addr a4;
  struct in6_addr a6;
  return ::inet_pton(AF_INET, host, &a4) == 1 || ::inet_pton(AF_INET6, host, &a6) == 1;
}

}  // namespace

int dravo_comm_ssl_initialize(const char* certificatePath) {
  if (!loadSsl()) return -1;
  g.sslCtx = g.ssl.SSL_CTX_new(g.ssl.TLS_server_method());
  if (!g.sslCtx) {
    dravo_log_error("SSL_CTX_new error");
    return 0;
  }
  if (dravo_global_options.passPhrase) g.ssl.SSL_CTX_set_default_passwd_cb(g.sslCtx, dravo_comm_ssl_pem_passwd_cb);
  // Sessions are resumed (by ticket or by the server's cache), so that a
  // returning client skips the full handshake; the cache is kept small.
  using CtxCtrl = long (*)(void*, int, long, void*);
  using SetIdContext = int (*)(void*, const unsigned char*, unsigned);
  if (auto ctrl = reinterpret_cast<CtxCtrl>(PLAT_DlSym(g.sslLib, "SSL_CTX_ctrl"))) {
    ctrl(g.sslCtx, SSL_CTRL_SET_SESS_CACHE_MODE_, SSL_SESS_CACHE_SERVER_, nullptr);
    ctrl(g.sslCtx, SSL_CTRL_SET_SESS_CACHE_SIZE_, kSessionCacheSize, nullptr);
    // A request's records come in with one read of the socket, not two each.
    ctrl(g.sslCtx, SSL_CTRL_SET_READ_AHEAD_, 1, nullptr);
  }
  g.sslHasPending = reinterpret_cast<int (*)(const void*)>(PLAT_DlSym(g.sslLib, "SSL_has_pending"));
  if (auto setId = reinterpret_cast<SetIdContext>(PLAT_DlSym(g.sslLib, "SSL_CTX_set_session_id_context"))) {
    static const unsigned char kContext[] = "Dravo";
    setId(g.sslCtx, kContext, sizeof kContext - 1);
  }
  std::string host = PLAT_Path(certificatePath);
  if (g.ssl.SSL_CTX_use_certificate_file(g.sslCtx, host.c_str(), SSL_FILETYPE_PEM_) != 1 ||
      g.ssl.SSL_CTX_use_PrivateKey_file(g.sslCtx, host.c_str(), SSL_FILETYPE_PEM_) != 1)
    dravo_log_error("cannot open %s", certificatePath);
  return 0;
}

int dravo_comm_prepare() {
  if (!dravo_global_options.certificateFile) return 0;
  return dravo_comm_ssl_initialize(dravo_global_options.certificateFile);
}

int dravo_comm_open_listening_port(int port, uint32_t address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    dravo_log_error("open_listening_port(%d): %s", port, std::strerror(errno));
    return -1;
  }
  int on = 1;
  int nodelay = dravo_global_options.tcpNoDelay;
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(PLAT_NetPort(static_cast<uint16_t>(port)));
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0 ||
      ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, DRAVO_LISTEN_BACKLOG) != 0) {
    const int error = errno;
    dravo_log_error("open_listening_port(%d): %s", port, std::strerror(error));
    PLAT_NetLogBind(fd, address, static_cast<uint16_t>(port), error);
    ::close(fd);
    return -1;
  }
  PLAT_NetLogBind(fd, address, static_cast<uint16_t>(port), 0);
  return fd;
}

namespace {

// The listeners of one port: on every address (the device, a network
// namespace) or on each simulated interface's loopback address. -1 when one
// could not be opened (those opened are closed again).
int openListeners(int port, int fds[kListenBinds]) {
  static const char* const kIfs[kListenBinds] = {"eth0", "eth1"};
  for (int k = 0; k < kListenBinds; ++k) fds[k] = -1;
  if (PLAT_NetMode() != PLAT_NET_LOOPBACK) {
    fds[0] = dravo_comm_open_listening_port(port, INADDR_ANY);
    return fds[0] < 0 ? -1 : 0;
  }
  int opened = 0;
  for (int k = 0; k < kListenBinds; ++k) {
    int flags = 0;
    if (PLAT_NetIfFlags(kIfs[k], &flags) != 0) continue;  // no such interface
    fds[k] = dravo_comm_open_listening_port(port, PLAT_NetBindAddress(k));
    if (fds[k] < 0) {
      for (int j = 0; j < k; ++j)
        if (fds[j] >= 0) ::close(fds[j]);
      for (int j = 0; j < kListenBinds; ++j) fds[j] = -1;
      return -1;
    }
    ++opened;
  }
  return opened ? 0 : -1;
}

bool anyOpen(const int fds[kListenBinds]) {
  for (int k = 0; k < kListenBinds; ++k)
    if (fds[k] >= 0) return true;
  return false;
}

// Opens the listeners of each port to serve that are not open yet: a port
// held by another program when the server starts is taken once it is free,
// and the other port is served meanwhile. False while one is still missing.
bool openMissingListeners() {
  const DravoOptions& o = dravo_global_options;
  bool all = true;
  if (o.httpPort > 0 && !anyOpen(g.listenHttp)) all = openListeners(o.httpPort, g.listenHttp) == 0 && all;
  if (o.httpsPort > 0 && g.sslCtx && !anyOpen(g.listenHttps)) all = openListeners(o.httpsPort, g.listenHttps) == 0 && all;
  g.listenMissing = !all;
  g.rebuild = 1;
  return all;
}

}  // namespace

int dravo_comm_mainloop() {
  const int r = openMissingListeners() ? 0 : -1;
  g.listenRetryAt = kListenRetryUnits;
  g.rebuild = 1;
  g.shutdown = 0;
  dravo_timer_start_imp(dravo_server_timer());
  return r;
}

int dravo_comm_mainloop_accept_conn() {
  int n;
  if (g.rebuild.exchange(0)) {
    rebuildSet();
    g.readyFromWait = 0;
  }
  if (g.readyFromWait > 0) {
    n = g.readyFromWait;  // the wait has just polled these sockets
    g.readyFromWait = 0;
  } else {
    for (int i = 0; i < g.nfds; ++i) g.fds[i].revents = 0;
    n = g.nfds ? ::poll(g.fds, static_cast<nfds_t>(g.nfds), 0) : 0;
  }
  if (n == 0) {
    ++g.idlePasses;
  } else if (n > 0) {
    ++g.busyPasses;
    for (int k = 0; k < kListenBinds; ++k) {
      if (g.httpIndex[k] >= 0 && (g.fds[g.httpIndex[k]].revents & POLLIN) && acceptConnection(g.listenHttp[k], false) < 0)
        dravo_log_error("Accepting a connection failed");
      if (g.httpsIndex[k] >= 0 && (g.fds[g.httpsIndex[k]].revents & POLLIN) &&
          acceptConnection(g.listenHttps[k], true) < 0)
        dravo_log_error("Accepting a SSL connection failed");
    }
    for (DravoConnection *c = dravo_conn_read.head, *next; c; c = next) {
      next = c->read.next;
      if (eventsOf(c) & (POLLIN | POLLHUP | POLLERR)) readStep(c);
    }
    for (DravoConnection *c = dravo_conn_write.head, *next; c; c = next) {
      next = c->write.next;
      if (eventsOf(c) & (POLLOUT | POLLERR)) writeStep(c);
    }
  }
  if (g.idlePasses > kIdleTicks || g.busyPasses > kBusyTicks) {
    const uint64_t now = dravo_sys_get_current_monotonous_time();
    if (g.listenMissing && now >= g.listenRetryAt) {
      g.listenRetryAt = now + kListenRetryUnits;
      openMissingListeners();
    }
    closeSilent(now);
    if (g.tick) g.tick(now);
    g.idlePasses = g.busyPasses = 0;
  }
  return 0;
}

void dravo_comm_wait(int ms) {
  if (g.rebuild.exchange(0)) rebuildSet();
  g.readyFromWait = 0;
  // With no connection open there is nothing to pace: the thread waits
  // longer on its listeners (an idle server wakes 20 times a second, not 200).
  constexpr int kNoConnectionWaitMs = 50;
  int listeners = 0;
  for (int k = 0; k < kListenBinds; ++k) listeners += (g.listenHttp[k] >= 0) + (g.listenHttps[k] >= 0);
  if (g.nfds <= listeners && ms < kNoConnectionWaitMs) ms = kNoConnectionWaitMs;
  if (g.nfds == 0) {
    dravo_sys_sleep(static_cast<uint32_t>(ms));
    return;
  }
  for (int i = 0; i < g.nfds; ++i) g.fds[i].revents = 0;
  int n = ::poll(g.fds, static_cast<nfds_t>(g.nfds), ms);
  if (n > 0 && !g.rebuild.load()) g.readyFromWait = n;
}

int dravo_comm_send(DravoConnection* c, DravoBuffer* b) {
  const uint64_t now = dravo_sys_get_current_monotonous_time();
  lockConn();
  // The socket's time to take an answer counts from its queuing (a worker's
  // or a parked poll's answer may come long after the request).
  c->lastTraffic = now;
  b->queued = 1;
  b->next = nullptr;
  if (c->sendTail) c->sendTail->next = b;
  else c->sendHead = b;
  c->sendTail = b;
  dravo_connection_info_select(c, DRAVO_LIST_WRITE, 1);
  g.rebuild = 1;
  unlockConn();
  return 0;
}

DravoConnection* dravo_comm_connect(uint32_t address, uint16_t port, int tls, const char* host, int server) {
  void* ctx = nullptr;
  if (tls && (!host || !*host || !(ctx = clientContext()))) return nullptr;  // no name: nothing to check the peer by
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    dravo_log_error("open_connect_port: %s", std::strerror(errno));
    return nullptr;
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) {
    dravo_log_error("open_connect_port: %s", std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(PLAT_NetPort(ntohs(port)));
  bool inProgress = false;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      dravo_log_error("connect failed: %s", std::strerror(errno));
      ::close(fd);
      return nullptr;
    }
    inProgress = true;
  }
  lockConn();
  DravoConnection* c = dravo_connection_info_get();
  unlockConn();
  if (!c) {
    ::close(fd);
    return nullptr;
  }
  c->id = takeId();
  c->socket = fd;
  c->client = 1;
  c->remoteServer = server;
  c->connecting = inProgress || tls ? 1 : 0;  // a handshake is to come
  c->received = 0;
  touch(c);
  c->connectStart = dravo_sys_get_current_monotonous_time();
  if (tls) {
    c->ssl = g.ssl.SSL_new(ctx);
    if (!c->ssl) {
      dravo_log_error("Cannot do SSL_new");
      ::close(fd);
      c->socket = -1;
      lockConn();
      dravo_connection_info_return(c);
      unlockConn();
      return nullptr;
    }
    c->tls = 1;
    // The peer must prove the name (or address) it was asked for; a name
    // also goes to the server in the handshake. Without the check nothing is sent.
    if (g.sslClient.SSL_set1_host(c->ssl, host) != 1) {
      dravo_log_error("Cannot do SSL_new");
      c->noDroppedCallback = 1;
      dravo_comm_drop_connection(c);
      return nullptr;
    }
    if (!isAddress(host))
      g.sslClient.SSL_ctrl(c->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME_, TLSEXT_NAMETYPE_host_name_, const_cast<char*>(host));
    g.ssl.SSL_set_fd(c->ssl, fd);
    g.ssl.SSL_set_connect_state(c->ssl);
  }
  c->receive = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_RECEIVE_SIZE, DRAVO_RECEIVE_SIZE, 0);
  lockConn();
  dravo_connection_info_activate(c, 1);
  dravo_connection_info_select(c, DRAVO_LIST_READ | DRAVO_LIST_EXCEPT, 1);
  unlockConn();
  if (!c->receive) {
    c->noDroppedCallback = 1;
    dravo_comm_drop_connection(c);
    return nullptr;
  }
  g.rebuild = 1;
  return c;
}

int dravo_comm_send_id(uint32_t id, DravoBuffer* b) {
  lockConn();
  for (DravoConnection* c = dravo_conn_all.head; c; c = c->all.next) {
    if (c->id == id) {
      dravo_comm_send(c, b);
      unlockConn();
      return 0;
    }
  }
  unlockConn();
  dravo_buffer_return(b);
  return -1;
}

bool dravo_comm_id_open(uint32_t id) {
  lockConn();
  bool open = false;
  for (DravoConnection* c = dravo_conn_all.head; c && !open; c = c->all.next) open = c->id == id;
  unlockConn();
  return open;
}

int dravo_comm_disconnect(DravoConnection* c) {
  if (c->connecting) return dravo_comm_drop_connection(c);
  lockConn();
  c->closeRequested = 1;
  dravo_connection_info_select(c, DRAVO_LIST_WRITE, 1);
  g.rebuild = 1;
  unlockConn();
  return 0;
}

int dravo_comm_drop_connection(DravoConnection* c) {
  if (c->socket >= 0) ::close(c->socket);
  c->socket = -1;
  if (!c->noDroppedCallback && g.dropped) g.dropped(c);
  if (c->ssl && g.ssl.SSL_free) g.ssl.SSL_free(c->ssl);
  c->ssl = nullptr;
  lockConn();
  dravo_connection_info_return(c);
  unlockConn();
  g.rebuild = 1;
  return 0;
}

void dravo_comm_mainloop_exit() {
  while (dravo_conn_all.head) {
    DravoConnection* c = dravo_conn_all.head;
    c->noDroppedCallback = 1;
    dravo_comm_drop_connection(c);
  }
  for (int k = 0; k < kListenBinds; ++k) {
    if (g.listenHttp[k] >= 0) ::close(g.listenHttp[k]);
    if (g.listenHttps[k] >= 0) ::close(g.listenHttps[k]);
    g.listenHttp[k] = g.listenHttps[k] = -1;
  }
  g.nfds = 0;
  g.rebuild = 1;
  g.listenMissing = false;
  dravo_timer_stop_imp(dravo_server_timer());
}

void dravo_comm_free() {
  lockConn();
  dravo_connection_info_free_all();
  unlockConn();
  if (g.sslCtx && g.ssl.SSL_CTX_free) g.ssl.SSL_CTX_free(g.sslCtx);
  g.sslCtx = nullptr;
  if (g.sslClientCtx && g.ssl.SSL_CTX_free) g.ssl.SSL_CTX_free(g.sslClientCtx);
  g.sslClientCtx = nullptr;
  // The library stays loaded: its global state cannot be unloaded safely.
  std::free(g.scratch);
  g.scratch = nullptr;
}

void dravo_comm_signal_shutdown() { g.shutdown = 1; }

bool dravo_comm_tls_ready() { return g.sslCtx != nullptr; }

int dravo_comm_queued(DravoConnection* c) {
  lockConn();
  int n = 0;
  for (DravoBuffer* b = c->sendHead; b; b = b->next) ++n;
  unlockConn();
  return n;
}

int dravo_comm_listener(int tls) { return tls ? g.listenHttps[0] : g.listenHttp[0]; }
