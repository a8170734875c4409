// HTTP/1.0 server engine: accept, collect the request header, authenticate,
// offer the request to the owner, serve, store or delete a file. A file of
// more than one segment is sent in packets, as many a pass as the socket
// takes at once, each burst filled by one read of the file and sent
// together. Every answer closes the connection; a connection waiting at the
// listener is taken in the pass the main loop wakes for, and several that
// come one after the other in one pass.
#include "net/nx_http_server.h"

#include "core/base/dravo_base64.h"
#include "core/files/fx_replace.h"
#include "core/services/timer.h"
#include "platform/platform.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/uio.h>

const char _nx_http_server_base64_array[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
uint32_t length_info[4];

namespace {

constexpr uint32_t kAcceptWait = 100;
constexpr uint32_t kValueMax = 255;      // characters of one Digest value
constexpr uint32_t kCredentialsMax = 101;

const char kStatus200[] = "HTTP/1.0 200 ";
const char kStatus400[] = "HTTP/1.0 400 ";
const char kStatus404[] = "HTTP/1.0 404 ";
const char kStatus411[] = "HTTP/1.0 411 ";
const char kStatus500[] = "HTTP/1.0 500 ";
const char kStatus501[] = "HTTP/1.0 501 ";

int ifIndex(const NxHttpServer* s) { return s->ip ? static_cast<int>(s->ip->interfaceIndex & 3) : 0; }

// Case-insensitive search of key in [from, to) of data; -1 when absent.
int64_t findCi(const uint8_t* data, uint32_t from, uint32_t to, const char* key) {
  uint32_t n = static_cast<uint32_t>(std::strlen(key));
  for (uint32_t i = from; i + n <= to; ++i) {
    uint32_t k = 0;
    while (k < n && std::tolower(data[i + k]) == std::tolower(static_cast<unsigned char>(key[k]))) ++k;
    if (k == n) return i;
  }
  return -1;
}

int64_t headerEnd(const NxPacket* p) {
  const uint8_t* d = p->prepend;
  for (uint32_t i = 0; i + 4 <= p->length; ++i)
    if (d[i] == '\r' && d[i + 1] == '\n' && d[i + 2] == '\r' && d[i + 3] == '\n') return i;
  return -1;
}

// End of the header area (the first CR LF CR LF, else the packet's end).
uint32_t headerLimit(const NxPacket* p) {
  int64_t e = headerEnd(p);
  return e < 0 ? p->length : static_cast<uint32_t>(e) + 2;
}

// Where the value of header field `name` starts: behind "<name>:" at the
// start of a header line (the name in either case, as HTTP has it) and the
// spaces after the colon; -1 when no line carries it. The request line and
// other fields' values never count, whatever text they hold.
int64_t headerValue(const NxPacket* p, const char* name) {
  const uint8_t* d = p->prepend;
  uint32_t limit = headerLimit(p);
  uint32_t n = static_cast<uint32_t>(std::strlen(name));
  for (uint32_t i = 0; i + 1 < limit; ++i) {
    if (d[i] != '\r' || d[i + 1] != '\n') continue;
    uint32_t at = i + 2;
    if (at + n + 1 > limit || findCi(d, at, at + n, name) != static_cast<int64_t>(at) || d[at + n] != ':') continue;
    at += n + 1;
    while (at < limit && (d[at] == ' ' || d[at] == '\t')) ++at;
    return at;
  }
  return -1;
}

bool startsWith(const NxPacket* p, const char* word) {
  size_t n = std::strlen(word);
  return p->length >= n && std::memcmp(p->prepend, word, n) == 0;
}

void hexText(const uint8_t digest[16], char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[32] = 0;
}

void md5Hex(NxMd5Context* md5, const char* const* parts, int count, char out[33]) {
  _nx_md5_initialize(md5);
  for (int i = 0; i < count; ++i)
    _nx_md5_update(md5, reinterpret_cast<const uint8_t*>(parts[i]), static_cast<uint32_t>(std::strlen(parts[i])));
  uint8_t digest[16];
  _nx_md5_digest_calculate(md5, digest);
  hexText(digest, out);
}

// Sends one packet holding the given bytes; false when nothing went.
bool sendBytes(NxHttpServer* s, const char* data, uint32_t n) {
  NxPacket* p;
  if (_nx_packet_allocate(s->pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
    ++s->allocationErrors;
    return false;
  }
  if (_nx_packet_data_append(p, data, n, s->pool, NX_NO_WAIT) != NX_SUCCESS) {
    _nx_packet_release(p);
    return false;
  }
  return _nx_tcp_socket_send(&s->socket, p, NX_NO_WAIT) == NX_SUCCESS;
}

void releaseContent(NxHttpServer* s) {
  for (uint32_t i = 0; i < s->contentCount; ++i) _nx_packet_release(s->content[i]);
  s->contentCount = 0;
}

// Unread input is taken first, so that closing sends an orderly end and not
// a reset that could throw away the answer on its way to the client.
void drain(NxHttpServer* s) {
  NxPacket* p;
  while (_nx_tcp_socket_receive(&s->socket, &p, NX_NO_WAIT) == NX_SUCCESS) _nx_packet_release(p);
}

void dropPartial(NxHttpServer* s) {
  if (s->partial) _nx_packet_release(s->partial);
  s->partial = nullptr;
}

void closeAndListen(NxHttpServer* s) {
  dropPartial(s);
  drain(s);
  _nx_tcp_server_socket_unaccept(&s->socket);
  _nx_tcp_server_socket_relisten(s->ip, NX_HTTP_PORT, &s->socket);
}

// The request is over: close now, or once the tail of the answer has gone.
void endConnection(NxHttpServer* s) {
  if (s->socket.tail) {
    s->closePending = 1;
    return;
  }
  closeAndListen(s);
}

// ---- Authentication ----------------------------------------------------------------

// The start of the text after "Authorization: <scheme> " in the header, and
// the end of that line; false when absent.
bool authorizationOf(const NxPacket* p, const char* scheme, uint32_t* start, uint32_t* lineEnd) {
  const uint8_t* d = p->prepend;
  uint32_t limit = headerLimit(p);
  int64_t at = headerValue(p, "Authorization");
  if (at < 0) return false;
  uint32_t i = static_cast<uint32_t>(at);
  uint32_t n = static_cast<uint32_t>(std::strlen(scheme));
  if (findCi(d, i, i + n <= limit ? i + n : limit, scheme) != static_cast<int64_t>(i)) return false;
  i += n;
  while (i < limit && d[i] == ' ') ++i;
  uint32_t e = i;
  while (e < limit && d[e] != '\r') ++e;
  *start = i;
  *lineEnd = e;
  return true;
}

// A Digest parameter's value: quotes and spaces before it skipped; it ends
// at a space, CR, NUL, quote or the line's end (or at the given extra
// character). The character behind the value is returned in *after.
void digestValue(const uint8_t* d, uint32_t from, uint32_t to, const char* key, char extra, char out[kValueMax + 1],
                 int* after) {
  out[0] = 0;
  *after = -1;
  int64_t at = findCi(d, from, to, key);
  if (at < 0) return;
  uint32_t i = static_cast<uint32_t>(at) + static_cast<uint32_t>(std::strlen(key));
  while (i < to && (d[i] == ' ' || d[i] == '"')) ++i;
  uint32_t n = 0;
  while (i < to && n < kValueMax) {
    uint8_t c = d[i];
    if (c == ' ' || c == '\r' || c == 0 || c == '"' || (extra && c == static_cast<uint8_t>(extra))) break;
    out[n++] = static_cast<char>(c);
    ++i;
  }
  out[n] = 0;
  *after = i < to ? d[i] : -1;
}

// The 401 challenge; a Digest one carries a fresh nonce, and says
// stale="true" when the answer was right but its nonce had run out (a
// browser then repeats the request with the new nonce without asking).
void sendUnauthorized(NxHttpServer* s, bool digest, const char* realm, bool stale = false) {
  char text[512];
  int n;
  if (digest) {
    char nonce[33];
    _nx_http_server_nonce_issue(s, nonce);
    n = std::snprintf(text, sizeof text,
                      "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"%s\", "
                      "algorithm=\"md5\", nonce=\"%s\", qop=\"auth\"%s\r\n\r\n",
                      realm, nonce, stale ? ", stale=\"true\"" : "");
  } else {
    n = std::snprintf(text, sizeof text, "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"%s\"\r\n\r\n",
                      realm);
  }
  if (n > 0 && n < static_cast<int>(sizeof text)) sendBytes(s, text, static_cast<uint32_t>(n));
}

// True when the request may go on.
bool authenticate(NxHttpServer* s, unsigned type, NxPacket* p) {
  if (!s->authCheck) return true;
  const char* name = "";
  const char* password = "";
  const char* realm = "";
  unsigned r = s->authCheck(s, type, s->requestResource, &name, &password, &realm);
  if (r == NX_HTTP_DONT_AUTHENTICATE || r == NX_SUCCESS) return true;
  if (!name) name = "";
  if (!password) password = "";
  if (!realm) realm = "";
  if (r == NX_HTTP_BASIC_AUTHENTICATE) {
    if (_nx_http_server_basic_matches(p, name, password)) return true;
    sendUnauthorized(s, false, realm);
    return false;
  }
  if (r == NX_HTTP_DIGEST_AUTHENTICATE) {
    bool stale = false;
    if (_nx_http_server_digest_matches(s, p, name, password, realm, &stale)) return true;
    sendUnauthorized(s, true, realm, stale);
  }
  return false;
}

// Asks the owner; true when the engine is to carry the request out.
bool notifyOwner(NxHttpServer* s, unsigned type, NxPacket* p, bool bareCompletion) {
  if (!s->requestNotify) return true;
  unsigned r = s->requestNotify(s, type, s->requestResource, p);
  if (r == NX_SUCCESS) return true;
  if (r == NX_HTTP_CALLBACK_COMPLETED) {
    if (bareCompletion) _nx_http_server_callback_response_send(s, kStatus200, nullptr, nullptr);
  } else {
    _nx_http_server_callback_response_send(s, kStatus500, "NetX HTTP Request Aborted", nullptr);
  }
  return false;
}

// ---- Requests ----------------------------------------------------------------------

// Body bytes a request waits for before it is served: a POST's
// Content-Length, as far as the packet has room behind the header (its form
// is read from there). A PUT takes its body as it comes, other requests
// read none.
uint32_t bodyWanted(NxPacket* p, uint32_t bodyAt) {
  if (!startsWith(p, "POST ")) return 0;
  uint32_t length = _nxe_http_server_content_length_get(p);
  uint32_t room = static_cast<uint32_t>(p->dataEnd - p->prepend) - bodyAt;
  return length < room ? length : room;
}

// The request is read as the byte stream it is: what has come is kept in
// one packet across passes until the header's blank line and the body the
// request waits for have come, however the client splits them. 1 with the
// whole request in *out; 0 not yet; -1 when the header does not fit one
// packet.
int collectRequest(NxHttpServer* s, NxPacket** out) {
  for (;;) {
    NxPacket* p = s->partial;
    uint32_t want = NX_RECEIVE_MAX;
    if (p) {
      uint32_t room = static_cast<uint32_t>(p->dataEnd - p->append);
      int64_t e = headerEnd(p);
      if (e >= 0) {
        uint32_t at = static_cast<uint32_t>(e) + 4;
        uint32_t need = bodyWanted(p, at), have = p->length - at;
        if (have >= need) {
          s->partial = nullptr;
          *out = p;
          return 1;
        }
        want = need - have;  // nothing behind the body is taken
      } else if (room == 0) {
        return -1;
      }
      if (want > room) want = room;
    }
    NxPacket* more;
    if (NX_TcpReceive(&s->socket, &more, want) != NX_SUCCESS) return 0;
    if (!p) {
      uint8_t c = more->prepend[0];
      if (!c || !std::strchr("GDHPT", std::toupper(c))) {
        _nx_packet_release(more);
        return 0;
      }
      s->partial = more;
      continue;
    }
    _nx_packet_data_append(p, more->prepend, more->length, s->pool, NX_NO_WAIT);  // fits: want <= room
    _nx_packet_release(more);
  }
}

bool resourceOk(NxHttpServer* s, NxPacket* p) {
  if (_nx_http_server_retrieve_resource(p, s->requestResource) == NX_SUCCESS) return true;
  _nx_http_server_callback_response_send(s, kStatus400, "NetX HTTP URL Bad", nullptr);
  return false;
}

bool bodyOk(NxHttpServer* s, NxPacket* p) {
  if (_nxe_http_server_content_length_get(p) == 0) {
    _nx_http_server_callback_response_send(s, kStatus411, "NetX HTTP No Content Length", nullptr);
    return false;
  }
  if (_nx_http_server_calculate_content_offset(p) == 0) {
    _nx_http_server_callback_response_send(s, kStatus411, "NetX HTTP Invalid Content Offset", nullptr);
    return false;
  }
  return true;
}

void endTransfer(NxHttpServer* s) {
  length_info[ifIndex(s)] = 0;
  Fx_CloseReplacement(&s->file);  // a PUT's file never takes the old one's place unless whole
}

// Packets of one file a pass at most: the pass stays short for the other work.
constexpr uint32_t kPacketsPerPass = 192;
// Packets filled by one read of the file and sent by one gathered send: at
// most three quarters of the pool, so that the other services still find
// packets while a burst is in hand.
constexpr uint32_t kGatherPackets = NX_POOL_PACKETS * 3 / 4;
static_assert(kGatherPackets <= NX_SEND_PACKETS_MAX);

// The file bytes a packet takes: its room less 4 bytes, and no more than
// keeps it within the connection's segment size.
uint32_t packetShare(const NxPacket* p, uint32_t mss) {
  uint32_t room = static_cast<uint32_t>(p->dataEnd - p->append);
  uint32_t take = room > 4 ? room - 4 : 0;
  if (mss > p->length && take > mss - p->length) take = mss - p->length;
  return take;
}

// File data for a burst of packets (the first one, when given, already
// holds the answer's head): the packets the bytes left need (at most
// `most`) are taken from the pool in one walk, filled by one read of the
// file straight into them, and sent in one gathered send. Packets the
// socket did not take are released and the file is wound back over their
// bytes, for the next burst. The count of packets sent; 0 when the
// transfer has ended.
uint32_t sendFileGather(NxHttpServer* s, NxPacket* first, uint32_t most) {
  uint32_t& remaining = length_info[ifIndex(s)];
  NxPacket* packets[kGatherPackets];
  struct iovec parts[kGatherPackets];
  uint32_t count = 0, planned = 0;
  if (most > kGatherPackets) most = kGatherPackets;
  const uint32_t mss = s->socket.maxSegment;
  auto plan = [&](NxPacket* p) {
    uint32_t take = packetShare(p, mss);
    if (take > remaining - planned) take = remaining - planned;
    parts[count] = {p->append, take};
    packets[count++] = p;
    planned += take;
  };
  if (first) plan(first);
  if (planned < remaining && count < most && (count == 0 || parts[0].iov_len > 0)) {
    // Fresh packets, each taking the same share.
    uint32_t per = s->pool->payloadSize > 4 ? s->pool->payloadSize - 4 : 1;
    if (mss > 0 && per > mss) per = mss;
    uint32_t want = (remaining - planned + per - 1) / per;
    if (want > most - count) want = most - count;
    uint32_t got = NX_PacketsAllocate(s->pool, packets + count, want);
    if (got < want) ++s->allocationErrors;  // the packets in hand go out; the rest waits for the pool
    for (uint32_t i = 0, k = count; i < got; ++i) plan(packets[k + i]);
  }
  uint32_t n = 0;
  if (count == 0 || planned == 0 ||
      Fx_FileReadScatter(&s->file, parts, static_cast<int>(count), &n) != FX_SUCCESS || n == 0) {
    for (uint32_t i = 0; i < count; ++i) _nx_packet_release(packets[i]);
    endTransfer(s);
    return 0;
  }
  // A file that has shrunk since it was opened fills fewer packets.
  uint32_t used = 0, at = 0;
  for (; used < count && at < n; ++used) {
    uint32_t k = static_cast<uint32_t>(parts[used].iov_len) < n - at ? static_cast<uint32_t>(parts[used].iov_len)
                                                                      : n - at;
    packets[used]->append += k;
    packets[used]->length += k;
    parts[used].iov_len = k;
    at += k;
  }
  for (uint32_t i = used; i < count; ++i) _nx_packet_release(packets[i]);
  uint32_t taken = 0;
  if (NX_TcpSendPackets(&s->socket, packets, used, &taken) != NX_SUCCESS) {
    endTransfer(s);
    return 0;
  }
  uint32_t sent = 0, unsent = 0;
  for (uint32_t i = 0; i < used; ++i) {
    if (i < taken) {
      sent += static_cast<uint32_t>(parts[i].iov_len);
    } else {
      unsent += static_cast<uint32_t>(parts[i].iov_len);
      _nx_packet_release(packets[i]);
    }
  }
  if (unsent && _fxe_file_relative_seek(&s->file, -static_cast<int32_t>(unsent), 2) != FX_SUCCESS) {
    endTransfer(s);
    return 0;
  }
  s->totalBytesSent += sent;
  remaining -= sent;
  if (remaining == 0) endTransfer(s);
  return taken;
}

// Sends packets of the file (behind the answer's head, when given) while
// the socket takes them whole, up to the pass's count.
void sendFileBurst(NxHttpServer* s, NxPacket* head = nullptr) {
  uint32_t packets = 0;
  while (packets < kPacketsPerPass && s->file.open && (head || (s->socket.writable && !s->socket.tail))) {
    uint32_t n = sendFileGather(s, head, kPacketsPerPass - packets);
    head = nullptr;
    if (n == 0) break;
    packets += n;
  }
  // Stopped by the count while the socket still takes packets: nothing will
  // wake the loop for them (a socket left with a tail is waited on for room),
  // so the next pass starts without a wait.
  if (s->file.open && s->socket.writable && !s->socket.tail) PLAT_LoopDeadlineUs(0);
}

void getProcess(NxHttpServer* s, unsigned type, NxPacket* p) {
  if (!resourceOk(s, p)) return;
  // Credentials first: a client (curl among them) asks without its body
  // until it has the challenge.
  if (!authenticate(s, type, p)) return;
  if (type == NX_HTTP_SERVER_POST_REQUEST && !bodyOk(s, p)) return;
  if (!notifyOwner(s, type, p, false)) return;
  if (_fxe_file_open(s->media, &s->file, s->requestResource, FX_OPEN_FOR_READ) != FX_SUCCESS) {
    _nx_http_server_callback_response_send(s, kStatus404, "NetX HTTP Server unable to find file: ",
                                           s->requestResource);
    return;
  }
  NxPacket* h;
  if (_nx_packet_allocate(s->pool, &h, 0, NX_NO_WAIT) != NX_SUCCESS) {
    ++s->allocationErrors;
    _nx_http_server_callback_response_send(s, kStatus500, "NetX HTTP Request Aborted", nullptr);
    _fxe_file_close(&s->file);
    return;
  }
  // The size the file had when it was opened: what its directory entry
  // says, without looking the name up again.
  uint32_t size = s->file.openSize;
  char head[160];
  int n = std::snprintf(head, sizeof head, "%s\r\nContent-Length: %lu\r\nContent-Type: %s\r\n\r\n", kStatus200,
                        static_cast<unsigned long>(size), _nx_http_server_type_get(s->requestResource));
  _nx_packet_data_append(h, head, static_cast<uint32_t>(n), s->pool, NX_NO_WAIT);
  if (type == NX_HTTP_SERVER_HEAD_REQUEST || size == 0) {
    _nx_tcp_socket_send(&s->socket, h, NX_NO_WAIT);
    _fxe_file_close(&s->file);
    return;
  }
  length_info[ifIndex(s)] = size;
  sendFileBurst(s, h);
}

// Ends a PUT: the file closed (its replacement dropped when not put in
// place) and the answer sent.
void putEnd(NxHttpServer* s, const char* status, const char* text) {
  s->putRemaining = 0;
  Fx_CloseReplacement(&s->file);
  _nx_http_server_callback_response_send(s, status, text, nullptr);
}

// Packets of a PUT body written a pass at most.
constexpr int kPutPacketsPerPass = 64;

// Writes the PUT body that has come, this pass and the following ones,
// until Content-Length bytes are written; the body waits on its client for
// the request time-out since its last bytes came.
void putContinue(NxHttpServer* s) {
  for (int k = 0; k < kPutPacketsPerPass && s->putRemaining; ++k) {
    NxPacket* p;
    uint32_t want = s->putRemaining < NX_RECEIVE_MAX ? s->putRemaining : NX_RECEIVE_MAX;
    if (NX_TcpReceive(&s->socket, &p, want) != NX_SUCCESS) break;
    unsigned r = _fxe_file_write(&s->file, p->prepend, p->length);
    uint32_t n = p->length;
    _nx_packet_release(p);
    if (r != FX_SUCCESS) {
      putEnd(s, kStatus500, "NetX HTTP File Write Failed");
      return;
    }
    s->totalBytesReceived += n;
    s->putRemaining -= n;
    s->putSince = _tx_time_get();
  }
  if (s->putRemaining == 0) {
    if (Fx_CommitReplacement(s->media, &s->file)) putEnd(s, kStatus200, nullptr);
    else putEnd(s, kStatus500, "NetX HTTP File Write Failed");
  } else if (_tx_time_get() - s->putSince >= NX_HTTP_REQUEST_TIMEOUT_MS) {
    putEnd(s, kStatus500, "NetX HTTP Receive Timeout");
  }
}

void putProcess(NxHttpServer* s, NxPacket* p) {
  if (!resourceOk(s, p)) return;
  if (!authenticate(s, NX_HTTP_SERVER_PUT_REQUEST, p) || !bodyOk(s, p)) return;
  if (!notifyOwner(s, NX_HTTP_SERVER_PUT_REQUEST, p, true)) return;
  // The body is written beside the file and takes its place once whole: a
  // PUT cut short or failed leaves the old file as it was.
  if (Fx_OpenReplacement(s->media, &s->file, s->requestResource) != FX_SUCCESS) {
    _nx_http_server_callback_response_send(s, kStatus500, "NetX HTTP File Create/Open Failed", nullptr);
    return;
  }
  // Exactly Content-Length bytes are written; anything behind them is not.
  uint32_t remaining = _nxe_http_server_content_length_get(p);
  uint32_t offset = _nx_http_server_calculate_content_offset(p);
  uint32_t n = p->length - offset;
  uint32_t take = n < remaining ? n : remaining;
  if (take && _fxe_file_write(&s->file, p->prepend + offset, take) != FX_SUCCESS) {
    Fx_CloseReplacement(&s->file);
    _nx_http_server_callback_response_send(s, kStatus500, "NetX HTTP File Write Failed", nullptr);
    return;
  }
  s->totalBytesReceived += take;
  s->putRemaining = remaining - take;
  s->putSince = _tx_time_get();
  putContinue(s);
}

void deleteProcess(NxHttpServer* s, NxPacket* p) {
  if (!resourceOk(s, p)) return;
  if (!authenticate(s, NX_HTTP_SERVER_DELETE_REQUEST, p)) return;
  if (!notifyOwner(s, NX_HTTP_SERVER_DELETE_REQUEST, p, true)) return;
  if (_fxe_file_delete(s->media, s->requestResource) != FX_SUCCESS) {
    _nx_http_server_callback_response_send(s, kStatus500, "NetX HTTP File Delete Failed", nullptr);
    return;
  }
  _nx_http_server_callback_response_send(s, kStatus200, nullptr, nullptr);
}

void dispatch(NxHttpServer* s, NxPacket* p) {
  if (startsWith(p, "GET ")) {
    ++s->getRequests;
    getProcess(s, NX_HTTP_SERVER_GET_REQUEST, p);
  } else if (startsWith(p, "PUT ")) {
    ++s->putRequests;
    putProcess(s, p);
  } else if (startsWith(p, "POST ")) {
    ++s->postRequests;
    getProcess(s, NX_HTTP_SERVER_POST_REQUEST, p);
  } else if (startsWith(p, "DELETE ")) {
    ++s->deleteRequests;
    deleteProcess(s, p);
  } else if (startsWith(p, "HEAD ")) {
    ++s->headRequests;
    getProcess(s, NX_HTTP_SERVER_HEAD_REQUEST, p);
  } else {
    ++s->unknownRequests;
    _nx_http_server_callback_response_send(s, kStatus501, "NetX HTTP Request Not Implemented", nullptr);
  }
}

void threadEntry(unsigned long argument) {
  _nx_http_server_thread_entry(reinterpret_cast<NxHttpServer*>(argument));
}

}  // namespace

// ---- Creation and life -----------------------------------------------------------------

unsigned _nxe_http_server_create(NxHttpServer* server, const char* name, NxIpInstance* ip, CfMedia* media,
                                 void* stack, uint32_t stackSize, NxPacketPool* pool, NxHttpAuthCheck check,
                                 NxHttpRequestNotify notify) {
  if (!server || !ip || !stack || !pool || server->id == NX_HTTP_ID) return NX_PTR_ERROR;
  if (pool->payloadSize < NX_HTTP_MIN_PAYLOAD) return NX_HTTP_POOL_ERROR;
  return _nx_http_server_create(server, name, ip, media, stack, stackSize, pool, check, notify);
}

unsigned _nx_http_server_create(NxHttpServer* server, const char* name, NxIpInstance* ip, CfMedia* media,
                                void* stack, uint32_t stackSize, NxPacketPool* pool, NxHttpAuthCheck check,
                                NxHttpRequestNotify notify) {
  *server = NxHttpServer{};
  server->socket.descriptor = -1;
  server->socket.acceptedDescriptor = -1;
  if (_nx_tcp_socket_create(ip, &server->socket, name, 0, 0x4000, 128, 2048, nullptr, nullptr) != NX_SUCCESS)
    return NX_HTTP_ERROR;
  if (_txe_thread_create(&server->thread, "HTTP Server Thread", threadEntry, reinterpret_cast<unsigned long>(server),
                         stack, stackSize, 30, 30, 2, 0) != TX_SUCCESS) {
    _nx_tcp_socket_delete(&server->socket);
    return NX_HTTP_ERROR;
  }
  server->id = NX_HTTP_ID;
  server->pool = pool;
  server->authCheck = check;
  server->requestNotify = notify;
  server->name = name;
  server->ip = ip;
  server->media = media;
  server->socket.ownerPointer = server;
  if (PLAT_HostRandom(server->nonceKey, sizeof server->nonceKey) != static_cast<ssize_t>(sizeof server->nonceKey)) {
    // No random source: the clock's lowest bits at least.
    uint32_t t = FPGA_GetFrt();
    for (size_t k = 0; k < sizeof server->nonceKey; ++k) server->nonceKey[k] ^= static_cast<uint8_t>(t >> (k % 4 * 8));
  }
  return NX_SUCCESS;
}

unsigned _nxe_http_server_start(NxHttpServer* server) {
  if (!server || server->id != NX_HTTP_ID) return NX_PTR_ERROR;
  if (_nx_tcp_server_socket_listen(server->ip, NX_HTTP_PORT, &server->socket, 5,
                                   _nx_http_server_connection_present) != NX_SUCCESS)
    return NX_HTTP_ERROR;
  return NX_SUCCESS;
}

unsigned _nxe_http_server_stop(NxHttpServer* server) {
  if (!server || server->id != NX_HTTP_ID) return NX_PTR_ERROR;
  return NX_SUCCESS;
}

unsigned _nxe_http_server_delete(NxHttpServer* server) {
  if (!server || server->id != NX_HTTP_ID) return NX_PTR_ERROR;
  server->id = 0;
  if (server->file.open) endTransfer(server);
  releaseContent(server);
  _nx_tcp_server_socket_unaccept(&server->socket);
  _nx_tcp_socket_disconnect(&server->socket, NX_NO_WAIT);
  _nx_tcp_socket_delete(&server->socket);
  _nx_tcp_server_socket_unlisten(server->ip, NX_HTTP_PORT);
  server->closePending = 0;
  server->requestWaitCount = 0;
  server->putRemaining = 0;
  dropPartial(server);
  return NX_SUCCESS;
}

void _nx_http_server_connection_present(NxTcpSocket* socket, uint32_t) {
  NxHttpServer* s = static_cast<NxHttpServer*>(socket->ownerPointer);
  if (s && s->id == NX_HTTP_ID) s->requestWaitCount = 1;
}

namespace {

// Connections taken one after the other in one pass at most: the pass stays
// short for the rest of the loop.
constexpr int kConnectionsPerPass = 8;

// A connection waits at the listener although no notification has marked it
// yet: the main loop's wait found the listener ready (checked only then).
bool connectionWaiting(NxHttpServer* s) {
  const NxTcpSocket& sock = s->socket;
  if (sock.state != NX_TCP_LISTEN_STATE || !PLAT_LoopMayRead(sock.descriptor)) return false;
  return NX_TcpConnectionWaiting(s->ip, NX_HTTP_PORT);
}

// Takes the answer in hand as moving from now on.
void noteProgress(NxHttpServer* s) {
  s->stallSent = s->totalBytesSent;
  s->stallTail = s->socket.tail;
  s->stallOffset = s->socket.tailOffset;
  s->stallQueued = NX_TcpUnacknowledged(&s->socket);
  s->stallSince = _tx_time_get();
}

// The answer in hand has not moved on for the request time-out: its client
// reads nothing, and the one connection the server serves would keep every
// other client waiting. A client on a slow link that takes what the socket
// holds bit by bit is reading: the socket stays unwritable for long, but
// what it holds goes down.
bool answerStalled(NxHttpServer* s) {
  const NxTcpSocket& sock = s->socket;
  if (s->totalBytesSent != s->stallSent || sock.tail != s->stallTail || sock.tailOffset != s->stallOffset ||
      NX_TcpUnacknowledged(&sock) != s->stallQueued) {
    noteProgress(s);
    return false;
  }
  return _tx_time_get() - s->stallSince >= NX_HTTP_REQUEST_TIMEOUT_MS;
}

// One connection: accepted (count 1), its request collected and answered.
// True when the connection is over and the listener free for the next one.
bool serveConnection(NxHttpServer* s) {
  NxTcpSocket& sock = s->socket;
  if (s->requestWaitCount == 1) {
    // A connection that went away before its accept ends the pass; the poll
    // marks the next one.
    if (_nx_tcp_server_socket_accept(&sock, kAcceptWait) != NX_SUCCESS) {
      ++s->rejectedConnections;
      _nx_tcp_server_socket_unaccept(&sock);
      _nx_tcp_server_socket_relisten(s->ip, NX_HTTP_PORT, &sock);
      s->requestWaitCount = 0;
      return false;
    }
    ++s->connectionsAccepted;
    s->requestWaitStart = _tx_time_get();
  }
  NxPacket* request = nullptr;
  int got = collectRequest(s, &request);
  if (got < 0) {
    // A header longer than one packet holds: its connection is closed
    // unanswered (the rest of it is never taken for a request).
    s->requestWaitCount = 0;
    closeAndListen(s);
    return true;
  }
  if (got == 0) {
    const uint32_t waited = _tx_time_get() - s->requestWaitStart;
    if (!s->partial && waited >= NX_HTTP_IDLE_GIVE_WAY_MS && NX_TcpConnectionWaiting(s->ip, NX_HTTP_PORT)) {
      s->requestWaitCount = 0;
      ++s->requestTimeouts;
      closeAndListen(s);
      return true;
    }
    // The time-out counts time from the accept, not passes (an idle loop
    // passes seldom) nor bytes (a client that trickles its request keeps
    // the connection no longer). A request whose header has come is then
    // answered as it stands (its body short), as it is once its client has
    // ended its sending; any other is dropped.
    if (waited < NX_HTTP_REQUEST_TIMEOUT_MS && sock.state != NX_TCP_CLOSE_WAIT) {
      s->requestWaitCount = 2;
      return false;
    }
    if (!s->partial || headerEnd(s->partial) < 0) {
      s->requestWaitCount = 0;
      ++s->requestTimeouts;
      closeAndListen(s);
      return false;
    }
    request = s->partial;
    s->partial = nullptr;
  }
  s->requestWaitCount = 0;
  dispatch(s, request);
  noteProgress(s);
  _nx_packet_release(request);
  releaseContent(s);
  if (s->file.open) return false;
  endConnection(s);
  return !s->closePending;
}

}  // namespace

void _nx_http_server_thread_entry(NxHttpServer* s) {
  if (!s || s->id != NX_HTTP_ID) return;
  NxTcpSocket& sock = s->socket;
  // A client that has ended its sending still reads the answer on its way
  // (a GET's file, the tail of the last packet); its connection ends with
  // that answer, or when a send finds it gone.
  const bool answering = s->closePending || (s->file.open && !s->putRemaining);
  // One that has ended its sending with a request's header in hand is
  // served as it stands: no more of it can come.
  const bool ended = sock.state == NX_TCP_CLOSE_WAIT && s->requestWaitCount == 2 && s->partial &&
                     headerEnd(s->partial) >= 0;
  if ((sock.state == NX_TCP_CLOSE_WAIT && !answering && !ended) || (answering && answerStalled(s))) {
    closeAndListen(s);
    s->requestWaitCount = 0;
    s->closePending = 0;
    s->putRemaining = 0;
    if (s->file.open) endTransfer(s);
    return;
  }
  if (s->closePending) {
    if (!sock.tail) {
      s->closePending = 0;
      closeAndListen(s);
    }
    return;
  }
  if (s->putRemaining) {
    putContinue(s);
    if (!s->putRemaining) endConnection(s);
    return;
  }
  if (s->file.open) {
    // Nothing is sent while the last packet is still on its way.
    if (sock.writable && !sock.tail) {
      sendFileBurst(s);
      if (!s->file.open) endConnection(s);
    }
    return;
  }
  // One connection at a time, but each one that is answered and closed in
  // this pass makes room for the next one waiting.
  for (int k = 0; k < kConnectionsPerPass; ++k) {
    if (s->requestWaitCount == 0) {
      if (!connectionWaiting(s)) return;
      s->requestWaitCount = 1;
    }
    if (!serveConnection(s)) return;
  }
}

// ---- Request parts ---------------------------------------------------------------------

unsigned _nx_http_server_retrieve_resource(const NxPacket* request, char* out) {
  out[0] = 0;
  const uint8_t* d = request->prepend;
  uint32_t n = request->length;
  uint32_t i = 0;
  while (i < n && d[i] != '/' && d[i] != '\r') ++i;
  if (i >= n || d[i] != '/') return NX_HTTP_ERROR;
  uint32_t k = 0;
  while (i + k < n && k < NX_HTTP_MAX_RESOURCE - 1) {
    uint8_t c = d[i + k];
    if (c == ' ' || c == ';' || c == '?') break;
    out[k] = static_cast<char>(c);
    ++k;
  }
  out[k] = 0;
  if (i + k >= n) return NX_HTTP_ERROR;
  uint8_t end = d[i + k];
  if (end != ' ' && end != ';' && end != '?') return NX_HTTP_ERROR;
  // A resource names a file of the server's drive only: no drive prefix.
  if (std::strchr(out, ':') || std::memchr(out, 0, k)) return NX_HTTP_ERROR;
  return NX_SUCCESS;
}

uint32_t _nx_http_server_calculate_content_offset(const NxPacket* request) {
  if (!request || request->length < 4) return 0;
  int64_t e = headerEnd(request);
  return e < 0 ? 0 : static_cast<uint32_t>(e) + 4;
}

uint32_t _nxe_http_server_content_length_get(NxPacket* request) {
  if (!request) return 0;
  const uint8_t* d = request->prepend;
  int64_t at = headerValue(request, "Content-Length");
  if (at < 0) return 0;
  uint32_t i = static_cast<uint32_t>(at);
  uint64_t v = 0;
  uint32_t digits = 0;
  while (i < request->length && d[i] >= '0' && d[i] <= '9') {
    v = v * 10 + (d[i] - '0');
    if (v > 0xFFFFFFFFu) return 0;
    ++digits;
    ++i;
  }
  if (digits == 0 || i >= request->length || (d[i] != '\r' && d[i] != ' ')) return 0;
  return static_cast<uint32_t>(v);
}

unsigned _nxe_http_server_content_get(NxHttpServer* server, NxPacket* request, uint32_t offset, char* buffer,
                                      uint32_t size, uint32_t* actual) {
  if (!server || !request || !buffer || !actual || server->id != NX_HTTP_ID) return NX_PTR_ERROR;
  *actual = 0;
  uint32_t length = _nxe_http_server_content_length_get(request);
  if (offset >= length) return NX_HTTP_DATA_END;
  uint32_t body = _nx_http_server_calculate_content_offset(request);
  uint64_t position = static_cast<uint64_t>(body) + offset;
  for (;;) {
    // Find the packet holding position among those kept.
    uint64_t start = 0;
    NxPacket* holder = nullptr;
    for (uint32_t k = 0; k <= server->contentCount; ++k) {
      NxPacket* p = k == 0 ? request : server->content[k - 1];
      if (position < start + p->length) {
        holder = p;
        break;
      }
      start += p->length;
    }
    if (holder) {
      uint32_t at = static_cast<uint32_t>(position - start);
      uint32_t n = holder->length - at;
      if (n > size) n = size;
      if (n > length - offset) n = length - offset;
      std::memcpy(buffer, holder->prepend + at, n);
      *actual = n;
      return NX_SUCCESS;
    }
    NxPacket* more;
    if (server->contentCount >= NX_HTTP_CONTENT_PACKETS ||
        _nx_tcp_socket_receive(&server->socket, &more, NX_NO_WAIT) != NX_SUCCESS)
      return NX_HTTP_TIMEOUT;
    server->content[server->contentCount++] = more;
  }
}

namespace {

// The scan of Algorithms 10 shared by parameters and queries: the item with
// the given index copied to buffer.
unsigned copyItem(const uint8_t* d, uint32_t from, uint32_t n, char* buffer, uint32_t size, bool cut) {
  uint32_t e = from;
  while (e < n && d[e] != ';' && d[e] != '?' && d[e] != '&' && d[e] != ' ' && d[e] != '\r') ++e;
  uint32_t len = e - from;
  if (size == 0) return NX_SUCCESS;
  if (len + 1 > size) {
    if (!cut) return NX_HTTP_FAILED;
    len = size - 1;
  }
  std::memcpy(buffer, d + from, len);
  buffer[len] = 0;
  return NX_SUCCESS;
}

uint32_t firstSlash(const NxPacket* p) {
  uint32_t i = 0;
  while (i < p->length && p->prepend[i] != '/') ++i;
  return i;
}

}  // namespace

unsigned _nxe_http_server_param_get(NxPacket* request, uint32_t index, char* buffer, uint32_t size) {
  if (!request || !buffer) return NX_PTR_ERROR;
  const uint8_t* d = request->prepend;
  uint32_t n = request->length;
  uint32_t count = 0;
  for (uint32_t i = firstSlash(request); i < n; ++i) {
    uint8_t c = d[i];
    if (c == '?' || c == ' ' || c == '&' || c == '\r') break;
    if (c != ';') continue;
    if (count++ == index) return copyItem(d, i + 1, n, buffer, size, false);
  }
  return NX_HTTP_NOT_FOUND;
}

unsigned _nxe_http_server_query_get(NxPacket* request, uint32_t index, char* buffer, uint32_t size) {
  if (!request || !buffer) return NX_PTR_ERROR;
  const uint8_t* d = request->prepend;
  uint32_t n = request->length;
  uint32_t i = firstSlash(request);
  while (i < n && d[i] != '?') {
    if (d[i] == ';' || d[i] == ' ' || d[i] == '\r') return NX_HTTP_NOT_FOUND;
    ++i;
  }
  uint32_t count = 0;
  while (i < n && (d[i] == '?' || d[i] == '&')) {
    if (d[i] == '?' && count > 0) break;
    uint32_t from = i + 1;
    uint32_t e = from;
    while (e < n && d[e] != ';' && d[e] != '?' && d[e] != '&' && d[e] != ' ' && d[e] != '\r') ++e;
    if (count++ == index) {
      if (e == from) return NX_HTTP_FAILED;
      return copyItem(d, from, n, buffer, size, true);
    }
    i = e;
  }
  return NX_HTTP_NOT_FOUND;
}

const char* _nx_http_server_type_get(const char* resource) {
  const char* dot = std::strrchr(resource, '.');
  const char* ext;
  if (dot && dot != resource) ext = dot + 1;
  else ext = resource[0] ? resource + 1 : resource;
  char e[4] = {0};
  for (int i = 0; i < 3 && ext[i]; ++i) e[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
  if (!std::strcmp(e, "htm")) return "text/html";
  if (!std::strcmp(e, "gif")) return "image/gif";
  if (!std::strcmp(e, "xbm")) return "image/x-xbitmap";
  return "text/plain";
}

// ---- Answers ---------------------------------------------------------------------------

unsigned _nx_http_server_callback_response_send(NxHttpServer* server, const char* status, const char* text,
                                                const char* extra) {
  char buf[NX_PAYLOAD];
  int n;
  if (text) {
    if (!extra) extra = "";
    n = std::snprintf(buf, sizeof buf, "%s\r\nContent-Length: %lu\r\n\r\n%s%s", status,
                      static_cast<unsigned long>(std::strlen(text) + std::strlen(extra)), text, extra);
  } else {
    n = std::snprintf(buf, sizeof buf, "%s\r\n", status);
  }
  if (n > 0 && n < static_cast<int>(sizeof buf)) sendBytes(server, buf, static_cast<uint32_t>(n));
  return NX_SUCCESS;
}

unsigned _nx_http_server_callback_data_send(NxHttpServer* server, const void* data, uint32_t length) {
  return sendBytes(server, static_cast<const char*>(data), length) ? NX_SUCCESS : NX_HTTP_ERROR;
}

// ---- Credentials ---------------------------------------------------------------------

uint32_t _nx_http_base64_decode(const char* text, char* output) {
  // The text up to '=' (a character outside the alphabet stands for 0; a
  // lone last character carries no whole byte), decoded by the one base64
  // routine of the project.
  char clean[kCredentialsMax + 4];
  uint32_t n = 0;
  while (text[n] && text[n] != '=' && n < kCredentialsMax) {
    char c = text[n];
    clean[n++] = std::strchr(_nx_http_server_base64_array, c) && c ? c : 'A';
  }
  if (n % 4 == 1) --n;
  while (n % 4) clean[n++] = '=';
  uint8_t out[kCredentialsMax];
  size_t size = sizeof out;
  if (dravo_base64_decode(clean, n, out, &size) != 0) size = 0;
  std::memcpy(output, out, size);
  output[size] = 0;
  return static_cast<uint32_t>(size);
}

bool _nx_http_server_basic_matches(const NxPacket* p, const char* name, const char* password) {
  uint32_t i, e;
  if (!authorizationOf(p, "Basic ", &i, &e)) return false;
  char credentials[kCredentialsMax + 1];
  uint32_t n = 0;
  while (i + n < e && n < kCredentialsMax && p->prepend[i + n] != ' ' && p->prepend[i + n] != 0) {
    credentials[n] = static_cast<char>(p->prepend[i + n]);
    ++n;
  }
  credentials[n] = 0;
  char decoded[kCredentialsMax + 1];
  _nx_http_base64_decode(credentials, decoded);
  char expected[2 * 64 + 2];
  int m = std::snprintf(expected, sizeof expected, "%s:%s", name, password);
  return m > 0 && m < static_cast<int>(sizeof expected) && std::strcmp(decoded, expected) == 0;
}

void _nx_http_server_nonce_issue(NxHttpServer* server, char text[33]) {
  uint32_t now = _tx_time_get();
  uint32_t serial = ++server->nonceSerial;
  uint8_t seed[24];
  std::memcpy(seed, server->nonceKey, 16);
  for (int k = 0; k < 4; ++k) {
    seed[16 + k] = static_cast<uint8_t>(serial >> (8 * k));
    seed[20 + k] = static_cast<uint8_t>(now >> (8 * k));
  }
  uint8_t digest[16];
  _nx_md5_initialize(&server->md5);
  _nx_md5_update(&server->md5, seed, sizeof seed);
  _nx_md5_digest_calculate(&server->md5, digest);
  hexText(digest, text);
  // The oldest entry makes room.
  NxHttpNonce& e = server->nonces[serial % NX_HTTP_NONCES];
  std::memcpy(e.text, text, sizeof e.text);
  e.issued = now;
  e.highestNc = 0;
  e.seenBelow = 0;
}

namespace {

// The request line's target (between the first and the second space).
bool requestTarget(const NxPacket* p, char out[kValueMax + 1]) {
  const uint8_t* d = p->prepend;
  uint32_t i = 0;
  while (i < p->length && d[i] != ' ' && d[i] != '\r') ++i;
  if (i >= p->length || d[i] != ' ') return false;
  ++i;
  uint32_t n = 0;
  while (i < p->length && d[i] != ' ' && d[i] != '\r') {
    if (n == kValueMax) return false;
    out[n++] = static_cast<char>(d[i++]);
  }
  out[n] = 0;
  return n > 0;
}

// A nonce count of 1 to 8 hexadecimal digits; 0 when malformed.
uint32_t nonceCount(const char* text) {
  size_t n = std::strlen(text);
  if (n == 0 || n > 8) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

// Takes nonce count nc for a nonce once: ahead of the highest taken, or one
// of the 32 below it not taken yet.
bool takeCount(NxHttpNonce& e, uint32_t nc) {
  if (nc > e.highestNc) {
    uint32_t shift = nc - e.highestNc;
    e.seenBelow = shift >= 32 ? 0 : e.seenBelow << shift;
    if (e.highestNc && shift <= 32) e.seenBelow |= 1u << (shift - 1);
    e.highestNc = nc;
    return true;
  }
  uint32_t back = e.highestNc - nc;
  if (back == 0 || back > 32 || (e.seenBelow & (1u << (back - 1)))) return false;
  e.seenBelow |= 1u << (back - 1);
  return true;
}

}  // namespace

bool _nx_http_server_digest_matches(NxHttpServer* server, const NxPacket* p, const char* name, const char* password,
                                    const char* realm, bool* stale) {
  if (stale) *stale = false;
  uint32_t from, to;
  if (!authorizationOf(p, "Digest ", &from, &to)) return false;
  const uint8_t* d = p->prepend;
  char nc[kValueMax + 1], cnonce[kValueMax + 1], uri[kValueMax + 1], response[kValueMax + 1], nonce[kValueMax + 1];
  int after;
  digestValue(d, from, to, "nc=", ',', nc, &after);
  digestValue(d, from, to, "uri=", 0, uri, &after);
  // The first nonce= that is not the tail of cnonce=.
  nonce[0] = 0;
  for (uint32_t at = from; at < to;) {
    int64_t k = findCi(d, at, to, "nonce=");
    if (k < 0) break;
    if (k == from || std::tolower(d[k - 1]) != 'c') {
      digestValue(d, static_cast<uint32_t>(k), to, "nonce=", ',', nonce, &after);
      break;
    }
    at = static_cast<uint32_t>(k) + 1;
  }
  digestValue(d, from, to, "cnonce=", 0, cnonce, &after);
  digestValue(d, from, to, "response=", ':', response, &after);
  if (std::strlen(response) != 32 || after != '"') return false;
  // The answer is bound to this request: its URI as sent.
  char target[kValueMax + 1];
  if (!requestTarget(p, target) || std::strcmp(uri, target) != 0) return false;
  char method[16];
  uint32_t k = 0;
  while (k < p->length && k < sizeof method - 1 && d[k] != ' ') {
    method[k] = static_cast<char>(d[k]);
    ++k;
  }
  method[k] = 0;
  char ha1[33], ha2[33], expected[33];
  const char* p1[] = {name, ":", realm, ":", password};
  md5Hex(&server->md5, p1, 5, ha1);
  const char* p2[] = {method, ":", uri};
  md5Hex(&server->md5, p2, 3, ha2);
  const char* p3[] = {ha1, ":", nonce, ":", nc, ":", cnonce, ":auth", ":", ha2};
  md5Hex(&server->md5, p3, 10, expected);
  if (std::strcmp(expected, response) != 0) return false;
  // A right answer: its nonce must be one this server holds and still young,
  // and its count new.
  NxHttpNonce* e = nullptr;
  for (NxHttpNonce& n : server->nonces)
    if (n.text[0] && std::strcmp(n.text, nonce) == 0) e = &n;
  if (!e || _tx_time_get() - e->issued > NX_HTTP_NONCE_MS) {
    if (stale) *stale = true;
    return false;
  }
  uint32_t count = nonceCount(nc);
  return count != 0 && takeCount(*e, count);
}

void NxHttp_Reset() { std::memset(length_info, 0, sizeof length_info); }
