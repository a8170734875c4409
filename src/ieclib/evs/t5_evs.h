// Event server of the IEC runtime (TCP port 9000): up to eight clients, each
// with four event queues (kinds 1, 2, 4/132 and 8) fed by the producers at
// any time; service passes pack the queued events into "T5" frames of kind
// 18, send one frame at a time and wait for the client's acknowledgement
// before the sent events leave the queues.
//
// The server lives in one memory block the caller allocates from
// `T5Evs_GetMemorySize`: a 44-byte header, then eight client blocks of 1,204
// bytes, each followed by its four queue areas. The block never leaves the
// process; every field is still read and written at its own offset.
#pragma once

#include <cstdint>

#include "iec/target/t5_rtclk.h"

struct T5EvsSettings {
  uint32_t queue[4];  // queue bytes of event kinds 1, 2, 4/132 and 8
  uint32_t keys;      // key of every queue (acknowledgements name one)
  uint16_t port;
};

constexpr uint16_t T5EVS_PORT = 9000;
constexpr int T5EVS_MAXCLIENT = 8;

// Preference flags of a client (from its acknowledgement).
constexpr uint16_t T5EVS_PREF_APP = 0x01, T5EVS_PREF_K2 = 0x02, T5EVS_PREF_VAR = 0x04,
                   T5EVS_PREF_TRACE = 0x08, T5EVS_PREF_NOACK = 0x20, T5EVS_PREF_VSI = 0x40,
                   T5EVS_PREF_NOSTATIC = 0x80;

// Event kinds.
constexpr uint8_t T5EVS_KAPP = 1, T5EVS_K2 = 2, T5EVS_KVAR = 4, T5EVS_KTRACE = 8, T5EVS_KVARSTR = 132;
constexpr uint8_t T5EVS_STATIC = 255;  // sub-kind of static variable events

// Client states.
constexpr uint16_t T5EVS_CLOSED = 0, T5EVS_READY = 1, T5EVS_SENDING = 2, T5EVS_WAITACK = 3;

constexpr uint32_t T5EVS_HEADER = 44, T5EVS_CLIENT = 1204;
constexpr uint32_t T5EVS_FRAME = 1024;  // frame buffer, and the largest frame
constexpr uint32_t T5EVS_IDLE_MS = 2000, T5EVS_ACK_MS = 3000;

// Receives (kind, sub-kind, length, data) of every event offered.
using T5EvsCallback = void (*)(uint8_t kind, uint8_t subKind, uint16_t length, const uint8_t* data);

// Memory the server needs for these settings: 44 + 8 x (1,204 + the four
// queue sizes each rounded up to 8); 0 for no settings.
uint32_t T5Evs_GetMemorySize(const T5EvsSettings& settings);
uint32_t T5Evs1_GetMemorySize(const T5EvsSettings& settings);
// 0 when open, else 1 (the listener could not be opened; the caller frees
// the memory).
int T5Evs_Open(uint8_t* mem, const T5EvsSettings& settings);
// One client block on its own; a port opens its own listener (backlog 1).
int T5Evs1_Open(uint8_t* client, const T5EvsSettings& settings);
void T5Evs_Close(uint8_t* mem);
void T5Evs1_Close(uint8_t* client);
// One service pass; -1 when the server has no listener, else 0.
int T5Evs_Activate(uint8_t* mem, uint32_t now);
void T5Evs1_Activate(uint8_t* client, uint32_t now);

// Events for every connected client: 0, or 1 for the first refusal.
int T5Evs_Event(uint8_t* mem, uint8_t kind, uint8_t subKind, uint16_t length, const uint8_t* data);
int T5Evs1_Event(uint8_t* client, uint8_t kind, uint8_t subKind, uint16_t length, const uint8_t* data);
// Queueing with given stamps: 0 queued (or not wanted by the client), 1
// refused (queue full: the lost count grows; more than 255 data bytes or an
// unknown kind).
int T5Evs1_EventDT(uint8_t* client, uint8_t kind, uint8_t subKind, uint16_t length, const uint8_t* data,
                   T5DateStamp date, T5TimeStamp time);
// One connected client 0..7; `*notConnected` set (and 1) for another index
// or a free slot.
int T5Evs_EventTo(uint8_t* mem, uint8_t kind, uint8_t subKind, uint16_t length, const uint8_t* data,
                  uint16_t client, uint8_t* notConnected, T5DateStamp date, T5TimeStamp time);
// A text as data (at most 255 characters).
int T5Evs_TextEvent(uint8_t* mem, uint8_t kind, uint8_t subKind, const char* text);
int T5Evs1_TextEvent(uint8_t* client, uint8_t kind, uint8_t subKind, const char* text);
void T5Evs_OnAppStart(uint8_t* mem, const char* name);
void T5Evs_OnAppStop(uint8_t* mem, const char* name);
void T5Evs_OnAppChange(uint8_t* mem, const char* name);
void T5Evs_Trace(uint8_t* mem, const char* text);
void T5Evs1_OnAppStart(uint8_t* client, const char* name);
void T5Evs1_OnAppStop(uint8_t* client, const char* name);
void T5Evs1_OnAppChange(uint8_t* client, const char* name);
void T5Evs1_Trace(uint8_t* client, const char* text);
// Change events (re)start: kind 1, sub-kind 8.
void T5Evs_EAOpen(uint8_t* mem);
// Empties the variable-change queue of every client.
void T5Evs_FlushEAEvents(uint8_t* mem);
void T5Evs1_FlushEAEvents(uint8_t* client);

int T5Evs_GetNbClient(uint8_t* mem);
// Preferences of client 0..7 when connected, else 0.
uint16_t T5Evs_GetCnxPrefs(uint8_t* mem, uint16_t client);
// Per client 1 when connected with status information wanted.
void T5Evs_GetCnxVsiPrefs(uint8_t* mem, uint8_t out[8]);
// 1 when a client gained a preference bit or lost all of them since the
// last call (the mark is cleared).
int T5Evs_HasNewConections(uint8_t* mem);

// Callbacks: 0 added or removed, 1 when no place is free or not found.
int T5Evs_SetCallback(uint8_t* mem, T5EvsCallback cb);
int T5Evs_RemoveCallback(uint8_t* mem, T5EvsCallback cb);
int T5Evs1_SetCallback(uint8_t* client, T5EvsCallback cb);
int T5Evs1_RemoveCallback(uint8_t* client, T5EvsCallback cb);

// Client block i (0..7) of a server block.
uint8_t* T5Evs_Client(uint8_t* mem, int i);
// Client fields for the layers and tests that read them.
uint16_t T5Evs1_State(const uint8_t* client);
uint16_t T5Evs1_Prefs(const uint8_t* client);
// Queue q (1..4): used bytes and lost-event count.
uint32_t T5Evs1_QueueUsed(const uint8_t* client, int q);
uint16_t T5Evs1_QueueLost(const uint8_t* client, int q);

// Acknowledgement check of a whole frame in `frame` (length bytes): 1 valid
// (preferences and maximum frame size taken into the client), 0 invalid.
int T5EvsFrm_GetAck(uint8_t* client, const uint8_t* frame, uint32_t length);

// Forgets the callbacks registered by every server (tests' reset).
void T5Evs_ResetState();
