// On-line changes of an IEC application whose variables are bound to
// registers and retained, in the real `panel`: the workbench changes the
// code over TCP 1100 while the programming tool drives the bound input
// registers and reads the outputs; then stops, hot and warm starts and a
// power-down (kill) of the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_link.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kAddInt = 355, kMoveInt = 371, kMoveBool = 44, kReturn = 68;
// Registers (bit addresses) and the variables bound to them.
constexpr uint32_t kCountOut = 2560, kWordIn = 2048, kRetainedOut = 2576, kBitIn = 1024, kBitOut = 1280;
constexpr uint16_t kCount = 2, kStep = 3, kIn = 4, kCopy = 5, kKept = 6;  // INT
constexpr uint16_t kBoolIn = 2, kBoolCopy = 3;                           // BOOL

// INT 2 counts by INT 3; INT 5 := INT 4 (a word input); BOOL 3 := BOOL 2
// (bit input to bit output); INT 6 retained. Each change adds one INT
// (8 + k, starting at 100 + k); `crc` is the retained layout's.
t5img::App Bound(int added, uint32_t crc = 0x424F554E) {
  t5img::App app;
  app.name = "Bound";
  app.alloc[t5img::A16] = app.init[t5img::A16] = 16;
  app.decl[t5img::A16] = 8 + added;
  app.init16 = {{kStep, 1}};
  for (int k = 1; k <= added; ++k)
    app.init16.push_back({static_cast<uint16_t>(8 + k), static_cast<uint16_t>(100 + k)});
  app.hasRetain = true;
  app.retain.count[t5img::A16] = 1;
  app.retain.first[t5img::A16] = kKept;
  app.retain.crc = crc;
  app.programs = {{{kAddInt, kCount, kCount, kStep, kMoveInt, kCopy, kIn, kMoveBool, kBoolCopy, kBoolIn, kReturn}}};
  return app;
}

class IecChangeBoundE2E : public IecWorkbenchE2E {
 protected:
  void SetUp() override {
    bindings_ = {{t5img::SlotOf(kCountOut), t5img::VarLoc(1, kCount)},
                 {t5img::SlotOf(kWordIn), t5img::VarLoc(1, kIn)},
                 {t5img::SlotOf(kRetainedOut), t5img::VarLoc(1, kKept)},
                 {t5img::SlotOf(kBitIn), t5img::VarLoc(0, kBoolIn)},
                 {t5img::SlotOf(kBitOut), t5img::VarLoc(0, kBoolCopy)}};
  }
  // A register as the programming tool reads it; -1 when refused.
  int reg(uint32_t address, uint8_t bits = 16) {
    auto got = client_->readRegister(address, bits);
    if (!got || got->empty()) return -1;
    if (bits == 1) return (*got)[0] & 1;
    return got->size() < 2 ? (*got)[0] : (*got)[0] | (*got)[1] << 8;
  }
  int setReg(uint32_t address, uint16_t v) {
    return client_->writeRegister(address, 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  // Every binding moves values both ways: the counter reaches its output
  // register, a word input and a bit input reach the program and its copy
  // of the bit reaches the bit output, the retained INT its output.
  void expectBound(uint16_t word, uint8_t bit, int kept, const char* when) {
    SCOPED_TRACE(when);
    // Read between two reads of the counter, its register lies between them
    // (16 bits, counted from the first).
    auto follows = [&] {
      const auto before = static_cast<uint16_t>(read(1, kCount, 16));
      const auto r = static_cast<uint16_t>(reg(kCountOut));
      const auto after = static_cast<uint16_t>(read(1, kCount, 16));
      return after != before && static_cast<uint16_t>(r - before) <= static_cast<uint16_t>(after - before);
    };
    EXPECT_TRUE(PanelProcess::waitFor(follows)) << "the counter's register follows it: " << reg(kCountOut);
    ASSERT_EQ(setReg(kWordIn, word), ACK);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return read(1, kCopy, 16) == word; })) << read(1, kCopy, 16);
    ASSERT_EQ(client_->writeRegister(kBitIn, 1, {bit}), ACK);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(kBitOut, 1) == bit; })) << reg(kBitOut, 1);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return reg(kRetainedOut) == kept; })) << reg(kRetainedOut);
    EXPECT_EQ(read(1, kKept, 16), kept);
  }
};

// Changes that add variables keep every binding working and the retained
// value; a change of the retained layout is refused (28) and changes
// nothing; a stop and hot start, a stop and warm start, and a power-down
// bind the same registers again, the retained value kept throughout.
TEST_F(IecChangeBoundE2E, BindingsAndRetainedValuesLastThroughChangesRestartsAndAPowerDown) {
  ASSERT_NO_FATAL_FAILURE(startWith(Bound(0)));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_EQ(setInt(kKept, 1234), ACK);
  ASSERT_NO_FATAL_FAILURE(expectBound(321, 1, 1234, "as downloaded"));

  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(change("Bound", t5img::Image(Bound(k))), 0) << panel_->output();
    EXPECT_EQ(read(1, static_cast<uint32_t>(8 + k), 16), 100 + k) << "the new INT starts from its initial value";
    ASSERT_EQ(client_->setMode(2), ACK);  // ends on-line programming
    ASSERT_NO_FATAL_FAILURE(expectBound(static_cast<uint16_t>(400 + k), k % 2 ? 0 : 1, 1234, "after a change"));
  }
  ASSERT_EQ(setInt(kKept, 2345), ACK);
  ASSERT_NO_FATAL_FAILURE(expectBound(500, 1, 2345, "the retained INT written after the changes"));

  EXPECT_EQ(change("Bound", t5img::Image(Bound(4, 0x4F544852))), 28) << "another retained layout";
  EXPECT_EQ(read(1, 12, 16), 0) << "nothing of the refused change";
  ASSERT_NO_FATAL_FAILURE(expectBound(501, 0, 2345, "after the refused change"));

  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(7, "Bound"), 0) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(expectBound(502, 1, 2345, "after a hot start"));
  EXPECT_EQ(read(1, 11, 16), 103) << "the changed code resumed";

  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(6, "Bound"), 0) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(expectBound(503, 0, 2345, "after a warm start"));
  EXPECT_EQ(read(1, 11, 16), 103) << "the changed code started";

  // A power-down: the retained value of the last stop comes back with the
  // application the ladder program carries, bound as before.
  ASSERT_EQ(setInt(kKept, 3456), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kRetainedOut) == 3456; }));
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_NO_FATAL_FAILURE(expectBound(504, 1, 2345, "after a power-down"));
}

}  // namespace
