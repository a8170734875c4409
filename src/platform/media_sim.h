// Mounting and the removable media. On the device these are mount(2),
// umount2, statvfs and chmod. On a simulated root the media are folders:
// A: (the card) is <root>/mnt/USB0, B: (the stick) <root>/mnt/USB1. The card
// is in while <root>/sys/block/mmcblk0/ and the node <root>/dev/mmcblk0p1
// exist, the stick while <root>/sys/block/sda/ and <root>/dev/sda1 do.
// Mounts are recorded in <root>/sim/host.log and kept in <root>/sim/mounts;
// the media folders act as vfat (names match case-insensitively, modes as
// the mount options show them). Nothing reaches the host. See docs/media.md.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

// mount(2). Simulated: succeeds while the source node exists (ENOENT
// otherwise, EBUSY when the target already holds a mount); a medium mounted
// on another folder than its own (/mnt/USB) shows its folder's files there.
int PLAT_Mount(const char* source, const char* target, const char* type, unsigned long flags,
               const void* data);
// umount2. Simulated: EINVAL when nothing is mounted there.
int PLAT_Umount2(const char* target, int flags);
// Simulated root: called while a mount or unmount holds the mount table
// (tests; null by default).
extern void (*PLAT_SimMountTableHook)();
// statvfs of a device path (the media folders report their host file system).
int PLAT_Statvfs(const char* path, struct statvfs* st);
// chmod of a device path. Simulated on a medium: only the write bits count,
// as on vfat.
int PLAT_Chmod(const char* path, mode_t mode);
// Sets both times of a device path (a file rename's new name).
int PLAT_Utimens(const char* path, const struct timespec times[2]);

// FAT attribute byte (0x01 read-only, 0x02 hidden, 0x04 system, 0x10
// directory, 0x20 archive) of a file or folder on a removable medium (below
// /mnt/USB0, /mnt/USB1 or /mnt/USB); st is the caller's stat of the path.
// On the device: the vfat driver's attribute requests on the entry. On a
// simulated root: directory and read-only as the stat shows them (the write
// bits, as on vfat); hidden, system and archive kept beside the host file in
// its extended attribute "user.fat.attributes" (one byte), so they follow the
// file through a rename and go with it when it is deleted.
// 1 with *attributes when the path lies on such a medium; 0 when it does not
// (its attributes come from its modes); -1 with errno on failure.
int PLAT_MediaAttributesGet(const char* path, const struct stat* st, uint32_t* attributes);
// Sets the attribute byte (directory and volume bits ignored). 1 when set,
// 0 when the path lies on no such medium, -1 with errno on failure (ENOTSUP:
// the simulated root's file system keeps no extended attributes).
int PLAT_MediaAttributesSet(const char* path, uint32_t attributes);

// ---- Used by the platform layer itself --------------------------------------

// Creates the fixed nodes of the simulated device (internal flash /dev/ubi0_2).
void MediaSim_Prepare(const std::string& root);
// Shell commands mount, umount and mkfs.vfat on the simulated device: true
// when cmd is one of them, with the exit status in *status.
bool MediaSim_Shell(const char* cmd, int* status);
// A host path below a media folder with each existing component matched
// case-insensitively, as vfat finds names.
void MediaSim_FoldCase(const std::string& root, std::string* hostPath);
// The mode a media folder's mount shows for a stat result of devicePath.
void MediaSim_StatMode(const char* devicePath, struct stat* st);
