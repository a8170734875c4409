// Slot keeping of the TCP servers that hold a fixed number of connections
// (the programming link, Modbus TCP, SRTP, EtherNet/IP). Every pass, before
// a server listens and reads, the same checks in the same order:
//  1. A frame begun and not whole NX_FRAME_DEADLINE_MS after its first bytes
//     came closes its connection (a client that sends half a frame, or
//     trickles it, holds no slot for long).
//  2. Every slot taken and a client waiting at the listener: hang-ups are
//     noticed first and free their slots. When none, one connection gives
//     way: the one whose begun frame has stalled the longest (at least
//     NX_FRAME_STALL_MS: the segments of one frame leave back to back, so an
//     honest client's frame is whole well within it), else the one idle the
//     longest once it has been idle NX_SLOT_GRACE_MS. A connection with a request in flight, or with
//     traffic within the grace, never gives way: the newcomer waits in the
//     listen queue until a slot frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/nx_api.h"

constexpr uint32_t NX_FRAME_DEADLINE_MS = 5000;
constexpr uint32_t NX_FRAME_STALL_MS = 250;
constexpr uint32_t NX_SLOT_GRACE_MS = 5000;
constexpr int NX_SLOTS_MAX = 16;

// When the frame a connection is reading began (milliseconds of
// _tx_time_get); `on` while a begun frame is not whole.
struct NxFrameClock {
  uint32_t start;
  uint8_t on;
};
// Notes whether a frame is begun and not whole after the server's reads:
// the clock starts with the frame's first bytes and stops when it is whole.
void NX_FrameClockNote(NxFrameClock* f, bool begun, uint32_t now);

// A connection as its server sees it.
struct NxSlotUse {
  NxTcpSocket* socket;
  uint32_t lastActivity;  // its last request taken or answer sent (ms)
  NxFrameClock frame;
  bool busy;              // a request taken (or whole and waiting) and not yet answered
};

// The slots (indexes of `use`) the server closes this pass, by the checks
// above, written to `close`; returns their count. The server closes each
// one its own way, which frees the slot.
int NX_TcpSlotsToClose(NxIpInstance* ip, uint32_t port, const NxSlotUse* use, int count, uint32_t now,
                       int* close);

// False when the checks above can close no slot this pass: some slot holds
// no connection (so no client waits for one to give way) and no connection
// has a frame begun. A server looks before it describes its slots for
// NX_TcpSlotsToClose, so a pass with nothing due walks its slots once.
template <typename Slot, size_t N>
bool NX_TcpSlotsMayClose(const Slot (&slots)[N], NxTcpSocket Slot::*socket, NxFrameClock Slot::*clock) {
  static_assert(N <= NX_SLOTS_MAX, "NX_TcpSlotsToClose looks at NX_SLOTS_MAX slots");
  bool full = true;
  for (const Slot& s : slots) {
    const NxTcpSocket& t = s.*socket;
    if (t.state != NX_TCP_ESTABLISHED || t.acceptedDescriptor < 0) full = false;
    else if ((s.*clock).on) return true;
  }
  return full;
}
