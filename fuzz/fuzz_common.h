// Set-up shared by the fuzz targets: resets that return, and a network of the
// target's own.
#pragma once

#include <cstdlib>

#include "platform/platform.h"
#include "support/netns.h"

// A commanded reset or power-off returns to the caller instead of ending the
// process: the fuzz run goes on with the next input.
inline void FuzzKeepRunning() {
  PLAT_SetRebootHandler([](int) {});
  PLAT_SetPowerOffHandler([](int) {});
}

// The target's sockets live in a network namespace of its own (loopback
// only), so that several targets run at once on the controller's fixed
// ports and nothing reaches the machine's interfaces. Needs root.
inline void FuzzOwnNetwork() {
  if (!OwnNetworkNamespace()) std::abort();
}
