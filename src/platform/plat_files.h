// Platform calls beside platform.h that few modules need: the atomic writer
// that writes in pieces, the library loader's message, stdio streams whose
// writes the fault hook reaches, and a directory walk.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// PLAT_WriteFileAtomic writing the data in write calls of at most piece bytes
// (each one a write of the fault hook). Returns 1 or 0.
int PLAT_WriteFileAtomicPieces(const char* path, const void* data, size_t len, mode_t mode, size_t piece);
// The loader's message for the last PLAT_DlOpen, PLAT_DlOpenNow,
// PLAT_DlOpenLibrary or PLAT_DlSym that failed in this thread (on a simulated
// root also for a library that <root>/sim/nolib makes absent); never null.
const char* PLAT_DlError();

// A stdio stream on a device file whose reads and writes are this layer's:
// writes go through PLAT_WriteAll (so the fault hook reaches them: a failed
// write, a full disk, a cut), interrupted reads and writes are retried. mode
// as fopen's: "r", "w" (created or truncated), "a" (created, every write at
// the end; the position starts there), each with "+" and "b". A stream that
// writes is unbuffered: every fwrite or fputs reaches the file at once and
// its answer is the write's own, so a failure is never left in a buffer for
// a later flush or close. Null, errno set, when the file does not open.
FILE* PLAT_FopenStream(const char* path, const char* mode);

// Gives each name of a device directory but "." and ".." to fn (with ctx), in
// the host's order, until fn answers false. 0, or -1 with errno set when the
// directory cannot be opened.
int PLAT_ForEachName(const char* devicePath, bool (*fn)(const char* name, void* ctx), void* ctx);
