// Mailbox service pass of the screen application.
#pragma once

#include <cstdint>

// Service state of each mailbox area (0 idle, 2 handed to the media manager).
constexpr uint16_t SYS_AREA_IDLE = 0;
constexpr uint16_t SYS_AREA_HANDED = 2;
extern uint16_t cfi_state, cfdl_state, cfre_state, cfrs_state, cfal_state, cfem_state, cftd_state,
    cftdr_state, cfdravotdr_state, cfdbgl_state;
// Sampled alarm registers handed to the alarm manager.
constexpr int ALARM_BUF_SIZE = 260;
extern uint8_t alarmBuf[ALARM_BUF_SIZE];
// One mailbox service pass of the screen side.
void SYS_Update();
// Links the touch-sensitivity register (0 = none).
void SYS_InitTchSen(uint32_t link);
// Back to start: no override, backlight 100, no sensitivity link, areas idle.
void SYS_UpdateReset();
