// File transfer over the programming protocol.
#pragma once

// One step of the transfer server, every main-loop pass.
void FxpMain(int argument);
