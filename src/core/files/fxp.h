// File transfer over the programming protocol.
#pragma once

void Fxp_Initialise();
void FxpMain(int argument);
// Command handlers of the programming protocol (commands 28, 29, 30).
void parse_fxp_cmd();
void write_fxp_data();
void read_fxp_data();
