// Builder of the IEC runtime's resource files for tests: header with its own
// CRC, directory, resources, and property tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace t5rc {

using Body = std::vector<uint8_t>;

// File of `kind` holding the resources in order.
Body File(uint8_t kind, const std::vector<Body>& resources);
// One property token: identifier, value type, value bytes.
Body Token(uint8_t property, uint8_t type, const Body& value);
Body Le(uint64_t v, int bytes);
Body Text(const std::string& s);  // with its NUL
Body Cat(std::initializer_list<Body> parts);

}  // namespace t5rc
