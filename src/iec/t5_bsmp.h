// Boolean sampling trace: up to eight BOOL variables sampled together into a
// 900-sample buffer, every cycle or every period, started and stopped by
// trigger edges or by command. Configuration (opcode 480), control (481),
// the per-cycle pass and the workbench's replies.
#pragma once

#include <cstdint>

// Flags of the record.
constexpr uint16_t T5BSMP_ENABLED = 0x0001, T5BSMP_STARTNOW = 0x0002, T5BSMP_STOPFULL = 0x0008,
                   T5BSMP_STARTFALL = 0x0010, T5BSMP_STOPFALL = 0x0020, T5BSMP_SAMPLING = 0x0100,
                   T5BSMP_FILLED = 0x0200, T5BSMP_STARTED = 0x0400;
constexpr uint32_t T5BSMP_SAMPLES = 900, T5BSMP_VARS = 8;

// New configuration from `settings` (`words` readable): flags, period high
// and low words, start and stop trigger indices, start and stop delay
// counts, a word not used, N, then N variable indices (at most 8 taken).
// The record is cleared first; null settings leave it cleared. 0, or 1 when
// refused (too short, or an index outside the 8-bit table: record cleared).
int T5VMBsmp_Set(uint8_t* db, uint16_t id, const uint16_t* settings, uint32_t words);
void T5VMBsmp_ResetContent(uint8_t* db, uint16_t id);
// Starts (on not 0) or stops the recorder.
void T5VMBsmp_Ctl(uint8_t* db, uint16_t id, uint16_t on);
// One cycle of the recorder, at the cycle time of the status record.
void T5VMBsmp_Activate(uint8_t* db);

// Replies for the workbench (big-endian fields): the 32-byte settings and
// the 922-byte data of the recorder (one recorder: `id` is not used).
uint32_t T5VMBsmp_GetSettingsSize();
void T5VMBsmp_GetSettings(uint8_t* db, uint16_t id, uint8_t* out);
uint32_t T5VMBsmp_GetDataSize();
// Records the current date and time first while sampling runs.
void T5VMBsmp_GetData(uint8_t* db, uint16_t id, uint8_t* out);
