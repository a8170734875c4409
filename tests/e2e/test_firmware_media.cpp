// Firmware updates from the card on the real `panel` process running an
// application: a copy that fails keeps the controller running as it was,
// with the old image and the card mounted nowhere but in its slot, and the
// update goes through once the copy can; the search of the card's UPDATE
// folder takes the newest firmware folder only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "support/devroot.h"
#include "support/flash_app.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kMode = 127 + 5, kFirmwareBits = 127 + 154;
constexpr uint16_t kNow = 0x100, kSearch = 0x200, kCopyFailed = 0x4000, kSearchPending = 0x8000;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

class FirmwareMediaE2E : public ::testing::Test {
 protected:
  // An application saved in run mode, the card in its slot.
  void start() {
    SeedFlashApplication(root_, tables::App{}, [](std::vector<uint16_t>& r) { r[kMode] = 2; });
    root_.mkdirs("/mnt/USB0");
    root_.insertCard();
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    ASSERT_EQ(read(kMode), 2);
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16(v)), ACK); }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  // Mount points that hold the card (the simulated device's mount table).
  std::vector<std::string> cardMounts() const {
    std::vector<std::string> out;
    std::string text = root_.exists("/sim/mounts") ? root_.readText("/sim/mounts") : "";
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.rfind("/dev/mmcblk0p1 ", 0) == 0) out.push_back(line.substr(15));
      at = end + 1;
    }
    return out;
  }
  bool rebooted() const {
    for (const std::string& l : root_.hostLog())
      if (l.rfind("reboot", 0) == 0) return true;
    return false;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// The new image cannot be put on the firmware volume (its temporary name is
// taken by a folder): the failure bit, the application still running in its
// mode, the old image, no restart, and the card no longer mounted for the
// update. Once the volume takes it, the same request installs the image.
TEST_F(FirmwareMediaE2E, AFailedCopyKeepsTheControllerAndTheUpdateGoesThroughLater) {
  root_.writeText("/mnt/firm/firmware", "old firmware");
  root_.mkdirs("/mnt/firm/firmware.new");
  ASSERT_NO_FATAL_FAILURE(start());
  root_.writeText("/mnt/USB0/vmt9ewc", "new firmware");
  write(kFirmwareBits, kNow);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(kFirmwareBits) & kCopyFailed) != 0; }))
      << read(kFirmwareBits);
  EXPECT_EQ(read(kMode), 2);
  EXPECT_TRUE(panel_->running());
  EXPECT_FALSE(rebooted());
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "old firmware");
  EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat")) << "nothing is saved for a restart";
  EXPECT_EQ(cardMounts(), std::vector<std::string>{"/mnt/USB0"}) << "the card stays mounted for the update";

  std::filesystem::remove_all(root_.host("/mnt/firm/firmware.new"));
  ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
  EXPECT_TRUE(rebooted());
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "new firmware");
  EXPECT_EQ(root_.readText("/mnt/cfg/saved.dat"), "Saved autoreg.dta");
}

// The UPDATE folder holds the running firmware's folder, two newer ones, a
// plain file with a newer name and a folder whose name is not a version:
// the newest folder's image is installed, and the register image saved for
// the restart no longer asks for a search.
TEST_F(FirmwareMediaE2E, TheSearchInstallsTheNewestFolderOnly) {
  for (const char* dir : {"V1550000", "V1551001", "V1551002", "V15x9999"}) {
    root_.mkdirs(std::string("/mnt/USB0/UPDATE/") + dir);
    root_.writeText(std::string("/mnt/USB0/UPDATE/") + dir + "/vmt9ewc", dir);
  }
  root_.writeText("/mnt/USB0/UPDATE/V1559999", "a file");
  ASSERT_NO_FATAL_FAILURE(start());
  write(kFirmwareBits, kSearch | kSearchPending);
  ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
  EXPECT_TRUE(rebooted());
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "V1551002");
  const std::vector<uint8_t> image = root_.readFile("/mnt/cfg/autoreg.dta");
  ASSERT_EQ(image.size(), 8u + PLC_REG_BYTES);
  const uint16_t bits = UTIL_GetWord(image.data() + 8 + 2 * kFirmwareBits);
  EXPECT_EQ(bits & (kNow | kSearch), 0);
  EXPECT_EQ(UTIL_GetWord(image.data() + 8 + 2 * kMode), 2) << "the mode the update found";
}

}  // namespace
