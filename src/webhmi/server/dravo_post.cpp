// POST protocol front end: headers, access check, request dictionary, method
// table, session header, request hook, handler and the bookkeeping after it.
#include "webhmi/server/dravo_post.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>

#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_users.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_remote.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_sys.h"

// Sorted by name.
const DravoPostMethod dravo_post_methods[DRAVO_M_COUNT - 1] = {
    {"acceptalarm", 11, DRAVO_M_ACCEPTALARM, 1, 1},
    {"changepassword", 14, DRAVO_M_CHANGEPASSWORD, 1, 1},
    {"createsession", 13, DRAVO_M_CREATESESSION, 1, 0},
    {"createsubscription", 18, DRAVO_M_CREATESUBSCRIPTION, 1, 1},
    {"deletesession", 13, DRAVO_M_DELETESESSION, 1, 1},
    {"deletesubscription", 18, DRAVO_M_DELETESUBSCRIPTION, 1, 1},
    {"info", 4, DRAVO_M_INFO, 0, 0},
    {"listprocessimage", 16, DRAVO_M_LISTPROCESSIMAGE, 0, 1},
    {"login", 5, DRAVO_M_LOGIN, 1, 1},
    {"logout", 6, DRAVO_M_LOGOUT, 1, 1},
    {"publish", 7, DRAVO_M_PUBLISH, 1, 1},
    {"queryfilter", 11, DRAVO_M_QUERYFILTER, 2, 1},
    {"read", 4, DRAVO_M_READ, 0, 1},
    {"readhistory", 11, DRAVO_M_READHISTORY, 2, 1},
    {"readprocessimage", 16, DRAVO_M_READPROCESSIMAGE, 0, 1},
    {"subscribealarm", 14, DRAVO_M_SUBSCRIBEALARM, 1, 1},
    {"subscribedata", 13, DRAVO_M_SUBSCRIBEDATA, 1, 1},
    {"subscribefilter", 15, DRAVO_M_SUBSCRIBEFILTER, 2, 1},
    {"unsubscribealarm", 16, DRAVO_M_UNSUBSCRIBEALARM, 1, 1},
    {"unsubscribedata", 15, DRAVO_M_UNSUBSCRIBEDATA, 1, 1},
    {"unsubscribefilter", 17, DRAVO_M_UNSUBSCRIBEFILTER, 2, 1},
    {"write", 5, DRAVO_M_WRITE, 0, 1},
};

namespace {

constexpr int kSessionNumberText = 15;

bool startsWithNoCase(const char* line, int n, const char* prefix, int k) {
  // Checking the length first keeps the comparison within the line, which is given by pointer and
  // length.
  return n >= k && strncasecmp(line, prefix, static_cast<size_t>(k)) == 0;
}

// Stores the low 24 bits, lowest byte first: 0x012345 becomes 45 23 01. Higher bits are lost, so
// the dictionary code limits its offsets beforehand.
void put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

// Searches by id because the table is sorted for lookups by name. DRAVO_M_NONE has no row and
// gives null.
const DravoPostMethod* methodRow(int id) {
  for (const DravoPostMethod& m : dravo_post_methods)
    if (m.id == id) return &m;
  return nullptr;
}

void dispatch(int id, DravoPostRequest* r) {
  switch (id) {
    case DRAVO_M_INFO: dravo_engine_handle_info_request(r); break;
    case DRAVO_M_READ: dravo_engine_handle_read_request(r); break;
    case DRAVO_M_WRITE: dravo_engine_handle_write_request(r); break;
    case DRAVO_M_READPROCESSIMAGE: dravo_engine_handle_readprocessimage_request(r); break;
    case DRAVO_M_LISTPROCESSIMAGE: dravo_engine_handle_listprocessimage_request(r); break;
    case DRAVO_M_CREATESESSION: dravo_engine_handle_create_session_request(r); break;
    case DRAVO_M_DELETESESSION: dravo_engine_handle_delete_session_request(r); break;
    case DRAVO_M_LOGIN: dravo_engine_handle_login_request(r); break;
    case DRAVO_M_LOGOUT: dravo_engine_handle_logout_request(r); break;
    case DRAVO_M_CHANGEPASSWORD: dravo_engine_handle_change_password_request(r); break;
    case DRAVO_M_CREATESUBSCRIPTION: dravo_engine_handle_create_subscription_request(r); break;
    case DRAVO_M_DELETESUBSCRIPTION: dravo_engine_handle_remove_subscription_request(r); break;
    // In these four calls the second argument is 1 to unsubscribe and the third is 1 for alarms, 0
    // for data.
    case DRAVO_M_SUBSCRIBEALARM: dravo_engine_handle_sub_unsubscribe_item_request(r, 0, 1); break;
    case DRAVO_M_SUBSCRIBEDATA: dravo_engine_handle_sub_unsubscribe_item_request(r, 0, 0); break;
    case DRAVO_M_UNSUBSCRIBEALARM: dravo_engine_handle_sub_unsubscribe_item_request(r, 1, 1); break;
    case DRAVO_M_UNSUBSCRIBEDATA: dravo_engine_handle_sub_unsubscribe_item_request(r, 1, 0); break;
    case DRAVO_M_PUBLISH: dravo_engine_handle_publish_request(r); break;
    case DRAVO_M_READHISTORY: dravo_engine_handle_read_history_request(r); break;
    case DRAVO_M_QUERYFILTER: dravo_engine_handle_query_filter_request(r); break;
    case DRAVO_M_SUBSCRIBEFILTER: dravo_engine_handle_subscribe_filter_request(r); break;
    case DRAVO_M_UNSUBSCRIBEFILTER: dravo_engine_handle_unsubscribe_filter_request(r); break;
    case DRAVO_M_ACCEPTALARM: dravo_engine_handle_accept_alarm_request(r); break;
    default: dravo_engine_construct_json_error_response(r->answer, r->keepAlive, DRAVO_ERR_UNKNOWN_METHOD); break;
  }
}

bool httpAuthentication() {
  int m = dravo_global_options.loginMethod;
  return m == DRAVO_LOGIN_HTTP || m == DRAVO_LOGIN_DIGEST;
}

}  // namespace

int dravo_engine_get_post_request_method(const char* name, int length) {
  if (!name || length < 0) return DRAVO_M_NONE;
  // The table has DRAVO_M_COUNT - 1 rows, so the last index is DRAVO_M_COUNT - 2.
  int lo = 0, hi = DRAVO_M_COUNT - 2;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const DravoPostMethod& m = dravo_post_methods[mid];
    // Comparing over the longer length makes the match exact: "read" against "readhistory" uses 11
    // characters and differs at the terminator, so a name is not mistaken for its prefix. It also
    // relies on name being zero-terminated.
    int n = length > m.nameLength ? length : m.nameLength;
    int c = std::strncmp(name, m.name, static_cast<size_t>(n));
    // A method above the configured feature class is reported as unknown, exactly like a misspelt
    // name.
    if (c == 0) return m.methodClass <= dravo_global_options.featureClass ? m.id : DRAVO_M_NONE;
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return DRAVO_M_NONE;
}

int dravo_engine_get_session(const char* header, DravoSession** session) {
  *session = nullptr;
  if (!header || dravo_global_options.featureClass == DRAVO_CLASS_BASIC) return 0;
  int index = -1;
  return dravo_engine_session_verify_header(header, session, &index);
}

int dravo_engine_check_if_session_is_missing(DravoSession* session, int method) {
  const DravoPostMethod* m = methodRow(method);
  // An unknown method has no row and therefore passes, so the client gets the unknown-method error
  // from dispatch and not one about its session.
  return !session && m && m->needsSession ? 1 : 0;
}

int dravo_engine_decode_request_dictionary(DravoBuffer* b, uint32_t offset, uint32_t length) {
  // Subtracting after the first test avoids the overflow that offset + length could cause.
  if (offset > b->length || length > b->length - offset) return -1;
  uint32_t end = offset + length;
  // Room: the body, its zero, and one entry per pair plus the end entry.
  uint32_t pairs = 0;
  for (uint32_t i = offset; i < end; ++i) pairs += b->data[i] == '&';
  // One '&' separates two pairs, so entries are pairs + 1 plus the end entry. For "a=1&b=2" at
  // offset 100: 107 + 1 + 12 * 3 = 144.
  uint64_t need = static_cast<uint64_t>(end) + 1 + 12ull * (pairs + 2);
  if (need > 0xFFFFFFu) return -1;  // offsets are 24 bits
  if (b->maximum < need) b->maximum = static_cast<uint32_t>(need);
  if (dravo_buffer_grow(b, static_cast<uint32_t>(need)) != 0) return -1;
  // Cuts off whatever follows the body; the terminating zero and the entries are written there.
  b->length = end;
  b->data[b->length++] = 0;
  b->dictOffset = b->length;
  // Taken after the growth, so that it points into the storage used from here on.
  char* body = reinterpret_cast<char*>(b->data);
  uint32_t at = offset;
  while (at < end) {
    uint32_t stop = at;
    while (stop < end && body[stop] != '&') ++stop;
    uint32_t eq = at;
    while (eq < stop && body[eq] != '=') ++eq;
    if (eq == stop) break;  // a pair without "=" ends the list
    // Decoding in place works because the text does not get longer. The zero then lands on the '='
    // at the latest, and the value's zero on the '&' or on the byte added behind the body; both
    // separators were located beforehand.
    int kl = dravo_util_url_decode(body + at, static_cast<int>(eq - at), body + at, static_cast<int>(eq - at), 1, 0);
    body[at + static_cast<uint32_t>(kl)] = 0;
    uint32_t v = eq + 1;
    int vl = dravo_util_url_decode(body + v, static_cast<int>(stop - v), body + v, static_cast<int>(stop - v), 1, 0);
    body[v + static_cast<uint32_t>(vl)] = 0;
    // An entry is 12 bytes: key offset, value offset and decoded value length in 24 bits each,
    // then three zero bytes. Offsets count from the start of the buffer, not of the body.
    uint8_t* e = b->data + b->length;
    put24(e, at);
    put24(e + 3, v);
    put24(e + 6, static_cast<uint32_t>(vl));
    e[9] = e[10] = e[11] = 0;
    b->length += 12;
    at = stop + 1;
  }
  // The end entry is written for an empty body too, so the dictionary is terminated in that case
  // as well.
  std::memset(b->data + b->length, 0, 12);
  b->length += 12;
  return 0;
}

namespace {
const char* dictFind(const DravoBuffer* b, const char* key, int n, uint32_t* length, bool last) {
  const char* found = nullptr;
  const char* name;
  const char* value;
  uint32_t vl;
  for (int i = 0; dravo_buffer_get_dict_entry(b, i, &name, &value, &vl) == 0; ++i) {
    // Compares only n characters, so "a" with n = 1 also matches "ab". Counting the key's
    // terminator in n demands the whole key, since each decoded key ends in a zero.
    if (std::strncmp(name, key, static_cast<size_t>(n)) != 0) continue;
    found = value;
    // Written only on a match; after a miss the caller's variable is unchanged.
    if (length) *length = vl;
    if (!last) break;
  }
  return found;
}
}  // namespace

const char* dravo_dict_first(const DravoBuffer* b, const char* key, int n, uint32_t* length) {
  return dictFind(b, key, n, length, false);
}

const char* dravo_dict_last(const DravoBuffer* b, const char* key, int n, uint32_t* length) {
  return dictFind(b, key, n, length, true);
}

// Uses the same prefix rule as the lookups, so pass the same n when the count has to agree with
// them.
int dravo_dict_count(const DravoBuffer* b, const char* key, int n) {
  int count = 0;
  const char* name;
  const char* value;
  uint32_t vl;
  for (int i = 0; dravo_buffer_get_dict_entry(b, i, &name, &value, &vl) == 0; ++i)
    count += std::strncmp(name, key, static_cast<size_t>(n)) == 0;
  return count;
}

// Runs the request through a fixed series of steps, each of which may end it with an answer. This
// function is responsible for the request buffer: a new early return has to give it back, unless
// keep was set by the hook or a handler.
DravoBuffer* dravo_engine_handle_post_request(DravoConnection* c, const char* url, DravoBuffer* request) {
  // 1. Headers.
  const char* authorization = nullptr;
  int authLength = 0;
  char xdravo[DRAVO_XDRAVO_ROOM + 1];
  bool haveXdravo = false;
  const char* line;
  int n;
  while ((n = dravo_engine_next_header_line(request, &line)) > 0) {
    // The prefix includes the space, so a header without one after the colon is not recognised. If
    // a header is repeated, the last one counts.
    if (startsWithNoCase(line, n, "Authorization: ", 15)) {
      authorization = line + 15;
      authLength = n - 15;
    } else if (startsWithNoCase(line, n, "X-Dravo: ", 9)) {
      // The value as sent, its line end included, within the examined room:
      // its parameters are this line's, never a later header's or the body's.
      const char* v = line + 9;
      // Bytes actually received from the value onwards; the copy must not read past them.
      size_t avail = request->data + request->length - reinterpret_cast<const uint8_t*>(v);
      size_t copy = avail < DRAVO_XDRAVO_ROOM ? avail : DRAVO_XDRAVO_ROOM;
      if (const void* lf = std::memchr(v, '\n', copy)) copy = static_cast<size_t>(static_cast<const char*>(lf) - v) + 1;
      std::memcpy(xdravo, v, copy);
      xdravo[copy] = 0;
      haveXdravo = true;
    }
    // Content-Type and Connection are recognised and not used.
  }
  c->keepAlive = 0;
  int keepAlive = c->keepAlive;
  DravoBuffer* answer = nullptr;

  // 2. Access check.
  char realm[DRAVO_AUTH_TEXT], user[DRAVO_AUTH_TEXT], password[DRAVO_AUTH_TEXT];
  if (!dravo_auth_verify_access(c, authorization, authLength, "POST", url, c->tls, 0, realm, user, password,
                                &answer)) {
    dravo_buffer_return(request);
    return answer;
  }

  // 3. Path.
  const DravoOptions& o = dravo_global_options;
  size_t pl = o.dravoPrefixLength;
  // url[pl] is read only after pl characters matched, so it is at worst the terminator. With
  // "/Dravo/" the '?' is expected at index 7 and the method name starts at 8.
  if (!o.dravoPrefix || std::strncmp(url, o.dravoPrefix, pl) != 0 || url[pl] != '?') {
    dravo_buffer_return(request);
    return dravo_engine_not_available_err(url, 404, "Not found", keepAlive, 0);
  }

  // A request for a remote server is forwarded as it came (the dictionary
  // decodes the body in place).
  std::string raw;
  // The copy is made only when the header names a server, which spares local requests a second
  // copy of their body.
  if (haveXdravo && std::strstr(xdravo, "servername=\""))
    raw.assign(reinterpret_cast<const char*>(request->data), request->length);

  // 4. Request dictionary.
  if (dravo_engine_decode_request_dictionary(request, request->headerLength, request->contentLength) != 0) {
    dravo_buffer_return(request);
    dravo_engine_construct_json_error_response(&answer, keepAlive, DRAVO_ERR_MEMORY);
    return answer;
  }

  // 5. Method.
  const char* name = url + pl + 1;
  int id = dravo_engine_get_post_request_method(name, static_cast<int>(std::strlen(name)));

  // 6. Session.
  DravoSession* session = nullptr;
  // Without the header this yields code 0 and no session, which lets "info" and "createsession"
  // through; step 9 stops the methods that need one.
  int code = dravo_engine_get_session(haveXdravo ? xdravo : nullptr, &session);
  if (code != 0) {
    dravo_buffer_return(request);
    dravo_engine_construct_json_error_response(&answer, keepAlive, code);
    return answer;
  }
  // Assigned even when null, so the connection does not keep the session of an earlier request.
  c->session = session;

  // 7. A request for a remote server goes there, and only there.
  int server = -1;
  DravoRemoteSession* remote = nullptr;
  if (session && haveXdravo && dravo_comm_remote_server_target(xdravo, session, &server, &remote)) {
    int sent = dravo_comm_remote_server_handle_mangle_remote_request(session, server, remote, c, raw);
    dravo_buffer_return(request);
    if (sent != 0) dravo_engine_construct_json_error_response(&answer, keepAlive, sent);
    return answer;
  }

  // 8. Request hook.
  int keep = 0;
  DravoAuthRecord record;
  const DravoAuthRecord* who = dravo_engine_session_user(session, &record);
  // The hook runs before the session requirement, so it also sees requests with a null session or
  // an unknown method. A nonzero result ends the request with the hook's own answer.
  if (dravo_callbacks.requestHook &&
      dravo_callbacks.requestHook("POST", url, c, request, &answer, &keep, who ? who->user : nullptr)) {
    if (!keep) dravo_buffer_return(request);
    return answer;
  }

  // 9. Session required.
  if (dravo_engine_check_if_session_is_missing(session, id)) {
    dravo_buffer_return(request);
    dravo_engine_construct_json_error_response(&answer, keepAlive, DRAVO_ERR_XDRAVO_MISSING);
    return answer;
  }

  // 10. Handler.
  DravoPostRequest r{c, request, session, keepAlive, &answer, &keep, realm, user, password};
  dispatch(id, &r);

  // 11. Bookkeeping by method.
  switch (id) {
    case DRAVO_M_SUBSCRIBEDATA:
    case DRAVO_M_WRITE:
      session->pageActivity = dravo_controller_now();
      break;
    case DRAVO_M_PUBLISH:
    case DRAVO_M_READ:
      session->currentTime = dravo_controller_now();
      break;
    case DRAVO_M_CREATESUBSCRIPTION:
      if (httpAuthentication()) {
        uint32_t now = dravo_controller_now();
        session->pageActivity = now;
        // The session id is hexadecimal text, so "1A" is recorded as 26. The delete case below
        // converts its number the same way, so both refer to the same entry.
        dravo_add_user_login_details(static_cast<uint32_t>(std::strtoul(session->id, nullptr, 16)), user, now);
      }
      break;
    case DRAVO_M_DELETESESSION:
      // The session is gone: no connection may keep it.
      dravo_connection_reset_session(session);
      if (httpAuthentication()) {
        char number[kSessionNumberText + 1];
        // The number is taken from the header copy because the session can no longer be read. The
        // copy is filled here: a session exists only if the header was present.
        dravo_engine_header_parameter(xdravo, "sessionid=\"", number, sizeof number);
        dravo_delete_user_login_details(static_cast<uint32_t>(std::strtoul(number, nullptr, 16)));
      }
      break;
    default: break;
  }

  // 12. The request buffer, unless a handler kept it.
  if (!keep) dravo_buffer_return(request);
  return answer;
}
