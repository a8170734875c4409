// Fault screen: every fatal signal ends here, with a backtrace in
// /mnt/cfg/logfile and a reset after the countdown or the operator's choice.
#pragma once

// Installs ExceptionISR for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and
// prepares what the handler must not allocate.
void Fault_Install();

// Writes the backtrace of the caller to /mnt/cfg/logfile (at most 32 frames).
int GenLogFile();
// Prepares the backtrace file's path and the unwinder, so that GenLogFile
// allocates nothing inside a fault.
void GenLogFile_Prepare();
