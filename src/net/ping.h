// Ping service of the configuration's ping feature: one echo exchange per
// time-out period on each interface, the round trip kept as the result.
#pragma once

#include <cstdint>

struct NxIpInstance;

struct PingInstance {
  NxIpInstance* ipInstance;
  uint32_t lastTarget;
  uint32_t lastTimeout;  // ms
  uint32_t sentTime;     // tchTic
  int32_t result;        // round trip in ms, -1 none
};

extern PingInstance PingInst[4];

void Ping_Init(NxIpInstance* ip);
// One step; returns the current result (ms, or -1).
int32_t Ping_Scan(uint32_t target, uint32_t timeoutMs, int interface);
