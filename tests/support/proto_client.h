// A host of the programming protocol: packet framing with the check byte,
// answers, and the table, register and mode commands. Used by the pclient
// tool and by the tests, over a device (serial, pseudo-terminal), a TCP
// connection or an in-process link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pclient {

constexpr uint8_t ACK = 160;
constexpr uint8_t CHECK_ERROR = 15;
constexpr uint8_t REFUSED = 9;
constexpr uint8_t BUSY = 96;
constexpr uint8_t DATA = 255;

// Check byte: makes the 8-bit sum of seed, every byte sent and itself 0.
uint8_t CheckByte(const std::vector<uint8_t>& bytes, uint8_t seed);
// One packet: command, length (short form, or 255 and a 16-bit length in the
// long form), data, check byte.
std::vector<uint8_t> Frame(uint8_t command, const std::vector<uint8_t>& data, uint8_t seed,
                           bool longForm = false);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool send(const uint8_t* data, size_t n) = 0;
  // Next received byte, or -1 when none arrived within timeoutMs.
  virtual int receive(int timeoutMs) = 0;
  // Drops every byte received and not read yet (an answer meant for an
  // earlier caller on a serial line).
  virtual void discardInput() {}
  bool send(const std::vector<uint8_t>& v) { return send(v.data(), v.size()); }
};

// A device path (serial port, pseudo-terminal: raw mode), "host:port" (raw
// bytes over TCP) or "dorix:host[:port]" (the controller-network link on TCP,
// port 18501 by default: each packet in a 28-byte link header).
std::unique_ptr<Transport> Open(const std::string& where, std::string* error);

// The controller-network link's framing over a TCP connection.
class DorixTransport : public Transport {
 public:
  explicit DorixTransport(int fd);
  ~DorixTransport() override;
  // One request of the given kind and transfer mode carrying data.
  bool sendPacket(uint16_t kind, uint16_t transferMode, const std::vector<uint8_t>& data, uint32_t id = 0);
  // A long request: 0xFF, one spare byte, the payload and a final spare byte.
  bool sendLong(const std::vector<uint8_t>& payload, uint16_t transferMode = 0);
  // One whole reply (header fields and data), or false when none came.
  struct Reply {
    uint32_t id = 0;
    uint16_t transferMode = 0, kind = 0;
    std::vector<uint8_t> data;
  };
  bool readReply(Reply* r, int timeoutMs);
  bool send(const uint8_t* data, size_t n) override;
  int receive(int timeoutMs) override;
  int fd() const { return fd_; }
  uint16_t lastKind() const { return lastKind_; }
  uint16_t transferMode = 0;
  uint32_t id = 0;

 private:
  bool readExact(uint8_t* out, size_t n, int timeoutMs);
  int fd_;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
  uint16_t lastKind_ = 0;
};
// Connects to host:port over TCP; -1 with the reason on failure.
int ConnectTcp(const std::string& host, const std::string& port, std::string* error);
// A descriptor already open (closed with the transport).
std::unique_ptr<Transport> Adopt(int fd);

struct Answer {
  enum Kind { None, Byte, Packet, Bad } kind = None;
  uint8_t byte = 0;            // the one-byte answer
  std::vector<uint8_t> data;   // the packet's data
  bool is(uint8_t b) const { return kind == Byte && byte == b; }
};

class Client {
 public:
  explicit Client(Transport& t, uint8_t seed = 0, uint8_t target = 1);

  void setTimeout(int ms) { timeoutMs_ = ms; }
  // The packet time-out (ms, 500 or more) that taking the comm lock asks of
  // the controller: how long it waits for this host's next packet before it
  // drops the command. 0 leaves the controller's own.
  void setPacketTimeout(uint16_t ms) { packetTimeoutMs_ = ms; }
  void setTarget(uint8_t target) { target_ = target; }
  uint16_t packetSize() const { return packetSize_; }
  bool longForm() const { return longForm_; }
  // Use a packet size without asking the controller (what it would answer).
  void setPacketSize(uint16_t size, bool longForm) {
    packetSize_ = size;
    longForm_ = longForm;
  }

  // Sends a command packet: the target byte, then params (local commands
  // carry params only).
  bool sendCommand(uint8_t command, const std::vector<uint8_t>& params, bool local = false);
  bool sendData(const uint8_t* data, size_t n);
  // One-byte answer or data packet (its check byte verified).
  Answer readAnswer();
  Answer request(uint8_t command, const std::vector<uint8_t>& params, bool local = false);

  // Table transfers. `extra` follows the type byte in the request (bitmap
  // offset and mask, upload header flag ...). Download and verify return the
  // answer that ended them: 160 when the whole table went through.
  int download(uint8_t type, const std::vector<uint8_t>& body,
               const std::vector<uint8_t>& extra = {});
  int verify(uint8_t type, const std::vector<uint8_t>& body, const std::vector<uint8_t>& extra = {});
  std::optional<std::vector<uint8_t>> upload(uint8_t type, const std::vector<uint8_t>& extra = {});

  // Registers: address as a register bit address.
  std::optional<std::vector<uint8_t>> readRegister(uint32_t address, uint8_t bits);
  int writeRegister(uint32_t address, uint8_t bits, const std::vector<uint8_t>& value);

  // The parameters of a register request (bits, then the address in its
  // short or 32-bit form).
  std::vector<uint8_t> registerAddress(uint32_t address, uint8_t bits) const { return addressBytes(address, bits); }

  int getMode();                  // -1 on failure
  int setMode(uint8_t mode);      // the answer byte, -1 none
  int negotiate(uint16_t size);   // on 160 the client uses the size
  int commLock(uint8_t flag);       // flag 1 takes the lock, 0 releases it

  // File transfer. A command line (28): its result code and, with 619, the
  // transfer size; code -1 when no proper answer came.
  struct FxpAnswer {
    int code = -1;
    uint32_t size = 0;
  };
  FxpAnswer fxpCommand(const std::string& line);
  // "stor": the command, the data (29) and the empty packet. 160 when the
  // file is stored; otherwise the code or byte that ended it (-1 none).
  int fxpStor(const std::string& remote, const std::vector<uint8_t>& data);
  // "retr" or "list": the command, then 30 until the empty packet. The bytes,
  // or nothing (the code that ended it in *code).
  std::optional<std::vector<uint8_t>> fxpRetr(const std::string& remote, int* code = nullptr);
  std::optional<std::string> fxpList(const std::string& path, int* code = nullptr);

  const std::string& lastError() const { return error_; }

 private:
  int answerByte();
  int sendWithRetry(const std::vector<uint8_t>& frame);
  // Download (4) or verify (3): the request, the body in packets, the empty packet.
  int sendTable(uint8_t command, uint8_t type, const std::vector<uint8_t>& body,
                const std::vector<uint8_t>& extra);
  std::optional<std::vector<uint8_t>> fxpReceive(const std::string& line, int* code);
  static std::vector<uint8_t> addressBytes(uint32_t address, uint8_t bits);

  Transport& t_;
  uint8_t seed_;
  uint8_t target_;
  int timeoutMs_ = 2000;
  uint16_t packetTimeoutMs_ = 0;
  uint16_t packetSize_ = 64;
  bool longForm_ = false;
  std::string error_;
};

// Opens `where`, makes a client on it and addresses the controller by the node
// ID it reports (command 9), waiting up to timeoutMs for each reply, and asks
// the controller to wait as long for its packets once it takes the comm lock
// (a host on a loaded machine may be slow between packets). Empty on success,
// else what failed.
std::string Connect(const std::string& where, std::unique_ptr<Transport>* link, std::unique_ptr<Client>* host,
                    int timeoutMs = 2000);

}  // namespace pclient
