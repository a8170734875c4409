// The IEC runtime's retained values beside the register backup: stored with
// it and loaded back with it.
#pragma once

// Saves the running database's retained values as the backup file, in
// place of the old one: 1 when saved (or no application), 0 when it could
// not be written (the old file stays whole).
int t5_reg_store_backup();
// Loads the backup into the running database and makes it the retain file.
void t5_reg_load_backup();
