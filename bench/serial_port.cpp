// Serial port figures: bytes per second through a port end to end over a
// pseudo-terminal, and the cost of an idle port in one main-loop pass. Each
// sits beside the plain way on a pseudo-terminal pair of its own, opened raw
// at the same speed: write() of the block, read() of what arrives, and a
// poll() of the idle descriptor (rows named *_Plain).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "devices/char_timer.h"
#include "devices/sci.h"
#include "devices/usb_serial.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"

namespace {

// A device root of its own with the four ports on pseudo-terminals whose
// masters the benchmark holds.
struct Bench {
  DevRoot root;
  int master[4] = {-1, -1, -1, -1};
  // The plain pair: the master and the slave opened the ordinary way.
  int plainMaster = -1, plainSlave = -1;

  Bench() {
    const char* dev[4] = {"/dev/ttySP0", "/dev/ttySP3", "/dev/ttySP2", "/dev/ttySP4"};
    for (int i = 0; i < 4; ++i) master[i] = OpenPtyAt(root.host(dev[i]));
    RCT_Init();
    SCI0_Init(1);
    SCI2_Init(0);
    SCI3_Init(2);
    SCI1_Init(3);
    const std::string plain = root.host("/dev/ttyPLAIN");
    plainMaster = OpenPtyAt(plain);
    plainSlave = open(plain.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios t;
    if (plainSlave >= 0 && tcgetattr(plainSlave, &t) == 0) {
      cfmakeraw(&t);
      cfsetspeed(&t, B115200);
      tcsetattr(plainSlave, TCSANOW, &t);
    }
  }
  ~Bench() {
    for (int m : master) close(m);
    close(plainSlave);
    close(plainMaster);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void drain(int fd, size_t n) {
  uint8_t buf[8192];
  size_t got = 0;
  while (got < n) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
}

// Opens logical port 0 at 115,200 baud, 8N1, protocol 2, and gives a block of
// the benchmark's size.
std::vector<uint8_t> fastPort0(const benchmark::State& state, uint8_t fill) {
  const uint8_t mode[6] = {9, 0, 3, 0, 0, 0x02};
  Vcomm_Drv[0].Open(0, mode);
  return std::vector<uint8_t>(static_cast<size_t>(state.range(0)), fill);
}

void BM_TransmitBlocks(benchmark::State& state) {
  Bench& b = bench();
  const std::vector<uint8_t> block = fastPort0(state, 0x5A);
  for (auto _ : state) {
    int w = Vcomm_Drv[0].PutnTx(0, block.data(), static_cast<int>(block.size()));
    drain(b.master[0], w > 0 ? static_cast<size_t>(w) : 0);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TransmitBlocks)->Arg(64)->Arg(1024);

void BM_TransmitBlocks_Plain(benchmark::State& state) {
  Bench& b = bench();
  const std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    ssize_t w = write(b.plainSlave, block.data(), block.size());
    drain(b.plainMaster, w > 0 ? static_cast<size_t>(w) : 0);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TransmitBlocks_Plain)->Arg(64)->Arg(1024);

void BM_RtuFrameOut(benchmark::State& state) {
  Bench& b = bench();
  const uint8_t mode[6] = {9, 0, 3, 0, 0, 0x03};
  Vcomm_Drv[1].Open(1, mode);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) Vcomm_Drv[1].PutTx(1, static_cast<uint8_t>(i));
    Vcomm_Drv[1].RtuTx(1);
    drain(b.master[1], static_cast<size_t>(n));
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_RtuFrameOut)->Arg(8)->Arg(256);

// A frame put together in a buffer a byte at a time, then written at once.
void BM_RtuFrameOut_Plain(benchmark::State& state) {
  Bench& b = bench();
  const int n = static_cast<int>(state.range(0));
  std::vector<uint8_t> frame(static_cast<size_t>(n));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) frame[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    benchmark::ClobberMemory();
    ssize_t w = write(b.plainSlave, frame.data(), frame.size());
    (void)w;
    drain(b.plainMaster, static_cast<size_t>(n));
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_RtuFrameOut_Plain)->Arg(8)->Arg(256);

void BM_ReceiveBytes(benchmark::State& state) {
  Bench& b = bench();
  const std::vector<uint8_t> block = fastPort0(state, 0xA5);
  for (auto _ : state) {
    ssize_t w = write(b.master[0], block.data(), block.size());
    (void)w;
    size_t got = 0;
    while (got < block.size()) {
      if (Vcomm_Drv[0].CheckRx(0) == 1) {
        Vcomm_Drv[0].GetRx(0);
        ++got;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceiveBytes)->Arg(64)->Arg(1024);

void BM_ReceiveBytes_Plain(benchmark::State& state) {
  Bench& b = bench();
  const std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0xA5);
  uint8_t buf[4096];
  for (auto _ : state) {
    ssize_t w = write(b.plainMaster, block.data(), block.size());
    (void)w;
    size_t got = 0;
    while (got < block.size()) {
      ssize_t r = read(b.plainSlave, buf, sizeof buf);
      if (r > 0) got += static_cast<size_t>(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceiveBytes_Plain)->Arg(64)->Arg(1024);

// What one main-loop pass spends on an idle port: the receive check that the
// owner makes, with the character-timer service.
void BM_IdleReceiveCheck(benchmark::State& state) {
  bench();
  const int port = static_cast<int>(state.range(0));
  const uint8_t mode[6] = {5, 0, 3, 0, 0, static_cast<uint8_t>(state.range(1))};
  Vcomm_Drv[port].Open(port, mode);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vcomm_Drv[port].CheckRx(port));
    RctISR();
  }
}
BENCHMARK(BM_IdleReceiveCheck)
    ->ArgNames({"port", "protocol"})
    ->Args({0, 1})
    ->Args({0, 3})
    ->Args({2, 1})
    ->Args({2, 3});

// The plain idle check: a poll() of the descriptor, no wait.
void BM_IdleReceiveCheck_Plain(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    struct pollfd p = {b.plainSlave, POLLIN, 0};
    benchmark::DoNotOptimize(poll(&p, 1, 0));
  }
}
BENCHMARK(BM_IdleReceiveCheck_Plain);

void BM_IdleTimerService(benchmark::State& state) {
  bench();
  for (auto _ : state) RctISR();
}
BENCHMARK(BM_IdleTimerService);

void BM_UsbPortMonitor(benchmark::State& state) {
  bench();
  for (const char* dir : {"/sys/devices", "/sys/devices/platform",
                          "/sys/devices/platform/fsl-usb2-udc",
                          "/sys/devices/platform/fsl-usb2-udc/gadget"})
    PLAT_Mkdir(dir, 0755);
  int fd = PLAT_Open("/sys/devices/platform/fsl-usb2-udc/gadget/suspended",
                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ssize_t w = write(fd, "0", 1);
  (void)w;
  close(fd);
  for (auto _ : state) USBPortMon();
}
BENCHMARK(BM_UsbPortMonitor);

}  // namespace

BENCHMARK_MAIN();
