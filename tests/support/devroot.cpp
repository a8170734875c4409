#include "support/devroot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "comm/canopen.h"
#include "comm/gsmgprs.h"
#include "comm/modapi.h"
#include "comm/modbus.h"
#include "comm/modem.h"
#include "comm/ocb.h"
#include "comm/talk.h"
#include "data/alarm.h"
#include "data/scan_services.h"
#include "core/run/power_down.h"
#include "hmi/pgm.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_download.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/run/reset.h"
#include "core/run/seams.h"
#include "core/tables/crc.h"
#include "devices/soc_bus.h"
#include "devices/vcomm.h"
#include "core/tables/nvram.h"
#include "iec/corvane.h"
#include "ladder/lad_decode.h"
#include "core/regs/plc_reg.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "sysscreens/usrmgr.h"
#include "sysscreens/menu.h"
#include "webhmi/dravo.h"
#include "core/services/timer.h"
#include "platform/platform.h"
#include "sysscreens/usrmgr.h"
#include "core/tables/mac_id.h"
#include "core/regs/reg_link.h"
#include "core/regs/sys_reg.h"
#include "core/tables/program_image.h"
#include "core/tables/text_views.h"
#include "data/cfm.h"
#include "data/recipe.h"
#include "data/trendlog.h"
#include "data/trendread.h"
#include "hmi/objects/graph.h"
#include "ieclib/blocks/t5_pfbctl.h"

namespace {

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

}  // namespace

DevRoot::DevRoot() {
  const char* old = std::getenv("PANEL_ROOT");
  if (old) {
    hadOldRoot_ = true;
    oldRoot_ = old;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/panel-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    // Never fall back to the machine itself (a full disk must not let the
    // test run at root /): the process points at a root that cannot be
    // made (no folder can be created under /proc).
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    setenv("PANEL_ROOT", "/proc/panel-test-root-unavailable", 1);
    PLAT_Init();
    return;
  }
  root_ = buf.data();
  setenv("PANEL_ROOT", root_.c_str(), 1);
  PLAT_Init();
}

namespace {

// Removes a root's folder and all it holds, unless PANEL_KEEP_ROOT asks to keep it.
void removeRootFolder(const std::string& root) {
  if (root.empty() || std::getenv("PANEL_KEEP_ROOT") != nullptr) return;
  nftw(
      root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace

DevRoot* NewProgramRoot() {
  static std::vector<std::string>* folders = new std::vector<std::string>;
  DevRoot* root = new DevRoot;
  if (folders->empty())
    std::atexit([] {
      for (const std::string& f : *folders) removeRootFolder(f);
    });
  folders->push_back(root->path());
  return root;
}

DevRoot::~DevRoot() {
  removeRootFolder(root_);
  // The root this one replaced may have gone first (a root replaced by a new
  // one): pointing at it again would make the platform build its folder anew.
  if (hadOldRoot_ && access(oldRoot_.c_str(), F_OK) == 0) setenv("PANEL_ROOT", oldRoot_.c_str(), 1);
  else unsetenv("PANEL_ROOT");
  PLAT_Init();
}

void DevRoot::writeFile(const std::string& devicePath, const std::vector<uint8_t>& bytes) const {
  std::ofstream f(host(devicePath), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void DevRoot::writeText(const std::string& devicePath, const std::string& text) const {
  std::ofstream f(host(devicePath), std::ios::binary | std::ios::trunc);
  f << text;
}

bool DevRoot::exists(const std::string& devicePath) const {
  return access(host(devicePath).c_str(), F_OK) == 0;
}

std::vector<uint8_t> DevRoot::readFile(const std::string& devicePath) const {
  std::ifstream f(host(devicePath), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string DevRoot::readText(const std::string& devicePath) const {
  std::ifstream f(host(devicePath), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> DevRoot::hostLog() const { return readLines(root_ + "/sim/host.log"); }
std::vector<std::string> DevRoot::shellLog() const { return readLines(root_ + "/sim/shell.log"); }

void DevRoot::setUname(const std::string& text) const { writeText("/sim/uname", text); }

void DevRoot::mkdirs(const std::string& devicePath) const {
  std::string cur;
  for (size_t i = 0; i <= devicePath.size(); ++i) {
    if (i == devicePath.size() || (devicePath[i] == '/' && i > 0)) ::mkdir(host(cur).c_str(), 0755);
    if (i < devicePath.size()) cur += devicePath[i];
  }
}

void DevRoot::put(const std::string& devicePath, const std::string& text) const {
  size_t slash = devicePath.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(devicePath.substr(0, slash));
  writeText(devicePath, text);
}

void DevRoot::insertCard() const {
  mkdirs("/sys/block/mmcblk0");
  put("/dev/mmcblk0p1", "");
}

void DevRoot::pullCard() const {
  ::unlink(host("/dev/mmcblk0p1").c_str());
  ::rmdir(host("/sys/block/mmcblk0").c_str());
}

void DevRoot::insertStick() const {
  mkdirs("/sys/block/sda");
  put("/dev/sda1", "");
}

void DevRoot::pullStick() const {
  ::unlink(host("/dev/sda1").c_str());
  ::rmdir(host("/sys/block/sda").c_str());
}

void PanelTest::SetUp() {
  PLAT_ClockUseManual(1000000000ull);
  PLAT_FaultClear();
  Seams_Install();
  // Module state a previous test of the same process may have left behind,
  // reset by each module's own routine.
  Panel_ResetState();
  USRMGR_Init();
  Timer_Init(&fpga_port, 100);
  FPGA_GetFrt();
  // The ladder table holds the empty program, as the start-up check leaves it:
  // passes run in a run mode never meet a zeroed table.
  ladder[0] = 9;
  ladder[1] = 0;
  NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
}

PanelTest::~PanelTest() { dravo_ResetState(); }

void PanelTest::TearDown() {
  // What the test left running (threads, sockets, open files, serial lines)
  // ends here, while its root still stands.
  PLAT_FaultClear();
  Panel_ResetState();
  PLAT_ClockUseReal();
}

void PanelTest::advanceCounts(uint64_t counts) { PLAT_ClockAdvanceNs(counts * 100000ull); }
