// A stand-in for the maker's master script on a device root: it appends
// every byte it receives to <root>/sim/master.log, creates the FTP
// started-files when it reads "start0" or "start1", and hands the six
// Wi-Fi script commands to the Wi-Fi model (sim/wifi_model.sh, copied to
// <root>/sim/wifi/model.sh), which only matches them.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/devroot.h"

inline void InstallFakeMasterScript(const DevRoot& root) {
  ::mkdir(root.host("/opt").c_str(), 0755);
  ::mkdir(root.host("/opt/tarvel").c_str(), 0755);
  ::mkdir(root.host("/opt/tarvel/ftp").c_str(), 0755);
  ::mkdir(root.host("/sim").c_str(), 0755);
  ::mkdir(root.host("/sim/wifi").c_str(), 0755);
  std::ifstream model(std::string(PANEL_SOURCE_DIR) + "/sim/wifi_model.sh");
  std::stringstream text;
  text << model.rdbuf();
  root.writeText("/sim/wifi/model.sh", text.str());
  root.writeText("/opt/tarvel/MasterScript.sh",
                 "#!/bin/sh\n"
                 "d=\"$(dirname \"$0\")\"\n"
                 "root=\"${d%/opt/tarvel}\"\n"
                 "tee -a \"$root/sim/master.log\" | while IFS= read -r line; do\n"
                 "  case \"$line\" in\n"
                 "    start0) : > \"$d/ftp/started1.txt\" ;;\n"
                 "    start1) : > \"$d/ftp/started2.txt\" ;;\n"
                 "    \"/opt/tarvel/wifi/wifi.sh apMode \"*|\"/opt/tarvel/wifi/wifi.sh stMode \"*|"
                 "\"/opt/tarvel/wifi/wifi.sh disable\"|\"/opt/tarvel/wifi/wifi.sh scan\"|"
                 "\"/opt/tarvel/wifi/wifi.sh load\"|\"/opt/tarvel/wifi/wifi.sh unLoad\")\n"
                 "      sh \"$root/sim/wifi/model.sh\" \"$root\" \"$line\" ;;\n"
                 "  esac\n"
                 "done\n");
}
