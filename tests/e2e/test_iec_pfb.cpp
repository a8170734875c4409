// An IEC application calling the controller's own custom blocks, downloaded
// into the real `panel` process: PID settings and a scaled PID loop, a custom
// timer on the scan's counter and the alarm sequencer on the screen
// registers, read by IEC address and register.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

// A panel with the application downloaded, in run mode.
class PfbE2E : public ::testing::Test {
 protected:
  void startWith(const t5img::App& app) {
    OwnNetworkNamespace();  // the runtime opens its discovery socket
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::string peer = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }, 10));
    ASSERT_EQ(pclient::Connect(peer, &link_, &client_), "");
    client_->setTimeout(10000);
    const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
    std::vector<uint8_t> net(34, 0);
    net[6] = 0x40;
    ASSERT_EQ(client_->commLock(1), ACK);
    ASSERT_EQ(client_->download(0, ladder), ACK) << client_->lastError();
    ASSERT_EQ(client_->download(5, io), ACK);
    ASSERT_EQ(client_->download(6, net), ACK);
    ASSERT_EQ(client_->commLock(0), ACK);
    ASSERT_EQ(client_->setMode(2), ACK);
  }
  int64_t read(uint32_t area, uint32_t index, uint8_t bits) {
    auto got = client_->readRegister(t5img::VarLoc(area, index), bits);
    if (!got) return INT64_MIN;
    int64_t v = 0;
    for (size_t i = 0; i < got->size() && i < 8; ++i) v |= int64_t{(*got)[i]} << (8 * i);
    if (bits == 16) v = static_cast<int16_t>(v);
    if (bits == 32) v = static_cast<int32_t>(v);
    return v;
  }
  std::string text(uint32_t index) {
    auto got = client_->readRegister(t5img::VarLoc(4, index), 64);
    if (!got) return "<refused>";
    std::string s(got->begin(), got->end());
    return s.substr(0, s.find('\0'));
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

TEST_F(PfbE2E, ControllerBlocksRunInTheDownloadedApplication) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 48;
  // SETPID settings (INT 1..10): sample 10, gain 400 (out of range), limits.
  app.init16 = {{1, 10}, {4, 400}, {5, 3}, {6, 2}, {8, 1000}, {9, static_cast<uint16_t>(-1000)},
                {40, 10},                   // TON100MS preset: 1 s
                {32, 0x0100}, {35, 0x0100}};  // alarms 2 and 5
  app.init32 = {{1, std::bit_cast<uint32_t>(20.0f)}, {2, std::bit_cast<uint32_t>(12.34f)},
                {3, std::bit_cast<uint32_t>(0.1f)}, {5, 100}, {6, 10}};
  app.init8 = {{8, 1}};
  app.classes = {{1, "PID_IND_R"}, {2, "TON100MS"}};
  app.instances = {{1}, {2}};
  app.customFunctions = {"SETPID", "ALARM"};
  app.programs = {{{286, 1, 15, 10, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4,  // SETPID: 15 inputs and the last operand
                    287, 1, 9, 10, 16, 1, 2, 5, 6, 7, 3, 4,                     // PID_IND_R
                    287, 2, 4, 8, 40, 9, 41,                                     // TON100MS
                    286, 2, 7, 30, 10, 10, 11, 12, 13, 5, 6,                     // ALARM
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  // The PID block is INT 10..25: PV / SCALE in word 13.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, 23, 16) == 123; }, 30)) << read(1, 23, 16);
  EXPECT_EQ(read(1, 10, 16), 10) << "sample";
  EXPECT_EQ(read(1, 13, 16), 0) << "gain 400 stored as 0";
  EXPECT_EQ(read(1, 18, 16), -1000);
  // The timer's Q follows ET reaching its preset of 10 x 100 ms.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 9, 8) == 1; }, 30)) << read(1, 41, 16);
  EXPECT_EQ(read(1, 41, 16), 10);
  // The alarm sequencer shows alarm 2's screen through system register 1.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, 30, 16) & 0x8000; }, 30));
  auto sr1 = client_->readRegister(3072, 16);
  ASSERT_TRUE(sr1.has_value());
  EXPECT_EQ((*sr1)[0] | (*sr1)[1] << 8, 102);
}

}  // namespace
