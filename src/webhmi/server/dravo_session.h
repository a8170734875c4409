// Sessions of the web server: a browser page's key, its subscriptions, its
// notification queue and at most one parked long poll. The table is shared
// by the server thread and the result writers under one reader-writer lock.
#pragma once

#include <pthread.h>

#include <cstdint>

struct DravoBuffer;
struct DravoConnection;
struct DravoNotification;
struct DravoSubscription;

constexpr int DRAVO_SESSION_ID = 9;       // 8 hexadecimal digits and a zero
constexpr int DRAVO_XDRAVO_ROOM = 256;    // bytes of the X-Dravo value examined
constexpr int DRAVO_CNONCE_WINDOW = 8;    // accepted cnonces at most this far below the highest

struct DravoSession {
  char id[DRAVO_SESSION_ID];
  char* key;
  uint32_t timeout;  // seconds
  uint64_t lastRequest;  // server clock
  uint64_t highestCnonce;
  uint8_t haveCnonce;
  uint8_t cnonceSeen;  // bit i: highest - i was accepted
  uint8_t teardown;
  uint8_t overflowLogged;
  DravoSubscription* subHead;
  DravoSubscription* subTail;
  int subCount;
  pthread_mutex_t queueMutex;
  pthread_mutex_t contentMutex;
  DravoNotification* queueHead;  // oldest
  DravoNotification* queueTail;
  int queueLength;
  DravoBuffer* parked;
  DravoConnection* parkedConnection;
  uint64_t parkedAt;
  int parkedMax;
  uint32_t pageActivity;  // controller UTC seconds
  uint32_t currentTime;
};

int dravo_engine_session_initialize();
int dravo_engine_session_create(uint64_t now, const char* timeout, const char* key, int cipher, const char* realm,
                                const char* user, const char* password, DravoSession** session, int* code);
// Verifies an X-Dravo value (null: 454).
int dravo_engine_session_verify_header(const char* header, DravoSession** session, int* index);
int dravo_engine_session_get_vrfy(uint64_t now, const char* header, DravoSession** session, int* index);
int dravo_engine_session_get_id(const char* id, DravoSession** session, int* index, int* code);
int dravo_engine_session_get_id_raw(const char* id, DravoSession** session, int* index, int* code);
int dravo_engine_session_compare_str(const char* a, const char* b);
int dravo_engine_session_delete_idx(int index);
void dravo_engine_session_delete_expired(uint64_t now, void (*teardown)(DravoSession* s));
int dravo_engine_session_free();
void dravo_engine_session_clear();
void dravo_engine_idle_tick(uint64_t now);
void dravo_engine_session_teardown_cb(DravoSession* s);
void dravo_comm_session_teardown_cb(DravoSession* s);
// Sessions in the table (for tests and the table full check).
int dravo_engine_session_count();
DravoSession* dravo_engine_session_at(int index);
// Answers a parked long poll with the error code and forgets it.
void dravo_engine_session_abort_longpoll(DravoSession* s, int code);
// Releases a parked long poll without an answer (its connection dropped).
void dravo_engine_session_release_longpoll(DravoSession* s);
// Releases every long poll parked on the connection (it is being dropped).
void dravo_engine_session_release_longpolls_of(DravoConnection* c);

// The value of name="..." (name given with its '="') in an X-Dravo value,
// matched only at the start of a parameter; at most room - 1 characters.
// 1 when present and closed by a quote, else 0 (out empty).
int dravo_engine_header_parameter(const char* header, const char* name, char* out, int room);

// The session table lock (result writers take it for reading).
void dravo_session_lock_read();
void dravo_session_unlock_read();
