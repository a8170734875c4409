// Shared by the AT engine's modules (engine, cycle, sockets).
#pragma once

#include <cstdint>

#include "comm/at_cmd.h"

// One line to the debug log (mask 1), printf-style.
void AT_Log(const char* format, ...);
// The state a finished script returns to: idle once initialised, else 0.
inline uint32_t AT_IdleState() { return (at_status.engineFlags & AT_ENG_INIT) ? AT_ST_IDLE : AT_ST_INIT; }
// A signal value the module can work with (1..98).
inline bool AT_SignalUsable() { return at_status.signal >= 1 && at_status.signal <= 98; }
// The 1,600-byte work area (socket 5's data area).
inline uint8_t* AT_WorkArea() { return socket_info_st[5].data; }
// Copies every socket's flags, state and byte totals for the status block.
void AT_CopySockets();
// Socket module state back to power-up (dial spacing, SMS spacing, buffers).
void AT_SocketResetState();
