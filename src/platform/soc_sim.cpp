// SoC register window: /dev/mem on the device, a shared file on the simulated one.
#include "platform/soc_sim.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "sim/io_sim.h"
#include "sim/soc_model.h"

#include <sys/syscall.h>

namespace {

// Held while the window is mapped, replaced or looked up. The functions ending in Locked expect
// the caller to hold it.
std::mutex g_mapMutex;
volatile uint8_t* g_window = nullptr;
bool g_simulated = false;
std::string g_mappedRoot;

// The test uses g_simulated, which describes the mapping being dropped, because the root may have
// changed since. The model is told before munmap so that it gives up the pointer while the pages
// still exist.
void unmapLocked() {
  if (g_window && g_simulated) SimSoc_WindowMapped(nullptr, false);
  if (g_window) ::munmap(const_cast<uint8_t*>(g_window), SOC_WINDOW_SIZE);
  g_window = nullptr;
  g_mappedRoot.clear();
}

// The mapping is reused while the root's text stays the same. After a change of root the old
// window goes first, and a failure then leaves g_window null, so the next access tries again.
volatile uint8_t* mapLocked() {
  const char* root = PLAT_Root();
  if (g_window && g_mappedRoot == root) return g_window;
  unmapLocked();
  void* m = MAP_FAILED;
  bool fresh = false;
  if (PLAT_IsSimulated()) {
    std::string path = PLAT_SimPath("soc.bin");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    bool sized = false;
    if (::fstat(fd, &st) == 0) {
      // A file shorter than the window is a device just powered on.
      fresh = static_cast<uint64_t>(st.st_size) < SOC_WINDOW_SIZE;
      // Extending the file fills it with zeros and gives each mapped page file content behind it.
      // Without that, an access past the end of the file would raise SIGBUS.
      sized = !fresh || ::ftruncate(fd, SOC_WINDOW_SIZE) == 0;
    }
    if (sized)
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
  // The model gets the window together with fresh, which tells it whether the registers are newly
  // zeroed or kept from an earlier run.
  if (g_simulated) SimSoc_WindowMapped(g_window, fresh);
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
  // The lock is declared after noSlice and so is released before it, which means slices stay
  // deferred until the mutex is free.
  std::lock_guard<std::mutex> lock(g_mapMutex);
  return mapLocked();
}

uint32_t PLAT_SocRead32(uint32_t offset) {
  volatile uint8_t* w = PLAT_SocMap();
  // The limit is written as a subtraction so that a huge offset cannot wrap around. The last word
  // accepted is at 0x6FFFC.
  if (!w || offset > SOC_WINDOW_SIZE - 4 || (offset & 3u)) return 0;
  return *reg32(w, offset);
}

void PLAT_SocWrite32(uint32_t offset, uint32_t value) {
  volatile uint8_t* w = PLAT_SocMap();
  if (!w || offset > SOC_WINDOW_SIZE - 4 || (offset & 3u)) return;
  // A plain store would miss the SET/CLR/TOG aliases, so the model carries out the write on the
  // simulated device.
  if (g_simulated) {
    SimSoc_WindowWrite(w, offset, value);
    return;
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
  // msync wants a page-aligned start, so the range grows downwards. With 4096-byte pages, offset
  // 0x1234 and length 8 give start 0x1000 and len 0x23C.
  uint32_t start = offset & ~static_cast<uint32_t>(page - 1);
  size_t len = offset - start + length;
  // A range running past the window is cut at its end: offset 0x6FFF0 with length 0x100 gives
  // start 0x6F000 and len 0x10F0, which becomes 0x1000.
  if (start + len > SOC_WINDOW_SIZE) len = SOC_WINDOW_SIZE - start;
  return ::msync(const_cast<uint8_t*>(w) + start, len, MS_SYNC);
}

int PLAT_RegOpen(PlatRegPage* page, uint32_t phys) {
  *page = PlatRegPage{};
  // mmap takes page-aligned offsets, so another address is refused. The page was reset just before
  // and therefore reads as closed.
  if (phys & 0xFFFu) return 0;
  if (PLAT_IsSimulated()) {
    bool inWindow = phys >= SOC_WINDOW_BASE && phys - SOC_WINDOW_BASE < SOC_WINDOW_SIZE;
    if (inWindow ? PLAT_SocMap() == nullptr : !SimSoc_HasPage(phys)) return 0;
    // base stays null and fd stays -1 here. The null base is what sends PLAT_RegRead and
    // PLAT_RegWrite to the simulation.
    page->phys = phys;
    page->open = true;
    return 1;
  }
  int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) return 0;
  void* m = ::mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, phys);
  if (m == MAP_FAILED) {
    ::close(fd);
    return 0;
  }
  page->fd = fd;
  page->base = static_cast<volatile uint8_t*>(m);
  page->phys = phys;
  page->open = true;
  return 1;
}

uint32_t PLAT_RegRead(const PlatRegPage* page, uint32_t offset) {
  if (!page || !page->open || offset > 0xFFC || (offset & 3u)) return 0;
  if (page->base) return *reg32(page->base, offset);
  uint32_t phys = page->phys + offset;
  // The unsigned subtraction lets one comparison test both ends. 0x8001C010 gives 0x4010, inside
  // the window, while 0x80014000 wraps to 0xFFFFC000 and goes to the model instead.
  if (phys - SOC_WINDOW_BASE < SOC_WINDOW_SIZE) return PLAT_SocRead32(phys - SOC_WINDOW_BASE);
  return SimSoc_Read(phys);
}

void PLAT_RegWrite(const PlatRegPage* page, uint32_t offset, uint32_t value) {
  if (!page || !page->open || offset > 0xFFC || (offset & 3u)) return;
  if (page->base) {
    *reg32(page->base, offset) = value;
    return;
  }
  uint32_t phys = page->phys + offset;
  if (phys - SOC_WINDOW_BASE < SOC_WINDOW_SIZE) PLAT_SocWrite32(phys - SOC_WINDOW_BASE, value);
  else SimSoc_Write(phys, value);
}

// The reset at the end makes a second close do nothing. A simulated page has neither mapping nor
// descriptor to give back.
void PLAT_RegClose(PlatRegPage* page) {
  if (!page) return;
  if (page->base) ::munmap(const_cast<uint8_t*>(page->base), 0x1000);
  if (page->fd >= 0) ::close(page->fd);
  *page = PlatRegPage{};
}

size_t PLAT_PageSize() {
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

int PLAT_PageMapEntry(const void* address, uint8_t entry[8]) {
  size_t pageSize = PLAT_PageSize();
  uint64_t v = 0;
  if (PLAT_IsSimulated()) {
    v = SimMem_PageEntry(address, pageSize);
  } else {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    ::mlock(reinterpret_cast<void*>(a & ~(pageSize - 1)), pageSize);
    int fd = ::open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0) return -1;
    // The pagemap file holds 8 bytes per virtual page. Address 0x12345678 with 4096-byte pages is
    // page 74565, whose entry starts at byte 596520.
    off_t at = static_cast<off_t>(a / pageSize * 8);
    ssize_t got = ::pread(fd, entry, 8, at);
    ::close(fd);
    return got == 8 ? 0 : -1;
  }
  // The lowest byte goes first, as in the kernel's entry: the value 0x8000000000000001 gives
  // entry[0] = 1 and entry[7] = 0x80.
  for (int i = 0; i < 8; ++i) entry[i] = static_cast<uint8_t>(v >> (8 * i));
  return 0;
}

namespace {

// The kernel call's command record (32-bit fields on the device).
struct I2cCmd {
  // The field order and widths are those the system call reads, so fields must not be moved or
  // resized.
  uint32_t address;
  uint8_t* data;
  uint32_t length;
  uint32_t timing;
  uint32_t direction;
  uint32_t result;
};

}  // namespace

uint32_t PLAT_I2cCall(uint8_t addr8, uint8_t* data, uint32_t len, uint32_t timing, uint32_t direction) {
  if (PLAT_IsSimulated()) {
    int ack = SimI2c_Transfer(addr8, data, len, direction == 1);
    // A probe answers the other way round from a transfer: an acknowledged probe gives 1, while an
    // acknowledged transfer gives 0.
    if (len == 0 && direction == 0) return ack ? 1u : 0u;
    return ack ? 0u : 1u;
  }
  I2cCmd cmd = {addr8, data, len, timing, direction, 0};
  I2cCmd* p = &cmd;
  // A failed system call is turned into the failure value of each kind: 0, no device, for a probe
  // and 1 for a transfer.
  if (::syscall(366, 1, &p, 0) != 0) return len == 0 && direction == 0 ? 0u : 1u;
  return cmd.result;
}

void PLAT_SocFlush(uint32_t offset, size_t length) {
  if (PLAT_IsSimulated()) return;
  PLAT_SocSync(offset, length);
}
