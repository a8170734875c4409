// CAN driver. The port opens with the controller network; until the socket
// service is built the port stays closed and the service has nothing to move.
#include "devices/can.h"

namespace {
CanEvent g_events[3];
bool g_open = false;
}  // namespace

void Can_Isr() {
  if (!g_open) return;
}

void _Can_SetEvent(int port, int slot, CanEvent callback) {
  if (port != 0 || slot < 0 || slot > 2) return;
  g_events[slot] = callback;
}

CanEvent _Can_GetEvent(int port, int slot) {
  if (port != 0 || slot < 0 || slot > 2) return nullptr;
  return g_events[slot];
}
