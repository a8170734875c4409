// Builder of resource files for tests.
#include "support/t5_resource.h"

#include "support/t5_link.h"

namespace t5rc {

Body Le(uint64_t v, int bytes) {
  Body b;
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Body Text(const std::string& s) {
  Body b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

Body Cat(std::initializer_list<Body> parts) {
  Body b;
  for (const Body& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Body Token(uint8_t property, uint8_t type, const Body& value) { return Cat({{property, type}, value}); }

Body File(uint8_t kind, const std::vector<Body>& resources) {
  Body dir, data;
  for (const Body& r : resources) {
    // An entry is 12 bytes: size, zero, offset. The offset counts from the end of the directory
    // and is taken before the resource is appended, so sizes 5 and 3 give offsets 0 and 5.
    dir = Cat({dir, Le(r.size(), 4), Le(0, 4), Le(data.size(), 4)});
    data = Cat({data, r});
  }
  // The header's length and CRC cover directory and data, not the 16 header bytes.
  Body rest = Cat({dir, data});
  // The file-transfer CRC of the independent workbench side.
  return Cat({{0, 0, kind, 0}, Le(rest.size(), 4), Le(resources.size(), 4), Le(t5link::TransferCrc(rest), 4), rest});
}

}  // namespace t5rc
