// Whether a thread of this process sleeps in a blocking call, for tests
// whose manual clock should move only while their client waits for the
// controller: a client the machine is slow to run then never meets a
// time-out that the controller would not give it.
#pragma once

#include <sys/types.h>

// The thread's scheduler state is 'S' (asleep in a blocking call). A thread
// woken, or waiting for a core, reads 'R' and does not count.
bool ThreadSleeps(pid_t tid);
