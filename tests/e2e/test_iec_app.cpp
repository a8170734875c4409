// An IEC application carried by the ladder program, downloaded into the real
// `panel` process: its variables are read by IEC address with exactly the
// image's initial values, and in run mode the bound registers follow them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/tool_host.h"

namespace {

constexpr uint32_t kSR5 = 3136;

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

TEST(IecAppE2E, DownloadedApplicationIsReadAndBound) {
  OwnNetworkNamespace();  // the runtime opens its discovery socket
  t5img::App app;
  app.alloc[t5img::A16] = app.decl[t5img::A16] = 8;
  app.init[t5img::A16] = 5;
  app.init16 = {{1, 1111}, {2, 2222}, {3, 3333}, {4, 4444}, {6, 6666}};
  app.init8 = {{1, 1}};
  app.map = {{"Speed", 11, 1}, {"Out", 11, 2}};
  std::map<uint32_t, uint32_t> slots = {
      {t5img::SlotOf(2560), t5img::VarLoc(1, 2)},  // word output
      {t5img::SlotOf(1280), t5img::VarLoc(0, 1)},  // bit output
      {t5img::SlotOf(kSR5), t5img::VarLoc(1, 7)},  // system register 5
  };
  std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings(slots));

  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root.host("/sim/ttySP0");
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectPort(peer, &link, &client), "");
  pclient::Client& host = *client;
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(host, ladder));
  EXPECT_TRUE(root.exists("/mnt/cfg/t5.cod"));

  const struct { uint32_t index; uint16_t value; } values[] = {
      {1, 1111}, {2, 2222}, {3, 3333}, {4, 4444}, {5, 0}, {6, 0} /* not initialised */};
  for (const auto& v : values) {
    auto got = host.readRegister(t5img::VarLoc(1, v.index), 16);
    ASSERT_TRUE(got.has_value()) << v.index << ": " << host.lastError();
    EXPECT_EQ(*got, le16(v.value)) << v.index;
  }
  EXPECT_FALSE(host.readRegister(t5img::VarLoc(1, 8), 16).has_value());
  EXPECT_EQ(host.lastError(), "read refused: 15");

  // Run mode: outputs show their variables; the variable bound to system
  // register 5 follows it.
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] {
        auto out = host.readRegister(2560, 16);
        return out && *out == le16(2222);
      }));
  auto bitOut = host.readRegister(1280, 1);
  ASSERT_TRUE(bitOut.has_value());
  EXPECT_EQ((*bitOut)[0] & 1, 1);
  auto sr = host.readRegister(t5img::VarLoc(1, 7), 16);
  ASSERT_TRUE(sr.has_value());
  EXPECT_EQ(*sr, le16(2));
}

// Output registers start from the application's variables, whatever they
// held before: initial values at a start, retained values after idle -> run;
// the variables never take the old register contents.
TEST(IecAppE2E, OutputsStartFromTheVariablesNotFromTheOldRegisters) {
  OwnNetworkNamespace();  // the runtime opens its discovery socket
  t5img::App app;
  app.init16 = {{2, 7}};  // INT 2 = 7; BOOL 1 and the retained INT 5 start at 0
  app.hasRetain = true;
  app.retain.count[t5img::A16] = 1;
  app.retain.first[t5img::A16] = 5;
  app.retain.crc = 0x4F555453;
  constexpr uint32_t kWord = 2560, kRetained = 2576, kBit = 1280;
  std::map<uint32_t, uint32_t> slots = {{t5img::SlotOf(kWord), t5img::VarLoc(1, 2)},
                                        {t5img::SlotOf(kRetained), t5img::VarLoc(1, 5)},
                                        {t5img::SlotOf(kBit), t5img::VarLoc(0, 1)}};
  std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings(slots));

  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root.host("/sim/ttySP0");
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectPort(peer, &link, &client), "");
  pclient::Client& host = *client;
  auto value = [&](uint32_t address, uint8_t bits = 16) -> int {
    auto got = host.readRegister(address, bits);
    if (!got || got->empty()) return -1;
    if (bits == 1) return (*got)[0] & 1;
    return got->size() < 2 ? (*got)[0] : (*got)[0] | (*got)[1] << 8;
  };
  // Old contents of the outputs.
  auto preset = [&](uint16_t word, uint16_t retained) {
    ASSERT_EQ(host.writeRegister(kWord, 16, le16(word)), pclient::ACK);
    ASSERT_EQ(host.writeRegister(kRetained, 16, le16(retained)), pclient::ACK);
    ASSERT_EQ(host.writeRegister(kBit, 1, {1}), pclient::ACK);
    ASSERT_EQ(value(kWord), word);
    ASSERT_EQ(value(kBit, 1), 1);
  };
  ASSERT_NO_FATAL_FAILURE(preset(5000, 5001));
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(host, ladder));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return value(kWord) == 7; })) << value(kWord);
  EXPECT_EQ(value(t5img::VarLoc(1, 2)), 7);
  EXPECT_EQ(value(kRetained), 0);
  EXPECT_EQ(value(t5img::VarLoc(1, 5)), 0);
  EXPECT_EQ(value(kBit, 1), 0);
  EXPECT_EQ(value(t5img::VarLoc(0, 1), 8), 0);

  // A retained value, then idle with the outputs overwritten, then run.
  ASSERT_EQ(host.writeRegister(t5img::VarLoc(1, 5), 16, le16(1234)), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return value(kRetained) == 1234; })) << value(kRetained);
  ASSERT_EQ(host.setMode(0), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(preset(6000, 9999));
  ASSERT_EQ(host.setMode(2), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return value(kWord) == 7 && value(kRetained) == 1234; }))
      << value(kWord) << " " << value(kRetained);
  EXPECT_EQ(value(t5img::VarLoc(1, 2)), 7);
  EXPECT_EQ(value(t5img::VarLoc(1, 5)), 1234);
  EXPECT_EQ(value(kBit, 1), 0);
  EXPECT_EQ(value(t5img::VarLoc(0, 1), 8), 0);
}

// The program runs once per scan in run mode: its output-bound counter climbs,
// a division by zero continues, and an unknown opcode reached at 2251 stops
// the application while the controller goes on answering.
TEST(IecAppE2E, ProgramRunsEveryScanUntilItsCodeFails) {
  OwnNetworkNamespace();  // the runtime opens its discovery socket
  t5img::App app;
  app.alloc[t5img::A16] = app.decl[t5img::A16] = app.init[t5img::A16] = 8;
  app.init16 = {{2, 2222}, {3, 1}, {4, 100}, {6, 2250}};
  app.programs = {{{355, 2, 2, 3,    // Out := Out + 1
                    353, 4, 4, 5,    // division by zero: 32767, goes on
                    361, 1, 2, 6,    // bool 1 := Out > 2250
                    66, 1, 2,        // not yet: jump over the next word
                    15,              // unknown opcode
                    68}}};
  std::map<uint32_t, uint32_t> slots = {{t5img::SlotOf(2560), t5img::VarLoc(1, 2)}};
  std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings(slots));

  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root.host("/sim/ttySP0");
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectPort(peer, &link, &client), "");
  pclient::Client& host = *client;
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(host, ladder));

  auto value = [&](uint32_t address) -> int {
    auto got = host.readRegister(address, 16);
    return got ? (*got)[0] | (*got)[1] << 8 : -1;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return value(2560) == 2251; }, 30)) << value(2560);
  EXPECT_EQ(value(t5img::VarLoc(1, 4)), 32767);
  // Stopped: the output keeps its last value while the controller answers.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(value(2560), 2251);
  EXPECT_EQ(value(t5img::VarLoc(1, 2)), 2251);
}

// An application whose database passes what the controller holds: the
// runtime refuses it, the controller says why, reports the user-program
// fault and stays in mode 0 (nothing would run); a new program clears it.
class IecRefusedE2E : public IecPanelE2E {};

TEST_F(IecRefusedE2E, AnApplicationTheRuntimeRefusesLeavesTheControllerStopped) {
  t5img::App app;
  app.heap = 0x7FFFFFF0;
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  pclient::Client& host = *client_;
  EXPECT_EQ(host.getMode(), 0);
  EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0x0004) << "user-program fault";
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    const std::string out = panel_->output();
    return out.find("the IEC application was not started (code 1): its database passes what the controller holds") !=
               std::string::npos &&
           out.find("mode 2 refused") != std::string::npos;
  })) << panel_->output();

  // A program the runtime takes runs.
  t5img::App fits;
  fits.init16 = {{2, 7}};
  std::map<uint32_t, uint32_t> slots = {{t5img::SlotOf(2560), t5img::VarLoc(1, 2)}};
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(host, t5img::AppBlock(t5img::Image(fits), t5img::Bindings(slots))));
  EXPECT_EQ(host.getMode(), 2);
  EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    auto out = host.readRegister(2560, 16);
    return out && *out == le16(7);
  }));
}

}  // namespace
