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

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"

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

}  // namespace
