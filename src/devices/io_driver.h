// I/O module driver: one message per call, answered in the same message.
#pragma once

#include <cstdint>

struct IoMessage {
  uint8_t type;       // 0..14
  uint8_t slot;
  uint8_t status;     // 0 done, 0x20 type not served, 0x80 no module, 0xC0 slot above 2
  uint8_t replyLength;
  uint16_t first;     // byte offset (digital) or channel index (analogue)
  uint16_t count;     // bytes or channels
  uint16_t spare[2];
  uint8_t* data;
  // Query reply.
  const char* name;
  uint16_t di, dq, ai, aq;
};

void io_driver(IoMessage* msg);
