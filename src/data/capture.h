// Screen captures as BMP and JPEG files, the picture viewer's reads, and the
// media listing (the manager's ops 10, 11, 21 and 22).
#pragma once

#include <cstdint>

// A capture to save (argument 2 of op 21).
struct CaptBmpReq {
  uint32_t width, height;
  const uint16_t* image;  // 5-5-5 pixels; BMP rows bottom first, JPEG rows top first
  uint16_t page;          // +9000 for a system screen
  uint16_t format;        // 0 BMP, else JPEG
};

// A picture to read (argument 2 of op 22).
struct ImageView {
  int32_t width, height;  // filled by the reader
  uint16_t* pixels;       // CAPT_BUFFER_BYTES
  uint16_t kind;          // CAPT_VIEW_*
};
constexpr uint16_t CAPT_VIEW_BMP = 0;
constexpr uint16_t CAPT_VIEW_JPEG = 1;
constexpr uint32_t CAPT_BUFFER_BYTES = 768000;  // 800 x 480 x 2

// Results of the image and listing ops beside the file layer's.
constexpr int CFM_LIST_NO_MATCH = 1000;
constexpr int CFM_LIST_EMPTY = 1002;
constexpr int CFM_BAD_IMAGE = 1050;

int SaveBitmap(const char* path, const CaptBmpReq* request);
int SaveJpeg(const char* path, const CaptBmpReq* request);
int ReadBitmap(const char* path, ImageView* view);
int ReadJpeg(const char* path, ImageView* view);

// One listing entry.
struct CfmDirEntry {
  char name[256];
  char ext[15];
  uint8_t attributes;  // FAT attributes; CFM_ENTRY_CUT alone marks a cut listing's last entry
  uint8_t reserved;
  uint8_t valid;
  uint16_t time, date;
  uint32_t size;
};
constexpr int CFM_DIR_ENTRIES = 512;
constexpr uint8_t CFM_ENTRY_CUT = 0x80;
constexpr uint8_t CFM_ENTRY_DIRECTORY = 0x10;  // FAT directory attribute

// Listing request (argument 1 of op 10).
struct CfmDirReq {
  uint32_t count;       // out
  const char* pattern;  // directory part and a name pattern with * and ?
  uint8_t keepParent;   // 1 keeps ".."
};

extern CfmDirEntry* pEntryTbl[CFM_DIR_ENTRIES];
int GetDirectory(int slot, CfmDirReq* request, uint32_t ignored);
// The listing into a table of the caller's (CFM_DIR_ENTRIES entries and
// pointers); *listed entries. Results as GetDirectory.
int CFM_ListInto(int slot, CfmDirReq* request, CfmDirEntry* table, CfmDirEntry** pointers,
                 uint32_t* listed);
// Entries of the last listing.
uint32_t CFM_ListedCount();
// Op 11: deletes every entry of the last listing; 0.
int CFM_DeleteListed(int slot);
// The e-mail area's listing: into a table of its own, so it never replaces
// what op 10 listed for the browser (nor op 11's entries and folder).
// Results as GetDirectory.
int CFM_MailDirectory(int slot, CfmDirReq* request);
// Entries of the e-mail area's last listing, and its entry i (null past them).
uint32_t CFM_MailListedCount();
const CfmDirEntry* CFM_MailEntry(uint32_t i);
