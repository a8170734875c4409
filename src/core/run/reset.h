// One reset for the whole controller: every module's own reset, in one order.
#pragma once

// Puts every module's state back as a fresh process has it: the web server
// thread is stopped first, then each module resets its own globals. The hooks
// (Seams_Install) and the clock are left alone.
void Panel_ResetState();
