// Modbus blocks of IEC programs (handlers declared with the standard
// blocks in ieclib/stdfb/t5_stfb.h): module state of the slave blocks'
// own communication servers.
#pragma once

// Closes every slave block's server (module reset).
void T5MBFb_ResetState();
