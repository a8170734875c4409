// ThreadX-style object layer: every call completes at once and never blocks.
#include "core/services/tx_api.h"

#include <cstring>

// Queues copy fixed-size messages through a ring in the caller's memory, and an event group is one
// word of bits that set ORs into and get tests. Wait arguments are ignored, so a full queue, an
// empty queue or missing flags come back at once as a status code, and a caller that wants to wait
// must call again. Thread creation checks its arguments and fills in the record without calling
// the entry function; the other thread calls change nothing. No call takes a lock.
int _txe_queue_create(TxQueue* q, const char* name, uint32_t messageWords, void* storage,
                      uint32_t storageBytes) {
  if (!q || !storage || messageWords == 0) return TX_PTR_ERROR;
  std::memset(q, 0, sizeof *q);
  q->name = name;
  q->messageWords = messageWords;
  // Bytes that do not fill a whole message stay unused: 100 bytes of 3-word messages give 100 / 12
  // = 8 slots, and end lies 24 words past start. Storage below one message gives capacity 0, so
  // each send reports a full queue.
  q->capacity = storageBytes / (messageWords * 4);
  q->available = q->capacity;
  q->count = 0;
  q->start = static_cast<uint32_t*>(storage);
  q->end = q->start + messageWords * q->capacity;
  q->read = q->start;
  q->write = q->start;
  return TX_SUCCESS;
}

int _txe_queue_send(TxQueue* q, const void* message, uint32_t) {
  if (!q || !message) return TX_PTR_ERROR;
  if (q->available == 0) return TX_QUEUE_FULL;
  std::memcpy(q->write, message, q->messageWords * 4);
  q->write += q->messageWords;
  // read and write meet both when the ring is empty and when it is full; count and available tell
  // the two apart.
  if (q->write >= q->end) q->write = q->start;
  ++q->count;
  --q->available;
  return TX_SUCCESS;
}

int _txe_queue_receive(TxQueue* q, void* destination, uint32_t) {
  if (!q || !destination) return TX_PTR_ERROR;
  if (q->count == 0) return TX_QUEUE_EMPTY;
  std::memcpy(destination, q->read, q->messageWords * 4);
  q->read += q->messageWords;
  if (q->read >= q->end) q->read = q->start;
  --q->count;
  ++q->available;
  return TX_SUCCESS;
}

int _txe_event_flags_create(TxEventFlags* g, const char* name) {
  if (!g) return TX_PTR_ERROR;
  g->id = 0;
  g->name = name;
  g->flags = 0;
  return TX_SUCCESS;
}

int _txe_event_flags_delete(TxEventFlags*) { return TX_SUCCESS; }

int _txe_event_flags_set(TxEventFlags* g, uint32_t flags, uint32_t) {
  if (!g) return TX_PTR_ERROR;
  // Flags are only ever added here; a get with a clear option takes them out.
  g->flags |= flags;
  return TX_SUCCESS;
}

int _txe_event_flags_get(TxEventFlags* g, uint32_t requested, uint32_t option, uint32_t* actual,
                         uint32_t) {
  if (!g || !actual) return TX_PTR_ERROR;
  uint32_t have = g->flags & requested;
  // With flags 0101 and a request of 0011 (binary), have is 0001: TX_OR matches, TX_AND gives
  // TX_NO_EVENTS.
  bool match = (option & 2u) ? have == requested : have != 0;
  if (!match) return TX_NO_EVENTS;
  *actual = g->flags;
  // Clears after *actual has taken the word, so the caller still sees the flags that matched.
  // Flags outside the request stay set.
  if (option & 1u) g->flags &= ~requested;
  return TX_SUCCESS;
}

int _txe_thread_create(TxThread* t, const char* name, void (*entry)(unsigned long),
                       unsigned long argument, void* stack, uint32_t stackSize, uint32_t priority,
                       uint32_t preemptThreshold, uint32_t timeSlice, uint32_t autoStart) {
  if (!t) return TX_THREAD_ERROR;
  if (!entry || !stack) return TX_PTR_ERROR;
  // In ThreadX a lower number is more urgent, so a threshold numerically above the priority is
  // refused.
  if (priority < preemptThreshold) return TX_THRESH_ERROR;
  if (autoStart > 1) return TX_START_ERROR;
  std::memset(t, 0, sizeof *t);
  t->timeSlice = timeSlice;
  t->name = name;
  t->entry = entry;
  t->argument = argument;
  t->stackStart = stack;
  t->stackEnd = static_cast<uint8_t*>(stack) + stackSize - 1;
  t->stackSize = stackSize;
  t->priority = priority;
  t->userPriority = priority;
  return TX_SUCCESS;
}

int _txe_thread_resume(TxThread*) { return TX_SUCCESS; }
int _txe_thread_suspend(TxThread*) { return TX_SUCCESS; }
int _txe_thread_terminate(TxThread*) { return TX_SUCCESS; }
int _txe_thread_delete(TxThread*) { return TX_SUCCESS; }
void _txe_thread_relinquish() {}
int _txe_thread_preemption_change(TxThread*, uint32_t, uint32_t*) { return TX_SUCCESS; }
void _tx_thread_sleep(uint32_t) {}
void _tx_initialize_kernel_enter() {}
