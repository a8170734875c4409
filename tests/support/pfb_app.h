// A running IEC application for tests of the controller's custom blocks that
// need another fixture (media, CAN, serial lines): 64 variables in each
// numeric area, a few strings, the register-file address form of IEC
// variables enabled, and helpers to call a block handler on its database.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_fbl.h"
#include "ieclib/stdlib/t5_str.h"
#include "support/netns.h"
#include "support/t5_image.h"

namespace pfbapp {

// Strings 1 .. by maximum length.
inline const std::vector<uint8_t> kStrMax = {255, 255, 255, 10, 4};

inline t5img::App App() {
  t5img::App a;
  for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 64;
  a.strMax = kStrMax;
  a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] =
      static_cast<uint32_t>(kStrMax.size() + 1);
  a.tasks = {};
  a.programs = {{{0x0000}}};
  return a;
}

// Starts the application (0 when started); the runtime's discovery socket
// opens in a network namespace of the test's own when one can be made.
inline int Start(const t5img::App& app = App()) {
  OwnNetworkNamespace();
  const int r = t5img::StartApp(t5img::Image(app));
  // As on a controller whose ladder table holds the application.
  Corvane_SetRuntime(1);
  corvane_variables_enumerateded = 1;
  return r;
}
inline void Stop() {
  t5img::StopApp();
  Corvane_SetRuntime(0);
  corvane_variables_enumerateded = 0;
}

struct Db {
  uint8_t* db;
  uint8_t& b(uint32_t i) { return T5Db_Table(db, T5TB_DATA8)[i]; }
  int16_t i16(uint32_t i) { return static_cast<int16_t>(UTIL_GetWord(T5Db_Table(db, T5TB_DATA16) + 2 * i)); }
  void setI(uint32_t i, int16_t v) { UTIL_PutWord(T5Db_Table(db, T5TB_DATA16) + 2 * i, static_cast<uint16_t>(v)); }
  int32_t d(uint32_t i) { return static_cast<int32_t>(UTIL_GetDword(T5Db_Table(db, T5TB_DATA32) + 4 * i)); }
  void setD(uint32_t i, int32_t v) { UTIL_PutDword(T5Db_Table(db, T5TB_DATA32) + 4 * i, static_cast<uint32_t>(v)); }
  float r(uint32_t i) {
    float f;
    std::memcpy(&f, T5Db_Table(db, T5TB_DATA32) + 4 * i, 4);
    return f;
  }
  void setR(uint32_t i, float v) { std::memcpy(T5Db_Table(db, T5TB_DATA32) + 4 * i, &v, 4); }
  void setStr(uint32_t i, const std::string& s) {
    T5VMStr_AscForce(T5Db_String(db, i), s.data(), static_cast<uint32_t>(s.size()));
  }
  std::string str(uint32_t i) {
    const uint8_t* e = T5Db_String(db, i);
    return e ? std::string(reinterpret_cast<const char*>(e + 2), e[1]) : std::string();
  }
};

// A block instance: handler and zeroed data, initialised as a new one.
struct Inst {
  T5FbHandler h;
  std::vector<uint8_t> data;
  explicit Inst(T5FbHandler handler, uint8_t* db) : h(handler), data(handler(3, db, nullptr, nullptr, nullptr) + 8, 0) {
    h(6, db, nullptr, data.data(), nullptr);
  }
  void run(uint8_t* db, const std::vector<uint16_t>& ops) { h(0, db, nullptr, data.data(), ops.data()); }
};

}  // namespace pfbapp
