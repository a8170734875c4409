// The simulated CAN bus of a port, for a device root without the CAN
// controller (docs/can.md): the folder <root>/sim/<ifname>/ (can0, can1), in
// which every member binds one AF_UNIX datagram socket; a frame is one
// 16-byte datagram in the SocketCAN layout, sent to every other member.
// Both CAN drivers (devices/can, the IEC runtime's port hooks) join it here;
// they read their socket with recv as they read a SocketCAN one.
// Nothing here allocates: the drivers' services run inside the time slice.
#pragma once

#include <cstdint>

constexpr int CANSIM_WIRE = 16;      // bytes of one frame
constexpr int CANSIM_MEMBERS = 64;   // other members a frame reaches at most
constexpr int CANSIM_JOINED = 16;    // sockets of this process on the buses

// True when the bus folder of ifName exists.
bool CanSim_BusPresent(const char* ifName);
// The simulated device's sysfs files of CAN controller sysDev
// (/sys/devices/platform/<sysDev>/bitrate and abort), made empty when
// missing, so that a driver's writes land where a test reads them.
void CanSim_PrepareSysfs(const char* sysDev);
// Joins the bus of ifName (the folder is made when missing): a non-blocking
// datagram socket bound there as "p<pid>-<n>" (never descriptor 0). The
// socket, -1 when it cannot be made or bound, or this process already has
// CANSIM_JOINED sockets on the buses.
int CanSim_Join(const char* ifName);
// Leaves the bus: the socket's name is removed from the folder and the socket
// closed. False (nothing done) when fd is no member.
bool CanSim_Leave(int fd);
// Leaves the bus and joins it again with a new socket (a port re-opened),
// keeping which members already have the frame being sent and which were
// given up on: a frame half sent before reaches only the members still
// without it. The new socket, or -1 as CanSim_Join (then fd has left).
int CanSim_Rejoin(int fd);
// Sends one frame from member fd to every other member. A member that no
// longer listens is removed from the folder. A member whose queue is full
// misses the frame unless keepWhenFull: then the members that have it are
// remembered and the next send (of the same frame) skips them. 1 when every
// member has the frame, 0 when one is still to be served, -1 when fd is no
// member.
int CanSim_Send(int fd, const uint8_t* wire, bool keepWhenFull);
// Gives up on the members whose queue still refuses the frame being sent: the
// next send counts them as served, and from then on a full queue of theirs
// misses frames without holding them up, until they take one again.
void CanSim_GiveUp(int fd);
// Forgets which members have the frame being sent (a transmit queue flushed).
void CanSim_ForgetPending(int fd);
