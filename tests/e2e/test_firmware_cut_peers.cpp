// A firmware update from the card on the real `panel` process, watched on
// the firmware volume as it goes: a cut at any moment (the process stopped
// there, then killed) leaves a whole image under the image's name.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/flash_app.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint32_t kMode = 127 + 5, kFirmwareBits = 127 + 154;
constexpr uint16_t kNow = 0x100;

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// The volume holds the running image and many other files, which the update
// removes before the new image takes the name. At no moment is the image's
// name without a whole image behind it: the old one until the new one
// replaces it. (The old image was removed with the other files, and a cut
// before the rename left the volume with no image at all.)
TEST(FirmwareCutE2E, TheImageNameNeverGoesWithoutAWholeImage) {
  DevRoot root;
  SeedFlashApplication(root, tables::App{}, [](std::vector<uint16_t>& r) { r[kMode] = 2; });
  root.writeText("/mnt/firm/firmware", "old firmware");
  for (int i = 0; i < 3000; ++i) root.writeText("/mnt/firm/old" + std::to_string(i), "x");
  root.writeText("/mnt/USB0/vmt9ewc", "new firmware");
  root.insertCard();
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &link, &host), "");
  ASSERT_EQ(host->writeRegister(1024 + 16 * kFirmwareBits, 16, le16(kNow)), pclient::ACK) << host->lastError();

  // Looks at the volume as fast as it can until the update has restarted
  // the controller; a look that finds the name gone stops the process there.
  const std::string image = root.host("/mnt/firm/firmware");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kHungMs / 1000);
  bool gone = false, restarted = false;
  for (long looks = 0; !gone && !restarted && std::chrono::steady_clock::now() < end; ++looks) {
    if (::access(image.c_str(), F_OK) != 0) {
      ::kill(panel.pid(), SIGSTOP);
      gone = ::access(image.c_str(), F_OK) != 0;
      if (!gone) ::kill(panel.pid(), SIGCONT);
    }
    if (looks % 1000 == 0) restarted = !panel.running();
  }
  ASSERT_FALSE(gone) << "a cut here leaves the volume without an image";
  ASSERT_TRUE(restarted) << panel.output();
  EXPECT_EQ(root.readText("/mnt/firm/firmware"), "new firmware");
  EXPECT_FALSE(root.exists("/mnt/firm/old0"));
}

}  // namespace
