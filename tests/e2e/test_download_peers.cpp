// Table download, upload and verify against the real controller with tools
// that misbehave: a ladder rewritten while the controller runs, two tools on
// two links at once, a download abandoned half-way (its time-out by the
// manual clock), uploads and verifies that ask for what is not there.
// After each: what the controller runs, its mode, and what a restart finds.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
using pclient::BUSY;
using pclient::REFUSED;
using Body = std::vector<uint8_t>;

constexpr int kSr = 127;          // system register n is word 127 + n
constexpr uint16_t kLadderError = 0x0100;
constexpr uint16_t kUserProgram = 0x0004;

// A ladder table that stamps `mark` into register word 100 and `early` into
// word 101, the second stamp far behind the first (past the first packet).
Body MarkLadder(int early, int mark) {
  std::string src = "MOVI R101 #" + std::to_string(early) + "\n";
  for (int i = 0; i < 40; ++i) src += "MOVI R102 #" + std::to_string(i) + "\n";
  src += "MOVI R100 #" + std::to_string(mark) + "\nEND\n";
  const LadderImage img = Ladder(src, true);
  return tables::LadderBody(img.tokens, img.features());
}

class DownloadPeersE2E : public ::testing::Test {
 protected:
  // Starts the controller on the manual clock, moved as fast as real time
  // (the test moves it further where a time-out is meant), and connects a
  // tool to the serial programming port, which asks for a packet time-out of
  // kHungMs.
  void start() {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->commLock(0), ACK);
  }
  void stop() {
    host_.reset();
    link_.reset();
    clock_.reset();
    panel_.reset();
  }
  // The first packet of a table download (command 4) and its answer.
  int beginDownload(pclient::Client& host, uint8_t type, const Body& extra = {}) {
    Body p{type};
    p.insert(p.end(), extra.begin(), extra.end());
    pclient::Answer a = host.request(4, p);
    return a.kind == pclient::Answer::Byte ? a.byte : -1;
  }
  int data(pclient::Client& host, const Body& bytes) {
    if (!host.sendData(bytes.data(), bytes.size())) return -1;
    pclient::Answer a = host.readAnswer();
    return a.kind == pclient::Answer::Byte ? a.byte : -1;
  }
  uint16_t reg(const std::vector<uint16_t>& regs, int word) { return regs.size() > size_t(word) ? regs[word] : 0xDEAD; }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  std::unique_ptr<PanelClockDriver> clock_;
};

// A ladder table rewritten while the controller runs: the controller stops
// before the old program is erased and never runs the half-written table
// (which stamped word 101 and then met the erased tokens, a ladder error);
// the new program runs whole, from its first scan, once the tool asks for
// run mode.
TEST_F(DownloadPeersE2E, LadderRewrittenInRunModeStopsCleanlyThenRunsTheNewProgramWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  tables::App app;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, MarkLadder(5, 1)}, {5, app.io}}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(panel_->registers(), 100) == 1; })) << "the old program runs";

  const Body next = MarkLadder(7, 2);
  ASSERT_GT(next.size(), 128u);
  ASSERT_EQ(beginDownload(*host_, 0), ACK);
  ASSERT_EQ(data(*host_, Body(next.begin(), next.begin() + 64)), ACK);
  // Passes go by with the table half-written (each snapshot ends one).
  std::vector<uint16_t> mid;
  for (int i = 0; i < 3; ++i) mid = panel_->registers();
  ASSERT_FALSE(mid.empty());
  EXPECT_NE(reg(mid, 101), 7) << "the half-written table ran";
  EXPECT_EQ(reg(mid, kSr + 5), 0) << "mode during the download";
  EXPECT_EQ(reg(mid, kSr + 4) & kLadderError, 0);
  for (size_t off = 64; off < next.size(); off += 64)
    ASSERT_EQ(data(*host_, Body(next.begin() + off, next.begin() + std::min(off + 64, next.size()))), ACK);
  ASSERT_EQ(data(*host_, {}), ACK);
  std::vector<uint16_t> loaded = panel_->registers();
  EXPECT_EQ(reg(loaded, 101), 5);
  EXPECT_EQ(reg(loaded, kSr + 4) & (kLadderError | kUserProgram), 0);

  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(panel_->registers(), 100) == 2; })) << "the new program runs";
  std::vector<uint16_t> after = panel_->registers();
  EXPECT_EQ(reg(after, 101), 7);
  EXPECT_EQ(reg(after, kSr + 4) & (kLadderError | kUserProgram), 0);
  EXPECT_EQ(host_->getMode(), 2);

  // The stored copy is the new program.
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(host_->verify(0, next), ACK);
}

// Two tools on two links (the serial programming port and the USB port): the
// one that holds the link finishes its table; the other is told the link is
// busy (96) for every request meanwhile, its bytes never reach the table, and
// it gets the link once the first tool's command has ended (or, under the
// comm lock, once the lock is released).
TEST_F(DownloadPeersE2E, ASecondToolIsBusyUntilTheFirstToolsTableIsWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::unique_ptr<pclient::Transport> usbLink;
  std::unique_ptr<pclient::Client> usb;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttyGS0"), &usbLink, &usb), "");

  const Body first = MarkLadder(3, 3), second = MarkLadder(4, 4);
  ASSERT_EQ(beginDownload(*host_, 0), ACK);
  ASSERT_EQ(data(*host_, Body(first.begin(), first.begin() + 64)), ACK);
  for (uint8_t command : {4, 5, 3}) {
    SCOPED_TRACE(int{command});
    pclient::Answer a = usb->request(command, {0});
    EXPECT_TRUE(a.is(BUSY)) << a.kind << " " << int{a.byte};
  }
  for (size_t off = 64; off < first.size(); off += 64)
    ASSERT_EQ(data(*host_, Body(first.begin() + off, first.begin() + std::min(off + 64, first.size()))), ACK);
  ASSERT_EQ(data(*host_, {}), ACK);
  EXPECT_EQ(host_->verify(0, first), ACK);

  // The comm lock keeps the link with the first tool between its commands.
  ASSERT_EQ(host_->commLock(1), ACK);
  EXPECT_TRUE(usb->request(5, {0}).is(BUSY));
  ASSERT_EQ(host_->commLock(0), ACK);

  ASSERT_EQ(usb->download(0, second), ACK) << usb->lastError();
  auto back = host_->upload(0);
  ASSERT_TRUE(back.has_value()) << host_->lastError();
  EXPECT_EQ(*back, second);
}

// A tool that stops half-way through a ladder download: nothing happens
// until the packet time-out has gone by on the controller's clock, the link
// stays with that tool meanwhile, and then the download is aborted (the
// application reported damaged). Another tool then loads a whole application,
// which runs and is what a restart finds.
TEST_F(DownloadPeersE2E, AnAbandonedDownloadEndsOnlyByTheClockAndTheNextToolLoadsWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  tables::App app;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, MarkLadder(5, 1)}, {5, app.io}}));
  std::unique_ptr<pclient::Transport> usbLink;
  std::unique_ptr<pclient::Client> usb;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttyGS0"), &usbLink, &usb), "");

  const Body next = MarkLadder(7, 2);
  ASSERT_EQ(beginDownload(*host_, 0), ACK);
  ASSERT_EQ(data(*host_, Body(next.begin(), next.begin() + 64)), ACK);
  // An answer of a later pass first: the packet's time-out is stamped
  // before the clock moves.
  EXPECT_TRUE(usb->request(1, {0}).is(BUSY));
  // The packet time-out the tool asked for (kHungMs) has not gone by: the
  // link stays with the tool.
  panel_->advanceClock(uint64_t{kHungMs / 2} * 1000000);
  EXPECT_TRUE(usb->request(1, {0}).is(BUSY));
  std::vector<uint16_t> held = panel_->registers();
  EXPECT_EQ(reg(held, kSr + 4) & kUserProgram, 0) << "aborted before the time-out";
  // Past it: aborted.
  panel_->advanceClock(uint64_t{kHungMs} * 1000000);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (reg(panel_->registers(), kSr + 4) & kUserProgram) != 0; }))
      << "aborted";
  // The half table is gone, not run: the ladder is the empty default.
  auto header = host_->upload(0, {1});
  ASSERT_TRUE(header.has_value()) << host_->lastError();
  EXPECT_EQ(*header, (Body{0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_NE(reg(panel_->registers(), 101), 7);

  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*usb, {{0, next}, {5, app.io}}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(panel_->registers(), 100) == 2; })) << "the new program runs";
  EXPECT_EQ(reg(panel_->registers(), kSr + 4) & (kUserProgram | kLadderError), 0);
  usb.reset();
  usbLink.reset();
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(host_->verify(0, next), ACK);
  EXPECT_EQ(host_->verify(5, app.io), ACK);
}

// Uploads and verifies that ask for what the controller does not hold are
// refused and change nothing; a verify says "equal" only for the table as
// stored, neither a part of it nor more.
TEST_F(DownloadPeersE2E, UploadsAndVerifiesOfWhatIsNotThereAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Body ladder = MarkLadder(1, 1);
  ASSERT_EQ(host_->download(0, ladder), ACK);
  const auto u32 = [](uint32_t v) { return Body{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  const auto cat = [](Body a, const Body& b) { a.insert(a.end(), b.begin(), b.end()); return a; };
  constexpr uint32_t kSlot = 262144, kStore = 64 * kSlot;
  struct Case {
    const char* what;
    uint8_t type;
    Body extra;
  };
  const Case refusedUploads[] = {
      {"no table", 1, {}},
      {"no table", 3, {}},
      {"past the types", 34, {}},
      {"past the types", 255, {}},
      {"bitmaps past the store", 9, cat(u32(kStore - 2), u32(4))},
      {"bitmaps from past the store", 9, cat(u32(kStore + kSlot), u32(0))},
      {"bitmaps without a count", 9, u32(0)},
  };
  for (const Case& c : refusedUploads) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.type));
    EXPECT_FALSE(host_->upload(c.type, c.extra).has_value());
  }
  // A count of 0 at the end of the store is an empty transfer.
  auto none = host_->upload(9, cat(u32(kStore), u32(0)));
  ASSERT_TRUE(none.has_value()) << host_->lastError();
  EXPECT_TRUE(none->empty());

  const Case refusedVerifies[] = {
      {"no table", 3, {}}, {"upload only", 17, {}}, {"past the types", 34, {}}, {"bitmap mid-slot", 9, u32(100)},
  };
  for (const Case& c : refusedVerifies) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.type));
    EXPECT_EQ(host_->verify(c.type, {1, 2}, c.extra), REFUSED);
  }
  EXPECT_EQ(host_->verify(0, ladder), ACK);
  EXPECT_EQ(host_->verify(0, Body(ladder.begin(), ladder.end() - 2)), REFUSED) << "a part of the table";
  EXPECT_EQ(host_->verify(0, cat(ladder, {0xFF, 0xFF})), REFUSED) << "more than the table";
  EXPECT_EQ(host_->verify(4, Body(128, 0)), REFUSED) << "past the area";
  auto back = host_->upload(0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ladder);
}

// A series under the comm lock is saved when the lock is released: a power
// cut in the middle of it (one table whole, the next half-way) finds the old
// application whole at the next start, running as it was.
TEST_F(DownloadPeersE2E, APowerCutInALockedSeriesFindsTheOldApplicationWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  tables::App app;
  const Body oldLadder = MarkLadder(5, 1), newLadder = MarkLadder(7, 2);
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, oldLadder}, {5, app.io}}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(panel_->registers(), 100) == 1; }));

  ASSERT_EQ(host_->commLock(1), ACK);
  ASSERT_EQ(host_->download(0, newLadder), ACK);
  ASSERT_EQ(beginDownload(*host_, 5), ACK);
  ASSERT_EQ(data(*host_, Body(app.io.begin(), app.io.begin() + 4)), ACK);
  stop();

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(host_->verify(0, oldLadder), ACK);
  EXPECT_EQ(host_->verify(5, app.io), ACK);
  // The old program runs (the new one had stamped 7 and 2 before the cut).
  std::vector<uint16_t> regs;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    regs = panel_->registers();
    return reg(regs, 101) == 5 && reg(regs, 100) == 1;
  })) << reg(regs, 101) << " " << reg(regs, 100) << " mode " << reg(regs, kSr + 5);
  EXPECT_EQ(reg(regs, kSr + 4) & (kUserProgram | kLadderError), 0);
}

// A force-table download (written in place into the register file, with no
// erase and no stop of the screens) that the tool abandons half-way: the
// controller keeps the force table it had whole, so the application passes
// its check at the next start (a half table under the old header failed it
// and the whole application was reset).
TEST_F(DownloadPeersE2E, AnAbandonedForceTableLeavesTheOldOneWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  tables::App app;
  const Body ladder = MarkLadder(5, 1);
  const Body force = {1, 0, 0, 0, 0x10, 0, 0x01, 0x00};
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, ladder}, {5, app.io}, {2, force}}));

  std::unique_ptr<pclient::Transport> usbLink;
  std::unique_ptr<pclient::Client> usb;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttyGS0"), &usbLink, &usb), "");
  ASSERT_EQ(beginDownload(*host_, 2), ACK);
  ASSERT_EQ(data(*host_, {2, 0, 0, 0}), ACK);
  // Another tool is told the link is busy: an answer of a later pass, so the
  // pass that took the packet has stamped its time-out before the clock moves.
  EXPECT_TRUE(usb->request(1, {0}).is(BUSY));
  panel_->advanceClock(uint64_t{2 * kHungMs} * 1000000);
  // The link is free again once the time-out has ended the download (until
  // then another tool is told it is busy).
  ASSERT_TRUE(PanelProcess::waitFor([&] { return usb->getMode() == 0; }));
  usb.reset();
  usbLink.reset();
  auto up = host_->upload(2);
  ASSERT_TRUE(up.has_value()) << host_->lastError();
  EXPECT_EQ(*up, force);

  // A power failure saves the registers; the next start checks the tables.
  host_.reset();
  link_.reset();
  ASSERT_EQ(::kill(panel_->pid(), 44), 0);
  ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(reg(panel_->registers(), kSr + 4) & kUserProgram, 0) << "the application was reset";
  EXPECT_EQ(host_->verify(0, ladder), ACK);
  EXPECT_EQ(host_->verify(2, force), ACK);

  // One past the table's 256 bytes: refused, and the old table stays.
  EXPECT_EQ(host_->download(2, tables::Pattern(257)), REFUSED);
  EXPECT_EQ(host_->verify(2, force), ACK);
}

}  // namespace
