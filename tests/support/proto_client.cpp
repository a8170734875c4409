/*
 * Speaks a framed request and answer protocol over a terminal, a plain TCP stream or packets with
 * a 28-byte header. Open() picks the transport from the form of the address; Client builds frames,
 * sends them through it and reads the answers back byte by byte. Seed, packet size and long form
 * shape the frames, so both ends must agree on them: negotiate() changes the last two and a
 * completed table transfer sets them back. Connect() does the whole set-up, from opening the link
 * to learning the node's id.
 */
#include "support/proto_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace pclient {

// The result brings the sum of all bytes and the seed's low seven bits to 0 modulo 256: bytes 1
// and 0 with seed 2 add up to 3 and give 253.
uint8_t CheckByte(const std::vector<uint8_t>& bytes, uint8_t seed) {
  uint8_t sum = seed & 0x7Fu;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

// Builds command, length, data and check byte. A length byte of 255 announces a 16-bit length, low
// byte first, so 300 data bytes are written as 255, 44, 1; that is why the short form ends at 254.
std::vector<uint8_t> Frame(uint8_t command, const std::vector<uint8_t>& data, uint8_t seed,
                           bool longForm) {
  std::vector<uint8_t> f{command};
  if (longForm || data.size() > 254) {
    f.push_back(255);
    f.push_back(static_cast<uint8_t>(data.size()));
    f.push_back(static_cast<uint8_t>(data.size() >> 8));
  } else {
    f.push_back(static_cast<uint8_t>(data.size()));
  }
  f.insert(f.end(), data.begin(), data.end());
  // Computed last, because the check covers command and length as well as data.
  f.push_back(CheckByte(f, seed));
  return f;
}

namespace {

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Owns the descriptor and closes it. Input is read in blocks into buf_, where the bytes from pos_
// up to len_ are still to be handed out.
class FdTransport : public Transport {
 public:
  explicit FdTransport(int fd) : fd_(fd) {}
  ~FdTransport() override { ::close(fd_); }

  bool send(const uint8_t* data, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        // The terminal is opened non-blocking, so a full output queue shows up here; wait for room
        // and go on with the rest.
        if (errno == EAGAIN) {
          struct pollfd p = {fd_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void discardInput() override {
    // Old input can sit in this buffer, in the terminal driver and in the descriptor; each is
    // emptied in turn, the last until a poll without waiting finds nothing.
    pos_ = len_ = 0;
    ::tcflush(fd_, TCIFLUSH);  // nothing to do on a socket
    uint8_t scrap[256];
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      if (::read(fd_, scrap, sizeof scrap) <= 0) break;
    }
  }

  int receive(int timeoutMs) override {
    if (pos_ < len_) return buf_[pos_++];
    int64_t end = nowMs() + timeoutMs;
    for (;;) {
      // Computed afresh on each pass, so an interrupted poll does not lengthen the time-out.
      int left = static_cast<int>(end - nowMs());
      if (left < 0) left = 0;
      struct pollfd p = {fd_, POLLIN, 0};
      int r = ::poll(&p, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n > 0) {
        len_ = static_cast<size_t>(n);
        // Byte 0 is returned right here, so the next call continues at 1.
        pos_ = 1;
        return buf_[0];
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return -1;
      if (left == 0) return -1;
    }
  }

 private:
  int fd_;
  uint8_t buf_[4096];
  size_t len_ = 0, pos_ = 0;
};

}  // namespace

int ConnectTcp(const std::string& host, const std::string& port, std::string* error) {
    std::string where = host + ":" + port;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
      if (error) *error = "cannot resolve " + where;
      return -1;
    }
    int fd = -1;
    // Tries the resolved addresses in order, IPv4 or IPv6, until one connects.
    for (struct addrinfo* a = res; a; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
      ::close(fd);
      // After the loop -1 has to mean that no address connected, so a closed descriptor must not
      // stay in fd.
      fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
      if (error) *error = "cannot connect to " + where + ": " + std::strerror(errno);
      return -1;
    }
    // Small frames each wait for an answer; without this the kernel may hold one back to join it
    // with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Accepts three forms: "dorix:" with a host and optional port, host:port, and a device path.
// "dorix:plc" connects to port 18501, "dorix:plc:2000" to port 2000. On failure it returns null
// and puts the reason in *error.
std::unique_ptr<Transport> Open(const std::string& where, std::string* error) {
  if (where.rfind("dorix:", 0) == 0) {
    std::string rest = where.substr(6), port = "18501";
    size_t c = rest.rfind(':');
    if (c != std::string::npos) {
      port = rest.substr(c + 1);
      rest = rest.substr(0, c);
    }
    int fd = ConnectTcp(rest, port, error);
    if (fd < 0) return nullptr;
    return std::make_unique<DorixTransport>(fd);
  }
  size_t colon = where.rfind(':');
  // A slash marks a path, so a device name that contains a colon is still opened as a device.
  if (where.find('/') == std::string::npos && colon != std::string::npos) {
    int fd = ConnectTcp(where.substr(0, colon), where.substr(colon + 1), error);
    if (fd < 0) return nullptr;
    return std::make_unique<FdTransport>(fd);
  }
  // O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_NONBLOCK keeps
  // the open from waiting for a carrier.
  int fd = ::open(where.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = "cannot open " + where + ": " + std::strerror(errno);
    return nullptr;
  }
  struct termios t;
  // Raw mode stops echo and character translation, which would alter binary frames. Anything that
  // is not a terminal fails this call and is used as it is.
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return std::make_unique<FdTransport>(fd);
}

DorixTransport::DorixTransport(int fd) : fd_(fd) {}
DorixTransport::~DorixTransport() { ::close(fd_); }

bool DorixTransport::sendPacket(uint16_t kind, uint16_t mode, const std::vector<uint8_t>& data, uint32_t ident) {
  // Header fields are little-endian: ident at 0, mode at 4, kind at 10 and the data length at 26;
  // the other bytes stay 0. The length has 16 bits, so 300 is stored as 44, 1.
  std::vector<uint8_t> p(28, 0);
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(ident >> (8 * k));
  p[4] = static_cast<uint8_t>(mode);
  p[5] = static_cast<uint8_t>(mode >> 8);
  p[10] = static_cast<uint8_t>(kind);
  p[11] = static_cast<uint8_t>(kind >> 8);
  p[26] = static_cast<uint8_t>(data.size());
  p[27] = static_cast<uint8_t>(data.size() >> 8);
  p.insert(p.end(), data.begin(), data.end());
  size_t off = 0;
  while (off < p.size()) {
    ssize_t w = ::write(fd_, p.data() + off, p.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd q = {fd_, POLLOUT, 0};
        ::poll(&q, 1, 100);
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

bool DorixTransport::sendLong(const std::vector<uint8_t>& payload, uint16_t mode) {
  // The payload goes between the bytes FF 00 and a closing 0, so 3 bytes of payload make 6 bytes
  // of data.
  std::vector<uint8_t> d{0xFF, 0};
  d.insert(d.end(), payload.begin(), payload.end());
  d.push_back(0);
  return sendPacket(0, mode, d, id);
}

// One deadline covers all n bytes. A false result may come after some were already taken, and the
// stream then no longer stands at the start of a packet.
bool DorixTransport::readExact(uint8_t* out, size_t n, int timeoutMs) {
  int64_t end = nowMs() + timeoutMs;
  size_t got = 0;
  while (got < n) {
    int left = static_cast<int>(end - nowMs());
    if (left < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::read(fd_, out + got, n - got);
    if (k == 0) return false;
    if (k < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(k);
  }
  return true;
}

bool DorixTransport::readReply(Reply* r, int timeoutMs) {
  uint8_t h[28];
  if (!readExact(h, sizeof h, timeoutMs)) return false;
  // The top byte is widened to unsigned before the shift, since 128 or more shifted by 24 does not
  // fit an int.
  r->id = static_cast<uint32_t>(h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24);
  r->transferMode = static_cast<uint16_t>(h[4] | h[5] << 8);
  r->kind = static_cast<uint16_t>(h[10] | h[11] << 8);
  size_t n = static_cast<size_t>(h[26] | h[27] << 8);
  r->data.assign(n, 0);
  // The data gets a time-out of its own, so a reply may take up to twice timeoutMs.
  if (n && !readExact(r->data.data(), n, timeoutMs)) return false;
  // Set only once the whole packet is in, so a reply cut short leaves the previous kind.
  lastKind_ = r->kind;
  return true;
}

bool DorixTransport::send(const uint8_t* data, size_t n) {
  return sendPacket(0, transferMode, std::vector<uint8_t>(data, data + n), id);
}

int DorixTransport::receive(int timeoutMs) {
  // Turns packets back into a byte stream. A packet without data adds nothing, so the loop goes on
  // to the next one with a fresh time-out.
  while (pos_ >= pending_.size()) {
    Reply r;
    if (!readReply(&r, timeoutMs)) return -1;
    pending_ = r.data;
    pos_ = 0;
  }
  return pending_[pos_++];
}

// The transport takes over the descriptor and closes it when destroyed.
std::unique_ptr<Transport> Adopt(int fd) { return std::make_unique<FdTransport>(fd); }

Client::Client(Transport& t, uint8_t seed, uint8_t target) : t_(t), seed_(seed), target_(target) {}

bool Client::sendCommand(uint8_t command, const std::vector<uint8_t>& params, bool local) {
  std::vector<uint8_t> d;
  // A local command goes without the node address, which Connect() needs while the id is still
  // unknown.
  if (!local) d.push_back(target_);
  d.insert(d.end(), params.begin(), params.end());
  return t_.send(Frame(command, d, seed_, longForm_));
}

bool Client::sendData(const uint8_t* data, size_t n) {
  return t_.send(Frame(DATA, std::vector<uint8_t>(data, data + n), seed_, longForm_));
}

Answer Client::readAnswer() {
  Answer a;
  int c = t_.receive(timeoutMs_);
  if (c < 0) {
    error_ = "no answer";
    return a;
  }
  // The first byte decides: DATA opens a packet, anything else is a complete one-byte answer such
  // as ACK.
  if (c != DATA) {
    a.kind = Answer::Byte;
    a.byte = static_cast<uint8_t>(c);
    return a;
  }
  std::vector<uint8_t> raw{static_cast<uint8_t>(c)};
  // Keeps every byte in raw as well, because the check is computed over the packet from its first
  // byte on.
  auto next = [&]() {
    int b = t_.receive(timeoutMs_);
    if (b >= 0) raw.push_back(static_cast<uint8_t>(b));
    return b;
  };
  int l = next();
  if (l < 0) {
    a.kind = Answer::Bad;
    error_ = "packet cut short";
    return a;
  }
  size_t length = static_cast<size_t>(l);
  if (l == 255) {
    // Initialisers in one declaration run in written order, so the low byte is read first: 44 and
    // then 1 give 300.
    int lo = next(), hi = next();
    if (lo < 0 || hi < 0) {
      a.kind = Answer::Bad;
      error_ = "packet cut short";
      return a;
    }
    length = static_cast<size_t>(lo | hi << 8);
  }
  for (size_t i = 0; i < length; ++i) {
    int b = next();
    if (b < 0) {
      a.kind = Answer::Bad;
      error_ = "packet cut short";
      return a;
    }
    a.data.push_back(static_cast<uint8_t>(b));
  }
  // Read without next(), so that raw holds only the bytes the check covers.
  int check = t_.receive(timeoutMs_);
  if (check < 0 || CheckByte(raw, seed_) != check) {
    a.kind = Answer::Bad;
    error_ = "bad check byte";
    return a;
  }
  a.kind = Answer::Packet;
  return a;
}

Answer Client::request(uint8_t command, const std::vector<uint8_t>& params, bool local) {
  if (!sendCommand(command, params, local)) {
    error_ = "send failed";
    return {};
  }
  return readAnswer();
}

int Client::answerByte() {
  Answer a = readAnswer();
  if (a.kind == Answer::Byte) return a.byte;
  if (a.kind == Answer::Packet) error_ = "unexpected packet";
  return -1;
}

// A packet answered 15 is sent again (a few times).
int Client::sendWithRetry(const std::vector<uint8_t>& frame) {
  // Sends at most four times. Only CHECK_ERROR leads to another try; silence (-1) or any other
  // byte goes straight back to the caller.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!t_.send(frame)) return -1;
    int b = answerByte();
    if (b != CHECK_ERROR) return b;
  }
  return CHECK_ERROR;
}

int Client::download(uint8_t type, const std::vector<uint8_t>& body,
                     const std::vector<uint8_t>& extra) {
  return sendTable(4, type, body, extra);
}

int Client::verify(uint8_t type, const std::vector<uint8_t>& body,
                   const std::vector<uint8_t>& extra) {
  return sendTable(3, type, body, extra);
}

// Sends the request, the body in packets and an empty packet as the end mark: 150 bytes at size 64
// go as 64, 64, 22 and 0. The first answer other than ACK stops the transfer and is returned, with
// the negotiated size left in force.
int Client::sendTable(uint8_t command, uint8_t type, const std::vector<uint8_t>& body,
                      const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> req{target_, type};
  req.insert(req.end(), extra.begin(), extra.end());
  int b = sendWithRetry(Frame(command, req, seed_, longForm_));
  if (b != ACK) return b;
  for (size_t off = 0; off < body.size(); off += packetSize_) {
    size_t n = std::min<size_t>(packetSize_, body.size() - off);
    b = sendWithRetry(
        Frame(DATA, std::vector<uint8_t>(body.begin() + off, body.begin() + off + n), seed_, longForm_));
    if (b != ACK) return b;
  }
  b = sendWithRetry(Frame(DATA, {}, seed_, longForm_));
  // The empty packet ends any negotiated size on both sides.
  packetSize_ = 64;
  longForm_ = false;
  return b;
}

std::optional<std::vector<uint8_t>> Client::upload(uint8_t type, const std::vector<uint8_t>& extra) {
  // Filled with type throughout, then everything after the first byte is overwritten by extra.
  std::vector<uint8_t> p(1 + extra.size(), type);
  std::copy(extra.begin(), extra.end(), p.begin() + 1);
  Answer a = request(5, p);
  if (!a.is(ACK)) {
    if (a.kind == Answer::Byte) error_ = "upload refused: " + std::to_string(a.byte);
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  for (int bad = 0;;) {
    Answer d = readAnswer();
    // A damaged packet is asked for again up to three times in a row; the fourth gives up. A good
    // packet resets the count.
    if (d.kind == Answer::Bad && ++bad < 4) {
      t_.send(std::vector<uint8_t>{CHECK_ERROR});
      continue;
    }
    if (d.kind != Answer::Packet) return std::nullopt;
    bad = 0;
    out.insert(out.end(), d.data.begin(), d.data.end());
    // The empty end packet is acknowledged too, before the loop is left.
    t_.send(std::vector<uint8_t>{ACK});
    if (d.data.empty()) break;
  }
  packetSize_ = 64;
  longForm_ = false;
  return out;
}

std::vector<uint8_t> Client::addressBytes(uint32_t address, uint8_t bits) {
  std::vector<uint8_t> p;
  p.reserve(7);
  p.push_back(bits);
  // A short address of 0 marks the long form, so address 0 itself needs that form, as do 1776,
  // 1777 and anything above 16 bits. After the bits byte, 1000 becomes 232, 3 and 70000 becomes 0,
  // 0, 112, 17, 1, 0.
  if (address != 0 && address != 1776 && address != 1777 && address <= 0xFFFF) {
    p.push_back(static_cast<uint8_t>(address));
    p.push_back(static_cast<uint8_t>(address >> 8));
  } else {
    // The 32-bit form: 0 in the short address field, then the address.
    p.push_back(0);
    p.push_back(0);
    for (int shift = 0; shift < 32; shift += 8) p.push_back(static_cast<uint8_t>(address >> shift));
  }
  return p;
}

std::optional<std::vector<uint8_t>> Client::readRegister(uint32_t address, uint8_t bits) {
  Answer a = request(22, addressBytes(address, bits));
  if (a.kind != Answer::Packet) {
    if (a.kind == Answer::Byte) error_ = "read refused: " + std::to_string(a.byte);
    return std::nullopt;
  }
  return a.data;
}

int Client::writeRegister(uint32_t address, uint8_t bits, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> p = addressBytes(address, bits);
  p.insert(p.end(), value.begin(), value.end());
  // sendWithRetry takes a finished frame, so the target, which request() would add, is put in
  // front here.
  std::vector<uint8_t> req{target_};
  req.insert(req.end(), p.begin(), p.end());
  return sendWithRetry(Frame(24, req, seed_, longForm_));
}

int Client::getMode() {
  Answer a = request(1, {});
  return a.kind == Answer::Packet && a.data.size() == 1 ? a.data[0] : -1;
}

int Client::setMode(uint8_t mode) {
  std::vector<uint8_t> req{target_, mode};
  return sendWithRetry(Frame(2, req, seed_, longForm_));
}

int Client::negotiate(uint16_t size) {
  std::vector<uint8_t> req{target_, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
  int b = sendWithRetry(Frame(35, req, seed_, longForm_));
  // The new size counts only after the ACK, so the request itself still travels in the old form.
  // Any size but 64 switches to long frames, smaller ones included.
  if (b == ACK) {
    packetSize_ = size;
    longForm_ = size != 64;
  }
  return b;
}

int Client::commLock(uint8_t flag) {
  std::vector<uint8_t> req{target_, flag};
  // A time-out below 500 ms is left out of the request. One of 2000 adds the bytes 0, 0, 208, 7.
  if (flag == 1 && packetTimeoutMs_ >= 500) {
    // The link's quiet time 0 (kept as it is), then the packet time-out.
    for (uint16_t w : {uint16_t{0}, packetTimeoutMs_}) {
      req.push_back(static_cast<uint8_t>(w));
      req.push_back(static_cast<uint8_t>(w >> 8));
    }
  }
  return sendWithRetry(Frame(25, req, seed_, longForm_));
}

Client::FxpAnswer Client::fxpCommand(const std::string& line) {
  FxpAnswer r;
  std::vector<uint8_t> text(line.begin(), line.end());
  Answer a = request(28, text);
  if (a.kind == Answer::Byte) {
    error_ = "command refused: " + std::to_string(a.byte);
    return r;
  }
  // A valid answer is a 2-byte code, or the code followed by a 4-byte size. For a missing or
  // damaged answer error_ is already set by readAnswer().
  if (a.kind != Answer::Packet || (a.data.size() != 2 && a.data.size() != 6)) {
    if (a.kind == Answer::Packet) error_ = "bad answer length";
    return r;
  }
  r.code = a.data[0] | a.data[1] << 8;
  if (a.data.size() == 6)
    r.size = static_cast<uint32_t>(a.data[2] | a.data[3] << 8 | a.data[4] << 16) |
             static_cast<uint32_t>(a.data[5]) << 24;
  return r;
}

// Returns the reply code if the command is not met with 150, otherwise the answer to the last
// packet sent: ACK when the whole file was taken.
int Client::fxpStor(const std::string& remote, const std::vector<uint8_t>& data) {
  FxpAnswer a = fxpCommand("stor " + remote);
  if (a.code != 150) return a.code;
  // The target takes one byte of each packet, so size 64 carries 63 bytes of the file. The minimum
  // of 1 keeps the loop advancing.
  const size_t chunk = packetSize_ > 1 ? packetSize_ - 1u : 1u;
  for (size_t off = 0; off < data.size(); off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    std::vector<uint8_t> p{target_};
    p.insert(p.end(), data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
    int b = sendWithRetry(Frame(29, p, seed_, longForm_));
    if (b != ACK) return b;
  }
  // A packet with the target alone marks the end of the file.
  return sendWithRetry(Frame(29, {target_}, seed_, longForm_));
}

// After code 619 the data is fetched packet by packet, one request each, until an empty one ends
// it. Any other kind of answer discards what was gathered; if that was a single byte, it replaces
// the reply code in *code.
std::optional<std::vector<uint8_t>> Client::fxpReceive(const std::string& line, int* code) {
  FxpAnswer a = fxpCommand(line);
  if (code) *code = a.code;
  if (a.code != 619) return std::nullopt;
  std::vector<uint8_t> out;
  for (;;) {
    Answer d = request(30, {});
    if (d.kind != Answer::Packet) {
      if (d.kind == Answer::Byte) {
        if (code) *code = d.byte;
        error_ = "data refused: " + std::to_string(d.byte);
      }
      return std::nullopt;
    }
    if (d.data.empty()) break;
    out.insert(out.end(), d.data.begin(), d.data.end());
  }
  return out;
}

std::optional<std::vector<uint8_t>> Client::fxpRetr(const std::string& remote, int* code) {
  return fxpReceive("retr " + remote, code);
}

std::optional<std::string> Client::fxpList(const std::string& path, int* code) {
  auto v = fxpReceive(path.empty() ? std::string("list") : "list " + path, code);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

// Returns an empty string on success and otherwise a message. The client keeps a reference to the
// transport, so *link has to outlive *host.
std::string Connect(const std::string& where, std::unique_ptr<Transport>* link, std::unique_ptr<Client>* host,
                    int timeoutMs) {
  std::string error;
  *link = Open(where, &error);
  if (!*link) return "cannot open " + where + ": " + error;
  // What the line held before this tool came is no answer to it.
  (*link)->discardInput();
  *host = std::make_unique<Client>(**link, 0, 1);
  (*host)->setTimeout(timeoutMs);
  (*host)->setPacketTimeout(static_cast<uint16_t>(std::min(timeoutMs, 65535)));
  Answer id = (*host)->request(9, {}, true);
  if (id.kind != Answer::Packet || id.data.empty()) return "no node ID: " + (*host)->lastError();
  (*host)->setTarget(id.data[0]);
  return "";
}

}  // namespace pclient
