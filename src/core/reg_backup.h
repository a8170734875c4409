// Register backup and restore, and the IEC retain backup.
#pragma once

void t5_reg_store_backup();
void t5_reg_load_backup();
