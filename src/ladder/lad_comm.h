// Communication instructions of the ladder program: the serial port
// instructions and the CANopen block. Each decodes its operands here, with
// the interpreter's checked decoders, and hands them to its body in comm/.
// Each takes the program position after its opcode and the rung, advances the
// position past its operands and returns the byte that replaces the rung.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// Port word and the 6-byte open mode, or 0x4000/0x6000 and a register address.
uint8_t TalkOpen(LadderPos* position, uint8_t rung);
// Port word, count, data register, progress register; pointerFlag 1: the data
// register pair holds a byte offset into the registers.
uint8_t IEC_TalkSend(LadderPos* position, uint8_t rung, int pointerFlag);
uint8_t IEC_TalkReceive(LadderPos* position, uint8_t rung, int pointerFlag);
uint8_t TalkClose(LadderPos* position, uint8_t rung);
// 255 for an unknown modem function, with the position set back to the opcode.
uint8_t TalkModem(LadderPos* position, uint8_t rung);
uint8_t TalkModbus(LadderPos* position, uint8_t rung);
uint8_t IEC_TalkModbus(LadderPos* position, uint8_t rung);

// Ladder CANopen instruction (opcode 367); instance numbers the SDO status.
uint8_t CANOpenLadrBlock(LadderPos* position, uint8_t power, int unused, int instance);
