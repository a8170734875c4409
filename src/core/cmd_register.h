// Register, mode and link commands; datagrams.
#pragma once

// Ages of the datagram requests, once per main-loop pass.
void Datagram_Check();
