/*
 * Turns a Config into one byte image: two 32-bit words, then connections, slaves, requests and
 * bindings as length-prefixed items, closed by two zero words. Build gathers a record's words in a
 * scratch body, low byte first, and item adds the length. Entry wraps Build in a callback that
 * holds its own copy of the Config.
 */
#include "support/t5_mbconfig.h"

#include <cstring>

namespace t5mbcfg {

namespace {
void u16(t5img::Body& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void u32(t5img::Body& b, uint32_t v) {
  u16(b, static_cast<uint16_t>(v));
  u16(b, static_cast<uint16_t>(v >> 16));
}
void f32(t5img::Body& b, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  u32(b, v);
}
// One item: its words after the length; the length written first.
void item(t5img::Body& out, const t5img::Body& rest) {
  // The length counts its own two bytes, so a slave record of three words is stored with length 8.
  u16(out, static_cast<uint16_t>(rest.size() + 2));
  out.insert(out.end(), rest.begin(), rest.end());
}
}  // namespace

t5img::Body Build(const Config& c) {
  t5img::Body out;
  u32(out, c.minSize);
  u32(out, 0);
  for (const Cnx& x : c.cnx) {
    t5img::Body r;
    for (uint16_t w : {uint16_t{1}, x.id, x.port, x.pause, x.flags, x.reopen}) u16(r, w);
    r.insert(r.end(), x.text.begin(), x.text.end());
    r.push_back(0);
    // Keeps items in whole words: "ab" and its NUL take three bytes, so a fourth is added.
    if (r.size() % 2) r.push_back(0);
    item(out, r);
  }
  for (const Slave& s : c.slaves) {
    t5img::Body r;
    for (uint16_t w : {uint16_t{7}, s.cnx, s.slave}) u16(r, w);
    item(out, r);
  }
  for (const Req& q : c.reqs) {
    t5img::Body r;
    for (uint16_t w : {uint16_t{2}, q.id, q.cnx, q.slave, q.mode, q.period, q.fc, q.addr, q.count, q.tries, q.timeout,
                       q.dataLen})
      u16(r, w);
    if (q.retryPeriod >= 0) u16(r, static_cast<uint16_t>(q.retryPeriod));
    item(out, r);
  }
  for (const Bind& b : c.binds) {
    t5img::Body r;
    for (uint16_t w : {b.kind, b.req, b.offset, b.width, b.mask, b.type, b.index, b.role}) u16(r, w);
    u32(r, b.ctOffset);
    f32(r, b.gain);
    f32(r, b.offsetF);
    item(out, r);
  }
  u16(out, 0);
  u16(out, 0);
  return out;
}

std::function<t5img::Body(uint32_t)> Entry(const Config& c) {
  return [c](uint32_t) { return Build(c); };
}

}  // namespace t5mbcfg
