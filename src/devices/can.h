// CAN driver: port 0 on can0 over a SocketCAN raw socket.
#pragma once

using CanEvent = void (*)();

// Service of the port: frames in and out, once per main-loop pass.
void Can_Isr();
// Callback of slot 0 (frames received), 1 (frame sent) or 2 (error); null clears.
void _Can_SetEvent(int port, int slot, CanEvent callback);
CanEvent _Can_GetEvent(int port, int slot);
