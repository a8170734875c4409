// Sessions of the web server: creation, the X-Dravo check, deletion and the
// expiry pass.
#include "webhmi/server/dravo_session.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/dravo_md5.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_users.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_lock.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_remote.h"
#include "webhmi/server/dravo_subscription.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Keeps the table of browser sessions and decides which request belongs to which session. Creation
// stores the key and, with HTTP authentication, the credentials; later requests prove knowledge of
// the key by a digest and carry a cnonce that is accepted once. Sessions end by index, by the
// expiry pass or at teardown, and these ways meet in deleteAt, which releases what the session
// owns. A read-write lock covers the table: creation and removal take it for writing, header
// checks for reading.
constexpr int kKeyRoom = 512;       // a decrypted session key: at most 511 characters
constexpr int kMaxSessions = 256;
constexpr uint64_t kCnonceAhead = 65536;
constexpr int kParamRoom = DRAVO_XDRAVO_ROOM;

// Kept in ascending order of id, which findIndex needs: creation appends under a rising counter
// and deletion closes the gap.
DravoSession* g_table[kMaxSessions];
int g_count;
int g_max;
uint32_t g_counter = 1;
// Must not be held when calling deleteAt, which takes it for reading and then for writing.
pthread_rwlock_t g_lock;
// Survives a repeated initialize, so that a live lock is not initialised twice.
bool g_lockReady;

void lockRead() { dravo_lock_rw_lock_read(&g_lock); }
void unlockRead() { dravo_lock_rw_unlock_read(&g_lock); }
void lockWrite() { dravo_lock_rw_lock_write(&g_lock); }
void unlockWrite() { dravo_lock_rw_unlock_write(&g_lock); }

bool httpAuthentication() {
  int m = dravo_global_options.loginMethod;
  return m >= DRAVO_LOGIN_HTTP && m <= 4;
}

// Turns the requested timeout into 1 up to the configured limit. With a limit of 600, "30" gives
// 30, "900" gives 600, "0" or "abc" gives 1, and no text gives 600.
uint32_t timeoutOf(const char* text) {
  uint32_t limit = static_cast<uint32_t>(dravo_global_options.sessionTimeoutLimit);
  if (!text) return limit;
  long v = std::strtol(text, nullptr, 10);
  if (v <= 0) return 1;
  return static_cast<uint64_t>(v) > limit ? limit : static_cast<uint32_t>(v);
}

// A cnonce: decimal digits that fit 64 bits.
bool cnonceValue(const char* text, uint64_t* value) {
  if (!text[0]) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned d = static_cast<unsigned>(*p - '0');
    // Tests before multiplying, so v never wraps. For 18446744073709551615 the last step compares
    // 1844674407370955161 with the same bound and passes; a final 6 lowers the bound by one and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

// Accepts a cnonce once: ahead of the highest by less than 65,536, or one of
// the 8 below it not seen yet.
bool acceptCnonce(DravoSession* s, uint64_t cnonce) {
  // The first cnonce sets the starting point, whatever its value.
  if (!s->haveCnonce) {
    s->haveCnonce = 1;
    s->highestCnonce = cnonce;
    s->cnonceSeen = 1;
    return true;
  }
  if (cnonce > s->highestCnonce) {
    uint64_t d = cnonce - s->highestCnonce;
    if (d >= kCnonceAhead) return false;
    // Bit n of cnonceSeen stands for highestCnonce - n. With a window of 8, going from 100 to 103
    // shifts the mask 1 to 8 and then sets bit 0, giving 9. A jump of the window or more forgets
    // the older ones.
    s->cnonceSeen = d >= DRAVO_CNONCE_WINDOW ? 0 : static_cast<uint8_t>(s->cnonceSeen << d);
    s->cnonceSeen |= 1;
    s->highestCnonce = cnonce;
    return true;
  }
  uint64_t below = s->highestCnonce - cnonce;
  // A repeat of the highest is refused here, as is one too old for the mask to tell. With highest
  // 103 and mask 9, 101 tests bit 2 and passes, while 100 tests bit 3 and is refused as seen.
  if (below == 0 || below >= DRAVO_CNONCE_WINDOW) return false;
  uint8_t bit = static_cast<uint8_t>(1u << below);
  if (s->cnonceSeen & bit) return false;
  s->cnonceSeen |= bit;
  return true;
}

void freeRecord(DravoSession* s) {
  dravo_lock_mutex_destroy(&s->queueMutex);
  dravo_lock_mutex_destroy(&s->contentMutex);
  std::free(s->key);
  std::free(s);
}

// Binary search over the ids; -1 when the id is unknown or the table is empty. An index holds only
// until the table next changes.
int findIndex(const char* id) {
  int lo = 0, hi = g_count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = dravo_engine_session_compare_str(id, g_table[mid]->id);
    if (c == 0) return mid;
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return -1;
}

// The JSON error answer of code on a parked long poll's connection.
void answerParked(DravoSession* s, int code) {
  // Taken aside before the fields are cleared. With both cleared first, the session no longer
  // counts as parked by the time the error is sent.
  DravoConnection* c = s->parkedConnection;
  dravo_buffer_return(s->parked);
  s->parked = nullptr;
  s->parkedConnection = nullptr;
  if (!c) return;
  c->longPoll = 0;
  DravoBuffer* answer = nullptr;
  if (dravo_engine_construct_json_error_response(&answer, c->keepAlive, code) == 0) dravo_comm_send(c, answer);
  // The connection may meanwhile serve another session, whose link must stay.
  if (c->session == s) c->session = nullptr;
}

// Removes a session in two steps: subscriptions are unsubscribed under the read lock, then
// everything is released under the write lock. The record is freed last because the steps before
// it still use its key, queue and connections.
void deleteAt(int index) {
  DravoSession* s = g_table[index];
  lockRead();
  int code = 0;
  for (DravoSubscription* sub = s->subHead; sub; sub = sub->next) dravo_engine_subscription_frame_unsubscribe_all(sub, &code);
  unlockRead();
  lockWrite();
  // Credentials are found by the session key, so this has to come before freeRecord.
  dravo_auth_remove_auth_data(s->key);
  for (DravoSubscription* sub = s->subHead; sub;) {
    DravoSubscription* next = sub->next;
    dravo_engine_subscription_frame_free(sub);
    sub = next;
  }
  s->subHead = s->subTail = nullptr;
  s->subCount = 0;
  dravo_engine_session_clear_notification_queue(s, nullptr);
  dravo_engine_remote_sessions_drop(s);
  // A browser still waiting is told its session ended.
  if (s->parked || s->parkedConnection) answerParked(s, DRAVO_ERR_ABORTED);
  dravo_connection_reset_session(s);
  // The position is looked up again, since the table may have changed between the two locks.
  int at = -1;
  for (int i = 0; i < g_count; ++i)
    if (g_table[i] == s) at = i;
  if (at >= 0) {
    // Deleting index 1 of 4 moves 4 - 1 - 1 = 2 pointers down.
    std::memmove(&g_table[at], &g_table[at + 1], static_cast<size_t>(g_count - at - 1) * sizeof g_table[0]);
    --g_count;
  }
  freeRecord(s);
  unlockWrite();
}

}  // namespace

void dravo_session_lock_read() { lockRead(); }
void dravo_session_unlock_read() { unlockRead(); }

// Copies the quoted value that follows name, which includes the equals sign and opening quote.
// Returns 0 with out empty when the name is absent, the closing quote is missing or the value does
// not fit with its terminator.
int dravo_engine_header_parameter(const char* header, const char* name, char* out, int room) {
  out[0] = 0;
  size_t nl = std::strlen(name);
  for (const char* p = std::strstr(header, name); p; p = std::strstr(p + 1, name)) {
    // Accepts whole names only: a search for sessionid must pass over the same letters inside
    // serversessionid.
    if (p != header && (std::isalnum(static_cast<unsigned char>(p[-1])) || p[-1] == '_')) continue;
    const char* v = p + nl;
    int n = 0;
    while (v[n] && v[n] != '"' && v[n] != '\r' && v[n] != '\n') ++n;
    if (v[n] != '"' || n >= room) return 0;
    std::memcpy(out, v, static_cast<size_t>(n));
    out[n] = 0;
    return 1;
  }
  return 0;
}

int dravo_engine_session_initialize() {
  g_max = dravo_global_options.maxSessions;
  // A limit outside 1 to 256 falls back to 256, the size of g_table.
  if (g_max < 1 || g_max > kMaxSessions) g_max = kMaxSessions;
  g_count = 0;
  g_counter = 1;
  if (!g_lockReady) {
    if (dravo_lock_rw_init(&g_lock) != 0) {
      dravo_log_error("Initializing of session rw mutex failed!");
      return -1;
    }
    g_lockReady = true;
  }
  return 0;
}

// Checks capacity and key, decrypts the key if cipher is set, stores the credentials and then
// appends the record, all under the write lock. On failure it returns -1 with the reason in code
// and session null.
int dravo_engine_session_create(uint64_t now, const char* timeout, const char* key, int cipher, const char* realm,
                                const char* user, const char* password, DravoSession** session, int* code) {
  *session = nullptr;
  *code = 0;
  lockWrite();
  if (g_count >= g_max) *code = DRAVO_ERR_SESSIONS_FULL;
  else if (!key) *code = DRAVO_ERR_ARGUMENTS;
  // key may point into this local array from here on, so the session keeps its own copy.
  char plain[kKeyRoom];
  if (!*code && cipher) {
    if (dravo_auth_rsa_decrypt(key, plain, sizeof plain) < 0) *code = DRAVO_ERR_RSA;
    else key = plain;
  }
  DravoAuthEntry* entry = nullptr;
  if (!*code && httpAuthentication()) {
    entry = dravo_auth_insert_auth_data(key, user, realm);
    if (!entry) {
      *code = DRAVO_ERR_AUTH_FULL;
    } else {
      dravo_auth_data_clear(entry);
      uint8_t ha1[16];
      int count = 0;
      // For digest login, a password of 32 hex digits is passed on as its 16 decoded bytes, marked
      // by the leading 1. Any other password goes on as text.
      if (dravo_global_options.loginMethod == DRAVO_LOGIN_DIGEST && password && std::strlen(password) == 32 &&
          dravo_util_hex_decode(password, 32, ha1, 16, &count) == 0 && count == 16)
        dravo_auth_fill_authdata(1, realm, user, ha1, entry);
      else
        dravo_auth_fill_authdata(0, realm, user, password, entry);
    }
  }
  DravoSession* s = nullptr;
  if (!*code) {
    s = static_cast<DravoSession*>(std::calloc(1, sizeof(DravoSession)));
    if (s) s->key = dravo_strdup(key);
    if (!s || !s->key) {
      std::free(s);
      s = nullptr;
      *code = DRAVO_ERR_MEMORY;
    }
  }
  if (s) {
    // Eight digits with leading zeros make text order equal to number order: 9 gives 00000009, and
    // 10 gives 0000000a, which sorts after it.
    std::snprintf(s->id, sizeof s->id, "%08x", g_counter);
    s->timeout = timeoutOf(timeout);
    // Two clocks are kept: lastRequest follows the server clock, pageActivity the controller's.
    // The expiry pass compares each with its own.
    s->lastRequest = now;
    s->pageActivity = s->currentTime = dravo_controller_now();
    dravo_lock_mutex_initialize(&s->queueMutex);
    dravo_lock_mutex_initialize(&s->contentMutex);
    g_table[g_count++] = s;
    // Skips 0 on wrapping, so 00000000 is not issued as an id.
    if (++g_counter == 0) g_counter = 1;
  }
  unlockWrite();
  if (!s) return -1;
  *session = s;
  // Runs after the write lock is released. Without stored credentials the callback gets a null
  // record.
  if (dravo_callbacks.userInfo) {
    DravoAuthEntry* e = dravo_engine_session_get_user_data(s);
    DravoUserInfoContext ctx{DRAVO_CTX_USER_INFO, s, e ? e->user : nullptr};
    DravoAuthRecord record{e ? e->realm : nullptr, e ? e->user : nullptr};
    dravo_callbacks.userInfo(&ctx, e ? &record : nullptr);
  }
  return 0;
}

int dravo_engine_session_compare_str(const char* a, const char* b) { return std::strncmp(a, b, DRAVO_SESSION_ID); }

// Takes no lock itself, for callers such as dravo_engine_session_get_vrfy that already hold it.
// index may be null; for an unknown id it receives -1.
int dravo_engine_session_get_id_raw(const char* id, DravoSession** session, int* index, int* code) {
  int at = findIndex(id);
  *session = at >= 0 ? g_table[at] : nullptr;
  if (index) *index = at;
  *code = at >= 0 ? 0 : DRAVO_ERR_SESSION_UNKNOWN;
  return at >= 0 ? 0 : -1;
}

int dravo_engine_session_get_id(const char* id, DravoSession** session, int* index, int* code) {
  lockRead();
  int r = dravo_engine_session_get_id_raw(id, session, index, code);
  unlockRead();
  return r;
}

int dravo_engine_session_verify_header(const char* header, DravoSession** session, int* index) {
  *session = nullptr;
  if (!header) return DRAVO_ERR_XDRAVO_MISSING;
  return dravo_engine_session_get_vrfy(dravo_sys_get_current_monotonous_time(), header, session, index);
}

// Returns 0 with the session, or an error code with session null. The checks run from form to
// content: line end and length, the three required parameters, the session, its digest, the cnonce
// and finally the remote server named.
int dravo_engine_session_get_vrfy(uint64_t now, const char* header, DravoSession** session, int* index) {
  *session = nullptr;
  const char* end = static_cast<const char*>(std::memchr(header, '\r', std::strlen(header)));
  // The header must end in CR LF and fit the room including both, so every parameter buffer of
  // that size can hold its value.
  if (!end || end[1] != '\n' || end - header + 2 > DRAVO_XDRAVO_ROOM) return DRAVO_ERR_XDRAVO_MALFORMED;
  char id[kParamRoom], cnonce[kParamRoom], digest[kParamRoom], server[kParamRoom], remote[kParamRoom];
  uint64_t cn = 0;
  if (!dravo_engine_header_parameter(header, "sessionid=\"", id, sizeof id) ||
      !dravo_engine_header_parameter(header, "cnonce=\"", cnonce, sizeof cnonce) ||
      !dravo_engine_header_parameter(header, "digest=\"", digest, sizeof digest) || !cnonceValue(cnonce, &cn))
    return DRAVO_ERR_XDRAVO_MALFORMED;
  lockRead();
  int code = 0;
  DravoSession* s = nullptr;
  if (dravo_engine_session_get_id_raw(id, &s, index, &code) == 0) {
    DravoMd5State st;
    uint8_t mine[16], sent[16];
    // The expected digest is the MD5 of id, key and cnonce joined by colons. The cnonce enters as
    // the text sent, so 7 and 007 hash differently although their values are equal.
    dravo_md5_init(&st);
    dravo_md5_process(&st, reinterpret_cast<const uint8_t*>(s->id), static_cast<long>(std::strlen(s->id)));
    dravo_md5_process(&st, reinterpret_cast<const uint8_t*>(":"), 1);
    dravo_md5_process(&st, reinterpret_cast<const uint8_t*>(s->key), static_cast<long>(std::strlen(s->key)));
    dravo_md5_process(&st, reinterpret_cast<const uint8_t*>(":"), 1);
    dravo_md5_process(&st, reinterpret_cast<const uint8_t*>(cnonce), static_cast<long>(std::strlen(cnonce)));
    dravo_md5_done(&st, mine);
    int count = 0;
    if (dravo_util_hex_decode(digest, static_cast<int>(std::strlen(digest)), sent, 16, &count) != 0 || count != 16 ||
        std::memcmp(mine, sent, 16) != 0) {
      code = DRAVO_ERR_DIGEST;
    } else {
      s->lastRequest = now;
      // Judged only after the digest matches, so a header with a wrong digest cannot advance
      // highestCnonce and block the browser's next numbers.
      if (!acceptCnonce(s, cn)) code = DRAVO_ERR_REPLAY;
    }
    if (!code) {
      // Use of the session also counts as use of its credentials, which postpones their expiry.
      if (DravoAuthEntry* e = dravo_auth_find_auth_data(s->key)) e->lastUse = now;
      if (dravo_engine_header_parameter(header, "servername=\"", server, sizeof server)) {
        // A server that is not defined and enabled cannot be reached.
        int target = dravo_comm_remote_server_find(server);
        if (target < 0) code = DRAVO_ERR_REMOTE_ACCESS;
        else if (dravo_engine_header_parameter(header, "serversessionid=\"", remote, sizeof remote) &&
                 !dravo_engine_find_remote_session(s, target, remote))
          code = DRAVO_ERR_REMOTE_SESSION;
      }
    }
  }
  unlockRead();
  if (!code) *session = s;
  return code;
}

int dravo_engine_session_delete_idx(int index) {
  if (index < 0 || index >= g_count) return -1;
  deleteAt(index);
  return 0;
}

// Walks the table from the end, so a deletion does not shift entries still to be visited. A
// session may have several reasons to end; each is logged, then it is deleted once.
void dravo_engine_session_delete_expired(uint64_t now, void (*teardown)(DravoSession* s)) {
  lockRead();
  for (int i = g_count - 1; i >= 0; --i) {
    // The table may have shrunk while the lock was released for a deletion.
    if (i >= g_count) continue;
    DravoSession* s = g_table[i];
    s->currentTime = dravo_controller_now();
    // A clock set back behind the page's last activity: the inactivity is
    // counted from the change, not from a time still to come.
    if (s->pageActivity > s->currentTime) s->pageActivity = s->currentTime;
    const char* reasons[3];
    int n = 0;
    // If ConnectionTimeOut were 5, a last request at 100 would keep the session through 110 and
    // expire it at 111.
    if (s->lastRequest + 2ull * ConnectionTimeOut < now) reasons[n++] = "Expiring session %s due to connection timeout";
    if (static_cast<uint64_t>(s->pageActivity) + SessionTimeOut < s->currentTime)
      reasons[n++] = "Expiring session %s due to session (inactivity) timeout from webpage's";
    if (s->teardown) reasons[n++] = "Tearing session %s down";
    if (n == 0) continue;
    for (int k = 0; k < n; ++k) {
      // The id is read back as the number it was printed from: 0000000a gives 10.
      dravo_delete_user_login_details(static_cast<uint32_t>(std::strtoul(s->id, nullptr, 16)));
      dravo_log_error(reasons[k], s->id);
    }
    if (teardown) teardown(s);
    // deleteAt needs the write lock, which cannot be had while this thread still reads. The index
    // is then searched anew by id.
    unlockRead();
    dravo_engine_session_delete_idx(findIndex(s->id));
    lockRead();
  }
  unlockRead();
}

void dravo_engine_session_clear() {
  for (int i = g_count - 1; i >= 0; --i) {
    DravoSession* s = g_table[i];
    // The connections are gone by now: the answer is only freed.
    dravo_buffer_return(s->parked);
    // With both fields null, deleteAt sends no answer for this session.
    s->parked = nullptr;
    s->parkedConnection = nullptr;
    deleteAt(i);
  }
}

int dravo_engine_session_free() {
  // Has to precede the destruction of the lock, because deleteAt locks it.
  dravo_engine_session_clear();
  if (!g_lockReady) return 0;
  g_lockReady = false;
  if (dravo_lock_rw_destroy(&g_lock) != 0) {
    dravo_log_error("Destroying of session rw mutex failed!");
    return -1;
  }
  return 0;
}

// Runs the expiry pass once per new clock value and the credentials pass after more than 9 units,
// with its own record of the last times. Credentials are given one session timeout limit here,
// against two in dravo_server_session_tick.
void dravo_engine_idle_tick(uint64_t now) {
  static uint64_t lastPass, lastCredentials;
  if (now != lastPass) {
    lastPass = now;
    dravo_engine_session_delete_expired(now, dravo_engine_session_teardown_cb);
  }
  if (now - lastCredentials > 9) {
    lastCredentials = now;
    dravo_auth_expire_auth_data(now, static_cast<uint64_t>(dravo_global_options.sessionTimeoutLimit));
  }
}

void dravo_engine_session_teardown_cb(DravoSession* s) { dravo_connection_reset_session(s); }

// Answers the waiting browser before the connections are reset. answerParked clears both fields,
// so the deleteAt that follows does not answer a second time.
void dravo_comm_session_teardown_cb(DravoSession* s) {
  if (s->parked || s->parkedConnection) answerParked(s, DRAVO_ERR_ABORTED);
  dravo_engine_session_teardown_cb(s);
}

void dravo_engine_session_abort_longpoll(DravoSession* s, int code) { answerParked(s, code); }

void dravo_engine_session_release_longpolls_of(DravoConnection* c) {
  // Not by the connection's last session: a later request on the same
  // connection (of another session, or of none) may have replaced it.
  for (int i = 0; i < g_count; ++i)
    if (g_table[i]->parkedConnection == c) dravo_engine_session_release_longpoll(g_table[i]);
}

// Drops the parked answer without sending anything, unlike dravo_engine_session_abort_longpoll,
// and takes the connection out of its long-poll state.
void dravo_engine_session_release_longpoll(DravoSession* s) {
  dravo_buffer_return(s->parked);
  s->parked = nullptr;
  if (s->parkedConnection) s->parkedConnection->longPoll = 0;
  s->parkedConnection = nullptr;
}

int dravo_engine_session_count() { return g_count; }

DravoSession* dravo_engine_session_at(int index) { return index >= 0 && index < g_count ? g_table[index] : nullptr; }
