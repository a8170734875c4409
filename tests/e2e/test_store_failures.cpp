// Stores on internal flash that fail in the running `panel` process: a name
// that a folder holds ("<file>.tmp") makes the replacement of the file fail
// from outside, as a failing flash would. The failure reaches the host or
// the registers; the old file stays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint8_t REFUSED = 9;
constexpr uint32_t kPersStatusWord = 54278;
constexpr uint16_t kRegSaveFailed = 0x0001;
constexpr int kOptions = 164;                // system register
constexpr uint32_t kStoreRequest = 5686;     // its bit 6
constexpr uint16_t kBackupPresent = 0x0008;  // its bit 3

class StoreFailuresE2E : public ::testing::Test {
 protected:
  void start() {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  // Blocks or frees the replacement of a file of internal flash.
  void block(const char* file, bool on) {
    const std::string tmp = std::string(file) + ".tmp";
    if (on) root_.mkdirs(tmp);
    else ASSERT_EQ(::rmdir(root_.host(tmp).c_str()), 0);
  }
  // Asks for a register backup and waits until a screen pass took the request.
  uint16_t storeBackup() {
    EXPECT_EQ(host_->writeRegister(kStoreRequest, 1, {1}), ACK);
    uint16_t options = 0;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      options = panel_->sysReg(kOptions);
      return (options & 0x0040) == 0;
    }));
    return options;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A backup asked for through system register 164 that cannot be written
// shows no backup and the failed register save in the persistent status
// copy; once the flash takes it, the backup is stored.
TEST_F(StoreFailuresE2E, BackupRequestThatCannotBeStoredIsReported) {
  block("/mnt/cfg/bkpreg.dta", true);
  start();
  ASSERT_EQ(panel_->registers()[kPersStatusWord] & kRegSaveFailed, 0);
  EXPECT_EQ(storeBackup() & kBackupPresent, 0) << "no backup is shown that the flash does not hold";
  EXPECT_FALSE(root_.exists("/mnt/cfg/bkpreg.dta"));
  EXPECT_NE(panel_->registers()[kPersStatusWord] & kRegSaveFailed, 0);

  block("/mnt/cfg/bkpreg.dta", false);
  EXPECT_NE(storeBackup() & kBackupPresent, 0);
  EXPECT_TRUE(root_.exists("/mnt/cfg/bkpreg.dta"));
}

// An identity record whose file cannot be written is refused at the end of
// its download; the old identity stays in the file and in use.
TEST_F(StoreFailuresE2E, IdentityDownloadThatCannotBeStoredIsRefused) {
  start();
  std::vector<uint8_t> record(116, 0);
  const uint8_t first[6] = {0x02, 0x50, 0x4E, 0x11, 0x22, 0x33};
  std::copy(first, first + 6, record.begin());
  ASSERT_EQ(host_->download(19, record), ACK);
  const std::vector<uint8_t> stored = root_.readFile("/mnt/cfg/TINYIMGE.BIN");
  auto serial = [&] {
    std::vector<uint16_t> r = panel_->registers();
    return r.empty() ? 0u : static_cast<uint32_t>(r[127 + 35]) | static_cast<uint32_t>(r[127 + 36]) << 16;
  };
  const uint32_t shown = serial();
  ASSERT_NE(shown, 0u);

  block("/mnt/cfg/TINYIMGE.BIN", true);
  record[5] = 0x44;
  EXPECT_EQ(host_->download(19, record), REFUSED);
  EXPECT_EQ(root_.readFile("/mnt/cfg/TINYIMGE.BIN"), stored);
  EXPECT_EQ(serial(), shown) << "the new identity is not shown";

  block("/mnt/cfg/TINYIMGE.BIN", false);
  EXPECT_EQ(host_->download(19, record), ACK);
  EXPECT_NE(root_.readFile("/mnt/cfg/TINYIMGE.BIN"), stored);
  EXPECT_NE(serial(), shown);
}

}  // namespace
