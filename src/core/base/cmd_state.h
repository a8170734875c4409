// State of the programming link that the lower layers read: the download
// flag, the running command, the packet seed block and the link arbitration.
// The command server (core/protocol/cmd) writes it; drivers and protocols
// test it to stay away from tables being rewritten and from a locked link.
#pragma once

#include <cstdint>

constexpr uint8_t CMD_IDLE = 255;  // CmdRun when no command runs

extern uint8_t Cmd_Downloading;  // a download runs: other subsystems pause
extern uint8_t CmdRun;           // running command, 255 = none
extern uint8_t is_t5protocol;    // the serial or USB link belongs to the IEC workbench
// Packet check seed block; byte 3 holds the OEM code read from /mnt/cfg/oeminfo.
extern uint8_t crc_header[4];

// Hosts (CmdHostId).
constexpr uint8_t CMD_HOST_SERIAL = 0;  // programming port, or the modem's socket 1
constexpr uint8_t CMD_HOST_ETHERNET = 1;
constexpr uint8_t CMD_HOST_CAN = 2;
constexpr uint8_t CMD_HOST_USB = 3;

// ---- Link arbitration (shared with the CAN side) ---------------------------

extern uint32_t Vcomm_Lock;      // 1 packet or command in progress, 2 comm lock
extern uint16_t Vcomm_Idle;      // counts releases of the link
extern uint8_t Vcomm_Host;
extern uint8_t Vcomm_Mode;       // 0 local, 1 relayed, 2 serving a CAN-network request
extern uint8_t Vcomm_ConnectId;  // network ID of the other end
// Hosts (bit 1 << host) whose connection closed: a link sets the bit, and
// the command server ends what that host left running once it has read the
// host's last bytes, then clears it.
extern uint8_t Cmd_HostGone;

// 0 clear, 1 set value 1, 2 clear value 1, 3 set value 2, 4 clear value 2.
int Vcomm_LockSet(int operation);
void Vcomm_ModeSet(int force, uint8_t host, uint8_t mode, uint8_t networkId);

// Link free, no download, no command, seed cleared.
void CmdState_ResetState();
