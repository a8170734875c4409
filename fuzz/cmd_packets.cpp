// Bytes from a programming-protocol host: the input is what arrives on the
// programming port, in pieces of a length given by the input itself, with
// command-server passes and time between them; the answers are discarded.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "command_host.h"
#include "support/devroot.h"

namespace {

FakePort* g_port;

void setUp() {
  // Both live until the process ends; the root is removed then.
  static DevRoot root;
  static FakePort port(0);
  g_port = &port;
  FuzzCommandServerUp();
}

void passes(int count, uint64_t stepMs) {
  for (int i = 0; i < count; ++i) {
    Cmd_Check();
    Datagram_Check();
    g_port->tx.clear();
    PLAT_ClockAdvanceNs(stepMs * 1000000u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setUp();
    ready = true;
  }
  // Each piece: a length byte (bit 7: a pause of 600 ms after it), then bytes.
  size_t i = 0;
  while (i < size) {
    uint8_t head = data[i++];
    size_t n = head & 0x7Fu;
    if (n > size - i) n = size - i;
    g_port->rx.insert(g_port->rx.end(), data + i, data + i + n);
    i += n;
    passes(3, 1);
    if (head & 0x80u) passes(6, 100);
  }
  // Let every command and the link end before the next input.
  g_port->rx.clear();
  passes(70, 100);
  return 0;
}
