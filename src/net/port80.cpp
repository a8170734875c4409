// The web HMI server's run state on port 80.
#include "net/port80.h"

std::atomic<uint8_t> DravoServerState{DRAVO_STATE_STOPPED};
std::atomic<uint8_t> DravoUpdateNewIp{0}, DravoFtping{0}, DravoThreadCreated{0}, DravoHttp{0};
std::atomic<uint8_t> DravoUploadWatched{0};

// One compare-and-swap from the state seen: a server thread that ends
// between the look and the write (it moves 0 to 1) is not turned back into
// a stop request that no thread would carry out, which held the server
// stopped for good. A thread exists in states 3 and 4, and in 0 while the
// flag says so.
void dravo_request_stop() {
  uint8_t seen = DravoServerState.load();
  for (;;) {
    uint8_t to;
    if (seen == DRAVO_STATE_STOPPED) return;
    if (seen == DRAVO_STATE_STOP_REQUESTED) {
      if (DravoThreadCreated.load()) return;  // the thread carries it out
      to = DRAVO_STATE_STOPPED;
    } else if (seen == DRAVO_STATE_START_REQUESTED) {
      to = DRAVO_STATE_STOPPED;
    } else {
      to = DravoThreadCreated.load() ? DRAVO_STATE_STOP_REQUESTED : DRAVO_STATE_STOPPED;
    }
    if (DravoServerState.compare_exchange_weak(seen, to)) return;
  }
}

// The thread is marked gone before the state says stopped: a state of 1
// never leaves a thread behind it (a start from it may follow at once).
void dravo_server_thread_ended() {
  DravoThreadCreated = 0;
  DravoServerState = DRAVO_STATE_STOPPED;
}
