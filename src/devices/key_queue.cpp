// Key and touch queues. The simulated key press of the ladder program
// consumes exactly its operands and presses nothing until the queues exist.
#include "devices/key_queue.h"

#include "ladder/ladder.h"

// Key code, bit address (one word, or two in 32-bit operand mode), then an
// optional block that starts with 1023 and whose next word counts its words.
uint8_t PressKeyProcess(LadderPos* position, uint8_t) {
  uint16_t key, n;
  if (!Lad_Token(position, &key) || !Lad_Skip(position, RegTokLen_16b ? 1 : 2)) return 0;
  if (*position < lad_end && **position == 1023) {
    ++*position;
    if (!Lad_Token(position, &n) || !Lad_Skip(position, n)) return 0;
  }
  return 0;
}

// Nothing posts into the queues until the touch driver and the screens are built.
void KEY_Init() {}
void KEY_Flush() {}
