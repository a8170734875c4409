// stdio streams over descriptors of the platform layer (fopencookie): the
// stream's writes are PLAT_WriteAll calls, so the fault hook reaches them.
#include "platform/plat_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

int fdOf(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

ssize_t streamRead(void* cookie, char* buf, size_t size) { return PLAT_Read(fdOf(cookie), buf, size); }

// All or nothing: a write that does not go whole is the stream's error.
ssize_t streamWrite(void* cookie, const char* buf, size_t size) {
  return PLAT_WriteAll(fdOf(cookie), buf, size) ? static_cast<ssize_t>(size) : 0;
}

int streamSeek(void* cookie, off64_t* offset, int whence) {
  off_t at = PLAT_Lseek(fdOf(cookie), static_cast<off_t>(*offset), whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int streamClose(void* cookie) { return PLAT_Close(fdOf(cookie)); }

}  // namespace

FILE* PLAT_FopenStream(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  int fd = PLAT_Open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  if (mode[0] == 'a') PLAT_Lseek(fd, 0, SEEK_END);
  cookie_io_functions_t io{streamRead, streamWrite, streamSeek, streamClose};
  FILE* f = ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
  if (!f) {
    int e = errno;
    PLAT_Close(fd);
    errno = e;
    return nullptr;
  }
  if (mode[0] != 'r' || plus) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}
