// Builders for retained tables and program image files from a readable
// description. CRCs come from an independent bit-by-bit CRC-16/MODBUS so a
// fault in the controller's own CRC cannot hide behind the fixtures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tables {

using Body = std::vector<uint8_t>;

// CRC-16/MODBUS computed bit by bit.
uint16_t RefCrc16(const uint8_t* data, size_t length);
inline uint16_t RefCrc16(const Body& b) { return RefCrc16(b.data(), b.size()); }
// A Modbus RTU frame: the bytes and their CRC, low byte first.
inline Body Rtu(Body body) {
  const uint16_t crc = RefCrc16(body);
  body.push_back(static_cast<uint8_t>(crc));
  body.push_back(static_cast<uint8_t>(crc >> 8));
  return body;
}
// The RTU answer to a read of holding registers (function 3, request q)
// from a slave whose register n holds base + n.
inline Body RtuReadAnswer(const Body& q, uint16_t base) {
  const uint16_t start = static_cast<uint16_t>(q[2] << 8 | q[3]);
  const uint8_t count = q[5];
  Body body = {q[0], 3, static_cast<uint8_t>(2 * count)};
  for (uint16_t k = 0; k < count; ++k) {
    const uint16_t v = static_cast<uint16_t>(base + start + k);
    body.push_back(static_cast<uint8_t>(v >> 8));
    body.push_back(static_cast<uint8_t>(v));
  }
  return Rtu(body);
}

// 8-byte header {CRC-16 of the body, 0xFFFF, 32-bit length} followed by the body.
Body Block(const Body& body);
// Header with chosen fields (for damaged tables), followed by the body.
Body BlockWith(uint16_t crc, uint32_t length, const Body& body);

// Ladder program body: 16-bit tokens, then, when given, the editor's tail: the
// 32-bit feature word and five zero bytes (the word sits 9 bytes before the end).
Body LadderBody(const std::vector<uint16_t>& tokens, std::optional<uint32_t> features = {});
// Ladder body that carries an IEC application: token 74, "XTI", code length,
// code image, binding table. codeLength overrides the stored length.
Body IecBody(const Body& code, const Body& bindings, std::optional<uint32_t> codeLength = {});
// Bytes 0, 1, 2, ... of the given length (distinct, easy to compare).
Body Pattern(size_t length, uint8_t seed = 0);

constexpr uint16_t END = 9;

// A whole application. Defaults are the controller's empty defaults.
struct App {
  Body ladder = LadderBody({END}, 0);
  Body io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  Body net = {0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Body force = {0, 0, 0, 0};  // I/O force table (register words 320 on)
  Body security = Body(80, 0);
  Body screen = Empty();
  Body strings = Empty();
  Body texts = Empty();
  Body fonts = Empty();
  Body protocols = Empty();
  Body sms = Empty();
  Body datalog = Empty();
  Body parm = Empty();
  Body canopen = Empty();
  Body report = Empty();
  Body recipes = Empty();
  Body logins = Empty();
  Body mqtt = Empty();
  // Bitmap slots by number; a slot not listed is an empty bitmap (8 zero
  // bytes). The map's total is the sum of the listed slots' lengths.
  std::map<uint32_t, Body> bitmaps = {{0, Empty()}};

  static Body Empty() { return {0x08, 0, 0, 0, 0, 0, 0, 0}; }
};

// The 520-byte bitmap map of an application.
Body BitmapMap(const App& app);
// The file images.
Body LadderPgm(const App& app);
Body ConfigPgm(const App& app);
Body NetConfigPgm(const App& app);

// Zeroes every table header, both bitmap maps and the register-held headers,
// as a controller that has never loaded an application.
void Wipe();

// Puts the application into the controller's tables with valid headers (the
// force and security tables into their registers, the map into both copies).
void Install(const App& app);

}  // namespace tables
