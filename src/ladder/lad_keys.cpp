// Ladder instruction 391: operands decoded here, the press itself made by the
// key queue.
#include "ladder/lad_keys.h"

#include "core/regs/plc_reg.h"
#include "devices/key_queue.h"
#include "ladder/ladder.h"

namespace {

constexpr uint32_t kFirstKeyAddress = 1025;
constexpr uint32_t kLastKeyAddress = 268636158;
constexpr uint16_t kOptionalBlock = 1023;

}  // namespace

// Operands: key code, bit address (one word, or two in 32-bit operand mode),
// then an optional block that starts with 1023 and whose next word counts its
// words. They are consumed whatever the rung power.
uint8_t PressKeyProcess(LadderPos* position, uint8_t rung) {
  uint16_t key, n;
  uint32_t address = 0;
  if (!Lad_Token(position, &key)) return 0;
  if (RegTokLen_16b) {
    uint16_t a;
    if (!Lad_Token(position, &a)) return 0;
    address = a;
  } else if (!Lad_Dword(position, &address)) {
    return 0;
  }
  if (*position < lad_end && **position == kOptionalBlock) {
    ++*position;
    if (!Lad_Token(position, &n) || !Lad_Skip(position, n)) return 0;
  }
  if (!rung) return 0;
  if (address < kFirstKeyAddress || address > kLastKeyAddress) return 0;
  uint8_t input = 0;
  if (!PlcReg_Get(&input, address, 1)) return 0;
  return KEY_SimPress(KEY_SIM_LADDER, key, input);
}
