// An SP5 master for tests, written apart from the runtime's stack: frames
// built and parsed here with the tests' own CRC, over a descriptor (the
// master side of a pseudo-terminal whose slave the runtime holds).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sp5peer {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint16_t address = 0;
  uint8_t type = 0, seq = 0, service = 0, fragment = 0;
  Bytes data;
};

// The frame's bytes on the wire ("SP5", header, data, CRC high first, "]").
Bytes Encode(const Frame& f);
// A wire frame with a header length that may lie (for bad frames).
Bytes EncodeRaw(const Frame& f, uint16_t declaredLength, bool badCrc = false);

class Master {
 public:
  Master(int fd, std::function<void()> pass) : fd_(fd), pass_(std::move(pass)) {}
  void sendRaw(const Bytes& b);
  void send(const Frame& f) { sendRaw(Encode(f)); }
  // The next whole frame from the slave (running passes), or nothing.
  std::optional<Frame> receive(int passes = 3000);
  // Sends a request and returns the answer with the same sequence number.
  std::optional<Frame> request(const Frame& f, int passes = 3000);
  // A whole message exchange as the protocol defines it: fragments of 240
  // bytes out (each acknowledged), the answer collected with 'N' requests.
  std::optional<Bytes> message(uint16_t address, const Bytes& msg, bool fragmentable, uint8_t service);
  uint8_t nextSeq() { return ++seq_ ? seq_ : ++seq_; }

 private:
  int fd_;
  std::function<void()> pass_;
  Bytes in_;
  uint8_t seq_ = 0;
};

}  // namespace sp5peer
