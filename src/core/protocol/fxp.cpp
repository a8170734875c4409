// File transfer over the programming protocol.
#include "core/protocol/fxp.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kReadMinFree = 1024;  // a file read waits for this much ring room

// The exchange area between the Fxp_Do calls, which the command handlers make, and FxpMain(),
// which does the file work. The handlers only post text and move bytes through the ring. FxpMain()
// runs the command and fills or empties the ring from the other side, one step per pass.
struct FxpInterface {
  uint32_t result;
  uint32_t size;
  uint8_t ring[FXP_RING_SIZE];
  // wr and rd are equal both when the ring is empty and when it is full, so count alone tells the
  // two apart.
  uint16_t wr, rd, count;
  // posted without done is a command waiting to run, both set is an answer waiting to be
  // collected, and done alone is a collected answer that FxpMain() clears. endOfData is set by the
  // host's empty write when receiving, and by the end of the file or walk when sending.
  uint8_t posted, done, endOfData, state;
  char text[FXP_TEXT_SIZE];
};

FxpInterface g_if;
// The selected drive outlasts a command: one without a drive prefix works on the drive chosen
// before.
CfMedia* Cf_Media_ptr = &Cf_Media;
FX_LOCAL_PATH FxpCwd[FX_DRIVES];
char g_savedDir[FX_PATH_SIZE];   // directory text to set back after a command
char g_fileName[FX_PATH_SIZE];   // resolved name (name.ext)
char g_transferPath[FX_PATH_SIZE * 2];  // the transfer file, independent of the directory
char g_targetPath[FX_PATH_SIZE * 2];    // the file a received transfer replaces
char g_tempName[FX_PATH_SIZE + 1];      // the received data's file beside it
char g_kind = 'I';               // P plain, R root, F file, D directory, I invalid
CfFile FxpTransferFile;
// Kept apart from Cf_Media_ptr because the next command may select another drive before
// abandonTransfer() closes this walk.
CfMedia* g_listMedia = &Cf_Media;  // the drive a listing walks
// A failure flag holds its news until the host's next data call collects it or a new command
// clears it. g_flushPending leads to g_writeComplete once FxpMain() has flushed the drive.
uint8_t g_writeComplete, g_writeFailed, g_readFailed, g_overwritten, g_restoreDir, g_flushPending;
// Listing.
char g_line[FX_NAME_SIZE + 64];
int g_lineLength;  // a formatted line that waits for ring room, 0 none
bool g_listFirst;
uint8_t g_block[FXP_RING_SIZE];

int driveIndex() { return Cf_Media_ptr == &Cf_Media2 ? FX_DRIVE_B : Cf_Media_ptr == &Cf_Media3 ? FX_DRIVE_Z : FX_DRIVE_A; }

void ringReset() {
  g_if.wr = g_if.rd = g_if.count = 0;
}

uint32_t ringFree() { return FXP_RING_SIZE - g_if.count; }

// The caller checks ringFree() first: n bytes are stored whether or not unread ones are in the
// way.
void ringPut(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    g_if.ring[g_if.wr] = p[i];
    g_if.wr = static_cast<uint16_t>((g_if.wr + 1) % FXP_RING_SIZE);
  }
  g_if.count = static_cast<uint16_t>(g_if.count + n);
}

// Gives at most what the ring holds, so an empty ring returns 0 and leaves p untouched.
uint32_t ringTake(uint8_t* p, uint32_t n) {
  if (n > g_if.count) n = g_if.count;
  for (uint32_t i = 0; i < n; ++i) {
    p[i] = g_if.ring[g_if.rd];
    g_if.rd = static_cast<uint16_t>((g_if.rd + 1) % FXP_RING_SIZE);
  }
  g_if.count = static_cast<uint16_t>(g_if.count - n);
  return n;
}

// Sets the directory text back as it was before the command (FxpGetDone).
void getDone() {
  // saveDir() must have run before this, since the saved text is copied back whole whatever it
  // holds.
  std::memcpy(Cf_Media_ptr->cwd, g_savedDir, FX_PATH_SIZE);
  // The name is gone after this, so work that comes later uses g_transferPath and g_targetPath
  // instead.
  g_fileName[0] = 0;
  g_kind = 'I';
  g_restoreDir = 0;
}

void saveDir() { std::memcpy(g_savedDir, Cf_Media_ptr->cwd, FX_PATH_SIZE); }

// A name that finds the transfer file whatever the current directory is.
void rememberTransferPath(const char* name) {
  // A non-empty directory text is joined with no separator added, so it has to end in one. With an
  // empty text, "A.BIN" becomes "\A.BIN".
  const char* cwd = Cf_Media_ptr->cwd;
  std::snprintf(g_transferPath, sizeof g_transferPath, cwd[0] ? "%s%s" : "\\%s%s", cwd, name);
  std::snprintf(g_targetPath, sizeof g_targetPath, cwd[0] ? "%s%s" : "\\%s%s", cwd, g_fileName);
}

// A received file, written whole and synced, takes the target's place in one
// rename; 0 when any step fails (the target is then as it was).
int replaceTarget() {
  // The data must be on storage before the rename, or the target's name could come to stand for a
  // file whose contents were not yet written.
  bool ok = PLAT_Fsync(FxpTransferFile.fd);
  // The close stands before "&& ok" so that it also runs when the sync failed.
  ok = _fxe_file_close(&FxpTransferFile) == FX_SUCCESS && ok;
  // A replaced file keeps its attributes, as a file written over in place does.
  uint32_t attributes = 0;
  // When no target exists yet, the read fails, the attributes are left alone and ok stays true.
  if (ok && _fxe_file_attributes_read(Cf_Media_ptr, g_targetPath, &attributes) == FX_SUCCESS)
    ok = _fxe_file_attributes_set(Cf_Media_ptr, g_transferPath, attributes) == FX_SUCCESS;
  char from[FX_PATH_SIZE], to[FX_PATH_SIZE];
  // The chain stops at the first failure, so the rename is reached only when every earlier step
  // has succeeded.
  ok = ok && Fx_Resolve(Cf_Media_ptr, g_transferPath, nullptr, from) == FX_SUCCESS &&
       Fx_Resolve(Cf_Media_ptr, g_targetPath, nullptr, to) == FX_SUCCESS && PLAT_Rename(from, to) == 0;
  if (ok) CF_SyncFolderOf(to);  // the rename made durable, as the shared commit does
  return ok ? 1 : 0;
}

// Resolves a path argument (FxpResolvePath): false when it cannot be split
// or its directory cannot be made current.
bool resolvePath(const char* arg, bool forList) {
  // Splits the argument and makes its directory current, so that later calls need only the bare
  // name: "DIR\A.BIN" leaves DIR current and "A.BIN" in g_fileName. The caller has to reach
  // getDone() afterwards, also when this returns false, because the directory may already have
  // changed.
  char dir[CF_DIR_SIZE], name[CF_NAME_SIZE], ext[CF_EXT_SIZE];
  if (CF_PathParse(dir, name, ext, arg) != CF_OK) return false;
  // A name without extension keeps no dot.
  std::snprintf(g_fileName, sizeof g_fileName, ext[0] ? "%s.%s" : "%s%s", name, ext);
  if (!dir[0]) {
    g_kind = 'P';
  } else if ((dir[0] == '\\' || dir[0] == '/') && dir[1] == 0) {
    g_kind = 'R';
  } else {
    if (_fxe_directory_local_path_set(Cf_Media_ptr, nullptr, dir) != FX_SUCCESS) return false;
    g_restoreDir = 1;
    g_kind = 'P';
  }
  if (!forList) return true;
  // A listing needs to know what the name is. A directory is entered and the name emptied, so that
  // all its entries are listed; a file keeps its name, which nextListingLine() then uses as a
  // filter.
  uint32_t st = _fxe_directory_name_test(Cf_Media_ptr, g_fileName);
  if (st == FX_SUCCESS) {
    if (g_fileName[0] && _fxe_directory_local_path_set(Cf_Media_ptr, nullptr, g_fileName) != FX_SUCCESS) {
      // This path still returns true, so a listing has to test g_kind for 'I' as well as the
      // result.
      g_kind = 'I';
      return true;
    }
    g_fileName[0] = 0;
    g_kind = 'D';
  } else if (st == FX_NOT_DIRECTORY) {
    g_kind = 'F';
  } else {
    g_kind = 'I';
  }
  return true;
}

// Closes the transfer file; a file being received is deleted; a listing
// walk is closed.
void abandonTransfer() {
  // The file is closed before it is deleted, and the state is cleared last because both tests read
  // it.
  if (FxpTransferFile.open) {
    _fxe_file_close(&FxpTransferFile);
    if (g_if.state == FXP_RECEIVING) _fxe_file_delete(Cf_Media_ptr, g_transferPath);
  }
  if (g_if.state == FXP_LISTING) Fx_CloseListing(g_listMedia);
  g_if.state = FXP_IDLE;
}

// One listing line for an entry, into g_line; its length.
int formatLine(const char* name, uint32_t attr, uint32_t size, uint32_t y, uint32_t mo, uint32_t d,
               uint32_t h, uint32_t mi, uint32_t s) {
  char kind = (attr & FX_VOLUME) ? 'V' : (attr & FX_DIRECTORY) ? 'D' : 'F';
  // A file gives, for example, "F DATA.BIN 512 08:05:00 03/02/24 rsh": time, then day, month and
  // year. An attribute that is set shows as a capital letter. The remainders by 100 keep the
  // numbers to two digits, so 2024 prints as 24.
  int n = std::snprintf(g_line, sizeof g_line, "%c %s %lu %02u:%02u:%02u %02u/%02u/%02u %c%c%c\r\n", kind, name,
                        static_cast<unsigned long>(size), h % 100, mi % 100, s % 100, d % 100, mo % 100, y % 100,
                        (attr & FX_READ_ONLY) ? 'R' : 'r', (attr & FX_SYSTEM) ? 'S' : 's',
                        (attr & FX_HIDDEN) ? 'H' : 'h');
  // snprintf returns the length it wanted to write, so a longer line is cut back to what g_line
  // really holds. An error gives 0, which the callers take as the end of the walk.
  return n < 0 ? 0 : n >= static_cast<int>(sizeof g_line) ? static_cast<int>(sizeof g_line) - 1 : n;
}

// The next listing entry as a line: its length, 0 at the end of the walk.
int nextListingLine(bool first) {
  for (;;) {
    char name[FX_NAME_SIZE];
    uint32_t attr = 0, size = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    FxEntry out{name, &attr, &size, &y, &mo, &d, &h, &mi, &s};
    uint32_t st = first ? _fxe_directory_first_full_entry_find(Cf_Media_ptr, out)
                        : _fxe_directory_next_full_entry_find(Cf_Media_ptr, out);
    // Cleared before the name filter can loop, or each pass would start the walk again at the
    // first entry.
    first = false;
    // Any status but success ends the walk, an error just like the last entry.
    if (st != FX_SUCCESS) return 0;
    // Case is ignored because runCommand() has put the argument in capitals, while the entry's
    // name comes as the drive gives it.
    if (g_kind == 'F' && strcasecmp(name, g_fileName) != 0) continue;
    return formatLine(name, attr, size, y, mo, d, h, mi, s);
  }
}

// FxpReadInfo: listing lines into the ring, or only measured.
uint32_t readInfo(bool counting) {
  if (counting) {
    uint32_t total = 0;
    for (int n = nextListingLine(true); n > 0; n = nextListingLine(false)) total += static_cast<uint32_t>(n);
    return total;
  }
  // The walk has ended: nothing more until the host has taken the lines.
  if (g_if.endOfData) return 0;
  for (;;) {
    // A line that did not fit last time is still in g_line and goes first. With 39 bytes free, a
    // line of 40 waits here instead of being split or lost.
    if (g_lineLength == 0) {
      g_lineLength = nextListingLine(g_listFirst);
      g_listFirst = false;
      if (g_lineLength == 0) {
        g_if.endOfData = 1;
        // The walk reads g_kind, g_fileName and the current directory up to its last entry, so
        // they are given up only here.
        getDone();
        return 0;
      }
    }
    if (ringFree() < static_cast<uint32_t>(g_lineLength)) return 0;  // waits for room
    ringPut(reinterpret_cast<const uint8_t*>(g_line), static_cast<uint32_t>(g_lineLength));
    g_lineLength = 0;
  }
}

void readFile() {
  if (g_if.endOfData || ringFree() < kReadMinFree) return;
  // The read is limited to the free room, so its bytes always fit the ring. A short read is not
  // taken as the end; the end arrives as a status of its own.
  uint32_t want = ringFree(), n = 0;
  uint32_t st = _fxe_file_read(&FxpTransferFile, g_block, want, &n);
  if (st == FX_SUCCESS) {
    ringPut(g_block, n);
    return;
  }
  if (st == FX_END_OF_FILE) {
    // The state stays FXP_SENDING while the ring still holds data; Fxp_DoReadData() moves it on
    // once the host has taken the rest.
    g_if.endOfData = 1;
    _fxe_file_close(&FxpTransferFile);
    getDone();
    return;
  }
  g_readFailed = 1;
  // Unsent bytes are dropped and the state goes idle, so the host's next read meets g_readFailed
  // and not a piece of the file.
  ringReset();
  g_if.state = FXP_IDLE;
  _fxe_file_close(&FxpTransferFile);
  getDone();
}

void writeFile() {
  uint32_t n = ringTake(g_block, FXP_RING_SIZE);
  if (n && _fxe_file_write(&FxpTransferFile, g_block, n) != FX_SUCCESS) {
    // No partial file stays behind.
    g_writeFailed = 1;
    _fxe_file_close(&FxpTransferFile);
    _fxe_file_delete(Cf_Media_ptr, g_transferPath);
    ringReset();
    g_if.state = FXP_IDLE;
    getDone();
    return;
  }
  if (g_if.endOfData && g_if.count == 0) {
    // Set before the state moves on, so that Fxp_DoWriteData() keeps answering FXP_WAIT through
    // the rename and the idle pass that flushes. Without it, a poll between those two would find
    // neither a transfer nor a result and report a failure.
    g_flushPending = 1;
    g_if.state = FXP_RECEIVED;
  }
}

// Creates each missing level of a path (FxpMakeDir); the last step's status.
uint32_t makeDir(const char* arg) {
  // The path is built in full, then created level by level: "\LOG\OLD" makes "\LOG" at i = 4 and
  // "\LOG\OLD" at i = 8. A path with neither a leading separator nor a drive starts from the
  // current directory.
  char full[FX_PATH_SIZE];
  const bool rooted = arg[0] == '\\' || arg[0] == '/' || (arg[0] && arg[1] == ':');
  int n = std::snprintf(full, sizeof full, "%s%s", rooted ? "" : Cf_Media_ptr->cwd, arg);
  // A path that is too long is refused, since a shortened one would create a different directory.
  if (n < 0 || n >= FX_PATH_SIZE) return FX_INVALID_PATH;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // The drive prefix and leading separators are not levels and must not be passed to the create
  // call on their own.
  size_t start = (full[0] && full[1] == ':') ? 2 : 0;
  while (sep(full[start])) ++start;
  size_t len = std::strlen(full);
  while (len > start && sep(full[len - 1])) full[--len] = 0;
  if (len <= start) return FX_INVALID_PATH;  // empty, or a lone separator
  uint32_t st = FX_INVALID_PATH;
  for (size_t i = start + 1; i <= len; ++i) {
    if (i < len && !sep(full[i])) continue;
    // With doubled separators, the second one closes no new level.
    if (sep(full[i - 1])) continue;
    char level[FX_PATH_SIZE];
    std::memcpy(level, full, i);
    level[i] = 0;
    st = _fxe_directory_create(Cf_Media_ptr, level);
    // Noted at each level, because parents already created need the flush even if a deeper one
    // fails.
    if (st == FX_SUCCESS) g_flushPending = 1;
    if (i == len) break;
    // A parent that exists is passed over. For the last level the status is returned as it is, so
    // "mkd" of an existing directory answers FXP_EXISTS.
    if (st != FX_SUCCESS && st != FX_ALREADY_CREATED) break;
  }
  return st;
}

// Expects the state runCommand() prepares: verb in small letters, arguments in capitals, drive
// selected and its directory restored. Verbs that call resolvePath() save the directory first and
// give it back with getDone(). After a successful "stor", "retr" or "list" that waits until the
// transfer ends.
uint32_t runVerb(const char* verb, const char* arg1, const char* arg2, int words) {
  // An empty quoted word counts as a word but not as an argument.
  const bool hasArg = words >= 2 && arg1[0];
  if (std::strcmp(verb, "mkd") == 0) {
    uint32_t st = hasArg ? makeDir(arg1) : FX_INVALID_PATH;
    switch (st) {
      case FX_SUCCESS: return FXP_CREATED;
      case FX_NO_MORE_SPACE: return FXP_NO_ROOM;
      case FX_ALREADY_CREATED: return FXP_EXISTS;
      case FX_INVALID_PATH: return FXP_NOT_FOUND;
      default: return FXP_FAILED;
    }
  }
  if (std::strcmp(verb, "cwd") == 0) {
    if (!hasArg) return FXP_FAILED;
    if ((arg1[0] == '\\' || arg1[0] == '/') && arg1[1] == 0) return FXP_DONE_250;
    // The drive's FxpCwd entry goes along so that the change outlasts this command. resolvePath()
    // passes nullptr for its passing changes.
    uint32_t st = _fxe_directory_local_path_set(Cf_Media_ptr, &FxpCwd[driveIndex()], arg1);
    return st == FX_SUCCESS ? FXP_DONE_250 : st == FX_INVALID_PATH ? FXP_NOT_FOUND : FXP_FAILED;
  }
  if (std::strcmp(verb, "stor") == 0) {
    saveDir();
    if (!hasArg || !resolvePath(arg1, false) || !g_fileName[0]) {
      getDone();
      return FXP_BAD_ARGUMENT;
    }
    // The data goes to a file beside the target, which replaces it only when
    // every byte is on storage: a failed or cut transfer leaves the old file.
    uint32_t st = _fxe_directory_name_test(Cf_Media_ptr, g_fileName) == FX_SUCCESS ? FX_ALREADY_CREATED : FX_SUCCESS;
    // "DATA.BIN" is received as "DATA.BIN~"; g_tempName has one byte more than g_fileName for the
    // added mark.
    std::snprintf(g_tempName, sizeof g_tempName, "%s~", g_fileName);
    if (st == FX_SUCCESS) st = _fxe_file_create(Cf_Media_ptr, g_tempName);
    if (st != FX_SUCCESS) {
      getDone();
      switch (st) {
        case FX_NO_MORE_SPACE: return FXP_NO_ROOM;
        case FX_ALREADY_CREATED: return FXP_EXISTS;
        case FX_INVALID_PATH: return FXP_BAD_ARGUMENT;
        default: return FXP_FAILED;
      }
    }
    st = _fxe_file_open(Cf_Media_ptr, &FxpTransferFile, g_tempName, FX_OPEN_FOR_WRITE);
    if (st != FX_SUCCESS) {
      // Deleted before getDone(), while the directory in which the bare name is found is still
      // current.
      _fxe_file_delete(Cf_Media_ptr, g_tempName);
      getDone();
      switch (st) {
        case FX_NOT_FOUND:
        case FX_NOT_A_FILE:
        case 8: return FXP_NOT_FOUND;
        case FX_ACCESS_ERROR: return FXP_UNAVAILABLE;
        default: return FXP_FAILED;
      }
    }
    // Must run while the target's directory is current. If a new command cuts the transfer,
    // runCommand() restores the drive's own directory before abandonTransfer() deletes the file by
    // this path.
    rememberTransferPath(g_tempName);
    g_if.state = FXP_RECEIVING;
    return FXP_OPENED;
  }
  if (std::strcmp(verb, "retr") == 0) {
    saveDir();
    if (!hasArg || !resolvePath(arg1, false) || !g_fileName[0]) {
      getDone();
      return FXP_BAD_ARGUMENT;
    }
    uint32_t st = _fxe_file_open(Cf_Media_ptr, &FxpTransferFile, g_fileName, FX_OPEN_FOR_READ);
    if (st == FX_SUCCESS) {
      rememberTransferPath(g_fileName);
      g_if.state = FXP_SENDING;
      g_if.size = FxpTransferFile.size;
      return FXP_READY;
    }
    getDone();
    switch (st) {
      case FX_NOT_FOUND:
      case FX_ACCESS_ERROR:
      case 8: return FXP_NOT_FOUND;
      case FX_NOT_A_FILE: return FXP_UNAVAILABLE;
      default: return FXP_FAILED;
    }
  }
  if (std::strcmp(verb, "cdup") == 0) {
    // The root: an empty text, or a drive prefix alone.
    const char* c = Cf_Media_ptr->cwd;
    if (!c[0] || (c[1] == ':' && (!c[2] || ((c[2] == '\\' || c[2] == '/') && !c[3])))) return FXP_AT_ROOT;
    uint32_t st = _fxe_directory_local_path_set(Cf_Media_ptr, &FxpCwd[driveIndex()], "..");
    return st == FX_SUCCESS ? FXP_DONE_200 : st == FX_INVALID_PATH ? FXP_NO_RESTORE : FXP_FAILED;
  }
  if (std::strcmp(verb, "rnfr") == 0) {
    if (words < 3 || !arg2[0] || !hasArg) return FXP_BAD_ARGUMENT;
    saveDir();
    if (!resolvePath(arg1, false) || !g_fileName[0]) {
      getDone();
      return FXP_BAD_ARGUMENT;
    }
    // Directories and files have separate rename calls. A name that does not test as a directory,
    // a missing one included, goes to the file call, whose status then decides the answer.
    uint32_t st = _fxe_directory_name_test(Cf_Media_ptr, g_fileName) == FX_SUCCESS
                      ? _fxe_directory_rename(Cf_Media_ptr, g_fileName, arg2)
                      : _fxe_file_rename(Cf_Media_ptr, g_fileName, arg2);
    getDone();
    switch (st) {
      case FX_SUCCESS: g_flushPending = 1; return FXP_DONE_200;
      case FX_NOT_FOUND:
      case FX_ACCESS_ERROR: return FXP_NOT_FOUND;
      case FX_NOT_A_FILE:
      case FX_INVALID_NAME:
      case FX_NOT_DIRECTORY:
      case FX_INVALID_PATH: return FXP_BAD_ARGUMENT;
      case FX_ALREADY_CREATED: return FXP_EXISTS;
      default: return FXP_FAILED;
    }
  }
  if (std::strcmp(verb, "dele") == 0) {
    saveDir();
    if (!hasArg || !resolvePath(arg1, false) || !g_fileName[0]) {
      getDone();
      return FXP_BAD_ARGUMENT;
    }
    uint32_t st = _fxe_file_delete(Cf_Media_ptr, g_fileName);
    getDone();
    switch (st) {
      case FX_SUCCESS: g_flushPending = 1; return FXP_DONE_250;
      case FX_NOT_FOUND:
      case FX_ACCESS_ERROR: return FXP_NOT_FOUND;
      case FX_NOT_A_FILE: return FXP_BAD_ARGUMENT;
      default: return FXP_FAILED;
    }
  }
  if (std::strcmp(verb, "rmd") == 0) {
    if (!hasArg || std::strcmp(arg1, Cf_Media_ptr->cwd) == 0) return FXP_BAD_ARGUMENT;
    saveDir();
    if (!resolvePath(arg1, false) || !g_fileName[0]) {
      getDone();
      return FXP_BAD_ARGUMENT;
    }
    uint32_t st = _fxe_directory_name_test(Cf_Media_ptr, g_fileName);
    // A plain file fails the test above, so this verb does not delete it and answers from the
    // test's status.
    if (st == FX_SUCCESS) st = _fxe_directory_delete(Cf_Media_ptr, g_fileName);
    getDone();
    switch (st) {
      case FX_SUCCESS: g_flushPending = 1; return FXP_DONE_250;
      case FX_NOT_FOUND:
      case FX_NOT_DIRECTORY: return FXP_NOT_FOUND;
      case FX_INVALID_NAME: return FXP_BAD_ARGUMENT;
      case FX_DIR_NOT_EMPTY: return FXP_NOT_EMPTY;
      default: return FXP_FAILED;
    }
  }
  if (std::strcmp(verb, "list") == 0) {
    saveDir();
    if (hasArg) {
      if (!resolvePath(arg1, true) || g_kind == 'I') {
        getDone();
        return FXP_NOT_FOUND;
      }
    } else {
      g_kind = 'D';
      g_fileName[0] = 0;
    }
    g_if.state = FXP_LISTING;
    g_listMedia = Cf_Media_ptr;
    // The first walk only adds up the line lengths, so that the answer can tell the host how many
    // bytes to expect. g_listFirst then makes readInfo(false) begin again at the first entry.
    // getDone() waits for the end of that second walk.
    g_if.size = readInfo(true);
    ringReset();
    g_lineLength = 0;
    g_listFirst = true;
    return FXP_READY;
  }
  return FXP_BAD_VERB;
}

void runCommand() {
  char words[FXP_WORDS][FXP_WORD_SIZE];
  bool cut = false;
  int n = Fxp_SplitCommand(g_if.text, words, &cut);
  if (n == 0 || !words[0][0]) {
    g_if.result = FXP_BAD_VERB;
    return;
  }
  // A name cut short names another file (a folder's file "DA" for
  // "DATA.BIN"): refused before the drive or its directory changes.
  if (cut) {
    g_if.result = FXP_BAD_ARGUMENT;
    return;
  }
  // Verbs are compared in small letters, so the host may send them in any case.
  for (char* p = words[0]; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  for (int w = 1; w < n; ++w) {
    char* s = words[w];
    if (s[0] && s[1] == ':') {
      // A prefix on any argument selects the drive, and with several the last one decides. Another
      // letter before the colon leaves the selection as it was.
      switch (std::toupper(static_cast<unsigned char>(s[0]))) {
        case 'A': Cf_Media_ptr = &Cf_Media; break;
        case 'B': Cf_Media_ptr = &Cf_Media2; break;
        case 'Z': Cf_Media_ptr = &Cf_Media3; break;
        default: break;
      }
    }
    for (char* p = s; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  for (int w = n; w < FXP_WORDS; ++w) words[w][0] = 0;
  const int d = driveIndex();
  // The internal flash is always there; a medium while it is mounted.
  const bool open = std::toupper(static_cast<unsigned char>(FxpCwd[d].text[0])) == 'Z' || words[1][0] == 'Z' ||
                    Fx_MediumPresent(d) || SysReg(SR_MEDIA_STATUS) == FXP_MEDIA_READY;
  if (!open) {
    g_if.result = FXP_FAILED;
    return;
  }
  // Every verb starts from the drive's own directory, even when an unfinished transfer has left
  // another one current.
  if (_fxe_directory_local_path_restore(Cf_Media_ptr, &FxpCwd[d]) != FX_SUCCESS) {
    g_if.result = FXP_NO_RESTORE;
    return;
  }
  ringReset();
  g_if.endOfData = 0;
  g_lineLength = 0;
  // The returns above come before this step, so only a command that gets as far as runVerb() ends
  // a running transfer, be its verb known or not.
  abandonTransfer();
  // Cleared after the old transfer is closed, so that its failure is not reported as the new
  // command's.
  g_writeFailed = 0;
  g_readFailed = 0;
  g_if.result = runVerb(words[0], words[1], words[2], n);
}

}  // namespace

// Splits at spaces, with quotes holding a name together: stor "MY FILE.BIN" gives two words. A
// missing closing quote runs to the end of the text, and words beyond FXP_WORDS are ignored. Words
// not filled are empty strings, and a null text gives 0.
int Fxp_SplitCommand(const char* text, char words[FXP_WORDS][FXP_WORD_SIZE], bool* cut) {
  int count = 0;
  if (cut) *cut = false;
  for (int w = 0; w < FXP_WORDS; ++w) words[w][0] = 0;
  if (!text) return 0;
  const char* p = text;
  while (count < FXP_WORDS) {
    while (*p == ' ') ++p;
    if (!*p) break;
    int n = 0;
    char* out = words[count];
    if (*p == '"') {
      ++p;
      while (*p && *p != '"') {
        // A word that is too long is still read to its end, or its tail would pass for the next
        // word.
        if (n < FXP_WORD_SIZE - 1) out[n++] = *p;
        else if (cut) *cut = true;
        ++p;
      }
      // No space is needed after the closing quote: "A"B gives the words A and B.
      if (*p == '"') ++p;
    } else {
      while (*p && *p != ' ') {
        if (n < FXP_WORD_SIZE - 1) out[n++] = *p;
        else if (cut) *cut = true;
        ++p;
      }
    }
    out[n] = 0;
    ++count;
  }
  return count;
}

uint8_t Fxp_State() { return g_if.state; }

void Fxp_ResetState() {
  // Closed before the structure is overwritten, since the open descriptor would otherwise be lost.
  if (FxpTransferFile.open) _fxe_file_close(&FxpTransferFile);
  FxpTransferFile = CfFile{};
  g_if = FxpInterface{};
  Cf_Media_ptr = &Cf_Media;
  g_listMedia = &Cf_Media;
  for (FX_LOCAL_PATH& p : FxpCwd) p = FX_LOCAL_PATH{};
  g_savedDir[0] = g_fileName[0] = g_transferPath[0] = g_targetPath[0] = g_tempName[0] = 0;
  g_kind = 'I';
  g_line[0] = 0;
  g_lineLength = 0;
  g_listFirst = false;
  g_writeComplete = g_writeFailed = g_readFailed = g_overwritten = g_restoreDir = g_flushPending = 0;
}

void Fxp_Initialise() {
  Fxp_ResetState();
  // The reset has just selected Cf_Media, so the text belongs to drive A; the other drives start
  // with an empty one.
  _fxe_directory_local_path_get(Cf_Media_ptr, FxpCwd[FX_DRIVE_A].text);
}

// Called in two ways: with a text it posts a command and returns FXP_WAIT, with null it polls
// until FxpMain() has set done. The answer is given once; a further poll returns
// FXP_NOTHING_POSTED.
int Fxp_DoParseCommand(const char* text, uint32_t* size) {
  if (text) {
    // A text that follows a replaced command is not stored: this call only reports the loss, and
    // the host has to send it again.
    if (g_overwritten) {
      g_overwritten = 0;
      return FXP_OVERWRITTEN;
    }
    g_if.result = FXP_ACCEPTED;
    // Copied bounded and terminated.
    size_t n = std::strlen(text);
    if (n > FXP_TEXT_SIZE - 1) n = FXP_TEXT_SIZE - 1;
    std::memcpy(g_if.text, text, n);
    g_if.text[n] = 0;
    // The earlier command was not yet collected, so its text or its answer is replaced by this
    // one.
    if (g_if.posted) g_overwritten = 1;
    g_if.posted = 1;
    g_if.done = 0;
    return FXP_WAIT;
  }
  if (g_if.posted && !g_if.done) return FXP_WAIT;
  if (!g_if.posted) return FXP_NOTHING_POSTED;
  g_if.posted = 0;
  if (g_overwritten) {
    // The answer of the command whose text was replaced is lost.
    g_overwritten = 0;
    return FXP_OVERWRITTEN;
  }
  if (size) *size = g_if.size;
  return static_cast<int>(g_if.result);
}

// A length of 0 marks the end of the data and then asks for the outcome. It is repeated while the
// answer is FXP_WAIT, until the file is in place and flushed, or has failed.
int Fxp_DoWriteData(const uint8_t* data, uint32_t length) {
  if (length == 0) {
    if (g_writeFailed) {
      g_writeFailed = 0;
      return FXP_FAILED;
    }
    if (g_if.state == FXP_RECEIVING || g_if.state == FXP_RECEIVED || g_flushPending) {
      g_if.endOfData = 1;
      return FXP_WAIT;
    }
    if (g_writeComplete) {
      g_writeComplete = 0;
      return FXP_ACCEPTED;
    }
    return FXP_FAILED;
  }
  // Data only while a file is being received.
  if (g_if.state != FXP_RECEIVING) return FXP_FAILED;
  // A block goes in whole or not at all, so the caller can offer the same block again after
  // FXP_WAIT without doubling any bytes.
  if (ringFree() < length) return FXP_WAIT;
  ringPut(data, length);
  return FXP_ACCEPTED;
}

int Fxp_DoReadData(uint8_t* buffer, uint32_t maximum, uint32_t* count) {
  *count = 0;
  const uint8_t s = g_if.state;
  if (s == FXP_SENDING || s == FXP_LISTING) {
    if (g_if.count) {
      *count = ringTake(buffer, maximum);
      return FXP_ACCEPTED;
    }
    // The end takes two calls: this one notes that the ring is drained, and the next returns
    // FXP_ACCEPTED with a count of 0 as the end mark. After that the answer is FXP_NO_TRANSFER.
    if (g_if.endOfData) g_if.state = s == FXP_SENDING ? FXP_SENT : FXP_LISTED;
    return FXP_WAIT;
  }
  if (s == FXP_SENT || s == FXP_LISTED) {
    ringReset();
    g_if.endOfData = 0;
    g_if.state = FXP_IDLE;
    return FXP_ACCEPTED;
  }
  if (g_readFailed) {
    g_readFailed = 0;
    return FXP_FAILED;
  }
  return FXP_NO_TRANSFER;
}

void FxpMain(int) {
  // No file work inside a time slice: the outer pass does it.
  if (Sliced) return;
  // The answer has been collected, so the pair of flags returns to rest.
  if (!g_if.posted && g_if.done) g_if.done = 0;
  if (g_if.posted && !g_if.done) {
    runCommand();
    g_if.done = 1;
    return;
  }
  switch (g_if.state) {
    case FXP_SENDING:
      readFile();
      break;
    case FXP_RECEIVING:
      // An earlier "mkd" or "dele" may have left this set after its flush; it must not pass for
      // the completion of this file.
      g_writeComplete = 0;
      writeFile();
      break;
    case FXP_RECEIVED:
      if (!replaceTarget()) {
        _fxe_file_close(&FxpTransferFile);
        _fxe_file_delete(Cf_Media_ptr, g_transferPath);
        g_writeFailed = 1;
        // Without this the idle branch would flush and set g_writeComplete for a transfer that
        // failed.
        g_flushPending = 0;
      }
      ringReset();
      g_if.state = FXP_IDLE;
      getDone();
      break;
    case FXP_LISTING:
      readInfo(false);
      break;
    default:
      // Reached only when no transfer is active, so the flush follows the rename by at least one
      // pass.
      if (g_flushPending) {
        _fxe_media_flush(Cf_Media_ptr);
        g_flushPending = 0;
        g_writeComplete = 1;
      }
      break;
  }
}

// ---- Command handlers -------------------------------------------------------------

void parse_fxp_cmd() {
  // Runs in two stages: mode 0 posts the text that follows the first byte of the packet, mode 1
  // polls for the answer on later calls.
  if (CmdMode == 0) {
    char text[FXP_TEXT_SIZE];
    uint32_t n = CmdBuf.length > 1 ? CmdBuf.length - 1u : 0u;
    if (n > FXP_TEXT_SIZE - 1) n = FXP_TEXT_SIZE - 1;
    std::memcpy(text, CmdBuf.data + 1, n);
    text[n] = 0;
    if (Fxp_DoParseCommand(text, nullptr) != FXP_WAIT) {
      do_default();
      return;
    }
    CmdMode = 1;
    return;
  }
  uint32_t size = 0;
  int r = Fxp_DoParseCommand(nullptr, &size);
  if (r == FXP_WAIT) return;
  // Low byte first: a result of 250 goes out as FA 00 and a size of 1000 as E8 03 00 00. The size
  // is sent only with FXP_READY.
  uint8_t answer[6] = {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(size),
                       static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                       static_cast<uint8_t>(size >> 24)};
  if (!CmdGlobal) put_packet(CMD_DATA, r == FXP_READY ? 6 : 2, answer);
  CmdRun = CMD_IDLE;
}

void write_fxp_data() {
  uint32_t n = CmdBuf.length > 1 ? CmdBuf.length - 1u : 0u;
  int r = Fxp_DoWriteData(CmdBuf.data + 1, n);
  if (r == FXP_WAIT) {
    // CmdRun is left as it is, so the same packet is offered again. That serves both a full ring
    // and the wait for the end of a transfer.
    CmdMode = 1;
    return;
  }
  Cmd_Reply(r == FXP_ACCEPTED ? CMD_ACK : CMD_REFUSED);
  CmdRun = CMD_IDLE;
}

void read_fxp_data() {
  static uint8_t buffer[CMD_DATA_SIZE];
  uint32_t n = 0;
  // The count is limited by Cmd_PacketMax(), which must not exceed CMD_DATA_SIZE, the size of the
  // buffer.
  int r = Fxp_DoReadData(buffer, Cmd_PacketMax(), &n);
  if (r == FXP_WAIT) {
    CmdMode = 1;
    return;
  }
  if (r == FXP_ACCEPTED) {
    // At the end of a transfer n is 0, and the empty packet tells the host that nothing more
    // follows.
    if (!CmdGlobal) put_packet(CMD_DATA, static_cast<uint16_t>(n), buffer);
  } else {
    Cmd_Reply(CMD_REFUSED);
  }
  CmdRun = CMD_IDLE;
}
