// Key and touch queues.
#pragma once

// Empties both queues and opens the touch panel.
void KEY_Init();
// Empties the key queue.
void KEY_Flush();
