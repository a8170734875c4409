// State of the programming link shared with the lower layers.
#include "core/base/cmd_state.h"

#include <cstring>

// Keeps the link's shared flags and arbitrates it through Vcomm_Lock, a bit set that means free
// only at 0.
uint8_t Cmd_Downloading;
uint8_t CmdRun = CMD_IDLE;
uint8_t is_t5protocol;
uint8_t crc_header[4];

uint32_t Vcomm_Lock;
uint16_t Vcomm_Idle;
uint8_t Vcomm_Host;
uint8_t Vcomm_Mode;
uint8_t Vcomm_ConnectId;
uint8_t Cmd_HostGone;

int Vcomm_LockSet(int operation) {
  uint32_t before = Vcomm_Lock;
  switch (operation) {
    case 0: Vcomm_Lock = 0; break;
    case 1: Vcomm_Lock |= 1u; break;
    case 2: Vcomm_Lock &= ~1u; break;
    case 3: Vcomm_Lock |= 2u; break;
    case 4: Vcomm_Lock &= ~2u; break;
    default: break;
  }
  // Counts only the step from held to free: from lock 3, operation 2 leaves 2 and counts nothing,
  // then operation 4 gives 0 and counts one.
  if (before != 0 && Vcomm_Lock == 0) ++Vcomm_Idle;
  return operation;
}

void Vcomm_ModeSet(int force, uint8_t host, uint8_t mode, uint8_t networkId) {
  if (!force && Vcomm_Lock != 0) return;
  // Force overrides bit 0 only; a comm lock in bit 1 still refuses the change.
  if (force && (Vcomm_Lock & ~1u) != 0) return;
  Vcomm_Host = host;
  Vcomm_Mode = mode;
  Vcomm_ConnectId = networkId;
  Vcomm_Lock = 1;
}

void CmdState_ResetState() {
  Vcomm_Lock = 0;
  Vcomm_Idle = 0;
  Vcomm_Host = 0;
  Vcomm_Mode = 0;
  Vcomm_ConnectId = 0;
  Cmd_HostGone = 0;
  Cmd_Downloading = 0;
  std::memset(crc_header, 0, sizeof crc_header);
  CmdRun = CMD_IDLE;
  is_t5protocol = 0;
}
