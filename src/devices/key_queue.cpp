// Key and touch queues. Nothing posts into them until the touch driver and the
// screens are built.
#include "devices/key_queue.h"

void KEY_Init() {}
void KEY_Flush() {}
