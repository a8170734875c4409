// Firmware update from the card: the image is copied to the firmware volume,
// the application saved (or erased), and the controller restarts.
#pragma once

#include <cstddef>
#include <cstdint>

struct CfmDirReq;

// System register 154 bits.
constexpr uint16_t FW_UPDATE_NOW = 0x100;    // from "vmt9ewc" in the card's root
constexpr uint16_t FW_UPDATE_SEARCH = 0x200; // newest folder of UPDATE
constexpr uint16_t FW_KEEP_SEARCH = 0x400;
constexpr uint16_t FW_ERASE_APP = 0x800;
constexpr uint16_t FW_COPY_FAILED = 0x4000;
constexpr uint16_t FW_SEARCH_PENDING = 0x8000;

// 1 when the image at the card path opens and is not empty (the controller is
// then left idle for the copy); else 0 with the mode restored.
int SD_check_fw_file(const char* path);
// Copies the image (card path) to the firmware volume and restarts; returns
// negative when the copy failed (bit 0x4000 set, nothing saved or erased).
int Load_fw_file_from_mSD(const char* path);
// Op 27: looks for a newer firmware folder in UPDATE and loads it.
int GetFirmwareDir(int slot, CfmDirReq* request, uint32_t flags);
// The installer medium's node: the first /sys/block entry naming a card
// ("mmcblk": /dev/NAMEp1) or, unless cardOnly, a stick ("sd": /dev/NAME1),
// else that whole device, whichever opens; it must fit in room bytes. False
// when none opens.
bool FW_FindMedium(char* node, size_t room, bool cardOnly = false);
// Makes the image staged on the firmware volume (a file of /mnt/firm) its
// target: every other file of the volume goes, but keep (null: none), and
// the staged copy takes the target's name, replacing the old image in that
// one step. False when the rename failed.
bool FW_CommitImage(const char* staged, const char* target, const char* keep);
// Back to the power-up state (no automatic load in progress).
void FW_Reset();
