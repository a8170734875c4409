// Builder of the e-mail section of the messaging table: server, envelope,
// recipients, messages and value descriptors, laid out as a download carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"

// Bit address of register word w, and of its bit b.
inline uint32_t RegBit(uint32_t w, uint32_t b = 0) { return 1024u + 16u * w + b; }

// build() fixes the layout: a 100-byte header, then recipients (20 bytes each), messages (16),
// descriptors (12), value lists (8 for each message) and the string area.
struct EmailSection {
  struct Recipient { std::string address; uint8_t group; uint32_t reg = 0; };
  struct Message { std::string body, subject, path; uint8_t group, mode; uint32_t trigger; std::string values; };
  struct Descriptor { uint32_t reg; uint8_t bits, format, width, flags, point; };
  std::vector<Recipient> recipients;
  std::vector<Message> messages;
  std::vector<Descriptor> descriptors;
  std::string ehlo = "panel.local", sender = "panel@x.org", user = "user", password = "secret", serverName;
  uint32_t server = 0x7F00000Au, dnsServer = 0, statusReg = RegBit(20010);
  uint16_t port = 2525;
  uint8_t options = 0, auth = 1;
  // A nonzero value replaces only the size word in the header; the bytes built keep their real
  // length, so a test can declare a wrong size.
  uint32_t sizeOverride = 0;

  std::vector<uint8_t> build() const {
    const uint32_t base = 0x1000;
    std::string strings;
    // Appends the text without a terminator and returns its offset in the string area, so a record
    // has to carry the length itself. An empty text adds nothing and gets the offset of whatever
    // comes next.
    auto str = [&](const std::string& s) {
      uint32_t at = static_cast<uint32_t>(strings.size());
      strings += s;
      return at;
    };
    // With the default texts these land at offsets 0, 11, 22 and 26.
    uint32_t ehloAt = str(ehlo), senderAt = str(sender), userAt = str(user), pwAt = str(password);
    uint32_t nameAt = str(serverName);
    Bytes rec;
    for (const Recipient& r : recipients) {
      // A nonzero register address takes the place of the text offset, with length 0.
      if (r.reg) rec.u32(r.reg).u32(0);
      else rec.u32(str(r.address)).u32(static_cast<uint32_t>(r.address.size()));
      rec.fill(8, 0).u8(r.group).fill(3, 0);
    }
    Bytes msg, lists, desc;
    for (const Message& m : messages) {
      // One offset serves body, subject and path, which lie back to back and are told apart by
      // their lengths. Subject and path lengths take one byte each, so neither text may exceed 255
      // bytes.
      uint32_t at = str(m.body + m.subject + m.path);
      msg.u32(at).u32(static_cast<uint32_t>(m.body.size())).u8(m.group).u8(static_cast<uint8_t>(m.subject.size()))
          .u8(static_cast<uint8_t>(m.path.size())).u8(m.mode).u32(m.trigger);
      uint32_t listAt = str(m.values);
      lists.u32(listAt).u32(static_cast<uint32_t>(m.values.size()));
    }
    for (const Descriptor& d : descriptors)
      desc.u32(d.reg).u8(d.bits).u8(d.format).u8(d.width).u8(d.flags).u8(d.point).fill(3, 0);
    uint32_t posMsg = 100 + static_cast<uint32_t>(rec.size());
    uint32_t posDesc = posMsg + static_cast<uint32_t>(msg.size());
    // The value lists have no offset in the header; they start where the descriptors end.
    uint32_t posStr = posDesc + static_cast<uint32_t>(desc.size() + lists.size());
    uint32_t size = posStr + static_cast<uint32_t>(strings.size());
    // Without records the default texts give 132 bytes, which becomes 160; the loop below pads
    // with zeros.
    if (size <= 152) size = 160;
    // Header offsets count from base at the header's end: position 120 becomes 0x1014.
    auto off = [&](uint32_t pos) { return pos - 100 + base; };
    Bytes s;
    s.u32(sizeOverride ? sizeOverride : size).u32(0x454D414C).u32(base).u32(static_cast<uint32_t>(rec.size()))
        .u32(0).u32(0).u32(off(posMsg)).u32(static_cast<uint32_t>(msg.size())).u32(off(posDesc))
        .u32(static_cast<uint32_t>(desc.size())).u32(off(posStr)).u32(0).u32(statusReg).u32(ehloAt)
        .u32(senderAt).u32(userAt).u32(pwAt).u32(0).u32((options & 0x02) ? nameAt : server).u32(dnsServer)
        .u32(0).u16(port).u16(0)
        .u8(static_cast<uint8_t>(ehlo.size())).u8(static_cast<uint8_t>(sender.size()))
        .u8(static_cast<uint8_t>(user.size())).u8(static_cast<uint8_t>(password.size())).u8(0)
        .u8(static_cast<uint8_t>(serverName.size())).u8(options).u8(0).u8(auth).fill(3, 0);
    // The blocks must follow in the order in which the positions above were summed.
    s.raw(rec.vec()).raw(msg.vec()).raw(desc.vec()).raw(lists.vec()).str(strings);
    while (s.size() < size) s.u8(0);
    return s.vec();
  }
};

// The messaging table's body with the section behind a messaging part of 4 bytes.
inline std::vector<uint8_t> EmailMessagingBody(const EmailSection& section) {
  Bytes body;
  body.u32(4).raw(section.build());
  return body.vec();
}
