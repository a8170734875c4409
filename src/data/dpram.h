// File-service mailbox between scan-time producers and the media side.
#pragma once

void Dpram_Init();
void Dpram_Service();
