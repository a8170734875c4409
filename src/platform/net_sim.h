// Network interface controls and socket placement. Three modes:
// - loopback (default on a simulated root): address, mask, flags, route, ARP,
//   MAC and link speed act on a table of text files under <root>/sim/net/
//   ("<ifname>" with lines "address a.b.c.d", "mask", "gateway", "up 0|1",
//   "running 0|1" (the cable), "speed 10|100|1000", "duplex 0|1",
//   "mac xx:xx:xx:xx:xx:xx", for a Wi-Fi interface "quality N" and "level
//   DBM"; "arp" one line per permanent entry). eth0 and
//   eth1 exist, up and running at 100 Mbit/s full duplex. Sockets of
//   interface i bind 127.0.0.(i + 1) instead of a device.
// - namespace (PANEL_NETNS=1 on a simulated root): the real interface
//   controls, refused unless the process runs in a network namespace other
//   than that of PID 1.
// - device (root "/"): the real interface controls.
// PANEL_PORT_BASE=N moves every port below 1024 to N + port in every mode.
#pragma once

#include <cstdint>

enum PlatNetMode { PLAT_NET_LOOPBACK = 0, PLAT_NET_NAMESPACE = 1, PLAT_NET_DEVICE = 2 };

// Flags of PLAT_NetIfFlags.
constexpr int PLAT_IF_UP = 0x1;
constexpr int PLAT_IF_RUNNING = 0x40;

// Re-reads the environment (tests call it after PLAT_Init on a new root).
void PLAT_NetInit();
int PLAT_NetMode();
// Loopback mode re-reads an interface's file after this call: with force
// at once (a test that changed a file), else once 20 ms of real time have
// passed since the last refresh (the supervisor calls it every pass).
void PLAT_NetRefresh(bool force);
// False in namespace mode when the namespace is that of PID 1: every control
// is then refused.
bool PLAT_NetControlsAllowed();
// The port used on the host for a port of the device.
uint16_t PLAT_NetPort(uint16_t port);
// The device port of a host port (inverse of PLAT_NetPort).
uint16_t PLAT_NetDevicePort(uint16_t hostPort);
// Ties a socket to the interface: SO_BINDTODEVICE with the name, or nothing
// in loopback mode. 0 or -1.
int PLAT_NetBindDevice(int fd, const char* ifname);
// Binds a socket of interface ifIndex (0..3) to a local port (device port,
// moved by the port base; 0 any). 0 or -1.
int PLAT_NetBind(int fd, int ifIndex, uint16_t port);
// Says on standard error that a socket was bound to a device port (error 0)
// or could not be (error: the errno), at address (host order, 0 every
// address): the port, the host port it moved to, and for a refused port below
// 1024 how to move it. Repeats of one line are limited.
void PLAT_NetLogBind(int fd, uint32_t address, uint16_t port, int error);
// The host address the sockets of interface ifIndex bind: 127.0.0.(ifIndex + 1)
// in loopback mode, 0 (every address) otherwise.
uint32_t PLAT_NetBindAddress(int ifIndex);

// The host address a packet of interface ifIndex carries as its source:
// 127.0.0.(ifIndex + 1) in loopback mode, else the interface's address.
uint32_t PLAT_NetSourceAddress(int ifIndex, uint32_t address);

// Interface controls; addresses in host byte order. 0 on success, -1 refused
// (no such interface, or controls not allowed).
int PLAT_NetIfFlags(const char* ifname, int* flags);
int PLAT_NetIfSetFlags(const char* ifname, int flags);
int PLAT_NetIfGetAddr(const char* ifname, uint32_t* address, uint32_t* mask);
int PLAT_NetIfSetAddr(const char* ifname, uint32_t address);
int PLAT_NetIfSetMask(const char* ifname, uint32_t mask);
int PLAT_NetIfDelAddr(const char* ifname);
// Adds (add 1) or removes (0) the default route through gateway; removing
// one that is not there gives -1.
int PLAT_NetRouteDefault(const char* ifname, uint32_t gateway, int add);
// speed in Mbit/s, duplex 1 full.
int PLAT_NetIfLink(const char* ifname, int* speed, int* duplex);
int PLAT_NetIfGetMac(const char* ifname, uint8_t mac[6]);
int PLAT_NetIfSetMac(const char* ifname, const uint8_t mac[6]);
int PLAT_NetArpSet(const char* ifname, uint32_t address, const uint8_t mac[6]);
// Wireless statistics of an interface (SIOCGIWSTATS): link quality and the
// level byte as the driver reports it (dBm + 256). Loopback mode reads the
// interface's file afresh on every call (the watchdog thread asks), without
// the table the main thread uses. 0, or -1 when there are none.
int PLAT_NetIfWireless(const char* ifname, uint8_t* quality, uint8_t* level);
