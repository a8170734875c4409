// SoC register window: /dev/mem on the device, a shared file on the simulated one.
#include "platform/soc_sim.h"

#include "platform/platform.h"
#include "sim/fpga_sim.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

std::mutex g_mapMutex;
volatile uint8_t* g_window = nullptr;
bool g_simulated = false;
std::string g_mappedRoot;

void unmapLocked() {
  if (g_window) ::munmap(const_cast<uint8_t*>(g_window), SOC_WINDOW_SIZE);
  g_window = nullptr;
  g_mappedRoot.clear();
}

volatile uint8_t* mapLocked() {
  const char* root = PLAT_Root();
  if (g_window && g_mappedRoot == root) return g_window;
  unmapLocked();
  void* m = MAP_FAILED;
  if (PLAT_IsSimulated()) {
    std::string path = PLAT_SimPath("soc.bin");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) == 0 &&
        (static_cast<uint64_t>(st.st_size) >= SOC_WINDOW_SIZE || ::ftruncate(fd, SOC_WINDOW_SIZE) == 0))
      m = ::mmap(nullptr, SOC_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    g_simulated = true;
  } else {
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) return nullptr;
    m = ::mmap(nullptr, SOC_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, SOC_WINDOW_BASE);
    ::close(fd);
    g_simulated = false;
  }
  if (m == MAP_FAILED) return nullptr;
  g_window = static_cast<volatile uint8_t*>(m);
  g_mappedRoot = root;
  return g_window;
}

volatile uint32_t* reg32(volatile uint8_t* w, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(w + offset);
}

}  // namespace

volatile uint8_t* PLAT_SocMap() {
  // Every register access passes here; a slice arriving while the lock is held
  // on the control thread is deferred rather than left to wait on it.
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> lock(g_mapMutex);
  return mapLocked();
}

uint32_t PLAT_SocRead32(uint32_t offset) {
  volatile uint8_t* w = PLAT_SocMap();
  if (!w || offset > SOC_WINDOW_SIZE - 4 || (offset & 3u)) return 0;
  return *reg32(w, offset);
}

void PLAT_SocWrite32(uint32_t offset, uint32_t value) {
  volatile uint8_t* w = PLAT_SocMap();
  if (!w || offset > SOC_WINDOW_SIZE - 4 || (offset & 3u)) return;
  if (g_simulated) {
    // The hardware's SET, CLR and TOG aliases act on the register below them.
    uint32_t base = offset & ~0xFu;
    switch (offset & 0xFu) {
      case 0x4: *reg32(w, base) = *reg32(w, base) | value; break;
      case 0x8: *reg32(w, base) = *reg32(w, base) & ~value; break;
      case 0xC: *reg32(w, base) = *reg32(w, base) ^ value; break;
      default: break;
    }
  }
  *reg32(w, offset) = value;
}

uint16_t PLAT_SocRead16(uint32_t offset) {
  volatile uint8_t* w = PLAT_SocMap();
  if (!w || offset > SOC_WINDOW_SIZE - 2 || (offset & 1u)) return 0;
  return *reinterpret_cast<volatile uint16_t*>(w + offset);
}

void PLAT_SocWrite16(uint32_t offset, uint16_t value) {
  volatile uint8_t* w = PLAT_SocMap();
  if (!w || offset > SOC_WINDOW_SIZE - 2 || (offset & 1u)) return;
  *reinterpret_cast<volatile uint16_t*>(w + offset) = value;
}

int PLAT_SocSync(uint32_t offset, size_t length) {
  volatile uint8_t* w = PLAT_SocMap();
  if (!w || offset >= SOC_WINDOW_SIZE) return -1;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  uint32_t start = offset & ~static_cast<uint32_t>(page - 1);
  size_t len = offset - start + length;
  if (start + len > SOC_WINDOW_SIZE) len = SOC_WINDOW_SIZE - start;
  return ::msync(const_cast<uint8_t*>(w) + start, len, MS_SYNC);
}

void PLAT_SpiSelect(int port, int cs, bool active) {
  if (PLAT_IsSimulated() && port == 1) SimFpga_Select(cs, active);
}

uint8_t PLAT_SpiTransfer(int port, uint8_t out) {
  if (PLAT_IsSimulated() && port == 1) return SimFpga_Transfer(out);
  return 0xFF;
}
