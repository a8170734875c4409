// tools/modemsim started on a serial port of a device root, ended with the
// object: the modem a test's controller talks to.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/devroot.h"

class ModemTool {
 public:
  // kind: cellular, hayes or menu. pace: at most that many bytes to the
  // controller per step of the tool (a slow line).
  ModemTool(const DevRoot& root, const std::string& kind, const std::string& port = "ttySP2", int calls = 0,
            int pace = 0) {
    std::string tool = std::string(PANEL_BINARY_DIR) + "/modemsim";
    std::vector<std::string> args = {"modemsim", "--root", root.path(), "--kind", kind, "--port", port};
    if (calls) args.insert(args.end(), {"--calls", std::to_string(calls)});
    if (pace) args.insert(args.end(), {"--pace", std::to_string(pace)});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ModemTool() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ModemTool(const ModemTool&) = delete;
  ModemTool& operator=(const ModemTool&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};
