// Serial communication instructions of the ladder program. Each takes the
// program position after its opcode and the rung, advances the position past
// its operands and returns the byte that replaces the rung value.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

void TalkInit();
uint8_t TalkOpen(LadderPos* position, uint8_t rung);
// pointerFlag 1: the data register pair holds a byte offset into the registers.
uint8_t IEC_TalkSend(LadderPos* position, uint8_t rung, int pointerFlag);
uint8_t IEC_TalkReceive(LadderPos* position, uint8_t rung, int pointerFlag);
uint8_t TalkClose(LadderPos* position, uint8_t rung);
// 255 for an unknown modem function, with the position set back to the opcode.
uint8_t TalkModem(LadderPos* position, uint8_t rung);
uint8_t TalkModbus(LadderPos* position, uint8_t rung);
uint8_t IEC_TalkModbus(LadderPos* position, uint8_t rung);
// Reservation of a serial port by a protocol driver or the programming-command
// client: 1 when claimed, 0 when another holder has it (or the port is bad).
int Talk_Override(int port);
void Talk_Release(int port);
