// The video window on the real `panel` process with players that misbehave.
// The player is a script at the player's path that records its process id
// and then behaves as the file "mode" beside it says; the command register
// starts and stops it, the status register shows what the player thread
// reports. The player thread keeps host time, so the tests wait on what it
// reports (status) and check what it left behind once it reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

constexpr uint16_t kCommandWord = 3000, kStatusWord = 3002, kUserScreenWord = 127 + 1;
constexpr int kPlaying = 0x01, kPaused = 0x02, kBadFile = 0x20;

const char* const kPlayer =
    "#!/bin/sh\n"
    "dir=\"$(dirname \"$0\")\"\n"
    "for a in \"$@\"; do case \"$a\" in file=*) fifo=\"${a#file=}\";; esac; done\n"
    "echo $$ >> \"$dir/pids\"\n"
    "case \"$(cat \"$dir/mode\")\" in\n"
    // Never opens its FIFO: it is busy with something else.
    "never) exec sleep 600;;\n"
    // Takes the quit, lets go of the FIFO, but does not end.
    "linger) exec 3<>\"$fifo\"\n"
    "  while read -r line <&3; do [ \"$line\" = quit ] && break; done\n"
    "  exec 3<&-; exec sleep 600;;\n"
    // Reads its FIFO but ignores the quit.
    "deaf) exec 3<>\"$fifo\"; while read -r line <&3; do :; done;;\n"
    // A wrapper whose own child reads the FIFO and ignores the quit.
    "wrapper) sh -c 'echo $$ >> \"$1/pids\"; exec 3<>\"$2\"; while read -r l <&3; do :; done' sh \"$dir\" \"$fifo\"\n"
    "  ;;\n"
    // Plays until it takes the quit or its video ends (an "eof" line).
    "play) exec 3<>\"$fifo\"\n"
    "  while read -r line <&3; do case \"$line\" in quit|eof) exit 0;; esac; done;;\n"
    // Cannot play the file (empty, cut short): fails before it listens.
    "fail) exit 1;;\n"
    "esac\n";

std::string tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

// A process that still exists, reaped or not (a zombie counts).
bool processExists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

class VideoPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.insertCard();
    root_.writeText("/mnt/USB0/clip.avi", "video");
    root_.mkdirs("/mnt/cfg");
    root_.writeText("/mnt/cfg/mplayer", kPlayer);
    ::chmod(root_.host("/mnt/cfg/mplayer").c_str(), 0755);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(peer_.c_str(), F_OK) == 0; }));

    const screens::StringTable strings = screens::Strings({{"A:/clip.avi"}});
    screens::Def video(33, 0x0001, {100, 100, 420, 340});
    video.u8(44, 1).u16(60, 25).u32(48, 1024 + 16 * kStatusWord).u32(64, 1024 + 16 * kCommandWord)
        .u32(68, strings.offsets[0]);
    screens::Program program;
    screens::Page page, other;
    page.objects = {video};
    other.index = 1;
    program.pages = {page, other};
    const std::string file = root_.path() + "/screen.bin", texts = root_.path() + "/strings.bin";
    writeFile(file, screens::Build(program));
    writeFile(texts, strings.body);
    std::string out;
    ASSERT_EQ(E2E_Download(peer_, "7", file, &out), 0) << out;
    ASSERT_EQ(E2E_Download(peer_, "8", texts, &out), 0) << out;
  }
  void TearDown() override {
    // No player may outlive the test, whatever the controller left.
    panel_.reset();
    for (pid_t pid : pids())
      if (processExists(pid)) ::kill(pid, SIGKILL);
  }
  bool fifoHeld() {
    int fd = ::open(root_.host("/dev/shm/mplayercnt").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  static void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void pclient(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool("pclient"), "--timeout", std::to_string(kHungMs), peer_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(RunCommand(argv, &out), 0) << out;
  }
  void command(uint8_t value) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X00", value);
    pclient({"write", std::to_string(1024 + 16 * kCommandWord), "16", hex});
  }
  long word(uint16_t w) {
    std::string o;
    if (RunCommand({tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "read",
                    std::to_string(1024 + 16 * w), "16"},
                   &o) != 0 ||
        o.size() < 4)
      return -1;
    return std::stol(o.substr(2, 2), nullptr, 16) << 8 | std::stol(o.substr(0, 2), nullptr, 16);
  }
  long status() { return word(kStatusWord); }
  void showPage(uint16_t page) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X%02X", page & 0xFF, page >> 8);
    pclient({"write", std::to_string(1024 + 16 * kUserScreenWord), "16", hex});
  }
  // A line into the player's FIFO, as the player's own input.
  bool tellPlayer(const char* line) {
    int fd = ::open(root_.host("/dev/shm/mplayercnt").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool ok = ::write(fd, line, std::strlen(line)) == static_cast<ssize_t>(std::strlen(line));
    ::close(fd);
    return ok;
  }
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    if (!root_.exists("/mnt/cfg/pids")) return out;
    std::istringstream in(root_.readText("/mnt/cfg/pids"));
    for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
  }
  // Plays until the player thread has taken the request: a listening player
  // shows as playing; one that never listens is waited out through a pause
  // toggle, which the thread carries out only once it is no longer busy.
  void playAndSettle(bool listens, size_t players) {
    command(1);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return pids().size() == players; })) << "the player did not start";
    if (listens) {
      ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == kPlaying; })) << status();
    } else {
      command(3);
      ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == kPaused; })) << status();
    }
  }
  void stopAndSettle() {
    command(0);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == 0; })) << status();
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

// Whatever the player does with the quit, once the window reports the stop
// no player holds the FIFO, every player process ends (ended outright where
// needed, and reaped: a zombie still shows), and the next play starts anew.
TEST_F(VideoPeersE2E, AStopLeavesNoPlayerBehind) {
  struct Case {
    const char* mode;
    bool listens;
    size_t processes;  // per player started
  } cases[] = {{"never", false, 1}, {"linger", true, 1}, {"deaf", true, 1}, {"wrapper", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    root_.writeText("/mnt/cfg/mode", c.mode);
    const size_t before = pids().size();
    for (size_t round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      playAndSettle(c.listens, before + round * c.processes);
      stopAndSettle();
      if (HasFatalFailure()) return;
      EXPECT_FALSE(fifoHeld()) << "a player still reads the FIFO";
      for (pid_t pid : pids())
        EXPECT_TRUE(PanelProcess::waitFor([&] { return !processExists(pid); })) << "player " << pid << " left behind";
    }
  }
}

// A player that ends by itself, before it listened (a file it cannot play)
// or while it plays (the video's end), is reported as stopped: the command
// register goes back to 0 (the window turns black), a failed player shows
// "file not valid"; the next play starts a player again.
TEST_F(VideoPeersE2E, APlayerThatEndsIsReportedAsStopped) {
  root_.writeText("/mnt/cfg/mode", "fail");
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    command(1);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return pids().size() == round; })) << "the player did not start";
    EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == kBadFile && word(kCommandWord) == 0; }))
        << status() << " " << word(kCommandWord);
  }

  root_.writeText("/mnt/cfg/mode", "play");
  command(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == kPlaying; })) << status();
  ASSERT_TRUE(tellPlayer("eof\n"));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 0 && word(kCommandWord) == 0; }))
      << status() << " " << word(kCommandWord);
  EXPECT_FALSE(fifoHeld());
}

// Another page opened while the video plays ends the player; back on the
// video page the window is stopped, and plays again on request.
TEST_F(VideoPeersE2E, APageChangeEndsThePlayer) {
  root_.writeText("/mnt/cfg/mode", "play");
  command(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == kPlaying; })) << status();
  ASSERT_EQ(pids().size(), 1u);
  const pid_t player = pids()[0];
  showPage(2);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return !processExists(player); })) << "the player still runs";
  EXPECT_FALSE(fifoHeld());
  showPage(1);
  EXPECT_EQ(word(kCommandWord), 0);
  EXPECT_EQ(status(), 0);
  command(1);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == kPlaying && pids().size() == 2; })) << status();
  stopAndSettle();
}

}  // namespace
