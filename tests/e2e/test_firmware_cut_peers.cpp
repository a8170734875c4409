// A firmware update from the card on the real `panel` process, watched on
// the firmware volume as it goes: a cut at any moment leaves a whole image
// under the image's name.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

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
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, root.host("/mnt/firm").c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  ASSERT_EQ(host->writeRegister(1024 + 16 * kFirmwareBits, 16, le16(kNow)), pclient::ACK) << host->lastError();

  // The volume's name changes as they happen, until the update has
  // restarted the controller: the image's name may only be replaced by the
  // rename of the new image, never deleted or moved away before it.
  panel.waitExit(kHungSeconds);
  const bool restarted = !panel.running();
  bool gone = false, replaced = false;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len && std::string(e->name) == "firmware") {
        if (e->mask & IN_MOVED_TO) replaced = true;
        if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) && !replaced) gone = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_TRUE(replaced) << "the new image takes the name by a rename";
  ASSERT_FALSE(gone) << "a cut here leaves the volume without an image";
  ASSERT_TRUE(restarted) << panel.output();
  EXPECT_EQ(root.readText("/mnt/firm/firmware"), "new firmware");
  EXPECT_FALSE(root.exists("/mnt/firm/old0"));
}

}  // namespace
