// Messages of the controller for the person who runs it, on standard error:
// one line each, with the host's local time and the subsystem that speaks,
//   2024-05-17 14:03:11.250 [ladder] mode 2 refused: ...
#pragma once

// Prints one message line (a newline is added).
void PLAT_Log(const char* subsystem, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same for a message that may come again and again (a retry every pass,
// a poll every second): a line equal to one printed less than
// PLAT_LOG_REPEAT_SECONDS ago (host time) is only counted, and the count goes
// with its next print ("(N more since HH:MM:SS)").
void PLAT_LogLimited(const char* subsystem, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
constexpr int PLAT_LOG_REPEAT_SECONDS = 60;
// Forgets the counted repeats (tests).
void PLAT_LogResetState();

// The system log. Device: openlog (ident, options, facility), syslog (priority,
// "%s", text), closelog. Simulated root: each line is appended to
// <root>/sim/syslog as "<ident>: <text>" with PLAT_WriteAll (the fault hook
// reaches it; a line that fails is lost, as the system log drops it); the
// options, facility and priority are not recorded. ident must outlive the
// log (as openlog's).
void PLAT_SyslogOpen(const char* ident, int options, int facility);
void PLAT_Syslog(int priority, const char* text);
void PLAT_SyslogClose();
