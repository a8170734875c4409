// Fixture of the custom block tests: the library application, blocks called
// by their row's name in the custom block table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ieclib/blocks/t5_blocks.h"
#include "lib_fixture.h"

namespace pfb {

using Ops = std::vector<uint16_t>;

class PfbTest : public lib::LibTest {
 protected:
  // Handler of the row `name`.
  static T5FbHandler row(const char* name) {
    uint32_t id = 0;
    for (T5Blocks_GetFirstID(&id); T5Blocks_GetName(id); T5Blocks_GetNextID(&id))
      if (std::strcmp(T5Blocks_GetName(id), name) == 0) return T5Blocks_GetProc(id);
    ADD_FAILURE() << name << " is no row";
    return nullptr;
  }
  // Runs row `name` once without instance data.
  uint32_t fn(const char* name, Ops ops) {
    T5FbHandler h = row(name);
    return h ? h(0, pDB, nullptr, nullptr, ops.data()) : 0;
  }
  int16_t i16(uint32_t i) { return static_cast<int16_t>(v16(i)); }
  std::string bytes(uint32_t first) { return reinterpret_cast<const char*>(&v8(first)); }
  void text8(uint32_t first, const std::string& s) { std::memcpy(&v8(first), s.c_str(), s.size() + 1); }
};

}  // namespace pfb
