// Assembly of the web server's parts.
#include "webhmi/server/dravo_server.h"

#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_sys.h"

int dravo_server_initialize() {
  dravo_options_free();
  int r = dravo_options_initialize();
  if (r == 0) r = dravo_init_global_context_comm();
  if (r == 0) {
    dravo_init_global_context_server();
    dravo_init_global_context_conn();
    dravo_init_global_context_buff();
    r = dravo_comm_initialize();
  }
  return r;
}

int dravo_server_prepare() {
  dravo_comm_set_callbacks(dravo_engine_receive_comm_data, dravo_server_connection_dropped, dravo_server_session_tick);
  int first = 0;
  int r = dravo_comm_prepare();
  if (r < 0 && first == 0) first = r;
  r = dravo_auth_prepare();
  if (r < 0 && first == 0) first = r;
  return first;
}

int dravo_server_mainloop() { return dravo_comm_mainloop(); }

void dravo_server_clear() {}

void dravo_server_free() {
  dravo_auth_free();
  dravo_comm_free();
  dravo_options_free();
  dravo_free_global_context_buff();
  dravo_free_global_context_server();
}

void dravo_server_request_shutdown() { dravo_comm_signal_shutdown(); }

void dravo_engine_receive_comm_data(DravoConnection* c) {
  DravoBuffer* answer = nullptr;
  dravo_engine_handle_data(c, &c->pending, c->receive, &answer);
  if (answer) dravo_comm_send(c, answer);
}

void dravo_server_connection_dropped(DravoConnection*) {}

void dravo_server_session_tick(uint64_t now) {
  if (dravo_global_options.idleCb) dravo_global_options.idleCb(now);
  dravo_sys_thread_tick();
}

void dravo_server_set_error_logging_cb(void (*cb)(const char* text)) { dravo_global_options.errorLogCb = cb; }

void dravo_server_set_idle_cb(void (*cb)(uint64_t now)) { dravo_global_options.idleCb = cb; }
