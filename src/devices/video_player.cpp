// Video player. No player thread is started until the player is built.
#include "devices/video_player.h"

volatile uint8_t StopTheVideo;
volatile uint8_t VideoPlayerRunning;

void VideoPlayStreamInit() {}

void VideoStop() {
  if (VideoPlayerRunning && !StopTheVideo) StopTheVideo = 1;
}
