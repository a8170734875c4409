// Operand layouts of the ladder instructions: how many words each one takes
// and where its jumps lead, read from the stored program without running it.
// The decoded form (lad_decode.h) walks the program with these; a length that
// disagrees with what an instruction's handler consumes costs speed only,
// never correctness (the scan then resumes through the interpreter).
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// Words of the instruction at `at` (its opcode or contact token included) in
// the given operand mode; 0 when it runs past `end` or is no valid
// instruction. Opcodes LOP_NOP_66, LOP_NOP_67, LOP_NOP_72 ... that do nothing take one word.
uint32_t Lad_InstructionWords(LadderPos at, LadderPos end, bool mode16);

// Word positions (from `start`) that the instruction at `at`, `words` long,
// may continue at besides the next instruction: jump and call targets and the
// four targets of the step branch. Returns how many were written to
// `targets` (at most 4); targets outside the program are left out (the word
// just past its end counts as inside: the scan ends there).
int Lad_JumpTargets(LadderPos at, uint32_t words, LadderPos start, LadderPos end, uint32_t targets[4]);
