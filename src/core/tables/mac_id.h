// The unit's identity record (TINYIMGE.BIN) and the MAC addresses handed out
// from the maker's list on a USB stick.
#pragma once

#include <cstdint>

constexpr int TINY_IMAGE_SIZE = 124;
extern uint8_t tinyImage[TINY_IMAGE_SIZE];
// MAC address of port n at TINY_MAC + 6n; its text "XX:XX:XX:XX:XX:XX" at
// TINY_MAC_TEXT + TINY_MAC_TEXT_STRIDE n.
constexpr int TINY_MAC = 8;
constexpr int TINY_MAC_TEXT = 32;
constexpr int TINY_MAC_TEXT_STRIDE = 18;
constexpr int TINY_MAC_TEXT_LEN = 17;

// Stores the identity record and gives the Ethernet ports its addresses: 0;
// 1 when the record carries no maker's identifier, 2 when it cannot be stored
// (the old file stays); then the ports keep their addresses.
int SaveAndSetMACID();
// Takes the next address of the list for the port into record and stores it.
int SaveMACID(uint8_t* record, int port);
// Empty identity record.
void MacId_ResetState();

// Gives interface `port` (0 or 1) the MAC address at `mac`; installed at
// start-up by the network interface module.
using MacIdSetHook = void (*)(const uint8_t* mac, int port);
void MacId_OnSet(MacIdSetHook hook);
// Gives interface `port` the MAC address at `mac` through that hook.
void MacId_Set(const uint8_t* mac, int port);
