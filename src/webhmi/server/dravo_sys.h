// Small services under the web server: the server clock and timers, worker
// threads, random data, file tests, HTTP dates, URL and hexadecimal coding,
// bounded formatting and the error texts of the server.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Reports a diagnostic through the error-log callback of the options
// (formatted into 512 bytes).
void dravo_log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Timers (clock units: the raw monotonic clock's seconds x 2) ----
constexpr uint32_t DRAVO_TIMER_RUNNING = 1;
constexpr uint32_t DRAVO_TIMER_PAUSED = 2;
struct DravoTimer {
  uint64_t start, stop;
  uint32_t state;
};
void dravo_timer_init_imp(DravoTimer* t);
void dravo_timer_start_imp(DravoTimer* t);
void dravo_timer_pause_imp(DravoTimer* t);
void dravo_timer_resume_imp(DravoTimer* t);
void dravo_timer_stop_imp(DravoTimer* t);
uint64_t dravo_timer_elapsed_imp(DravoTimer* t);
int dravo_timer_has_state_imp(DravoTimer* t, uint32_t flags);
void dravo_timer_state_imp(DravoTimer* t, uint32_t flags, int how);
// The clock value; 1 and a zero value when the clock cannot be read.
int dravo_timer_get_time_imp(uint64_t* time);

// ---- System ----
// The server timer (started when the server serves) and its elapsed value.
DravoTimer* dravo_server_timer();
uint64_t dravo_sys_get_current_monotonous_time();
uint32_t dravo_sys_get_current_time(uint32_t* nanoseconds);
void dravo_sys_sleep(uint32_t ms);
// n random bytes from the host kernel. 0, or -1 when fewer than n arrived
// (the buffer must then not be used). hex: the bytes become 2n lower-case
// digits and a zero (room 2n + 1); noZero: zero bytes are drawn again.
int dravo_sys_get_random_data(uint8_t* buffer, int n, int hex, int noZero);
uint32_t dravo_sys_get_file_modified_time(const char* path);
int dravo_sys_is_file(const char* path);
int dravo_sys_is_directory(const char* path);
char* dravo_strdup(const char* text);

// ---- Worker threads (at most four) ----
constexpr int DRAVO_MAX_WORKERS = 4;
enum : int { DRAVO_SLOT_FREE = 0, DRAVO_SLOT_STARTING = 1, DRAVO_SLOT_RUNNING = 2, DRAVO_SLOT_FINISHED = 3 };
struct DravoThreadSlot;
using DravoThreadFunc = void (*)(DravoThreadSlot* slot);
struct DravoThreadSlot {
  pthread_t thread;
  volatile int state;
  volatile int stopRequest;
  DravoThreadFunc function;
  void* argument;
};
void dravo_init_global_context_server();
void dravo_free_global_context_server();
DravoThreadSlot* dravo_sys_thread_start(DravoThreadFunc function, void* argument);
void dravo_sys_thread_request_stop(DravoThreadSlot* slot);
void dravo_sys_thread_tick();
void dravo_sys_thread_shutdown_threads();
int dravo_sys_thread_count();

// ---- Text utilities ----
int dravo_util_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int dravo_util_call_overflow_error(uint32_t size, uint32_t wants);
uint32_t dravo_util_upper_power_of_two(uint32_t n);
void dravo_util_hex_encode(const uint8_t* bytes, int n, char* text);
int dravo_util_hex_decode(const char* text, int length, uint8_t* out, int room, int* count);
int dravo_util_strnstr(const char* data, int n, const char* text, int length);
int dravo_util_strcasenstr(const char* data, int n, const char* text, int length);
int dravo_util_url_decode(const char* source, int length, char* out, int room, int plus, int terminate);
int dravo_util_url_compare(const char* a, const char* b, int stopAtQuery);
int dravo_util_output_http_time(uint32_t seconds, char* buffer, size_t size);
uint32_t dravo_util_parse_http_time(const char* text);
int dravo_util_split_jstime_to_seconds_nanoseconds(const char* text, uint32_t* seconds, uint32_t* nanoseconds);

// ---- Error texts ----
const char* dravo_get_error_strings(int code);
int dravo_util_write_errstrings(char* out, int room, int code);
