// The real `panel` process on a temporary device root: started with chosen
// arguments, watched, asked for register snapshots and stopped. Its standard
// output and error go to <root>/sim/panel.out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class DevRoot;

// How long a test waits for the controller before it takes it for hung: the
// one bound of every end-to-end wait for something that must happen, generous
// enough for a heavily loaded machine.
inline constexpr double kHungSeconds = 30;
inline constexpr int kHungMs = 30000;

// In a child about to run the controller: the signals that end it by default
// get their default action back, whatever the test process was started to
// ignore (a controller keeps ignoring what it was started to ignore).
void DefaultEndingSignals();

class PanelProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // process arguments after the program name
    bool manualClock = false;       // PANEL_MANUAL_CLOCK=1: time moves only by advanceClock
    bool closedStdin = false;       // started with standard input closed
    // Environment changes after PANEL_ROOT is set: "NAME=VALUE" sets, "NAME"
    // alone removes (so "PANEL_ROOT" starts it without a device root).
    std::vector<std::string> env = {};
    // Started without the right to bind ports below 1024 (as a user's
    // process runs), even when the tests run as root.
    bool noLowPorts = false;
  };

  explicit PanelProcess(const DevRoot& root);
  PanelProcess(const DevRoot& root, const Options& options);
  ~PanelProcess();
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Ends the process (SIGKILL, as a power cut would) and reaps it.
  void stop();
  // Waits until the process has ended by itself; its exit status or -1.
  int waitExit(double seconds);
  // The signal that ended the process once it is reaped (0 when it exited).
  int endSignal() const;

  // A register snapshot taken at the end of a main-loop pass (the process has
  // finished start-up once one arrives). Empty when none came in time.
  std::vector<uint16_t> registers(double seconds = 30);
  // System register n of a fresh snapshot.
  uint16_t sysReg(int n, double seconds = 30);

  // Moves the shared manual clock (manualClock only).
  void advanceClock(uint64_t ns);

  std::string output() const;
  // Names of the process's threads (/proc/<pid>/task/*/comm).
  std::vector<std::string> threadNames() const;
  // Thread id of the process's first thread of that name, or -1.
  pid_t threadId(const std::string& name) const;
  // Whether thread tid of the process still exists.
  bool hasThread(pid_t tid) const;

  // Polls pred every 10 ms until it holds or the time is up.
  static bool waitFor(const std::function<bool()>& pred, double seconds = kHungSeconds);

 private:
  void start(const Options& options);

  std::string root_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// Keeps a manual clock moving (5 ms of it every real millisecond, or as
// many nanoseconds as given) until halted, so the start-up's waits pass.
class PanelClockDriver {
 public:
  explicit PanelClockDriver(PanelProcess& p, uint64_t nsPerMs = 5000000);
  ~PanelClockDriver() { halt(); }
  void halt();
  // Milliseconds of the clock per real millisecond from now on; 0 holds it
  // (a download then never meets a packet time-out, however slow the tool is
  // on a loaded machine).
  void setRate(int msPerMs) { nsPerMs_ = uint64_t{1000000} * static_cast<uint64_t>(msPerMs); }

 private:
  PanelProcess& p_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> nsPerMs_;
  std::thread t_;
};
