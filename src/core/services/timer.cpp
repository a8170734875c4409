// Free-running counter and software timers.
#include "core/services/timer.h"

#include <cstring>
#include <ctime>

#include "core/services/tic_step.h"
#include "core/services/tx_api.h"
#include "platform/platform.h"

volatile uint32_t fpga_port;

uint32_t tchTic;
uint16_t sysTic;
uint32_t sysDTic;
uint8_t sysFlash;
TimerSlot Timer[TIMER_SLOTS];
TxTimer* TimerPtr[TX_TIMER_ENTRIES];

namespace {
volatile uint32_t* g_source = &fpga_port;
uint32_t g_tickUs = 100;
bool g_haveFirst = false;
time_t g_firstSec = 0;

// Counts of 100 us since the first reading, not cut to 32 bits; every
// reading stores its low 32 bits (the counter) in fpga_port.
uint64_t readCounts() {
  struct timespec ts;
  PLAT_ClockGetMonotonic(&ts);
  if (!g_haveFirst) {
    g_firstSec = ts.tv_sec;
    g_haveFirst = true;
  }
  const uint64_t counts = static_cast<uint64_t>(ts.tv_sec - g_firstSec) * 10000u +
                          static_cast<uint64_t>(ts.tv_nsec) / 100000u;
  fpga_port = static_cast<uint32_t>(counts);
  return counts;
}
}  // namespace

uint32_t FPGA_GetFrt() { return static_cast<uint32_t>(readCounts()); }

void Timer_Init(volatile uint32_t* source, uint32_t tickUs) {
  g_source = source ? source : &fpga_port;
  g_tickUs = tickUs ? tickUs : 100;
  std::memset(Timer, 0, sizeof Timer);
}

uint8_t Timer_Allocate(int n) {
  if (n <= 0 || n > TIMER_SLOTS) return 255;
  for (int first = 0; first + n <= TIMER_SLOTS; ++first) {
    int k = 0;
    while (k < n && !Timer[first + k].allocated) ++k;
    if (k == n) {
      for (k = 0; k < n; ++k) Timer[first + k].allocated = 1;
      return static_cast<uint8_t>(first);
    }
  }
  return 255;
}

uint32_t Timer_Start(int i, uint32_t ms) {
  if (i < 0 || i >= TIMER_SLOTS || !Timer[i].allocated) return 0;
  TimerSlot& t = Timer[i];
  if (ms != 0) {
    // 64-bit product: long times do not overflow before the division.
    uint64_t counts = static_cast<uint64_t>(ms) * 1000u / g_tickUs;
    t.period = counts > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(counts);
  }
  if (t.period == 0) return 0;
  // The counter of the device is read as it stands now: a timer started
  // after long work (a flash write) runs its whole period from here.
  FPGA_GetFrt();
  t.start = *g_source;
  t.running = 1;
  return t.period;
}

void Timer_Stop(int i) {
  if (i < 0 || i >= TIMER_SLOTS) return;
  Timer[i].running = 0;
}

int Timer_Status(int i) {
  if (i < 0 || i >= TIMER_SLOTS) return 0;
  FPGA_GetFrt();
  TimerSlot& t = Timer[i];
  if (!t.allocated) return 1;
  if (!t.running) return 2;
  if (static_cast<uint32_t>(*g_source - t.start) >= t.period) {
    t.running = 0;
    return 4;
  }
  return 3;
}

void Timer_Release(int i) {
  if (i < 0 || i >= TIMER_SLOTS) return;
  std::memset(&Timer[i], 0, sizeof Timer[i]);
}

int _txe_timer_create(TxTimer* timer, const char* name, void (*callback)(unsigned long),
                      unsigned long argument, uint32_t initialMs, uint32_t rescheduleMs,
                      uint32_t autoActivate) {
  if (!timer) return TX_PTR_ERROR;
  int slot = -1;
  for (int k = 0; k < TX_TIMER_ENTRIES; ++k) {
    if (!TimerPtr[k]) {
      slot = k;
      break;
    }
  }
  if (slot < 0) return TX_NO_TIMER;
  timer->name = name;
  timer->remaining = initialMs;
  timer->reschedule = rescheduleMs;
  timer->callback = callback;
  timer->argument = argument;
  timer->active = nullptr;
  timer->start = 0;
  timer->index = slot;
  TimerPtr[slot] = timer;
  if (autoActivate == 1) return _txe_timer_activate(timer);
  return TX_SUCCESS;
}

int _txe_timer_activate(TxTimer* timer) {
  if (!timer) return TX_PTR_ERROR;
  if (timer->active || timer->remaining == 0) return TX_ACTIVATE_ERROR;
  timer->active = timer;
  timer->start = FPGA_GetFrt();
  return TX_SUCCESS;
}

int _txe_timer_deactivate(TxTimer* timer) {
  if (!timer) return TX_PTR_ERROR;
  timer->active = nullptr;
  return TX_SUCCESS;
}

int _txe_timer_delete(TxTimer* timer) {
  if (!timer) return TX_PTR_ERROR;
  // An index of -1 (never registered, or deleted already) frees nothing.
  if (timer->index >= 0 && timer->index < TX_TIMER_ENTRIES && TimerPtr[timer->index] == timer)
    TimerPtr[timer->index] = nullptr;
  timer->index = -1;
  timer->active = nullptr;
  return TX_SUCCESS;
}

bool Tic_StepDue(uint16_t* anchor, uint16_t period, uint16_t next) {
  const uint16_t since = static_cast<uint16_t>(sysTic - *anchor);
  const bool due = since >= period;
  if (due) {
    *anchor = since < 2u * period ? static_cast<uint16_t>(*anchor + period) : sysTic;
    period = next;
  }
  const uint16_t left = static_cast<uint16_t>(period - static_cast<uint16_t>(sysTic - *anchor));
  if (period != 0 && left <= period) PLAT_LoopDeadlineUs(uint32_t{left} * 10000u);
  return due;
}

// Milliseconds on the same clock, wrapping at 2^32 ms: the counter divided by
// 10 would fall back to 0 at 429,496,729 ms, and every interval taken across
// that fall (now - start, unsigned) would read as some 44 days.
uint32_t _tx_time_get() { return static_cast<uint32_t>(readCounts() / 10u); }

void tx_timer_check() {
  for (int k = 0; k < TX_TIMER_ENTRIES; ++k) {
    TxTimer* t = TimerPtr[k];
    if (!t || !t->active || t->remaining == 0) continue;
    const uint32_t now = FPGA_GetFrt();
    uint32_t d = now - t->start;
    if (d / 10 >= t->remaining) {
      // Counts past the moment it fell due: the next period runs from that
      // moment, so a pass that comes late does not stretch every period.
      uint32_t late = d - t->remaining * 10u;
      t->remaining = 0;
      if (t->callback) t->callback(t->argument);
      // The callback may have deleted the timer.
      if (TimerPtr[k] == t && t->reschedule != 0) {
        // Periods missed whole while the loop was away are not made up in a burst.
        late %= t->reschedule * 10u;
        t->remaining = t->reschedule;
        t->start = now - late;
      }
    } else if (d >= 10) {
      t->remaining -= d / 10;
      t->start = FPGA_GetFrt() - d % 10;
    }
  }
}

void Delay(uint32_t ms) {
  uint32_t start = FPGA_GetFrt();
  while (FPGA_GetFrt() - start < ms * 10u) PLAT_SleepNs(100000);
}
