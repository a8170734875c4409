// Video player: the player thread's steps run on the test's thread against a
// script player that logs its arguments and what it reads from the FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/cmd.h"
#include "core/run/reset.h"
#include "devices/video_player.h"
#include "support/devroot.h"

namespace {

// The script logs each argument before it opens the FIFO, so once the FIFO has a reader the
// argument lines are complete. The log lies beside the script, which puts it at
// /mnt/cfg/player.log under the test root. Opening fd 3 for both reading and writing neither waits
// for a writer nor sees end of file when one closes, so the loop lives until it reads a quit line.
const char* const kScript =
    "#!/bin/sh\n"
    "log=\"$(dirname \"$0\")/player.log\"\n"
    "fifo=\"\"\n"
    "for a in \"$@\"; do echo \"arg:$a\" >> \"$log\"; case \"$a\" in file=*) fifo=\"${a#file=}\";; esac; done\n"
    "exec 3<>\"$fifo\"\n"
    "while read -r line <&3; do echo \"cmd:$line\" >> \"$log\"; [ \"$line\" = quit ] && exit 0; done\n";

class VideoTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    root_.writeText("/mnt/cfg/mplayer", kScript);
    ::chmod(root_.host("/mnt/cfg/mplayer").c_str(), 0755);
    root_.writeText("/mnt/USB0/x y.mpg", "video");
    ::mkdir(root_.host("/mnt/USB1/clips").c_str(), 0755);
    root_.writeText("/mnt/USB1/clips/a.avi", "video");
    root_.writeText("/mnt/USB0/..more.mpg", "video");
    // This file exists outside the card directories, so refusing "A:/../cfg/mplayer.avi" in
    // FileNames cannot be put down to a missing file.
    root_.writeText("/mnt/cfg/mplayer.avi", "video");
    VideoPlayerOpen();
    v().state = VIDPS_STATE_PRESENT;
    v().fps = 25;
    v().x = 10;
    v().y = 20;
    v().width = 320;
    v().height = 240;
  }
  void TearDown() override {
    // Never leave a player behind.
    v().requests = 0;
    // With the play bit gone this poll ends a running player; it has to come before the base class
    // tears down.
    VideoPlayerPoll();
    PanelTest::TearDown();
  }
  VidpsControl& v() { return *VidpsConfig(); }
  // Reads the file afresh on each call. A missing file gives an empty list, and text after the
  // last newline is left out, so a line still being written is not returned.
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    std::string text = root_.exists("/mnt/cfg/player.log") ? root_.readText("/mnt/cfg/player.log") : "";
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }
  bool logged(const std::string& line) {
    for (const std::string& l : log())
      if (l == line) return true;
    return false;
  }
  int count(const std::string& line) {
    int n = 0;
    for (const std::string& l : log()) n += l == line;
    return n;
  }
  // Adds the play bit and keeps the others, so a scale request set beforehand is still there when
  // the poll runs.
  void play() {
    v().requests = v().requests | VIDPS_REQ_PLAY;
    VideoPlayerPoll();
  }
  void stop() {
    v().requests = v().requests & ~VIDPS_REQ_PLAY;
    VideoPlayerPoll();
  }
};

TEST_F(VideoTest, CameraCommandLineAndStop) {
  v().source = VIDPS_SOURCE_CAMERA;
  v().camera = 3;
  play();
  EXPECT_EQ(v().status & VIDPS_STAT_PLAYING, VIDPS_STAT_PLAYING);
  EXPECT_EQ(v().state & VIDPS_STATE_RUNNING, VIDPS_STATE_RUNNING);
  EXPECT_EQ(v().busy, 0);
  // The whole list is compared, so order and number of arguments count too. Camera 3 is expected
  // as /dev/video2, because the device numbers start at 0.
  std::vector<std::string> want = {"-slave", "-input", "file=" + root_.host("/dev/shm/mplayercnt"), "-really-quiet",
                                   "-geometry", "10:20", "-fps", "25", "tv://1", "-tv",
                                   "driver=v4l2:device=" + root_.host("/dev/video2") + ":width=320:height=240",
                                   "-nosound"};
  std::vector<std::string> args;
  for (const std::string& l : log())
    if (l.rfind("arg:", 0) == 0) args.push_back(l.substr(4));
  EXPECT_EQ(args, want);
  EXPECT_STREQ(v().fifoPath, "/dev/shm/mplayercnt");
  stop();
  EXPECT_TRUE(logged("cmd:quit"));
  EXPECT_EQ(v().status, 0);
  EXPECT_EQ(v().state & (VIDPS_STATE_RUNNING | VIDPS_STATE_STOPPED), VIDPS_STATE_STOPPED);
}

// The reset ends the player thread and the player it started, and clears the
// record, as a fresh process finds them.
TEST_F(VideoTest, ResetEndsThreadAndPlayer) {
  v().fileName = "A:/x y.mpg";
  // The player started here; then the thread, which finds the request taken.
  play();
  ASSERT_EQ(v().status & VIDPS_STAT_PLAYING, VIDPS_STAT_PLAYING);
  VideoPlayStreamInit();
  Panel_ResetState();
  // A non-blocking open for writing fails on a FIFO that nobody has open for reading, which makes
  // it a test for a living player that needs no process id.
  int fd = ::open(root_.host("/dev/shm/mplayercnt").c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_LT(fd, 0) << "a player still reads the FIFO";
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(v().state, 0u);
  EXPECT_EQ(v().status, 0);
  EXPECT_EQ(v().requests, 0u);
}

TEST_F(VideoTest, FrameRateOutsideItsRangePlaysAt30) {
  for (int16_t fps : {int16_t{0}, int16_t{31}}) {
    // The script appends to its log, so without emptying it the fixed indexes below would find the
    // arguments of the previous rate.
    root_.writeText("/mnt/cfg/player.log", "");
    v().fps = fps;
    v().state = VIDPS_STATE_PRESENT;
    v().fileName = "A:/x y.mpg";
    play();
    std::vector<std::string> l = log();
    ASSERT_GE(l.size(), 9u);
    // The arguments before it are -slave, -input, file=, -really-quiet, -geometry and 10:20, at
    // indexes 0 to 5, which puts -fps at 6 and its value at 7.
    EXPECT_EQ(l[6], "arg:-fps");
    EXPECT_EQ(l[7], "arg:30");
    stop();
  }
}

TEST_F(VideoTest, FileNames) {
  struct Case {
    const char* name;
    std::string path;  // empty: refused
    bool scale;
  } cases[] = {
      {"b:\\clips\\a.avi", "/mnt/USB1/clips/a.avi", false},
      {"  A:/x y.mpg", "/mnt/USB0/x y.mpg", true},
      {"clip.mpeg", "", false},
      {"A:/missing.mpg", "", false},
      {"A:/../cfg/mplayer.avi", "", false},  // outside the card
      {"b:\\clips\\..\\..\\USB0\\x y.mpg", "", false},
      {"A:/..more.mpg", "/mnt/USB0/..more.mpg", false},
      {nullptr, "", false},
  };
  for (const Case& c : cases) {
    root_.writeText("/mnt/cfg/player.log", "");
    v().state = VIDPS_STATE_PRESENT;
    // A bad-file bit left by the previous case would otherwise fail the next good name.
    v().status = 0;
    v().fileName = c.name;
    v().requests = c.scale ? VIDPS_REQ_SCALE : 0;
    play();
    // A null char pointer must not be streamed into the failure message.
    const char* shown = c.name ? c.name : "(null)";
    if (c.path.empty()) {
      EXPECT_EQ(v().status & VIDPS_STAT_BAD_FILE, VIDPS_STAT_BAD_FILE) << shown;
      EXPECT_TRUE(log().empty()) << shown;
    } else {
      EXPECT_EQ(v().status & (VIDPS_STAT_BAD_FILE | VIDPS_STAT_PLAYING), VIDPS_STAT_PLAYING) << shown;
      // The path must arrive as one argument, even with the space in "x y.mpg".
      EXPECT_TRUE(logged("arg:" + root_.host(c.path))) << shown;
      EXPECT_TRUE(logged(c.scale ? "arg:scale=320:240" : "arg:crop=320:240")) << shown;
    }
    stop();
  }
}

TEST_F(VideoTest, RefusedStarts) {
  // A command line over 200 bytes: nothing starts.
  std::string dir = "/mnt/USB0/" + std::string(120, 'd');
  ::mkdir(root_.host(dir).c_str(), 0755);
  root_.writeText(dir + "/v.mpg", "video");
  // Makes sure that the refusal below is not due to a missing file.
  ASSERT_TRUE(root_.exists(dir + "/v.mpg"));
  // Dropping the 9 characters of "/mnt/USB0" leaves the path on the card, giving a name of 2 + 121
  // + 6 = 129 characters. The string must outlive the polls, as fileName only points into it.
  std::string name = "A:" + dir.substr(9) + "/v.mpg";
  v().fileName = name.c_str();
  play();
  EXPECT_EQ(v().status & VIDPS_STAT_BAD_FILE, VIDPS_STAT_BAD_FILE);
  EXPECT_EQ(v().state & VIDPS_STATE_RUNNING, 0u);
  stop();
  for (int16_t camera : {int16_t{0}, int16_t{5}}) {
    v().source = VIDPS_SOURCE_CAMERA;
    v().camera = camera;
    play();
    EXPECT_EQ(v().status & VIDPS_STAT_BAD_CAMERA, VIDPS_STAT_BAD_CAMERA) << camera;
    stop();
  }
  // The log is not emptied in between, so this covers the long name and both camera numbers.
  EXPECT_TRUE(log().empty());
}

TEST_F(VideoTest, PauseTwiceSendsItTwice) {
  v().fileName = "A:/x y.mpg";
  play();
  int16_t before = v().status & VIDPS_STAT_PAUSED;
  v().requests = v().requests | VIDPS_REQ_PAUSE;
  VideoPlayerPoll();
  EXPECT_EQ(v().status & VIDPS_STAT_PAUSED, VIDPS_STAT_PAUSED);
  v().requests = v().requests & ~VIDPS_REQ_PAUSE;
  VideoPlayerPoll();
  EXPECT_EQ(v().status & VIDPS_STAT_PAUSED, before);
  stop();
  // Setting and clearing the request each send one pause. The quit follows them through the same
  // FIFO, so both are logged before the script ends.
  EXPECT_EQ(count("cmd:pause"), 2);
}

TEST_F(VideoTest, DownloadStopsTheRunningPlayer) {
  v().fileName = "A:/x y.mpg";
  play();
  ASSERT_EQ(v().status & VIDPS_STAT_PLAYING, VIDPS_STAT_PLAYING);
  // The flag is global and is put back so that later tests do not see a download.
  uint8_t was = Cmd_Downloading;
  Cmd_Downloading = 1;
  VideoPlayerPoll();
  Cmd_Downloading = was;
  EXPECT_TRUE(logged("cmd:quit"));
  EXPECT_EQ(v().requests, 0u);
  EXPECT_EQ(v().state & VIDPS_STATE_STOPPED, VIDPS_STATE_STOPPED);
  // A stop asked through VideoStop while a player runs ends it the same way.
  v().state = VIDPS_STATE_PRESENT;
  play();
  VideoStop();
  EXPECT_EQ(StopTheVideo, 1);
  VideoPlayerPoll();
  EXPECT_EQ(StopTheVideo, 0);
  // One quit came from the download and one from VideoStop, as both runs share the log.
  EXPECT_EQ(count("cmd:quit"), 2);
}

TEST_F(VideoTest, PlayerThatEndsByItselfIsReported) {
  v().fileName = "A:/x y.mpg";
  play();
  ASSERT_EQ(v().status & VIDPS_STAT_PLAYING, VIDPS_STAT_PLAYING);
  // Tell the player to quit behind the thread's back, and wait for its end.
  int fd = ::open(root_.host("/dev/shm/mplayercnt").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "quit\n", 5), 5);
  ::close(fd);
  while ((fd = ::open(root_.host("/dev/shm/mplayercnt").c_str(), O_WRONLY | O_NONBLOCK)) >= 0) ::close(fd);
  VideoPlayerPoll();
  EXPECT_EQ(v().status & VIDPS_STAT_PLAYING, 0);
  EXPECT_EQ(v().state & (VIDPS_STATE_RUNNING | VIDPS_STATE_STOPPED), VIDPS_STATE_STOPPED);
  // A play request left standing would ask for the ended video again at the next poll.
  EXPECT_EQ(v().requests, 0u);
}

// A player that holds its FIFO but stopped reading (the FIFO full) does not
// hold up the stop: the quit is not waited for, the player is ended and the
// video shows stopped.
TEST_F(VideoTest, StopNeverWaitsOnAPlayerThatStoppedReading) {
  // The exec keeps the process id and fd 3, so the process that was started is itself the one
  // holding the FIFO.
  root_.writeText("/mnt/cfg/mplayer",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do case \"$a\" in file=*) fifo=\"${a#file=}\";; esac; done\n"
                  "exec 3<>\"$fifo\"\n"
                  "exec sleep 3600\n");
  v().fileName = "A:/x y.mpg";
  play();
  ASSERT_EQ(v().status & VIDPS_STAT_PLAYING, VIDPS_STAT_PLAYING);
  const std::string fifo = root_.host("/dev/shm/mplayercnt");
  int fill = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fill, 0);
  char block[4096] = {};
  while (::write(fill, block, sizeof block) > 0) {
  }
  // Shows that the loop ended on a full FIFO and not on another error.
  ASSERT_EQ(errno, EAGAIN);
  std::promise<void> stopped;
  std::future<void> done = stopped.get_future();
  // The stop runs on its own thread so that a blocked write becomes a failed check after 30
  // seconds and not a hung test.
  std::thread stopper([&] {
    stop();
    stopped.set_value();
  });
  const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the stop waits on the full FIFO";
  if (!returned) {
    // Let the stuck write through so that the thread ends.
    int drain = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The sleeping player reads nothing, so the test empties the FIFO itself until the stop
    // returns.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      while (::read(drain, block, sizeof block) > 0) {
      }
    ::close(drain);
  }
  // Joining first means the record is read below only after the other thread has finished with it.
  stopper.join();
  ::close(fill);
  EXPECT_EQ(v().state & (VIDPS_STATE_RUNNING | VIDPS_STATE_STOPPED), VIDPS_STATE_STOPPED);
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // The sleep lasts an hour, so a FIFO without a reader means the player was ended and did not run
  // out.
  EXPECT_LT(fd, 0) << "the player still holds the FIFO";
  if (fd >= 0) ::close(fd);
}

}  // namespace
