// What the main loop's wait holds between two waits, for tests of the modules
// that shorten it; descriptors whose owner reads them on its own time; and the
// answers of the control thread to threads that hand it work.
#pragma once

#include <cstdint>

// The deadline given so far for the next wait, UINT32_MAX when none.
uint32_t PLAT_LoopPendingDeadlineUs();

// A descriptor of the wait whose owner says when it reads it: PLAT_LoopTaken
// (fd) each time it does (whatever the read brought). Input that a wait found
// and that the owner leaves unread through the pass after does not end the
// following waits, so unread input cannot keep the loop spinning: the
// descriptor stays out of the waits until its owner reads it again. With
// dropUnread (datagram sockets) what nobody asked for during a second is
// dropped, and the descriptor is waited on again. Forgotten when the
// descriptor is watched anew or unwatched.
void PLAT_LoopOwnerReads(int fd, bool dropUnread);
void PLAT_LoopTaken(int fd);
// What the last wait found on fd: its poll events (0 when quiet), or -1 when
// that is not known (fd not in that wait, a nested pass since, no wait used).
// *ownerTook tells whether an owner that says when it reads fd
// (PLAT_LoopOwnerReads) has read it since. A module that looks at its
// descriptors again at the end of the pass can leave out those on which the
// wait found only input that their owners took: what came since ends the
// next wait.
short PLAT_LoopFound(int fd, bool* ownerTook);
// Datagrams dropped so far because nobody read them.
uint64_t PLAT_LoopDrained();

// Another thread that handed work to the control thread (and woke it with
// PLAT_LoopWake) waits here for the answer instead of sleeping a fixed time:
// take PLAT_LoopAnswers () before the hand-over, then PLAT_LoopAwaitAnswer
// (that value, at most ns of host time) returns once the control thread has
// answered anything since (PLAT_LoopAnswered), or when the time is up; the
// caller then looks at its own request again.
uint32_t PLAT_LoopAnswers();
void PLAT_LoopAwaitAnswer(uint32_t seen, uint64_t ns);
void PLAT_LoopAnswered();
