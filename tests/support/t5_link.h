// The workbench's side of the IEC runtime's link for tests: frames built
// and read independently of the runtime (own CRC), a TCP client that waits
// on its socket (running the server's passes when the server runs in the
// test's thread), and a raw pseudo-terminal pair for the serial line (the
// runtime takes the slave as its port).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace t5link {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS computed bit by bit.
uint16_t Crc16(const Bytes& b, size_t n);
// The 32-bit transfer CRC (reflected 0xA000A001, start 0xFFFFFFFF, no final XOR).
uint32_t TransferCrc(const Bytes& b);

// "T5" frame: header, kind, the rest of the payload.
Bytes Frame(uint8_t kind, const Bytes& rest = {});
// With its serial CRC (high byte first).
Bytes Serial(const Bytes& frame);
// Modbus RTU frame with its CRC (low byte first).
Bytes Rtu(const Bytes& body);
// The server's answer of `kind` with a return code: a "T5" frame of three bytes.
Bytes Rc(uint8_t kind, uint16_t code);
// VM request frame: tag, code, big-endian length, data.
Bytes VmRequest(uint8_t tag, uint8_t code, const Bytes& data);
Bytes Be16(uint16_t v);
Bytes Be32(uint32_t v);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Text(const std::string& s, bool nul = true);
// Instruction words, each big-endian, as the execute request carries them.
Bytes Words(std::initializer_list<uint16_t> words);

// A TCP client on loopback. With a server in the test's thread every wait
// runs `pass` between polls of the socket, up to `passes` passes; with a
// server in another process (no `pass`) every wait blocks on the socket,
// bounded only against a hung server (`passes` is not used).
class Client {
 public:
  Client() = default;
  explicit Client(std::function<void()> pass) : pass_(std::move(pass)) {}
  ~Client();
  bool connect(uint16_t port, int passes = 2000);
  bool send(const Bytes& b);
  // A whole "T5" frame (header and payload), or nothing.
  std::optional<Bytes> readFrame(int passes = 2000);
  // Exactly n bytes, or nothing.
  std::optional<Bytes> read(size_t n, int passes = 2000);
  // True when the server closed the connection (what came before is dropped).
  bool closedByPeer(int passes = 2000);
  // Nothing arrives within `passes` (no byte, no close); without `pass`,
  // within as many milliseconds.
  bool quiet(int passes = 50);
  int fd() const { return fd_; }
  void close();

 private:
  // The socket shows one of `events`.
  bool await(short events, int passes);
  std::function<void()> pass_;
  int fd_ = -1;
};

// INT variable `index` read through the VM request server as one object
// (answer: "T5", length, kind 1, tag, status, data length, object count, the
// echo of kind and index, the lock byte, then the big-endian value); -1 when
// refused or short. The value is unsigned 0..65535.
int ReadInt(Client& c, uint16_t index);

// Execute request of `words`: true when it answered status 0.
bool Execute(Client& c, std::initializer_list<uint16_t> words);

// The discovery answer to one datagram sent to 127.0.0.1:11173 ("" none):
// from a server in the test's thread, run by `pass`...
std::string Discover(const std::string& datagram, const std::function<void()>& pass, int passes = 200);
// ...or from a server in another process.
std::string Discover(const std::string& datagram);

// A raw pseudo-terminal pair: the runtime reads and writes the slave.
class Pty {
 public:
  Pty();
  ~Pty();
  int master = -1, slave = -1;
  // Returns once the bytes wait on the slave for the runtime to read.
  void write(const Bytes& b) const;
  Bytes readAll() const;  // what is waiting on the master now
  // Waits (running `pass`) until n bytes came.
  std::optional<Bytes> read(size_t n, const std::function<void()>& pass, int passes = 2000) const;
};

}  // namespace t5link
