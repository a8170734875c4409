// Free-running counter of 100-microsecond counts and the software timers built
// on it: eight millisecond slots and ten polled callback timers.
#pragma once

#include <cstdint>

// Last counter value read (readers that only need recent time use it).
extern volatile uint32_t fpga_port;

// The system ticks, all zero at start; the touch and timer service (TimerISR)
// advances them from the counter, everyone else reads them.
extern uint32_t tchTic;   // milliseconds
extern uint16_t sysTic;   // 10 ms, wraps: the screen side's time base
extern uint32_t sysDTic;  // 10 ms, never reset
extern uint8_t sysFlash;  // blink phase, toggled every 500 ms

uint32_t FPGA_GetFrt();
// Waits ms milliseconds on the free-running counter.
void Delay(uint32_t ms);

struct TimerSlot {
  uint32_t start;
  uint32_t period;  // counts
  uint8_t running;
  uint8_t allocated;
};

constexpr int TIMER_SLOTS = 8;
extern TimerSlot Timer[TIMER_SLOTS];

void Timer_Init(volatile uint32_t* source, uint32_t tickUs);
uint8_t Timer_Allocate(int n);
uint32_t Timer_Start(int i, uint32_t ms);
void Timer_Stop(int i);
int Timer_Status(int i);
void Timer_Release(int i);

// ThreadX-style timers (caller-owned records, polled by tx_timer_check).
struct TxTimer {
  int32_t index = -1;
  const char* name = nullptr;
  uint32_t remaining = 0;   // ms
  uint32_t reschedule = 0;  // ms, 0 = one-shot
  void (*callback)(unsigned long) = nullptr;
  unsigned long argument = 0;
  void* active = nullptr;   // non-null while active
  uint32_t start = 0;       // FrtTicks
};

constexpr int TX_TIMER_ENTRIES = 10;
extern TxTimer* TimerPtr[TX_TIMER_ENTRIES];

int _txe_timer_create(TxTimer* timer, const char* name, void (*callback)(unsigned long),
                      unsigned long argument, uint32_t initialMs, uint32_t rescheduleMs,
                      uint32_t autoActivate);
int _txe_timer_activate(TxTimer* timer);
int _txe_timer_deactivate(TxTimer* timer);
int _txe_timer_delete(TxTimer* timer);
uint32_t _tx_time_get();
void tx_timer_check();
