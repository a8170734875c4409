// Register, mode and link commands; datagrams. No datagram is kept yet.
#include "core/cmd_register.h"

void Datagram_Check() {}
