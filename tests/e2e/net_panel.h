// The start most tests of the controller's network servers share: the real
// `panel` on the manual clock (moved a millisecond a step), the programming
// tool connected, and an END-only ladder with the given I/O configuration
// (its network block) downloaded and running. With `withScreens`, a screen
// program of one page comes too: a unit without one gives port 80 to the web
// HMI server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

inline void StartNetworkPanel(DevRoot& root, const std::vector<uint8_t>& ioConfig,
                              std::unique_ptr<PanelProcess>* panel, std::unique_ptr<PanelClockDriver>* clock,
                              std::unique_ptr<pclient::Transport>* link, std::unique_ptr<pclient::Client>* tool,
                              bool withScreens = false) {
  PanelProcess::Options o;
  o.manualClock = true;
  *panel = std::make_unique<PanelProcess>(root, o);
  *clock = std::make_unique<PanelClockDriver>(**panel, 1000000);
  ASSERT_FALSE((*panel)->registers().empty()) << (*panel)->output();
  ASSERT_EQ(ConnectTool(link, tool), "");
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> download = {{0, tables::LadderBody({tables::END}, 0)}};
  if (withScreens) {
    screens::Program program;
    program.pages = {screens::Page{}};
    download.push_back({7, screens::Build(program)});
  }
  download.push_back({5, ioConfig});
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(**tool, download));
}
