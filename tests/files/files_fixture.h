// Fixture of the file-layer tests: a device root with the media folders, the
// file layer, file API and file transfer back at their start, and helpers
// that put the card and the stick in and pull them.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/fxp.h"
#include "core/regs/plc_reg.h"
#include "data/cfm.h"
#include "support/devroot.h"
#include "support/run_cmd.h"

class FilesTest : public PanelTest {
 protected:
  void mkdirs(const std::string& devicePath) const { root_.mkdirs(devicePath); }
  void put(const std::string& devicePath, const std::string& text) const { root_.put(devicePath, text); }
  void insertCard() const { root_.insertCard(); }
  void pullCard() const { root_.pullCard(); }
  void insertStick() const { root_.insertStick(); }
  void pullStick() const { root_.pullStick(); }
  bool hostLogHas(const std::string& line) const {
    for (const std::string& l : root_.hostLog())
      if (l == line) return true;
    return false;
  }
  // Runs python3 with a program; what it printed.
  static std::string python(const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int st = RunCommand(argv, &out);
    EXPECT_EQ(st, 0) << out;
    return out;
  }
};
