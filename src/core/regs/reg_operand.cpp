// Operand width of the loaded ladder program.
#include "core/regs/reg_operand.h"

uint8_t RegTokLen_16b = 1;
