// Video player. The player runs as a child process started by fork and exec
// of an argument vector (no shell, so a file name with blanks stays one
// argument) and is reaped with waitpid. A player is taken to be alive while
// its FIFO can be opened for writing without blocking (that succeeds only
// while a reader holds it). Pause and quit are written into the FIFO without
// blocking: a player that left or stopped reading never holds up the thread.
#include "devices/video_player.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"

VidpsControl vidps_Cntrl;
volatile uint8_t StopTheVideo;

namespace {

VidpsHooks g_hooks;

bool downloading() { return g_hooks.downloading && g_hooks.downloading(); }

const char* const kPlayer = "/mnt/cfg/mplayer";
const char* const kFifo = "/dev/shm/mplayercnt";
const char kPauseCmd[] = "pause\n";
const char kQuitCmd[] = "quit\n";
constexpr int kStartTries = 500, kStartPauseMs = 10;
constexpr int kQuitTries = 5000, kQuitPauseUs = 100;
constexpr int kPollMs = 100, kIdleMs = 5;
constexpr int kMinName = 4, kMaxName = 512, kMaxLeading = 50;
constexpr int kDefaultFps = 30, kMaxFps = 30, kCameras = 4;

uint32_t control;      // request bits carried out: play, pause
uint8_t VideoPlaying;  // a player was seen listening on the FIFO
pid_t g_player = -1;   // the player's process, until reaped
bool g_threadStarted;
pthread_t g_thread;
std::atomic<bool> g_threadQuit{false};  // asks the player thread to end (reset)

void pauseMs(int ms) {
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void pauseUs(int us) {
  struct timespec ts = {0, static_cast<long>(us) * 1000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool fifoHasReader() {
  int fd = PLAT_Open(kFifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  PLAT_Close(fd);
  return true;
}

int g_playerStatus;    // wait status of the last player reaped

void reap() {
  if (g_player > 0 && ::waitpid(g_player, &g_playerStatus, WNOHANG) != 0) g_player = -1;
}

// Ends a player that is still there outright, with whatever it started in
// its process group, and reaps it.
void endPlayer() {
  if (g_player <= 0) return;
  ::kill(-g_player, SIGKILL);
  ::kill(g_player, SIGKILL);
  while (::waitpid(g_player, nullptr, 0) < 0 && errno == EINTR) {
  }
  g_player = -1;
}

// Writes one command line into the FIFO without blocking: false when no
// player reads it (gone, or its FIFO full). A reader that leaves during the
// write gives EPIPE; the SIGPIPE it raises is held on this thread and taken
// back, so that it never ends the process.
bool sendCommand(const char* text, size_t len) {
  int fd = PLAT_Open(kFifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const bool ok = PLAT_WriteAll(fd, text, len);
  const int err = errno;
  if (!ok && err == EPIPE && !wasPending) {
    const struct timespec none = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  PLAT_Close(fd);
  return ok;
}

// The player's file path under /mnt/USB0/ (or /mnt/USB1/), or "" when the
// name is not a valid file name.
std::string mediaPath(const char* name) {
  if (name == nullptr) return "";
  size_t len = strnlen(name, kMaxName + 1);
  if (len < kMinName || len > kMaxName || name[len - 4] != '.') return "";
  std::string path = "/mnt/USB0/";
  const char* p = name;
  for (int i = 0; i < kMaxLeading && *p && static_cast<unsigned char>(*p) < '!'; ++i) ++p;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    if (p[0] == 'B' || p[0] == 'b') path = "/mnt/USB1/";
    p += 2;
  }
  if (*p == '/' || *p == '\\') ++p;
  const size_t start = path.size();
  for (; *p && !(p[0] == ' ' && p[1] == ' ') && path.size() < VIDPS_CMDLINE_MAX; ++p)
    path += *p == '\\' ? '/' : *p;
  // A ".." step would lead the player out of the card.
  for (size_t at = start; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0) return "";
    at = end + 1;
  }
  return path;
}

// Builds the player's arguments; false (and a status bit) when nothing may start.
bool buildCommand(std::vector<std::string>* args) {
  VidpsControl& v = vidps_Cntrl;
  int fps = v.fps >= 1 && v.fps <= kMaxFps ? v.fps : kDefaultFps;
  char text[VIDPS_CMDLINE_MAX];
  int n = std::snprintf(text, sizeof text,
                        "%s -slave -input file=%s -really-quiet -geometry %ld:%ld -fps %ld ", kPlayer, kFifo,
                        static_cast<long>(v.x), static_cast<long>(v.y), static_cast<long>(fps));
  char geometry[48], rate[16], size[48];
  std::snprintf(geometry, sizeof geometry, "%ld:%ld", static_cast<long>(v.x), static_cast<long>(v.y));
  std::snprintf(rate, sizeof rate, "%d", fps);
  *args = {PLAT_Path(kPlayer), "-slave", "-input", "file=" + PLAT_Path(kFifo), "-really-quiet", "-geometry",
           geometry, "-fps", rate};
  std::string tail;
  if (v.source == VIDPS_SOURCE_CAMERA) {
    if (v.camera <= 0 || v.camera > kCameras) {
      v.status = static_cast<int16_t>(v.status | VIDPS_STAT_BAD_CAMERA);
      return false;
    }
    v.status = static_cast<int16_t>(v.status & ~VIDPS_STAT_BAD_CAMERA);
    std::string device = "/dev/video" + std::to_string(v.camera - 1);
    std::snprintf(size, sizeof size, ":width=%ld:height=%ld", static_cast<long>(v.width), static_cast<long>(v.height));
    tail = "tv://1 -tv driver=v4l2:device=" + device + size + " -nosound ";
    args->insert(args->end(), {"tv://1", "-tv", "driver=v4l2:device=" + PLAT_Path(device) + size, "-nosound"});
  } else {
    std::string path = mediaPath(v.fileName);
    int fd = path.empty() ? -1 : PLAT_Open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      v.status = static_cast<int16_t>(v.status | VIDPS_STAT_BAD_FILE);
      return false;
    }
    ::close(fd);
    v.status = static_cast<int16_t>(v.status & ~VIDPS_STAT_BAD_FILE);
    std::snprintf(size, sizeof size, "%s=%ld:%ld", (v.requests & VIDPS_REQ_SCALE) ? "scale" : "crop",
                  static_cast<long>(v.width), static_cast<long>(v.height));
    tail = std::string("-vf ") + size + " -nosound -ni " + path;
    args->insert(args->end(), {"-vf", size, "-nosound", "-ni", PLAT_Path(path)});
  }
  // The whole command line must fit its 200 bytes.
  if (n < 0 || static_cast<size_t>(n) + tail.size() + 1 > VIDPS_CMDLINE_MAX) {
    v.status = static_cast<int16_t>(v.status | VIDPS_STAT_BAD_FILE);
    return false;
  }
  return true;
}

// Starts the player; false when nothing was started.
bool VideoStart() {
  std::vector<std::string> args;
  if (!buildCommand(&args)) return false;
  vidps_Cntrl.state = vidps_Cntrl.state | VIDPS_STATE_RUNNING;
  // One player at a time: one left from before (it let go of its FIFO but
  // did not end) goes now, or it would never be reaped.
  endPlayer();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = PLAT_ForkChild();
  if (pid == 0) {
    // A group of its own, so that a stop ends what the player started too.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid > 0) {
    ::setpgid(pid, pid);  // also here: a stop may come before the child ran
    g_player = pid;
  }
  return pid > 0;
}

void VideoSendStop() {
  VidpsControl& v = vidps_Cntrl;
  if (VideoPlaying) {
    // A player gone before the quit counts as stopped. One that took the
    // quit gets the same wait to end.
    if (sendCommand(kQuitCmd, sizeof kQuitCmd - 1))
      for (int i = 0; i < kQuitTries && fifoHasReader(); ++i) pauseUs(kQuitPauseUs);
    if (!fifoHasReader())
      for (int i = 0; i < kQuitTries && (reap(), g_player > 0); ++i) pauseUs(kQuitPauseUs);
    VideoPlaying = 0;
  }
  // Whatever is still there is ended outright: a player that never listened
  // (it cannot take a quit), one that ignored the quit, one that let go of
  // its FIFO without ending, and anything they started.
  endPlayer();
  v.status = static_cast<int16_t>(v.status & ~VIDPS_STAT_BAD_FILE);
  StopTheVideo = 0;
  v.state = (v.state & ~VIDPS_STATE_RUNNING) | VIDPS_STATE_STOPPED;
  v.requests = 0;
  reap();
}

void* VideoPlayback(void*) {
  VideoPlayerOpen();
  while (!g_threadQuit.load()) {
    const int16_t status = vidps_Cntrl.status;
    const uint32_t state = vidps_Cntrl.state;
    VideoPlayerPoll();
    // The video object shows what changed at the control thread's next pass.
    if (vidps_Cntrl.status != status || vidps_Cntrl.state != state) PLAT_LoopWake();
    pauseMs(StopTheVideo || downloading() ? kIdleMs : kPollMs);
  }
  return nullptr;
}

}  // namespace

void VIDPS_SetHooks(const VidpsHooks& hooks) { g_hooks = hooks; }

VidpsControl* VidpsConfig() { return &vidps_Cntrl; }

void VideoStop() {
  if ((vidps_Cntrl.state & VIDPS_STATE_RUNNING) && !StopTheVideo) StopTheVideo = 1;
}

void VideoPlayerReset() {
  control = 0;
  VideoPlaying = 0;
  StopTheVideo = 0;
  reap();
}

void VideoPlayerOpen() {
  std::snprintf(vidps_Cntrl.fifoPath, sizeof vidps_Cntrl.fifoPath, "%s", kFifo);
  PLAT_Mkdir("/dev/shm", 0755);  // a simulated root may lack it
  PLAT_Mkfifo(kFifo, 0777);      // an existing FIFO is used as found
}

void VideoPlayerPoll() {
  VidpsControl& v = vidps_Cntrl;
  reap();
  if (StopTheVideo || downloading()) {
    if (control != 0) {
      VideoSendStop();
      control = 0;
    }
    // Nothing left to stop: the request is done.
    StopTheVideo = 0;
    return;
  }
  uint32_t req = v.requests;
  bool ended = false;  // the player ended by itself
  if ((req & VIDPS_REQ_PLAY) && !(control & VIDPS_REQ_PLAY) &&
      (v.state & (VIDPS_STATE_PRESENT | VIDPS_STATE_RUNNING)) == VIDPS_STATE_PRESENT && !VideoPlaying) {
    control |= VIDPS_REQ_PLAY;
    v.busy = 1;
    if (VideoStart()) {
      for (int i = 0; i < kStartTries; ++i) {
        if (fifoHasReader()) {
          VideoPlaying = 1;
          v.status = static_cast<int16_t>(v.status | VIDPS_STAT_PLAYING);
          break;
        }
        reap();
        if (g_player < 0) break;  // the player ended before it listened
        pauseMs(kStartPauseMs);
      }
      // One that ended before it listened (a file it could not play: it
      // failed) is reported as ended, as one that ends later is.
      if (!VideoPlaying && g_player < 0) {
        ended = true;
        if (v.source != VIDPS_SOURCE_CAMERA && !(WIFEXITED(g_playerStatus) && WEXITSTATUS(g_playerStatus) == 0))
          v.status = static_cast<int16_t>(v.status | VIDPS_STAT_BAD_FILE);
      }
    }
    v.busy = 0;
  } else if (!(req & VIDPS_REQ_PLAY) && (control & VIDPS_REQ_PLAY)) {
    if (v.state & VIDPS_STATE_RUNNING) {
      v.busy = 1;
      VideoSendStop();
      for (int i = 0; i < kStartTries && fifoHasReader(); ++i) pauseMs(kStartPauseMs);
      v.busy = 0;
    }
    control &= ~VIDPS_REQ_PLAY;
    v.status = static_cast<int16_t>(v.status & ~0xF1);
  }
  if (!ended && (req & VIDPS_REQ_PAUSE) != (control & VIDPS_REQ_PAUSE)) {
    control ^= VIDPS_REQ_PAUSE;
    v.status = static_cast<int16_t>(v.status ^ VIDPS_STAT_PAUSED);
    v.busy = 1;
    sendCommand(kPauseCmd, sizeof kPauseCmd - 1);
    v.busy = 0;
  }
  if ((v.status & VIDPS_STAT_PLAYING) && (control & VIDPS_REQ_PLAY) && !fifoHasReader()) {
    ended = true;
    v.status = static_cast<int16_t>(v.status & ~(VIDPS_STAT_PLAYING | VIDPS_STAT_BAD_FILE));
  }
  if (ended) {
    // The player ended by itself; what is left of it goes too.
    endPlayer();
    v.state = (v.state & ~VIDPS_STATE_RUNNING) | VIDPS_STATE_STOPPED;
    control = 0;
    VideoPlaying = 0;
    v.requests = 0;
  }
}

void VideoPlayStreamInit() {
  if (g_threadStarted) return;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  StopTheVideo = 0;
  g_threadQuit = false;
  if (pthread_create(&g_thread, nullptr, VideoPlayback, nullptr) == 0) g_threadStarted = true;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Ends the player thread, ends a running player and reaps it, then clears
// the control record. The hooks are wiring and stay.
void VIDPS_ResetState() {
  if (g_threadStarted) {
    g_threadQuit = true;
    pthread_join(g_thread, nullptr);
    g_threadStarted = false;
    g_threadQuit = false;
  }
  reap();
  endPlayer();  // a reset does not wait for the player to take a quit
  VideoPlayerReset();
  vidps_Cntrl = VidpsControl{};
}
