// Note pad: the one stored note of the process.
#pragma once

// Forgets the stored note (as a restart does).
void NOTE_Reset();
