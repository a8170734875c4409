// DHCP client of the two wired interfaces: whole IPv4/UDP datagrams built
// here and exchanged through a link-layer packet socket bound to the
// interface (it has no address while it asks). Polled by the supervisor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/nx_api.h"

// Settings of getFromDhcp.
constexpr int DHCP_ADDRESS = 0, DHCP_MASK = 1, DHCP_ROUTER = 2, DHCP_DNS = 3;
// Message types.
constexpr uint8_t DHCP_DISCOVER = 1, DHCP_OFFER = 2, DHCP_REQUEST = 3, DHCP_ACK = 5, DHCP_NAK = 6,
                  DHCP_RELEASE = 7, DHCP_INFORM = 8, DHCP_RENEW = 9;
// States.
constexpr int32_t DHCP_IDLE = 0, DHCP_START = 1, DHCP_SEND = 2, DHCP_WAIT = 3, DHCP_RELEASE_STATE = 5;
constexpr uint32_t DHCP_REPLY_TICKS = 60000;      // 6 s
constexpr uint32_t DHCP_DEFAULT_RENEWAL_S = 300;
constexpr uint32_t DHCP_RENEW_RETRY_TICKS = 600000;  // 60 s between unanswered renewals
constexpr size_t DHCP_DATAGRAM = 576;

struct DhcpOffered {
  uint32_t serverId, address, mask, router, dns1, dns2, leaseTime, renewalTime, rebindingTime;
};
extern DhcpOffered dhcpOffered[2];

// Opens the packet socket of interface ip (eth0 or eth1); 0, or 0x43.
unsigned dhcpInit(NxIpInstance* ip, int enabled);
// One step of the interface's exchange; running: DHCP wanted (link up, enabled).
void dhcpScan(int running, int interface);
// Once after a held lease was refused or ran out (the interface must give
// its address up), else 0.
int dhcpLeaseLost(int interface);
// Non-zero while an exchange is under way (the address stays 0 meanwhile).
int dhcpBusy(int interface);
// While a lease is held: the setting (DHCP_ADDRESS...), else 0; busy = exchange status.
uint32_t getFromDhcp(int interface, int setting, int* busy);
// Closes the sockets and forgets every lease.
void dhcpReset();

// Wire helpers, also used by the fuzz target.
// Checks an IPv4/UDP datagram to port 68 and returns its UDP payload length
// (payload at *payload), or -1.
int DHCP_CheckDatagram(const uint8_t* frame, size_t length, const uint8_t** payload);
// Walks the options of a DHCP message of length bytes into o; the yiaddr too.
// Returns the message type (option 53) or 0.
int DHCP_ParseMessage(const uint8_t* message, size_t length, DhcpOffered* o);
