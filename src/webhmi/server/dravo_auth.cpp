// Access check, credential table and password ciphers of the web server.
#include "webhmi/server/dravo_auth.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/base/dravo_base64.h"
#include "core/base/dravo_md5.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_rsa.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Most bytes a decoded Basic credential may have; the buffer in checkBasic has one more for the
// terminating zero.
constexpr int kBasicRoom = 129;
// A nonce is 12 characters of head and 20 of check: the check is the start of the hexadecimal MD5
// over head and secret. The first 8 characters of the head are the time of issue.
constexpr int kNonceLength = 32;
constexpr int kNonceHead = 12;
constexpr int kNonceCheck = 20;
// Size of the table itself; the maxCredentials option can lower the limit but not raise it.
constexpr int kMaxEntries = 64;
// Room for a decrypted password with its terminating zero, so 63 characters at most.
constexpr int kCipherRoom = 64;

// Holds a secret only while g_secretReady is set; read it through dravo_auth_nonce_secret, which
// checks that.
uint8_t g_secret[DRAVO_NONCE_SECRET];
bool g_secretReady;
uint16_t g_nonceCounter;
// The first g_count pointers are owned by the table and stay sorted by keyDigest without
// duplicates, because findDigest searches by halving.
DravoAuthEntry* g_entries[kMaxEntries];
int g_count;

// Hashes the parts one after the other with nothing between them; a caller that needs separators
// passes colon() as a part.
void md5Parts(uint8_t out[16], std::initializer_list<std::pair<const void*, size_t>> parts) {
  DravoMd5State s;
  dravo_md5_init(&s);
  for (const auto& p : parts) dravo_md5_process(&s, static_cast<const uint8_t*>(p.first), static_cast<long>(p.second));
  dravo_md5_done(&s, out);
}

std::pair<const void*, size_t> text(const char* t) { return {t, std::strlen(t)}; }
std::pair<const void*, size_t> colon() { return {":", 1}; }

// Needs DRAVO_AUTH_TEXT bytes at out. The source need not end in a zero, since parts of a header
// are copied with it.
void copyText(char* out, const char* from, size_t n) {
  if (n >= DRAVO_AUTH_TEXT) n = DRAVO_AUTH_TEXT - 1;
  std::memcpy(out, from, n);
  out[n] = 0;
}

// A limit of 0, a negative one or one above 64 counts as 64, so an insert below the limit has a
// free slot in g_entries.
int maxEntries() {
  int m = dravo_global_options.maxCredentials;
  return m > 0 && m <= kMaxEntries ? m : kMaxEntries;
}

// Position of the entry with this key digest, or -(insert position) - 1.
int findDigest(const uint8_t digest[16]) {
  int lo = 0, hi = g_count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = std::memcmp(digest, g_entries[mid]->keyDigest, 16);
    if (c == 0) return mid;
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  // The extra 1 keeps "insert at 0" apart from "found at 0": position 0 gives -1, position 3 gives
  // -4. The caller gets the position back as -at - 1.
  return -lo - 1;
}

void keyDigest(const char* key, uint8_t out[16]) { md5Parts(out, {text(key)}); }

// Leaves the table alone: the caller has to close the gap or reset the count, or a dangling
// pointer stays in it.
void freeEntry(DravoAuthEntry* e) {
  dravo_auth_data_clear(e);
  std::free(e);
}

// ---- Digest header parameters ----

// Offset of name (case ignored) within value[0, n), from `from` on; -1 when absent.
int findName(const char* value, int n, const char* name, int from = 0) {
  if (from >= n) return -1;
  // The search sees only the rest of the value, so its hit is shifted back: from 10 and a hit at 4
  // give 14.
  int at = dravo_util_strcasenstr(value + from, n - from, name, -1);
  return at < 0 ? -1 : at + from;
}

// A quoted parameter: 1 found (out, length), 0 absent, -1 not closed or too long.
int quoted(const char* value, int n, int at, int nameLength, const char** out, int* length, int limit) {
  // A -1 of findName comes straight in here, which makes a missing parameter a 0 and not an error.
  if (at < 0) return 0;
  // nameLength counts the equals sign and the opening quote, so start is the first character of
  // the value.
  int start = at + nameLength;
  int end = start;
  while (end < n && value[end] != '"') ++end;
  if (end >= n) return -1;
  // A limit of 0 means that the length is not limited.
  if (limit && end - start > limit) return -1;
  *out = value + start;
  *length = end - start;
  return 1;
}

// The pointers lead into the header value and end by their length, not by a zero; they hold only
// as long as the header does. The empty defaults let a missing parameter be hashed as no bytes,
// while a null uri tells that none was sent.
struct DigestParams {
  const char* uri = nullptr;
  int uriLength = 0;
  const char* user = nullptr;
  int userLength = 0;
  const char* realm = nullptr;
  int realmLength = 0;
  const char* cnonce = "";
  int cnonceLength = 0;
  const char* nonce = "";
  int nonceLength = 0;
  const char* response = "";
  int responseLength = 0;
  const char* nc = "";
  int ncLength = 0;
};

// Username and realm have to be there (result 1); the other parameters may be absent and fail only
// when they are not closed.
int parseDigest(const char* v, int n, DigestParams* p) {
  int r;
  if ((r = quoted(v, n, findName(v, n, "uri=\""), 5, &p->uri, &p->uriLength, 0)) < 0) return -1;
  if (quoted(v, n, findName(v, n, "username=\""), 10, &p->user, &p->userLength, DRAVO_AUTH_TEXT - 1) != 1) return -1;
  if (quoted(v, n, findName(v, n, "realm=\""), 7, &p->realm, &p->realmLength, DRAVO_AUTH_TEXT - 1) != 1) return -1;
  if (quoted(v, n, findName(v, n, "cnonce=\""), 8, &p->cnonce, &p->cnonceLength, 0) < 0) return -1;
  // The first nonce=" that is not the tail of cnonce=".
  int at = -1;
  // In cnonce="a",nonce="b" the first hit is at 1, behind a c, so the search goes on from 2 and
  // stops at 11. Without any hit at is -1, which quoted takes as absent.
  for (int from = 0; (at = findName(v, n, "nonce=\"", from)) >= 0; from = at + 1)
    if (at == 0 || (v[at - 1] != 'c' && v[at - 1] != 'C')) break;
  if (quoted(v, n, at, 7, &p->nonce, &p->nonceLength, 0) < 0) return -1;
  if (quoted(v, n, findName(v, n, "response=\""), 10, &p->response, &p->responseLength, 0) < 0) return -1;
  int nc = findName(v, n, "nc=");
  if (nc >= 0) {
    // The count comes bare (nc=00000001) or in quotes; only its hexadecimal digits are taken in
    // either case.
    int i = nc + 3;
    if (i < n && v[i] == '"') ++i;
    // strchr also finds the terminating zero of its set, hence the second test of v[i] in the
    // loop.
    p->nc = v + i;
    while (i < n && std::strchr("0123456789abcdefABCDEF", v[i]) && v[i]) ++i;
    p->ncLength = static_cast<int>(v + i - p->nc);
  }
  return 0;
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 0 fresh, 1 stale, -1 not a nonce of this server (or issued later than now).
int checkNonce(const char* nonce, int length) {
  const uint8_t* secret = dravo_auth_nonce_secret();
  if (!secret || length != kNonceLength) return -1;
  // strtoul would also accept blanks or a sign, so the eight digits of the time are checked before
  // it reads them.
  for (int i = 0; i < 8; ++i)
    if (!hexDigit(nonce[i])) return -1;
  uint8_t digest[16];
  // The check is computed again from the head and the secret, so issued nonces need not be stored.
  // A change in the head, time included, no longer fits the check.
  md5Parts(digest, {{nonce, kNonceHead}, {secret, DRAVO_NONCE_SECRET}});
  char check[33];
  dravo_util_hex_encode(digest, 16, check);
  if (strncasecmp(check, nonce + kNonceHead, kNonceCheck) != 0) return -1;
  char head[9];
  std::memcpy(head, nonce, 8);
  head[8] = 0;
  uint32_t issued = static_cast<uint32_t>(std::strtoul(head, nullptr, 16));
  uint32_t now = static_cast<uint32_t>(dravo_sys_get_current_monotonous_time());
  // Must come before the subtraction, which is unsigned: issued 101 at time 100 would give an age
  // of 4294967295 and pass for stale.
  if (issued > now) return -1;
  // An age of exactly DRAVO_NONCE_AGE is still fresh.
  return now - issued > DRAVO_NONCE_AGE ? 1 : 0;
}

// The stored HA1 of realm and user through the binding: 0 and the 16 bytes,
// or the failing code.
int storedHa1(const char* realm, const char* user, const char* password, uint8_t ha1[16]) {
  // Both callers test that the digest callback is set before they get here. A callback that
  // succeeds without writing a digest leaves this text empty and ends in DRAVO_ERR_DIGEST.
  char digest[64] = "";
  // Preset so that a refusal without a code of its own counts as denied access; a refusal that
  // sets 0 is mapped the same way, since 0 would read as success.
  int error = DRAVO_ERR_ACCESS;
  DravoAuthRecord record{realm, user};
  if (dravo_callbacks.digest(&record, password, digest, &error) < 0) return error ? error : DRAVO_ERR_ACCESS;
  int count = 0;
  if (std::strlen(digest) != 32 || dravo_util_hex_decode(digest, 32, ha1, 16, &count) != 0 || count != 16)
    return DRAVO_ERR_DIGEST;
  return 0;
}

// Compares HA1 values, not passwords: the binding delivers the stored one, the other is computed
// from the name and password sent. Expects realm, user and password to hold empty texts on entry.
int checkBasic(const char* v, int n, char* realm, char* user, char* password, int* code) {
  // With Digest configured a Basic header is refused before it is decoded, even if its password is
  // right.
  if (dravo_global_options.loginMethod == DRAVO_LOGIN_DIGEST) {
    *code = DRAVO_ERR_AUTH_MALFORMED;
    return -1;
  }
  uint8_t decoded[kBasicRoom + 1];
  size_t size = kBasicRoom;
  if (dravo_base64_decode(v, static_cast<size_t>(n), decoded, &size) != 0) {
    *code = DRAVO_ERR_AUTH_MALFORMED;
    return -1;
  }
  // A NUL would cut the name or password short: "admin\0x" is not admin.
  if (std::memchr(decoded, 0, size)) {
    *code = DRAVO_ERR_AUTH_MALFORMED;
    return -1;
  }
  decoded[size] = 0;
  const char* d = reinterpret_cast<const char*>(decoded);
  // The first colon separates, so a password may contain more of them: "admin:a:b" has size 9 and
  // gives ul 5 and pl 3, the password "a:b". Without a colon the whole text is the name.
  const char* sep = static_cast<const char*>(std::memchr(d, ':', size));
  size_t ul = sep ? static_cast<size_t>(sep - d) : size;
  size_t pl = sep ? size - ul - 1 : 0;
  // A name or password that is too long is left out, not cut, and the empty text of the caller
  // stays; a cut name could be that of another user.
  if (ul < DRAVO_AUTH_TEXT) copyText(user, d, ul);
  if (sep && pl < DRAVO_AUTH_TEXT) copyText(password, sep + 1, pl);
  // A Basic header carries no realm, so the configured one goes into the HA1.
  const char* r = dravo_global_options.realm ? dravo_global_options.realm : "";
  copyText(realm, r, std::strlen(r));
  uint8_t stored[16], mine[16];
  if ((*code = storedHa1(realm, user, password, stored)) != 0) return -1;
  dravo_auth_ha1(user, realm, password, mine);
  *code = std::memcmp(stored, mine, 16) == 0 ? 0 : DRAVO_ERR_ACCESS;
  return *code ? -1 : 0;
}

int checkDigest(const char* v, int n, const char* method, const char* url, char* realm, char* user, char* password,
                int* code, char* stale) {
  DigestParams p;
  // A NUL in the name or realm would cut it short, as in Basic.
  if (parseDigest(v, n, &p) != 0 || std::memchr(p.user, 0, static_cast<size_t>(p.userLength)) ||
      std::memchr(p.realm, 0, static_cast<size_t>(p.realmLength))) {
    *code = DRAVO_ERR_AUTH_MALFORMED;
    return -1;
  }
  // The uri ends at its closing quote, which the comparison takes as an end.
  if (p.uri) {
    // The response is computed over the uri in the header, not over the url of the request, so the
    // two have to agree for the answer to count for this request.
    if (dravo_util_url_compare(p.uri, url, 0) != 0) {
      *code = DRAVO_ERR_ACCESS;
      return -1;
    }
  }
  // parseDigest has limited both lengths to DRAVO_AUTH_TEXT - 1, so nothing is cut here.
  copyText(user, p.user, static_cast<size_t>(p.userLength));
  copyText(realm, p.realm, static_cast<size_t>(p.realmLength));
  // A stale nonce (1) goes on to the response check; only a foreign one ends here, before the
  // binding is asked.
  int nonce = checkNonce(p.nonce, p.nonceLength);
  if (nonce < 0) {
    *code = DRAVO_ERR_AUTH_NEEDED;
    return -1;
  }
  uint8_t ha1[16];
  // Digest does not send the password, so the binding gets null for it and has to deliver the HA1
  // from the realm and name alone.
  if ((*code = storedHa1(realm, user, nullptr, ha1)) != 0) return -1;
  char ha1Hex[33], ha2Hex[33], expected[33];
  dravo_util_hex_encode(ha1, 16, ha1Hex);
  uint8_t d[16];
  // HA2 is the MD5 of method:uri, with the uri as the browser wrote it.
  md5Parts(d, {text(method), colon(), {p.uri ? p.uri : "", static_cast<size_t>(p.uriLength)}});
  dravo_util_hex_encode(d, 16, ha2Hex);
  // The expected response is the MD5 of HA1:nonce:nc:cnonce:auth:HA2, with both hashes as
  // hexadecimal text. The "auth" is fixed here and not read from the header.
  md5Parts(d, {{ha1Hex, 32}, colon(), {p.nonce, static_cast<size_t>(p.nonceLength)}, colon(),
               {p.nc, static_cast<size_t>(p.ncLength)}, colon(), {p.cnonce, static_cast<size_t>(p.cnonceLength)},
               {":auth:", 6}, {ha2Hex, 32}});
  dravo_util_hex_encode(d, 16, expected);
  // The length comes first: the response is not zero-terminated, and a shorter one would let the
  // comparison read on into the header.
  if (p.responseLength != 32 || strncasecmp(expected, p.response, 32) != 0) {
    *code = DRAVO_ERR_ACCESS;
    return -1;
  }
  // Only a right answer over an old nonce is stale: the browser may then
  // repeat it over the new nonce without asking its user again.
  if (nonce == 1) std::snprintf(stale, DRAVO_STALE_TEXT, ", stale=\"true\"");
  // Handed on as the credential of a session this request may open.
  copyText(password, ha1Hex, 32);
  *code = nonce == 1 ? DRAVO_ERR_AUTH_NEEDED : 0;
  return *code ? -1 : 0;
}

}  // namespace

// HA1 is the MD5 of user:realm:password. None of the three may be null, as their lengths are
// taken.
void dravo_auth_ha1(const char* user, const char* realm, const char* password, uint8_t out[16]) {
  md5Parts(out, {text(user), colon(), text(realm), colon(), text(password)});
}

// A new secret makes the nonces issued under the former one invalid. If no random data can be had,
// the secret counts as missing and checkNonce refuses all nonces.
int dravo_auth_initialize() {
  g_nonceCounter = 0;
  g_secretReady = dravo_sys_get_random_data(g_secret, DRAVO_NONCE_SECRET, 0, 0) == 0;
  if (!g_secretReady) std::memset(g_secret, 0, sizeof g_secret);
  dravo_auth_clear();
  return g_secretReady ? 0 : -1;
}

void dravo_auth_clear() {
  for (int i = 0; i < g_count; ++i) freeEntry(g_entries[i]);
  g_count = 0;
}

void dravo_auth_free() {
  dravo_auth_clear();
  std::memset(g_secret, 0, sizeof g_secret);
  g_secretReady = false;
}

const uint8_t* dravo_auth_nonce_secret() { return g_secretReady ? g_secret : nullptr; }

// The first number after dravo_auth_initialize is 1; after 65535 comes 0.
uint16_t dravo_auth_next_nonce_counter() { return ++g_nonceCounter; }

// NTLM and Negotiate headers are not evaluated: each is refused with DRAVO_ERR_AUTH_NEEDED,
// whereas an unknown scheme gets DRAVO_ERR_AUTH_MALFORMED.
int dravo_auth_verify_spnego_auth_header(int* code) {
  *code = DRAVO_ERR_AUTH_NEEDED;
  return -1;
}

int dravo_auth_verify_auth_header(DravoConnection*, const char* value, int length, const char* method,
                                  const char* url, char* realm, char* user, char* password, int* code, char* stale) {
  // Basic and Digest both compare with the HA1 this callback delivers, so without it neither can
  // be checked.
  if (!dravo_callbacks.digest) {
    *code = DRAVO_ERR_NO_DIGEST;
    return -1;
  }
  if (length < 0 || length + 2 > DRAVO_AUTH_VALUE_MAX) {
    *code = DRAVO_ERR_AUTH_MALFORMED;
    return -1;
  }
  while (length > 0 && value[0] == ' ') ++value, --length;
  // The scheme is matched with its blank and without regard to case; what follows the blank goes
  // to the checker.
  if (length >= 6 && strncasecmp(value, "Basic ", 6) == 0)
    return checkBasic(value + 6, length - 6, realm, user, password, code);
  if (length >= 7 && strncasecmp(value, "Digest ", 7) == 0)
    return checkDigest(value + 7, length - 7, method, url, realm, user, password, code, stale);
  if ((length >= 5 && strncasecmp(value, "NTLM ", 5) == 0) || (length >= 10 && strncasecmp(value, "Negotiate ", 10) == 0))
    return dravo_auth_verify_spnego_auth_header(code);
  *code = DRAVO_ERR_AUTH_MALFORMED;
  return -1;
}

// Authenticates first and then asks the access callback. Returns 1 with no answer when the request
// may go on, 0 with the response to send in answer. On 1 the three texts may still be empty, as
// for a request without a login.
int dravo_auth_verify_access(DravoConnection* c, const char* authorization, int length, const char* method,
                             const char* url, int tls, int head, char* realm, char* user, char* password,
                             DravoBuffer** answer) {
  // The checkers do not write all three texts on each path, so they have to start empty.
  realm[0] = user[0] = password[0] = 0;
  *answer = nullptr;
  int keepAlive = c ? c->keepAlive : 0;
  bool authenticated = false;
  if (c && c->authOverrideCb) {
    // Nothing in this system installs an override.
    authenticated = c->authOverrideCb(c->user) != 0;
  } else if (authorization) {
    int code = 0;
    char stale[DRAVO_STALE_TEXT] = "";
    if (dravo_auth_verify_auth_header(c, authorization, length, method, url, realm, user, password, &code,
                                      stale) != 0) {
      // The name of a failed login may already be copied; it must not reach the caller as if it
      // were valid.
      realm[0] = user[0] = password[0] = 0;
      *answer = dravo_auth_generate_401_response(keepAlive, stale, head);
      return 0;
    }
    authenticated = true;
  } else {
    // Without a header only the methods none and form let the request go on, unauthenticated; the
    // others answer 401 so that the browser asks for a login.
    int m = dravo_global_options.loginMethod;
    if (m != DRAVO_LOGIN_NONE && m != DRAVO_LOGIN_FORM) {
      *answer = dravo_auth_generate_401_response(keepAlive, "", head);
      return 0;
    }
  }
  if (dravo_callbacks.access) {
    int error = 0;
    // Null realm and user tell the callback that nobody is authenticated.
    if (!dravo_callbacks.access(method, url, tls, authenticated ? realm : nullptr, authenticated ? user : nullptr,
                                &error)) {
      // The code of the callback selects the response: 401 makes the browser ask for a login, 403
      // refuses without asking.
      if (error == DRAVO_ERR_AUTH_NEEDED) {
        *answer = dravo_auth_generate_401_response(keepAlive, "", head);
      } else if (error == DRAVO_ERR_ACCESS) {
        *answer = dravo_engine_not_available_err(url, 403, "Forbidden via access check callback", keepAlive, head);
      } else {
        char reason[64];
        std::snprintf(reason, sizeof reason, "Forbidden (code %d)", error);
        *answer = dravo_engine_not_available_err(url, 403, reason, keepAlive, head);
      }
      return 0;
    }
  }
  return 1;
}

// ---- Credential table ----

DravoAuthEntry* dravo_auth_find_auth_data(const char* key) {
  if (!key) return nullptr;
  uint8_t d[16];
  // The table holds only the MD5 of a key, not its text. The entry found stays property of the
  // table, and its lastUse is not renewed here.
  keyDigest(key, d);
  int at = findDigest(d);
  return at >= 0 ? g_entries[at] : nullptr;
}

// An entry that exists is returned as it is, and the user and realm given are ignored. Null means
// a null key, a full table or no memory; no older entry is pushed out.
DravoAuthEntry* dravo_auth_insert_auth_data(const char* key, const char* user, const char* realm) {
  if (!key) return nullptr;
  uint8_t d[16];
  keyDigest(key, d);
  int at = findDigest(d);
  if (at >= 0) return g_entries[at];
  if (g_count >= maxEntries()) {
    dravo_log_error("Maximum number of active authenticated clients (auth, %d) exceeded, wait a few seconds and try "
                    "again", maxEntries());
    return nullptr;
  }
  // Zeroed memory leaves the password null and hasHa1 at 0 until dravo_auth_fill_authdata sets
  // them.
  auto* e = static_cast<DravoAuthEntry*>(std::calloc(1, sizeof(DravoAuthEntry)));
  if (!e) return nullptr;
  std::memcpy(e->keyDigest, d, 16);
  e->lastUse = dravo_sys_get_current_monotonous_time();
  e->user = dravo_strdup(user ? user : "");
  e->realm = dravo_strdup(realm ? realm : "");
  // With 5 entries and at = -3 the position is 2: the entries 2 to 4 move to 3 to 5, and the order
  // by digest is kept.
  int pos = -at - 1;
  std::memmove(&g_entries[pos + 1], &g_entries[pos], static_cast<size_t>(g_count - pos) * sizeof g_entries[0]);
  g_entries[pos] = e;
  ++g_count;
  return e;
}

// Pointers to the entry got from a find or insert are invalid afterwards. A key without an entry
// changes nothing.
void dravo_auth_remove_auth_data(const char* key) {
  if (!key) return;
  uint8_t d[16];
  keyDigest(key, d);
  int at = findDigest(d);
  if (at < 0) return;
  freeEntry(g_entries[at]);
  // Closes the gap: with 5 entries and at = 1 the 3 pointers behind it move down by one.
  std::memmove(&g_entries[at], &g_entries[at + 1], static_cast<size_t>(g_count - at - 1) * sizeof g_entries[0]);
  --g_count;
}

// Keeps keyDigest and lastUse, so an entry in the table can still be found by its key but has no
// user.
void dravo_auth_data_clear(DravoAuthEntry* e) {
  if (!e) return;
  std::free(e->realm);
  std::free(e->user);
  std::free(e->password);
  e->realm = e->user = e->password = nullptr;
  std::memset(e->ha1, 0, sizeof e->ha1);
  e->hasHa1 = 0;
}

// With digest set the credential is the 16 bytes of an HA1, otherwise the password as text.
void dravo_auth_fill_authdata(int digest, const char* realm, const char* user, const void* credential,
                              DravoAuthEntry* e) {
  if (!e) return;
  // The old texts are freed before the new ones are copied, so realm and user must not point into
  // this same entry.
  std::free(e->realm);
  std::free(e->user);
  e->realm = dravo_strdup(realm ? realm : "");
  e->user = dravo_strdup(user ? user : "");
  if (digest) {
    if (credential) {
      std::memcpy(e->ha1, credential, 16);
      e->hasHa1 = 1;
    }
    return;
  }
  std::free(e->password);
  e->password = credential ? dravo_strdup(static_cast<const char*>(credential)) : nullptr;
  // The HA1 is kept beside the password, but only a named user with a realm and a password yields
  // one.
  if (user && user[0] && realm && credential) {
    dravo_auth_ha1(user, realm, static_cast<const char*>(credential), e->ha1);
    e->hasHa1 = 1;
  }
}

// Moves the kept entries forward in place, which preserves their order for findDigest.
void dravo_auth_expire_auth_data(uint64_t now, uint64_t timeout) {
  int kept = 0;
  for (int i = 0; i < g_count; ++i) {
    // Written as a sum because now - lastUse would wrap for an entry used later than now. With
    // lastUse 100 and timeout 30 an entry stays at 130 and goes at 131.
    if (g_entries[i]->lastUse + timeout < now) freeEntry(g_entries[i]);
    else g_entries[kept++] = g_entries[i];
  }
  g_count = kept;
}

int dravo_auth_entry_count() { return g_count; }

// ---- RSA ciphers ----

int dravo_auth_rsa_decrypt(const char* hex, char* out, int outSize) {
  const DravoRsaKey* key = dravo_global_options.rsa;
  if (!key || !hex || !out || outSize <= 0) return -1;
  size_t k = dravo_rsa_bn_size(key->N);
  size_t hl = std::strlen(hex);
  // Two digits make a byte: a 1024-bit key has k = 128 and takes up to 256 digits.
  if (k == 0 || hl == 0 || hl > 2 * k) return -1;
  uint8_t in[512], block[512];
  if (k > sizeof block) return -1;
  int count = 0;
  if (dravo_util_hex_decode(hex, static_cast<int>(hl), in, static_cast<int>(sizeof in), &count) != 0) return -1;
  size_t size = sizeof block;
  if (dravo_rsa_exptmod(key, 1, in, static_cast<size_t>(count), block, &size) != 0) return -1;
  // The block is a 0, the type (1 or 2), padding without zeros, a 0 and then the message. Another
  // start means a wrong key or a damaged cipher.
  if (block[0] != 0 || (block[1] != 1 && block[1] != 2)) return -1;
  size_t i = 2;
  while (i < size && block[i] != 0) ++i;
  if (i >= size) return -1;
  // With a block of 128 bytes and the separator at 120, the 7 bytes from 121 on are the message.
  size_t m = size - i - 1;
  // A message of exactly outSize is refused too, as the terminating zero needs a byte.
  if (m >= static_cast<size_t>(outSize)) return -1;
  std::memcpy(out, block + i + 1, m);
  out[m] = 0;
  return static_cast<int>(m);
}

// Builds the block that dravo_auth_rsa_decrypt takes apart and returns the number of hexadecimal
// digits, or -1.
int dravo_auth_rsa_encrypt(const char* plain, const DravoRsaKey* key, char* out, int outSize) {
  if (!key || !plain || !out) return -1;
  size_t k = dravo_rsa_bn_size(key->N);
  size_t m = std::strlen(plain);
  uint8_t block[512], cipher[512];
  // The 16 bytes kept free leave at least 13 of padding. With k = 128 the text may have 112 bytes,
  // and out needs 257.
  if (k == 0 || k > sizeof block || m + 16 > k || static_cast<size_t>(outSize) < 2 * k + 1) return -1;
  // The 3 are the leading 0, the type and the separator: k = 128 and m = 10 give 115 of padding,
  // the separator at 117 and the text from 118 to 127.
  size_t pad = k - m - 3;
  block[0] = 0;
  block[1] = 2;
  // A zero among these bytes would end the padding early for the decrypting side.
  if (dravo_sys_get_random_data(block + 2, static_cast<int>(pad), 0, 1) != 0) return -1;
  block[2 + pad] = 0;
  std::memcpy(block + 3 + pad, plain, m);
  size_t size = sizeof cipher;
  if (dravo_rsa_exptmod(key, 0, block, k, cipher, &size) != 0) return -1;
  dravo_util_hex_encode(cipher, static_cast<int>(size), out);
  return static_cast<int>(2 * size);
}

// ---- Credential operations of a session ----

DravoAuthEntry* dravo_engine_session_get_user_data(DravoSession* s) {
  if (!s) return nullptr;
  DravoAuthEntry* e = dravo_auth_find_auth_data(s->key);
  // An entry with an empty user exists but does not count as logged in.
  return e && e->user && e->user[0] ? e : nullptr;
}

namespace {
// Tells the binding who is logged in now; a null user means nobody. The record points into the
// table entry and is passed only if that entry already has a user. Without a callback the result
// is 0, success.
int userInfo(DravoSession* s, const char* user) {
  if (!dravo_callbacks.userInfo) return 0;
  DravoUserInfoContext ctx{DRAVO_CTX_USER_INFO, s, user};
  DravoAuthEntry* e = user ? dravo_engine_session_get_user_data(s) : nullptr;
  DravoAuthRecord record{e ? e->realm : nullptr, e ? e->user : nullptr};
  return dravo_callbacks.userInfo(&ctx, e ? &record : nullptr);
}

// MD5 of the texts joined by ":" against a hexadecimal digest.
bool digestMatches(const char* hex, std::initializer_list<const char*> texts) {
  DravoMd5State st;
  dravo_md5_init(&st);
  bool first = true;
  for (const char* t : texts) {
    // The colon goes before each text but the first, so id, key and password are hashed as
    // id:key:password.
    if (!first) dravo_md5_process(&st, reinterpret_cast<const uint8_t*>(":"), 1);
    dravo_md5_process(&st, reinterpret_cast<const uint8_t*>(t), static_cast<long>(std::strlen(t)));
    first = false;
  }
  uint8_t mine[16], sent[16];
  dravo_md5_done(&st, mine);
  int count = 0;
  if (!hex || dravo_util_hex_decode(hex, static_cast<int>(std::strlen(hex)), sent, 16, &count) != 0 || count != 16)
    return false;
  return std::memcmp(mine, sent, 16) == 0;
}
}  // namespace

// Only the form method checks a name and password here; with the others the entry stays cleared
// and the binding is told of no user.
int dravo_engine_session_login(DravoSession* s, const char* user, const char* cipher, const char* digest,
                               DravoAuthEntry* e, int* code) {
  *code = 0;
  // Cleared before any check, so a login refused by one of them leaves no former user in the
  // entry.
  dravo_auth_data_clear(e);
  if (dravo_global_options.loginMethod == DRAVO_LOGIN_FORM) {
    if (!dravo_callbacks.digest) {
      *code = DRAVO_ERR_NO_DIGEST;
      return -1;
    }
    if (!user || !cipher || !digest) {
      *code = DRAVO_ERR_FORM_LOGIN;
      return -1;
    }
    char password[kCipherRoom];
    if (dravo_auth_rsa_decrypt(cipher, password, sizeof password) < 0) {
      *code = DRAVO_ERR_RSA;
      return -1;
    }
    // The digest covers the id and key of the session, so a cipher and digest taken from another
    // session do not match. It includes the password, which is why decryption comes first.
    if (!digestMatches(digest, {s->id, s->key, password})) {
      *code = DRAVO_ERR_DIGEST;
      return -1;
    }
    const char* realm = dravo_global_options.realm ? dravo_global_options.realm : "";
    uint8_t stored[16], mine[16];
    if ((*code = storedHa1(realm, user, password, stored)) != 0) return -1;
    dravo_auth_ha1(user, realm, password, mine);
    if (std::memcmp(stored, mine, 16) != 0) {
      *code = DRAVO_ERR_ACCESS;
      return -1;
    }
    // Reached only after the HA1 values agree; the 0 stores the password as text along with its
    // HA1.
    dravo_auth_fill_authdata(0, realm, user, password, e);
  }
  *code = userInfo(s, e && e->user && e->user[0] ? e->user : nullptr);
  return *code ? -1 : 0;
}

int dravo_engine_session_change_password(DravoSession* s, const char* user, const char* oldCipher,
                                         const char* newCipher, const char* digest, int* code) {
  if (!user || !oldCipher || !newCipher || !digest) {
    *code = DRAVO_ERR_FORM_LOGIN;
    return -1;
  }
  if (!dravo_callbacks.changePassword) {
    *code = DRAVO_ERR_NO_PASSWORD_CHANGE;
    return -1;
  }
  char oldPassword[kCipherRoom], newPassword[kCipherRoom];
  // The plain passwords serve only the digest check below; the callback is handed the two ciphers.
  if (dravo_auth_rsa_decrypt(oldCipher, oldPassword, sizeof oldPassword) < 0 ||
      dravo_auth_rsa_decrypt(newCipher, newPassword, sizeof newPassword) < 0) {
    *code = DRAVO_ERR_RSA;
    return -1;
  }
  if (!digestMatches(digest, {s->id, s->key, oldPassword, newPassword})) {
    *code = DRAVO_ERR_DIGEST;
    return -1;
  }
  *code = 0;
  // Whether the old password is right is not checked here; the callback reports its verdict in
  // code, where 0 is success.
  dravo_callbacks.changePassword(user, oldCipher, newCipher, code);
  return *code ? -1 : 0;
}

int dravo_engine_session_logout(DravoSession* s, int* code) {
  // Removed before the binding is told, so the callback no longer finds an entry for this session.
  // The session itself must not be null.
  dravo_auth_remove_auth_data(s->key);
  *code = userInfo(s, nullptr);
  return *code ? -1 : 0;
}
