// Video player.
#pragma once

// Starts the player thread with SIGALRM blocked.
void VideoPlayStreamInit();
