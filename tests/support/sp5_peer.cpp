// SP5 master for tests.
#include "support/sp5_peer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "support/bytes.h"
#include "support/t5_link.h"

namespace sp5peer {

namespace {

Bytes header(const Frame& f, uint16_t length) {
  // Address and length go high byte first. receive() depends on this layout of 8 bytes: the length
  // is at offset 6, or 9 counting the "SP5" in front.
  return {static_cast<uint8_t>(f.address >> 8), static_cast<uint8_t>(f.address), f.type, f.seq, f.service,
          f.fragment, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

}  // namespace

Bytes EncodeRaw(const Frame& f, uint16_t declared, bool badCrc) {
  Bytes body = header(f, declared);
  Append(body, f.data);
  // The CRC covers header and data, not the "SP5" or the "]". It is taken over the declared length
  // as given, so a frame with a false length still has a matching CRC.
  uint16_t crc = t5link::Crc16(body, body.size());
  if (badCrc) crc ^= 0x0101;
  Bytes out = {'S', 'P', '5'};
  Append(out, body);
  out.push_back(static_cast<uint8_t>(crc >> 8));
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(']');
  return out;
}

Bytes Encode(const Frame& f) { return EncodeRaw(f, static_cast<uint16_t>(f.data.size())); }

// When the descriptor takes nothing, a pass runs so that the slave can read and make room; this
// goes on until all bytes are written.
void Master::sendRaw(const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else pass_();
  }
}

std::optional<Frame> Master::receive(int passes) {
  for (int i = 0; i < passes; ++i) {
    // A whole frame in the buffer?
    for (;;) {
      auto s = std::search(in_.begin(), in_.end(), std::begin("SP5"), std::begin("SP5") + 3);
      if (s == in_.end()) {
        // The last two bytes may be the "SP" of a marker whose "5" has not arrived.
        if (in_.size() > 2) in_.erase(in_.begin(), in_.end() - 2);
        break;
      }
      in_.erase(in_.begin(), s);
      if (in_.size() < 11) break;
      uint16_t len = static_cast<uint16_t>(in_[9] << 8 | in_[10]);
      // 11 bytes of marker and header, the data, then two CRC bytes and the "]": 5 data bytes make
      // 19.
      if (in_.size() < 11u + len + 3u) break;
      Bytes body(in_.begin() + 3, in_.begin() + 11 + len);
      uint16_t crc = static_cast<uint16_t>(in_[11 + len] << 8 | in_[12 + len]);
      bool ok = crc == t5link::Crc16(body, body.size()) && in_[13 + len] == ']';
      Frame f;
      f.address = static_cast<uint16_t>(body[0] << 8 | body[1]);
      f.type = body[2];
      f.seq = body[3];
      f.service = body[4];
      f.fragment = body[5];
      f.data.assign(body.begin() + 8, body.end());
      // A frame that fails the check is removed whole too, and the search goes on behind it.
      in_.erase(in_.begin(), in_.begin() + 14 + len);
      if (ok) return f;
    }
    pass_();
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 1 ms per pass, so the default 3000 passes give a silent slave about three
    // seconds plus the passes' own time.
    if (::poll(&p, 1, 1) != 1) continue;
    uint8_t buf[2048];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) in_.insert(in_.end(), buf, buf + n);
  }
  return std::nullopt;
}

std::optional<Frame> Master::request(const Frame& f, int passes) {
  send(f);
  for (;;) {
    auto a = receive(passes);
    if (!a) return std::nullopt;
    // Answers with another sequence number are dropped, and the wait starts again with the full
    // count of passes.
    if (a->seq == f.seq) return a;
  }
}

std::optional<Bytes> Master::message(uint16_t address, const Bytes& msg, bool fragmentable, uint8_t service) {
  uint8_t type = fragmentable ? 'S' : 'Q';
  std::optional<Frame> a;
  if (msg.size() <= 240) {
    a = request({address, type, nextSeq(), service, 0, msg});
  } else {
    // Fragments count from 1 and the last has bit 7 set: 500 bytes go out as 240, 240 and 20,
    // numbered 1, 2 and 0x83.
    for (size_t at = 0, f = 1; at < msg.size(); at += 240, ++f) {
      Bytes piece(msg.begin() + at, msg.begin() + std::min(msg.size(), at + 240));
      bool last = at + 240 >= msg.size();
      a = request({address, type, nextSeq(), service, static_cast<uint8_t>(last ? f | 0x80 : f), piece});
      if (!a || a->type != 'A') return std::nullopt;
    }
  }
  if (!a || a->type != 'A') return std::nullopt;
  Bytes out = a->data;
  uint8_t frag = a->fragment;
  // Fragment 0 is an answer in one piece and bit 7 marks the last one; otherwise the next number
  // is asked for.
  while (frag && !(frag & 0x80)) {
    a = request({address, 'N', nextSeq(), service, static_cast<uint8_t>((frag & 0x7F) + 1), {}});
    if (!a || a->type != 'A') return std::nullopt;
    out.insert(out.end(), a->data.begin(), a->data.end());
    frag = a->fragment;
  }
  return out;
}

}  // namespace sp5peer
