/*
 * Replaces a file by writing its new content beside it, under the same name plus ~, so the old
 * content stays until a rename swaps it. Opening keeps the target's device path in the CfFile;
 * commit then renames over that path, while closing without commit deletes the ~ file.
 */
#include "core/files/fx_replace.h"

#include <cstdio>
#include <cstring>

#include "core/files/cf_api.h"
#include "platform/platform.h"

uint32_t Fx_OpenReplacement(CfMedia* media, CfFile* file, const char* name) {
  char target[FX_PATH_SIZE], temporary[FX_PATH_SIZE], tempName[FX_PATH_SIZE];
  uint32_t r = Fx_Resolve(media, name, nullptr, target);
  if (r != FX_SUCCESS) return r;
  int n = std::snprintf(tempName, sizeof tempName, "%s~", name);
  if (n <= 0 || n >= static_cast<int>(sizeof tempName)) return FX_INVALID_NAME;
  r = Fx_Resolve(media, tempName, nullptr, temporary);
  if (r != FX_SUCCESS) return r;
  // Commit rebuilds the temporary path from the target alone, so if a.txt resolves to P, a.txt~
  // must resolve to exactly P~.
  if (std::strlen(temporary) != std::strlen(target) + 1 || std::strncmp(temporary, target, std::strlen(target)))
    return FX_INVALID_NAME;
  if (_fxe_directory_name_test(media, name) == FX_SUCCESS) return FX_NOT_A_FILE;
  CfFile probe;
  // An existing target must open for writing; a missing one is fine.
  r = _fxe_file_open(media, &probe, name, FX_OPEN_FOR_WRITE);
  if (r == FX_SUCCESS) _fxe_file_close(&probe);
  else if (r != FX_NOT_FOUND) return r;
  _fxe_file_delete(media, tempName);
  r = _fxe_file_create(media, tempName);
  if (r == FX_SUCCESS) r = _fxe_file_open(media, file, tempName, FX_OPEN_FOR_WRITE);
  if (r != FX_SUCCESS) {
    _fxe_file_delete(media, tempName);
    return r;
  }
  std::memcpy(file->replaces, target, sizeof file->replaces);
  return FX_SUCCESS;
}

bool Fx_CommitReplacement(CfMedia* media, CfFile* file) {
  char target[FX_PATH_SIZE], temporary[FX_PATH_SIZE + 1];
  std::memcpy(target, file->replaces, sizeof target);
  std::snprintf(temporary, sizeof temporary, "%s~", target);
  // Data is synced before the rename, so the target name doesn't point to unwritten content.
  bool ok = PLAT_Fsync(file->fd) && Fx_MediumPresent(media->drive);
  // The close stands left of && so it runs even after a failed sync.
  ok = _fxe_file_close(file) == FX_SUCCESS && ok;
  ok = ok && PLAT_Rename(temporary, target) == 0;
  if (!ok) {
    PLAT_Unlink(temporary);
    return false;
  }
  CF_SyncFolderOf(target);
  return true;
}

void Fx_CloseReplacement(CfFile* file) {
  // Stays empty for an ordinary or closed file, so nothing is unlinked.
  char temporary[FX_PATH_SIZE + 1] = {};
  if (file->open && file->replaces[0]) std::snprintf(temporary, sizeof temporary, "%s~", file->replaces);
  _fxe_file_close(file);
  if (temporary[0]) PLAT_Unlink(temporary);
}
