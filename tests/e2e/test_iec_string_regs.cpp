// IEC STRING variables of the real `panel` read and written by IEC address
// over the programming port (up to 31 bytes a request) and read back by the
// workbench's VM request server: capacities 1, 31, 254 and 255 holding
// texts of 0, 1, 31, 254 and 255 characters.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_image.h"
#include "support/t5_link.h"

namespace {

using t5link::Be16;
using t5link::Bytes;
using t5link::VmRequest;

// Strings 1..5 by capacity (string 5 starts empty).
constexpr uint16_t kCap31 = 1, kCap1 = 2, kCap254 = 3, kCap255 = 4, kEmpty = 5;

class IecStringRegsE2E : public IecWorkbenchE2E {
 protected:
  void SetUp() override {
    t5img::App app;
    app.name = "Strings";
    app.strMax = {31, 1, 254, 255, 255};
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 6;
    app.initStr = {{kCap31, std::string(31, 'a')},
                   {kCap1, "b"},
                   {kCap254, std::string(254, 'c')},
                   {kCap255, std::string(255, 'd')}};
    app.init16 = {{2, 0}, {3, 1}};
    app.programs = {{{355, 2, 2, 3, 68}}};
    ASSERT_NO_FATAL_FAILURE(startWith(app));
    ASSERT_NO_FATAL_FAILURE(openWorkbench());
  }
  // The bytes of a register read of `bits`, nothing when refused.
  std::optional<Bytes> regs(uint16_t index, uint8_t bits) {
    auto got = client_->readRegister(t5img::VarLoc(4, index), bits);
    if (!got) return std::nullopt;
    return Bytes(got->begin(), got->end());
  }
  // The STRING through the VM request server (kind 14): its current length
  // and characters, "<refused>" when refused.
  std::string value(uint16_t index) {
    if (!wb_.send(VmRequest(3, 2, t5link::Cat({{1, 14}, Be16(index)})))) return "<no link>";
    auto a = wb_.readFrame();
    // "T5", length, 1, tag, status, data length (2), count, kind, index (2), lock, length, text
    if (!a || a->size() < 15 || (*a)[6] != 0) return "<refused>";
    size_t n = (*a)[14];
    if (a->size() < 15 + n + 1) return "<short>";
    return std::string(a->begin() + 15, a->begin() + 15 + static_cast<long>(n));
  }
};

// Reads of 8 to 248 bits give the text's first bytes, zeros past its
// capacity; a 31-character STRING comes back whole in one read.
TEST_F(IecStringRegsE2E, ReadsGiveTheTextUpToTheRequestOrTheCapacity) {
  struct Case {
    uint16_t index;
    uint8_t bits;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {kCap31, 248, Bytes(31, 'a')},
      {kCap31, 8, Bytes(1, 'a')},
      {kEmpty, 8, Bytes(1, 0)},
      {kEmpty, 248, Bytes(31, 0)},
      {kCap1, 248, t5link::Cat({{'b'}, Bytes(30, 0)})},
      {kCap254, 248, Bytes(31, 'c')},
      {kCap255, 248, Bytes(31, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "string " << c.index << ", " << int{c.bits} << " bits");
    EXPECT_EQ(regs(c.index, c.bits), c.want) << panel_->output();
    // The same over the controller-network link.
    auto got = tcpHost_->readRegister(t5img::VarLoc(4, c.index), c.bits);
    ASSERT_TRUE(got) << tcpHost_->lastError();
    EXPECT_EQ(Bytes(got->begin(), got->end()), c.want);
  }
  EXPECT_EQ(value(kCap254), std::string(254, 'c'));
  EXPECT_EQ(value(kCap255), std::string(255, 'd'));
  EXPECT_EQ(value(kEmpty), "");
}

// Writes store the text up to its NUL; a write longer than the capacity
// leaves the value.
TEST_F(IecStringRegsE2E, WritesStoreTheTextWithinTheCapacity) {
  const Bytes z31(31, 'z');
  EXPECT_EQ(client_->writeRegister(t5img::VarLoc(4, kCap31), 248, z31), pclient::ACK);
  EXPECT_EQ(value(kCap31), std::string(31, 'z'));
  EXPECT_EQ(regs(kCap31, 248), z31);
  EXPECT_EQ(client_->writeRegister(t5img::VarLoc(4, kCap31), 24, {'x', 'y', 0}), pclient::ACK);
  EXPECT_EQ(value(kCap31), "xy");

  EXPECT_EQ(client_->writeRegister(t5img::VarLoc(4, kCap1), 8, {'Q'}), pclient::ACK);
  EXPECT_EQ(value(kCap1), "Q");
  // Acknowledged like every write, but not stored.
  EXPECT_EQ(client_->writeRegister(t5img::VarLoc(4, kCap1), 16, {'R', 'S'}), pclient::ACK);
  EXPECT_EQ(value(kCap1), "Q");
  EXPECT_EQ(client_->writeRegister(t5img::VarLoc(4, kCap1), 8, {0}), pclient::ACK);
  EXPECT_EQ(value(kCap1), "");

  // A long STRING takes a short text: its length shrinks to it.
  for (uint16_t index : {kCap254, kCap255}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(client_->writeRegister(t5img::VarLoc(4, index), 248, z31), pclient::ACK);
    EXPECT_EQ(value(index), std::string(31, 'z'));
    EXPECT_EQ(client_->writeRegister(t5img::VarLoc(4, index), 8, {0}), pclient::ACK);
    EXPECT_EQ(value(index), "");
  }
}

}  // namespace
