// Table and program image builders.
#include "support/tables.h"

#include <cstring>

#include "core/tables/nvram.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "support/bytes.h"

namespace tables {

namespace {

constexpr uint32_t kSlot = 262144;

// The bitmap store laid out by slot, as far as the map's total reaches.
Body StorePrefix(const App& app, uint32_t total) {
  // The total is the sum of the bitmap lengths, not the span of the slots. With 8 bytes in slot 0
  // and 100 in slot 1 the store is 108 bytes: slot 0's eight, then zeros, because slot 1 starts at
  // 262144.
  Body store(total, 0);
  for (const auto& [n, body] : app.bitmaps)
    for (size_t i = 0; i < body.size() && n * kSlot + i < total; ++i) store[n * kSlot + i] = body[i];
  return store;
}

// Slots that are not listed add nothing here, although BitmapMap gives each of them an entry of 8
// bytes.
uint32_t Total(const App& app) {
  uint32_t t = 0;
  for (const auto& [n, body] : app.bitmaps) t += static_cast<uint32_t>(body.size());
  return t;
}

// The destination must have room for the body and its 8-byte header.
void InstallBlock(uint8_t* block, const Body& body) {
  Body b = Block(body);
  std::memcpy(block, b.data(), b.size());
}

}  // namespace

// Works on the reflected polynomial, lowest bit first; empty input gives 0xFFFF.
uint16_t RefCrc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Neither field is compared with the body, so a test can store a CRC or length that does not
// match.
Body BlockWith(uint16_t crc, uint32_t length, const Body& body) {
  return Bytes().u16(crc).u16(0xFFFF).u32(length).raw(body).vec();
}

Body Block(const Body& body) {
  return BlockWith(RefCrc16(body), static_cast<uint32_t>(body.size()), body);
}

// The tail adds nine bytes: one token with a feature word makes a body of 2 + 4 + 5 = 11 bytes.
Body LadderBody(const std::vector<uint16_t>& tokens, std::optional<uint32_t> features) {
  Bytes b;
  for (uint16_t t : tokens) b.u16(t);
  if (features) b.u32(*features).fill(5, 0);
  return b.vec();
}

// An overriding codeLength changes the stored field alone; the code image still goes in whole.
Body IecBody(const Body& code, const Body& bindings, std::optional<uint32_t> codeLength) {
  return Bytes()
      .u16(74)
      .u16(0)
      .str("XTI")
      .u8(0)
      .u32(codeLength.value_or(static_cast<uint32_t>(code.size())))
      .u32(0)
      .raw(code)
      .raw(bindings)
      .vec();
}

// Steps of 7 repeat after 256 bytes, so i >> 8 shifts each further page by one: with seed 0, byte
// 0 is 0 and byte 256 is 1.
Body Pattern(size_t length, uint8_t seed) {
  Body b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Slot numbers must stay below 64: a higher one would count in the total but get no entry. The
// closing pair holds the CRC and length of the store prefix, the same bytes ConfigPgm writes right
// after the map.
Body BitmapMap(const App& app) {
  Bytes map;
  for (uint32_t n = 0; n < 64; ++n) {
    auto it = app.bitmaps.find(n);
    Body body = it != app.bitmaps.end() ? it->second : Body(8, 0);
    map.u32(RefCrc16(body)).u32(static_cast<uint32_t>(body.size()));
  }
  Body store = StorePrefix(app, Total(app));
  map.u32(RefCrc16(store)).u32(Total(app));
  return map.vec();
}

Body LadderPgm(const App& app) { return Block(app.ladder); }

Body NetConfigPgm(const App& app) { return Block(app.net); }

// The order of the parts is the file's layout. Security has a shorter header than the blocks, a
// 16-bit length before its CRC, and the ladder, network and force tables are not included.
Body ConfigPgm(const App& app) {
  Bytes f;
  f.raw(Block(app.io))
      .u16(static_cast<uint16_t>(app.security.size()))
      .u16(RefCrc16(app.security))
      .raw(app.security)
      .raw(Block(app.screen))
      .raw(BitmapMap(app))
      .raw(StorePrefix(app, Total(app)));
  for (const Body* b : {&app.strings, &app.texts, &app.fonts, &app.protocols, &app.sms,
                        &app.datalog, &app.parm, &app.canopen, &app.report, &app.recipes,
                        &app.logins, &app.mqtt})
    f.raw(Block(*b));
  return f.vec();
}

// Clears the first 64 bytes of a table, enough for its 8-byte header; longer bodies, the bitmap
// data and the register-held force and security bodies keep their old bytes.
void Wipe() {
  for (uint8_t* b : {ladder_bl, io_config_bl, net_config_bl, vkt_pgm_bl, string_table_bl,
                     text_table_bl, font_table_bl, promgr_table_bl, sms_table_bl, datalog_table,
                     flash_parm_tbl, copendnet_tbl, report_table, recipe_tbl, login_tbl, mqtt_tbl})
    std::memset(b, 0, 64);
  std::memset(rom_map_tbl, 0, NV_MAP_SIZE);
  std::memset(ram_map_tbl, 0, NV_MAP_SIZE);
  SysRegSetDword(15, 0);
  SysReg(25) = 0;
  SysRegSetDword(21, 0);
  SysReg(28) = 0;
}

void Install(const App& app) {
  InstallBlock(ladder_bl, app.ladder);
  InstallBlock(io_config_bl, app.io);
  InstallBlock(net_config_bl, app.net);
  InstallBlock(vkt_pgm_bl, app.screen);
  InstallBlock(string_table_bl, app.strings);
  InstallBlock(text_table_bl, app.texts);
  InstallBlock(font_table_bl, app.fonts);
  InstallBlock(promgr_table_bl, app.protocols);
  InstallBlock(sms_table_bl, app.sms);
  InstallBlock(datalog_table, app.datalog);
  InstallBlock(flash_parm_tbl, app.parm);
  InstallBlock(copendnet_tbl, app.canopen);
  InstallBlock(report_table, app.report);
  InstallBlock(recipe_tbl, app.recipes);
  InstallBlock(login_tbl, app.logins);
  InstallBlock(mqtt_tbl, app.mqtt);

  // The table positions are register word numbers, hence the doubling into byte offsets. These two
  // bodies go in without a block header; their lengths and CRCs live in system registers instead,
  // the same ones Wipe zeroes.
  uint8_t* regs = PlcRegBytes();
  std::memcpy(regs + 2 * REGW_FORCE_TABLE, app.force.data(), app.force.size());
  SysRegSetDword(15, static_cast<uint32_t>(app.force.size()));
  SysReg(25) = RefCrc16(app.force);
  std::memcpy(regs + 2 * REGW_SECURITY, app.security.data(), app.security.size());
  SysRegSetDword(21, static_cast<uint32_t>(app.security.size()));
  SysReg(28) = RefCrc16(app.security);

  for (uint32_t n = 0; n < 64; ++n) {
    auto it = app.bitmaps.find(n);
    Body body = it != app.bitmaps.end() ? it->second : Body(8, 0);
    // Clearing the whole slot first keeps the end of a longer, earlier bitmap from staying behind
    // a shorter one. A body may be at most kSlot bytes, or it would run into the next slot.
    std::memset(bmp_table + n * kSlot, 0, kSlot);
    std::memcpy(bmp_table + n * kSlot, body.data(), body.size());
  }
  Body map = BitmapMap(app);
  std::memcpy(rom_map_tbl, map.data(), map.size());
  std::memcpy(ram_map_tbl, map.data(), map.size());
}

}  // namespace tables
