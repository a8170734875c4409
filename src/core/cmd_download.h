// Download, upload and verify of the application tables.
#pragma once

#include <cstdint>

// I/O identification record (table type 17, upload only), built by the I/O
// configuration step.
constexpr uint32_t CMD_SS_INFO_SIZE = 98;
extern uint8_t Cmd_SS_Info[CMD_SS_INFO_SIZE];
