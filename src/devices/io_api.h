// Local I/O API: identification, configuration and per-scan transfers of the
// module slots 0 and 1 and the Ethernet module (slot 2).
#pragma once

#include <cstdint>

struct IoSlotCfg;

int get_io_info(uint16_t* ids);
int IoInit(const uint16_t* ids, int n);
int IoCfg(IoSlotCfg* rec, int slot);
int IoStop();
void IoGetIs(uint8_t* dst, int slot, int firstBit, int bitCount);
void IoGetAIs(uint8_t* dst, int slot, int first, int n);
void IoPutQs(const uint8_t* src, int slot, int firstBit, int bitCount);
void IoPutAQs(const uint8_t* src, int slot, int first, int n);
void IoService(int slot);
// Writes n bytes of a module's identification memory; 1 when written.
int write_io_eeprom(int slot, uint32_t address, const uint8_t* data, int n);

// DTR of the option board's modem port; returns 0 written, 1 failed.
int IoPutDTR(int port, int on);
// Carrier detect of the option board's modem port: 1 when active.
int IoGetDCD(int port);
// Calibration request of the programming protocol: buf[0] length n, buf[2]
// slot, buf[3..n] the request. Replaced by the reply length and reply bytes
// (the buffer holds at least 66 bytes).
void IoCal(uint8_t* buf);
