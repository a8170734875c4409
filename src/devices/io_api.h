// Local I/O API: identification, configuration and per-scan transfers of the
// module slots 0 and 1 and the Ethernet module (slot 2).
#pragma once

#include <cstdint>

// Per-slot record of the I/O configuration step (slots 0-2 used, slot 3 is
// reported empty in the slot summary).
struct IoSlotCfg {
  const uint8_t* cfg;  // the slot's record inside the I/O configuration table, or null
  uint16_t cfgLen;     // bytes of that record
  uint16_t* clock;     // system register 44, carried by the module configure message
  uint8_t status;      // query status from IoCfg, then the status character
  char name[11];
  uint16_t di, dq, ai, aq;  // discrete inputs and outputs (bits), analogue (words)
  uint8_t present;          // configured flag
};

constexpr uint16_t IO_EMPTY_ID = 0x00FF;
constexpr uint16_t IO_ETHERNET_ID = 64000;
constexpr uint8_t IO_CLASS_UNKNOWN = 255;

// What the I/O API hands to the modules above it; a null hook does nothing.
struct IoApiHooks {
  // The Ethernet module's (slot 2) record of the I/O configuration, or null.
  void (*ethernetConfig)(const uint8_t* record);
};
void IoApi_SetHooks(const IoApiHooks& hooks);
// Module identities of slots 0 and 1 (0x00FF empty) and of the Ethernet
// module, as the start of I/O found them (get_io_info fills it).
extern uint16_t IoIdList[3];

int get_io_info(uint16_t* ids);
int IoInit(const uint16_t* ids, int n);
int IoCfg(IoSlotCfg* rec, int slot);
int IoStop();
void IoGetIs(uint8_t* dst, int slot, int firstBit, int bitCount);
void IoGetAIs(uint8_t* dst, int slot, int first, int n);
void IoPutQs(const uint8_t* src, int slot, int firstBit, int bitCount);
void IoPutAQs(const uint8_t* src, int slot, int first, int n);
void IoService(int slot);
// Module class of the row with this ID word, or -1.
int get_ident(uint16_t id);
// The module's identity: the identification row of this ID word, or -1.
int IoIdentIndex(uint16_t id);
// Writes n bytes of a slot's ID memory at offset; 1 when written.
int write_io_eeprom(int slot, uint32_t offset, const uint8_t* data, int n);
// Reads n bytes of a slot's ID memory at offset; 1 when read.
int read_io_eeprom(int slot, uint32_t offset, uint8_t* data, int n);

// Option board lines of slot 1; setters return 0 written, 1 failed.
int IoPutDTR(int port, int on);
// Carrier detect of the option board's modem port: 1 when active.
int IoGetDCD(int port);
int IoCommShdn(int port, int on);
int IoCommOnOf(int port, int on);
int IoCommPwr(int port, int on);
int IoCommReset(int port, int on);
// Reset line of the option board in slot 1 (rows 5 and 6): 1 asserts it.
void IoPutRESET(int slot, int on);
// Calibration request of the programming protocol: buf[0] length n, buf[2]
// slot, buf[3..n] the request. Replaced by the reply length and reply bytes
// (the buffer holds at least 66 bytes).
void IoCal(uint8_t* buf);
// Forgets the slots (tests).
void IoApi_ResetState();
