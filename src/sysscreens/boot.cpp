// Screen-object type BOOT: the boot installer. From a card or stick mounted at
// /mnt/USB it installs a whole system, or only the firmware image, or only the
// FPGA, on touches, and logs every step to /mnt/USB/log.txt. An action blocks
// the main loop for its whole length, with the time slice stopped and the
// watchdog time-out raised.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "devices/fpga.h"
#include "devices/soc_bus.h"
#include "core/services/sys_services.h"
#include "core/tables/mac_id.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "data/fw_update.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "platform/media_sim.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"
#include "sysscreens/boot.h"
#include "sysscreens/sysdraw.h"
#include "platform/plat_log.h"

namespace {

constexpr GdiColor kPaper = 0xFFDF, kInk = 0x0000, kBlue = 0x003F, kRed = 0xF820, kFace = 0xC638;
constexpr int kFont = 32, kTitleHeight = 35;
constexpr int kFaceOffset = 18, kPenOffset = 20;

// Screen states and actions.
enum : uint16_t { SEARCH = 1, MENU = 2, CONFIRM = 3, CHECK = 4, EXECUTE = 5, RESULT = 6 };
// Button i of the menu stands for action i + 1, and the action also indexes kActionName.
enum : uint8_t { NONE = 0, INSTALL = 1, UPDATE = 2, FPGA = 3 };
// fileList bits.
constexpr uint32_t FL_TOOLS = 0x01, FL_IMAGE = 0x02, FL_MAC = 0x04, FL_FPGA = 0x08, FL_MEDIUM = 0x10;

constexpr char kMount[] = "/mnt/USB";
constexpr char kLog[] = "/mnt/USB/log.txt";
constexpr char kFpgaImage[] = "/mnt/USB/qr7ef.hex";
constexpr char kPathInfo[] = "/dev/shm/update/path.info";
constexpr char kMeminfo[] = "cat /proc/meminfo";
// Offsets in the register window, not physical addresses: 0x3E090 lies at 0x80018000 + 0x3E090 =
// 0x80056090.
constexpr uint32_t kRtcPersistent3 = 0x3E090, kRtcPersistent4 = 0x3E0A0, kBootStatusReset = 0x8000;
// A word written to a register's address plus 8 clears the bits that are set in it and leaves the
// others alone, so no read is needed first.
constexpr uint32_t kPinctrlDout = 0x700, kClearAlias = 8, kBeeperBit = 1u << 21;
constexpr uint8_t kBoardTwoPorts = 0xBB;
constexpr int kLineMax = 255;   // a path.info command
constexpr int kCmdOutput = 1035;

// A multi-line text: one byte of line count, then the lines, each ended by a 0.
struct MultiText {
  // bytes[0] counts the lines, used is the offset of the first free byte and room is the size of
  // the buffer. The buffer belongs to the caller.
  char* bytes;
  size_t room;
  size_t used;
  void clear() {
    bytes[0] = 0;
    used = 1;
  }
  void add(const char* line) {
    size_t n = std::strlen(line) + 1;
    // A line that does not fit is left out whole, so the count and the ending zeros stay right and
    // later, shorter lines may still be added.
    if (used + n > room) return;
    std::memcpy(bytes + used, line, n);
    used += n;
    ++bytes[0];
  }
  // Copies the lines of other from number skip onwards; skip 1 leaves out the blank line that
  // completion starts with.
  void append(const MultiText& other, int skip) {
    const char* p = other.bytes + 1;
    for (int i = 0; i < other.bytes[0]; ++i, p += std::strlen(p) + 1)
      if (i >= skip) add(p);
  }
  const char* lines() const { return bytes + 1; }
};

char bnStr[200];
char lpStr[100];
char bnMntD[20];
// result is what the result box shows. completion is the success text, prepared ahead and appended
// to result when an action ends.
MultiText result{bnStr, sizeof bnStr, 1};
MultiText completion{lpStr, sizeof lpStr, 1};
uint32_t fileList;
// -1 while no log is open. logText then drops its text, so the steps can log without checking.
int logFile = -1;
uint8_t MACID_Save_error, FPGA_Save_error;
char cpStr[64];
char cpSource[24];
// The name of the firmware image on the controller, chosen again in BOOT_Create.
const char* cpTarget = "/mnt/firm/firmware";

struct BootData {
  GdiRect button[3];
  GdiRect box, yes, no, ok;
  uint16_t state;
  uint8_t action;
  // Chooses the colour of the box title: 0 gives red, other values blue. It affects no decision on
  // whether an action runs.
  uint8_t resultFlag;
} d;

const char* const kActionName[4] = {"", "Install Bootloader", "Update Firmware", "Update FPGA"};

GdiRect rect(int l, int t, int r, int b) { return SYSD_Rect(l, t, r, b); }

// ---- log ----

void logText(const char* text) {
  if (logFile >= 0) PLAT_WriteAll(logFile, text, std::strlen(text));
}

void logLine(const char* text) {
  logText(text);
  logText("\n");
}

void closeLog() {
  if (logFile >= 0) PLAT_Close(logFile);
  // Forgetting the descriptor lets closeLog be called again without closing a number that has
  // since been reused.
  logFile = -1;
}

// Runs a command and appends its output between two marker lines.
void LOGCMD(const char* cmd) {
  logText("--------------------Starting Req Cmd\n");
  if (FILE* f = PLAT_Popen(cmd, "r")) {
    char line[kCmdOutput];
    while (std::fgets(line, sizeof line, f)) logText(line);
    PLAT_Pclose(f);
  }
  logText("----------------------Ended Req Cmd\n");
}

void meminfo() { LOGCMD(kMeminfo); }

bool exists(const char* path) { return PLAT_Access(path, F_OK) == 0; }

// Gives -1 for a missing path and for anything but a regular file, so a folder does not pass for
// an empty file.
off_t sizeOf(const char* path) {
  struct stat st;
  return PLAT_Stat(path, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

void missing(const char* name) {
  char line[64];
  std::snprintf(line, sizeof line, "Missing File:%s", name);
  // The result starts afresh, so the missing file is the single line the operator sees.
  result.clear();
  result.add(line);
}

// The firmware image: the plain variant, else CANopen, J1939, DeviceNet.
bool findImage() {
  // The order is the priority: with several images on the medium, the first one found is taken.
  static const struct {
    char letter;
    const char* line;
  } kVariants[] = {{' ', "Installed Dorix Firmware"},
                   {'c', "Installed CANopen Firm'e"},
                   {'j', "Installed J1939 Firmware"},
                   {'d', "Installed DeviceNet Firm"}};
  for (const auto& v : kVariants) {
    char path[24];
    // For the plain variant %c writes a zero character, which ends the path at "vmt9ew".
    std::snprintf(path, sizeof path, "/mnt/USB/vmt9ew%c", v.letter == ' ' ? '\0' : v.letter);
    if (!exists(path)) continue;
    std::snprintf(cpSource, sizeof cpSource, "%s", path);
    // For the plain variant the letter is a space, which merely adds a second blank between the
    // two arguments of cp.
    std::snprintf(cpStr, sizeof cpStr, "cp /mnt/USB/vmt9ew%c %s", v.letter, cpTarget);
    // Each variant line has 24 characters, so the whole text takes 90 of the 100 bytes of lpStr,
    // count and ending zeros included. A much longer line would make add drop the last ones.
    completion.clear();
    for (const char* line : {"    ", "Operation Completed", v.line, "Remove SD/USB media", "and RESET the unit"})
      completion.add(line);
    return true;
  }
  return false;
}

// The firmware copy counts only when cp succeeded and the copy is whole.
bool copyFirmware(const char* cmd, const char* target) {
  if (PLAT_System(cmd) != 0) return false;
  off_t from = sizeOf(cpSource);
  // The test for from >= 0 matters when both files are missing: sizeOf then gives -1 twice, and
  // the equal sizes would look like a whole copy.
  return from >= 0 && sizeOf(target) == from;
}

// ---- checks (state 4) ----

bool mountMedium() {
  if (PLAT_Mount(bnMntD, kMount, "vfat", 0, nullptr) != 0) {
    // A medium that refuses a writable mount is mounted through the mount command and then
    // remounted for writing, since the log goes onto it. Errors other than EROFS and ENOENT, such
    // as EBUSY for a medium already mounted, are left to the file checks that follow.
    if (errno == EROFS) {
      char cmd[96];
      std::snprintf(cmd, sizeof cmd, "mount %s /mnt/USB", bnMntD);
      PLAT_System(cmd);
      std::snprintf(cmd, sizeof cmd, "mount -o remount,rw %s /mnt/USB", bnMntD);
      PLAT_LogLimited("system", "%s", cmd);
      PLAT_System(cmd);
    } else if (errno == ENOENT) {
      result.clear();
      result.add("Missing MICRO-SD or USB");
      result.add("Insert and Try Again");
      // Without this bit, Ok in the result box leads back to the search for a medium instead of to
      // the menu.
      fileList &= ~FL_MEDIUM;
      return false;
    }
  }
  return true;
}

bool checkInstall() {
  logLine("--INSTALL Mode");
  // The first missing file ends the check and is the one named, so an incomplete medium is
  // reported one file at a time.
  for (const char* name : {"qrkern.sb", "qrinit.ufs", "qrfirm.ufs", "qrcfg.ufs"}) {
    char path[32];
    std::snprintf(path, sizeof path, "/mnt/USB/%s", name);
    if (!exists(path)) {
      missing(name);
      return false;
    }
  }
  bool image = findImage();
  logLine("--Done checking all files on uSD");
  if (!image) {
    missing("vmt9ew");
    return false;
  }
  fileList |= FL_IMAGE;
  logLine("--Now checking whether required tools are present");
  if (exists("/usr/bin/ubiformat")) {
    fileList |= FL_TOOLS;
  } else {
    result.clear();
    // The check goes on after this so that the log covers the remaining points. The missing
    // FL_TOOLS bit makes ready false at the end.
    result.add("Required tools are missing");
  }
  logLine("--Now checking for TINYIMGE.BIN");
  if (exists("/mnt/cfg/TINYIMGE.BIN") || exists("/mnt/USB/MACIDS.TXT")) fileList |= FL_MAC;
  logLine("--Now checking FPGA");
  if (FPGA_Check() && exists(kFpgaImage)) fileList |= FL_FPGA;
  bool ready = (fileList & (FL_TOOLS | FL_IMAGE)) == (FL_TOOLS | FL_IMAGE);
  // A missing MAC or FPGA source does not stop the installation. It only leaves resultFlag at 0,
  // which turns the title of the waiting box red.
  if (ready) d.resultFlag = (fileList & (FL_MAC | FL_FPGA)) == (FL_MAC | FL_FPGA) ? 1 : 0;
  logLine("--All checks for INSTALL mode is done");
  return ready;
}

bool checkUpdate() {
  logLine("--Checking files for UPDATE");
  bool ok = findImage();
  if (ok) {
    fileList |= FL_IMAGE;
    d.resultFlag = 1;
  } else {
    missing("vmt9ew");
  }
  logLine("--Done checking files for UPDATE");
  return ok;
}

bool checkFpga() {
  logLine("--Checking for UPDATEFPGA");
  bool ok = exists(kFpgaImage);
  if (ok) {
    fileList |= FL_FPGA;
    d.resultFlag = 1;
  } else {
    missing("qr7ef.hex");
    fileList &= ~FL_FPGA;
  }
  logLine("--Done checking UPDATEFPGA");
  return ok;
}

// Mounts the medium, opens the log and checks the medium for the action.
bool check() {
  // The log lies on the medium, so the mount has to come before the log is opened.
  if (!mountMedium()) return false;
  closeLog();  // a log left open by an earlier check
  // O_APPEND keeps the records of earlier runs, and O_DSYNC has each write on the medium before
  // the call returns, so the log reaches up to the last step if the unit stops.
  logFile = PLAT_Open(kLog, O_WRONLY | O_CREAT | O_APPEND | O_DSYNC, 0600);
  logText("\n\nFile Successfully opened\n");
  logLine("--Media Present.. checking for required files on uSD");
  fileList |= FL_MEDIUM;
  switch (d.action) {
    case INSTALL: return checkInstall();
    case UPDATE: return checkUpdate();
    case FPGA: return checkFpga();
    default: return false;
  }
}

// ---- actions (state 5) ----

// Reads /proc/cmdline whole; false when it cannot be read.
bool readCmdline(std::string* text) {
  FILE* f = PLAT_Fopen("/proc/cmdline", "r");
  if (!f) return false;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  std::fclose(f);
  return true;
}

// Runs each line of path.info that a carriage return ends; characters below
// 32 are dropped and a line longer than 255 characters is skipped whole.
void runPathInfo() {
  FILE* f = PLAT_Fopen(kPathInfo, "r");
  if (!f) return;
  char line[kLineMax + 1];
  int n = 0;
  bool tooLong = false;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    // A line feed is below 32 and dropped, so "cp a b\r\n" runs as "cp a b". Text after the last
    // carriage return is not run.
    if (c == '\r') {
      line[n] = 0;
      if (!tooLong && n > 0) PLAT_System(line);
      n = 0;
      tooLong = false;
    } else if (c >= 32) {
      // line has 256 bytes: 255 characters and the ending zero. A longer line is marked instead of
      // cut, because a shortened command could do something else.
      if (n < kLineMax) line[n++] = static_cast<char>(c);
      else tooLong = true;
    }
  }
  std::fclose(f);
}

// The OEM code: up to 3 decimal digits stored as one byte; a code above 255 is
// not stored.
void storeOem() {
  // Three characters are read into four zeroed bytes, so strtol finds an end. An empty file gives
  // code 0, "42" is stored as the byte 42, and "300" is refused.
  char text[4] = {};
  ssize_t n = PLAT_ReadFile("/mnt/USB/oeminfo.txt", text, 3);
  if (n < 0) return;
  long code = n >= 1 ? std::strtol(text, nullptr, 10) : 0;
  if (code < 0 || code > 255) {
    logLine("-- OEMInfo refused: code above 255");
    return;
  }
  uint8_t byte = static_cast<uint8_t>(code);
  int fd = PLAT_Open("/mnt/cfg/oeminfo", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  PLAT_WriteAll(fd, &byte, 1);
  // Sends the byte to the storage before the installation goes on.
  PLAT_Fsync(fd);
  PLAT_Close(fd);
}

// Replaces the whole result with one line and turns the title red.
void fail(const char* line) {
  result.clear();
  result.add(line);
  d.resultFlag = 0;
}

// Logs the step, records the memory and runs the command.
int step(const char* log, const char* cmd) {
  if (log) logLine(log);
  meminfo();
  return PLAT_System(cmd);
}

void resetBootStatus() {
  PLAT_SocWrite32(kRtcPersistent3, kBootStatusReset);
  PLAT_SocWrite32(kRtcPersistent4, 0);
  PLAT_Sync();
  SYS_Wait(100);
}

void install() {
  logLine("-- Inside INSTALL");
  // A copy, not the pointer: the table is written back after /mnt/cfg has been rebuilt or partly
  // emptied.
  TouchCalib parm = *SYS_GetParmTbl();
  uint8_t ident[TINY_IMAGE_SIZE];
  // The identity is read before the volumes are touched, and SaveMACID stores it again once they
  // are back.
  SYS_GetMACID(ident);
  logLine("-- MAC-ID and Param table read");
  if ((fileList & (FL_TOOLS | FL_IMAGE)) != (FL_TOOLS | FL_IMAGE)) return;

  result.clear();
  // Failures of the two kernel steps end the installation at once. Later problems are collected in
  // result and the work goes on.
  if (step("-- Formating MTD0 for Kernel install", "flash_eraseall /dev/mtd0") != 0) {
    fail("Disk MTD0 Erase Error");
    return;
  }
  if (step("-- Installing Kernel with kobs-ng", "kobs-ng init /mnt/USB/qrkern.sb") != 0) {
    fail("Boot Update Error");
    return;
  }
  logLine("-- Checking whether booted from NAND");
  std::string cmdline;
  bool cmdlineRead = readCmdline(&cmdline);
  // A ubifs root means the unit runs from the flash that would be formatted, so the volumes stay
  // and just the old files go. An unreadable command line leaves the text empty and takes the
  // formatting branch.
  if (cmdline.find("rootfstype=ubifs") == std::string::npos) {
    meminfo();
    logLine("-- Performing NAND operations");
    // The volumes have to be unmounted before the detach, and the detach has to come before the
    // format, because UBI does not let go of a device in use.
    PLAT_Umount2("/mnt/firm", 0);
    PLAT_Umount2("/mnt/cfg", 0);
    step("-- UBI Detach previous attach", "ubidetach /dev/ubi_ctrl -d 0");
    step("-- UBI Format MTD1", "ubiformat /dev/mtd1 -q");
    step("-- UBI Attach", "ubiattach /dev/ubi_ctrl -d 0 -m 1");
    // The volumes get their numbers in the order they are made: rootfs1 is 0, firm 1 and cfg 2.
    // The updates below address them as ubi0_0, ubi0_1 and ubi0_2, so the order must not change.
    step("-- UBI make volumes", "ubimkvol /dev/ubi0 -N rootfs1 -s 26MiB");
    PLAT_System("ubimkvol /dev/ubi0 -N firm -s 15MiB");
    PLAT_System("ubimkvol /dev/ubi0 -N cfg -s 59MiB");
    step("-- UBI update volumes", "ubiupdatevol /dev/ubi0_0 /mnt/USB/qrinit.ufs");
    PLAT_System("ubiupdatevol /dev/ubi0_1 /mnt/USB/qrfirm.ufs");
    PLAT_System("ubiupdatevol /dev/ubi0_2 /mnt/USB/qrcfg.ufs");
    // The copies and settings below are written through these two mounts.
    step("-- UBI mount /mnt/firm", "mount -t ubifs ubi0:firm /mnt/firm");
    step("-- UBI mount /mnt/cfg", "mount -t ubifs ubi0:cfg /mnt/cfg");
  } else {
    PLAT_System("rm /mnt/cfg/*.pgm");
    PLAT_System("rm /mnt/cfg/bbram.dta");
    PLAT_System("rm /mnt/firm/*");
  }

  PLAT_System("cp /mnt/USB/keys.bmp /mnt/cfg/");
  meminfo();
  bool copied = copyFirmware(cpStr, cpTarget);
  PLAT_System("sync");
  logLine("-- Copied Key Image");
  if (!copied) result.add("File Copy Error");

  int mac = SaveMACID(ident, 0);
  // On a board with two ports the second is saved once the first has succeeded, so a failure of
  // the first is the one reported.
  if (mac == 0 && BoardID == kBoardTwoPorts) mac = SaveMACID(ident, 1);
  meminfo();
  logLine("-- MAC ID Saving is Done");
  MACID_Save_error = static_cast<uint8_t>(mac);
  switch (mac) {
    case 0: break;
    case 1: result.add("MACID Not Updated"); break;
    case 2: result.add("MACIDS.TXT: Invalid MACID"); break;
    case 3: result.add("Missing File: MACIDS.TXT"); break;
    case 4: result.add("MACID EMPTY"); break;
    default: result.add("MACID writing on SD failed"); break;
  }

  if (exists("/mnt/USB/oeminfo.txt")) storeOem();
  meminfo();
  logLine("-- OEMInfo Done");

  // Puts the touch calibration from the start of the installation into the rebuilt configuration.
  SYS_SaveParmTbl(&parm);
  logLine("-- Saving touch calibration");
  DelAutoRegFile();
  meminfo();

  // The root volume is mounted at a place of its own so that the start picture in it can be
  // replaced.
  PLAT_System("mount -t ubifs ubi0:rootfs1 /mnt/rwfs");
  PLAT_System("rm /mnt/rwfs/usr/splash.*");
  PLAT_LogLimited("system", "****************removedd splash.bmp file succesfully *******************");
  PLAT_System("cp /mnt/USB/splash.bmp /mnt/rwfs/usr/");
  PLAT_System("sync");
  if (exists("/mnt/rwfs/usr/splash.bmp"))
    PLAT_LogLimited("system", "****************Copied splash.bmp file succesfully *******************");
  logLine("-- Copying other set of files done");

  if (cmdlineRead && exists("/mnt/USB/update.init")) {
    PLAT_System("mkdir /dev/shm/update");
    PLAT_System("unzip -o /mnt/USB/update.init -d /dev/shm/update");
    logLine("-- Unzip of update.init done");
    // The commands come from the path.info that the unpacking has just put into /dev/shm/update.
    runPathInfo();
    logLine("-- update.init installation done");
  }

  FPGA_Save_error = 0;
  if (FPGA_Check()) {
    logLine("-- Programming FPGA");
    if (fileList & FL_FPGA) {
      // The driver lets go of the FPGA before it is programmed.
      Fpga_Close();
      if (!FPGA_program()) {
        result.add("FPGA Update Failed");
        FPGA_Save_error = 1;
      }
    } else {
      result.add("Missing File:qr7ef.hex");
      // 2 stands for a missing image and 1 for failed programming. Either one keeps resultFlag at
      // 0.
      FPGA_Save_error = 2;
    }
  }

  logLine("-- Done.. Clearing status bits.. Syncing and Waiting for 1sec");
  resetBootStatus();
  d.resultFlag = MACID_Save_error == 0 && FPGA_Save_error == 0 && copied ? 1 : 0;
  // The closing lines follow any problem lines. The longest case, with a copy, a MAC and an FPGA
  // line, takes 156 of the 200 bytes of bnStr, so no line is dropped.
  result.append(completion, 0);
  logLine("-- Completed Install !!!!!");
  logText("\n\nDone Install Process\n");
}

void updateFirmware() {
  logLine("-- Firmware Update Mode !!!!!");
  d.resultFlag = 0;
  PLAT_Mount(bnMntD, kMount, "vfat", 0, nullptr);
  if (!(fileList & FL_IMAGE)) {
    missing("vmt9ew");
  } else {
    PLAT_System("cp /mnt/USB/keys.bmp /mnt/cfg/");
    // The old volume stays whole until the new image is whole beside it; only
    // then does the rest of the volume go and the copy take the image's name.
    char staged[32], cmd[64];
    // The copy gets a name beside the old image, so the old one is still there if cp fails or the
    // sizes differ.
    std::snprintf(staged, sizeof staged, "%s.new", cpTarget);
    std::snprintf(cmd, sizeof cmd, "cp %s %s", cpSource, staged);
    // The && keeps FW_CommitImage from running on an incomplete copy.
    bool copied = copyFirmware(cmd, staged) && FW_CommitImage(staged, cpTarget, nullptr);
    PLAT_System("sync");
    if (!copied) {
      // Removes what a failed copy may have left, so that it takes no room on the volume.
      PLAT_Unlink(staged);
      fail("File Copy Error");
    } else {
      d.resultFlag = 1;
      // With version 1, /mnt/firm/qr7e is the image just installed (see BOOT_Create), so it is
      // removed for other versions only.
      if (plc_reg[REGW_INITRD_VER] != 1) PLAT_Unlink("/mnt/firm/qr7e");
      // The program and the saved registers go after the new image is in place, so a failed update
      // leaves them alone.
      DeleteProgram();
      DelAutoRegFile();
      ClrRegFile();
      result.clear();
      // Leaves out the blank first line; nothing stands above it here.
      result.append(completion, 1);
    }
    PLAT_Sync();
    SYS_Wait(100);
  }
  logLine("-- Done...Firmware Update Mode !!!!!");
}

void updateFpga() {
  logLine("-- FPGA Update Mode !!!!!");
  result.clear();
  d.resultFlag = 0;
  if (FPGA_Check()) {
    if (!(fileList & FL_FPGA)) {
      missing("qr7ef.hex");
    } else {
      Fpga_Close();
      if (!FPGA_program()) fail("FPGA Update Failed");
      else d.resultFlag = 1;
    }
  }
  // An empty result means that no step above reported a problem, because missing and fail each
  // leave a line.
  if (result.bytes[0] == 0)
    for (const char* line : {"Operation Completed", "Remove SD/USB media", "and RESET the unit"}) result.add(line);
  logLine("-- FPGA Update Mode Done!!!!!");
}

void execute() {
  logLine("-- Inside Execute");
  // The action blocks the main loop for a long time, so the beeper output is switched off first in
  // case the click of the touch is still sounding.
  if (GPIOPtr) PLAT_SocWrite32(kPinctrlDout + kClearAlias, kBeeperBit);
  logLine("-- Beeper turned Off");
  switch (d.action) {
    case INSTALL: install(); break;
    case UPDATE: updateFirmware(); break;
    case FPGA: updateFpga(); break;
    default: break;
  }
  // The log has to be closed before the unmount, since an open file keeps the medium busy.
  closeLog();
  PLAT_Umount2(kMount, 0);
  d.state = RESULT;
}

// ---- painting ----

void raisedButton(GdiDC* dc, const GdiRect& r, GdiColor face, GdiColor pen, const char* caption) {
  GDI_SetPen(dc, 1, 1, pen);
  GDI_SetFillColor(dc, face);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  SYSD_Raised(dc, rect(r.left + 1, r.top + 1, r.right, r.bottom), kFace);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kInk);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x24, r, caption);
}

void paintFull(uint8_t* def, GdiDC* dc) {
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kPaper);
  GDI_Rectangle(dc, 0, 0, VDR_ActiveWidth(), VDR_ScreenHeight());
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kBlue);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x24, rect(0, 17, VDR_ActiveWidth() - 1, 52), "Boot Installer Screen");
  for (int i = 0; i < 3; ++i)
    raisedButton(dc, d.button[i], ObjDef_Word(def, kFaceOffset), ObjDef_Word(def, kPenOffset), kActionName[i + 1]);
}

// The state box with its title; returns the area below the title bar.
GdiRect stateBox(GdiDC* dc, const char* title, bool red) {
  const GdiRect& b = d.box;
  GdiRect bar = rect(b.left + 4, b.top + 4, b.right - 4, b.top + 4 + kTitleHeight - 1);
  SYSD_TitledBox(dc, b, kPaper, kInk, bar, red ? kRed : kBlue, kPaper, kFont);
  SYSD_Text(dc, 0x24, bar, title);
  GDI_SetTextColor(dc, kInk);
  // The text area starts 6 pixels under the title bar and keeps the 4-pixel margin of the box.
  return rect(b.left + 4, bar.bottom + 6, b.right - 4, b.bottom - 4);
}

void body(GdiDC* dc, const GdiRect& r, const char* lines) { GDI_RectByteTextOut(dc, 0x14, &r, lines); }

void paintState(GdiDC* dc) {
  // The first byte of each text is its line count, in the layout of MultiText, and body gets the
  // address after it. A count has to match its lines, and a line starting with a digit from 0 to 7
  // would merge with the \0 before it.
  static const char kPlzMnt[] = "\5Please Wait.....\0 \0PLUG\0MICRO-SD or USB\0to the Controller";
  static const char kPlz[] = "\4Please Wait.....\0 \0DO NOT UNPLUG\0MICRO-SD/USB or POWER";
  static const char kSure[] = "\1Are you Sure?";
  const char* title = kActionName[d.action];
  bool red = d.resultFlag == 0;
  switch (d.state) {
    case SEARCH: body(dc, stateBox(dc, "SD Drive Mounting", false), kPlzMnt + 1); break;
    case CONFIRM:
      body(dc, stateBox(dc, title, false), kSure + 1);
      raisedButton(dc, d.yes, kPaper, kInk, "Yes");
      raisedButton(dc, d.no, kPaper, kInk, "No");
      break;
    case CHECK: {
      GdiRect r = stateBox(dc, title, red);
      const char* wait = d.action == INSTALL                  ? "\1Takes about 1 min"
                         : d.action == FPGA && FPGA_Check()   ? "\1Takes about 5 sec"
                                                              : nullptr;
      if (wait) {
        body(dc, r, wait + 1);
        // Moves the waiting text down below the line with the expected duration.
        r.top = static_cast<int16_t>(r.top + 35);
      }
      body(dc, r, kPlz + 1);
      // Painting moves the state on, so execute runs on an update after this box has been drawn.
      // Setting EXECUTE in update would block the main loop before the operator is told not to
      // unplug.
      d.state = EXECUTE;
      break;
    }
    case RESULT:
      body(dc, stateBox(dc, title, red), result.lines());
      raisedButton(dc, d.ok, kPaper, kInk, "OK");
      break;
    default: break;
  }
}

// arg holds x in the upper and y in the lower 16 bits, both signed.
bool hit(const GdiRect& r, uint32_t arg) {
  return GDI_PtInRect(&r, static_cast<int16_t>(arg >> 16), static_cast<int16_t>(arg & 0xFFFF));
}

uint16_t touch(uint32_t arg) {
  switch (d.state) {
    case MENU:
      for (int i = 0; i < 3; ++i) {
        if (!hit(d.button[i], arg)) continue;
        TCH_Beep(BEEP_CLICK);
        d.action = static_cast<uint8_t>(i + 1);
        d.state = CONFIRM;
        return OBJ_RES_CHANGED;
      }
      return 0;
    case CONFIRM:
      if (hit(d.yes, arg)) {
        // The check runs on the next update, before the box changes.
        TCH_Beep(BEEP_CLICK);
        // Clears the outcome of an earlier action before the check sets its own.
        d.resultFlag = 0;
        d.state = CHECK;
        return 0;
      }
      if (hit(d.no, arg)) {
        TCH_Beep(BEEP_CLICK);
        d.state = MENU;
        return OBJ_RES_CHANGED;
      }
      return 0;
    case RESULT:
      if (!hit(d.ok, arg)) return 0;
      TCH_Beep(BEEP_CLICK);
      d.action = NONE;
      // With a medium still noted the menu comes back; otherwise the screen waits for one to be
      // plugged in.
      d.state = (fileList & FL_MEDIUM) ? MENU : SEARCH;
      return OBJ_RES_CHANGED;
    default: return 0;
  }
}

// Moves the screen on without a touch: SEARCH waits for a medium, CHECK tests it and EXECUTE does
// the work. Each change asks for a repaint, which the step from CHECK to EXECUTE depends on.
uint16_t update() {
  switch (d.state) {
    case SEARCH:
      if (!FW_FindMedium(bnMntD, sizeof bnMntD)) return 0;
      d.state = MENU;
      return OBJ_RES_CHANGED;
    case CHECK:
      // Forgets what an earlier check found, so a file since removed cannot count. The medium bit
      // stays until mountMedium finds the device gone.
      fileList &= FL_MEDIUM;
      if (!check()) {
        closeLog();
        d.resultFlag = 0;
        // A failed check skips the action and shows the reason it left in result.
        d.state = RESULT;
      }
      return OBJ_RES_CHANGED;
    case EXECUTE:
      execute();
      return OBJ_RES_CHANGED;
    default: return 0;
  }
}

}  // namespace

int BOOT_State() { return d.state; }

// Joins the lines with line feeds in a static buffer that the next call overwrites. Separators
// take the place of the ending zeros and the count byte falls away, so the text fits in the size
// of bnStr.
const char* BOOT_Result() {
  static char text[sizeof bnStr];
  size_t n = 0;
  const char* p = result.lines();
  for (int i = 0; i < result.bytes[0]; ++i, p += std::strlen(p) + 1)
    n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, "%s%s", i ? "\n" : "", p));
  text[n] = 0;
  return text;
}

int BOOT_ResultFlag() { return d.resultFlag; }

const uint32_t BOOT_RecSize = 0;

uint32_t BOOT_Create(uint8_t* def, ObjData* rec) {
  const int W = VDR_ActiveWidth(), H = VDR_ScreenHeight(), H6 = H / 6, H12 = H / 12;
  // On an 800x480 screen B is 400 and left is 200. H6 is 80 and H12 is 40, so the buttons take y
  // 80 to 159, 200 to 279 and 320 to 399.
  const int B = W >= 1024 ? W / 3 : W / 2, left = (W - B) / 2;
  UTIL_PutWord(def + OD_RECT, 0);
  UTIL_PutWord(def + OD_RECT + 2, 0);
  UTIL_PutWord(def + OD_RECT + 4, static_cast<uint16_t>(W - 1));
  UTIL_PutWord(def + OD_RECT + 6, static_cast<uint16_t>(H - 1));
  rec->value = rect(0, 0, W - 1, H - 1);
  d.button[0] = rect(left, H6, left + B - 1, 2 * H6 - 1);
  d.button[1] = rect(left, 2 * H6 + H12, left + B - 1, 3 * H6 + H12 - 1);
  d.button[2] = rect(left, 3 * H6 + 2 * H12, left + B - 1, 4 * H6 + 2 * H12 - 1);
  // With B = 400, half is 220 and the box spans x 180 to 620 and y 110 to 370. Yes and No then
  // start at y 240, and Ok runs from 310 to 350.
  const int half = 40 + B * 45 / 100;
  d.box = rect(W / 2 - half, H / 2 - H12 - 90, W / 2 + half, H / 2 + H12 + 90);
  const int yesTop = H / 2 + H6 / 4 - 20;
  d.yes = rect(W / 2 - 120, yesTop, W / 2 - 10, yesTop + 40);
  d.no = rect(W / 2 + 10, yesTop, W / 2 + 120, yesTop + 40);
  d.ok = rect(W / 2 - 55, d.box.bottom - 20 - 40, W / 2 + 55, d.box.bottom - 20);
  d.state = SEARCH;
  d.action = NONE;
  d.resultFlag = 0;
  fileList = 0;
  closeLog();  // the log of a page left between its check and its action
  result.clear();
  rec->state = static_cast<uint16_t>((rec->state | OS_VISIBLE) & ~OS_TRANSPARENT);
  PLAT_SetAlarmTimer(0);
  // Earlier mounts are released, so that the check can mount the medium afresh at kMount.
  PLAT_Umount2(kMount, 0);
  PLAT_System("umount -f /mnt/USB0");
  PLAT_Umount2("/mnt/USB0", MNT_FORCE);
  cpTarget = plc_reg[REGW_INITRD_VER] == 1 ? "/mnt/firm/qr7e" : "/mnt/firm/firmware";
  // A default closing text; findImage replaces it with the one for the variant it finds.
  completion.clear();
  for (const char* line : {"    ", "Operation Completed", "Installed Dorix Firmware", "Remove SD/USB media",
                           "and RESET the unit"})
    completion.add(line);
  set_watchdog_time(180);
  DntTmeSlc = 1;
  return 0;
}

void BOOT_Paint(uint8_t* def, ObjData* rec, int parts) {
  GdiDC* dc = rec->dc;
  // The menu state paints the whole screen each time, which also wipes away a state box. In other
  // states the box is drawn over what is there.
  if ((parts & OBJ_PART_STATIC) || d.state == MENU) paintFull(def, dc);
  if (d.state != MENU) paintState(dc);
}

uint16_t BOOT_Signal(uint8_t*, ObjData*, int code, uint32_t arg) {
  if (code == OBJ_SIG_PRESS) return touch(arg);
  if (code == OBJ_SIG_UPDATE) return update();
  return 0;
}

void BOOT_Destroy(uint8_t*, ObjData*) { PLAT_Umount2(kMount, 0); }

void BOOT_ResetState() {
  closeLog();
  std::memset(bnStr, 0, sizeof bnStr);
  std::memset(lpStr, 0, sizeof lpStr);
  std::memset(bnMntD, 0, sizeof bnMntD);
  std::memset(cpStr, 0, sizeof cpStr);
  std::memset(cpSource, 0, sizeof cpSource);
  // Rebuilt with used = 1, the offset after the count byte that the memset above has just zeroed.
  result = MultiText{bnStr, sizeof bnStr, 1};
  completion = MultiText{lpStr, sizeof lpStr, 1};
  fileList = 0;
  MACID_Save_error = FPGA_Save_error = 0;
  cpTarget = "/mnt/firm/firmware";
  d = BootData{};
}
