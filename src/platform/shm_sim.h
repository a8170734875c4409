// POSIX shared-memory areas and named semaphores that another process joins
// by name (the IEC runtime's shared-memory bus). On the device shm_open and
// sem_open; on a simulated root the area is the file <root>/dev/shm/<name>
// and its semaphore a process-shared sem_t in <root>/dev/shm/sem.<name>, both
// mapped shared, so another process on this machine can join. Names are
// given without the leading '/'.
#pragma once

#include <semaphore.h>

#include <cstddef>

// The area mapped for reading and writing: created with size bytes, or
// linked to an existing one of at least size bytes. Null when it cannot be
// (a failed open, size or mapping: PLAT_FAULT_OPEN and PLAT_FAULT_TRUNCATE
// reach it on a simulated root). The area's descriptor stays open in *fd
// (closed with PLAT_ShmRelease) so that the object's current size can be
// checked while it is mapped: another process may shrink it, and bytes past
// its end are not to be touched.
void* PLAT_ShmMapKeep(const char* name, size_t size, bool create, int* fd);
// The object's current size in bytes; -1 when it cannot be read.
long long PLAT_ShmObjectSize(int fd);
void PLAT_ShmRelease(int fd);
// 1 when the name still stands for the object open in fd, 0 when it now
// stands for another (the process that made it made it anew), -1 when the
// name is gone.
int PLAT_ShmSameObject(const char* name, int fd);
void PLAT_ShmUnmap(void* area, size_t size);
// Removes the area's name; a mapping stays valid. 0 or -1.
int PLAT_ShmRemove(const char* name);
// The area's semaphore: created (free: value 1) or opened. Null on failure.
sem_t* PLAT_SemOpen(const char* name, bool create);
// Closes it; the creator also removes its name.
void PLAT_SemClose(sem_t* sem, const char* name, bool remove);
