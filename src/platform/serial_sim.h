// Serial devices of the device (/dev/ttySP0 ... /dev/ttyGS0) and the private
// requests of its UART driver.
//
// On the real device these are plain open() and ioctl() calls. On a simulated
// root a serial device that does not exist yet becomes a pseudo-terminal: the
// device path is a link to its slave, and a relay thread joins it to a second
// pseudo-terminal whose slave <root>/sim/<name> names ("the other end", for a
// test, a tool or a person). A device path that already exists (a test's own
// pseudo-terminal, any tty) is opened as it is. The links live as long as the
// process: it takes them away whichever way it ends, but for SIGKILL, after
// which the next start-up does.
//
// The UART driver's private requests on a simulated root: RS-485 control
// (0x5461) answers as a driver without that support (-1, ENOTTY); the kernel
// frame-end detection (0x5463 query, 0x5465 silence time, 0x5466 restart) is a
// small model that watches the input count against the monotonic clock and
// that tests can also drive directly.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <termios.h>

constexpr unsigned long SCI_IOC_RS485 = 0x5461;     // 1 driver drives RS-485 transmit, 0 off
constexpr unsigned long SCI_IOC_RTU_END = 0x5463;   // > 0 frame end seen since the last query
constexpr unsigned long SCI_IOC_RTU_TIME = 0x5465;  // silence in microseconds, 0 off
constexpr unsigned long SCI_IOC_RTU_RESET = 0x5466; // restart the frame-end detection

int PLAT_SerialOpen(const char* devicePath, int flags);
int PLAT_SerialClose(int fd);
// tcsetattr. A pseudo-terminal has no line: it keeps 8 bits, no parity and the
// receiver on whatever is asked, so on a simulated root those settings are
// recorded instead of checked.
int PLAT_SerialSetAttr(int fd, int when, const struct termios* t);
// A private request of the UART driver, the argument passed by value.
int PLAT_SerialIoctl(int fd, unsigned long request, unsigned long argument);
// read() of what the line holds, up to n bytes (interrupted reads are
// repeated). On a simulated root the frame-end model takes bytes read as
// input seen now, so the silence counts from them.
ssize_t PLAT_SerialRead(int fd, void* buffer, size_t n);

// What the simulated UART driver was asked since the device was last opened.
struct SerialSimState {
  int rs485Requests;   // 0x5461 requests seen
  long rs485Last;      // argument of the last one
  uint32_t silenceUs;  // last 0x5465 argument
  int restarts;        // 0x5466 requests seen
  int applies;         // line settings applied
  struct termios line; // the last ones, as asked
};
bool SerialSim_State(const char* devicePath, SerialSimState* out);
// Makes the next 0x5463 query on the device report a frame end.
void SerialSim_KernelFrameEnd(const char* devicePath);
// Takes away the links this process made (device ends, other ends and their
// notes) where they still lead to its pseudo-terminals: at exit, at a reset
// and from the handler of a signal that ends the process (async-signal-safe;
// nothing in a process forked from it).
void SerialSim_RemoveLinks();
// At start-up, once the root is this process's: takes away the lines an
// earlier run left (killed, it could not), whose pseudo-terminals may since
// have gone to another program.
void SerialSim_RemoveStaleLinks();
// Host path of the other end of a simulated device ("" when the device is not
// one the simulation made).
std::string SerialSim_PeerPath(const char* devicePath);
