// Serial programming port of the IEC runtime. The port is never opened here:
// it takes the descriptor the controller's serial driver already holds.
#pragma once

#include <cstdint>

using T5SerialPort = int32_t;  // descriptor, -1 = closed

// The next 4-byte read starts a new frame: it waits until 4 bytes are there,
// and only such a read watches the link (see T5Serial_Receive).
extern uint8_t new_serial_packet;

void T5Serial_Initialize(T5SerialPort* p);
int T5Serial_IsValid(const T5SerialPort* p);
// Binds the programming port's descriptor (system register 163: 0 the first
// port, 10 the third; the USB device while the USB host holds the link).
// The settings text is ignored. Always 1.
int T5Serial_Open(T5SerialPort* p, const char* settings);
// Forgets the descriptor; the serial driver that owns it keeps it open.
void T5Serial_Close(T5SerialPort* p);
// One write per byte, stopping at the first byte the driver does not take;
// the count written.
uint16_t T5Serial_Send(T5SerialPort* p, uint16_t n, const void* data);
// Reads what is waiting, up to n bytes. A frame-start read (n 4 with
// new_serial_packet set) waits for 4 bytes and watches the link: 0x48 0x52
// gives the port back to the maker's protocol (result 0, handle -1); "T5"
// marks workbench traffic.
uint16_t T5Serial_Receive(T5SerialPort* p, uint16_t n, void* buf);
// Bytes waiting to be read (0 none or unknown); reads nothing.
uint16_t T5Serial_Waiting(const T5SerialPort* p);
// Serial blocks of the application bind the port the same way and hold it
// (T5Serial_Hold). Closing only releases the binding: the serial driver
// keeps its descriptor open.
int T5Serial_OpenForBlock(T5SerialPort* p, const char* settings);
void T5Serial_CloseForBlock(T5SerialPort* p);
// Gives the programming port back to the maker's protocol: protocol nibble
// 1, then the driver's open with its settings whose first byte is 5.
void T5Serial_GiveBack();
// Blocks and the runtime's Modbus client that use the port mark it held
// (on 1, off 0); while it is held the workbench's server leaves the line alone.
void T5Serial_Hold(int on);
int T5Serial_Held();
// Module reset.
void T5Serial_ResetState();
