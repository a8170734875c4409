// SCADA methods: history reads, filter queries served by a worker thread,
// filter subscriptions and alarm acknowledgement.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_subscription.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Serves history reads, filter queries, filter subscriptions and alarm acknowledgements. History,
// subscriptions and alarms are answered inside their handler, while a filter query is put into a
// queue and answered later by one worker thread. The handler appends a Deferred that owns the
// request; the worker unlinks it, runs the query callback and sends the result to the connection
// by id. The queue is shared under g_queueMutex, and two atomics let a running callback ask
// whether it should give up. The worker has to be started before queued queries get an answer, and
// stopping it discards those still waiting.
constexpr int kBatch = 32;
constexpr int kMaxWaiting = 3;       // more waiting: the next is refused
constexpr uint32_t kIdleSleepMs = 20;

// Owns the request, the response buffer and copies of the user strings until freeDeferred. The
// connection is kept as an id because it may be closed before the worker reaches the entry.
// Entries come from calloc and go to free, so no constructor or destructor runs for the members.
struct Deferred {
  Deferred* next;
  uint32_t connection;
  int keepAlive;
  DravoBuffer* request;
  DravoResultContext ctx;
  char* realm;
  char* user;
};

// Guards g_head, g_tail and g_waiting, which must change together: both pointers are null exactly
// when the count is 0.
pthread_mutex_t g_queueMutex = PTHREAD_MUTEX_INITIALIZER;
Deferred* g_head;
Deferred* g_tail;
int g_waiting;
DravoThreadSlot* g_worker;
// Raised only while the worker is being stopped. It is atomic because the callback reads it from
// the worker thread without the mutex.
std::atomic<bool> g_stopping{false};
// Connection of the query the worker runs (0: none).
std::atomic<uint32_t> g_serving{0};

bool keyIs(const char* name, const char* key, int n) { return std::strncmp(name, key, static_cast<size_t>(n)) == 0; }

void error(DravoPostRequest* r, int code) { dravo_engine_construct_json_error_response(r->answer, r->keepAlive, code); }

void freeDeferred(Deferred* d) {
  if (!d) return;
  // Both buffers are returned here whatever became of the query, so a buffer that was handed on
  // must first be cleared in the entry, as serve does with the response.
  dravo_buffer_return(d->request);
  dravo_buffer_return(d->ctx.response);
  std::free(d->realm);
  std::free(d->user);
  std::free(d);
}

// Filter terms of a request: every entry but those whose key begins with one
// of skip, its value cut at the first ':' (in place). 0, 467 for a value
// without ':', 900 without memory. The list ends with a null name.
struct Terms {
  // Only the array belongs to this struct. Names and values point into the request, which must
  // stay alive as long as the terms are used.
  DravoFilterTerm* list = nullptr;
  ~Terms() { std::free(list); }
};

int buildTerms(DravoBuffer* request, std::initializer_list<std::pair<const char*, int>> skip, Terms* terms) {
  const char* name;
  const char* value;
  uint32_t vl;
  size_t count = 0;
  // Counts every entry, the skipped ones too, which is a simple upper bound. With five entries of
  // which two are skipped, six slots are allocated, three are filled, and the fourth, zeroed by
  // calloc, ends the list.
  for (int i = 0; dravo_buffer_get_dict_entry(request, i, &name, &value, &vl) == 0; ++i) ++count;
  terms->list = static_cast<DravoFilterTerm*>(std::calloc(count + 1, sizeof(DravoFilterTerm)));
  if (!terms->list) return DRAVO_ERR_MEMORY;
  size_t n = 0;
  for (int i = 0; dravo_buffer_get_dict_entry(request, i, &name, &value, &vl) == 0; ++i) {
    bool skipped = false;
    for (const auto& k : skip) skipped = skipped || keyIs(name, k.first, k.second);
    if (skipped) continue;
    // The search is bounded by the value's length. Only the first ':' splits, so "a:b:c" becomes
    // "a" and "b:c". The cast is needed because the zero is written into the request's own text,
    // which changes the value for later readers.
    char* colon = const_cast<char*>(static_cast<const char*>(std::memchr(value, ':', vl)));
    // Terms before the faulty one have already been cut, so the request cannot be parsed a second
    // time. The array is freed by the destructor of Terms.
    if (!colon) return DRAVO_ERR_FILTER_SYNTAX;
    *colon = 0;
    terms->list[n++] = {name, value, colon + 1};
  }
  return 0;
}

void closeResult(DravoResultContext* ctx) {
  // After an overflow the footer carries a more flag, which tells the client that the result is
  // incomplete.
  if (ctx->result == DRAVO_ERR_OVERFLOW) dravo_engine_construct_json_more_flag_footer(ctx->response, 1);
  else dravo_engine_construct_json_result_footer(ctx->response, 1);
}

// One queued query: run it and send the answer to its connection.
void serve(Deferred* d) {
  // The response head is built before the query runs, so no query is spent on an answer that could
  // not be sent.
  DravoBuffer* head = dravo_engine_initialize_response_mtsafe(200, "OK", d->keepAlive);
  if (!head) return freeDeferred(d);
  DravoBuffer* content = d->ctx.response;
  // Both keys are also in the skip list below, so buildTerms does not cut these values and the
  // pointers stay usable as whole strings.
  const char* aggregation = dravo_dict_last(d->request, "aggregation", 11, nullptr);
  const char* intervalText = dravo_dict_last(d->request, "interval", 8, nullptr);
  // A missing interval and one that is not a number both give 0.0.
  double interval = intervalText ? std::strtod(intervalText, nullptr) : 0.0;
  Terms terms;
  int code = buildTerms(d->request, {{"aggregation", 11}, {"interval", 8}}, &terms);
  if (code != 0) {
    // A syntax or memory error travels inside the JSON content; the HTTP status stays 200.
    dravo_engine_construct_json_result_error(content, code);
  } else if (dravo_engine_construct_json_result_header(content, 1) == 0) {
    d->ctx.count = 0;
    DravoAuthRecord user{d->realm, d->user};
    // Set only around the callback, so that dravo_engine_query_filter_stopping can tell from
    // within it whether this client is still connected.
    g_serving = d->connection;
    if (dravo_callbacks.queryFilter)
      dravo_callbacks.queryFilter(&d->ctx, d->user ? &user : nullptr, aggregation ? aggregation : "", interval,
                                  terms.list);
    g_serving = 0;
    closeResult(&d->ctx);
  }
  if (dravo_engine_chain_content(head, content, "application/json") == 0) {
    // Cleared so that freeDeferred does not return a buffer that the answer now holds.
    d->ctx.response = nullptr;  // now part of the answer
    dravo_comm_send_id(d->connection, head);
  } else {
    dravo_buffer_return(head);
  }
  freeDeferred(d);
}

void queryFilterWorker(DravoThreadSlot* slot) {
  for (;;) {
    // The stop request is seen between queries only; a long query has to poll
    // dravo_engine_query_filter_stopping itself.
    if (slot->stopRequest) return;
    // The lock covers just the unlinking. The query runs outside it, so handlers can go on
    // queueing meanwhile.
    pthread_mutex_lock(&g_queueMutex);
    Deferred* d = g_head;
    if (d) {
      g_head = d->next;
      // Once the last entry is taken the tail must be cleared too, or the next handler would link
      // its entry to one already freed.
      if (!g_head) g_tail = nullptr;
      --g_waiting;
    }
    pthread_mutex_unlock(&g_queueMutex);
    if (!d) {
      // An empty queue is polled, not waited on, so a new query may sit for about 20 ms before it
      // starts.
      dravo_sys_sleep(kIdleSleepMs);
      continue;
    }
    serve(d);
  }
}

const DravoAuthRecord* sessionUser(DravoPostRequest* r, DravoAuthRecord* record) {
  return r->session ? dravo_engine_session_user(r->session, record) : nullptr;
}

}  // namespace

// ---- readhistory ----

int dravo_engine_process_read_history_request(const DravoBuffer* request, DravoResultContext* ctx,
                                              const DravoAuthRecord* user) {
  if (dravo_engine_construct_json_result_header(ctx->response, 1)) return 1;
  // A missing time leaves its timestamp at zero, and the callback gets it that way.
  DravoTimestamp start{}, end{};
  if (const char* t = dravo_dict_last(request, "starttime", 9, nullptr))
    dravo_util_split_jstime_to_seconds_nanoseconds(t, &start.seconds, &start.nanoseconds);
  if (const char* t = dravo_dict_last(request, "endtime", 7, nullptr))
    dravo_util_split_jstime_to_seconds_nanoseconds(t, &end.seconds, &end.nanoseconds);
  const char* bounds = dravo_dict_last(request, "returnbounds", 12, nullptr);
  // Only the first four characters count, and case matters: "true" and "true1" switch bounds on,
  // "TRUE" and "1" do not.
  int returnBounds = bounds && std::strncmp(bounds, "true", 4) == 0;
  const char* aggregation = dravo_dict_last(request, "aggregation", 11, nullptr);
  const char* intervalText = dravo_dict_last(request, "interval", 8, nullptr);
  double interval = intervalText ? std::strtod(intervalText, nullptr) : 0.0;
  std::vector<const char*> addresses;
  const char* name;
  const char* value;
  uint32_t vl;
  for (int i = 0; dravo_buffer_get_dict_entry(request, i, &name, &value, &vl) == 0; ++i)
    if (keyIs(name, "address[]", 9)) addresses.push_back(value);
  const char* batch[kBatch + 1];
  // Forty addresses make two calls, with 32 and 8. The time range, aggregation and interval are
  // the same for both.
  for (size_t at = 0; at < addresses.size(); at += kBatch) {
    size_t n = addresses.size() - at < static_cast<size_t>(kBatch) ? addresses.size() - at : kBatch;
    ctx->count = static_cast<int32_t>(at);
    for (size_t i = 0; i < n; ++i) batch[i] = addresses[at + i];
    batch[n] = nullptr;
    dravo_callbacks.readHistory(ctx, user, batch, start, end, returnBounds, aggregation ? aggregation : "", interval);
  }
  // Reports overflow in the JSON text and not in the return value, which is 1 only for a failed
  // header.
  closeResult(ctx);
  return 0;
}

void dravo_engine_handle_read_history_request(DravoPostRequest* r) {
  // This controller installs no read-history callback: history is read
  // through filter queries.
  if (!dravo_callbacks.readHistory) return error(r, DRAVO_ERR_NO_HISTORY);
  if (dravo_engine_contains_deferred_addresses(r->request)) return error(r, DRAVO_ERR_DEFERRED);
  DravoBuffer* content = dravo_engine_json_content();
  if (!content) return;
  DravoAuthRecord record;
  DravoResultContext ctx{DRAVO_CTX_HISTORY, content, 0, nullptr, nullptr, 0};
  dravo_engine_process_read_history_request(r->request, &ctx, sessionUser(r, &record));
  if (dravo_engine_construct_json_response(r->keepAlive, r->answer, content) != 0) dravo_buffer_return(content);
}

void dravo_engine_start_deferred_rdhst_threads() {}

// ---- queryfilter ----

void dravo_engine_handle_query_filter_request(DravoPostRequest* r) {
  if (!dravo_callbacks.queryFilter) return error(r, DRAVO_ERR_NO_QUERY_FILTER);
  pthread_mutex_lock(&g_queueMutex);
  int waiting = g_waiting;
  pthread_mutex_unlock(&g_queueMutex);
  // The limit counts entries not yet taken by the worker. With three waiting a fourth is still
  // accepted; with four the next one is refused. The query being run is not included.
  if (waiting > kMaxWaiting) return error(r, DRAVO_ERR_DEFERRED);
  DravoBuffer* content = dravo_engine_json_content();
  // The zeroed memory matters: next must be null at the tail, and realm and user must be null when
  // there is no session user, which serve takes as having no identity.
  auto* d = static_cast<Deferred*>(std::calloc(1, sizeof(Deferred)));
  if (!content || !d) {
    dravo_buffer_return(content);
    std::free(d);
    return;
  }
  d->connection = r->c->id;
  d->keepAlive = r->keepAlive;
  d->request = r->request;
  d->ctx = DravoResultContext{DRAVO_CTX_FILTER_READ, content, 0, nullptr, nullptr, 0};
  DravoAuthRecord record;
  if (const DravoAuthRecord* u = sessionUser(r, &record)) {
    // Duplicated because the worker runs after this handler has returned, when record is gone and
    // the session may have ended. Missing strings become empty ones.
    d->realm = dravo_strdup(u->realm ? u->realm : "");
    d->user = dravo_strdup(u->user ? u->user : "");
  }
  pthread_mutex_lock(&g_queueMutex);
  if (g_tail) g_tail->next = d;
  else g_head = d;
  g_tail = d;
  ++g_waiting;
  // From here on the worker may already have run and freed the entry, so d must not be used after
  // the unlock.
  pthread_mutex_unlock(&g_queueMutex);
  *r->keep = 1;  // the worker owns the request now
}

void dravo_engine_start_deferred_query_filter_threads() {
  // Starting twice is harmless to the queue: while a worker is recorded, the second call does
  // nothing.
  if (g_worker) return;
  g_stopping = false;
  g_worker = dravo_sys_thread_start(queryFilterWorker, nullptr);
}

void dravo_engine_stop_deferred_query_filter_threads() {
  if (g_worker) {
    // Raised before the shutdown call, so that a callback polling
    // dravo_engine_query_filter_stopping can leave its walk early.
    g_stopping = true;
    dravo_sys_thread_shutdown_threads();
    g_worker = nullptr;
  }
  pthread_mutex_lock(&g_queueMutex);
  // The whole list is detached under the lock and freed outside it. These queries get no answer.
  Deferred* d = g_head;
  g_head = g_tail = nullptr;
  g_waiting = 0;
  pthread_mutex_unlock(&g_queueMutex);
  while (d) {
    Deferred* next = d->next;
    freeDeferred(d);
    d = next;
  }
  g_stopping = false;
}

int dravo_engine_query_filter_waiting() {
  pthread_mutex_lock(&g_queueMutex);
  int n = g_waiting;
  pthread_mutex_unlock(&g_queueMutex);
  return n;
}

bool dravo_engine_query_filter_stopping() {
  if (g_stopping.load() || (g_worker && g_worker->stopRequest)) return true;
  // A browser that left before its answer: nobody waits for the rest of the
  // walk, and the queries behind it would wait for it.
  const uint32_t id = g_serving.load();
  // The id is loaded once, so both tests look at the same connection even if the worker moves on
  // in between. 0 means no query is running, and then there is no client to miss.
  return id != 0 && !dravo_comm_id_open(id);
}

// ---- subscribefilter, unsubscribefilter ----

void dravo_engine_handle_subscribe_filter_request(DravoPostRequest* r) {
  DravoSubscription* sub =
      dravo_engine_find_subscription(r->session, dravo_dict_last(r->request, "subscriptionid", 14, nullptr));
  if (!sub) return error(r, DRAVO_ERR_SUBSCRIPTION);
  Terms terms;
  // The named parameters are skipped because they hold no ':' of their own; any other entry
  // without one makes the whole subscription fail.
  int code = buildTerms(r->request, {{"subscriptionid", 14}, {"aggregation", 11}, {"interval", 8}}, &terms);
  if (code != 0) return error(r, code);
  // Consists only of pointers into the request and terms, and the term array is freed when this
  // handler returns.
  DravoFilterRecord filter{dravo_dict_last(r->request, "aggregation", 11, nullptr),
                           dravo_dict_last(r->request, "interval", 8, nullptr), terms.list};
  DravoSubscriptionItem* item =
      dravo_engine_subscription_frame_subscribe_item(sub, DRAVO_ITEM_FILTER, nullptr, &filter, nullptr,
                                                     DRAVO_SUB_IMMEDIATE, &code);
  // A null item without a code is still treated as a failure, since the answer below reads
  // item->address.
  if (code != 0 || !item) return error(r, code ? code : DRAVO_ERR_INTERNAL);
  DravoBuffer* content = dravo_engine_json_content();
  if (!content) return;
  // Carries the handle into the lambda, which cannot capture. The item's address is what the
  // client gets as serverhandle, and unsubscribing finds the item by that same string.
  struct Arg {
    const char* value;
  } arg{item->address};
  if (dravo_engine_put_written(content, [](char* out, int room, const void* a) {
        return dravo_engine_construct_json_object_string(out, room, "serverhandle", static_cast<const Arg*>(a)->value);
      }, &arg) != 0 ||
      dravo_engine_construct_json_response(r->keepAlive, r->answer, content) != 0)
    dravo_buffer_return(content);
}

void dravo_engine_handle_unsubscribe_filter_request(DravoPostRequest* r) {
  DravoSubscription* sub =
      dravo_engine_find_subscription(r->session, dravo_dict_last(r->request, "subscriptionid", 14, nullptr));
  if (!sub) return error(r, DRAVO_ERR_SUBSCRIPTION);
  std::vector<int> codes;
  const char* name;
  const char* value;
  uint32_t vl;
  for (int i = 0; dravo_buffer_get_dict_entry(r->request, i, &name, &value, &vl) == 0; ++i) {
    if (!keyIs(name, "serverhandle[]", 14)) continue;
    DravoSubscriptionItem* item = dravo_engine_subscription_frame_find(sub, value);
    int code = 0;
    // The type check keeps a client from removing a data or alarm item through this method; such
    // an item is reported as unknown.
    if (!item || item->type != DRAVO_ITEM_FILTER) code = DRAVO_ERR_ITEM_UNKNOWN;
    else dravo_engine_subscription_frame_unsubscribe_item(sub, item, 0, &code);
    codes.push_back(code);
  }
  dravo_engine_answer_codes(r, codes);
}

// ---- acceptalarm ----

void dravo_engine_handle_accept_alarm_request(DravoPostRequest* r) {
  DravoAuthRecord record;
  const DravoAuthRecord* user = sessionUser(r, &record);
  std::vector<int> codes;
  // Without the callback no address is looked at, and the client gets an empty list of codes.
  if (dravo_callbacks.acceptAlarm) {
    const char* name;
    const char* value;
    uint32_t vl;
    for (int i = 0; dravo_buffer_get_dict_entry(r->request, i, &name, &value, &vl) == 0; ++i) {
      if (!keyIs(name, "address[]", 9)) continue;
      int code = 0;
      dravo_callbacks.acceptAlarm(user, value, &code);
      // One code per address in request order, repeated addresses included, so the client can
      // match them by position.
      codes.push_back(code);
    }
  }
  dravo_engine_answer_codes(r, codes);
}
