// Video player.
#include "devices/video_player.h"

volatile uint8_t StopTheVideo;
// Until the player thread exists no player ever runs.
volatile uint8_t VideoPlayerRunning;

void VideoStop() {
  if (VideoPlayerRunning && !StopTheVideo) StopTheVideo = 1;
}
