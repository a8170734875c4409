// The AS-i layer of the real `panel` as applications of other layouts
// replace each other: the workbench reads each master's profiles (object
// kind 30) after every download and start, and the mapping follows the
// application that runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_link.h"

namespace {

using t5link::Bytes;

// AS-i configuration of `masters` masters (their configured profiles hold
// the master's number) and inverted input bits {slave, BOOL index} of
// master 1: with no master answering, each reads 1.
std::function<t5img::Body(uint32_t)> Masters(uint16_t masters, const std::vector<std::pair<uint8_t, uint16_t>>& bits) {
  return [masters, bits](uint32_t) {
    t5img::Body b(8 + 192 * masters, 0);
    b[0] = 1;
    b[2] = static_cast<uint8_t>(masters);
    b[4] = static_cast<uint8_t>(bits.size());
    for (uint16_t m = 0; m < masters; ++m) std::fill_n(b.begin() + 8 + 192 * m, 128, static_cast<uint8_t>(m + 1));
    for (const auto& [slave, index] : bits) {
      // master 1, slave, kind 5 (inverted input), mask 1, BOOL, index
      t5img::Body d = {1, 0, slave, 5, 0x01, 0, 1, 0, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
      d.resize(16, 0);
      b.insert(b.end(), d.begin(), d.end());
    }
    return b;
  };
}

class AsiLayoutE2E : public IecWorkbenchE2E {
 protected:
  static t5img::App App(uint16_t masters, const std::vector<std::pair<uint8_t, uint16_t>>& bits) {
    t5img::App app;
    app.name = "Asi";
    for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
    if (masters) app.asi = Masters(masters, bits);
    return app;
  }
  void download(const t5img::App& app) {
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  }
  // Master m's 256 profile bytes as the workbench reads them; empty when
  // the request got no whole answer.
  Bytes profiles(uint16_t m) {
    if (!wb_.send(t5link::VmRequest(3, 2, t5link::Cat({{1, 30}, t5link::Be16(m)})))) return {};
    auto got = wb_.readFrame();
    if (!got || got->size() < 256) return {};
    return Bytes(got->end() - 256, got->end());
  }
  // What each of masters 1..4 reads: the master's number for a configured
  // one (its read-back half 0), 0xFF past the count.
  void expectMasters(uint16_t count) {
    for (uint16_t m = 1; m <= 4; ++m) {
      Bytes want(256, 0xFF);
      if (m <= count) {
        std::fill_n(want.begin(), 128, static_cast<uint8_t>(m));
        std::fill(want.begin() + 128, want.end(), 0);
      }
      EXPECT_EQ(profiles(m), want) << "master " << m << " of " << count;
    }
  }
};

// Two masters, then one, then none, then three, each downloaded over the
// one before while it runs: every download lays the table out for its own
// layout, and an input mapped only by an earlier application is left alone.
TEST_F(AsiLayoutE2E, EachDownloadLaysOutItsOwnMasters) {
  ASSERT_NO_FATAL_FAILURE(startWith(App(2, {{3, 4}, {5, 5}})));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 4, 8) == 1 && read(0, 5, 8) == 1; })) << panel_->output();
  expectMasters(2);

  const struct {
    uint16_t masters;
    std::vector<std::pair<uint8_t, uint16_t>> bits;
    bool bool4, bool5;  // mapped by this application
  } steps[] = {
      {1, {{3, 4}}, true, false},
      {0, {}, false, false},
      {3, {{63, 5}}, false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.masters << " masters");
    ASSERT_NO_FATAL_FAILURE(download(App(s.masters, s.bits)));
    ASSERT_NO_FATAL_FAILURE(openWorkbench());
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      return read(0, 4, 8) == (s.bool4 ? 1 : 0) && read(0, 5, 8) == (s.bool5 ? 1 : 0);
    })) << read(0, 4, 8) << " " << read(0, 5, 8);
    expectMasters(s.masters);
  }

  // Stopped, no application answers; started again, the layout and the
  // mapping come back.
  ASSERT_EQ(stop(), 0);
  for (uint16_t m : {1, 4}) EXPECT_EQ(profiles(m), Bytes()) << "master " << m;
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(0, 5), 8, {0}), pclient::ACK);
  ASSERT_EQ(start(6, "Asi"), 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(0, 5, 8) == 1; }));
  expectMasters(3);
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
