// Files written beside the file they replace ("name~") and put in its place
// only once every byte has come and is on storage: an upload cut short,
// refused or failed leaves the old file whole. For servers that write a
// client's file on a medium (FTP STOR, HTTP PUT).
#pragma once

#include <cstdint>

#include "core/files/fx_layer.h"

// Opens the replacement of `name` for writing; the target's device path is
// kept in file->replaces. A folder, or a file that cannot be written, is not
// replaced.
uint32_t Fx_OpenReplacement(CfMedia* media, CfFile* file, const char* name);
// The replacement synced, closed and renamed over its target in one step;
// false (the replacement gone, the old file as it was) when any step fails
// or when the medium it was written on has gone meanwhile.
bool Fx_CommitReplacement(CfMedia* media, CfFile* file);
// Closes a file; a replacement not put in place is removed.
void Fx_CloseReplacement(CfFile* file);
