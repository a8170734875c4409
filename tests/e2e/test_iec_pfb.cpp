// An IEC application calling the controller's own custom blocks, downloaded
// into the real `panel` process: PID settings and a scaled PID loop, a custom
// timer on the scan's counter and the alarm sequencer on the screen
// registers, read by IEC address and register; the modem's answer block on
// a Hayes modem board (tools/modemsim on the option board's port).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/modem_tool.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/tool_host.h"

namespace {

class PfbE2E : public IecPanelE2E {};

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

// A ring count is held to what the block takes: a negative one reaches the
// modem as 0, never as its low byte (-5 would answer after 251 rings).
TEST(PfbModemE2E, AutoAnswerHoldsANegativeRingCountToZero) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  DevRoot root;
  ::mkdir(root.host("/sim").c_str(), 0755);
  ::mkdir(root.host("/sim/io").c_str(), 0755);
  ::mkdir(root.host("/sim/modem").c_str(), 0755);
  root.writeText("/sim/io/slot1", "id = 0x700F\n");  // the Hayes modem board
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.init8 = {{1, 1}};
  // OPENCOMM port 2, 9600 baud, no parity, 8 data bits, 1 stop bit, no
  // handshake, protocol 2 with the modem lines; RINGS -5.
  app.init32 = {{1, 2}, {2, 9600}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 2}, {8, 2}, {9, 0xFFFFFFFBu}};
  app.customFunctions = {"OPENCOMM", "MODEMAUTOANSWER"};
  app.programs = {{{286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2,  // OPENCOMM(BOOL 1, DINT 1..8) -> BOOL 2
                    286, 2, 3, 2, 1, 9, 1,                   // MODEMAUTOANSWER(BOOL 2, DINT 1, DINT 9, INT 1)
                    68}}};
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  ModemTool tool(root, "hayes");
  ASSERT_TRUE(tool.started());
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  ASSERT_NO_FATAL_FAILURE(
      DownloadTablesAndRun(*client, {{0, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))}}));
  auto logged = [&](const std::string& command) {
    std::ifstream f(root.host("/sim/modem/log"));
    std::string line;
    while (std::getline(f, line))
      if (line == command) return true;
    return false;
  };
  EXPECT_TRUE(PanelProcess::waitFor([&] { return logged("ATS0=000"); }, 30)) << panel.output();
  EXPECT_FALSE(logged("ATS0=251"));
}

}  // namespace
