// Touch input device.
#include "platform/touch_sim.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/platform.h"

namespace {
// Little-endian 16-bit fields of the event record.
void PutWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t GetWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
}  // namespace

void PLAT_TouchEncode(const TouchEvent16& e, uint8_t out[TOUCH_EVENT_BYTES]) {
  PutWord(out, static_cast<uint16_t>(e.seconds));
  PutWord(out + 2, static_cast<uint16_t>(e.seconds >> 16));
  PutWord(out + 4, static_cast<uint16_t>(e.micros));
  PutWord(out + 6, static_cast<uint16_t>(e.micros >> 16));
  PutWord(out + 8, e.type);
  PutWord(out + 10, e.code);
  uint32_t v = static_cast<uint32_t>(e.value);
  PutWord(out + 12, static_cast<uint16_t>(v));
  PutWord(out + 14, static_cast<uint16_t>(v >> 16));
}

TouchEvent16 PLAT_TouchDecode(const uint8_t in[TOUCH_EVENT_BYTES]) {
  TouchEvent16 e;
  e.seconds = static_cast<uint32_t>(GetWord(in)) | static_cast<uint32_t>(GetWord(in + 2)) << 16;
  e.micros = static_cast<uint32_t>(GetWord(in + 4)) | static_cast<uint32_t>(GetWord(in + 6)) << 16;
  e.type = GetWord(in + 8);
  e.code = GetWord(in + 10);
  e.value = static_cast<int32_t>(static_cast<uint32_t>(GetWord(in + 12)) |
                                 static_cast<uint32_t>(GetWord(in + 14)) << 16);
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
