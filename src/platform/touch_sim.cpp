// Touch input device.
#include "platform/touch_sim.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "core/base/bytes.h"
#include "platform/platform.h"

void PLAT_TouchEncode(const TouchEvent16& e, uint8_t out[TOUCH_EVENT_BYTES]) {
  UTIL_PutWord(out, static_cast<uint16_t>(e.seconds));
  UTIL_PutWord(out + 2, static_cast<uint16_t>(e.seconds >> 16));
  UTIL_PutWord(out + 4, static_cast<uint16_t>(e.micros));
  UTIL_PutWord(out + 6, static_cast<uint16_t>(e.micros >> 16));
  UTIL_PutWord(out + 8, e.type);
  UTIL_PutWord(out + 10, e.code);
  uint32_t v = static_cast<uint32_t>(e.value);
  UTIL_PutWord(out + 12, static_cast<uint16_t>(v));
  UTIL_PutWord(out + 14, static_cast<uint16_t>(v >> 16));
}

TouchEvent16 PLAT_TouchDecode(const uint8_t in[TOUCH_EVENT_BYTES]) {
  TouchEvent16 e;
  e.seconds = static_cast<uint32_t>(UTIL_GetWord(in)) | static_cast<uint32_t>(UTIL_GetWord(in + 2)) << 16;
  e.micros = static_cast<uint32_t>(UTIL_GetWord(in + 4)) | static_cast<uint32_t>(UTIL_GetWord(in + 6)) << 16;
  e.type = UTIL_GetWord(in + 8);
  e.code = UTIL_GetWord(in + 10);
  e.value = static_cast<int32_t>(static_cast<uint32_t>(UTIL_GetWord(in + 12)) |
                                 static_cast<uint32_t>(UTIL_GetWord(in + 14)) << 16);
  return e;
}

int PLAT_TouchOpen(const char* devicePath) {
  if (PLAT_IsSimulated()) {
    std::string host = PLAT_Path(devicePath);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) {
      // Every folder between the root and the node.
      for (size_t at = std::string(PLAT_Root()).size() + 1; (at = host.find('/', at)) != std::string::npos; ++at)
        ::mkdir(host.substr(0, at).c_str(), 0755);
      ::mkfifo(host.c_str(), 0666);
    }
    // Held open for writing too, so that a writer that leaves does not turn
    // the FIFO into a lasting end of file (which would end every wait at once).
    if (::stat(host.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return PLAT_Open(devicePath, O_RDWR | O_NONBLOCK);
  }
  return PLAT_Open(devicePath, O_RDONLY | O_NONBLOCK);
}
