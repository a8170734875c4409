// Slot keeping shared by the fixed-slot TCP servers.
#include "net/nx_slots.h"

#include <poll.h>
#include <sys/ioctl.h>

namespace {

bool established(const NxTcpSocket* s) { return s && s->state == NX_TCP_ESTABLISHED && s->acceptedDescriptor >= 0; }

// Slots whose peer has hung up with nothing left to read, in one poll.
int hangUps(const NxSlotUse* use, int count, int* close) {
  struct pollfd fds[NX_SLOTS_MAX];
  // Called only once every slot is known to be established, so each socket and descriptor can be
  // used without a check.
  for (int k = 0; k < count; ++k) fds[k] = {use[k].socket->acceptedDescriptor, POLLIN | POLLRDHUP, 0};
  if (::poll(fds, static_cast<nfds_t>(count), 0) <= 0) return 0;
  int n = 0;
  for (int k = 0; k < count; ++k) {
    short ev = fds[k].revents;
    if (!(ev & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
    // A plain hang-up waits while ownerHeld is set; an error or an invalid descriptor closes the
    // slot regardless.
    if (!(ev & (POLLERR | POLLNVAL)) && use[k].socket->ownerHeld) continue;
    // What the peer sent before it closed is read first.
    int waiting = 0;
    if (!(ev & (POLLERR | POLLNVAL)) && ::ioctl(fds[k].fd, FIONREAD, &waiting) == 0 && waiting > 0) continue;
    close[n++] = k;
  }
  return n;
}

}  // namespace

void NX_FrameClockNote(NxFrameClock* f, bool begun, uint32_t now) {
  // Set only on the change from off to on, so later bytes of a trickled frame do not push its
  // deadline back.
  if (begun && !f->on) f->start = now;
  f->on = begun ? 1 : 0;
}

int NX_TcpSlotsToClose(NxIpInstance* ip, uint32_t port, const NxSlotUse* use, int count, uint32_t now,
                       int* close) {
  if (count > NX_SLOTS_MAX) count = NX_SLOTS_MAX;
  int n = 0;
  bool full = true;
  for (int k = 0; k < count; ++k) {
    if (!established(use[k].socket)) {
      full = false;
      continue;
    }
    // Unsigned subtraction keeps the age right when the counter wraps: start 0xFFFFFF00 and now
    // 0x100 give 512 ms.
    if (use[k].frame.on && now - use[k].frame.start >= NX_FRAME_DEADLINE_MS) close[n++] = k;
  }
  // A slot freed by the deadline is enough for this pass, so no healthy connection gives way as
  // well.
  if (n > 0 || !full || !NX_TcpConnectionWaiting(ip, port)) return n;
  n = hangUps(use, count, close);
  if (n > 0) return n;
  int stalled = -1, idle = -1;
  for (int k = 0; k < count; ++k) {
    const NxSlotUse& u = use[k];
    if (u.busy) continue;
    if (u.frame.on) {
      if (now - u.frame.start >= NX_FRAME_STALL_MS &&
          (stalled < 0 || now - u.frame.start > now - use[stalled].frame.start))
        stalled = k;
    } else if (now - u.lastActivity >= NX_SLOT_GRACE_MS &&
               (idle < 0 || now - u.lastActivity > now - use[idle].lastActivity)) {
      idle = k;
    }
  }
  // A stalled frame goes before an idle connection, however long the latter has been idle.
  int pick = stalled >= 0 ? stalled : idle;
  if (pick >= 0) close[n++] = pick;
  return n;
}
