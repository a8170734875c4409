// HTTP request engine of the web server.
#include "webhmi/server/dravo_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/base/dravo_md5.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_remote.h"
#include "webhmi/server/dravo_server.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_static.h"
#include "webhmi/server/dravo_subscription.h"
#include "webhmi/server/dravo_sys.h"

namespace {

constexpr int kMinLine = 3;

int findCrlf(const uint8_t* data, uint32_t n) {
  return dravo_util_strnstr(reinterpret_cast<const char*>(data), static_cast<int>(n), "\r\n", 2);
}

void clearFraming(DravoBuffer* b) {
  b->simpleRequest = b->fullRequest = b->contentLengthKnown = 0;
  b->headerLength = b->contentLength = 0;
}

// The most a request may be; on a connection to a remote server, the most
// its answer may be: as much as this server answers itself (a history
// answer is larger than any request).
uint32_t frameLimit(const DravoConnection* c) {
  return c && c->client ? dravo_global_options.responseMaximum : dravo_global_options.requestMaximum;
}

// A new request buffer holding n bytes.
DravoBuffer* copyRequest(const uint8_t* data, uint32_t n, uint32_t limit) {
  DravoBuffer* r = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, n + 1, limit + 1, 0);
  if (!r) return nullptr;
  if (dravo_buffer_put_data(r, data, n) != 0) {
    dravo_buffer_return(r);
    return nullptr;
  }
  r->data[r->length] = 0;  // room was asked for: text helpers may rely on it
  return r;
}

bool parseContentLength(const uint8_t* header, uint32_t n, uint32_t limit, bool* known, long* value) {
  // A header line of its own: the text elsewhere (in the URL, in another
  // header's name or value) gives the request no body to wait for.
  int at = dravo_util_strcasenstr(reinterpret_cast<const char*>(header), static_cast<int>(n), "\r\nContent-Length:", 17);
  *known = false;
  if (at < 0) return true;
  uint32_t i = static_cast<uint32_t>(at) + 17;
  while (i < n && (header[i] == ' ' || header[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (header[i] == '-' || header[i] == '+')) negative = header[i++] == '-';
  long v = 0;
  bool digits = false;
  while (i < n && header[i] >= '0' && header[i] <= '9') {
    digits = true;
    if (v <= static_cast<long>(limit)) v = v * 10 + (header[i] - '0');
    ++i;
  }
  if (!digits) return true;  // no number: as if absent
  if (negative) v = -v;
  if (v < 0 || v > static_cast<long>(limit)) return false;
  *known = true;
  *value = v;
  return true;
}

void putEscaped(DravoBuffer* b, const char* text) {
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '"': dravo_buffer_put_text(b, "&quot;"); break;
      case '&': dravo_buffer_put_text(b, "&amp;"); break;
      case '\'': dravo_buffer_put_text(b, "&apos;"); break;
      case '<': dravo_buffer_put_text(b, "&lt;"); break;
      case '>': dravo_buffer_put_text(b, "&gt;"); break;
      default: dravo_buffer_put_data(b, p, 1); break;
    }
  }
}

// A refused or failed request: the connection is to be closed and nothing
// of it is kept.
int refuse(DravoConnection* c, DravoBuffer** pending, DravoBuffer* received, DravoBuffer** answer) {
  c->closeRequested = 1;
  dravo_engine_return_answers(*answer);
  *answer = nullptr;
  clearFraming(received);
  received->readPos = received->length = 0;
  dravo_buffer_return(*pending);
  *pending = nullptr;
  return -1;
}

// Whether the connection may stay open after the answer to this request: an
// HTTP/1.1 request line without "Connection: close" among the headers. The
// request's read position stays where it is.
bool wantsKeepAlive(const DravoBuffer* request, const char* line, int n) {
  static const char kVersion[] = " HTTP/1.1";
  const int vl = static_cast<int>(sizeof kVersion) - 1;
  if (!request->fullRequest || n < vl || std::memcmp(line + n - vl, kVersion, static_cast<size_t>(vl)) != 0)
    return false;
  const char* p = reinterpret_cast<const char*>(request->data + request->readPos);
  const char* end = reinterpret_cast<const char*>(request->data + request->headerLength);
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = eol ? eol : end;
    if (stop - p > 11 && strncasecmp(p, "Connection:", 11) == 0 &&
        dravo_util_strcasenstr(p + 11, static_cast<int>(stop - p - 11), "close", 5) >= 0)
      return false;
    p = stop + 1;
  }
  return true;
}

// A request line of a GET or HEAD of HTTP/1.1.
bool bodiless(const uint8_t* line, int n) {
  static const char kVersion[] = " HTTP/1.1";
  const int vl = static_cast<int>(sizeof kVersion) - 1;
  const bool method = (n > 4 && std::memcmp(line, "GET ", 4) == 0) || (n > 5 && std::memcmp(line, "HEAD ", 5) == 0);
  return method && n >= vl && std::memcmp(line + n - vl, kVersion, static_cast<size_t>(vl)) == 0;
}

// A "Transfer-Encoding:" header line: the body comes in a coding (chunks)
// that this server does not take apart, so its length is unknown.
bool transferCoded(const uint8_t* header, uint32_t n) {
  return dravo_util_strcasenstr(reinterpret_cast<const char*>(header), static_cast<int>(n), "\r\nTransfer-Encoding:",
                                20) >= 0;
}

// An answer whose end the client can find without the connection closing.
bool framed(const DravoBuffer* answer, bool head) {
  if (head) return true;
  int end = dravo_util_strnstr(reinterpret_cast<const char*>(answer->data), static_cast<int>(answer->length),
                               "\r\n\r\n", 4);
  int n = end < 0 ? static_cast<int>(answer->length) : end;
  return dravo_util_strcasenstr(reinterpret_cast<const char*>(answer->data), n, "\r\nContent-Length:", 17) >= 0;
}

}  // namespace

int dravo_engine_next_header_line(DravoBuffer* request, const char** line) {
  if (request->readPos >= request->length) return -1;
  const uint8_t* p = request->data + request->readPos;
  uint32_t left = request->length - request->readPos;
  int end = findCrlf(p, left);
  *line = reinterpret_cast<const char*>(p);
  if (end < 0) {
    request->readPos = request->length;
    return static_cast<int>(left);
  }
  request->readPos += static_cast<uint32_t>(end) + 2;
  return end;
}

namespace {
// A browser's connection kept open for its next request.
bool keptOpen(const DravoConnection* c) { return c && !c->client && c->keepAlive; }

// Answers waiting to go out on the connection: those queued at it and
// those of this call.
int answersAhead(DravoConnection* c, const DravoBuffer* answers) {
  int n = dravo_comm_queued(c);
  for (const DravoBuffer* a = answers; a; a = a->next) ++n;
  return n;
}

// Answer a goes out behind the answers of the requests before it on a kept
// connection; otherwise it replaces them.
void queueAnswer(DravoBuffer** answer, DravoBuffer* a, bool kept) {
  if (kept) {
    DravoBuffer* last = *answer;
    while (last->next) last = last->next;
    last->next = a;
  } else {
    dravo_engine_return_answers(*answer);
    *answer = a;
  }
}
}  // namespace

int dravo_engine_handle_data(DravoConnection* c, DravoBuffer** pending, DravoBuffer* received, DravoBuffer** answer) {
  *answer = nullptr;
  const uint32_t limit = frameLimit(c);
  bool endOfStream = received->length == received->readPos;
  DravoBuffer* work = received;
  if (*pending) {
    if (dravo_buffer_put_data(*pending, received->data + received->readPos, received->length - received->readPos) != 0) {
      return refuse(c, pending, received, answer);
    }
    received->readPos = received->length = 0;
    work = *pending;
  }
  for (;;) {
    // A kept connection's next requests wait while answers are ahead of
    // them: a client that sends requests and reads no answer would else
    // have every one carried out, each answer holding its file open.
    if (keptOpen(c) && answersAhead(c, *answer) >= DRAVO_PIPELINE_DEPTH) break;
    // Between two requests of a kept connection an empty line is passed
    // over (a client may end a request with an extra CR LF).
    if (keptOpen(c) && !work->simpleRequest && !work->fullRequest) {
      while (work->length - work->readPos >= 2 && work->data[work->readPos] == '\r' &&
             work->data[work->readPos + 1] == '\n')
        work->readPos += 2;
    }
    const uint8_t* data = work->data + work->readPos;
    uint32_t avail = work->length - work->readPos;
    int lineEnd = findCrlf(data, avail);
    if (lineEnd < kMinLine) break;
    if (!work->simpleRequest && !work->fullRequest) {
      bool get = avail >= 4 && std::memcmp(data, "GET ", 4) == 0;
      bool moreSpace = get && std::memchr(data + 4, ' ', static_cast<size_t>(lineEnd) - 4) != nullptr;
      if (get && !moreSpace) work->simpleRequest = 1;
      else work->fullRequest = 1;
    }
    DravoBuffer* request = nullptr;
    if (work->simpleRequest) {
      uint32_t n = static_cast<uint32_t>(lineEnd) + 2;
      if (n > limit || !(request = copyRequest(data, n, limit))) {
        return refuse(c, pending, received, answer);
      }
      work->readPos += n;
    } else {
      if (!work->headerLength) {
        int end = dravo_util_strnstr(reinterpret_cast<const char*>(data), static_cast<int>(avail), "\r\n\r\n", 4);
        if (end < 0) break;
        work->headerLength = static_cast<uint32_t>(end) + 4;
        bool known = false;
        long value = 0;
        if (!parseContentLength(data, work->headerLength, limit, &known, &value)) {
          dravo_log_error("Content-Length negative or too large");
          return refuse(c, pending, received, answer);
        }
        work->contentLengthKnown = known ? 1 : 0;
        work->contentLength = known ? static_cast<uint32_t>(value) : 0;
      }
      // A browser's body in chunks: their size lines would be read as form
      // text (a value taken for another address), and the bytes behind the
      // header as the next request. Refused, and the connection ends.
      if (c && !c->client && transferCoded(data, work->headerLength)) {
        const bool kept = keptOpen(c) && *answer;
        c->keepAlive = 0;
        DravoBuffer* a = dravo_engine_not_available_err("", 411, "Length Required", 0, 0);
        if (a) queueAnswer(answer, a, kept);
        work->readPos = work->length;
        clearFraming(work);
        if (!a) return refuse(c, pending, received, answer);
        break;
      }
      uint32_t want = work->headerLength + work->contentLength;
      // A remote server's answer without Content-Length ends with its stream.
      if (!endOfStream && (work->contentLengthKnown ? avail < want : c->client != 0)) break;
      // A stream that ended short of the length its request (or a remote
      // server's answer) announced: it is cut (a value "1234" may have come
      // as "12") and is neither carried out nor passed on; a browser waiting
      // for a cut remote answer learns the remote dropped it.
      if (work->contentLengthKnown && avail < want && c) {
        work->readPos = work->length;
        break;
      }
      // An HTTP/1.1 GET or HEAD has no content without a length: what follows
      // its header is the next request on the kept connection.
      if (!work->contentLengthKnown) want = c && !c->client && bodiless(data, lineEnd) ? work->headerLength : avail;
      if (want > avail) want = avail;  // the stream ended early: what came
      if (want > limit || !(request = copyRequest(data, want, limit))) {
        return refuse(c, pending, received, answer);
      }
      request->headerLength = work->headerLength;
      request->contentLength = want - work->headerLength;
      request->fullRequest = 1;
      work->readPos += want;
    }
    clearFraming(work);
    // The answer to a request that keeps the connection open stays queued
    // before the next one; otherwise only the last answer goes out.
    const bool kept = keptOpen(c) && *answer;
    DravoBuffer* a = dravo_engine_handle_request(c, request);
    if (a) {
      queueAnswer(answer, a, kept);
      // An answer that ends the connection is its last: a request behind it
      // would never be answered, so it is not carried out either.
      if (c && !c->client && !c->keepAlive) {
        work->readPos = work->length;
        break;
      }
    }
  }
  // Bytes behind the last request wait for the rest of theirs: on a
  // connection that stays open for its next request also when this call
  // produced answers (a kept connection's next request may begin in the
  // segment that ends the one before). A connection that an answer ends has
  // had its bytes dropped above.
  const bool open = !*answer || keptOpen(c);
  if (open && work == received && received->readPos < received->length) {
    *pending = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_PENDING_INITIAL, limit, 0);
    if (!*pending || dravo_buffer_put_data(*pending, received->data + received->readPos,
                                           received->length - received->readPos) != 0) {
      return refuse(c, pending, received, answer);
    }
    (*pending)->simpleRequest = received->simpleRequest;
    (*pending)->fullRequest = received->fullRequest;
    (*pending)->headerLength = received->headerLength;
    (*pending)->contentLength = received->contentLength;
    (*pending)->contentLengthKnown = received->contentLengthKnown;
  }
  if (*pending && (*pending)->readPos > 0) {
    // Keep only the unread bytes at the front.
    DravoBuffer* p = *pending;
    std::memmove(p->data, p->data + p->readPos, p->length - p->readPos);
    p->length -= p->readPos;
    p->readPos = 0;
  }
  if (*pending && (*pending)->length == 0) {
    dravo_buffer_return(*pending);
    *pending = nullptr;
  }
  clearFraming(received);
  received->readPos = received->length = 0;
  return 0;
}

void dravo_engine_return_answers(DravoBuffer* answers) {
  while (answers) {
    DravoBuffer* next = answers->next;
    answers->next = nullptr;
    dravo_buffer_return(answers);
    answers = next;
  }
}

DravoBuffer* dravo_engine_handle_request(DravoConnection* c, DravoBuffer* request) {
  // On a connection to a remote server this is the remote's answer.
  if (c->client) {
    dravo_comm_remote_server_handle_response(c, request);
    return nullptr;
  }
  // Until the request line says otherwise, its answer ends the connection:
  // a request refused before that (no method, no end of its URL) must not
  // leave the connection kept for an earlier request's sake, with an answer
  // that does not say so.
  if (c) c->keepAlive = 0;
  const char* line;
  int n = dravo_engine_next_header_line(request, &line);
  if (n < 0) {
    dravo_buffer_return(request);
    return dravo_engine_not_available_err("", 400, "Bad Request", 0, 0);
  }
  char method[DRAVO_METHOD_ROOM];
  const char* sp = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(n < 16 ? n : 16)));
  if (!sp || sp - line <= 2) {
    dravo_buffer_return(request);
    return dravo_engine_not_available_err("", 500, "No recognizable method found in request", 0, 0);
  }
  size_t ml = static_cast<size_t>(sp - line);
  if (ml >= sizeof method) ml = sizeof method - 1;
  std::memcpy(method, line, ml);
  method[ml] = 0;
  const char* urlStart = sp + 1;
  size_t rest = static_cast<size_t>(line + n - urlStart);
  size_t search = rest < DRAVO_URL_MAX ? rest : DRAVO_URL_MAX;
  const char* urlEnd = static_cast<const char*>(std::memchr(urlStart, ' ', search));
  if (!urlEnd) {
    if (!request->fullRequest && rest <= DRAVO_URL_MAX) {
      urlEnd = line + n;
    } else {
      dravo_buffer_return(request);
      return dravo_engine_not_available_err(method, 414, "Request-URL Too Long", 0, 0);
    }
  }
  size_t ul = static_cast<size_t>(urlEnd - urlStart);
  char* url = static_cast<char*>(std::malloc(ul + 1));
  if (!url) {
    dravo_buffer_return(request);
    return nullptr;
  }
  std::memcpy(url, urlStart, ul);
  url[ul] = 0;
  // GET and HEAD keep an HTTP/1.1 connection open; everything else (and any
  // HTTP/1.0 or simple request) is answered and closed as before.
  const bool get = std::strncmp(method, "GET", 3) == 0;
  const bool head = std::strncmp(method, "HEAD", 4) == 0;
  if (c) c->keepAlive = (get || head) && wantsKeepAlive(request, line, n) ? 1 : 0;
  DravoBuffer* answer = nullptr;
  if (get) {
    dravo_engine_handle_head_get_request(url, static_cast<int>(ul), 0, dravo_global_options.webRoot, c, request,
                                         &answer);
  } else if (head) {
    dravo_engine_handle_head_get_request(url, static_cast<int>(ul), 1, dravo_global_options.webRoot, c, request,
                                         &answer);
  } else if (std::strncmp(method, "POST", 4) == 0) {
    answer = dravo_engine_handle_post_request(c, url, request);
  } else {
    dravo_buffer_return(request);
    answer = dravo_engine_not_available_err(method, 500, "Invalid method", 0, 0);
  }
  std::free(url);
  if (c && c->keepAlive && answer && !framed(answer, head)) c->keepAlive = 0;
  return answer;
}

int dravo_engine_initialize_response_fields(DravoBuffer* b, int status, const char* reason, int keepAlive) {
  char line[256];
  const DravoOptions& o = dravo_global_options;
  const char* server = o.serverName ? o.serverName : o.serverHeader;
  int n = std::snprintf(line, sizeof line, "HTTP/1.0 %d %s\r\nServer: %s\r\n", status, reason, server ? server : "");
  if (n < 0 || dravo_buffer_put_data(b, line, static_cast<uint32_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1)) != 0)
    return -1;
  char date[64];
  int dl = dravo_util_output_http_time(dravo_controller_now(), date, sizeof date);
  if (dl > 0) {
    if (dravo_buffer_put_text(b, "Date: ") || dravo_buffer_put_data(b, date, static_cast<uint32_t>(dl)) ||
        dravo_buffer_put_text(b, "\r\n"))
      return -1;
  }
  if (keepAlive && dravo_buffer_put_text(b, "Connection: Keep-Alive\r\n")) return -1;
  return 0;
}

DravoBuffer* dravo_engine_initialize_response(int status, const char* reason, int keepAlive) {
  DravoBuffer* b = dravo_buffer_get(DRAVO_BUF_KIND_HEAD_7, DRAVO_ANSWER_INITIAL, dravo_global_options.responseMaximum, 0);
  if (!b) return nullptr;
  if (dravo_engine_initialize_response_fields(b, status, reason, keepAlive) != 0) {
    dravo_buffer_return(b);
    return nullptr;
  }
  return b;
}

DravoBuffer* dravo_engine_initialize_response_mtsafe(int status, const char* reason, int keepAlive) {
  return dravo_engine_initialize_response(status, reason, keepAlive);  // the pool is locked
}

DravoBuffer* dravo_engine_get_content_buffer_mtsafe() {
  return dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_CONTENT_INITIAL, dravo_global_options.responseMaximum, 0);
}

int dravo_engine_chain_content(DravoBuffer* head, DravoBuffer* content, const char* contentType) {
  char line[160];
  if (contentType) {
    int n = std::snprintf(line, sizeof line, "Content-Type: %s\r\n", contentType);
    if (n < 0 || n >= static_cast<int>(sizeof line) || dravo_buffer_put_data(head, line, static_cast<uint32_t>(n)))
      return -1;
  }
  int n = std::snprintf(line, sizeof line, "Content-Length: %llu\r\n\r\n",
                        static_cast<unsigned long long>(dravo_buffer_available_data(content)));
  if (dravo_buffer_put_data(head, line, static_cast<uint32_t>(n))) return -1;
  return dravo_buffer_put_chained_content(head, content);
}

DravoBuffer* dravo_engine_initialize_request(const char* path) {
  DravoBuffer* b = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_ANSWER_INITIAL, dravo_global_options.responseMaximum, 0);
  if (!b) return nullptr;
  if (dravo_buffer_put_text(b, "POST ") || dravo_buffer_put_text(b, path) || dravo_buffer_put_text(b, " HTTP/1.0\r\n")) {
    dravo_buffer_return(b);
    return nullptr;
  }
  return b;
}

DravoBuffer* dravo_engine_not_available_err(const char* entity, int status, const char* reason, int keepAlive,
                                            int noBody) {
  DravoBuffer* head = dravo_engine_initialize_response(status, reason, keepAlive);
  if (!head) return nullptr;
  if (noBody) {
    if (dravo_buffer_put_text(head, "\r\n")) {
      dravo_buffer_return(head);
      return nullptr;
    }
    return head;
  }
  DravoBuffer* body = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_CONTENT_INITIAL, dravo_global_options.responseMaximum, 0);
  if (!body) {
    dravo_buffer_return(head);
    return nullptr;
  }
  char top[512];
  int n = std::snprintf(top, sizeof top,
                        "<!DOCTYPE html><html><head><title>%d %s</title></head><body><h1>%s</h1><p>Requested Entity: ",
                        status, reason, reason);
  dravo_buffer_put_data(body, top, static_cast<uint32_t>(n < static_cast<int>(sizeof top) ? n : sizeof top - 1));
  putEscaped(body, entity ? entity : "");
  dravo_buffer_put_text(body, "</p></body></html>");
  char fields[128];
  n = std::snprintf(fields, sizeof fields, "Content-Length: %u\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
                    body->length);
  if (dravo_buffer_is_overflowed(body) || dravo_buffer_put_data(head, fields, static_cast<uint32_t>(n)) ||
      dravo_buffer_put_chained_content(head, body)) {
    dravo_buffer_return(body);
    dravo_buffer_return(head);
    return nullptr;
  }
  return head;
}

DravoBuffer* dravo_auth_generate_401_response(int keepAlive, const char* extra, int noBody) {
  static const char kTail[] =
      "Content-Length: 126\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<!DOCTYPE html><html><head><title>401 "
      "Authorization Required</title></head><body><h1>Authorization required</h1></body></html>";
  const DravoOptions& o = dravo_global_options;
  const char* realm = o.realm ? o.realm : "";
  if (!extra) extra = "";
  char header[512];
  int n = -1;
  switch (o.loginMethod) {
    case 1: n = std::snprintf(header, sizeof header, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm); break;
    case 2: {
      const uint8_t* secret = dravo_auth_nonce_secret();
      if (!secret) break;  // no secret: no nonce can be issued safely
      char nonce[33];
      std::snprintf(nonce, 13, "%08x%04x", static_cast<uint32_t>(dravo_sys_get_current_monotonous_time()),
                    dravo_auth_next_nonce_counter());
      DravoMd5State s;
      uint8_t digest[16];
      dravo_md5_init(&s);
      dravo_md5_process(&s, reinterpret_cast<const uint8_t*>(nonce), 12);
      dravo_md5_process(&s, secret, DRAVO_NONCE_SECRET);
      dravo_md5_done(&s, digest);
      dravo_util_hex_encode(digest, 10, nonce + 12);
      n = std::snprintf(header, sizeof header,
                        "WWW-Authenticate: Digest realm=\"%s\", domain=\"/\", nonce=\"%s\", algorithm=MD5, "
                        "qop=\"auth\"%s\r\n",
                        realm, nonce, extra);
      break;
    }
    case 3: n = std::snprintf(header, sizeof header, "WWW-Authenticate: Negotiate%s\r\n", extra); break;
    case 4: n = std::snprintf(header, sizeof header, "WWW-Authenticate: NTLM%s\r\n", extra); break;
    default: break;
  }
  DravoBuffer* b;
  if (n < 0 || n >= static_cast<int>(sizeof header)) {
    b = dravo_engine_initialize_response(500, "Internal error - HTTP auth needed and not supported", keepAlive);
  } else {
    b = dravo_engine_initialize_response(401, "Authorization Required", keepAlive);
    if (b && dravo_buffer_put_data(b, header, static_cast<uint32_t>(n))) {
      dravo_buffer_return(b);
      return nullptr;
    }
  }
  static const uint32_t kHeadOnly = static_cast<uint32_t>(std::strstr(kTail, "\r\n\r\n") - kTail) + 4;
  if (b && dravo_buffer_put_data(b, kTail, noBody ? kHeadOnly : sizeof kTail - 1)) {
    dravo_buffer_return(b);
    return nullptr;
  }
  return b;
}

// ---- raw entry: the engine embedded without the dispatcher ----

namespace {

// The answer's content as one piece of memory (a file read whole): false
// when it cannot be had.
bool contentInMemory(DravoBuffer* head) {
  DravoBuffer* content = head->chained;
  if (!content || content->kind != DRAVO_BUF_KIND_FILE) return true;
  const uint64_t size = dravo_buffer_available_data(content);
  if (size > dravo_global_options.responseMaximum) return false;
  DravoBuffer* copy = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, static_cast<uint32_t>(size) + 1,
                                       dravo_global_options.responseMaximum + 1, 0);
  if (!copy) return false;
  uint8_t scratch[DRAVO_SEND_SCRATCH];
  const uint8_t* chunk;
  int n;
  while ((n = dravo_buffer_get_data(content, &chunk, scratch, sizeof scratch, nullptr, 0)) > 0) {
    if (dravo_buffer_put_data(copy, chunk, static_cast<uint32_t>(n)) != 0) break;
    dravo_buffer_get_advance(content, static_cast<uint32_t>(n));
  }
  if (copy->length != size) {
    dravo_buffer_return(copy);
    return false;
  }
  return dravo_buffer_put_chained_content(head, copy) == 0;
}

void returnAnswer(DravoConnection* c) {
  while (DravoBuffer* b = c->sendHead) {
    c->sendHead = b->next;
    b->next = nullptr;
    dravo_buffer_return(b);
  }
  c->sendTail = nullptr;
}

}  // namespace

int dravo_engine_raw_handler_init() {
  if (dravo_options_initialize() != 0) {
    dravo_log_error("Error: Failed to initialize options context!");
    return 1;
  }
  if (dravo_auth_initialize() < 0) {
    dravo_log_error("Error: Failed to initialize authentication context!");
    return 1;
  }
  if (dravo_engine_session_initialize() < 0) {
    dravo_log_error("Error: Failed to initialize session context!");
    return 1;
  }
  if (dravo_engine_subscriptions_init() < 0) {
    dravo_log_error("Error: Failed to initialize subscription context!");
    return 1;
  }
  // The connection, buffer and server parts are tables that cannot fail.
  dravo_init_global_context_conn();
  dravo_init_global_context_buff();
  dravo_init_global_context_server();
  dravo_timer_start_imp(dravo_server_timer());
  return 0;
}

int dravo_engine_raw_handler_init_dispatcher(DravoConnection* c, const void* bytes, uint32_t length) {
  if (!c) return 1;
  returnAnswer(c);
  dravo_buffer_return(c->receive);
  c->receive = nullptr;
  c->closeRequested = c->keepAlive = 0;
  // The pending bytes of a request that began in an earlier call stay.
  const uint32_t limit = dravo_global_options.requestMaximum;
  DravoBuffer* in = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, length < limit ? length + 1 : limit, limit, 0);
  if (!in) return 1;
  if (length && dravo_buffer_put_data(in, bytes, length) != 0) {
    dravo_buffer_return(in);
    return 2;
  }
  c->receive = in;
  return 0;
}

int dravo_engine_raw_handler_call_dispatcher(DravoConnection* c, const uint8_t** first, uint32_t* firstLength,
                                             const uint8_t** second, uint32_t* secondLength) {
  *first = *second = nullptr;
  *firstLength = *secondLength = 0;
  if (!c || !c->receive) return 4;
  returnAnswer(c);
  DravoBuffer* answer = nullptr;
  const int r = dravo_engine_handle_data(c, &c->pending, c->receive, &answer);
  dravo_buffer_return(c->receive);
  c->receive = nullptr;
  if (r == 0 && !answer && c->pending) return 3;
  if (!answer) return 4;
  if (answer->next) {  // one answer per call here: the last one, as before
    DravoBuffer* last = answer;
    while (last->next->next) last = last->next;
    DravoBuffer* tail = last->next;
    last->next = nullptr;
    dravo_engine_return_answers(answer);
    answer = tail;
  }
  if (!contentInMemory(answer) || dravo_buffer_is_overflowed(answer)) {
    dravo_buffer_return(answer);
    return 4;
  }
  c->sendHead = c->sendTail = answer;
  *first = answer->data + answer->readPos;
  *firstLength = answer->length - answer->readPos;
  if (DravoBuffer* content = answer->chained) {
    *second = content->data + content->readPos;
    *secondLength = content->length - content->readPos;
  }
  return 0;
}

void dravo_engine_raw_handler_free_dispatcher(DravoConnection* c) {
  if (!c) return;
  dravo_server_connection_dropped(c);  // a publish parked on it is answered no more
  dravo_connection_info_return(c);     // its input, pending bytes and answer go back with it
}

void dravo_engine_raw_handler_shutdown() {
  dravo_engine_subscriptions_free();
  dravo_engine_session_free();
  dravo_auth_free();
  dravo_timer_stop_imp(dravo_server_timer());
  dravo_options_free();
  dravo_free_global_context_buff();
  dravo_free_global_context_server();
}
