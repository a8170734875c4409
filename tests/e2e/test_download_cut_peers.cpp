// The real `panel` cut off (SIGKILL: a crash, or a supply gone too fast for
// the power-fail service) around the end of a table download from the
// programming tool, then started again on the same root: what the tool was
// told is done is what the next start runs, and a cut before that leaves the
// last whole application.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
using pclient::REFUSED;
using Body = std::vector<uint8_t>;

// A ladder table that stamps `mark` into register word 100.
Body MarkLadder(int mark) {
  const LadderImage img = Ladder("MOVI R100 #" + std::to_string(mark) + "\nEND\n", true);
  return tables::LadderBody(img.tokens, img.features());
}

class DownloadCutE2E : public ::testing::Test {
 protected:
  void start() {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  // SIGKILL and the next start.
  void cutAndStart() {
    host_.reset();
    link_.reset();
    panel_->stop();
    panel_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  uint16_t word100() {
    const std::vector<uint16_t> r = panel_->registers();
    return r.size() > 100 ? r[100] : 0xDEAD;
  }
  // The program runs and stamps its mark.
  void expectRuns(int mark) {
    ASSERT_EQ(host_->setMode(2), ACK) << host_->lastError();
    EXPECT_TRUE(PanelProcess::waitFor([&] { return word100() == mark; })) << "word 100: " << word100();
  }

  DevRoot root_;
  tables::App app_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// Tables sent under the comm lock are saved when the lock is released: once
// the tool has the answer to the release, a cut loses nothing. (The answer
// went out before the save, and a cut right after it brought back the old
// program.)
TEST_F(DownloadCutE2E, ACutRightAfterTheLockReleaseIsAnsweredKeepsTheNewApplication) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(DownloadTables(
      *host_, {{0, MarkLadder(1)}, {5, app_.io}, {6, app_.net}, {2, app_.force}, {4, app_.security}}));
  const Body second = MarkLadder(2);
  ASSERT_EQ(host_->commLock(1), ACK) << host_->lastError();
  ASSERT_EQ(host_->download(0, second), ACK) << host_->lastError();
  ASSERT_EQ(host_->commLock(0), ACK) << host_->lastError();
  ASSERT_NO_FATAL_FAILURE(cutAndStart());
  EXPECT_EQ(host_->upload(0), second);
  EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0) << "no user-program fault";
  ASSERT_NO_FATAL_FAILURE(expectRuns(2));
}

// A save that the flash refuses (a folder where the new ladder file is to be
// written): the tool is told its tables were not stored, with and without
// the comm lock, and a cut then brings back the application on flash. Once
// the flash takes it, the same download is answered 160 and survives a cut.
// (Every such download was answered 160 and lost at the next cut.)
TEST_F(DownloadCutE2E, ADownloadTheFlashCannotStoreIsNotAnsweredAsStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(DownloadTables(
      *host_, {{0, MarkLadder(1)}, {5, app_.io}, {6, app_.net}, {2, app_.force}, {4, app_.security}}));
  root_.mkdirs("/mnt/cfg/ladder.pgm.new/x");
  EXPECT_EQ(host_->download(0, MarkLadder(2)), REFUSED);
  ASSERT_EQ(host_->commLock(1), ACK) << host_->lastError();
  EXPECT_EQ(host_->download(0, MarkLadder(3)), ACK) << "not saved before the release";
  EXPECT_EQ(host_->commLock(0), REFUSED);
  ASSERT_NO_FATAL_FAILURE(cutAndStart());
  EXPECT_EQ(host_->upload(0), MarkLadder(1));
  ASSERT_NO_FATAL_FAILURE(expectRuns(1));

  std::filesystem::remove_all(root_.host("/mnt/cfg/ladder.pgm.new"));
  ASSERT_EQ(host_->commLock(1), ACK) << host_->lastError();
  ASSERT_EQ(host_->download(0, MarkLadder(4)), ACK) << host_->lastError();
  ASSERT_EQ(host_->commLock(0), ACK) << host_->lastError();
  ASSERT_NO_FATAL_FAILURE(cutAndStart());
  EXPECT_EQ(host_->upload(0), MarkLadder(4));
  ASSERT_NO_FATAL_FAILURE(expectRuns(4));
}

}  // namespace
