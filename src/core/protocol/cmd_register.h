// Register, mode and link commands of the programming protocol; datagrams.
#pragma once

#include "core/protocol/cmd.h"
