// Builder of the IEC runtime's Modbus configuration (code-image extension
// entry 2) for tests: connections, slave records, requests and variable
// bindings written as the chain of 16-bit-word items the runtime reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/t5_image.h"

namespace t5mbcfg {

struct Cnx {
  uint16_t id;
  uint16_t port = 502;        // client: remote port; server: low byte = slave number
  uint16_t pause = 0;
  uint16_t flags = 0;         // 0x0001 re-open, 0x0010 serial, 0x0100 server
  uint16_t reopen = 0;
  std::string text;           // address, "UDP:..", settings or server name
};
struct Req {
  uint16_t id = 0, cnx = 0, slave = 1, mode = 1, period = 0, fc = 3, addr = 0, count = 1, tries = 1, timeout = 500;
  uint16_t dataLen = 2;
  int32_t retryPeriod = -1;   // word 13 (-1: item without it)
};
struct Bind {
  uint16_t req = 0;
  uint16_t offset = 0;        // bit or register offset (101: value number)
  uint16_t width = 1;         // 2: 32-bit pair, | 0x8000 low word first; strings: registers
  uint16_t mask = 0xFFFF;
  uint16_t type = 11;         // T5TypeCode (| 0x80 external)
  uint16_t index = 1;
  uint16_t role = 0;
  uint16_t kind = 3;          // 3 plain, 4 complex, 5 scaled, 6 scaled complex
  uint32_t ctOffset = 0;
  float gain = 1.0f, offsetF = 0.0f;
};
struct Slave {
  uint16_t cnx, slave;
};
struct Config {
  uint32_t minSize = 0;
  std::vector<Cnx> cnx = {};
  std::vector<Slave> slaves = {};
  std::vector<Req> reqs = {};
  std::vector<Bind> binds = {};
};

t5img::Body Build(const Config& c);
std::function<t5img::Body(uint32_t)> Entry(const Config& c);

}  // namespace t5mbcfg
