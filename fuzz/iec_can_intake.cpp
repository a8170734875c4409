// CAN frames into an application with receive messages, bit fields,
// 19-bit values, heartbeat filtering and application slots: each 13 input
// bytes are one frame (32-bit identifier, length, 8 data bytes) followed by
// a cycle's exchange; the first byte moves the cycle clock.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "iec/corvane.h"
#include "iec/t5_vm.h"
#include "iec/target/t5_vmcan.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  t5img::CanDef def;
  def.ports[0].options = 1;
  def.appSlots = 2;
  def.rcv = {t5img::CanMsg{0x100}, t5img::CanMsg{0x701}, t5img::CanMsg{0x1FF}};
  t5img::CanMsg out{0x300};
  out.flags = 3;
  out.period = 5;
  def.snd = {out};
  auto map = [](uint16_t msg, uint8_t kind, uint8_t pos, uint8_t mask, uint8_t len, uint8_t swap, uint8_t send) {
    t5img::CanMap m;
    m.msg = msg;
    m.kind = kind;
    m.pos = pos;
    m.mask = mask;
    m.length = len;
    m.swap = swap;
    m.send = send;
    m.canType = 16;
    m.varType = 2;
    m.varIndex = 1;
    return m;
  };
  def.maps = {map(0, 1, 0, 0, 4, 1, 0),   map(0, 17, 3, 0x08, 30, 0, 0), map(1, 17, 7, 0x80, 9, 1, 0),
              map(2, 33, 5, 0, 3, 0, 0),  map(0, 1, 6, 0, 4, 0, 0),      map(0, 2, 2, 0, 2, 0, 1),
              map(0, 18, 1, 0x40, 40, 1, 1), map(0, 34, 4, 0, 3, 0, 1)};
  def.maps.back().gain = 2.5f;
  t5img::App app;
  app.programs = {{{68}}};
  app.canDef = t5img::CanDefinition(def);
  t5img::StartApp(t5img::Image(app));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  if (!pDB || size < 1) return 0;
  uint32_t now = data[0] * 1000u;
  for (size_t at = 1; at + 13 <= size; at += 13) {
    uint32_t id;
    std::memcpy(&id, data + at, 4);
    T5VMCan_ReceiveFrame(pDB, 0, id, data[at + 4], data + at + 5);
    T5VMCan_Exchange(pCode, pDB, now);
    now += 7;
  }
  return 0;
}
