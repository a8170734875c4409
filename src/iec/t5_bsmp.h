// Boolean sampling trace: configuration (opcode 480), control (481) and the
// per-cycle pass. Until the recorder is built a configuration is refused and
// nothing is sampled.
#pragma once

#include <cstdint>

// Configuration `id` from `settings` (8 words, N, N words; `words` readable):
// 1 when accepted, 0 when refused.
int T5VMBsmp_Set(uint8_t* db, uint16_t id, const uint16_t* settings, uint32_t words);
void T5VMBsmp_Ctl(uint8_t* db, uint16_t a, uint16_t b);
void T5VMBsmp_Activate(uint8_t* db);

// Replies for the workbench (big-endian fields): the 32-byte settings and
// the 922-byte data of the recorder (one recorder: `id` is not used).
uint32_t T5VMBsmp_GetSettingsSize();
void T5VMBsmp_GetSettings(uint8_t* db, uint16_t id, uint8_t* out);
uint32_t T5VMBsmp_GetDataSize();
// Records the current date and time first while sampling runs.
void T5VMBsmp_GetData(uint8_t* db, uint16_t id, uint8_t* out);
