// EPATH parser: port segments, electronic keys and up to three application
// path entries of 8-bit class, instance, connection point and attribute.
#include "net/cip/cip.h"

#include <cstring>

namespace {

// Turns an encoded path into an EpathInfo in one pass, checking the bytes left before it reads on.
// Port and key segments fill single fields, so a later one overwrites an earlier one, while
// application segments fill up to three entries. For example, 20 04 24 65 30 03 gives one entry:
// class 4, instance 101, attribute 3.
constexpr uint8_t kSegPort = 0, kSegLogical = 1;
constexpr uint8_t kLogClass = 0, kLogInstance = 1, kLogMember = 2, kLogConnPoint = 3, kLogAttribute = 4,
                  kLogKey = 5, kLogService = 6;
constexpr uint8_t kLinkSizeBit = 0x10, kExtendedPort = 15, kFormatBits = 0x03;
constexpr uint32_t kKeySize = 10;

uint8_t segType(uint8_t s) { return static_cast<uint8_t>(s >> 5); }
uint8_t logType(uint8_t s) { return static_cast<uint8_t>((s >> 2) & 7); }
bool logical8(uint8_t s, uint8_t type) {
  return segType(s) == kSegLogical && logType(s) == type && (s & kFormatBits) == 0;
}

}  // namespace

// An empty path also returns 0 and leaves count at 0, so a caller that needs an entry must check
// count. info->link points into p and is good only as long as that buffer.
int Epath_Parse(const uint8_t* p, EpathInfo* info, uint32_t length) {
  std::memset(info, 0, sizeof *info);
  uint32_t i = 0;
  uint8_t remembered = 0;
  while (i < length) {
    uint32_t left = length - i;
    uint8_t seg = p[i];
    if (segType(seg) == kSegPort) {
      uint16_t port = seg & 0x0F;
      bool ext = port == kExtendedPort;
      uint32_t need;
      uint32_t linkAt, linkLen;
      if (!(seg & kLinkSizeBit)) {
        need = ext ? 4 : 2;
        linkAt = ext ? 3 : 1;
        linkLen = 1;
      } else {
        if (left < 2) return 1;
        linkLen = p[i + 1];
        linkAt = ext ? 4 : 2;
        need = linkAt + linkLen;
        // Segments fill whole 16-bit words: a 2-byte head with a 3-byte link needs 5 bytes and
        // takes 6.
        if (need & 1) ++need;
      }
      if (left < need) return 1;
      if (ext) port = static_cast<uint16_t>(p[i + (seg & kLinkSizeBit ? 2 : 1)] | p[i + (seg & kLinkSizeBit ? 3 : 2)] << 8);
      info->linkSizeFlag = (seg & kLinkSizeBit) ? 1 : 0;
      info->extendedPort = ext ? 1 : 0;
      info->port = port;
      info->link = p + i + linkAt;
      info->linkLength = static_cast<uint16_t>(linkLen);
      i += need;
      continue;
    }
    if (segType(seg) != kSegLogical) return 1;
    uint8_t type = logType(seg);
    if (type == kLogKey) {
      if (left < kKeySize) return 1;
      std::memcpy(info->key, p + i + 2, 8);
      i += kKeySize;
      continue;
    }
    if (type == kLogMember || type == kLogService) return 1;
    if (info->count >= 3) return 1;
    EpathEntry& e = info->entry[info->count];
    if (type == kLogClass) {
      if ((seg & kFormatBits) != 0 || left < 2) return 1;
      remembered = p[i + 1];
      i += 2;
    }
    // An entry without its own class segment takes the last class seen: 20 04 24 64 2C 65 gives
    // instance 100, then connection point 101, both of class 4.
    e.classId = remembered;
    if (length - i < 2) return 1;
    uint8_t s2 = p[i];
    if (logical8(s2, kLogInstance)) e.instance = p[i + 1];
    else if (logical8(s2, kLogConnPoint)) e.connPoint = p[i + 1];
    else return 1;
    i += 2;
    if (logType(s2) == kLogInstance && length - i >= 2 && logical8(p[i], kLogAttribute)) {
      e.attribute = p[i + 1];
      i += 2;
    }
    ++info->count;
  }
  return 0;
}
