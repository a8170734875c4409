// Table and program image builders.
#include "support/tables.h"

#include <cstring>

#include "core/nvram.h"
#include "core/plc_reg.h"
#include "core/sys_services.h"

namespace tables {

namespace {

void put16(Body& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Body& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void append(Body& b, const Body& more) { b.insert(b.end(), more.begin(), more.end()); }

constexpr uint32_t kSlot = 262144;

// The bitmap store laid out by slot, as far as the map's total reaches.
Body StorePrefix(const App& app, uint32_t total) {
  Body store(total, 0);
  for (const auto& [n, body] : app.bitmaps)
    for (size_t i = 0; i < body.size() && n * kSlot + i < total; ++i) store[n * kSlot + i] = body[i];
  return store;
}

uint32_t Total(const App& app) {
  uint32_t t = 0;
  for (const auto& [n, body] : app.bitmaps) t += static_cast<uint32_t>(body.size());
  return t;
}

void InstallBlock(uint8_t* block, const Body& body) {
  Body b = Block(body);
  std::memcpy(block, b.data(), b.size());
}

}  // namespace

uint16_t RefCrc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

Body BlockWith(uint16_t crc, uint32_t length, const Body& body) {
  Body b;
  put16(b, crc);
  put16(b, 0xFFFF);
  put32(b, length);
  append(b, body);
  return b;
}

Body Block(const Body& body) {
  return BlockWith(RefCrc16(body), static_cast<uint32_t>(body.size()), body);
}

Body LadderBody(const std::vector<uint16_t>& tokens, std::optional<uint32_t> features) {
  Body b;
  for (uint16_t t : tokens) put16(b, t);
  if (features) {
    put32(b, *features);
    b.insert(b.end(), 5, 0);
  }
  return b;
}

Body IecBody(const Body& code, const Body& bindings, std::optional<uint32_t> codeLength) {
  Body b;
  put16(b, 74);
  put16(b, 0);
  b.insert(b.end(), {'X', 'T', 'I', 0});
  put32(b, codeLength.value_or(static_cast<uint32_t>(code.size())));
  put32(b, 0);
  append(b, code);
  append(b, bindings);
  return b;
}

Body Pattern(size_t length, uint8_t seed) {
  Body b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

Body BitmapMap(const App& app) {
  Body map;
  for (uint32_t n = 0; n < 64; ++n) {
    auto it = app.bitmaps.find(n);
    Body body = it != app.bitmaps.end() ? it->second : Body(8, 0);
    put32(map, RefCrc16(body));
    put32(map, static_cast<uint32_t>(body.size()));
  }
  Body store = StorePrefix(app, Total(app));
  put32(map, RefCrc16(store));
  put32(map, Total(app));
  return map;
}

Body LadderPgm(const App& app) { return Block(app.ladder); }

Body NetConfigPgm(const App& app) { return Block(app.net); }

Body ConfigPgm(const App& app) {
  Body f;
  append(f, Block(app.io));
  put16(f, static_cast<uint16_t>(app.security.size()));
  put16(f, RefCrc16(app.security));
  append(f, app.security);
  append(f, Block(app.screen));
  append(f, BitmapMap(app));
  append(f, StorePrefix(app, Total(app)));
  for (const Body* b : {&app.strings, &app.texts, &app.fonts, &app.protocols, &app.sms,
                        &app.datalog, &app.parm, &app.canopen, &app.report, &app.recipes,
                        &app.logins, &app.mqtt})
    append(f, Block(*b));
  return f;
}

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
    std::memset(bmp_table + n * kSlot, 0, kSlot);
    std::memcpy(bmp_table + n * kSlot, body.data(), body.size());
  }
  Body map = BitmapMap(app);
  std::memcpy(rom_map_tbl, map.data(), map.size());
  std::memcpy(ram_map_tbl, map.data(), map.size());
}

}  // namespace tables
