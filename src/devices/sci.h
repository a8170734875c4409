// Serial port drivers of the logical ports 0..3.
#pragma once

// 1 when the port's device opened and its Open succeeded.
int SCI0_Init(int port);
int SCI1_Init(int port);
int SCI2_Init(int port);
int SCI3_Init(int port);
