// Remote servers: forwarding browser requests to other servers of the
// protocol as an HTTP client.
#include "webhmi/server/dravo_remote.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/dravo_base64.h"
#include "core/base/dravo_md5.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_rsa.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_sys.h"

// Forwards POST requests of browsers to other servers and carries the answers back. Servers are
// defined and then enabled; dravo_comm_remote_server_handle_mangle_remote_request rewrites a
// request, keeps it in a RemoteConnection and sends it on a connection of its own. The answer
// comes in through dravo_comm_remote_server_handle_response, which takes over session and info
// data, repeats the request once after a 401, or passes the answer on. An info answer must be in
// before sessions or logins can be forwarded, since it brings the remote's public key. Servers,
// connections and challenges are tied together by the server's index; reap and tick clear out what
// has gone stale.
struct DravoRemoteSession {
  std::string id;          // at the remote server
  std::string localId;
  // Sent to the remote as the cipher of createsession, and hashed into the digest of later
  // requests, so both sides can compute the same value.
  std::string keyDigest;   // the local session's key digest (hexadecimal): the remote session's key
  // Goes up with each header built, so no two headers of one session carry the same cnonce.
  uint64_t counter = 0;    // cnonce of the next request
  // Renewed when a request header is built and again when its answer arrives;
  // dravo_comm_remote_server_tick measures inactivity from here.
  uint64_t lastUse = 0;    // server clock
  // Not owned. dravo_engine_remote_sessions_drop frees this record when the local session goes.
  DravoSession* local = nullptr;
  int server = -1;
};

namespace {

// A name of 64 characters or more is refused at definition, so 63 is the longest.
constexpr int kNameRoom = 64;
constexpr size_t kWorkBuffer = 4096;
constexpr int kParam = 256;
constexpr const char* kFormType = "application/x-www-form-urlencoded";

// One configured remote server. Its index in g_servers is its identity everywhere else, and it
// stays valid until the table is cleared because entries are only appended. A new entry is
// disabled and must be enabled before it can be found or ticked.
struct RemoteServer {
  bool used = false;
  std::string name, host;
  uint16_t port = 0;       // network order
  uint32_t address = 0;    // network order
  bool tls = false, enabled = false;
  int addressState = 0;    // 0 unresolved, 1 failed, 2 resolved
  uint64_t resolvedAt = 0;
  int connections = 0;
  // Owned: an entry is freed on a successful deletesession, on expiry, with its local session, or
  // when the table is cleared.
  std::vector<DravoRemoteSession*> sessions;
  // Learned from the remote's "info".
  bool infoKnown = false;
  // Modulus and exponent are kept in hexadecimal as received and turned into a key for each
  // encryption.
  std::string loginMethod, modulus, exponent, level;
  // Stays 0 until an info answer gives it; while it is 0, sessions of this server do not expire
  // here.
  uint32_t maxTimeout = 0;
  bool longPoll = false, security = false;
  // The path before "/?" of the first info request forwarded to this server; later requests are
  // sent under it.
  std::string prefix;
  char clientNonce[9] = {};
  std::vector<uint8_t> work;
};

// A forwarded request and the browser connection waiting for its answer.
struct RemoteConnection {
  uint32_t browser = 0;    // connection id
  // Null until send has connected, and again between a 401 and the resend.
  DravoConnection* client = nullptr;
  int server = -1;
  int kind = DRAVO_RK_OTHER;
  std::string head, body, uri;  // kept for a resend after a 401
  // Set to null when the local session is dropped while the answer is pending, so it has to be
  // checked before use.
  DravoSession* local = nullptr;
  // A copy, so the login data can still be looked up for a resend after the local session is gone.
  std::string localKey;    // the browser's session key
  std::string keyDigest;
  std::string remoteId;
  // Once answered is set nothing more goes to the browser. The resent mark limits a request to one
  // repeat after a 401.
  bool answered = false, resent = false;
  bool abandoned = false;  // the browser left before the answer came
  uint64_t sentAt = 0;     // server clock when the request went out
};

// A remembered challenge of a remote server.
struct NonceEntry {
  bool used = false;
  uint8_t key[16] = {};    // MD5 of the challenge text
  uint64_t time = 0;
  int server = -1;
  bool digest = false, qop = false;
  std::string realm, nonce, opaque;
  // How often the nonce has been used; a new challenge starts it at 0 again.
  uint32_t nc = 0;
};

// Only the entries from 0 to g_count - 1 are in use.
RemoteServer g_servers[DRAVO_REMOTE_SERVERS];
int g_count;
// Owns its records. They leave the list through freeConnection, which also keeps the server's
// connection count right.
std::vector<RemoteConnection*> g_conns;
NonceEntry g_nonces[DRAVO_REMOTE_NONCES];

std::string md5Hex(const std::string& text) {
  DravoMd5State s;
  uint8_t d[16];
  char hex[33];
  dravo_md5_init(&s);
  dravo_md5_process(&s, reinterpret_cast<const uint8_t*>(text.data()), static_cast<long>(text.size()));
  dravo_md5_done(&s, d);
  dravo_util_hex_encode(d, 16, hex);
  return hex;
}

bool startsWithNoCase(const std::string& line, const char* prefix) {
  return strncasecmp(line.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Only IPv4 is asked for, since the address is kept as 32 bits. getaddrinfo blocks, so defining a
// server and a retry from the tick both wait for the name lookup.
void resolve(RemoteServer& r, uint64_t now) {
  // Stamped before the lookup so that a failed attempt also starts the retry delay.
  r.resolvedAt = now;
  struct addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(r.host.c_str(), nullptr, &hints, &list) != 0 || !list) {
    r.addressState = 1;
    return;
  }
  r.address = reinterpret_cast<struct sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  r.addressState = 2;
}

void freeSession(DravoRemoteSession* s) { delete s; }

void unlinkSession(DravoRemoteSession* s) {
  if (s->server < 0 || s->server >= g_count) return;
  auto& v = g_servers[s->server].sessions;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == s) v.erase(v.begin() + static_cast<long>(i));
}

// An answer or a drop is matched to its request by the connection pointer alone. Null is normal
// here: the record may have been detached after a 401.
RemoteConnection* connectionOf(const DravoConnection* client) {
  for (RemoteConnection* rc : g_conns)
    if (rc->client == client) return rc;
  return nullptr;
}

void freeConnection(RemoteConnection* rc) {
  for (size_t i = 0; i < g_conns.size(); ++i)
    if (g_conns[i] == rc) g_conns.erase(g_conns.begin() + static_cast<long>(i));
  if (rc->server >= 0 && rc->server < g_count && g_servers[rc->server].connections > 0)
    --g_servers[rc->server].connections;
  delete rc;
}

// An answer of code to the waiting browser (once).
void answerBrowser(RemoteConnection* rc, int code) {
  // The flag is shared with passToBrowser and dravo_comm_remote_server_browser_gone, so whichever
  // comes first wins and later calls do nothing.
  if (rc->answered) return;
  rc->answered = true;
  DravoBuffer* answer = nullptr;
  if (dravo_engine_construct_json_error_response(&answer, 0, code) == 0 && answer) dravo_comm_send_id(rc->browser, answer);
}

void passToBrowser(RemoteConnection* rc, const DravoBuffer* answer) {
  if (rc->answered) return;
  rc->answered = true;
  // The answer is copied because dravo_comm_remote_server_handle_response still returns its own
  // buffer afterwards.
  DravoBuffer* b = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, answer->length + 1, answer->length + 1, 0);
  if (!b) return;
  if (dravo_buffer_put_data(b, answer->data, answer->length) != 0) {
    dravo_buffer_return(b);
    return;
  }
  dravo_comm_send_id(rc->browser, b);
}

// The remote's public key from its hexadecimal modulus and exponent.
DravoRsaKey* remoteKey(const RemoteServer& r) {
  if (r.modulus.empty() || r.exponent.empty()) return nullptr;
  // Two digits make a byte and the extra byte leaves room for an odd count: the exponent "10001"
  // has 5 digits and gets 5 / 2 + 1 = 3 bytes.
  std::vector<uint8_t> n(r.modulus.size() / 2 + 1), e(r.exponent.size() / 2 + 1);
  int nl = 0, el = 0;
  if (dravo_util_hex_decode(r.modulus.c_str(), static_cast<int>(r.modulus.size()), n.data(), static_cast<int>(n.size()),
                            &nl) != 0 ||
      dravo_util_hex_decode(r.exponent.c_str(), static_cast<int>(r.exponent.size()), e.data(),
                            static_cast<int>(e.size()), &el) != 0 || nl == 0 || el == 0)
    return nullptr;
  DravoRsaKey* k = dravo_rsa_alloc();
  if (!k) return nullptr;
  if (dravo_rsa_bn_read(k->N, n.data(), static_cast<size_t>(nl)) != 0 ||
      dravo_rsa_bn_read(k->e, e.data(), static_cast<size_t>(el)) != 0) {
    dravo_rsa_free(k);
    return nullptr;
  }
  // The caller owns the key and has to free it with dravo_rsa_free.
  return k;
}

// An empty result stands for any failure, be it no modulus, hexadecimal that cannot be decoded or
// a failed encryption. Callers must test for it before building a request.
std::string encryptFor(const RemoteServer& r, const std::string& text) {
  DravoRsaKey* k = remoteKey(r);
  if (!k) return {};
  char out[1100];
  int n = dravo_auth_rsa_encrypt(text.c_str(), k, out, sizeof out);
  dravo_rsa_free(k);
  return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
}

std::string urlDecode(const std::string& v) {
  // Decoding never lengthens the text, as "%41" shrinks from three characters to one, so the input
  // size plus one is enough room.
  std::string out(v.size() + 1, '\0');
  int n = dravo_util_url_decode(v.data(), static_cast<int>(v.size()), out.data(), static_cast<int>(out.size()), 1, 1);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The form with the value of key replaced (added when absent).
std::string replaceField(const std::string& body, const std::string& key, const std::string& value) {
  std::string out;
  bool done = false;
  size_t at = 0;
  // The bound includes body.size() so that an empty form or one ending in '&' still gets a last,
  // empty pass; substr accepts that position.
  while (at <= body.size()) {
    size_t amp = body.find('&', at);
    std::string pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // Empty pairs are dropped and every pair with a matching name is replaced. With key "cipher"
    // and value "y", "a=1&&cipher=x" becomes "a=1&cipher=y".
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string k = urlDecode(pair.substr(0, eq));
      if (!out.empty()) out += '&';
      if (k == key) {
        // The name keeps its original spelling, while the value is inserted as given, without URL
        // encoding.
        out += pair.substr(0, eq) + "=" + value;
        done = true;
      } else {
        out += pair;
      }
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  if (!done) out += (out.empty() ? "" : "&") + key + "=" + value;
  return out;
}

// Returns the decoded value of the first matching pair. A missing field and an empty one both give
// "", so callers cannot tell them apart.
std::string fieldOf(const std::string& body, const std::string& key) {
  size_t at = 0;
  while (at <= body.size()) {
    size_t amp = body.find('&', at);
    std::string pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && urlDecode(pair.substr(0, eq)) == key) return urlDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

// A JSON member's text (a string's contents or a bare value), or "".
bool member(const std::string& json, const char* name, std::string* out) {
  // The quotes and the colon are part of the search, so a longer name that merely ends in this one
  // does not match. It finds the first occurrence at any depth and expects no space before the
  // colon.
  std::string key = std::string("\"") + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return false;
  at += key.size();
  if (at < json.size() && json[at] == '"') {
    size_t end = json.find('"', at + 1);
    if (end == std::string::npos) return false;
    *out = json.substr(at + 1, end - at - 1);
    return true;
  }
  // A bare value runs to the next comma or closing brace: looking up maxtimeout in
  // {"maxtimeout":20000,"a":1} gives "20000".
  size_t end = json.find_first_of(",}", at);
  *out = json.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

// A challenge parameter (quoted or bare) of a WWW-Authenticate value.
bool challengeParam(const std::string& v, const char* name, std::string* out, bool* quoted = nullptr) {
  std::string key = std::string(name) + "=";
  size_t at = 0;
  for (;;) {
    at = v.find(key, at);
    if (at == std::string::npos) return false;
    // The name must start the text or follow a space or comma; otherwise a search for nonce would
    // stop inside cnonce.
    if (at == 0 || v[at - 1] == ' ' || v[at - 1] == ',') break;
    ++at;
  }
  at += key.size();
  if (at < v.size() && v[at] == '"') {
    size_t end = v.find('"', at + 1);
    if (end == std::string::npos) return false;
    *out = v.substr(at + 1, end - at - 1);
    if (quoted) *quoted = true;
    return true;
  }
  size_t end = v.find_first_of(", ", at);
  *out = v.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (quoted) *quoted = false;
  // An empty bare value counts as missing, while an empty quoted one is accepted above.
  return !out->empty();
}

NonceEntry* nonceOf(int server) {
  for (NonceEntry& n : g_nonces)
    if (n.used && n.server == server) return &n;
  return nullptr;
}

// The Authorization value answering a remembered challenge: 0, or a code.
int authHeader(NonceEntry* n, RemoteConnection* rc, std::string* out) {
  // The credentials are those of the local login, found by the browser's session key. A browser
  // that has not logged in here cannot answer a remote's challenge.
  DravoAuthEntry* e = dravo_auth_find_auth_data(rc->localKey.c_str());
  if (!e || !e->user || !e->user[0]) return DRAVO_ERR_REMOTE_NO_AUTH;
  // The realm is hashed into HA1 together with the user and password, so a stored HA1 fits only a
  // remote with the same realm. Basic is held to the same rule.
  if (!e->realm || n->realm != e->realm) return DRAVO_ERR_REMOTE_REALM;
  if (!n->digest) {
    if (!e->password) return DRAVO_ERR_LOST_AUTH;
    std::string plain = std::string(e->user) + ":" + e->password;
    char b64[512];
    size_t size = sizeof b64;
    if (dravo_base64_encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), b64, &size) != 0)
      return DRAVO_ERR_LOST_AUTH;
    *out = "Basic " + std::string(b64, size);
    return 0;
  }
  // Digest is answered from the stored HA1 without the password itself, so it works only if the
  // local login also uses Digest.
  if (dravo_global_options.loginMethod != DRAVO_LOGIN_DIGEST || !e->hasHa1) return DRAVO_ERR_REMOTE_DIGEST_ONLY;
  char ha1[33];
  dravo_util_hex_encode(e->ha1, 16, ha1);
  // The method is fixed because only POST requests are accepted for forwarding. The uri must be
  // the rewritten path of the request line, which the remote hashes as well.
  const std::string ha2 = md5Hex("POST:" + rc->uri);
  char nc[9] = {};
  std::string cnonce;
  std::string response;
  if (n->qop) {
    // The count rises with each use of the same nonce, as Digest requires: the first answer to a
    // new challenge carries 00000001, the next request 00000002.
    ++n->nc;
    std::snprintf(nc, sizeof nc, "%08x", n->nc);
    char c[9];
    if (dravo_sys_get_random_data(reinterpret_cast<uint8_t*>(c), 4, 1, 0) != 0) return DRAVO_ERR_LOST_AUTH;
    cnonce = c;
    response = md5Hex(std::string(ha1) + ":" + n->nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  } else {
    // Without qop in the challenge the older form applies, which has neither a count nor a client
    // nonce.
    response = md5Hex(std::string(ha1) + ":" + n->nonce + ":" + ha2);
  }
  std::string h = "Digest username=\"" + std::string(e->user) + "\", realm=\"" + n->realm + "\", nonce=\"" + n->nonce +
                  "\", uri=\"" + rc->uri + "\", response=\"" + response + "\"";
  if (n->qop) h += ", cnonce=\"" + cnonce + "\", nc=\"" + std::string(nc) + "\"";
  if (!n->opaque.empty()) h += ", opaque=\"" + n->opaque + "\"";
  if (h.size() > DRAVO_REMOTE_AUTH_HEADER) return DRAVO_ERR_REMOTE_CHALLENGE;
  *out = h;
  return 0;
}

// Sends the kept request on a new connection (with the remembered
// challenge's answer): 0, or a code.
int send(RemoteConnection* rc) {
  // Builds the request from the kept head and body, so the same record can be sent again after a
  // 401. A remembered challenge is answered at once, which spares later requests the extra round
  // trip.
  RemoteServer& r = g_servers[rc->server];
  if (r.addressState != 2) return DRAVO_ERR_REMOTE_RESOLVE;
  std::string head = rc->head;
  if (NonceEntry* n = nonceOf(rc->server)) {
    std::string auth;
    int code = authHeader(n, rc, &auth);
    if (code) return code;
    head += "Authorization: " + auth + "\r\n";
  }
  DravoBuffer* b = dravo_buffer_get(DRAVO_BUF_KIND_HEAD_7, static_cast<uint32_t>(head.size() + 64),
                                    dravo_global_options.requestMaximum, 0);
  DravoBuffer* content = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, static_cast<uint32_t>(rc->body.size() + 1),
                                          static_cast<uint32_t>(rc->body.size() + 1), 0);
  if (!b || !content || dravo_buffer_put_data(b, head.data(), static_cast<uint32_t>(head.size())) != 0 ||
      dravo_buffer_put_data(content, rc->body.data(), static_cast<uint32_t>(rc->body.size())) != 0 ||
      dravo_engine_chain_content(b, content, kFormType) != 0) {
    dravo_buffer_return(b);
    dravo_buffer_return(content);
    return DRAVO_ERR_REMOTE_SEND;
  }
  DravoConnection* c = dravo_comm_connect(r.address, r.port, r.tls ? 1 : 0, r.host.c_str(), rc->server);
  if (!c) {
    dravo_buffer_return(b);
    return DRAVO_ERR_REMOTE_SEND;
  }
  // connectionOf finds the record through this pointer; without it neither the answer nor a drop
  // could be matched to the waiting browser.
  rc->client = c;
  rc->sentAt = dravo_sys_get_current_monotonous_time();
  dravo_comm_send(c, b);
  return 0;
}

void takeInfo(RemoteServer& r, const std::string& json) {
  // Members the answer leaves out keep their earlier values, so a partial info answer does not
  // erase what is known.
  std::string v;
  if (member(json, "loginmethod", &v)) r.loginMethod = v;
  if (member(json, "encryptionmodulus", &v)) r.modulus = v;
  if (member(json, "encryptionexponent", &v)) r.exponent = v;
  if (member(json, "maxtimeout", &v)) r.maxTimeout = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
  if (member(json, "certificationlevel", &v)) r.level = v;
  if (member(json, "longpollsupport", &v)) r.longPoll = v == "true";
  if (member(json, "securitysupport", &v)) r.security = v == "true";
  r.infoKnown = true;
}

int handleOk(RemoteConnection* rc, const std::string& json) {
  RemoteServer& r = g_servers[rc->server];
  std::string v;
  switch (rc->kind) {
    case DRAVO_RK_INFO:
      // The login method serves as the sign of a real info answer. Without it nothing is taken
      // over and infoKnown keeps its value.
      if (!member(json, "loginmethod", &v)) return DRAVO_ERR_REMOTE_DATA;
      takeInfo(r, json);
      break;
    case DRAVO_RK_CREATESESSION:
      if (member(json, "sessionid", &v) && !v.empty()) {
        // A local session deleted while the answer was on its way: nothing
        // could reach the remote one (and it might never expire).
        if (!rc->local) break;
        auto* s = new DravoRemoteSession;
        s->id = v;
        s->localId = rc->local ? rc->local->id : "";
        s->keyDigest = rc->keyDigest;
        // createsession itself carried no session header, so the first header built for this
        // session uses cnonce 1.
        s->counter = 1;
        s->lastUse = dravo_sys_get_current_monotonous_time();
        s->local = rc->local;
        s->server = rc->server;
        r.sessions.push_back(s);
      } else if (!member(json, "error", &v)) {
        return DRAVO_ERR_REMOTE_DATA;
      }
      break;
    case DRAVO_RK_DELETESESSION:
      // The lookup gives null if the local session was dropped meanwhile; its remote sessions were
      // freed at that point.
      if (DravoRemoteSession* s = dravo_engine_find_remote_session(rc->local, rc->server, rc->remoteId.c_str())) {
        unlinkSession(s);
        freeSession(s);
      }
      break;
    default: break;
  }
  return 0;
}

void handle401(RemoteConnection* rc, const std::string& answer) {
  // A second 401 ends the attempt. Without this limit a remote that rejects the credentials would
  // be asked over and over.
  if (rc->resent) return answerBrowser(rc, DRAVO_ERR_REMOTE_LOGIN_FAILED);
  std::string value;
  size_t at = 0;
  while (at < answer.size()) {
    size_t end = answer.find("\r\n", at);
    // The empty line ends the headers, so nothing in the body can pass for a challenge.
    if (end == std::string::npos || end == at) break;
    std::string line = answer.substr(at, end - at);
    // The header name with its colon and space is 18 characters long. If several challenges are
    // sent, the last one counts.
    if (startsWithNoCase(line, "WWW-Authenticate: ")) value = line.substr(18);
    at = end + 2;
  }
  NonceEntry n;
  n.server = rc->server;
  if (startsWithNoCase(value, "Basic")) {
    n.digest = false;
    challengeParam(value, "realm", &n.realm);
  } else if (startsWithNoCase(value, "Digest")) {
    n.digest = true;
    std::string qop, algorithm;
    // A list such as "auth,auth-int" is accepted because one item is exactly "auth"; "auth-int"
    // alone is refused, as the response is computed only for auth.
    if (challengeParam(value, "qop", &qop)) {
      // The list must offer plain "auth".
      bool auth = false;
      for (size_t at = 0; at <= qop.size();) {
        size_t end = qop.find(',', at);
        std::string item = qop.substr(at, end == std::string::npos ? std::string::npos : end - at);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        auth = auth || item == "auth";
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (!auth) return answerBrowser(rc, DRAVO_ERR_REMOTE_ALGORITHM);
      n.qop = true;
    }
    if (challengeParam(value, "algorithm", &algorithm) && strcasecmp(algorithm.c_str(), "MD5") != 0)
      return answerBrowser(rc, DRAVO_ERR_REMOTE_ALGORITHM);
    bool quoted = false;
    // The realm and nonce must be quoted, since authHeader writes them back in quotes.
    if (!challengeParam(value, "realm", &n.realm, &quoted) || !quoted ||
        !challengeParam(value, "nonce", &n.nonce, &quoted) || !quoted)
      return answerBrowser(rc, DRAVO_ERR_REMOTE_CHALLENGE);
    challengeParam(value, "opaque", &n.opaque);
  } else {
    return answerBrowser(rc, DRAVO_ERR_REMOTE_AUTH_KIND);
  }
  // Remembered per server: the newest challenge replaces the server's older one.
  NonceEntry* slot = nonceOf(rc->server);
  // A server without an entry takes the first free slot, so each server holds at most one.
  if (!slot)
    for (NonceEntry& e : g_nonces)
      if (!e.used) {
        slot = &e;
        break;
      }
  if (!slot) {
    dravo_log_error("Maximum number of active authenticated clients (nonces, %d) exceeded, wait a few seconds and try again",
                    DRAVO_REMOTE_NONCES);
    return answerBrowser(rc, DRAVO_ERR_AUTH_FULL);
  }
  std::string md5 = md5Hex(value);
  n.used = true;
  dravo_util_hex_decode(md5.c_str(), 32, n.key, 16, nullptr);
  n.time = dravo_sys_get_current_monotonous_time();
  *slot = n;
  // Set before sending so that the next 401 for this request is taken as a failed login.
  rc->resent = true;
  int code = send(rc);
  if (code) {
    // The challenge is forgotten when it could not be used. The next request then goes out without
    // Authorization and draws a new one.
    slot->used = false;
    answerBrowser(rc, code == DRAVO_ERR_REMOTE_SEND ? DRAVO_ERR_SEND : code);
  }
}

}  // namespace

void dravo_comm_remote_server_initialize() { dravo_comm_remote_server_clear(); }

// Returns the index of the new server, or -1. A failed name lookup does not fail the definition:
// the server is added and the tick tries again once it is enabled.
int dravo_comm_remote_server_define(const char* name, const char* host, uint16_t port, int tls) {
  if (!name || !host || g_count >= DRAVO_REMOTE_SERVERS || std::strlen(name) >= kNameRoom) return -1;
  RemoteServer& r = g_servers[g_count];
  r = RemoteServer{};
  r.used = true;
  r.name = name;
  r.host = host;
  r.port = htons(port);
  r.tls = tls != 0;
  r.work.resize(kWorkBuffer);
  if (dravo_sys_get_random_data(reinterpret_cast<uint8_t*>(r.clientNonce), 4, 1, 0) != 0) r.clientNonce[0] = 0;
  resolve(r, dravo_sys_get_current_monotonous_time());
  return g_count++;
}

int dravo_comm_remote_server_enable(const char* name, int enable) {
  for (int i = 0; i < g_count; ++i)
    if (g_servers[i].name == name) {
      g_servers[i].enabled = enable != 0;
      return 0;
    }
  return -1;
}

// Disabled servers are passed over, and of several enabled ones with the same name the first
// defined is found.
int dravo_comm_remote_server_find(const char* name) {
  for (int i = 0; name && i < g_count; ++i)
    if (g_servers[i].enabled && g_servers[i].name == name) return i;
  return -1;
}

int dravo_comm_remote_server_count() { return g_count; }

// Connections go first because freeConnection still reads g_servers and g_count. The count is
// reset only after the loop that depends on it.
void dravo_comm_remote_server_clear() {
  while (!g_conns.empty()) freeConnection(g_conns.back());
  for (int i = 0; i < g_count; ++i) {
    for (DravoRemoteSession* s : g_servers[i].sessions) freeSession(s);
    g_servers[i] = RemoteServer{};
  }
  g_count = 0;
  for (NonceEntry& n : g_nonces) n = NonceEntry{};
}

void dravo_comm_remote_server_free() { dravo_comm_remote_server_clear(); }

int dravo_server_remote_server_define(const char* name, const char* host, uint16_t port, int tls) {
  return dravo_comm_remote_server_define(name, host, port, tls);
}

int dravo_server_remote_server_enable(const char* name, int enable) {
  return dravo_comm_remote_server_enable(name, enable);
}

// Both the local session and the id must match, so a remote session can be used only through the
// local session that created it.
DravoRemoteSession* dravo_engine_find_remote_session(DravoSession* s, int server, const char* id) {
  if (!s || server < 0 || server >= g_count || !id) return nullptr;
  for (DravoRemoteSession* r : g_servers[server].sessions)
    if (r->local == s && r->id == id) return r;
  return nullptr;
}

// Clears every pointer to s held here, in the remote sessions and in pending requests. Pending
// requests stay, and their answers still go to the browser.
void dravo_engine_remote_sessions_drop(DravoSession* s) {
  for (int i = 0; i < g_count; ++i) {
    auto& v = g_servers[i].sessions;
    // Walking from the end keeps the remaining indices right while entries are erased.
    for (size_t k = v.size(); k-- > 0;)
      if (v[k]->local == s) {
        freeSession(v[k]);
        v.erase(v.begin() + static_cast<long>(k));
      }
  }
  for (RemoteConnection* rc : g_conns)
    if (rc->local == s) rc->local = nullptr;
}

int dravo_engine_remote_session_count(int server) {
  return server >= 0 && server < g_count ? static_cast<int>(g_servers[server].sessions.size()) : 0;
}

// Returns 1 as soon as the header names a server, even one that is unknown or disabled. The caller
// must therefore check server for -1 and remote for null as well.
int dravo_comm_remote_server_target(const char* header, DravoSession* s, int* server, DravoRemoteSession** remote) {
  char name[kParam], id[kParam];
  *server = -1;
  *remote = nullptr;
  if (!header || !dravo_engine_header_parameter(header, "servername=\"", name, sizeof name)) return 0;
  *server = dravo_comm_remote_server_find(name);
  if (dravo_engine_header_parameter(header, "serversessionid=\"", id, sizeof id))
    *remote = dravo_engine_find_remote_session(s, *server, id);
  return 1;
}

int dravo_comm_remote_server_create_dravo_hdr(DravoRemoteSession* r, char* out, int room) {
  const std::string cnonce = std::to_string(r->counter++);
  // Proves knowledge of the session key without sending it: the id, the key digest and the cnonce
  // are joined by colons and hashed.
  const std::string digest = md5Hex(r->id + ":" + r->keyDigest + ":" + cnonce);
  r->lastUse = dravo_sys_get_current_monotonous_time();
  return dravo_util_snprintf(out, static_cast<size_t>(room), "sessionid=\"%s\", cnonce=\"%s\", digest=\"%s\"",
                             r->id.c_str(), cnonce.c_str(), digest.c_str());
}

// On 0 the request is on its way and the browser's answer follows later. Any other value means
// nothing was sent and no answer was given here, so the caller has to report the code.
int dravo_comm_remote_server_handle_mangle_remote_request(DravoSession* s, int server, DravoRemoteSession* remote,
                                                          DravoConnection* c, const std::string& raw) {
  if (!s || server < 0 || server >= g_count) return DRAVO_ERR_REMOTE_HEADER;
  RemoteServer& r = g_servers[server];
  if (!r.enabled) return DRAVO_ERR_REMOTE_ACCESS;
  // The remote's security flag is known only after an info answer, so the first info request is
  // never stopped here.
  if (dravo_global_options.loginMethod == DRAVO_LOGIN_NONE && r.infoKnown && r.security)
    return DRAVO_ERR_REMOTE_SECURITY;
  const size_t headerEnd = raw.find("\r\n\r\n");
  const size_t lineEnd = raw.find("\r\n");
  if (headerEnd == std::string::npos || lineEnd == std::string::npos || raw.compare(0, 5, "POST ") != 0)
    return DRAVO_ERR_REMOTE_HEADER;
  // Until the record is in g_conns, each early return has to delete it. After that only
  // freeConnection may do so, as it also lowers the connection count.
  auto* rc = new RemoteConnection;
  rc->server = server;
  rc->browser = c->id;
  rc->local = s;
  rc->localKey = s->key ? s->key : "";
  // A logged-in session uses the key digest of its login entry, any other the MD5 of its key.
  // Either way the result is hexadecimal text.
  if (DravoAuthEntry* e = dravo_auth_find_auth_data(rc->localKey.c_str())) {
    char hex[33];
    dravo_util_hex_encode(e->keyDigest, 16, hex);
    rc->keyDigest = hex;
  } else {
    rc->keyDigest = md5Hex(rc->localKey);
  }
  // Request line: HTTP/1.0, the path on the remote's prefix.
  std::string line = raw.substr(0, lineEnd);
  // In "POST /api/?info HTTP/1.1" the match is at 15, so the path is the 10 characters from 5 on,
  // and the minor version digit at 15 + 8 = 23 becomes 0.
  size_t version = line.find(" HTTP/1.");
  if (version == std::string::npos || version < 5) {
    delete rc;
    return DRAVO_ERR_REMOTE_HEADER;
  }
  if (version + 8 < line.size()) line[version + 8] = '0';
  std::string path = line.substr(5, version - 5);
  const size_t q = path.find("/?");
  const std::string method = q == std::string::npos ? "" : path.substr(q + 2);
  rc->kind = method == "info"            ? DRAVO_RK_INFO
             : method == "createsession" ? DRAVO_RK_CREATESESSION
             : method == "deletesession" ? DRAVO_RK_DELETESESSION
             : method == "login"         ? DRAVO_RK_LOGIN
                                         : DRAVO_RK_OTHER;
  if (q != std::string::npos) {
    // With "/api/?info" as the first info request the prefix is "/api", and a later "/x/?login" is
    // sent as "/api/?login".
    if (rc->kind == DRAVO_RK_INFO && r.prefix.empty()) r.prefix = path.substr(0, q);
    if (!r.prefix.empty()) path = r.prefix + path.substr(q);
  }
  rc->uri = path;
  std::string head = "POST " + path + line.substr(version) + "\r\n";
  // Headers: the local ones go, the session header becomes the remote session's.
  size_t at = lineEnd + 2;
  while (at < headerEnd) {
    size_t end = raw.find("\r\n", at);
    std::string h = raw.substr(at, end - at);
    at = end + 2;
    // These belong to the browser's own connection and login, or describe a body that may change
    // below. The remaining headers are passed on unchanged.
    if (startsWithNoCase(h, "Content-Length: ") || startsWithNoCase(h, "Authorization: ") ||
        startsWithNoCase(h, "Content-Type: ") || startsWithNoCase(h, "Host: ") || startsWithNoCase(h, "Connection: ") ||
        startsWithNoCase(h, "X-Dravo: "))
      continue;
    head += h + "\r\n";
  }
  if (remote) {
    char x[512];
    // The header becomes part of the kept head, so a resend after a 401 carries the same cnonce.
    dravo_comm_remote_server_create_dravo_hdr(remote, x, sizeof x);
    head += std::string("X-Dravo: ") + x + "\r\n";
    rc->remoteId = remote->id;
  } else if (rc->kind != DRAVO_RK_INFO && rc->kind != DRAVO_RK_CREATESESSION) {
    delete rc;
    return DRAVO_ERR_REMOTE_SESSION;
  }
  // The head is kept without the closing empty line because send may still add an Authorization
  // header.
  head += "Connection: close\r\n";
  rc->head = head;
  rc->body = raw.substr(headerEnd + 4);
  // Session keys and passwords travel under the remote's own key.
  if (rc->kind == DRAVO_RK_CREATESESSION || rc->kind == DRAVO_RK_LOGIN) {
    const bool login = rc->kind == DRAVO_RK_LOGIN;
    // Both requests need the remote's public key, so an info answer must have come first; a remote
    // of level "basic" is refused as well.
    if (!r.infoKnown || r.modulus.empty() || r.level == "basic") {
      delete rc;
      return login ? DRAVO_ERR_REMOTE_LOGIN : DRAVO_ERR_REMOTE_CREATE;
    }
    if (!login) {
      std::string cipher = encryptFor(r, rc->keyDigest);
      if (cipher.empty()) {
        delete rc;
        return DRAVO_ERR_REMOTE_CREATE;
      }
      rc->body = replaceField(rc->body, "cipher", cipher);
    } else {
      // The browser encrypted the password for this server. It is decrypted here and encrypted
      // again with the remote's key.
      std::string local = fieldOf(rc->body, "passwordcipher");
      char plain[512];
      int n = local.empty() ? -1 : dravo_auth_rsa_decrypt(local.c_str(), plain, sizeof plain);
      std::string cipher = n >= 0 ? encryptFor(r, std::string(plain, static_cast<size_t>(n))) : std::string();
      if (cipher.empty()) {
        delete rc;
        return DRAVO_ERR_REMOTE_LOGIN;
      }
      rc->body = replaceField(rc->body, "passwordcipher", cipher);
      std::string user = fieldOf(rc->body, "username");
      // The plain text has a valid length at this point, as a failed decryption leaves the cipher
      // empty and has returned above.
      std::string digest = md5Hex(user + ":" + std::string(plain, static_cast<size_t>(n)));
      rc->body = replaceField(rc->body, "passworddigest", digest);
    }
  }
  g_conns.push_back(rc);
  ++r.connections;
  int code = send(rc);
  if (code) {
    freeConnection(rc);
    return code;
  }
  return 0;
}

// Takes over the answer buffer and returns it on every path. Except after a 401, the record stays
// in g_conns until the connection is dropped.
void dravo_comm_remote_server_handle_response(DravoConnection* client, DravoBuffer* answer) {
  // One answer per connection: it is closed once the answer is in, also
  // when the remote would keep it open.
  client->closeRequested = 1;
  RemoteConnection* rc = connectionOf(client);
  if (!rc) {
    dravo_buffer_return(answer);
    return;
  }
  const std::string text(reinterpret_cast<const char*>(answer->data), answer->length);
  int status = 0;
  // The status follows the 9 characters of "HTTP/1.0 ". Anything that does not look like HTTP/1
  // leaves it at 0 and is passed to the browser as it is.
  if (text.compare(0, 7, "HTTP/1.") == 0 && text.size() > 12) status = std::atoi(text.c_str() + 9);
  // Renewed on the answer too, so the time a long poll waits at the remote does not count as
  // inactivity.
  if (rc->local && rc->kind != DRAVO_RK_INFO && rc->kind != DRAVO_RK_CREATESESSION)
    if (DravoRemoteSession* s = dravo_engine_find_remote_session(rc->local, rc->server, rc->remoteId.c_str()))
      s->lastUse = dravo_sys_get_current_monotonous_time();
  if (status >= 200 && status < 300) {
    size_t body = text.find("\r\n\r\n");
    int code = handleOk(rc, body == std::string::npos ? "" : text.substr(body + 4));
    if (code) answerBrowser(rc, code);
    else passToBrowser(rc, answer);
  } else if (status == 401) {
    // Detached, the record is not found when the old connection drops, which would otherwise
    // answer the browser and free it during the resend.
    rc->client = nullptr;  // this connection is done; a resend opens another
    if (!rc->abandoned) handle401(rc, text);
    // Still unanswered means the resend is under way and the record is needed for its answer.
    if (rc->answered) freeConnection(rc);
  } else {
    passToBrowser(rc, answer);
  }
  dravo_buffer_return(answer);
}

// Also the normal end of a forwarded request: if the browser has its answer already, only the
// record is freed.
void dravo_comm_remote_server_dropped_connection(int, DravoConnection* c) {
  RemoteConnection* rc = connectionOf(c);
  if (!rc) return;
  // A browser still waiting learns the remote server is not there.
  answerBrowser(rc, DRAVO_ERR_REMOTE_ACCESS);
  freeConnection(rc);
}

void dravo_comm_remote_server_browser_gone(uint32_t browser) {
  // Its remote connection goes at the next reap: kept, it would hold a
  // connection record here and the remote's work (a history walk there ends
  // when its asker leaves) for the whole wait.
  for (RemoteConnection* rc : g_conns)
    if (rc->browser == browser && !rc->answered) rc->answered = rc->abandoned = true;
}

void dravo_comm_remote_server_reap(uint64_t now) {
  // A remote server that keeps a forwarded request unanswered (silent, or an
  // answer without length whose stream never ends) is given up: its
  // connection is dropped and the browser gets 601. The wait covers the
  // connection time-out and a long poll parked at the remote (at most half
  // its longest session time-out). A request whose browser has left goes at once.
  std::vector<DravoConnection*> late;
  for (RemoteConnection* rc : g_conns) {
    if (!rc->client || rc->server < 0 || rc->server >= g_count) continue;
    // Must be tested before answered, because an abandoned request has both flags set and would
    // otherwise be skipped.
    if (rc->abandoned) {
      late.push_back(rc->client);
      continue;
    }
    if (rc->answered) continue;
    // With a maxTimeout of 60000 and a smaller ConnectionTimeOut the wait is 120000. Before any
    // info answer maxTimeout is 0 and ConnectionTimeOut alone decides.
    const uint64_t wait = 2ull * std::max<uint64_t>(ConnectionTimeOut, g_servers[rc->server].maxTimeout);
    if (now > rc->sentAt + wait) late.push_back(rc->client);
  }
  // Dropped only after the walk, since dravo_comm_remote_server_dropped_connection erases from
  // g_conns.
  for (DravoConnection* c : late) dravo_comm_drop_connection(c);
}

void dravo_comm_remote_server_tick(uint64_t now) {
  for (int i = 0; i < g_count; ++i) {
    RemoteServer& r = g_servers[i];
    if (!r.enabled) continue;
    // Only unresolved and failed names are looked up; an address once found is kept.
    if (r.addressState == 0 || (r.addressState == 1 && now >= r.resolvedAt + DRAVO_REMOTE_RESOLVE_RETRY))
      resolve(r, now);
    // Doubled in 64 bits so that a large maxTimeout cannot overflow: 3000000000 gives 6000000000.
    const uint64_t limit = 2ull * r.maxTimeout;
    if (limit == 0) continue;
    for (size_t k = r.sessions.size(); k-- > 0;) {
      DravoRemoteSession* s = r.sessions[k];
      if (now > s->lastUse + limit) {
        dravo_log_error("Expiring remote session %s on master session %s due to inactivity", s->id.c_str(),
                        s->localId.c_str());
        r.sessions.erase(r.sessions.begin() + static_cast<long>(k));
        freeSession(s);
      }
    }
  }
}
