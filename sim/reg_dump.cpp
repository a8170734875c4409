// Register snapshots of the simulated device.
#include "sim/reg_dump.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// The handler does nothing but set this flag, because file work is not allowed inside a signal
// handler. Several signals before one pass give a single snapshot.
volatile sig_atomic_t g_requested = 0;
unsigned g_seq = 0;
std::string g_bin, g_tmp, g_seqPath;

void onRequest(int) { g_requested = 1; }

}  // namespace

void SIM_RegDumpInit() {
  if (!PLAT_IsSimulated()) return;
  g_bin = PLAT_SimPath("plc_reg.bin");
  g_tmp = PLAT_SimPath("plc_reg.tmp");
  g_seqPath = PLAT_SimPath("plc_reg.seq");
  struct sigaction sa = {};
  sa.sa_handler = onRequest;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
}

void SIM_RegDumpService(const void* image, size_t size) {
  if (!g_requested) return;
  // Cleared before the image is written, so a signal that arrives meanwhile asks for another
  // snapshot.
  g_requested = 0;
  int fd = ::open(g_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  bool ok = PLAT_WriteAll(fd, image, size);
  ::close(fd);
  // The rename replaces the image in one step, and the counter follows it, so a reader that sees a
  // new number finds a complete image.
  if (!ok || ::rename(g_tmp.c_str(), g_bin.c_str()) != 0) return;
  fd = ::open(g_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%u\n", ++g_seq);
  ok = PLAT_WriteAll(fd, text, static_cast<size_t>(n));
  ::close(fd);
  if (ok) ::rename(g_tmp.c_str(), g_seqPath.c_str());
}
