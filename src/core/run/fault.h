// Fault screen: every fatal signal ends here, with a backtrace in
// /mnt/cfg/logfile and a reset after the countdown or the operator's choice.
#pragma once

// Installs ExceptionISR for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and
// prepares what the handler must not allocate.
void Fault_Install();
