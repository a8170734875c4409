// Platform calls beside platform.h that few modules need: the atomic writer
// that writes in pieces, the library loader's message and a directory walk.
#pragma once

#include <cstddef>
#include <sys/types.h>

// PLAT_WriteFileAtomic writing the data in write calls of at most piece bytes
// (each one a write of the fault hook). Returns 1 or 0.
int PLAT_WriteFileAtomicPieces(const char* path, const void* data, size_t len, mode_t mode, size_t piece);
// The loader's message for the last PLAT_DlOpen, PLAT_DlOpenNow,
// PLAT_DlOpenLibrary or PLAT_DlSym that failed in this thread (on a simulated
// root also for a library that <root>/sim/nolib makes absent); never null.
const char* PLAT_DlError();
// Gives each name of a device directory but "." and ".." to fn (with ctx), in
// the host's order, until fn answers false. 0, or -1 with errno set when the
// directory cannot be opened.
int PLAT_ForEachName(const char* devicePath, bool (*fn)(const char* name, void* ctx), void* ctx);
