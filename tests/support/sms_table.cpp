/*
 * Builds an SMS table image from plain structs and installs it in the controller's table storage.
 * Build works out the record areas from the element counts, then fills the records while their
 * texts collect in a pool. Records refer to texts by offset within that pool, so it can be
 * appended after them, followed by the optional section. The header is filled last, when all sizes
 * are known. Install expects the finished bytes and adds the storage header itself.
 */
#include "support/sms_table.h"

#include <cstring>

#include "core/tables/nvram.h"
#include "support/tables.h"

namespace smstable {

namespace {

// Writes in place without growing the vector, so the bytes must already exist.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// Texts are stored end to end without terminators or sharing, so whoever refers to one also has to
// store its length.
struct Pool {
  std::vector<uint8_t> bytes;
  uint32_t add(const std::string& s) {
    uint32_t at = static_cast<uint32_t>(bytes.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return at;
  }
};

}  // namespace

std::vector<uint8_t> Build(const Table& t) {
  const uint32_t contacts = 100;
  const uint32_t rx = contacts + 20 * static_cast<uint32_t>(t.contacts.size());
  const uint32_t tx = rx + 16 * static_cast<uint32_t>(t.receives.size());
  const uint32_t fields = tx + 16 * static_cast<uint32_t>(t.sends.size());
  const uint32_t desc = fields + 12 * static_cast<uint32_t>(t.fields.size());
  const uint32_t pool = desc + 8 * static_cast<uint32_t>(t.receives.size() + t.sends.size());
  std::vector<uint8_t> b(pool, 0);
  Pool p;
  for (size_t i = 0; i < t.contacts.size(); ++i) {
    const Contact& c = t.contacts[i];
    size_t at = contacts + 20 * i;
    // A contact without a number carries its register address in the same word, with length 0.
    if (c.number.empty()) {
      put32(b, at, c.reg);
      b[at + 4] = 0;
    } else {
      put32(b, at, p.add(c.number));
      b[at + 4] = static_cast<uint8_t>(c.number.size());
    }
    b[at + 16] = c.group;
  }
  // Descriptors of the receives come first, then those of the sends: with two receives, the first
  // send has index 2, at desc + 16.
  auto descRef = [&](size_t index, const std::string& text) {
    size_t at = desc + 8 * index;
    put32(b, at, p.add(text));
    put32(b, at + 4, static_cast<uint32_t>(text.size()));
  };
  for (size_t i = 0; i < t.receives.size(); ++i) {
    const Receive& r = t.receives[i];
    size_t at = rx + 16 * i;
    put32(b, at, p.add(r.text));
    put32(b, at + 4, static_cast<uint32_t>(r.text.size()));
    b[at + 8] = r.ack;
    b[at + 9] = r.group;
    put32(b, at + 12, r.received);
    descRef(i, r.fields);
  }
  for (size_t i = 0; i < t.sends.size(); ++i) {
    const Send& s = t.sends[i];
    size_t at = tx + 16 * i;
    put32(b, at, p.add(s.text));
    put32(b, at + 4, static_cast<uint32_t>(s.text.size()));
    b[at + 8] = s.group;
    put32(b, at + 12, s.trigger);
    descRef(t.receives.size() + i, s.fields);
  }
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const Field& f = t.fields[i];
    size_t at = fields + 12 * i;
    put32(b, at, f.reg);
    b[at + 4] = f.bits;
    b[at + 5] = f.type;
    b[at + 6] = f.width;
    b[at + 7] = f.flags;
    b[at + 8] = f.decimal;
  }
  const uint32_t centre = p.add(t.centre), pin = p.add(t.pin);
  // The section's texts; the operator name runs from the port text to the section.
  std::vector<uint8_t> sec(t.withGsme ? t.gsme.length : 0, 0);
  if (t.withGsme) {
    const Gsme& g = t.gsme;
    put32(sec, 0, 0x47534D45);
    sec[4] = g.flagsA;
    sec[5] = g.idle;
    sec[6] = g.flagsB;
    // A text takes a 16-bit pool offset and a 16-bit length. When bit 0x02 of flagsB is set, the
    // entries at 16, 20 and 24 hold a 32-bit register address instead, if one is given. These
    // writes are not bounded, so the section needs at least 36 bytes.
    auto text = [&](size_t at, const std::string& s, uint32_t reg) {
      if ((g.flagsB & 0x02) && reg && (at == 16 || at == 20 || at == 24)) {
        put32(sec, at, reg);
        return;
      }
      put16(sec, at, p.add(s));
      put16(sec, at + 2, static_cast<uint32_t>(s.size()));
    };
    text(8, g.padBlock, 0);
    text(12, g.padTimeout, 0);
    text(16, g.apn, g.apnReg);
    text(20, g.user, g.userReg);
    text(24, g.password, g.passwordReg);
    text(28, g.padForward, 0);
    text(32, g.port, 0);
    // This has to stay the last text added, right after the port: no offset or length is stored
    // for it.
    p.add(g.operatorName);
    // Words that do not fit a shorter section are left out: a length of 44 keeps those at 36 and
    // 40 only.
    auto word = [&](size_t at, uint32_t v) {
      if (at + 4 <= sec.size()) put32(sec, at, v);
    };
    word(36, g.destination);
    word(40, g.statusReg);
    word(44, g.signalReg);
    word(48, g.releaseReg);
    word(52, g.holdReg);
    word(56, g.debugReg);
  }
  b.insert(b.end(), p.bytes.begin(), p.bytes.end());
  b.insert(b.end(), sec.begin(), sec.end());
  put32(b, 0, static_cast<uint32_t>(b.size()));
  put32(b, 4, t.magic);
  put32(b, 8, 0);
  put32(b, 12, 20 * static_cast<uint32_t>(t.contacts.size()));
  // Area offsets count from the end of the 100-byte header: two contacts put the receives at 140,
  // stored as 40.
  put32(b, 16, rx - 100);
  put32(b, 20, 16 * static_cast<uint32_t>(t.receives.size()));
  put32(b, 24, tx - 100);
  put32(b, 28, 16 * static_cast<uint32_t>(t.sends.size()));
  put32(b, 32, fields - 100);
  put32(b, 36, 12 * static_cast<uint32_t>(t.fields.size()));
  put32(b, 40, pool - 100);
  // The pool's size excludes the section, which therefore begins where the pool ends.
  put32(b, 44, static_cast<uint32_t>(p.bytes.size()));
  put32(b, 48, centre);
  put32(b, 52, static_cast<uint32_t>(t.centre.size()));
  b[57] = t.interval;
  put32(b, 60, t.statusReg);
  put32(b, 64, t.storageReg);
  b[68] = t.centre.empty() ? 0 : 1;
  b[69] = t.pin.empty() ? 0 : 1;
  b[70] = t.startMode;
  put32(b, 72, pin);
  put32(b, 76, static_cast<uint32_t>(t.pin.size()));
  b[92] = t.externalPort;
  for (int k = 0; k < 5; ++k) b[93 + k] = t.externalMode[k];
  // Only the upper four bits of the sixth mode are kept, so 0x30 is stored as 3.
  b[99] = static_cast<uint8_t>(t.externalMode[5] >> 4);
  return b;
}

// The size is not checked here: the bytes and the storage header must fit sms_table_bl. The
// feature bit is ORed in, which leaves the other features as they were.
void Install(const std::vector<uint8_t>& bytes) {
  std::memcpy(sms_table_bl + NV_HDR, bytes.data(), bytes.size());
  NvHdr_Set(sms_table_bl, tables::RefCrc16(bytes), static_cast<uint32_t>(bytes.size()));
  NV_EditorFeatures |= NV_FEAT_SMS;
}

}  // namespace smstable
