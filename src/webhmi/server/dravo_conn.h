// Connection records of the web server: a bounded pool, the list of all
// connections and the three poll lists of the dispatcher.
#pragma once

#include <cstdint>

struct DravoBuffer;
struct DravoSession;

// Poll list masks.
constexpr int DRAVO_LIST_READ = 1;
constexpr int DRAVO_LIST_WRITE = 2;
constexpr int DRAVO_LIST_EXCEPT = 4;

// Most connection records at one time; beyond them an accept takes the record
// of the connection idle the longest, or is closed when none may give way.
constexpr int DRAVO_MAX_CONNECTIONS = 256;

struct DravoLink {
  struct DravoConnection* prev;
  struct DravoConnection* next;
  uint8_t linked;
};

struct DravoConnection {
  uint32_t id;
  int socket;
  uint8_t client;
  uint8_t noDroppedCallback;
  uint8_t keepAlive;
  int remoteServer;
  uint8_t longPoll;
  DravoLink all, read, write, except;
  void (*releaseCb)(void* user);
  int (*authOverrideCb)(void* user);
  void* user;
  uint8_t tls;
  void* ssl;
  uint8_t closeRequested;
  uint8_t writeShut;
  // The browser ended its sending while answers were still queued: they go
  // out first, and its end is read again (and closes the connection) once
  // they have gone.
  uint8_t peerEnded;
  uint8_t connecting;
  uint64_t connectStart;
  uint8_t readWantsRead, readWantsWrite, writeWantsWrite, writeWantsRead;
  // Bytes of a TLS write to be repeated (the library wants the same bytes
  // again after it could not finish), 0 when none.
  uint32_t tlsRetry;
  DravoBuffer* receive;
  DravoBuffer* pending;
  DravoBuffer* sendHead;
  DravoBuffer* sendTail;
  DravoSession* session;
  int pollIndex;  // place in the dispatcher's poll set, -1 when absent
  // Order of the connection's last traffic among all connections (larger is
  // later), and whether it has sent anything: with every record taken, the
  // connection idle the longest gives way to a new one.
  uint64_t lastActivity;
  uint8_t received;
  // Server clock at the connection's last traffic (accepted, bytes read,
  // bytes the socket took): a connection silent for the connection time-out
  // is closed.
  uint64_t lastTraffic;
  DravoConnection* freeNext;
};

struct DravoConnList {
  DravoConnection* head;
  DravoConnection* tail;
};

extern DravoConnList dravo_conn_all, dravo_conn_read, dravo_conn_write, dravo_conn_except;

void dravo_init_global_context_conn();
DravoConnection* dravo_connection_info_get();
void dravo_connection_info_return(DravoConnection* c);
void dravo_connection_info_activate(DravoConnection* c, int on);
void dravo_connection_info_select(DravoConnection* c, int mask, int add);
void dravo_connection_reset_session(DravoSession* s);
void dravo_connection_reset_session_from_conn(DravoConnection* c);
void dravo_connection_info_free_all();
// Records in use (for tests and the accept limit).
int dravo_connection_count();
// Moves c to the head of a poll list (the rest keeps its circular order).
void dravo_connection_rotate_to_head(int mask, DravoConnection* c);
