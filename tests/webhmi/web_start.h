// Starting the web server of the real controller for a test.
//
// At start-up the controller asks for its web server before the Ethernet
// link is up; the first address the link brings raises the address-change
// flag, and the server then restarts once, closing its listeners and every
// connection. The tests start the controller with the cable unplugged, wait
// for the server, plug the cable in and wait for that restart (the old
// server thread ends and a new one answers), so no test request meets it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/devroot.h"
#include "support/panel_process.h"

// Before the controller starts: interface eth0 with its cable pulled.
inline void UnplugCable(const DevRoot& root) {
  std::filesystem::create_directories(root.host("/sim/net"));
  root.writeText("/sim/net/eth0", "running 0\n");
}

// Waits until answers() holds, plugs the cable in and waits for the
// restart that the link's address brings, then for answers() again.
inline bool WebServerSettled(PanelProcess& panel, const DevRoot& root, const std::function<bool()>& answers) {
  if (!PanelProcess::waitFor(answers, 90)) return false;
  const pid_t first = panel.threadId("DravoServer");
  if (first < 0) return false;
  // The controller rewrites the file with its own state: the cable is put
  // back in (by a whole new file) for as long as the file says it is out.
  auto plugged = [&] {
    std::string text = root.readText("/sim/net/eth0");
    const std::string out = "running 0\n";
    if (size_t at = text.find(out); at != std::string::npos) {
      text.replace(at, out.size(), "running 1\n");
      root.writeText("/sim/net/eth0.test", text);
      std::filesystem::rename(root.host("/sim/net/eth0.test"), root.host("/sim/net/eth0"));
    }
    return !panel.hasThread(first);
  };
  return PanelProcess::waitFor(plugged, 60) && PanelProcess::waitFor(answers, 90);
}
