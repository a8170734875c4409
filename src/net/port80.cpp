// The web HMI server's run state on port 80.
#include "net/port80.h"

std::atomic<uint8_t> DravoServerState{DRAVO_STATE_STOPPED};
std::atomic<uint8_t> DravoUpdateNewIp{0}, DravoFtping{0}, DravoThreadCreated{0}, DravoHttp{0};

void dravo_request_stop() {
  if (DravoThreadCreated.load()) DravoServerState = DRAVO_STATE_STOP_REQUESTED;
  else DravoServerState = DRAVO_STATE_STOPPED;
}
