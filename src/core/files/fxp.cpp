// File transfer over the programming protocol. Until it is built the file
// commands are refused.
#include "core/files/fxp.h"

#include "core/protocol/cmd.h"

void Fxp_Initialise() {}
void FxpMain(int) {}
void parse_fxp_cmd() { do_default(); }
void write_fxp_data() { do_default(); }
void read_fxp_data() { do_default(); }
