// File API over drives A:, B: and Z: on the FileX-style file layer.
#include "core/files/cf_api.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/platform.h"

// Turns paths with drive letters into calls of the _fxe_ layer on the drive's media record, and
// its results into CF_ codes. Nearly every operation ends in finish or answer, which leave the
// outcome in CfStatus. A directory walk makes the searched folder the media's current one and puts
// the former one back at its end, so relative paths resolve differently while it runs; copying and
// deleting by pattern build on that. Replacement files are written under a name ending in "~" and
// renamed over the target on commit. Walk patterns and buffers are static, so walks on one drive
// must not overlap.
int CfStatus = CF_NOT_PRESENT;
uint32_t CfResult;
int CfState;

namespace {

constexpr int kCopyChunk = 1024;
constexpr int kWriteBuffer = 512;
constexpr int kMaxTreeDepth = 16;

// CfmResult of FxResult 0 to 36.
constexpr int8_t CfStatusTable[37] = {
    0,  5,  5,  5,  66, 73, 77, 73, 92, -1,  // 0-9
    92, 81, 86, 66, 66, 81, 92, 2,  86, 86,  // 10-19
    86, 86, 86, 86, 86, 86, 5,  5,  5,  5,   // 20-29
    5,  5,  5,  5,  5,  92, 86};             // 30-36

// Walk patterns and saved directories, one set per drive.
char g_walkName[FX_DRIVES][CF_NAME_SIZE];
char g_walkExt[FX_DRIVES][CF_EXT_SIZE];
FX_LOCAL_PATH g_walkPath[FX_DRIVES];
FX_LOCAL_PATH g_cfPath[FX_DRIVES];
// One buffer serves all files of CfWriteBuffered, so it has to be flushed with a zero length
// before another file uses it.
uint8_t g_writeBuf[kWriteBuffer];
uint32_t g_writeFill;
uint8_t g_copyBuf[kCopyChunk];
int g_treeLevel;
CfFormattingHook g_formatting;

// Without a hook no format counts as running.
bool formatting() { return g_formatting && g_formatting(); }

bool isSep(char c) { return c == '\\' || c == '/'; }

// Any other number, such as the -1 of an unknown drive letter, walks with the patterns and media
// of A:.
int walkIndex(int drive) { return drive == FX_DRIVE_B || drive == FX_DRIVE_Z ? drive : FX_DRIVE_A; }

// Ends an operation that reached the file layer: CfResult keeps the raw code, CfStatus the decoded
// one.
int finish(uint32_t fx) {
  CfResult = fx;
  CfStatus = CfResultDecode(fx);
  return CfStatus;
}

// Sets a result decided here; CfResult keeps whatever the last file layer call put there.
int answer(int result) {
  CfStatus = result;
  return result;
}

bool hasWild(const char* s) { return std::strpbrk(s, "?*") != nullptr; }

void upper(char* s) {
  for (; *s; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

// The record whose current directory a path without separator uses.
CfMedia* mediaOfPath(const char* path) {
  // An unknown drive letter gives -1 and falls back to A:.
  int d = CF_PathDrive(path);
  return Fx_MediaOf(d < 0 ? FX_DRIVE_A : d);
}

// Reads walk entries until one matches the drive's patterns.
uint32_t nextMatch(CfMedia* media, int index, CfDstat* e, bool first) {
  for (;;) {
    char name[FX_NAME_SIZE];
    uint32_t attr = 0, size = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    FxEntry out{name, &attr, &size, &y, &mo, &d, &h, &mi, &s};
    uint32_t st = first ? _fxe_directory_first_full_entry_find(media, out)
                        : _fxe_directory_next_full_entry_find(media, out);
    first = false;
    if (st != FX_SUCCESS) return st;
    char part[CF_NAME_SIZE], ext[CF_EXT_SIZE];
    // A directory's whole name, dots included, counts as the name and its extension is empty. The
    // pattern "*.*" still finds it, because "*" also matches empty text.
    if (attr & FX_DIRECTORY) {
      std::snprintf(part, sizeof part, "%s", name);
      upper(part);
      ext[0] = 0;
    } else if (CF_FileParse(part, ext, name) != CF_OK) {
      // Names that CF_FileParse refuses are passed over without ending the walk.
      continue;
    }
    // Both parts have to match: "*" alone has an empty extension pattern and so finds only entries
    // without an extension.
    if (!CfPatternCmp(g_walkName[index], part) || !CfPatternCmp(g_walkExt[index], ext)) continue;
    std::snprintf(e->fullName, sizeof e->fullName, "%s", name);
    std::memcpy(e->name, part, sizeof part);
    std::memcpy(e->ext, ext, sizeof ext);
    // Packs the time as hours, minutes and two-second units: 13:45:30 gives 13 * 2048 + 45 * 32 +
    // 15 = 28079.
    e->time = static_cast<uint16_t>(h * 2048 + mi * 32 + s / 2);
    // Packs years since 1980, month and day: 5 March 2024 gives 44 * 512 + 3 * 32 + 5 = 22629.
    // Earlier years count as 1980.
    e->date = static_cast<uint16_t>((y >= 1980 ? y - 1980 : 0) * 512 + mo * 32 + d);
    e->size = size;
    e->attributes = static_cast<uint8_t>(attr);
    return FX_SUCCESS;
  }
}

// Puts the former directory back before reporting, so a walk that ended by itself needs no
// CF_GetDone.
int walkEnd(CfMedia* media, CfDstat* e, uint32_t st) {
  _fxe_directory_local_path_restore(media, &e->saved);
  return finish(st);
}

// Copies one file, 1,024 bytes at a time.
uint32_t copyOne(const char* source, const char* destination) {
  CfFile in, out;
  CfMedia* sm = mediaOfPath(source);
  CfMedia* dm = mediaOfPath(destination);
  uint32_t st = _fxe_file_open(sm, &in, source, FX_OPEN_FOR_READ);
  if (st != FX_SUCCESS) return st;
  // The old destination is deleted only once the source is open, so a missing source leaves it in
  // place. The result is ignored because there may be no old file.
  _fxe_file_delete(dm, destination);
  st = _fxe_file_create(dm, destination);
  if (st == FX_SUCCESS) st = _fxe_file_open(dm, &out, destination, FX_OPEN_FOR_WRITE);
  if (st != FX_SUCCESS) {
    _fxe_file_close(&in);
    return st;
  }
  for (;;) {
    uint32_t n = 0;
    uint32_t r = _fxe_file_read(&in, g_copyBuf, kCopyChunk, &n);
    // The end of the source arrives as a result of its own and is the only way out of the loop
    // that counts as success.
    if (r == FX_END_OF_FILE) break;
    if (r != FX_SUCCESS) {
      st = r;
      break;
    }
    r = _fxe_file_write(&out, g_copyBuf, n);
    if (r != FX_SUCCESS) {
      st = r;
      break;
    }
  }
  _fxe_file_close(&in);
  _fxe_file_close(&out);
  if (st == FX_SUCCESS) _fxe_media_flush(dm);
  return st;
}

// Removes the tree below path (the media's directory is used as the walk).
int removeTree(CfMedia* media, const char* path, int depth) {
  // CF_RemoveDir starts at depth 1, so 16 nested levels are handled and a seventeenth ends the
  // removal.
  if (depth > kMaxTreeDepth) return answer(CF_DIR_CORRUPT);
  g_treeLevel = depth;
  char saved[FX_PATH_SIZE];
  _fxe_directory_local_path_get(media, saved);
  // The walk works through the media's current directory, so each return below has to put the
  // saved one back first.
  auto restore = [&]() { std::memcpy(media->cwd, saved, sizeof saved); };
  // One pass deletes files until it meets a subdirectory, removes that by recursion and starts
  // again. The recursion moves the media's walk and current directory, so this walk can't simply
  // go on. Each restart follows a removed subdirectory, so the passes come to an end.
  for (bool again = true; again;) {
    again = false;
    uint32_t st = _fxe_directory_local_path_set(media, nullptr, path);
    if (st != FX_SUCCESS) {
      restore();
      return finish(st);
    }
    char name[FX_NAME_SIZE];
    uint32_t attr = 0;
    FxEntry out{name, &attr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (st = _fxe_directory_first_full_entry_find(media, out); st == FX_SUCCESS;
         st = _fxe_directory_next_full_entry_find(media, out)) {
      if (attr & FX_VOLUME) continue;
      if (attr & FX_DIRECTORY) {
        // Directory names that begin with a dot are passed over, "." and ".." among them;
        // following ".." would carry the removal up into the parent.
        if (name[0] == '.') continue;
        char sub[FX_PATH_SIZE];
        int n = std::snprintf(sub, sizeof sub, "%s\\%s", path, name);
        // A shortened path could name a different directory, so one that doesn't fit stops the
        // removal.
        if (n < 0 || n >= FX_PATH_SIZE) {
          restore();
          return finish(FX_INVALID_PATH);
        }
        int r = removeTree(media, sub, depth + 1);
        if (r != CF_OK) {
          restore();
          return r;
        }
        again = true;  // the walk starts over in this directory
        break;
      }
      // The read-only bit is cleared first so that it can't block the delete.
      if (attr & FX_READ_ONLY) _fxe_file_attributes_set(media, name, attr & ~FX_READ_ONLY);
      uint32_t d = _fxe_file_delete(media, name);
      if (d != FX_SUCCESS) {
        restore();
        return finish(d);
      }
    }
    // Without a restart, the walk has to have stopped because the entries ran out; any other
    // result is a real failure.
    if (!again && st != FX_NO_MORE_ENTRIES) {
      restore();
      return finish(st);
    }
  }
  // The directory must stop being the current one before it is deleted itself.
  restore();
  uint32_t st = FX_SUCCESS;
  // The root written as one separator character is never removed.
  if (!(std::strlen(path) == 1 && path[0] != '/')) {
    _fxe_directory_attributes_set(media, path, 0);
    st = _fxe_directory_delete(media, path);
  }
  return finish(st);
}

// The internal flash tells names apart by case (the card and the stick do
// not): a name made there upper-cased could not be found again by the name
// it was made under, so it keeps its case.
bool keepsCase(const char* path) { return CF_PathDrive(path) == FX_DRIVE_Z; }

// The name a file of path is opened under: as given, or, for a new file, its
// name and extension upper-cased (on the card and the stick); suffix
// follows. False when it does not fit.
bool openName(const char* path, bool created, const char* suffix, char* out) {
  char dir[CF_DIR_SIZE], name[CF_NAME_SIZE], ext[CF_EXT_SIZE];
  // A path ending in a separator names no file and is refused.
  if (CF_PathParse(dir, name, ext, path) != CF_OK || !name[0]) return false;
  int n;
  if (!created || keepsCase(path)) {
    n = std::snprintf(out, FX_PATH_SIZE, "%s%s", path, suffix);
  } else {
    // CF_PathParse drops the separator after the folder except for a bare root, so it is added
    // only where missing. A new "A:\logs\run.txt" with suffix "~" becomes "A:\logs\RUN.TXT~"; the
    // folder keeps its case.
    const char* sep = dir[0] && !isSep(dir[std::strlen(dir) - 1]) ? "\\" : "";
    // Both formats take the same five arguments; without an extension the empty ext prints as
    // nothing and no dot is written.
    n = std::snprintf(out, FX_PATH_SIZE, ext[0] ? "%s%s%s.%s%s" : "%s%s%s%s%s", dir, sep, name, ext, suffix);
  }
  return n >= 0 && n < FX_PATH_SIZE;
}

}  // namespace

// More than a lookup: an I/O error runs Cf_Check and overwrites CfState.
int CfResultDecode(uint32_t fx) {
  if (fx <= 36) return CfStatusTable[fx];
  if (fx == 137) return CF_INVALID;
  if (fx == FX_IO_ERROR) {
    // An I/O error on an absent medium reads as not present.
    CfState = Cf_Check(FX_DRIVE_A);
    return CfState == CF_STATE_READY ? CF_FAILED : CF_NOT_PRESENT;
  }
  return CF_FAILED;
}

// A state not listed here comes back as CF_OK.
int CfStateDecode(int state) {
  switch (state) {
    case CF_STATE_ABSENT: return CF_NOT_PRESENT;
    case CF_STATE_INITIALIZING: return CF_INITIALIZING;
    case CF_STATE_BAD_FORMAT: return CF_BAD_FORMAT;
    case CF_FORMATTING: return CF_FORMATTING;
    default: return CF_OK;
  }
}

// Null, empty or without a colon in second place means A:. Lower-case letters count too, and an
// unknown letter gives -1, which callers have to handle before indexing by drive.
int CF_PathDrive(const char* path) {
  if (!path || !path[0] || path[1] != ':') return FX_DRIVE_A;
  switch (std::toupper(static_cast<unsigned char>(path[0]))) {
    case 'A': return FX_DRIVE_A;
    case 'B': return FX_DRIVE_B;
    case 'Z': return FX_DRIVE_Z;
    default: return -1;
  }
}

// Splits at the first dot and upper-cases both parts: "a.tar.gz" gives "A" and "TAR.GZ". Apart
// from "." and "..", a name that starts with a dot is refused.
int CF_FileParse(char* name, char* ext, const char* fileName) {
  name[0] = 0;
  ext[0] = 0;
  if (!fileName) return CF_INVALID;
  if (std::strcmp(fileName, ".") == 0 || std::strcmp(fileName, "..") == 0) {
    std::memcpy(name, fileName, std::strlen(fileName) + 1);
    return CF_OK;
  }
  if (fileName[0] == '.') return CF_INVALID;
  const char* dot = std::strchr(fileName, '.');
  size_t n = dot ? static_cast<size_t>(dot - fileName) : std::strlen(fileName);
  if (n >= CF_NAME_SIZE) return CF_INVALID;
  std::memcpy(name, fileName, n);
  name[n] = 0;
  if (dot) {
    size_t e = std::strlen(dot + 1);
    // With its closing zero the extension takes up to 15 bytes of ext.
    if (e > 14) return CF_INVALID;
    std::memcpy(ext, dot + 1, e + 1);
  }
  upper(name);
  upper(ext);
  return CF_OK;
}

int CF_PathParse(char* dir, char* name, char* ext, const char* path) {
  dir[0] = 0;
  name[0] = 0;
  ext[0] = 0;
  if (!path) return CF_INVALID;
  const char* last = nullptr;
  for (const char* p = path; *p; ++p)
    if (isSep(*p)) last = p;
  const char* file = path;
  if (last) {
    // A separator in first place is kept as the folder, so "\X.TXT" gives "\" and not an empty
    // folder, which would mean the current one. "A:\X.TXT" gives "A:".
    size_t n = last == path ? 1 : static_cast<size_t>(last - path);
    if (n >= CF_DIR_SIZE) return CF_INVALID;
    std::memcpy(dir, path, n);
    dir[n] = 0;
    file = last + 1;
  }
  return CF_FileParse(name, ext, file);
}

// Only the pattern is upper-cased, so text has to arrive in upper case. An empty pattern matches
// only empty text.
bool CfPatternCmp(const char* pattern, const char* text) {
  size_t pl = std::strlen(pattern), tl = std::strlen(text);
  if (pl == 0) return tl == 0;
  size_t n = pl > tl ? pl : tl;
  for (size_t i = 0; i < n; ++i) {
    char p = i < pl ? pattern[i] : 0;
    char t = i < tl ? text[i] : 0;
    // Accepts at once, so whatever follows "*" in the pattern has no effect: "A*B" matches "AC".
    if (p == '*') return true;
    if (p == '?') continue;
    if (p == t) continue;
    if (p && std::toupper(static_cast<unsigned char>(p)) == t) continue;
    return false;
  }
  return true;
}

void CF_Init() {
  CF_ResetState();
  Cf_Init();
}

// Bytes waiting in the write buffer are dropped, not written; the formatting hook stays installed.
void CF_ResetState() {
  g_treeLevel = 0;
  g_writeFill = 0;
  CfStatus = CF_NOT_PRESENT;
  CfResult = 0;
  CfState = 0;
  for (int d = 0; d < FX_DRIVES; ++d) {
    g_walkName[d][0] = g_walkExt[d][0] = 0;
    g_walkPath[d] = FX_LOCAL_PATH{};
    g_cfPath[d] = FX_LOCAL_PATH{};
  }
}

int CF_GetStatus(int drive) {
  // The range test has to come before the index into MntDrive. The hook is asked only for a drive
  // that isn't mounted.
  if (drive >= 0 && drive < FX_DRIVES && !MntDrive[drive].mounted && formatting())
    return answer(CF_FORMATTING);
  CfState = Cf_Check(drive);
  return answer(CfState == CF_STATE_READY ? CF_OK : CF_NOT_PRESENT);
}

int CF_GetFreeSpace(int drive, uint32_t* totalKb, uint32_t* freeKb) {
  // Cleared first, so both figures read 0 when the drive isn't ready.
  if (totalKb) *totalKb = 0;
  if (freeKb) *freeKb = 0;
  if (drive >= 0 && drive < FX_DRIVES && !MntDrive[drive].mounted && formatting())
    return answer(CF_FORMATTING);
  CfState = Cf_Check(drive);
  if (CfState != CF_STATE_READY) return answer(CF_NOT_PRESENT);
  CfMedia* m = Fx_MediaOf(drive);
  if (totalKb) *totalKb = m->totalBlocks * m->blockKb;
  uint32_t free = 0;
  uint32_t st = _fxe_media_space_available(m, &free);
  if (freeKb) *freeKb = free;
  return finish(st);
}

int CF_FormatCard(int drive) {
  if (drive >= 0 && drive < FX_DRIVES && !MntDrive[drive].mounted && formatting())
    return answer(CF_FORMATTING);
  int r = Cf_Format(0, drive);
  // 3 from Cf_Format is success and 2 a bad format; any other answer is reported as no medium.
  return answer(r == 3 ? CF_OK : r == 2 ? CF_BAD_FORMAT : CF_NOT_PRESENT);
}

// No flags opens for reading, any flag for writing. Create with replace leaves the target
// untouched until CF_Close commits the new content.
int CF_Open(CfFile* file, const char* path, uint32_t flags) {
  if ((flags & CF_OPEN_REPLACE) && (flags & CF_OPEN_CREATE)) {
    char target[FX_PATH_SIZE];
    if (!file || !path || std::strlen(path) >= sizeof target) return answer(CF_INVALID);
    std::memcpy(target, path, std::strlen(path) + 1);  // path may be the file's own record
    const int r = CF_OpenReplacement(file, target);
    // Filling replaces is what turns the later CF_Close into a commit, so it happens only after a
    // successful open.
    if (r == CF_OK) std::memcpy(file->replaces, target, sizeof target);
    return r;
  }
  char target[FX_PATH_SIZE];
  if (!file || !openName(path, (flags & CF_OPEN_CREATE) != 0, "", target)) return answer(CF_INVALID);
  CfMedia* m = mediaOfPath(path);
  if (flags & CF_OPEN_CREATE) {
    // Created empty under its upper-cased name.
    _fxe_file_delete(m, target);
    uint32_t st = _fxe_file_create(m, target);
    if (st != FX_SUCCESS) return finish(st);
    if (flags & CF_OPEN_SYSTEM) _fxe_file_attributes_set(m, target, FX_ARCHIVE | FX_SYSTEM);
  }
  uint32_t st = _fxe_file_open(m, file, target, flags ? FX_OPEN_FOR_WRITE : FX_OPEN_FOR_READ);
  if (st == FX_SUCCESS && (flags & CF_OPEN_APPEND)) st = _fxe_file_relative_seek(file, 0, 1);
  return finish(st);
}

// The temporary lies in the target's own folder, which keeps the later rename within one drive.
// The caller ends with CF_CommitReplacement or CF_DropReplacement, giving the same path so that
// both rebuild the same "~" name.
int CF_OpenReplacement(CfFile* file, const char* path) {
  char temporary[FX_PATH_SIZE], target[FX_PATH_SIZE];
  if (!file || !openName(path, true, "~", temporary) || !openName(path, true, "", target))
    return answer(CF_INVALID);
  CfMedia* m = mediaOfPath(path);
  // A folder of that name is never replaced: refused before anything is
  // written (the whole file would be written only for its rename to fail).
  if (_fxe_directory_name_test(m, target) == FX_SUCCESS) return finish(FX_NOT_A_FILE);
  // Clears away a temporary that an earlier unfinished replacement may have left.
  _fxe_file_delete(m, temporary);
  uint32_t st = _fxe_file_create(m, temporary);
  if (st == FX_SUCCESS) st = _fxe_file_open(m, file, temporary, FX_OPEN_FOR_WRITE);
  return finish(st);
}

int CF_CommitReplacement(CfFile* file, const char* path) {
  char temporary[FX_PATH_SIZE], target[FX_PATH_SIZE];
  char from[FX_PATH_SIZE], to[FX_PATH_SIZE];
  if (!file || !file->open || !openName(path, true, "~", temporary) || !openName(path, true, "", target))
    return answer(CF_INVALID);
  CfMedia* m = mediaOfPath(path);
  // Every byte on storage before the name moves: a cut leaves the old file.
  bool ok = PLAT_Fsync(file->fd);
  // The close stands before "&& ok" so that it runs even when the sync failed.
  ok = _fxe_file_close(file) == FX_SUCCESS && ok;
  // PLAT_Rename works on platform paths, so both names are resolved first.
  ok = ok && Fx_Resolve(m, temporary, nullptr, from) == FX_SUCCESS &&
       Fx_Resolve(m, target, nullptr, to) == FX_SUCCESS && PLAT_Rename(from, to) == 0;
  if (!ok) {
    // The target still holds its old content here; only the temporary goes.
    _fxe_file_delete(m, temporary);
    return answer(CF_WRITE_FAILED);
  }
  // The rename is an entry in the folder, which syncing the file alone does not cover.
  CF_SyncFolderOf(to);
  _fxe_media_flush(m);
  return answer(CF_OK);
}

// Takes a temporary the caller named itself; file has to be its open handle. Once the arguments
// pass, file is closed whatever the outcome, and after a failure the temporary is left for the
// caller.
int CF_ReplaceWith(CfFile* file, const char* temporary, const char* path) {
  char from[FX_PATH_SIZE], to[FX_PATH_SIZE];
  if (!file || !file->open || !temporary || !path || CF_PathDrive(temporary) != CF_PathDrive(path))
    return answer(CF_INVALID);
  CfMedia* m = mediaOfPath(path);
  // A file marked system is never replaced, as it is never deleted.
  uint32_t attributes = 0;
  if (_fxe_file_attributes_read(m, path, &attributes) == FX_SUCCESS && (attributes & FX_SYSTEM)) {
    _fxe_file_close(file);
    return finish(FX_ACCESS_ERROR);
  }
  // Every byte on storage before the name moves: a cut leaves one whole file.
  bool ok = PLAT_Fsync(file->fd);
  ok = _fxe_file_close(file) == FX_SUCCESS && ok;
  ok = ok && Fx_Resolve(m, temporary, nullptr, from) == FX_SUCCESS && Fx_Resolve(m, path, nullptr, to) == FX_SUCCESS &&
       PLAT_Rename(from, to) == 0;
  if (!ok) return answer(CF_WRITE_FAILED);
  CF_SyncFolderOf(to);
  _fxe_media_flush(m);
  return answer(CF_OK);
}

void CF_SyncFolderOf(const char* resolvedPath) {
  char folder[FX_PATH_SIZE];
  const int n = std::snprintf(folder, sizeof folder, "%s", resolvedPath ? resolvedPath : "");
  if (n <= 0 || n >= static_cast<int>(sizeof folder)) return;
  char* slash = std::strrchr(folder, '/');
  // A path without a folder, or directly in the root, is left unsynced.
  if (!slash || slash == folder) return;
  *slash = 0;
  int dfd = PLAT_Open(folder, O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    PLAT_Fsync(dfd);
    PLAT_Close(dfd);
  }
}

void CF_DropReplacement(CfFile* file, const char* path) {
  char temporary[FX_PATH_SIZE];
  // The name first: path may be the file's own record, which the close clears.
  const bool named = openName(path, true, "~", temporary);
  CfMedia* m = mediaOfPath(path);
  // Closes through the file layer, because CF_Close would commit a file whose replaces is set.
  if (file && file->open) _fxe_file_close(file);
  if (named) _fxe_file_delete(m, temporary);
}

int CF_Read(CfFile* file, void* buffer, uint32_t size, uint32_t* count) {
  return finish(_fxe_file_read(file, buffer, size, count));
}

int CF_Write(CfFile* file, const void* data, uint32_t length, uint32_t* written) {
  // A write that fails part-way leaves nothing of itself past the file's old
  // end (no piece of a line before its retry), and the next write goes where
  // this one should have.
  const uint32_t oldEnd = file ? file->size : 0;  // the file layer keeps its size
  uint32_t st = _fxe_file_write(file, data, length);
  if (st != FX_SUCCESS && file && file->open) {
    struct stat after;
    // A file that grew although the write failed is cut back: with 100 bytes before and 20 of 50
    // stored, it goes from 120 to 100 again.
    if (PLAT_Fstat(file->fd, &after) == 0 && after.st_size > static_cast<off_t>(oldEnd))
      _fxe_file_truncate(file, oldEnd);
    if (!file->append) _fxe_file_seek(file, file->position);
  }
  // Reports all or nothing, never a partial count.
  if (written) *written = st == FX_SUCCESS ? length : 0;
  return finish(st);
}

int CF_Close(CfFile* file) {
  if (file && file->open && file->replaces[0]) {
    char target[FX_PATH_SIZE];
    // The commit closes the file, which clears its record, so the target name is copied out first.
    std::memcpy(target, file->replaces, sizeof target);
    return CF_CommitReplacement(file, target);
  }
  uint32_t st = _fxe_file_close(file);
  _fxe_media_flush(&Cf_Media);
  return finish(st);
}

int CF_Size(CfFile* file, uint32_t* size) {
  // Gives openSize, not the size field that CF_Write takes as the current end; a null file gives
  // 0.
  if (size) *size = file ? file->openSize : 0;
  return answer(CF_OK);
}

int CF_RenameFile(int, const char* oldPath, const char* newPath) {
  // The rename runs inside one media record, so both paths have to name the same drive. The drive
  // argument is unused.
  if (!oldPath || !newPath || CF_PathDrive(oldPath) != CF_PathDrive(newPath))
    return answer(CF_INVALID);
  CfMedia* m = mediaOfPath(oldPath);
  uint32_t st = _fxe_file_rename(m, oldPath, newPath);
  _fxe_media_flush(m);
  return finish(st);
}

// Without wildcards destination is the new file's path; with them it is a folder that receives
// each match under its own name. Missing folders are made first in both cases.
int CF_CopyFile(int, const char* source, const char* destination) {
  char dir[CF_DIR_SIZE], name[CF_NAME_SIZE], ext[CF_EXT_SIZE];
  char ddir[CF_DIR_SIZE], dname[CF_NAME_SIZE], dext[CF_EXT_SIZE];
  if (!destination || CF_PathParse(dir, name, ext, source) != CF_OK) return answer(CF_INVALID);
  const int destDrive = CF_PathDrive(destination);
  if (!hasWild(name) && !hasWild(ext)) {
    if (CF_PathParse(ddir, dname, dext, destination) != CF_OK || !dname[0]) return answer(CF_INVALID);
    if (ddir[0]) {
      int r = CF_MakeDir(destDrive, ddir);
      if (r != CF_OK && r != CF_EXISTS) return r;
    }
    return finish(copyOne(source, destination));
  }
  int r = CF_MakeDir(destDrive, destination);
  if (r != CF_OK && r != CF_EXISTS) return r;
  char into[FX_PATH_SIZE];
  size_t dl = std::strlen(destination);
  int n = std::snprintf(into, sizeof into, "%s%s", destination,
                        dl && isSep(destination[dl - 1]) ? "" : "\\");
  if (n < 0 || n >= FX_PATH_SIZE) return answer(CF_INVALID);
  const int sourceDrive = CF_PathDrive(source);
  CfDstat e;
  int copied = 0, matched = 0;
  uint32_t last = FX_SUCCESS;
  r = CF_GetFirst(sourceDrive, &e, source);
  while (r == CF_OK) {
    if (!(e.attributes & (FX_DIRECTORY | FX_VOLUME))) {
      ++matched;
      // The walk's directory is current: the entry's own name finds it.
      char from[FX_PATH_SIZE], to[FX_PATH_SIZE];
      char prefix[3] = {0};
      if (source[0] && source[1] == ':') {
        prefix[0] = source[0];
        prefix[1] = ':';
      }
      char cwd[FX_PATH_SIZE];
      _fxe_directory_local_path_get(Fx_MediaOf(sourceDrive < 0 ? 0 : sourceDrive), cwd);
      // The current directory is joined as it stands, so it has to bring its own closing
      // separator. When it is empty, the drive prefix and a root separator take its place.
      int a = cwd[0] ? std::snprintf(from, sizeof from, "%s%s", cwd, e.fullName)
                     : std::snprintf(from, sizeof from, "%s\\%s", prefix, e.fullName);
      int b = std::snprintf(to, sizeof to, "%s%s", into, e.fullName);
      uint32_t st = (a < 0 || a >= FX_PATH_SIZE || b < 0 || b >= FX_PATH_SIZE) ? FX_INVALID_PATH
                                                                               : copyOne(from, to);
      // A failed file doesn't stop the walk, and one success is enough for CF_OK; the last failure
      // is reported only when nothing was copied.
      if (st == FX_SUCCESS) ++copied;
      else last = st;
    }
    r = CF_GetNext(sourceDrive, &e);
  }
  if (r != CF_EXISTS) CF_GetDone(sourceDrive, &e);
  if (copied) {
    _fxe_media_flush(Fx_MediaOf(destDrive < 0 ? 0 : destDrive));
    return finish(FX_SUCCESS);
  }
  // CF_EXISTS is taken as the normal end of a walk, so with no match it becomes CF_NO_FILE; other
  // results pass through.
  if (!matched) return answer(r == CF_EXISTS ? CF_NO_FILE : r);
  return finish(last);
}

int CF_DeleteFile(int, const char* pattern) {
  char dir[CF_DIR_SIZE], name[CF_NAME_SIZE], ext[CF_EXT_SIZE];
  if (CF_PathParse(dir, name, ext, pattern) != CF_OK) return answer(CF_INVALID);
  const int drive = CF_PathDrive(pattern);
  CfMedia* m = Fx_MediaOf(drive < 0 ? 0 : drive);
  CfDstat e;
  int deleted = 0, matched = 0;
  uint32_t last = FX_SUCCESS;
  int r = CF_GetFirst(drive, &e, pattern);
  while (r == CF_OK) {
    if (!(e.attributes & (FX_DIRECTORY | FX_VOLUME))) {
      ++matched;
      // System files are kept and count as an access error, which shows only when no other file
      // was deleted.
      if (e.attributes & FX_SYSTEM) {
        last = FX_ACCESS_ERROR;
      } else {
        // The walk's directory is current.
        uint32_t st = _fxe_file_delete(m, e.fullName);
        if (st == FX_SUCCESS) ++deleted;
        else last = st;
      }
    }
    r = CF_GetNext(drive, &e);
  }
  if (r != CF_EXISTS) CF_GetDone(drive, &e);
  if (deleted) {
    _fxe_media_flush(m);
    return finish(FX_SUCCESS);
  }
  if (last != FX_SUCCESS) return finish(last);
  return answer(matched || r == CF_EXISTS ? CF_NO_FILE : r);
}

int CF_MakeDir(int drive, const char* path) {
  if (!path) return answer(CF_INVALID);
  char full[FX_PATH_SIZE];
  int n = std::snprintf(full, sizeof full, "%s", path);
  if (n < 0 || n >= FX_PATH_SIZE) return answer(CF_INVALID);
  // Upper-cases the whole path, folders included, except on Z:, where case tells names apart.
  if (!keepsCase(full)) upper(full);
  char dir[CF_DIR_SIZE], name[CF_NAME_SIZE], ext[CF_EXT_SIZE];
  if (CF_PathParse(dir, name, ext, full) != CF_OK) return answer(CF_INVALID);
  CfMedia* m = Fx_MediaOf(drive);
  bool created = false;
  if ((std::strlen(dir) > 1 || std::strcmp(dir, "/") == 0) &&
      _fxe_directory_name_test(m, dir) == FX_NOT_FOUND) {
    // Each missing level in turn.
    size_t start = (dir[0] && dir[1] == ':') ? 2 : 0;
    if (isSep(dir[start])) ++start;
    // Cuts the path at each separator and at its end: for "\A\B\C" dir is "\A\B", so "\A" and then
    // "\A\B" are made before the last level below.
    for (size_t i = start; ; ++i) {
      if (dir[i] && !isSep(dir[i])) continue;
      char level[CF_DIR_SIZE];
      std::memcpy(level, dir, i);
      level[i] = 0;
      uint32_t st = _fxe_directory_create(m, level);
      // Remembered so that new parents are flushed even when the last level fails.
      if (st == FX_SUCCESS) created = true;
      else if (st != FX_ALREADY_CREATED) return finish(st);
      if (!dir[i]) break;
    }
  }
  uint32_t st = _fxe_directory_create(m, full);
  if (created || st == FX_SUCCESS) _fxe_media_flush(m);
  return finish(st);
}

int CF_RemoveDir(int drive, const char* path) {
  if (!path) return answer(CF_INVALID);
  char full[FX_PATH_SIZE];
  // A bare name is taken from the root, "LOGS" as "\LOGS", because the removal changes the current
  // directory and a relative path would shift its meaning.
  const bool rooted = isSep(path[0]) || (path[0] && path[1] == ':');
  int n = std::snprintf(full, sizeof full, rooted ? "%s" : "\\%s", path);
  if (n < 0 || n >= FX_PATH_SIZE) return answer(CF_INVALID);
  CfMedia* m = Fx_MediaOf(drive);
  int r = removeTree(m, full, 1);
  g_treeLevel = 0;
  _fxe_media_flush(m);
  return answer(r);
}

int CF_ChangeDir(int drive, const char* path) {
  if (!path) return answer(CF_INVALID);
  // A drive out of range changes nothing and still gives CF_OK.
  if (drive < 0 || drive >= FX_DRIVES) return answer(CF_OK);
  return finish(_fxe_directory_local_path_set(Fx_MediaOf(drive), &g_cfPath[drive], path));
}

int CF_GetFirst(int drive, CfDstat* entry, const char* pattern) {
  if (!entry) return answer(CF_INVALID);
  const int index = walkIndex(drive);
  CfMedia* m = Fx_MediaOf(index);
  char dir[CF_DIR_SIZE];
  // The patterns stay stored per drive for CF_GetNext, so a second walk on that drive would
  // replace them.
  if (CF_PathParse(dir, g_walkName[index], g_walkExt[index], pattern) != CF_OK) return answer(CF_INVALID);
  // Saved before the directory changes. The same entry has to be passed through the whole walk,
  // because its end restores from here.
  std::memcpy(entry->saved.text, m->cwd, FX_PATH_SIZE);
  if (dir[0]) {
    uint32_t st = _fxe_directory_local_path_set(m, &g_walkPath[index], dir);
    if (st != FX_SUCCESS) return walkEnd(m, entry, st);
  }
  uint32_t st = nextMatch(m, index, entry, true);
  if (st != FX_SUCCESS) return walkEnd(m, entry, st);
  return finish(FX_SUCCESS);
}

// Reuses the patterns of CF_GetFirst; when no entry is left, the former directory is already back
// on return.
int CF_GetNext(int drive, CfDstat* entry) {
  if (!entry) return answer(CF_INVALID);
  const int index = walkIndex(drive);
  CfMedia* m = Fx_MediaOf(index);
  uint32_t st = nextMatch(m, index, entry, false);
  if (st != FX_SUCCESS) return walkEnd(m, entry, st);
  return finish(FX_SUCCESS);
}

// Needed when a caller stops a walk early, or the searched folder would stay the current
// directory.
int CF_GetDone(int drive, CfDstat* entry) {
  if (!entry) return answer(CF_INVALID);
  _fxe_directory_local_path_restore(Fx_MediaOf(walkIndex(drive)), &entry->saved);
  return answer(CF_OK);
}

// Collects small writes into 512-byte blocks. The result counts accepted bytes, which may still be
// in the buffer, so a storage error can show on a later call. A final call with length 0 has to
// come before the file is closed.
int CfWriteBuffered(CfFile* file, const void* data, uint32_t length) {
  auto flush = [&]() {
    uint32_t n = g_writeFill;
    // Emptied before the write, so bytes of a failed write are dropped and don't reach the next
    // one.
    g_writeFill = 0;
    if (n == 0) return true;
    CfResult = _fxe_file_write(file, g_writeBuf, n);
    return CfResult == FX_SUCCESS;
  };
  if (length == 0) return flush() ? 0 : -1;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t left = length;
  while (left) {
    uint32_t room = kWriteBuffer - g_writeFill;
    uint32_t n = left < room ? left : room;
    std::memcpy(g_writeBuf + g_writeFill, p, n);
    g_writeFill += n;
    p += n;
    left -= n;
    // With 500 bytes waiting, 30 more fill the last 12 places, the block is written and 18 stay.
    if (g_writeFill == kWriteBuffer && !flush()) return -1;
  }
  return static_cast<int>(length);
}

void CF_OnFormatting(CfFormattingHook hook) { g_formatting = hook; }
