// Video player: the external player steered by its own thread.
#pragma once

#include <cstdint>

extern volatile uint8_t StopTheVideo;     // stop request to the player thread
extern volatile uint8_t VideoPlayerRunning;

// Starts the player thread with SIGALRM blocked.
void VideoPlayStreamInit();
// Asks the player thread to stop a running player.
void VideoStop();
