// File-service mailbox.
#include "data/dpram.h"

void Dpram_Init() {}
void Dpram_Service() {}
