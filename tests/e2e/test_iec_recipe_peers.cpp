// The IEC recipe blocks and the recipe, variable-map, status-information and
// device functions in a downloaded application of the real `panel`, at their
// edges: requests that outlive the application that made them, names and
// references that name nothing, arguments out of range, calls every cycle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/recipes.h"
#include "support/t5_image.h"
#include "support/tool_host.h"

namespace {

constexpr uint16_t kProd = 3000, kFlour = 3010;

class IecRecipePeersE2E : public IecPanelE2E {
 protected:
  // LOADRCPBYINDEX: EN BOOL 1, RECIPE DINT 1, INDEX DINT 2, STATUS DINT 4,
  // DONE BOOL 3, called once per opening of a gate. Recipe 0 is "MIX.CSV" on the USB stick, one ingredient.
  void start(bool card) {
    if (card) root_.insertCard();
    t5img::App app;
    app.name = "Rcp";
    app.classes = {{1, "LOADRCPBYINDEX"}};
    app.instances = {{1}};
    // The block is called once each time the test opens the gate (BOOL 5).
    app.programs = {{{66, 5, 22,                    // gate closed: skip the call and the closing
                      287, 1, 5, 1, 1, 2, 4, 3,     // LOADRCPBYINDEX
                      44, 5, 6,                     // gate := FALSE (BOOL 6)
                      68}}};
    OwnNetworkNamespace();
    const std::vector<uint8_t> block = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    panel_ = std::make_unique<PanelProcess>(root_, PanelProcess::Options{});
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    using namespace recipes;
    const Body table = Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(kProd), false,
                                     {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""}}}});
    std::vector<uint8_t> net(34, 0);
    net[6] = 0x40;
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*client_, {{0, block}, {5, kNoIo}, {6, net}, {25, table}}));
  }
  bool put(uint32_t area, uint32_t index, int32_t v) {
    const uint8_t bits = area == 0 ? 8 : 32;
    std::vector<uint8_t> b;
    for (int i = 0; i < bits / 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return client_->writeRegister(t5img::VarLoc(area, index), bits, b) == pclient::ACK;
  }
  void set(uint32_t area, uint32_t index, int32_t v) { ASSERT_TRUE(put(area, index, v)); }
  // One call of the block: the gate opened, then closed by the program.
  bool called() { return put(0, 5, 1) && PanelProcess::waitFor([&] { return read(0, 5, 8) == 0; }, 30); }
  void pulse() { ASSERT_TRUE(called()) << "the program stopped"; }
  int16_t status() { return static_cast<int16_t>(read(2, 4, 32)); }
  uint16_t reg(uint32_t word) {
    auto v = client_->readRegister(recipes::Addr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
};

// A load made by a block that is then no longer called (its gate) is still
// in the recipe area's capture when the controller goes idle and runs the
// application anew: the new application's block starts its own load, and
// the result it reports is that load's.
TEST_F(IecRecipePeersE2E, ANewApplicationsBlockStartsAfterTheOldOnesRequest) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  root_.writeText("/mnt/USB0/MIX.CSV", "Name,Flour\r\nP1,100\r\nP2,200\r\nP3,300\r\n");
  ASSERT_NO_FATAL_FAILURE(pulse());
  ASSERT_EQ(status(), -4);
  set(2, 2, 2);
  set(0, 1, 1);
  ASSERT_NO_FATAL_FAILURE(pulse());
  EXPECT_EQ(status(), -2);
  // The media side carries it out; no call of the block takes the result.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kFlour) == 200; }, 30)) << reg(kFlour);
  EXPECT_EQ(status(), -2);

  ASSERT_EQ(client_->setMode(0), pclient::ACK);
  ASSERT_EQ(client_->setMode(2), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return client_->getMode() == 2 && read(2, 4, 32) == 0; }, 30));
  set(2, 2, 3);
  ASSERT_NO_FATAL_FAILURE(pulse());
  ASSERT_EQ(status(), -4);
  set(0, 1, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return called() && status() != -2 && status() != -4;
  }, 30)) << status();
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(reg(kFlour), 300);
}


}  // namespace
