// Session and subscription methods.
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_subscription.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Manages sessions, logins, subscriptions and the publishing of changes. Handlers find their
// session in the request, change it or its linked list of subscriptions, and answer with an id,
// one error code or a list of codes. Subscriptions hang between subHead and subTail, and subCount
// has to match that list. A publish request is answered at once if something is queued or long
// polling is off; otherwise its buffer is parked in the session, which holds one such request at a
// time.
constexpr int kDefaultMaxResults = 65535;
constexpr uint32_t kPublishInitial = 512;

const char* last(DravoPostRequest* r, const char* key, int n) { return dravo_dict_last(r->request, key, n, nullptr); }
const char* first(DravoPostRequest* r, const char* key, int n) { return dravo_dict_first(r->request, key, n, nullptr); }

void onError(DravoPostRequest* r, int code) {
  dravo_engine_construct_json_on_error_response(r->answer, r->keepAlive, code);
}
void error(DravoPostRequest* r, int code) { dravo_engine_construct_json_error_response(r->answer, r->keepAlive, code); }

// With these two methods the session login is not used: login and logout report success and leave
// the session untouched.
bool httpAuthentication() {
  int m = dravo_global_options.loginMethod;
  return m == DRAVO_LOGIN_HTTP || m == DRAVO_LOGIN_DIGEST;
}

DravoSubscription* subscriptionOf(DravoSession* s, const char* id) { return dravo_engine_find_subscription(s, id); }

void answerObject(DravoPostRequest* r, const char* name, const char* value) {
  DravoBuffer* content = dravo_engine_json_content();
  if (!content) return;
  // The lambda has to be a plain function without captures, so both strings travel through this
  // struct. It lives on the stack and is needed only during the call.
  struct Arg {
    const char* name;
    const char* value;
  } arg{name, value};
  if (dravo_engine_put_written(content, [](char* out, int room, const void* a) {
        auto* p = static_cast<const Arg*>(a);
        return dravo_engine_construct_json_object_string(out, room, p->name, p->value);
      }, &arg) != 0 ||
      dravo_engine_construct_json_response(r->keepAlive, r->answer, content) != 0)
    dravo_buffer_return(content);
}

void answerCodes(DravoPostRequest* r, const std::vector<int>& codes) { dravo_engine_answer_codes(r, codes); }

}  // namespace

// A linear walk through the session's own list, so an id from another session is not found. A
// missing session or id gives null, which lets callers pass an absent parameter straight in.
DravoSubscription* dravo_engine_find_subscription(DravoSession* s, const char* id) {
  if (!s || !id) return nullptr;
  for (DravoSubscription* sub = s->subHead; sub; sub = sub->next)
    if (std::strncmp(sub->id, id, DRAVO_SUBSCRIPTION_ID) == 0) return sub;
  return nullptr;
}

void dravo_engine_answer_codes(DravoPostRequest* r, const std::vector<int>& codes) {
  DravoBuffer* content = dravo_engine_json_content();
  if (!content) return;
  uint32_t limit = content->maximum;
  bool ok = dravo_engine_construct_json_result_header(content, 1) == 0;
  for (size_t i = 0; ok && i < codes.size(); ++i) {
    int code = codes[i];
    // Called with a null buffer and no room, the function only measures. The comma is added for
    // each item but the first.
    uint32_t need = static_cast<uint32_t>(dravo_engine_construct_json_error_object(nullptr, 0, code)) + (i ? 1 : 0);
    // Stops while two bytes beyond the item are still free. With limit 100, length 90 and need 9
    // the sum is 101, so the item is left out and the list is closed without the remaining codes.
    // The 64-bit sum cannot wrap.
    if (static_cast<uint64_t>(content->length) + need + 2 > limit) break;
    if (i) ok = dravo_buffer_put_data(content, ",", 1) == 0;
    if (ok) ok = dravo_engine_put_written(content, [](char* out, int room, const void* c) {
      return dravo_engine_construct_json_error_object(out, room, *static_cast<const int*>(c));
    }, &code) == 0;
  }
  if (ok) ok = dravo_engine_construct_json_result_footer(content, 1) == 0;
  if (!ok || dravo_engine_construct_json_response(r->keepAlive, r->answer, content) != 0)
    dravo_buffer_return(content);
}

void dravo_engine_handle_create_session_request(DravoPostRequest* r) {
  DravoSession* s = nullptr;
  int code = 0;
  dravo_engine_session_create(dravo_sys_get_current_monotonous_time(), last(r, "timeout", 7), last(r, "cipher", 6), 1,
                              r->realm, r->user, r->password, &s, &code);
  if (code != 0) return error(r, code);
  // Covers a creation that reports no error yet delivers no session, because the id is read next.
  if (!s) return error(r, DRAVO_ERR_INTERNAL);
  answerObject(r, "sessionid", s->id);
}

void dravo_engine_handle_delete_session_request(DravoPostRequest* r) {
  int index = -1, code = 0;
  DravoSession* s = nullptr;
  // The first call supplies the index for the second, and || guarantees that order. After the
  // deletion r->session must not be used, and the answer does not need it.
  if (dravo_engine_session_get_id(r->session->id, &s, &index, &code) != 0 || dravo_engine_session_delete_idx(index) != 0)
    return error(r, DRAVO_ERR_SESSION_UNKNOWN);
  onError(r, 0);
}

void dravo_engine_handle_login_request(DravoPostRequest* r) {
  if (httpAuthentication()) return onError(r, 0);
  DravoAuthEntry* e = dravo_auth_find_auth_data(r->session->key);
  // A first login has no entry under the session key yet, so one is made with empty names; null
  // means that there was no place for it.
  if (!e) e = dravo_auth_insert_auth_data(r->session->key, "", "");
  if (!e) return error(r, DRAVO_ERR_AUTH_FULL);
  int code = 0;
  dravo_engine_session_login(r->session, last(r, "username", 8), last(r, "passwordcipher", 14),
                             last(r, "passworddigest", 14), e, &code);
  onError(r, code);
}

void dravo_engine_handle_logout_request(DravoPostRequest* r) {
  if (httpAuthentication()) return onError(r, 0);
  int code = 0;
  dravo_engine_session_logout(r->session, &code);
  onError(r, code);
}

void dravo_engine_handle_change_password_request(DravoPostRequest* r) {
  int code = 0;
  dravo_engine_session_change_password(r->session, last(r, "username", 8), last(r, "oldpasswordcipher", 17),
                                       last(r, "newpasswordcipher", 17), last(r, "passworddigest", 14), &code);
  onError(r, code);
}

void dravo_engine_handle_create_subscription_request(DravoPostRequest* r) {
  DravoSession* s = r->session;
  // Checked before allocating. With a limit of 4, a session holding three gets a fourth, and the
  // next request is refused.
  if (s->subCount >= dravo_global_options.maxSubscriptionsPerSession) return error(r, DRAVO_ERR_FRAMES_FULL);
  DravoSubscription* sub = dravo_engine_subscription_frame_alloc();
  if (!sub) return error(r, DRAVO_ERR_MEMORY);
  sub->session = s;
  // Appended at the tail. In an empty list subTail is null and the head has to be set as well.
  if (s->subTail) s->subTail->next = sub;
  else s->subHead = sub;
  s->subTail = sub;
  ++s->subCount;
  answerObject(r, "subscriptionid", sub->id);
}

void dravo_engine_handle_remove_subscription_request(DravoPostRequest* r) {
  DravoSession* s = r->session;
  DravoSubscription* sub = subscriptionOf(s, first(r, "subscriptionid", 14));
  if (!sub) return error(r, DRAVO_ERR_SUBSCRIPTION);
  DravoSubscription* prev = nullptr;
  // The list is singly linked, so the predecessor has to be searched. The loop needs no end test
  // because sub was just found in this same list.
  for (DravoSubscription* p = s->subHead; p != sub; p = p->next) prev = p;
  if (prev) prev->next = sub->next;
  else s->subHead = sub->next;
  // If the last subscription goes, its predecessor becomes the tail; for the only one that is
  // null, matching the head.
  if (s->subTail == sub) s->subTail = prev;
  --s->subCount;
  int code = 0;
  // The subscription is already unlinked here, so a walk from subHead no longer reaches it when it
  // is freed. The code is kept for the answer, and the removal goes on whatever it says.
  dravo_engine_subscription_frame_unsubscribe_all(sub, &code);
  dravo_session_lock_read();
  dravo_engine_subscription_frame_free(sub);
  dravo_session_unlock_read();
  onError(r, code);
}

// Serves four requests: the two flags choose subscribing or unsubscribing, and alarm or data
// items.
void dravo_engine_handle_sub_unsubscribe_item_request(DravoPostRequest* r, int unsubscribe, int alarm) {
  DravoSubscription* sub = subscriptionOf(r->session, first(r, "subscriptionid", 14));
  if (!sub) return error(r, DRAVO_ERR_SUBSCRIPTION);
  // One code per address, kept here: a repeated address's refusal leaves the
  // claim of its first copy alone.
  std::vector<int> codes;
  const char* name;
  const char* value;
  uint32_t vl;
  for (int i = 0; dravo_buffer_get_dict_entry(r->request, i, &name, &value, &vl) == 0; ++i) {
    if (std::strncmp(name, "address[]", 9) != 0) continue;
    int code = 0;
    if (unsubscribe) {
      DravoSubscriptionItem* item = dravo_engine_subscription_frame_find(sub, value);
      // An item of the other kind counts as unknown, so an alarm request cannot remove a data item
      // with the same address.
      if (!item || item->type != (alarm ? DRAVO_ITEM_ALARM : DRAVO_ITEM_DATA)) code = DRAVO_ERR_ITEM_UNKNOWN;
      else dravo_engine_subscription_frame_unsubscribe_item(sub, item, 0, &code);
    } else {
      dravo_engine_subscription_frame_subscribe_item(sub, alarm ? DRAVO_ITEM_ALARM : DRAVO_ITEM_DATA, value, nullptr,
                                                     nullptr, DRAVO_SUB_IMMEDIATE, &code);
    }
    codes.push_back(code);
  }
  answerCodes(r, codes);
}

void dravo_engine_handle_publish_request(DravoPostRequest* r) {
  DravoSession* s = r->session;
  int longPoll = dravo_global_options.longPollSupport;
  const char* lp = last(r, "longpoll", 8);
  // The parameter can only switch long polling off; if the server does not support it, nothing in
  // the request turns it on.
  if (lp && (strcasecmp(lp, "false") == 0 || std::strcmp(lp, "0") == 0)) longPoll = 0;
  const char* mr = last(r, "maxresults", 10);
  int max = kDefaultMaxResults;
  if (mr) {
    long v = std::strtol(mr, nullptr, 10);
    // Clamped before the cast to int: -5 becomes 0 and 70000 becomes 65535. Text that is not a
    // number also gives 0.
    max = v < 0 ? 0 : v > kDefaultMaxResults ? kDefaultMaxResults : static_cast<int>(v);
  }
  // The session has a single parked slot. An earlier request still waiting is answered first, or
  // its buffer would be overwritten below.
  if (s->parked) dravo_engine_longpoll_answer(s);
  DravoBuffer* content =
      dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, kPublishInitial, dravo_global_options.responseMaximum, 0);
  if (!content) return;
  // With nothing queued the request waits: the session takes over the buffer, result limit,
  // connection and start time, and r->answer stays unset. The connection is linked back to the
  // session as well.
  if (!s->queueHead && longPoll) {
    s->parked = content;
    s->parkedMax = max;
    s->parkedConnection = r->c;
    s->parkedAt = dravo_sys_get_current_monotonous_time();
    r->c->longPoll = 1;
    r->c->session = s;
    return;
  }
  // If publishing or building the response fails, the buffer still belongs to this handler and is
  // returned.
  if (dravo_engine_session_do_publish(s, max, content) != 0 ||
      dravo_engine_construct_json_response(r->keepAlive, r->answer, content) != 0)
    dravo_buffer_return(content);
}
