// Event server of the IEC runtime (TCP port 9000): application start, stop
// and change events, traces. Until the server is built its memory size is 0:
// the hosting layer then runs without it (no events queued).
#pragma once

#include <cstdint>

struct T5EvsSettings {
  uint32_t queue[4];  // queue bytes of event kinds 1, 2, 4/132 and 8
  uint32_t keys;
  uint16_t port;
};

constexpr uint16_t T5EVS_PORT = 9000;

// Memory the server needs for these settings (0: not available).
uint32_t T5Evs_GetMemorySize(const T5EvsSettings& settings);
// 0 when open, else non-zero (the caller frees the memory).
int T5Evs_Open(uint8_t* mem, const T5EvsSettings& settings);
void T5Evs_Close(uint8_t* mem);
void T5Evs_Activate(uint8_t* mem, uint32_t now);
void T5Evs_OnAppStart(uint8_t* mem, const char* name);
void T5Evs_OnAppStop(uint8_t* mem, const char* name);
void T5Evs_OnAppChange(uint8_t* mem, const char* name);
void T5Evs_Trace(uint8_t* mem, const char* text);
