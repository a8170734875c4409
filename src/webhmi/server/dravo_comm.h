// Connection dispatcher of the web server: HTTP and HTTPS listeners, accepted
// connections, one non-blocking pass at a time, TLS through the system's
// libssl loaded at run time.
#pragma once

#include <cstdint>

struct DravoBuffer;
struct DravoConnection;

using DravoReceiveCb = void (*)(DravoConnection* c);
using DravoDroppedCb = void (*)(DravoConnection* c);
using DravoTickCb = void (*)(uint64_t now);

// Size of the send scratch area (file pieces are read into it).
constexpr uint32_t DRAVO_SEND_SCRATCH = 16384;
constexpr uint32_t DRAVO_RECEIVE_SIZE = 4096;
constexpr int DRAVO_LISTEN_BACKLOG = 32;

int dravo_init_global_context_comm();
int dravo_comm_initialize();
void dravo_comm_set_callbacks(DravoReceiveCb receive, DravoDroppedCb dropped, DravoTickCb tick);
int dravo_comm_prepare();
int dravo_comm_ssl_initialize(const char* certificatePath);
// A listening socket on a port (moved by the port base) at an address (host
// order; 0 every address), or -1. Either way the port is named on standard error.
int dravo_comm_open_listening_port(int port, uint32_t address);
int dravo_comm_mainloop();
int dravo_comm_mainloop_accept_conn();
// Waits up to ms for any socket of the server to be ready (the pacing of the
// server loop: a pass starts as soon as there is work).
void dravo_comm_wait(int ms);
int dravo_comm_send(DravoConnection* c, DravoBuffer* b);
// An outgoing connection to a remote server (address and port in network
// order; ports below 1024 move as the listeners' do): the record, or null.
// With tls the peer's certificate must chain to the device's trust store
// (/etc/ssl/certs) and name `host`; a peer that fails is dropped in its
// handshake.
DravoConnection* dravo_comm_connect(uint32_t address, uint16_t port, int tls, const char* host, int server);
int dravo_comm_send_id(uint32_t id, DravoBuffer* b);
// True while the connection of id is held (its browser has not left).
bool dravo_comm_id_open(uint32_t id);
int dravo_comm_disconnect(DravoConnection* c);
int dravo_comm_drop_connection(DravoConnection* c);
void dravo_comm_mainloop_exit();
void dravo_comm_free();
void dravo_comm_signal_shutdown();
int dravo_comm_ssl_pem_passwd_cb(char* buffer, int size, int rwflag, void* user);
void dravo_comm_set_rebuild();

// State for tests and diagnostics.
bool dravo_comm_tls_ready();
// Buffers queued for sending on c (read under the connection mutex).
int dravo_comm_queued(DravoConnection* c);
int dravo_comm_listener(int tls);
