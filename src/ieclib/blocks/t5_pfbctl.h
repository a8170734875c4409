// The controller's own custom blocks: media files, PID loops, recipes and
// serial ports, the controller network, custom timers, serial Modbus,
// CANopen, modems and the panel (screens, alarms, keys, clock, text tables).
// Handlers of the custom block table, and what their families share.
#pragma once

#include <cstdint>

// Next loop number of the PID run blocks; the runtime's start sets it to 0.
extern uint8_t pid_Instance;

// Static state of these blocks (group owners, shared records, the network
// table, screen forcing, the alarm sequencer) back to power-up.
void T5PfbCtl_ResetState();

#define T5PFB_CTL_BLOCKS(X)                                                                                  \
  X(COPY_CF) X(READ_CF) X(READ_CF2) X(WRITE_CF) X(WRITE_CF2) X(DELETE_CF) X(RENAME_CF)                       \
  X(SETPID) X(SETPIDMAN) X(GETPIDMAN) X(PID_IND) X(PID_IND_AUTO) X(PID_ISA_AUTO) X(PID_ISA) X(SETPID_R)      \
  X(PID_IND_R) X(SETPIDMAN_R) X(PID_IND_AUTO_R) X(PID_ISA_R) X(PID_ISA_AUTO_R)                               \
  X(SAVERCPBYSTR) X(SAVERCPBYINDEX) X(SAVERCPBYSTR2) X(LOADRCPBYSTR) X(LOADRCPBYINDEX) X(LOADRCPBYSTR2)      \
  X(OPENCOMMREG) X(OPENCOMM) X(CLOSECOMM) X(SENDCOMM) X(RCVCOMM)                                             \
  X(NETPUTHB) X(NETGETHB) X(NETGETWORD) X(NETPUTWORD) X(NETPUTWORDEX) X(NETGETREMOTEI) X(NETPUTLOCALQ)       \
  X(NETGETREMOTEAI) X(NETPUTLOCALAQ) X(SETCANID)                                                             \
  X(TOF100MS) X(TOF100MS32) X(TOF10MS) X(TOF10MS32) X(TOF1MS) X(TOF1MS32) X(TOF1S) X(TOF1S32)                \
  X(TON100MS) X(TON100MS32) X(TON10MS) X(TON10MS32) X(TON1MS) X(TON1MS32) X(TON1S) X(TON1S32)                \
  X(TONR100MS) X(TONR100MS32) X(TONR10MS) X(TONR10MS32) X(TONR1MS) X(TONR1MS32) X(TONR1S) X(TONR1S32)        \
  X(MODBUSDOREQUEST) X(MODBUSMAPSLAVE) X(MODBUSMAPEXTENDEDSLAVE) X(MODBUSMAPEXTEND) X(OLDUSERSMASTER)                           \
  X(CANOPENGETLOCID) X(CANOPENGETSTATE) X(CANOPENSETNMT) X(CANOPENSDOREAD) X(CANOPENSDOWRITE)                \
  X(CANOPENRCEMC) X(CANOPENRCEMCDEV)                                                                         \
  X(GPRSCONNECT) X(GPRSCONNECTS) X(MODEMSENDINIT) X(MODEMAUTODIAL) X(MODEMAUTOANSWER)                        \
  X(CHANGESCREEN) X(FORCESCREEN) X(ALARM) X(KEYPRESS) X(SETCLK) X(TEXTTABLE)

namespace t5pfb {
#define T5PFB_CTL_DECLARE(name) \
  uint32_t name(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData, const uint16_t* operands);
T5PFB_CTL_BLOCKS(T5PFB_CTL_DECLARE)
#undef T5PFB_CTL_DECLARE
}  // namespace t5pfb
