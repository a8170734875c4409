// Per-interface Ethernet settings that screens reach through special links.
#pragma once

#include <cstdint>

struct DprConfiguration {
  uint16_t flags;
  uint32_t dns[2];
  uint32_t ip, mask, gateway;
};

constexpr int DPR_INTERFACES = 2;
extern DprConfiguration Dpr_Configuration[DPR_INTERFACES];
