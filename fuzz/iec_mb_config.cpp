// Modbus configuration tables and client answers: the input is a 16-bit
// configuration length, the configuration chain (its 8-byte head
// included), then an answer given to every client request built from it.
// The block is laid out inside the application's own table, the answers
// checked and copied, the exchange run and the server asked once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/mb/t5_mbrec.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"

namespace {

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  t5img::App a;
  a.strMax = {20, 20};
  a.mapVsi = true;
  a.map = {{.symbol = "A", .type = 11, .index = 1}, {.symbol = "B", .type = 2, .index = 1}, {.symbol = "S", .type = 5, .index = 1}};
  a.programs = {{{68}}};
  t5mbcfg::Config room;
  room.minSize = 65536;  // the table the fuzzed chains are laid out in
  a.mbConfig = t5mbcfg::Entry(room);
  t5img::StartApp(t5img::Image(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  if (size < 2) return 0;
  size_t len = data[0] | data[1] << 8;
  if (len > size - 2) len = size - 2;
  // The chain 8 bytes into its own image, so that a read past it is seen.
  std::vector<uint8_t> image(8, 0);
  image.insert(image.end(), data + 2, data + 2 + len);
  std::vector<uint8_t> answer(data + 2 + len, data + size);
  T5CodeImage code{image.data(), static_cast<uint32_t>(image.size())};
  uint32_t need = T5MB_GetMemorySizing(code, 8);
  uint32_t room = T5Db_TableSize(pDB, T5TB_MBC);
  if (need > room) return 0;
  T5MB_Build(code, 8, T5Db_Table(pDB, T5TB_MBC), room, pDB);
  uint8_t* b = t5mb::Block(pDB);
  if (b) {
    for (uint32_t i = 0; i < t5mb::NbReq(b); ++i) {
      uint8_t* r = t5mb::Req(b, i);
      uint16_t ci = t5mb::w16(r, t5mb::R_CNX);
      if (ci == t5mb::kNone || ci >= t5mb::NbCnx(b)) continue;
      uint8_t* c = t5mb::Cnx(b, ci);
      if (r[t5mb::R_SERVER]) continue;  // server windows are never sent
      t5mb::Fram_Build(c, b, r);
      size_t n = answer.size() < t5mb::kFrame ? answer.size() : t5mb::kFrame;
      if (n) std::memcpy(c + t5mb::C_FRAMEBUF, answer.data(), n);
      t5mb::p16(c, t5mb::C_DONE, static_cast<uint16_t>(n));
      t5mb::p16(c, t5mb::C_ERROR, 0);
      t5mb::Fram_Extract(c, b, r);
    }
  }
  T5MB_Exchange(pDB);
  uint8_t out[T5MB_ANSWER];
  const uint8_t q[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 4};
  T5MB_Serve(pDB, q, sizeof q, out, 1);
  // Sockets and ports are never opened here: the records are forgotten.
  std::memset(T5Db_Table(pDB, T5TB_MBC), 0, room);
  t5mb::p32(T5Db_Table(pDB, T5TB_MBC), t5mb::H_SIZE, room);
  return 0;
}
