// Assembly of the web server: initialisation, preparation, start and
// teardown of its parts.
#pragma once

#include <cstdint>

struct DravoConnection;

int dravo_server_initialize();
int dravo_server_prepare();
int dravo_server_mainloop();
void dravo_server_clear();
void dravo_server_free();
void dravo_server_request_shutdown();
void dravo_engine_receive_comm_data(DravoConnection* c);
void dravo_server_connection_dropped(DravoConnection* c);
void dravo_server_session_tick(uint64_t now);
void dravo_server_set_error_logging_cb(void (*cb)(const char* text));
void dravo_server_set_idle_cb(void (*cb)(uint64_t now));
