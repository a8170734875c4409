// Peers of the IEC event protocol for tests: a client of an event server
// (reads kind-18 frames, sends acknowledgements) and a scripted remote event
// server (accepts one connection, sends frames the test builds). Both use
// plain non-blocking loopback sockets; waits are bounded retries, each
// running the caller's pump (the service pass of the side under test).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace t5ev {

struct Event {
  uint8_t kind = 0, sub = 0, client = 0;
  uint32_t date = 0, time = 0;
  std::vector<uint8_t> data;
};

// Frame "T5", length, 18, count, events (big-endian stamps).
std::vector<uint8_t> Frame(const std::vector<Event>& events);
// Events of a whole frame; false when it is not a well-formed kind-18 frame.
bool Parse(const std::vector<uint8_t>& frame, std::vector<Event>* events);
// Acknowledgement: payload 18, flags, key, and the maximum frame size when
// `maxFrame` is not negative.
std::vector<uint8_t> Ack(uint8_t prefs, uint32_t key = 0, int64_t maxFrame = -1);
// Static-event data of a remote runtime: number, type, index, big-endian
// value of `valueBytes`, optional segment offset and status words.
std::vector<uint8_t> StaticData(uint16_t number, uint8_t type, uint16_t index, const std::vector<uint8_t>& valueBE);

using Pump = std::function<void()>;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  ~Socket() { close(); }
  void close();
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  bool send(const std::vector<uint8_t>& bytes) const;
  // One whole "T5" frame, pumping between tries (without a pump, each try
  // waits for the peer up to the bound of a hung one); false when none came
  // (or the peer closed).
  bool frame(const Pump& pump, std::vector<uint8_t>* out, int tries = 200);
  // True once the peer closed the connection (pumping between tries).
  bool closedByPeer(const Pump& pump, int tries = 200);
  // Bytes waiting without blocking.
  std::vector<uint8_t> drain();

 private:
  int fd_ = -1;
  std::vector<uint8_t> pending_;
};

// Client connection to 127.0.0.1:port (the connection completes in the
// kernel; the server accepts it at its next pass).
Socket Connect(uint16_t port);

// Listener on a free loopback port.
class Listener {
 public:
  // Port 0: a free one.
  explicit Listener(uint16_t port = 0);
  ~Listener();
  uint16_t port() const { return port_; }
  // The next connection, pumping between tries (closed socket when none).
  Socket accept(const Pump& pump, int tries = 200);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace t5ev
