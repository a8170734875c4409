// ThreadX-style objects without a kernel: queues are ring buffers in caller
// memory, event flags plain words, threads records that nothing runs.
#pragma once

#include <cstdint>

// Callers own each record and its memory, have a create call fill it in, then pass the same
// pointer to the later calls, which answer with one of these codes. A queue also needs a separate
// message buffer that must outlive it, since the record only points into it. The timer calls share
// the same codes.
enum : int {
  TX_SUCCESS = 0,
  TX_PTR_ERROR = 3,
  TX_NO_EVENTS = 7,
  TX_QUEUE_EMPTY = 10,
  TX_QUEUE_FULL = 11,
  TX_THREAD_ERROR = 14,
  TX_START_ERROR = 16,
  TX_NO_TIMER = 21,
  TX_ACTIVATE_ERROR = 23,
  TX_THRESH_ERROR = 24,
};

// Bit 0 clears the requested flags after a match and bit 1 demands all of them, so TX_AND_CLEAR is
// 1 + 2 = 3.
constexpr uint32_t TX_OR = 0;
constexpr uint32_t TX_OR_CLEAR = 1;
constexpr uint32_t TX_AND = 2;
constexpr uint32_t TX_AND_CLEAR = 3;

// Between calls count + available equals capacity, and read and write stay on message boundaries
// from start up to, but not including, end.
struct TxQueue {
  uint32_t id;
  const char* name;
  // In 32-bit words: send reads and receive writes messageWords * 4 bytes at the caller's pointer.
  uint32_t messageWords;
  uint32_t capacity;
  uint32_t count;
  uint32_t available;
  uint32_t* start;
  uint32_t* end;
  uint32_t* read;
  uint32_t* write;
};

struct TxEventFlags {
  uint32_t id;
  const char* name;
  uint32_t flags;
};

struct TxThread {
  uint32_t timeSlice;
  const char* name;
  void (*entry)(unsigned long);
  unsigned long argument;
  void* stackStart;
  // The last byte inside the stack, not one past it.
  void* stackEnd;
  uint32_t stackSize;
  uint32_t priority;
  uint32_t userPriority;
};

int _txe_queue_create(TxQueue* q, const char* name, uint32_t messageWords, void* storage,
                      uint32_t storageBytes);
int _txe_queue_send(TxQueue* q, const void* message, uint32_t waitOption);
int _txe_queue_receive(TxQueue* q, void* destination, uint32_t waitOption);

int _txe_event_flags_create(TxEventFlags* g, const char* name);
int _txe_event_flags_delete(TxEventFlags* g);
int _txe_event_flags_set(TxEventFlags* g, uint32_t flags, uint32_t option);
// On a match *actual gets the whole flag word, unrequested flags included; otherwise it is left
// untouched.
int _txe_event_flags_get(TxEventFlags* g, uint32_t requested, uint32_t option, uint32_t* actual,
                         uint32_t waitOption);

int _txe_thread_create(TxThread* t, const char* name, void (*entry)(unsigned long),
                       unsigned long argument, void* stack, uint32_t stackSize, uint32_t priority,
                       uint32_t preemptThreshold, uint32_t timeSlice, uint32_t autoStart);
int _txe_thread_resume(TxThread* t);
int _txe_thread_suspend(TxThread* t);
int _txe_thread_terminate(TxThread* t);
int _txe_thread_delete(TxThread* t);
void _txe_thread_relinquish();
int _txe_thread_preemption_change(TxThread* t, uint32_t newThreshold, uint32_t* oldThreshold);
void _tx_thread_sleep(uint32_t ticks);
void _tx_initialize_kernel_enter();
