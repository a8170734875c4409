// Event server: client slots, event queues, kind-18 frames and
// acknowledgements over the runtime's non-blocking sockets.
#include "ieclib/evs/t5_evs.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/target/t5_bytes.h"
#include "iec/target/t5_socket.h"

namespace {

// Serves events to connected clients from one memory block, made of a header and a fixed number of
// client blocks that each hold four queues and a frame buffer. The event calls append records to
// the queues of clients whose preferences ask for them; T5Evs_Activate, called cyclically, accepts
// connections and steps each client through sending a frame and waiting for its acknowledgement.
// Records stay queued until the frame carrying them is acknowledged, or sent in full to a client
// that wants no acknowledgements, so a rejected frame can be built again. Only the callback
// functions are kept outside the block, in a process-wide list.
constexpr uint32_t kDayMs = 86400000u;

// Server header.
constexpr uint32_t H_STRIDE = 0, H_PORT = 4, H_FLAGS = 6, H_LISTEN = 8, H_CB = 12;
// Raised when a client's preferences gain a bit or fall to none, and taken back by
// T5Evs_HasNewConections.
constexpr uint16_t kFlagNewPrefs = 0x0001;

// Client block: four queue records of 28 bytes, then the client fields.
constexpr uint32_t Q_SIZE = 28;
// Q_DATA counts from the start of the client block. Q_READ marks how far the queue was copied into
// the current frame, and Q_REPORTED how many lost events that frame announces; both are settled by
// the acknowledgement.
constexpr uint32_t Q_CAP = 0, Q_KEY = 4, Q_DATA = 8, Q_READ = 12, Q_USED = 16, Q_EMPTY = 20, Q_LOST = 22,
                   Q_REPORTED = 24;
// C_BUF is used in both directions, first for the outgoing frame and then for its acknowledgement.
// C_DONE and C_LEN count the bytes handled and the total of whichever is under way.
constexpr uint32_t C_LISTEN = 112, C_SOCK = 116, C_BUF = 120, C_DONE = 1144, C_LEN = 1146, C_STAMP = 1148,
                   C_CB = 1152, C_PREFS = 1184, C_STATE = 1186, C_NUMBER = 1188, C_MAXFRAME = 1192;
constexpr int kCallbacks = 8;
constexpr uint32_t kRecord = 12;  // kind, sub-kind, length, client, date, time
constexpr uint32_t kFrameHead = 6;  // "T5", length, 18, count
constexpr uint8_t kFrameKind = 18;

// Callbacks are kept as 1-based numbers into one process-wide list of
// functions (a 32-bit place cannot hold a host pointer).
constexpr uint32_t kMaxFunctions = 8 * (T5EVS_MAXCLIENT + 1);
// Entries stay after a callback is removed, because other places may still hold their number;
// T5Evs_ResetState empties the list.
T5EvsCallback g_functions[kMaxFunctions];
uint32_t g_nbFunctions;

// Returns the number of a function already listed, or adds it; 0 means that the list is full,
// which fits the use of 0 for an empty place.
uint32_t functionId(T5EvsCallback cb) {
  for (uint32_t i = 0; i < g_nbFunctions; ++i)
    if (g_functions[i] == cb) return i + 1;
  if (g_nbFunctions == kMaxFunctions) return 0;
  g_functions[g_nbFunctions++] = cb;
  return g_nbFunctions;
}

void callAll(const uint8_t* places, uint8_t kind, uint8_t sub, uint16_t length, const uint8_t* data) {
  for (int i = 0; i < kCallbacks; ++i) {
    uint32_t id = UTIL_GetDword(places + 4 * i);
    // A number above the current count is skipped; it can remain in a memory block after
    // T5Evs_ResetState.
    if (id && id <= g_nbFunctions) g_functions[id - 1](kind, sub, length, data);
  }
}

// Takes the first empty place and returns 1 for a null function or when no place is left. A
// function added twice holds two places and is called twice.
int addCallback(uint8_t* places, T5EvsCallback cb) {
  if (!cb) return 1;
  for (int i = 0; i < kCallbacks; ++i) {
    if (UTIL_GetDword(places + 4 * i)) continue;
    uint32_t id = functionId(cb);
    if (!id) return 1;
    UTIL_PutDword(places + 4 * i, id);
    return 0;
  }
  return 1;
}

int removeCallback(uint8_t* places, T5EvsCallback cb) {
  for (int i = 0; i < kCallbacks; ++i) {
    uint32_t id = UTIL_GetDword(places + 4 * i);
    if (!id || id > g_nbFunctions || g_functions[id - 1] != cb) continue;
    // The later entries move up by one, which keeps their calling order and leaves no gap.
    for (int j = i; j + 1 < kCallbacks; ++j) UTIL_PutDword(places + 4 * j, UTIL_GetDword(places + 4 * (j + 1)));
    UTIL_PutDword(places + 4 * (kCallbacks - 1), 0);
    return 0;
  }
  return 1;
}

uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }
// The clock restarts at midnight: from 86,399,900 to 100 counts as 200 ms.
uint32_t elapsed(uint32_t now, uint32_t then) { return (now - then + kDayMs) % kDayMs; }

// ---- field access ----

uint8_t* queue(uint8_t* c, int q) { return c + Q_SIZE * static_cast<uint32_t>(q); }
const uint8_t* queue(const uint8_t* c, int q) { return c + Q_SIZE * static_cast<uint32_t>(q); }
T5Socket sock(const uint8_t* c) { return static_cast<T5Socket>(UTIL_GetDword(c + C_SOCK)); }
void setSock(uint8_t* c, T5Socket s) { UTIL_PutDword(c + C_SOCK, static_cast<uint32_t>(s)); }
T5Socket listener(const uint8_t* c) { return static_cast<T5Socket>(UTIL_GetDword(c + C_LISTEN)); }
uint16_t prefs(const uint8_t* c) { return UTIL_GetWord(c + C_PREFS); }
uint16_t state(const uint8_t* c) { return UTIL_GetWord(c + C_STATE); }
void setState(uint8_t* c, uint16_t s) { UTIL_PutWord(c + C_STATE, s); }
uint8_t* frame(uint8_t* c) { return c + C_BUF; }
uint16_t frameLength(const uint8_t* c) { return UTIL_GetWord(c + C_LEN); }
void setCounts(uint8_t* c, uint16_t done, uint16_t length) {
  UTIL_PutWord(c + C_DONE, done);
  UTIL_PutWord(c + C_LEN, length);
}

// A client that names no size (0) or one above the buffer gets the full buffer size.
uint32_t maxFrame(const uint8_t* c) {
  uint32_t m = UTIL_GetDword(c + C_MAXFRAME);
  return m >= 1 && m <= T5EVS_FRAME ? m : T5EVS_FRAME;
}

// ---- queues ----

void queueInit(uint8_t* q, uint32_t capacity, uint32_t key, uint32_t dataOffset) {
  std::memset(q, 0, Q_SIZE);
  UTIL_PutDword(q + Q_CAP, capacity);
  UTIL_PutDword(q + Q_KEY, key);
  UTIL_PutDword(q + Q_DATA, dataOffset);
  UTIL_PutWord(q + Q_EMPTY, 1);
}

// The lost count is kept, so the client still hears of earlier losses. With the read position at
// 0, an acknowledgement still on its way removes nothing that is queued after the flush.
void flushAll(uint8_t* q) {
  UTIL_PutDword(q + Q_USED, 0);
  UTIL_PutDword(q + Q_READ, 0);
  UTIL_PutWord(q + Q_EMPTY, 1);
}

// Rewinds the queue, so that events already copied into a frame go out again and the reported
// losses are announced again.
void flushReadPointer(uint8_t* q) {
  UTIL_PutDword(q + Q_READ, 0);
  UTIL_PutWord(q + Q_REPORTED, 0);
}

// Removes the bytes already sent; the lost count drops by what was reported.
void flushReadData(uint8_t* c, uint8_t* q) {
  uint32_t used = UTIL_GetDword(q + Q_USED), read = UTIL_GetDword(q + Q_READ);
  if (read > used) read = used;
  uint8_t* data = c + UTIL_GetDword(q + Q_DATA);
  // With 60 bytes used and 24 read, the remaining 36 move to the front. The areas may overlap,
  // hence memmove.
  std::memmove(data, data + read, used - read);
  used -= read;
  UTIL_PutDword(q + Q_USED, used);
  if (!used) UTIL_PutWord(q + Q_EMPTY, 1);
  uint16_t lost = UTIL_GetWord(q + Q_LOST), reported = UTIL_GetWord(q + Q_REPORTED);
  // Events lost while the frame was under way stay counted: 5 lost and 3 reported leave 2 for the
  // next notice.
  UTIL_PutWord(q + Q_LOST, static_cast<uint16_t>(lost > reported ? lost - reported : 0));
  flushReadPointer(q);
}

void forEachQueue(uint8_t* c, void (*op)(uint8_t* c, uint8_t* q)) {
  for (int q = 0; q < 4; ++q) op(c, queue(c, q));
}
// For a frame that was not accepted: everything is sent again. removeSent is its counterpart for
// an accepted one.
void resetReads(uint8_t* c) { forEachQueue(c, [](uint8_t*, uint8_t* q) { flushReadPointer(q); }); }
void removeSent(uint8_t* c) { forEachQueue(c, [](uint8_t* cl, uint8_t* q) { flushReadData(cl, q); }); }

// ---- frames ----

void frameStart(uint8_t* c) {
  uint8_t* f = frame(c);
  f[0] = 'T';
  f[1] = '5';
  // The length field counts the bytes after the first four, at this point the kind and the event
  // count; frameAdd keeps it at the total minus 4.
  T5_PutBE16(f + 2, 2);
  f[4] = kFrameKind;
  f[5] = 0;
  setCounts(c, 0, kFrameHead);
}

// Appends one event when it fits: the count stays at most 255 and the frame
// below the client's maximum size.
bool frameAdd(uint8_t* c, uint8_t kind, uint8_t sub, uint8_t n, uint8_t client, uint32_t date, uint32_t time,
              const uint8_t* data) {
  uint8_t* f = frame(c);
  uint32_t len = frameLength(c);
  // The test is strict: with a maximum of 1,024 a frame ends at 1,023 bytes at most.
  if (f[5] == 255 || len + kRecord + n >= maxFrame(c)) return false;
  uint8_t* e = f + len;
  e[0] = kind;
  e[1] = sub;
  e[2] = n;
  e[3] = client;
  T5_PutBE32(e + 4, date);
  T5_PutBE32(e + 8, time);
  if (n) std::memcpy(e + kRecord, data, n);
  len += kRecord + n;
  f[5] = static_cast<uint8_t>(f[5] + 1);
  T5_PutBE16(f + 2, static_cast<uint16_t>(len - 4));
  UTIL_PutWord(c + C_LEN, static_cast<uint16_t>(len));
  return true;
}

// Builds a frame with a single trace event that comes from no queue. It gives the client something
// to acknowledge when there is no news.
void putIdle(uint8_t* c) {
  static const uint8_t kIdle[3] = {9, 1, 1};
  T5DateStamp d = 0;
  T5TimeStamp t = 0;
  T5RtClk_GetCurDateTimeStamp(1, &d, &t, nullptr);
  frameStart(c);
  frameAdd(c, T5EVS_KTRACE, 0, 3, static_cast<uint8_t>(UTIL_GetWord(c + C_NUMBER)), d, t, kIdle);
}

// Events of one queue from its read position on, until one does not fit.
void putQueue(uint8_t* c, uint8_t* q) {
  const uint8_t* data = c + UTIL_GetDword(q + Q_DATA);
  uint32_t used = UTIL_GetDword(q + Q_USED), pos = UTIL_GetDword(q + Q_READ);
  while (pos + kRecord <= used) {
    const uint8_t* r = data + pos;
    uint8_t n = r[2];
    // A record goes into the frame whole or not at all. With records of 15 and 17 bytes and room
    // for the first only, the read position stops at 15 and the second waits for the next frame.
    if (pos + kRecord + n > used ||
        !frameAdd(c, r[0], r[1], n, r[3], UTIL_GetDword(r + 4), UTIL_GetDword(r + 8), r + kRecord))
      break;
    pos += kRecord + n;
  }
  UTIL_PutDword(q + Q_READ, pos);
}

// The event list: lost-event notices and queue 1 (kind 1), then the queues
// of the other kinds the client wants. The number of events in the frame.
uint8_t putEventList(uint8_t* c) {
  frameStart(c);
  uint16_t p = prefs(c);
  uint8_t number = static_cast<uint8_t>(UTIL_GetWord(c + C_NUMBER));
  if (p & T5EVS_PREF_APP) {
    T5DateStamp d = 0;
    T5TimeStamp t = 0;
    T5RtClk_GetCurDateTimeStamp(1, &d, &t, nullptr);
    for (int i = 0; i < 4; ++i) {
      uint8_t* q = queue(c, i);
      uint16_t lost = UTIL_GetWord(q + Q_LOST);
      if (!lost) continue;
      // The sub-kind tells which queue lost events, counted from 1; the notice carries no count.
      if (!frameAdd(c, T5EVS_KAPP, static_cast<uint8_t>(i + 1), 0, number, d, t, nullptr)) break;
      // Only the number known now is marked as reported, so later losses lead to a new notice.
      UTIL_PutWord(q + Q_REPORTED, lost);
    }
  }
  static const uint16_t kBits[4] = {T5EVS_PREF_APP, T5EVS_PREF_K2, T5EVS_PREF_VAR, T5EVS_PREF_TRACE};
  for (int i = 0; i < 4; ++i)
    if (p & kBits[i]) putQueue(c, queue(c, i));
  return frame(c)[5];
}

// ---- client steps ----

void dropClient(uint8_t* c) {
  T5Socket_CloseSocket(sock(c));
  setSock(c, T5_INVSOCKET);
  resetReads(c);
  UTIL_PutWord(c + C_PREFS, 0);
  setCounts(c, 0, 0);
  setState(c, T5EVS_CLOSED);
}

// Reads and drops up to 1,024 waiting bytes; false when the socket failed.
bool drain(uint8_t* c) {
  uint8_t scratch[T5EVS_FRAME];
  uint8_t failed = 0;
  T5Socket_Receive(sock(c), sizeof scratch, scratch, &failed);
  return !failed;
}

void sendFrame(uint8_t* c) {
  // Nothing is expected from the client while a frame goes out. Reading first drops stray bytes,
  // which would otherwise be taken for the acknowledgement, and notices a broken connection.
  if (!drain(c)) {
    dropClient(c);
    return;
  }
  uint16_t done = UTIL_GetWord(c + C_DONE), len = frameLength(c);
  uint8_t failed = 0;
  if (done < len) done = static_cast<uint16_t>(done + T5Socket_Send(sock(c), len - done, frame(c) + done, &failed));
  if (failed) {
    dropClient(c);
    return;
  }
  UTIL_PutWord(c + C_DONE, done);
  // A partly sent frame keeps its state and continues at C_DONE in the next pass.
  if (done < len) return;
  // The counters start again at 0 because the acknowledgement is read into the same buffer.
  setCounts(c, 0, 0);
  if (prefs(c) & T5EVS_PREF_NOACK) {
    removeSent(c);
    setState(c, T5EVS_READY);
  } else {
    setState(c, T5EVS_WAITACK);
  }
}

// The stamp is set once per frame, so sending and waiting for the acknowledgement share one
// deadline.
void startFrame(uint8_t* c, uint32_t now) {
  UTIL_PutDword(c + C_STAMP, now);
  setState(c, T5EVS_SENDING);
  sendFrame(c);
}

void sendIdle(uint8_t* c, uint32_t now) {
  putIdle(c);
  // The idle frame carries nothing from the queues, so the read positions must be 0, or its
  // acknowledgement would remove events that were not sent.
  resetReads(c);
  startFrame(c, now);
}

void stepReady(uint8_t* c, uint32_t now) {
  if (putEventList(c)) {
    startFrame(c, now);
  } else {
    resetReads(c);
    setCounts(c, 0, 0);
    // The stamp is the start of the last frame, so a quiet client gets an idle frame each time
    // that interval has passed.
    if (elapsed(now, UTIL_GetDword(c + C_STAMP)) > T5EVS_IDLE_MS) sendIdle(c, now);
  }
}

// Reads the acknowledgement into the frame buffer; a whole one (valid or
// not) makes the client ready again.
void receiveAck(uint8_t* c, uint32_t now) {
  uint8_t* f = frame(c);
  uint16_t done = UTIL_GetWord(c + C_DONE);
  uint8_t failed = 0;
  bool invalid = false;
  // The 4-byte header comes first, since it tells the length of the rest. A short read returns
  // here and C_DONE lets the next pass continue.
  if (done < 4) {
    done = static_cast<uint16_t>(done + T5Socket_Receive(sock(c), static_cast<uint16_t>(4 - done), f + done, &failed));
    if (failed) return dropClient(c);
    UTIL_PutWord(c + C_DONE, done);
    if (done < 4) return;
    // An acknowledgement with length field 10 has 14 bytes in all; 0 marks a wrong start.
    uint32_t len = f[0] == 'T' && f[1] == '5' ? T5_GetBE16(f + 2) + 4u : 0;
    // Not a frame, or one that cannot fit the buffer: its bytes are dropped.
    if (len == 0 || len > T5EVS_FRAME) {
      if (!drain(c)) return dropClient(c);
      invalid = true;
    } else {
      UTIL_PutWord(c + C_LEN, static_cast<uint16_t>(len));
    }
  }
  if (!invalid) {
    uint16_t len = frameLength(c);
    if (done < len) {
      done = static_cast<uint16_t>(done + T5Socket_Receive(sock(c), static_cast<uint16_t>(len - done), f + done, &failed));
      if (failed) return dropClient(c);
      UTIL_PutWord(c + C_DONE, done);
      if (done < len) return;
    }
    invalid = !T5EvsFrm_GetAck(c, f, len);
  }
  setState(c, T5EVS_READY);
  // A rejected acknowledgement rewinds the queues, so the same events are sent again; a valid one
  // removes them.
  if (invalid)
    resetReads(c);
  else
    removeSent(c);
  setCounts(c, 0, 0);
  // The next frame starts in the same pass, so a backlog does not lose a cycle per frame.
  stepReady(c, now);
}

void currentStamps(T5DateStamp* d, T5TimeStamp* t) {
  *d = 0;
  *t = 0;
  T5RtClk_GetCurDateTimeStamp(1, d, t, nullptr);
}

bool connected(const uint8_t* c) { return sock(c) != T5_INVSOCKET; }

// The size of a client block is stored at opening, so that later calls find the clients without
// the settings.
uint32_t stride(const uint8_t* mem) { return UTIL_GetDword(mem + H_STRIDE); }

}  // namespace

// ---- sizes, open and close ----

uint32_t T5Evs1_GetMemorySize(const T5EvsSettings& s) {
  uint32_t n = T5EVS_CLIENT;
  for (uint32_t q : s.queue) n += round8(q);
  return n;
}

uint32_t T5Evs_GetMemorySize(const T5EvsSettings& s) {
  return T5EVS_HEADER + T5EVS_MAXCLIENT * T5Evs1_GetMemorySize(s);
}

uint8_t* T5Evs_Client(uint8_t* mem, int i) { return mem + T5EVS_HEADER + stride(mem) * static_cast<uint32_t>(i); }

// Prepares a single client block. With a port it listens on its own; T5Evs_Open passes port 0, and
// such a block gets its sockets from the common listener. The memory must have the size computed
// from the same settings.
int T5Evs1_Open(uint8_t* c, const T5EvsSettings& s) {
  std::memset(c, 0, T5Evs1_GetMemorySize(s));
  setSock(c, T5_INVSOCKET);
  UTIL_PutDword(c + C_LISTEN, static_cast<uint32_t>(T5_INVSOCKET));
  if (s.port) {
    T5Socket l = T5_INVSOCKET;
    if (T5Socket_CreateListeningSocket(s.port, 1, &l, nullptr)) return 1;
    UTIL_PutDword(c + C_LISTEN, static_cast<uint32_t>(l));
  }
  uint32_t at = T5EVS_CLIENT;
  for (int q = 0; q < 4; ++q) {
    // The queues share one key from the settings and lie one after the other behind the client
    // fields.
    queueInit(queue(c, q), s.queue[q], s.keys, at);
    at += round8(s.queue[q]);
  }
  setState(c, T5EVS_CLOSED);
  return 0;
}

int T5Evs_Open(uint8_t* mem, const T5EvsSettings& s) {
  std::memset(mem, 0, T5EVS_HEADER);
  // This has to be stored before T5Evs_Client is used, which multiplies by it.
  UTIL_PutDword(mem + H_STRIDE, T5Evs1_GetMemorySize(s));
  UTIL_PutWord(mem + H_PORT, s.port);
  T5Socket l = T5_INVSOCKET;
  // Marked invalid before the attempt, so that T5Evs_Activate returns -1 when the port could not
  // be opened.
  UTIL_PutDword(mem + H_LISTEN, static_cast<uint32_t>(T5_INVSOCKET));
  if (T5Socket_CreateListeningSocket(s.port, T5EVS_MAXCLIENT, &l, nullptr)) return 1;
  UTIL_PutDword(mem + H_LISTEN, static_cast<uint32_t>(l));
  T5EvsSettings one = s;
  one.port = 0;
  for (int i = 0; i < T5EVS_MAXCLIENT; ++i) T5Evs1_Open(T5Evs_Client(mem, i), one);
  return 0;
}

void T5Evs1_Close(uint8_t* c) {
  T5Socket_CloseSocket(sock(c));
  setSock(c, T5_INVSOCKET);
  T5Socket_CloseSocket(listener(c));
  UTIL_PutDword(c + C_LISTEN, static_cast<uint32_t>(T5_INVSOCKET));
  setState(c, T5EVS_CLOSED);
}

void T5Evs_Close(uint8_t* mem) {
  if (!mem) return;
  for (int i = 0; i < T5EVS_MAXCLIENT; ++i) T5Evs1_Close(T5Evs_Client(mem, i));
  T5Socket_CloseSocket(static_cast<T5Socket>(UTIL_GetDword(mem + H_LISTEN)));
  UTIL_PutDword(mem + H_LISTEN, static_cast<uint32_t>(T5_INVSOCKET));
  UTIL_PutWord(mem + H_FLAGS, 0);
}

// ---- service ----

void T5Evs1_Activate(uint8_t* c, uint32_t now) {
  switch (state(c)) {
    case T5EVS_CLOSED:
      // Only a block with its own listener accepts here; under T5Evs_Activate the socket has
      // already been put in place.
      if (!connected(c) && listener(c) != T5_INVSOCKET) setSock(c, T5Socket_Accept(listener(c), nullptr));
      if (!connected(c)) return;
      // A new client has no preferences yet, so no events are queued for it. This first frame
      // draws the acknowledgement that brings them.
      sendIdle(c, now);
      return;
    case T5EVS_READY: stepReady(c, now); return;
    // A frame that a client leaves unread has the acknowledgement's
    // deadline too, so a client that stopped reading cannot hold its slot.
    case T5EVS_SENDING:
      if (elapsed(now, UTIL_GetDword(c + C_STAMP)) > T5EVS_ACK_MS)
        dropClient(c);
      else
        sendFrame(c);
      return;
    case T5EVS_WAITACK:
      if (elapsed(now, UTIL_GetDword(c + C_STAMP)) > T5EVS_ACK_MS)
        dropClient(c);
      else
        receiveAck(c, now);
      return;
    // An unknown state drops the client, which puts the slot back into the closed state.
    default: dropClient(c); return;
  }
}

int T5Evs_Activate(uint8_t* mem, uint32_t now) {
  if (!mem) return -1;
  T5Socket l = static_cast<T5Socket>(UTIL_GetDword(mem + H_LISTEN));
  if (l == T5_INVSOCKET) return -1;
  // Taken before the loop, since the steps below need to know whether someone is waiting for a
  // slot.
  T5Socket waiting = T5Socket_Accept(l, nullptr);
  for (int i = 0; i < T5EVS_MAXCLIENT; ++i) {
    uint8_t* c = T5Evs_Client(mem, i);
    if (connected(c)) {
      uint16_t before = prefs(c);
      // With a connection waiting, a client that hung up while it had
      // nothing to receive leaves now (the other states read its socket).
      if (waiting != T5_INVSOCKET && state(c) == T5EVS_READY && T5Socket_PeerGone(sock(c)))
        dropClient(c);
      else
        T5Evs1_Activate(c, now);
      uint16_t after = prefs(c);
      // Going from 0x01 to 0x05 gains a bit and raises the flag, as does falling from 0x05 to 0;
      // going from 0x05 to 0x01 does not.
      if ((after & ~before) || (before && !after))
        UTIL_PutWord(mem + H_FLAGS, UTIL_GetWord(mem + H_FLAGS) | kFlagNewPrefs);
    }
    // A slot that is free, or that its client has just left, takes the
    // waiting connection.
    if (!connected(c) && waiting != T5_INVSOCKET) {
      setSock(c, waiting);
      // The number sent in events counts from 1, while the calls that take a client index count
      // from 0.
      UTIL_PutWord(c + C_NUMBER, static_cast<uint16_t>(i + 1));
      // Closed state with a valid socket makes the call below send the first idle frame at once.
      setState(c, T5EVS_CLOSED);
      T5Evs1_Activate(c, now);
      // Another connection may already be waiting, so several can be seated in one pass.
      waiting = T5Socket_Accept(l, nullptr);
    }
  }
  // No free slot: the connection is closed at once.
  if (waiting != T5_INVSOCKET) T5Socket_CloseSocket(waiting);
  return 0;
}

// ---- events ----

int T5Evs1_EventDT(uint8_t* c, uint8_t kind, uint8_t sub, uint16_t length, const uint8_t* data, T5DateStamp date,
                   T5TimeStamp time) {
  uint32_t n = data ? length : 0;
  // Callbacks see each event, whether or not the client wants it or has room for it.
  callAll(c + C_CB, kind, sub, static_cast<uint16_t>(n), data);
  uint16_t p = prefs(c);
  // The kind is used as a bit mask: 132 is 128 + 4, so long strings also reach a client that asked
  // for kind 4. An event nobody wants is no error and gives 0.
  if (!(kind & p) || (sub == T5EVS_STATIC && (p & T5EVS_PREF_NOSTATIC))) return 0;
  int qi;
  switch (kind) {
    case T5EVS_KAPP: qi = 0; break;
    case T5EVS_K2: qi = 1; break;
    case T5EVS_KVAR: case T5EVS_KVARSTR: qi = 2; break;
    case T5EVS_KTRACE: qi = 3; break;
    default: return 1;
  }
  // The record's length byte holds at most 255 data bytes.
  if (n > 255) return 1;
  uint8_t* q = queue(c, qi);
  uint32_t used = UTIL_GetDword(q + Q_USED), cap = UTIL_GetDword(q + Q_CAP);
  // The new event is refused and the older ones are kept: with 80 of 100 bytes used, 10 data bytes
  // need 22 and count as lost. The 64-bit sum cannot overflow.
  if (uint64_t{used} + kRecord + n > cap) {
    uint16_t lost = UTIL_GetWord(q + Q_LOST);
    if (lost < 0xFFFF) UTIL_PutWord(q + Q_LOST, static_cast<uint16_t>(lost + 1));
    return 1;
  }
  // Appending behind the used bytes works while a frame is under way, because the acknowledgement
  // removes only what lies before the read position.
  uint8_t* r = c + UTIL_GetDword(q + Q_DATA) + used;
  r[0] = kind;
  r[1] = sub;
  r[2] = static_cast<uint8_t>(n);
  r[3] = static_cast<uint8_t>(UTIL_GetWord(c + C_NUMBER));
  // Date and time are stored in the database's byte order and become big-endian only when frameAdd
  // writes them.
  UTIL_PutDword(r + 4, date);
  UTIL_PutDword(r + 8, time);
  if (n) std::memcpy(r + kRecord, data, n);
  UTIL_PutDword(q + Q_USED, used + kRecord + n);
  UTIL_PutWord(q + Q_EMPTY, 0);
  return 0;
}

int T5Evs1_Event(uint8_t* c, uint8_t kind, uint8_t sub, uint16_t length, const uint8_t* data) {
  T5DateStamp d;
  T5TimeStamp t;
  currentStamps(&d, &t);
  return T5Evs1_EventDT(c, kind, sub, length, data, d, t);
}

int T5Evs_Event(uint8_t* mem, uint8_t kind, uint8_t sub, uint16_t length, const uint8_t* data) {
  if (!mem) return 1;
  callAll(mem + H_CB, kind, sub, data ? length : 0, data);
  T5DateStamp d;
  T5TimeStamp t;
  // One stamp is taken for all clients, so each of them receives the event with the same time.
  currentStamps(&d, &t);
  int result = 0;
  for (int i = 0; i < T5EVS_MAXCLIENT; ++i) {
    uint8_t* c = T5Evs_Client(mem, i);
    // The event call stands before the test of the result, so a refusal by one client does not
    // keep the event from the others.
    if (connected(c) && T5Evs1_EventDT(c, kind, sub, length, data, d, t) && !result) result = 1;
  }
  return result;
}

int T5Evs_EventTo(uint8_t* mem, uint8_t kind, uint8_t sub, uint16_t length, const uint8_t* data, uint16_t client,
                  uint8_t* notConnected, T5DateStamp date, T5TimeStamp time) {
  if (!mem || client >= T5EVS_MAXCLIENT || !connected(T5Evs_Client(mem, client))) {
    // This is only ever set, so the caller has to clear it beforehand.
    if (notConnected) *notConnected = 1;
    return 1;
  }
  return T5Evs1_EventDT(T5Evs_Client(mem, client), kind, sub, length, data, date, time);
}

namespace {
uint16_t textLength(const char* text) {
  // The limit of 255 matches the length byte of a record; longer texts are cut and no terminating
  // zero is sent.
  return text ? static_cast<uint16_t>(strnlen(text, 255)) : 0;
}
}  // namespace

int T5Evs_TextEvent(uint8_t* mem, uint8_t kind, uint8_t sub, const char* text) {
  return T5Evs_Event(mem, kind, sub, textLength(text), reinterpret_cast<const uint8_t*>(text ? text : ""));
}
int T5Evs1_TextEvent(uint8_t* c, uint8_t kind, uint8_t sub, const char* text) {
  return T5Evs1_Event(c, kind, sub, textLength(text), reinterpret_cast<const uint8_t*>(text ? text : ""));
}

void T5Evs_OnAppStart(uint8_t* mem, const char* name) { T5Evs_TextEvent(mem, T5EVS_KAPP, 5, name); }
void T5Evs_OnAppStop(uint8_t* mem, const char* name) { T5Evs_TextEvent(mem, T5EVS_KAPP, 6, name); }
void T5Evs_OnAppChange(uint8_t* mem, const char* name) { T5Evs_TextEvent(mem, T5EVS_KAPP, 7, name); }
void T5Evs_Trace(uint8_t* mem, const char* text) { T5Evs_TextEvent(mem, T5EVS_KTRACE, 1, text); }
void T5Evs1_OnAppStart(uint8_t* c, const char* name) { T5Evs1_TextEvent(c, T5EVS_KAPP, 5, name); }
void T5Evs1_OnAppStop(uint8_t* c, const char* name) { T5Evs1_TextEvent(c, T5EVS_KAPP, 6, name); }
void T5Evs1_OnAppChange(uint8_t* c, const char* name) { T5Evs1_TextEvent(c, T5EVS_KAPP, 7, name); }
void T5Evs1_Trace(uint8_t* c, const char* text) { T5Evs1_TextEvent(c, T5EVS_KTRACE, 1, text); }

void T5Evs_EAOpen(uint8_t* mem) {
  if (!mem) return;
  static const uint8_t kZero[8] = {};
  // The callbacks receive eight zero bytes, whereas the clients below get the event without data.
  callAll(mem + H_CB, T5EVS_KAPP, 8, sizeof kZero, kZero);
  T5DateStamp d;
  T5TimeStamp t;
  currentStamps(&d, &t);
  for (int i = 0; i < T5EVS_MAXCLIENT; ++i) {
    uint8_t* c = T5Evs_Client(mem, i);
    if (connected(c)) T5Evs1_EventDT(c, T5EVS_KAPP, 8, 0, nullptr, d, t);
  }
}

// The third queue holds the variable events, long strings included; the other queues are not
// touched.
void T5Evs1_FlushEAEvents(uint8_t* c) { flushAll(queue(c, 2)); }
void T5Evs_FlushEAEvents(uint8_t* mem) {
  if (!mem) return;
  for (int i = 0; i < T5EVS_MAXCLIENT; ++i) T5Evs1_FlushEAEvents(T5Evs_Client(mem, i));
}

// ---- connections ----

int T5Evs_GetNbClient(uint8_t* mem) {
  int n = 0;
  for (int i = 0; mem && i < T5EVS_MAXCLIENT; ++i) n += connected(T5Evs_Client(mem, i));
  return n;
}

uint16_t T5Evs_GetCnxPrefs(uint8_t* mem, uint16_t client) {
  if (!mem || client >= T5EVS_MAXCLIENT) return 0;
  uint8_t* c = T5Evs_Client(mem, client);
  return connected(c) ? prefs(c) : 0;
}

void T5Evs_GetCnxVsiPrefs(uint8_t* mem, uint8_t out[8]) {
  for (uint16_t i = 0; i < T5EVS_MAXCLIENT; ++i)
    out[i] = (T5Evs_GetCnxPrefs(mem, i) & T5EVS_PREF_VSI) ? 1 : 0;
}

int T5Evs_HasNewConections(uint8_t* mem) {
  if (!mem) return 0;
  uint16_t f = UTIL_GetWord(mem + H_FLAGS);
  // Reading clears the flag, so a change is reported to one caller only.
  UTIL_PutWord(mem + H_FLAGS, static_cast<uint16_t>(f & ~kFlagNewPrefs));
  return (f & kFlagNewPrefs) ? 1 : 0;
}

int T5Evs_SetCallback(uint8_t* mem, T5EvsCallback cb) { return addCallback(mem + H_CB, cb); }
int T5Evs_RemoveCallback(uint8_t* mem, T5EvsCallback cb) { return removeCallback(mem + H_CB, cb); }
int T5Evs1_SetCallback(uint8_t* c, T5EvsCallback cb) { return addCallback(c + C_CB, cb); }
int T5Evs1_RemoveCallback(uint8_t* c, T5EvsCallback cb) { return removeCallback(c + C_CB, cb); }

uint16_t T5Evs1_State(const uint8_t* c) { return state(c); }
uint16_t T5Evs1_Prefs(const uint8_t* c) { return prefs(c); }
// The queue number counts from 1 here and from 0 inside.
uint32_t T5Evs1_QueueUsed(const uint8_t* c, int q) { return UTIL_GetDword(queue(c, q - 1) + Q_USED); }
uint16_t T5Evs1_QueueLost(const uint8_t* c, int q) { return UTIL_GetWord(queue(c, q - 1) + Q_LOST); }

// ---- acknowledgement ----

int T5EvsFrm_GetAck(uint8_t* c, const uint8_t* f, uint32_t length) {
  if (length < 10 || f[0] != 'T' || f[1] != '5' || f[4] != kFrameKind) return 0;
  uint32_t payload = T5_GetBE16(f + 2);
  if (payload + 4 > length) return 0;
  uint32_t key = T5_GetBE32(f + 6);
  uint16_t p = 0;
  static const uint16_t kDrop[4] = {0, 0x01, 0x03, 0x07};
  for (int q = 0; q < 4; ++q) {
    if (UTIL_GetDword(queue(c, q) + Q_KEY) != key) continue;
    // The queue whose key matches decides which low bits are withheld: preferences 0x47 with a
    // match at the third queue leave 0x44. Without a match they stay 0 and the client gets no
    // events, though the frame is acknowledged.
    p = static_cast<uint16_t>(f[5] & ~kDrop[q]);
    break;
  }
  UTIL_PutWord(c + C_PREFS, p);
  // The size is optional. A payload of at least 10 puts bytes 10 to 13 inside the frame, as the
  // length was checked above; otherwise 0 selects the default in maxFrame.
  UTIL_PutDword(c + C_MAXFRAME, payload >= 10 ? T5_GetBE32(f + 10) : 0);
  return 1;
}

// Numbers still stored in an open memory block would afterwards name whichever functions are
// registered next, so this belongs where no such block is in use.
void T5Evs_ResetState() {
  g_nbFunctions = 0;
  std::memset(g_functions, 0, sizeof g_functions);
}
