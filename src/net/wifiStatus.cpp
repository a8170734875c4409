/*
 * Hands the latest link sample from one thread to another through two independent atomics, without
 * a lock; the pair is not one snapshot.
 */
#include "net/wifiStatus.h"

#include "platform/net_sim.h"

#include <atomic>

namespace {

std::atomic<int> g_link{0};
std::atomic<int> g_level{-256};

}  // namespace

int watchdogStModeStatus() {
  uint8_t quality = 0, level = 0;
  if (PLAT_NetIfWireless("mlan0", &quality, &level) != 0) {
    g_link = 0;
    g_level = -256;
    return 0;
  }
  g_link = quality;
  // The byte holds dBm plus 256: 200 gives -56.
  g_level = static_cast<int>(level) - 256;
  return 1;
}

void getStModeStatus(int* link, int* level) {
  *link = g_link.load();
  *level = g_level.load();
}

void WifiStatus_Reset() {
  g_link = 0;
  g_level = -256;
}
