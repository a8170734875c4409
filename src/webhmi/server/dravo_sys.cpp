// Server clock, timers, worker threads, random data, file tests and text
// utilities of the web server.
#include "webhmi/server/dravo_sys.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_options.h"

namespace {

// Keeps time in half-second units, runs workers in a fixed table of slots, and supplies the
// random, file, text and error-message helpers. The timers all read one monotonic clock, and the
// server's monotonous time is the elapsed value of g_serverTimer. A worker slot goes from free to
// starting, running and finished; the worker itself marks the finish, and a later start, tick or
// shutdown call joins it and frees the slot. Slots are claimed and joined under g_slotMutex.
// dravo_init_global_context_server resets the slots and the server timer, so it has to come before
// the first worker.
DravoTimer g_serverTimer;
// Stands in whenever a timer function gets null, so all such callers share this one timer.
DravoTimer g_spareTimer;
DravoThreadSlot g_slots[DRAVO_MAX_WORKERS];
// Workers created and not yet joined; a finished worker still counts until its slot is joined.
// Guarded by g_slotMutex.
int g_liveWorkers;
pthread_mutex_t g_slotMutex = PTHREAD_MUTEX_INITIALIZER;

DravoTimer* timerOf(DravoTimer* t) { return t ? t : &g_spareTimer; }

uint64_t nowUnits() {
  uint64_t t = 0;
  dravo_timer_get_time_imp(&t);
  return t;
}

}  // namespace

// Formats into a local buffer, so a message is cut at 511 characters and the callback must not
// keep the pointer. Without a callback the message is dropped.
void dravo_log_error(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (dravo_global_options.errorLogCb) dravo_global_options.errorLogCb(text);
}

// ---- Timers ----

int dravo_timer_get_time_imp(uint64_t* time) {
  // The result counts half seconds: 12.7 s gives 12 * 2 + 1 = 25. Anything compared with a timer
  // value has to use the same unit.
  struct timespec ts;
  PLAT_ClockGetMonotonic(&ts);
  if (ts.tv_sec < 0) {
    *time = 0;
    return 1;
  }
  *time = static_cast<uint64_t>(ts.tv_sec) * 2u + static_cast<uint64_t>(ts.tv_nsec / 500000000L);
  return 0;
}

void dravo_timer_init_imp(DravoTimer* t) { *timerOf(t) = DravoTimer{}; }

// Starting a paused timer continues it with its elapsed time kept; in any other state the count
// begins again from zero.
void dravo_timer_start_imp(DravoTimer* t) {
  t = timerOf(t);
  if (t->state & DRAVO_TIMER_PAUSED) {
    dravo_timer_resume_imp(t);
    return;
  }
  t->state = DRAVO_TIMER_RUNNING;
  t->start = nowUnits();
}

// The running bit stays set beside the paused bit, so the state no longer equals
// DRAVO_TIMER_RUNNING and the elapsed time freezes at stop - start.
void dravo_timer_pause_imp(DravoTimer* t) {
  t = timerOf(t);
  t->stop = nowUnits();
  t->state |= DRAVO_TIMER_PAUSED;
}

void dravo_timer_resume_imp(DravoTimer* t) {
  t = timerOf(t);
  t->state &= ~DRAVO_TIMER_PAUSED;
  // Moves the start forward by the length of the pause. Started at 100, paused at 110 and resumed
  // at 130, the start becomes 120, and at 135 the elapsed time is 15. This relies on the stop
  // value that the pause recorded.
  t->start += nowUnits() - t->stop;
}

void dravo_timer_stop_imp(DravoTimer* t) {
  t = timerOf(t);
  t->stop = nowUnits();
  t->state = 0;
}

uint64_t dravo_timer_elapsed_imp(DravoTimer* t) {
  t = timerOf(t);
  // An exact comparison, not a bit test: a paused timer also has the running bit but must report
  // its frozen span.
  if (t->state == DRAVO_TIMER_RUNNING) return nowUnits() - t->start;
  return t->stop - t->start;
}

// All the given flags must be set, not just one of them; flags of 0 therefore yield 1.
int dravo_timer_has_state_imp(DravoTimer* t, uint32_t flags) { return (timerOf(t)->state & flags) == flags ? 1 : 0; }

// how selects the operation: 0 clears the flags, 1 adds them, any other value replaces the whole
// state. The start and stop times are not touched.
void dravo_timer_state_imp(DravoTimer* t, uint32_t flags, int how) {
  t = timerOf(t);
  if (how == 0) t->state &= ~flags;
  else if (how == 1) t->state |= flags;
  else t->state = flags;
}

// ---- System ----

DravoTimer* dravo_server_timer() { return &g_serverTimer; }

uint64_t dravo_sys_get_current_monotonous_time() { return dravo_timer_elapsed_imp(&g_serverTimer); }

uint32_t dravo_sys_get_current_time(uint32_t* nanoseconds) {
  struct timeval tv;
  PLAT_GetTimeOfDay(&tv);
  if (nanoseconds) *nanoseconds = static_cast<uint32_t>(tv.tv_usec) * 1000u;
  return static_cast<uint32_t>(tv.tv_sec);
}

// Widened before the multiplication, since 5000 ms is already 5,000,000,000 ns and would not fit
// 32 bits.
void dravo_sys_sleep(uint32_t ms) { PLAT_SleepHostNs(static_cast<uint64_t>(ms) * 1000000u); }

// Returns 0 on success and -1 on failure. With hex set the text replaces the bytes in the same
// buffer, which then needs 2 * n + 1 bytes: 33 for n = 16.
int dravo_sys_get_random_data(uint8_t* buffer, int n, int hex, int noZero) {
  if (!buffer || n < 0) return -1;
  ssize_t got = PLAT_HostRandom(buffer, static_cast<size_t>(n));
  if (got != n) {
    dravo_log_error("Cannot fetch random data from /dev/urandom");
    return -1;
  }
  if (noZero) {
    for (int i = 0; i < n; ++i) {
      // A zero byte is drawn again up to eight times; if it is still zero, or a draw fails, it
      // becomes 1, so the loop ends and no zero remains.
      for (int k = 0; k < 8 && buffer[i] == 0; ++k)
        if (PLAT_HostRandom(&buffer[i], 1) != 1) break;
      if (buffer[i] == 0) buffer[i] = 1;
    }
  }
  if (hex) dravo_util_hex_encode(buffer, n, reinterpret_cast<char*>(buffer));
  return 0;
}

// A result of 0 means that the path could not be examined.
uint32_t dravo_sys_get_file_modified_time(const char* path) {
  struct stat st;
  if (PLAT_Stat(path, &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_mtime);
}

int dravo_sys_is_file(const char* path) {
  struct stat st;
  return PLAT_Stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int dravo_sys_is_directory(const char* path) {
  struct stat st;
  return PLAT_Stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// The copy comes from malloc and belongs to the caller; null is returned for null text or when
// memory runs out.
char* dravo_strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* c = static_cast<char*>(std::malloc(n));
  if (c) std::memcpy(c, text, n);
  return c;
}

// ---- Worker threads ----

void dravo_init_global_context_server() {
  // The slots are overwritten without joining anything, so no worker may be alive at this point.
  pthread_mutex_lock(&g_slotMutex);
  for (DravoThreadSlot& s : g_slots) s = DravoThreadSlot{};
  g_liveWorkers = 0;
  pthread_mutex_unlock(&g_slotMutex);
  dravo_timer_init_imp(&g_serverTimer);
}

void dravo_free_global_context_server() {}

namespace {

void* workerEntry(void* arg) {
  auto* slot = static_cast<DravoThreadSlot*>(arg);
  // Cleared before the state becomes running. Stop requests are accepted only for running slots,
  // so that one made during the start is not wiped out here.
  slot->stopRequest = 0;
  slot->state = DRAVO_SLOT_RUNNING;
  slot->function(slot);
  // The last access to the slot. The release store pairs with the acquire loads of the joining
  // functions, which may reuse the slot once they have seen this state.
  __atomic_store_n(&slot->state, DRAVO_SLOT_FINISHED, __ATOMIC_RELEASE);
  return nullptr;
}

// The caller holds g_slotMutex and has seen the finished state, so the join waits only for the
// thread's last return.
void joinSlot(DravoThreadSlot& s) {
  pthread_join(s.thread, nullptr);
  s.state = DRAVO_SLOT_FREE;
  --g_liveWorkers;
}

}  // namespace

// Returns the slot of the new worker, or null when the table is full or the thread cannot be
// created.
DravoThreadSlot* dravo_sys_thread_start(DravoThreadFunc function, void* argument) {
  pthread_mutex_lock(&g_slotMutex);
  DravoThreadSlot* slot = nullptr;
  for (DravoThreadSlot& s : g_slots) {
    int st = __atomic_load_n(&s.state, __ATOMIC_ACQUIRE);
    // Joining makes the slot free, so the test below can take it at once; finished workers do not
    // block a start even if no tick has run.
    if (st == DRAVO_SLOT_FINISHED) joinSlot(s);
    if (s.state == DRAVO_SLOT_FREE) {
      slot = &s;
      break;
    }
  }
  if (slot) {
    slot->state = DRAVO_SLOT_STARTING;
    slot->function = function;
    slot->argument = argument;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGALRM);
    // A new thread inherits the signal mask of its creator. Blocking both signals around the
    // creation keeps them away from the worker, and the caller's own mask is restored right after.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int r = pthread_create(&slot->thread, nullptr, workerEntry, slot);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) {
      slot->state = DRAVO_SLOT_FREE;
      slot = nullptr;
    } else {
      ++g_liveWorkers;
    }
  }
  pthread_mutex_unlock(&g_slotMutex);
  return slot;
}

// Only sets a flag; the worker function has to look at stopRequest and return by itself. A slot
// that is still starting ignores the request.
void dravo_sys_thread_request_stop(DravoThreadSlot* slot) {
  if (slot && slot->state == DRAVO_SLOT_RUNNING) slot->stopRequest = 1;
}

void dravo_sys_thread_tick() {
  pthread_mutex_lock(&g_slotMutex);
  for (DravoThreadSlot& s : g_slots)
    if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) == DRAVO_SLOT_FINISHED) joinSlot(s);
  pthread_mutex_unlock(&g_slotMutex);
}

// Blocks until one pass finds every slot free. A worker that never returns keeps this loop going.
void dravo_sys_thread_shutdown_threads() {
  for (;;) {
    bool busy = false;
    pthread_mutex_lock(&g_slotMutex);
    for (DravoThreadSlot& s : g_slots) {
      int st = __atomic_load_n(&s.state, __ATOMIC_ACQUIRE);
      if (st == DRAVO_SLOT_FINISHED) joinSlot(s);
      else if (st != DRAVO_SLOT_FREE) {
        busy = true;
        // A worker still starting is not asked yet; it counts as busy, and a later pass reaches it
        // once it runs.
        if (st == DRAVO_SLOT_RUNNING) s.stopRequest = 1;
      }
    }
    // Released before the sleep, so that workers calling functions that need the mutex can go on
    // and finish.
    pthread_mutex_unlock(&g_slotMutex);
    if (!busy) return;
    dravo_sys_sleep(200);
  }
}

int dravo_sys_thread_count() {
  pthread_mutex_lock(&g_slotMutex);
  int n = g_liveWorkers;
  pthread_mutex_unlock(&g_slotMutex);
  return n;
}

// ---- Text utilities ----

int dravo_util_snprintf(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || size == 0 || !format) return -2;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  if (n < 0) {
    buffer[0] = 0;
    return -1;
  }
  return n;
}

int dravo_util_call_overflow_error(uint32_t size, uint32_t wants) {
  if (wants <= size) return 0;
  dravo_log_error("Buffer overflow - max size %u, wants %u", size, wants);
  return 1;
}

// Rounds up: 5 gives 8, and 8 stays 8. Above 0x80000000 no larger power fits 32 bits, so n itself
// comes back; the loop stops there because another shift would make p 0 and never end.
uint32_t dravo_util_upper_power_of_two(uint32_t n) {
  if (n == 0) return 0;
  uint32_t p = 1;
  while (p < n && p != 0x80000000u) p <<= 1;
  return p < n ? n : p;
}

// Needs room for 2 * n + 1 characters and writes lower-case digits.
void dravo_util_hex_encode(const uint8_t* bytes, int n, char* text) {
  static const char kDigits[] = "0123456789abcdef";
  // Backwards, so that the output may be the input buffer itself.
  text[2 * n] = 0;
  for (int i = n - 1; i >= 0; --i) {
    // Fetched before either digit is written: when encoding in place, byte 0 is also the place of
    // its own first digit.
    uint8_t b = bytes[i];
    text[2 * i + 1] = kDigits[b & 15];
    text[2 * i] = kDigits[b >> 4];
  }
}

namespace {

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A negative length reads pairs until the first one that is not hexadecimal, so "41427" gives two
// bytes and succeeds. A given length must be even and consist wholly of digits. Returns 1 on
// failure; out may then be partly filled, and count is not set.
int dravo_util_hex_decode(const char* text, int length, uint8_t* out, int room, int* count) {
  int n = 0;
  if (length < 0) {
    while (hexValue(text[2 * n]) >= 0 && hexValue(text[2 * n + 1]) >= 0) {
      if (n >= room) return 1;
      out[n] = static_cast<uint8_t>(hexValue(text[2 * n]) << 4 | hexValue(text[2 * n + 1]));
      ++n;
    }
  } else {
    if (length % 2) return 1;
    for (int i = 0; i < length; i += 2) {
      // A text that ends early ends at its terminator: nothing past it is read.
      int h = hexValue(text[i]);
      // The second character is read only after a valid first one, which cannot be the terminator.
      int l = h < 0 ? -1 : hexValue(text[i + 1]);
      if (h < 0 || l < 0 || n >= room) return 1;
      out[n++] = static_cast<uint8_t>(h << 4 | l);
    }
  }
  if (count) *count = n;
  return 0;
}

namespace {

unsigned char lowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// The first place of text in data[0, n), letters compared in either case
// when fold is set (protocol words are ASCII); -1 when absent.
int findText(const char* data, int n, const char* text, int length, bool fold) {
  if (!data || !text) return -1;
  // A negative length takes the text up to its terminator; data is bounded by n alone and may
  // contain zero bytes.
  if (length < 0) length = static_cast<int>(std::strlen(text));
  if (n < length) return -1;
  // An empty text is found at the start, even in empty data.
  if (length == 0) return 0;
  if (!fold) {
    const void* at = ::memmem(data, static_cast<size_t>(n), text, static_cast<size_t>(length));
    return at ? static_cast<int>(static_cast<const char*>(at) - data) : -1;
  }
  const unsigned char first = lowerAscii(static_cast<unsigned char>(text[0]));
  for (int i = 0; i + length <= n; ++i) {
    if (lowerAscii(static_cast<unsigned char>(data[i])) != first) continue;
    int k = 1;
    while (k < length &&
           lowerAscii(static_cast<unsigned char>(data[i + k])) == lowerAscii(static_cast<unsigned char>(text[k])))
      ++k;
    if (k == length) return i;
  }
  return -1;
}

}  // namespace

int dravo_util_strnstr(const char* data, int n, const char* text, int length) {
  return findText(data, n, text, length, false);
}

int dravo_util_strcasenstr(const char* data, int n, const char* text, int length) {
  return findText(data, n, text, length, true);
}

// Returns the number of characters written, which is the length to use, since "%00" decodes to a
// zero byte. Output stops silently when the room is used up. It never overtakes the reading
// position, so out may be source itself.
int dravo_util_url_decode(const char* source, int length, char* out, int room, int plus, int terminate) {
  // Keeps one place back for the terminator. With room 0 the limit is -1, and nothing is written
  // at all.
  int limit = terminate ? room - 1 : room;
  int o = 0;
  for (int i = 0; i < length && o < limit;) {
    char c = source[i];
    // An escape has to lie wholly inside length; an incomplete "%4" at the end or an invalid "%zz"
    // is copied as it stands.
    if (c == '%' && i + 2 < length && hexValue(source[i + 1]) >= 0 && hexValue(source[i + 2]) >= 0) {
      out[o++] = static_cast<char>(hexValue(source[i + 1]) << 4 | hexValue(source[i + 2]));
      i += 3;
    } else {
      out[o++] = (c == '+' && plus) ? ' ' : c;
      ++i;
    }
  }
  if (terminate && room > 0) out[o] = 0;
  return o;
}

// Compares the decoded forms, so "/a%20b" equals "/a b"; a plus sign is not turned into a space.
// Returns -1, 0 or 1, a path that ends first being the smaller.
int dravo_util_url_compare(const char* a, const char* b, int stopAtQuery) {
  auto next = [](const char*& p) -> int {
    char c = *p;
    // A quotation mark ends the text like the terminator does, so a value can be compared where it
    // stands inside quotes. An escaped "%22" does not end it.
    if (c == 0 || c == '"') return -1;
    if (c == '%' && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0) {
      int v = hexValue(p[1]) << 4 | hexValue(p[2]);
      p += 3;
      return v;
    }
    ++p;
    return static_cast<unsigned char>(c);
  };
  for (;;) {
    // Tested on the raw characters and only when both texts reach a question mark together: "/a?x"
    // and "/a?y" are equal, but "/a?x" and "/a" are not.
    if (stopAtQuery && *a == '?' && *b == '?') return 0;
    int x = next(a), y = next(b);
    if (x < 0 && y < 0) return 0;
    if (x < 0) return -1;
    if (y < 0) return 1;
    if (x != y) return x < y ? -1 : 1;
  }
}

namespace {
// Indexed by tm_wday, which counts from Sunday as 0.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(const char* m) {
  for (int i = 0; i < 12; ++i)
    if (strncasecmp(m, kMonths[i], 3) == 0) return i;
  return -1;
}
}  // namespace

// Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, so 30 bytes are needed. A smaller
// buffer cuts the text, yet the full length is still returned; 0 means failure.
int dravo_util_output_http_time(uint32_t seconds, char* buffer, size_t size) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  bool converted;
  {
    PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
    converted = gmtime_r(&t, &tm) != nullptr;
  }
  if (!converted || !buffer || size == 0) return 0;
  int n = std::snprintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n < 0 ? 0 : n;
}

// Returns 0 for anything it cannot read, and also for the epoch itself. The weekday must be
// present but is not checked against the date.
uint32_t dravo_util_parse_http_time(const char* text) {
  if (!text) return 0;
  struct tm tm{};
  char wd[16], mon[8];
  int day, year, h, m, s;
  // Three layouts are tried in turn: "Sun, 06 Nov 1994", "Sunday, 06-Nov-94", and "Sun Nov 6" with
  // the year last. Seven converted fields make a match; the closing GMT adds nothing to the count,
  // so its absence goes unnoticed.
  if (std::sscanf(text, "%15[A-Za-z], %d %3s %d %d:%d:%d GMT", wd, &day, mon, &year, &h, &m, &s) == 7) {
  } else if (std::sscanf(text, "%15[A-Za-z], %d-%3s-%d %d:%d:%d GMT", wd, &day, mon, &year, &h, &m, &s) == 7) {
  } else if (std::sscanf(text, "%15[A-Za-z] %3s %d %d:%d:%d %d", wd, mon, &day, &h, &m, &s, &year) == 7) {
  } else {
    return 0;
  }
  int mi = monthIndex(mon);
  // The day is not checked against the month; timegm carries the excess over, as it does for a
  // leap second of 60.
  if (mi < 0 || day < 1 || day > 31 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60) return 0;
  // tm_year counts from 1900, so 1994 and the short form 94 both become 94.
  if (year > 99) year -= 1900;
  tm.tm_year = year;
  tm.tm_mon = mi;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  time_t t;
  {
    PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
    t = timegm(&tm);
  }
  // The result must fit 32 unsigned bits without being 0, which is kept for failure.
  if (t <= 0 || t > 0xFFFFFFFFll) return 0;
  return static_cast<uint32_t>(t);
}

// Splits decimal milliseconds: "1700000000123.5" gives 1700000000 s and 123500000 ns. The text
// must start with a digit; whatever follows the number is ignored.
int dravo_util_split_jstime_to_seconds_nanoseconds(const char* text, uint32_t* seconds, uint32_t* nanoseconds) {
  if (!text) return -1;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // At least one digit of seconds must precede the three of milliseconds, and 22 digits leave 19
  // for the seconds, which still fit 64 bits.
  if (digits < 4 || digits > 22) return -1;
  uint64_t sec = 0;
  for (int i = 0; i < digits - 3; ++i) sec = sec * 10 + static_cast<uint64_t>(text[i] - '0');
  // The milliseconds and their decimal fraction, digit by digit (a number
  // read whole would take an exponent and overflow the nanoseconds).
  uint32_t ns = 0;
  for (int i = digits - 3; i < digits; ++i) ns = ns * 10 + static_cast<uint32_t>(text[i] - '0');
  ns *= 1000000u;
  if (text[digits] == '.') {
    // The first decimal of a millisecond is worth 100000 ns. After six decimals the scale reaches
    // 0 and further digits are dropped.
    uint32_t scale = 100000u;
    for (const char* p = text + digits + 1; scale > 0 && std::isdigit(static_cast<unsigned char>(*p)); ++p, scale /= 10)
      ns += static_cast<uint32_t>(*p - '0') * scale;
  }
  if (seconds) *seconds = static_cast<uint32_t>(sec);
  if (nanoseconds) *nanoseconds = ns;
  return 0;
}

// ---- Error texts ----

namespace {
struct ErrorText {
  int code;
  const char* text;
};
const ErrorText kErrors[] = {
    {0, "OK"},
    {300, "Unknown method"},
    {301, "Address not found"},
    {302, "Too many deferred read/write/query filter requests"},
    {303, "Send not possible"},
    {304, "Buffer overflow"},
    {401, "HTTP Authentication necessary but no header found - send a 401 Auth required"},
    {402, "RSA encrypted data not decryptable (corrupted data or corrupted/missing private key)"},
    {403, "Digest check failed"},
    {405, "Access denied"},
    {406, "Authorization header malformed"},
    {407, "Authorization data overflow, try later"},
    {408, "Password change failed"},
    {450, "Too many active sessions"},
    {451, "Requested session was not found"},
    {452, "X-Dravo digest does not match with our data"},
    {453, "X-Dravo is malformed"},
    {454, "X-Dravo is missing"},
    {455, "Auth type is form and no user/password were sent"},
    {457, "Required arguments are missing"},
    {459, "Subscription id not found"},
    {460, "Subscribed data item not found"},
    {461, "Publish queue overflow"},
    {462, "The nonce was already used - reply attack?"},
    {463, "Too many subscription frames in a session"},
    {464, "Too many subscription items in the server"},
    {465, "Subscribed data item already subscribed in this frame"},
    {466, "Session was aborted while waiting for data (queue overflow, expiry, other reasons)"},
    {467, "Invalid syntax of filter parameters"},
    {500, "Unspecified internal error"},
    {501, "Not implemented"},
    {502, "Data read callback not set"},
    {503, "Data write callback not set"},
    {505, "Password change callback not set"},
    {506, "Error fetching callback not set"},
    {507, "Password digest callback not set"},
    {508, "Lost a request waiting for auth"},
    {509, "Query filter callback not set"},
    {510, "Read history callback not set"},
    {600, "Remote server unknown"},
    {601, "Remote server not accessible"},
    {602, "Remote server address not resolvable"},
    {603, "Requested remote session was not found"},
    {604, "Missing/invalid data in the remote response"},
    {605, "Invalid X-Dravo header in remote request"},
    {606, "Cannot process remote create session - no info, no RSA keys or level < Advanced?"},
    {607, "Send to remote server failed"},
    {608, "Cannot process remote login - no info, no RSA keys or level < Advanced?"},
    {609, "Login at the remote server failed"},
    {610, "Multipoint server is HTTP Digest, remote one not - cannot login"},
    {611, "Client not logged into multipoint server"},
    {612, "Server sent 401 but it is neither basic nor digest"},
    {613, "No or lost own authentication while handshaking the HTTP auth"},
    {614, "Different realms in multipoint and remote server - cannot login"},
    {615, "Remote server want's digest algorithm or qop we don't support"},
    {616, "Malformed WWW-Authenticate header"},
    {617, "Multipoint server without security can only communicate with servers without one as well"},
    {900, "Out of memory"},
    {10000, "Invalid Data"},
};
constexpr const char* kNoText = "Cannot convert error code to an error string";
}  // namespace

// Returns static text that must not be freed; an unlisted code gets the general text instead of
// null.
const char* dravo_get_error_strings(int code) {
  for (const ErrorText& e : kErrors)
    if (e.code == code) return e.text;
  return kNoText;
}

// Codes below 10000 come from the table, the others from the application: errorTextEx first, then
// errorText, and with neither set the text of error 506 is written.
int dravo_util_write_errstrings(char* out, int room, int code) {
  if (code < 10000) return dravo_json_put_string(out, room, dravo_get_error_strings(code), -1);
  if (dravo_callbacks.errorTextEx) {
    const char* text = nullptr;
    const DravoLocalizedText* texts = nullptr;
    int freeThem = 0;
    dravo_callbacks.errorTextEx(code, &text, &texts, &freeThem);
    // Localized texts are used only if the first entry names a language; otherwise the single text
    // is written, or the general one if that is null.
    int n = texts && texts[0].language ? dravo_json_put_localized_strings(out, room, texts)
                                       : dravo_json_put_string(out, room, text ? text : kNoText, -1);
    // Released only after the JSON has been written from them. With freeThem set, both pointers
    // must be null or come from malloc.
    if (freeThem) {
      std::free(const_cast<char*>(text));
      std::free(const_cast<DravoLocalizedText*>(texts));
    }
    return n;
  }
  if (dravo_callbacks.errorText) {
    const char* t = dravo_callbacks.errorText(code);
    return dravo_json_put_string(out, room, t ? t : kNoText, -1);
  }
  return dravo_json_put_string(out, room, dravo_get_error_strings(506), -1);
}
