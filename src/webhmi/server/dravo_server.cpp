// Assembly of the web server's parts.
#include "webhmi/server/dravo_server.h"

#include <initializer_list>

#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_remote.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_subscription.h"
#include "webhmi/server/dravo_sys.h"

namespace {
// Starts, runs and tears down the parts of the web server and links the connection layer to the
// engine. The order is initialize, prepare, mainloop, then clear and free. Prepare registers the
// callbacks through which received data, dropped connections and clock ticks arrive here. The tick
// drives long polls, remote servers and the expiry of sessions and credentials, using the times
// kept below to limit how often the slower passes run.
constexpr uint64_t kCredentialPeriod = 9;
uint64_t g_lastPass, g_lastCredentials;
// Lets the first tick run its pass even when the clock reads 0, the starting value of g_lastPass.
bool g_passRun;
}  // namespace

int dravo_server_initialize() {
  dravo_options_free();
  dravo_callbacks_clear();
  g_lastPass = g_lastCredentials = 0;
  g_passRun = false;
  // From here each step runs only while r is 0, and the first failure is what the caller gets.
  int r = dravo_options_initialize();
  if (r == 0) r = dravo_init_global_context_comm();
  if (r == 0) {
    dravo_init_global_context_server();
    dravo_init_global_context_conn();
    dravo_init_global_context_buff();
    r = dravo_comm_initialize();
  }
  if (r == 0) dravo_comm_remote_server_initialize();
  return r;
}

int dravo_server_prepare() {
  dravo_comm_set_callbacks(dravo_engine_receive_comm_data, dravo_server_connection_dropped, dravo_server_session_tick);
  int first = 0;
  // The list is evaluated in full before the loop starts, so all four steps run even if one fails.
  // Results 0, -1, 0, -3 return -1.
  for (int r : {dravo_comm_prepare(), dravo_auth_initialize(), dravo_engine_session_initialize(),
                dravo_engine_subscriptions_init()})
    if (r < 0 && first == 0) first = r;
  return first;
}

int dravo_server_mainloop() {
  dravo_engine_start_deferred_rdwr_threads();
  dravo_engine_start_deferred_rdhst_threads();
  dravo_engine_start_deferred_query_filter_threads();
  return dravo_comm_mainloop();
}

// Sessions are cleared before subscriptions because deleting a session still unsubscribes and
// frees the subscriptions it holds.
void dravo_server_clear() {
  dravo_engine_stop_deferred_query_filter_threads();
  dravo_comm_remote_server_clear();
  dravo_auth_clear();
  dravo_engine_session_clear();
  dravo_engine_subscriptions_clear();
}

void dravo_server_free() {
  dravo_comm_remote_server_free();
  dravo_auth_free();
  dravo_engine_session_free();
  dravo_engine_subscriptions_free();
  dravo_comm_free();
  dravo_options_free();
  dravo_free_global_context_buff();
  dravo_free_global_context_server();
}

void dravo_server_request_shutdown() { dravo_comm_signal_shutdown(); }

void dravo_engine_receive_comm_data(DravoConnection* c) {
  // A browser connection that is answered and closing (its last answer
  // queued or sent) takes no further request: what the client still sends
  // is dropped unread.
  if (!c->client && (c->closeRequested || c->writeShut || (!c->keepAlive && c->sendHead))) {
    c->receive->readPos = c->receive->length = 0;
    return;
  }
  DravoBuffer* answer = nullptr;
  dravo_engine_handle_data(c, &c->pending, c->receive, &answer);
  while (answer) {  // in request order
    // Read before the send, as answer is no longer this function's once handed over.
    DravoBuffer* next = answer->next;
    dravo_comm_send(c, answer);
    answer = next;
  }
}

// A dropped client connection is reported to its remote server, a dropped browser to the requests
// waiting on its behalf. Both then release parked long polls, so no session keeps a pointer to the
// connection.
void dravo_server_connection_dropped(DravoConnection* c) {
  if (c->client && c->remoteServer >= 0) dravo_comm_remote_server_dropped_connection(c->remoteServer, c);
  if (!c->client) dravo_comm_remote_server_browser_gone(c->id);
  dravo_engine_session_release_longpolls_of(c);
  c->session = nullptr;
}

void dravo_server_session_tick(uint64_t now) {
  dravo_engine_longpoll_service(now);
  dravo_comm_remote_server_reap(now);
  // Ticks may come several times within one clock unit; the expiry pass runs once for each new
  // value.
  if (!g_passRun || now != g_lastPass) {
    g_passRun = true;
    g_lastPass = now;
    dravo_engine_session_delete_expired(now, dravo_comm_session_teardown_cb);
    dravo_comm_remote_server_tick(now);
  }
  // The difference must exceed 9: after a pass at 100, a tick at 109 does nothing and one at 110
  // runs the next.
  if (now - g_lastCredentials > kCredentialPeriod) {
    g_lastCredentials = now;
    uint64_t limit = static_cast<uint64_t>(dravo_global_options.sessionTimeoutLimit);
    dravo_auth_expire_auth_data(now, 2 * limit);
  }
  if (dravo_global_options.idleCb) dravo_global_options.idleCb(now);
  dravo_sys_thread_tick();
}

void dravo_server_set_error_logging_cb(void (*cb)(const char* text)) { dravo_global_options.errorLogCb = cb; }

void dravo_server_set_idle_cb(void (*cb)(uint64_t now)) { dravo_global_options.idleCb = cb; }
