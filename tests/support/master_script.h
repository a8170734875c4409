// A stand-in for the maker's master script on a device root: it appends
// every byte it receives to <root>/sim/master.log and creates the FTP
// started-files when it reads "start0" or "start1".
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/devroot.h"

inline void InstallFakeMasterScript(const DevRoot& root) {
  ::mkdir(root.host("/opt").c_str(), 0755);
  ::mkdir(root.host("/opt/tarvel").c_str(), 0755);
  ::mkdir(root.host("/opt/tarvel/ftp").c_str(), 0755);
  ::mkdir(root.host("/sim").c_str(), 0755);
  root.writeText("/opt/tarvel/MasterScript.sh",
                 "#!/bin/sh\n"
                 "d=\"$(dirname \"$0\")\"\n"
                 "root=\"${d%/opt/tarvel}\"\n"
                 "tee -a \"$root/sim/master.log\" | while IFS= read -r line; do\n"
                 "  case \"$line\" in\n"
                 "    start0) : > \"$d/ftp/started1.txt\" ;;\n"
                 "    start1) : > \"$d/ftp/started2.txt\" ;;\n"
                 "  esac\n"
                 "done\n");
}
