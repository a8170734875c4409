// The programming tool on a running panel's controller-network link, and the
// download most end-to-end tests start with.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"

// Connects over TCP once the panel listens (within `seconds`), with the reply
// time a loaded machine needs. "" when connected, else the last reason.
inline std::string ConnectTool(std::unique_ptr<pclient::Transport>* link, std::unique_ptr<pclient::Client>* client,
                               double seconds = kHungSeconds) {
  std::string error = "no answer";
  // A reply later than kHungMs means a hung controller.
  if (!PanelProcess::waitFor(
          [&] { return (error = pclient::Connect("dorix:127.0.0.1", link, client, kHungMs)).empty(); }, seconds))
    return error;
  return "";
}

// Connects the programming tool to a pseudo-terminal of a running panel (a
// serial or USB port's other end) once the simulation has made it, with the
// same reply bound. "" when connected, else the reason.
inline std::string ConnectPort(const std::string& peer, std::unique_ptr<pclient::Transport>* link,
                               std::unique_ptr<pclient::Client>* client) {
  if (!PanelProcess::waitFor([&] { return ::access(peer.c_str(), F_OK) == 0; })) return peer + " never appeared";
  // The first request waits as long as the later ones: a loaded machine
  // may answer the node ID late.
  return pclient::Connect(peer, link, client, kHungMs);
}

// A controller on the manual clock, moved by a driver through its start-up,
// and the programming tool on its first serial port.
inline void StartOnManualClockWithTool(DevRoot& root, std::unique_ptr<PanelProcess>* panel,
                                       std::unique_ptr<PanelClockDriver>* driver,
                                       std::unique_ptr<pclient::Transport>* link,
                                       std::unique_ptr<pclient::Client>* host) {
  PanelProcess::Options options;
  options.manualClock = true;
  *panel = std::make_unique<PanelProcess>(root, options);
  *driver = std::make_unique<PanelClockDriver>(**panel);
  ASSERT_FALSE((*panel)->registers().empty()) << (*panel)->output();
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), link, host), "");
}

// A controller on the manual clock that stands still once started (time
// moves only by the test's steps), and the tool on its first serial port.
inline void StartOnHaltedClockWithTool(DevRoot& root, std::unique_ptr<PanelProcess>* panel,
                                       std::unique_ptr<pclient::Transport>* link,
                                       std::unique_ptr<pclient::Client>* host) {
  PanelProcess::Options options;
  options.manualClock = true;
  *panel = std::make_unique<PanelProcess>(root, options);
  {
    PanelClockDriver drive(**panel);
    ASSERT_FALSE((*panel)->registers().empty()) << (*panel)->output();
  }
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), link, host), "");
}

// Downloads the tables (type, body) in order under the communication lock.
inline void DownloadTables(pclient::Client& host, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& tables) {
  ASSERT_EQ(host.commLock(1), pclient::ACK) << host.lastError();
  for (const auto& [type, body] : tables)
    ASSERT_EQ(host.download(type, body), pclient::ACK) << "table " << int{type} << ": " << host.lastError();
  ASSERT_EQ(host.commLock(0), pclient::ACK) << host.lastError();
}

// The same, then puts the controller in run mode.
inline void DownloadTablesAndRun(pclient::Client& host,
                                 const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& tables) {
  ASSERT_NO_FATAL_FAILURE(DownloadTables(host, tables));
  ASSERT_EQ(host.setMode(2), pclient::ACK) << host.lastError();
}
