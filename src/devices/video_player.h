// Video player: an external player program in slave mode, steered through a
// FIFO by a thread of its own that carries out the request bits of one shared
// control record and reports back in its status bits.
#pragma once

#include <cstdint>

// Request bits (written by the video object).
constexpr uint32_t VIDPS_REQ_PLAY = 0x01;
constexpr uint32_t VIDPS_REQ_PAUSE = 0x02;  // toggles pause
constexpr uint32_t VIDPS_REQ_SCALE = 0x40;  // scale to the rectangle instead of cropping
// State bits.
constexpr uint32_t VIDPS_STATE_PRESENT = 0x01;  // the object is present (object)
constexpr uint32_t VIDPS_STATE_RUNNING = 0x02;  // a player runs
constexpr uint32_t VIDPS_STATE_CAMREG = 0x04;   // camera number from a register (object)
constexpr uint32_t VIDPS_STATE_STOPPED = 0x08;  // the player was stopped
// Status bits (written by the player thread).
constexpr int16_t VIDPS_STAT_PLAYING = 0x01;
constexpr int16_t VIDPS_STAT_PAUSED = 0x02;
constexpr int16_t VIDPS_STAT_BAD_CAMERA = 0x10;
constexpr int16_t VIDPS_STAT_BAD_FILE = 0x20;  // file missing or not valid, or a command line too long

constexpr int16_t VIDPS_SOURCE_CAMERA = 2;     // any other source is a file
constexpr int VIDPS_CMDLINE_MAX = 200;         // bytes of the player's command line, NUL included
constexpr int VIDPS_NAME_MAX = 128;            // file name copied from registers, NUL included

// The control record shared by the video object and the player thread. Each
// field has one writer (the state and request words are also cleared by the
// thread when it stops the player).
struct VidpsControl {
  volatile int16_t source;
  volatile int16_t fps;      // 1 to 30; any other value plays at 30
  volatile int16_t camera;   // 1 to 4: /dev/video0 to /dev/video3
  uint16_t unused;
  volatile uint32_t requests;
  const char* volatile fileName;
  volatile uint32_t state;
  volatile int16_t status;
  volatile int16_t busy;     // non-zero while the thread starts, pauses or stops the player
  volatile int32_t x, y, width, height;
  char fifoPath[32];
  char name[VIDPS_NAME_MAX];  // terminated copy of a file name held in registers
};

extern VidpsControl vidps_Cntrl;
extern volatile uint8_t StopTheVideo;  // stop request to the player thread

// What the player thread asks of the modules above it, set at start-up before
// the thread starts; a null hook answers "no".
struct VidpsHooks {
  int (*downloading)();  // a program download runs: the player pauses
};
void VIDPS_SetHooks(const VidpsHooks& hooks);

// Starts the player thread (once until a reset) with SIGALRM blocked.
void VideoPlayStreamInit();
VidpsControl* VidpsConfig();
// Asks the player thread to stop a running player.
void VideoStop();

// The thread's work, one step at a time: VideoPlayerOpen once (FIFO and
// record), then VideoPlayerPoll every 100 ms. Exposed so that a test can run
// the steps on its own thread.
void VideoPlayerOpen();
void VideoPlayerPoll();
// Resets the thread-private state (no player, nothing carried out).
void VideoPlayerReset();
// Back to the process-start state: no thread, no player, a cleared record.
void VIDPS_ResetState();
