// Start of the controller network.
#include "comm/net_start.h"

#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "devices/can.h"

// Fills net_cfg from the stored network configuration table, mirrors its flags and ID count into
// system registers, then hands a start record to CANOpenInit. NetConfig must settle the registers
// and net_cfg before it calls Plc_NetInit, which builds the record from them and does not look at
// the table again.
NetInitRec Plc_NetRec;
uint8_t net_cfg[12];
uint8_t Net_ClearStatsReq;

void NetConfig() {
  std::memset(net_cfg, 0, sizeof net_cfg);
  net_cfg[2 + 4] = 3;
  bool start = true;
  uint32_t len = SysRegDword(SR_NET_CFG_LEN);
  const uint8_t* body = net_config_bl + NV_HDR;
  if (len == 0) {
    SysReg(SR_NET_ID_COUNT) = 1;
    SysReg(SR_NET_FLAGS) = 0;
  } else {
    uint8_t first = body[0];
    SysReg(SR_NET_FLAGS) = first;
    // A table of one byte has no ID count (its next byte is the pad of an
    // odd download or what a longer table left).
    SysReg(SR_NET_ID_COUNT) = len >= 2 && body[1] ? body[1] : 1;
    // Bit 7 marks a table with its own ten settings bytes and is stripped from the register, so
    // 0x83 is stored as 0x03. Below 12 bytes the defaults stay; a zero word at net_cfg[6]
    // suppresses the start.
    if (first & 0x80) {
      SysReg(SR_NET_FLAGS) = first & 0x7Fu;
      if (len >= 12) std::memcpy(net_cfg + 2, body + 2, 10);
      if (UTIL_GetWord(net_cfg + 2 + 4) == 0) start = false;
    }
  }
  net_cfg[0] = static_cast<uint8_t>(SysReg(SR_NET_FLAGS));
  net_cfg[1] = static_cast<uint8_t>(SysReg(SR_NET_ID_COUNT));
  if (start) Plc_NetInit();
}

void Plc_NetInit() {
  Plc_NetRec.frt = &fpga_port;
  Plc_NetRec.countsPerMs = 100;
  Plc_NetRec.rate = static_cast<uint8_t>(SysReg(SR_NET_RATE));
  Plc_NetRec.two = 2;
  Plc_NetRec.three = 3;
  Plc_NetRec.cfgByte = net_cfg[2 + 4];
  Plc_NetRec.nodeId = static_cast<uint8_t>(SysReg(SR_NET_ID));
  Plc_NetRec.idCount = static_cast<uint8_t>(SysReg(SR_NET_ID_COUNT));
  Plc_NetRec.option = (SysReg(SR_NET_FLAGS) >> 1) & 1u;
  Net_NodeIdFlag = 0;
  CANOpenInit(&Plc_NetRec);
  Net_ClearStatsReq = 1;
  _Can_SetEvent(0, 0, nullptr);
}

void NetStart_ResetState() {
  Plc_NetRec = NetInitRec{};
  std::memset(net_cfg, 0, sizeof net_cfg);
  Net_ClearStatsReq = 0;
}
