// The SoC blocks of the running `panel`, seen from outside through the
// simulated SoC: the SSP port the FPGA hangs on, the serial mode chain a
// ladder program switches, and the pixel pipeline whose registers make the
// picture (the register window is the file <root>/sim/soc.bin).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "sim/fpga_sim.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

uint32_t windowWord(const DevRoot& root, uint32_t offset) {
  std::vector<uint8_t> w = root.readFile("/sim/soc.bin");
  if (w.size() < offset + 4) return 0;
  return w[offset] | w[offset + 1] << 8 | w[offset + 2] << 16 | static_cast<uint32_t>(w[offset + 3]) << 24;
}

void setWindowWord(const DevRoot& root, uint32_t offset, uint32_t v) {
  int fd = ::open(root.host("/sim/soc.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  EXPECT_EQ(::pwrite(fd, b, 4, offset), 4);
  ::close(fd);
}

// Window offsets: clock control, pin control, pixel pipeline.
constexpr uint32_t CLK_SSP1 = 0x280A0, CLKSEQ = 0x281D0, DOUT2 = 0x720, DOE2 = 0xB20;
constexpr uint32_t PXP = 0x12000;

// The FPGA is reached over SSP1 set up register by register; a ladder
// program that opens port 3 with handshake 4 switches the transceiver select
// (bit 2 of chain 0), which the simulated chain latches.
TEST(SocE2E, SspPortAndSerialModeChain) {
  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  EXPECT_EQ(panel.sysReg(40), SIM_FPGA_VERSION) << "the FPGA version read at start-up";
  EXPECT_EQ(windowWord(root, CLK_SSP1) & 0x800001FFu, 1u) << "SSP1 clock ungated, divider 1";
  EXPECT_EQ(windowWord(root, CLKSEQ) & 0x10u, 0x10u) << "SSP1 from the crystal";
  EXPECT_EQ(windowWord(root, DOE2) & (1u << 15 | 1u << 5), 1u << 15 | 1u << 5) << "chip selects are outputs";
  EXPECT_EQ(windowWord(root, DOUT2) & (1u << 15 | 1u << 5), 1u << 15 | 1u << 5) << "and released";

  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &link, &host), "");
  // Port 3, 9,600 8N1, handshake 4 (RS-485), user 2.
  LadderImage img = Ladder("LD R0.0; OP 132; TOK 3; TOK 5; TOK 3; TOK 0x0204; OUT R11.0; END", true);
  tables::App app;
  ASSERT_NO_FATAL_FAILURE(
      DownloadTables(*host, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  ASSERT_EQ(host->writeRegister(1024, 16, {1, 0}), ACK);
  ASSERT_EQ(host->setMode(2), ACK);

  auto chain0 = [&] {
    std::string t = root.readText("/sim/ssp2_chains");
    return t.rfind("chain 0 = 0x", 0) == 0 ? std::stoul(t.substr(12, 4), nullptr, 16) : 0xFFFFFFFFul;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return chain0() != 0xFFFFFFFFul && (chain0() & 0x04) != 0; }))
      << root.readText("/sim/ssp2_chains");
  std::vector<uint8_t> images = root.readFile("/proc/Ssp2_Out_Data");
  ASSERT_EQ(images.size(), 12u);
  EXPECT_EQ(chain0(), static_cast<unsigned long>(images[0] | images[1] << 8)) << "the image went out whole";
}

// The picture is composed by the engine from its registers: the start values
// stand in the window, and an output size changed from outside lays the next
// page out 400 pixels wide, so only the first 96,000 pixels change.
TEST(SocE2E, PipelinePictureFollowsItsRegisters) {
  DevRoot root;
  std::vector<uint8_t> cal;
  for (uint32_t v : {800u, 480u, 0u, 0u, 800u, 480u})
    for (int b = 0; b < 4; ++b) cal.push_back(static_cast<uint8_t>(v >> (8 * b)));
  root.writeFile("/mnt/cfg/cal.dta", cal);
  constexpr uint16_t kRed = 0xF800, kBlue = 0x001F;
  screens::Program program;
  screens::Page one, two;
  one.index = 0;
  one.colour = kRed;
  one.objects = {screens::PageButton({100, 100, 299, 199}, 2)};
  two.index = 1;
  two.colour = kBlue;
  program.pages = {one, two};
  std::string file = root.path() + "/screen.bin";
  {
    std::vector<uint8_t> body = screens::Build(program);
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }

  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root.host("/sim/ttySP0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }));
  std::string out;
  ASSERT_EQ(E2E_Download(peer, "7", file, &out), 0) << out;
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(700, 400) == FB_Rgb(kRed); }));

  EXPECT_EQ(windowWord(root, PXP + 0x040), 0xFF000000u | 800u << 12 | 480u) << "output size";
  EXPECT_EQ(windowWord(root, PXP + 0x080), 100u << 8 | 60u) << "source size in 8-pixel blocks";
  EXPECT_EQ(windowWord(root, PXP + 0x1A0), 8u) << "overlay key: the page's value 1";
  EXPECT_EQ(windowWord(root, PXP + 0x1B0), 8u);
  EXPECT_EQ(windowWord(root, PXP + 0x220) & 0xFF49u, 0xFF49u) << "overlay 0: the RGB565 page with its key";
  EXPECT_EQ(windowWord(root, PXP + 0x020), windowWord(root, PXP + 0x050)) << "output and source are slot 0";

  setWindowWord(root, PXP + 0x040, 0xFF000000u | 400u << 12 | 240u);
  ASSERT_EQ(RunCommand({std::string(PANEL_BINARY_DIR) + "/tap", "-r", root.path(), "tap", "200", "150"}, &out), 0) << out;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel.sysReg(1) == 2 && FB_ShownAt(0, 50) == FB_Rgb(kBlue); }))
      << std::hex << FB_ShownAt(0, 50);
  EXPECT_EQ(FB_ShownAt(700, 400), FB_Rgb(kRed)) << std::hex << FB_ShownAt(700, 400);
}

}  // namespace
