// Puts Ethernet configuration blocks into the I/O configuration table, as a
// download would, and points the supervisor at them.
#pragma once

#include <cstring>
#include <vector>

#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/enet.h"
#include "support/netconfig.h"

// `more`: further records of the table, whole (identifier, length, data).
inline void InstallNetBlocks(const netconfig::Records& r0, uint32_t ip0, const netconfig::Records* r1 = nullptr,
                             uint32_t ip1 = 0, const std::vector<uint8_t>& more = {}) {
  Bytes body;
  auto block = [&](const netconfig::Records& r, uint32_t ip) {
    std::vector<uint8_t> b = netconfig::Block(r, ip);
    body.u16(0x5A5A).u16(static_cast<uint16_t>(b.size())).raw(b);
  };
  block(r0, ip0);
  if (r1) block(*r1, ip1);
  body.raw(more);
  body.u16(0xFFFF).u16(0xFFFF);
  std::memcpy(io_config_bl + NV_HDR, body.data(), body.size());
  NvHdr_Set(io_config_bl, crc16(body.data(), body.size()), static_cast<uint32_t>(body.size()));
  EtnConfp = io_config_bl + NV_HDR + 4;
}
