// Firmware updates from the card on the real `panel` process running an
// application: a copy that fails keeps the controller running as it was,
// with the old image and the card mounted nowhere but in its slot, and the
// update goes through once the copy can; the search of the card's UPDATE
// folder takes the newest firmware folder only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
  // Puts a stick in that /sys/block lists before the card (the order is the
  // file system's: the names are tried until one comes first); its name.
  std::string stickListedFirst() const {
    root_.insertCard();
    for (char c = 'a'; c <= 'z'; ++c) {
      const std::string name = std::string("sd") + c;
      root_.mkdirs("/sys/block/" + name);
      root_.put("/dev/" + name + "1", "");
      for (const auto& e : std::filesystem::directory_iterator(root_.host("/sys/block"))) {
        const std::string listed = e.path().filename().string();
        if (listed == name) return name;
        if (listed.find("mmcblk") != std::string::npos) break;
      }
      ::unlink(root_.host("/dev/" + name + "1").c_str());
      ::rmdir(root_.host("/sys/block/" + name).c_str());
    }
    return "";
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

// The power goes while the new image is copied: the firmware volume holds a
// whole image at the next start (the old one, or the new one had the copy
// been finished), and the update asked for again installs the new image and
// leaves nothing else behind.
TEST_F(FirmwareMediaE2E, APowerCutDuringTheCopyLeavesAWholeFirmware) {
  root_.writeText("/mnt/firm/firmware", "old firmware");
  const std::string image(48u << 20, 'N');
  root_.writeText("/mnt/USB0/vmt9ewc", image);
  ASSERT_NO_FATAL_FAILURE(start());
  write(kFirmwareBits, kNow);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.exists("/mnt/firm/firmware.new") || !panel_->running(); }));
  panel_->stop();
  const std::string cut = root_.readText("/mnt/firm/firmware");
  EXPECT_TRUE(cut == "old firmware" || cut == image) << cut.size() << " bytes";

  host_.reset();
  link_.reset();
  panel_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  write(kFirmwareBits, kNow);
  ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
  EXPECT_TRUE(root_.readText("/mnt/firm/firmware") == image);
  EXPECT_FALSE(root_.exists("/mnt/firm/firmware.new"));
}

// Card and stick both in, the stick listed first, each with an image: the
// update from the card installs the card's image, whichever way it is asked
// for (the card's root, or its UPDATE folder).
class FirmwareStickFirstE2E : public FirmwareMediaE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(FirmwareStickFirstE2E, TheUpdateCopiesTheCardsImage) {
  const bool search = GetParam();
  ASSERT_NE(stickListedFirst(), "") << "no stick name listed before the card";
  const std::string image = search ? "/UPDATE/V9999000/vmt9ewc" : "/vmt9ewc";
  root_.mkdirs("/mnt/USB0/UPDATE/V9999000");
  root_.mkdirs("/mnt/USB1/UPDATE/V9999000");
  root_.writeText("/mnt/USB0" + image, "the card's image");
  root_.writeText("/mnt/USB1" + image, "the stick's image");
  ASSERT_NO_FATAL_FAILURE(start());
  write(kFirmwareBits, search ? kSearch | kSearchPending : kNow);
  ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
  EXPECT_TRUE(rebooted());
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "the card's image");
}

INSTANTIATE_TEST_SUITE_P(CardRootAndUpdateFolder, FirmwareStickFirstE2E, ::testing::Bool());

// A search that finds nothing to load (the newest folder's image empty or
// missing, or that folder no newer than the running 1550 build 0) clears
// 0x8000 and changes nothing: no failure bit, the mode kept, no restart.
struct NothingToLoad {
  const char* name;
  const char* folder;
  const char* image;  // null: no image file
};

class FirmwareNothingToLoadE2E : public FirmwareMediaE2E, public ::testing::WithParamInterface<NothingToLoad> {};

TEST_P(FirmwareNothingToLoadE2E, TheSearchClearsItsBitOnly) {
  const NothingToLoad& c = GetParam();
  root_.writeText("/mnt/firm/firmware", "old firmware");
  root_.mkdirs(std::string("/mnt/USB0/UPDATE/") + c.folder);
  if (c.image) root_.writeText(std::string("/mnt/USB0/UPDATE/") + c.folder + "/vmt9ewc", c.image);
  ASSERT_NO_FATAL_FAILURE(start());
  write(kFirmwareBits, kSearch | kSearchPending);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(kFirmwareBits) & kSearchPending) == 0; }))
      << read(kFirmwareBits);
  EXPECT_EQ(read(kFirmwareBits) & kCopyFailed, 0);
  EXPECT_EQ(read(kMode), 2);
  EXPECT_TRUE(panel_->running());
  EXPECT_FALSE(rebooted());
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "old firmware");
}

INSTANTIATE_TEST_SUITE_P(Cases, FirmwareNothingToLoadE2E,
                         ::testing::Values(NothingToLoad{"EmptyImage", "V1559999", ""},
                                           NothingToLoad{"NoImage", "V1560000", nullptr},
                                           NothingToLoad{"NotNewer", "V1550000", "same firmware"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
