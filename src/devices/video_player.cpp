// Video player. No player thread is started until the player is built.
#include "devices/video_player.h"

void VideoPlayStreamInit() {}
