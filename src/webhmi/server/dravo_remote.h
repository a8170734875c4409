// Remote servers (forwarding to other servers of the protocol): a browser
// session names a remote server in its session header and the request goes
// there through this server acting as an HTTP client: it opens sessions and
// logs in on the browser's behalf, answers the remote's authentication
// challenge and passes the remote's answers back. The controller itself
// defines no remote server; define and enable are its entry points.
#pragma once

#include <cstdint>
#include <string>

struct DravoBuffer;
struct DravoConnection;
struct DravoSession;
struct DravoRemoteSession;

constexpr int DRAVO_REMOTE_SERVERS = 256;
constexpr int DRAVO_REMOTE_NONCES = 8;        // remembered challenges
constexpr int DRAVO_REMOTE_AUTH_HEADER = 368;  // longest Authorization value
constexpr uint64_t DRAVO_REMOTE_RESOLVE_RETRY = 30;  // clock units after a failed resolution

// Kinds of forwarded request.
enum : int { DRAVO_RK_INFO = 0, DRAVO_RK_CREATESESSION, DRAVO_RK_DELETESESSION, DRAVO_RK_LOGIN, DRAVO_RK_OTHER };

void dravo_comm_remote_server_initialize();
// Adds a server: its index, or -1 (256 defined, or no memory).
int dravo_comm_remote_server_define(const char* name, const char* host, uint16_t port, int tls);
int dravo_comm_remote_server_enable(const char* name, int enable);
// Index of the enabled remote server of this name, or -1.
int dravo_comm_remote_server_find(const char* name);
int dravo_comm_remote_server_count();
void dravo_comm_remote_server_clear();
void dravo_comm_remote_server_free();
int dravo_server_remote_server_define(const char* name, const char* host, uint16_t port, int tls);
int dravo_server_remote_server_enable(const char* name, int enable);

// The remote session of a local session at a server by its id (null: none).
DravoRemoteSession* dravo_engine_find_remote_session(DravoSession* s, int server, const char* id);
// Remote sessions of a local session that is deleted.
void dravo_engine_remote_sessions_drop(DravoSession* s);
int dravo_engine_remote_session_count(int server);

// The target a session header names: 1 with the server (and the remote
// session when serversessionid names one), 0 when it names no server.
int dravo_comm_remote_server_target(const char* header, DravoSession* s, int* server, DravoRemoteSession** remote);
// Forwards a POST (the whole request as it came). 0 when it is under way
// (the remote's answer will go to c), else the error code to answer now.
int dravo_comm_remote_server_handle_mangle_remote_request(DravoSession* s, int server, DravoRemoteSession* remote,
                                                          DravoConnection* c, const std::string& raw);
// An answer framed on a client connection.
void dravo_comm_remote_server_handle_response(DravoConnection* client, DravoBuffer* answer);
void dravo_comm_remote_server_dropped_connection(int server, DravoConnection* c);
// Resolutions and remote-session expiry (server clock units).
void dravo_comm_remote_server_tick(uint64_t now);
// A browser connection closed: what it still waited for from remote servers
// is given up at the next reap.
void dravo_comm_remote_server_browser_gone(uint32_t browser);
// Drops the remote connections given up: unanswered past the wait, or
// whose browser has left. Runs at every tick of the dispatcher (outside its
// walk over the connections).
void dravo_comm_remote_server_reap(uint64_t now);
// "X-Dravo: " value for a remote session (its counter advanced).
int dravo_comm_remote_server_create_dravo_hdr(DravoRemoteSession* r, char* out, int room);
